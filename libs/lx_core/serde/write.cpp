#include "lx_core/serde/write.hpp"

#include <algorithm>
#include <vector>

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

void sort_keys(boost::json::value& v) {
  if (auto* arr = v.if_array()) {
    for (auto& item : *arr) sort_keys(item);
    return;
  }
  auto* obj = v.if_object();
  if (obj == nullptr) return;
  std::vector<std::pair<std::string_view, boost::json::value*>> members;
  members.reserve(obj->size());
  for (auto& kv : *obj) {
    sort_keys(kv.value());
    members.emplace_back(kv.key(), &kv.value());
  }
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  boost::json::object sorted(obj->storage());
  sorted.reserve(members.size());
  for (auto& [key, value] : members) sorted.insert_or_assign(key, std::move(*value));
  v = std::move(sorted);
}

boost::json::value json_text_to_value(std::string_view text) {
  Reader r(text);
  boost::json::value out;
  // The text comes from our own writer and is well formed.
  if (!detail::read_json_value(r, out)) return nullptr;
  sort_keys(out);
  return out;
}

}  // namespace lx_core::serde
