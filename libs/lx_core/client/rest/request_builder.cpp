/*
 * Checks header names and values before they join a request, and remembers the first failure
 * instead of throwing. Once an error is set, header() returns without looking at its arguments, so
 * a chain of calls can run to its end and be checked once.
 */
#include "lx_core/client/rest/request_builder.hpp"

namespace lx_core::client::rest {
namespace {

bool is_tchar(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case to lower: 'A' (0x41) becomes 'a' (0x61).
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool is_valid_header_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!is_tchar(c)) return false;
  return true;
}

bool is_valid_header_value(std::string_view value) noexcept {
  // Read as unsigned, bytes from 0x80 up pass; as negative chars they would fall below 0x20. An
  // empty value is valid.
  for (unsigned char c : value) {
    if (c == '\t') continue;
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

RequestBuilder& RequestBuilder::header(std::string_view name, std::string_view value) & {
  if (error_) return *this;
  if (!is_valid_header_name(name)) {
    error_ = "InvalidHeaderName { name: \"" + std::string(name.substr(0, 64)) + "\" }";
    // The name is printed only when it is a plain token prefix; otherwise
    // describe it by its length so no control bytes reach a log.
    if (!name.empty()) {
      bool printable = true;
      // A quote counts as unprintable too, since it would end the quoted name early.
      for (unsigned char c : name.substr(0, 64)) printable = printable && c >= 0x20 && c < 0x7f && c != '"';
      if (!printable) error_ = "InvalidHeaderName { len: " + std::to_string(name.size()) + " }";
    }
    return *this;
  }
  if (!is_valid_header_value(value)) {
    error_ = "InvalidHeaderValue { header: \"" + std::string(name) + "\" }";
    return *this;
  }
  headers_.emplace_back(std::string(name), std::string(value));
  return *this;
}

}  // namespace lx_core::client::rest
