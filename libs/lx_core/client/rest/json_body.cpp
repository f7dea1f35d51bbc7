/*
 * Validates text as UTF-8 before the serde helper appends it as JSON, and leaves number formatting
 * to fmt.
 */
#include "lx_core/client/rest/json_body.hpp"

#include "lx_core/fmt/number.hpp"

namespace lx_core::client::rest::json_detail {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t utf8_len(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  // Bounds of the second byte only: E0 needs A0 or more and F0 90 or more (no overlong forms), ED
  // at most 9F (no surrogates), F4 at most 8F (nothing above U+10FFFF).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) { n = 3; lo = 0xA0; }
  else if (c >= 0xE1 && c <= 0xEC) n = 3;
  else if (c == 0xED) { n = 3; hi = 0x9F; }
  else if (c >= 0xEE && c <= 0xEF) n = 3;
  else if (c == 0xF0) { n = 4; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else if (c == 0xF4) { n = 4; hi = 0x8F; }
  else return 0;
  // Guards the reads below: a text ending in E2 82 has n = 3 but two bytes left, so it gives 0.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

}  // namespace

bool append_string(std::string& out, std::string_view text) {
  // Only well-formed UTF-8 is written; the escaping is the JSON toolkit's.
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8_len(text, i);
    // Nothing is appended yet, so a refused text leaves `out` unchanged.
    if (n == 0) return false;
    i += n;
  }
  serde::append_json_string(out, text);
  return true;
}

void append_double(std::string& out, double v) { fmt::append_f64_json(out, v); }

bool append_value(std::string& out, const boost::json::value& v) {
  // Passes append_string along as the writer for strings within the value.
  return serde::append_json_value(out, v, append_string);
}

}  // namespace lx_core::client::rest::json_detail
