#include "lx_core/serde/write.hpp"

#include <cmath>

namespace lx_core::serde {

void Writer::f64(double v) {
  if (std::isfinite(v))
    fmt::append_f64_json(out_, v);
  else
    null();
}

void Writer::f32(float v) {
  if (std::isfinite(v))
    fmt::append_f32_json(out_, v);
  else
    null();
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

namespace detail {

void write_json_value(Writer& w, const boost::json::value& v) { w.raw(json_value_text(v)); }

}  // namespace detail

boost::json::value json_text_to_value(std::string_view text) {
  Reader r(text);
  boost::json::value out;
  // The text comes from our own writer and is well formed.
  if (!detail::read_json_value(r, out)) return nullptr;
  return out;
}

}  // namespace lx_core::serde
