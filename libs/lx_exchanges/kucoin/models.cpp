/*
 * Copies a JSON string or number into text, choosing by the first character after white space; the
 * optional reader takes null itself and passes other values on.
 */
#include "lx_exchanges/kucoin/models.hpp"

#include "lx_core/serde/reader.hpp"
#include "lx_core/serde/deserializer.hpp"

namespace lx_exchanges::kucoin::models {

bool text_or_number::deserialize(lx_core::serde::Reader& r, std::string& out) {
  const int c = r.peek_ws();
  if (c == '"') {
    std::string_view text;
    if (!lx_core::utils::deserializer::read_str(r, text)) return false;
    out.assign(text);
    return true;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    std::string_view raw;
    if (!r.capture_any(raw)) return false;
    out.assign(raw);
    return true;
  }
  if (c == lx_core::serde::Reader::kEof) return r.fail_peek("EOF while parsing a value");
  return r.peek_invalid_type("a string or a number");
}

bool text_or_number_opt::deserialize(lx_core::serde::Reader& r, std::optional<std::string>& out) {
  // Only null starts with n, so one character decides; after it is eaten "ull" must follow, and on
  // a failure `out` keeps its old value.
  if (r.peek_ws() == 'n') {
    r.eat();
    if (!r.parse_ident("ull")) return false;
    out.reset();
    return true;
  }
  std::string text;
  if (!text_or_number::deserialize(r, text)) return false;
  out = std::move(text);
  return true;
}

}  // namespace lx_exchanges::kucoin::models
