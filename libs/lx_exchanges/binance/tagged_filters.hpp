#pragma once
// The symbol filters of every Binance exchange information: one JSON object
// per filter, its kind named by "filterType". Binance adds filter kinds over
// time, so an object whose tag names no kind the market knows is kept as an
// UnknownFilter: its text is written back to the cache unchanged and the
// conversions into unified symbol information pass it over. A market may name
// tags it refuses outright (a kind that belongs to another market).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "lx_core/fmt/debug.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/serde/write.hpp"

namespace lx_exchanges::binance::models {

// A filter kind outside the market's table: its tag and its object's text as read.
struct UnknownFilter {
  std::string filter_type;
  std::string text;
  friend bool operator==(const UnknownFilter&, const UnknownFilter&) = default;
};

// The debug form of a market's filter choice: "PriceFilter { min_price: 0.01,
// .. }", an unknown kind only its tag. Exactly the variant: a single filter
// converts to it and must keep its own form.
template <class... F>
  requires(std::is_same_v<F, UnknownFilter> || ...)
void debug_fmt(lx_core::fmt::DebugWriter& w, const std::variant<F...>& filter) {
  std::visit(
      [&w](const auto& f) {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, UnknownFilter>) {
          w.struct_("UnknownFilter").field("filter_type", f.filter_type).finish();
        } else {
          w.value(f);
        }
      },
      filter);
}

}  // namespace lx_exchanges::binance::models

// Never chosen by a tag table; read and written by the filter codecs below.
template <>
struct lx_core::serde::Describe<lx_exchanges::binance::models::UnknownFilter> {
  using T = lx_exchanges::binance::models::UnknownFilter;
  static constexpr std::string_view name = "UnknownFilter";
  static constexpr auto fields = std::make_tuple(field<&T::filter_type>("filter_type").key("filterType"));
};

namespace lx_core::serde::binance_filters {

// The tag of a filter object whose single tag member is a string naming no
// kind of `V` and none of `refused`; nothing otherwise.
template <class V>
std::optional<std::string> unknown_tag(std::string_view object, std::span<const std::string_view> refused) {
  Reader r(object, ReadMode::Buffered);
  if (r.peek_ws() != '{' || !r.enter()) return std::nullopt;
  bool first = true;
  std::string_view key;
  std::optional<std::string> tag;
  int tags_seen = 0;
  for (;;) {
    const int k = r.next_key(first, key);
    if (k <= 0) break;
    const bool is_tag = key == Describe<V>::choice.tag;
    if (!r.parse_colon()) return std::nullopt;
    if (is_tag) {
      ++tags_seen;
      if (r.peek_ws() != '"') return std::nullopt;
      r.eat();
      std::string_view s;
      if (!r.parse_string(s)) return std::nullopt;
      tag = std::string(s);
    } else if (!r.skip_any()) {
      return std::nullopt;
    }
  }
  if (tags_seen != 1 || !tag) return std::nullopt;
  for (const auto& t : Describe<V>::choice.texts)
    if (t.text == *tag) return std::nullopt;
  for (const std::string_view r_tag : refused)
    if (r_tag == *tag) return std::nullopt;
  return tag;
}

// The tagged choice, or the unknown kind kept as read.
template <class V>
bool read(Reader& r, V& out, std::span<const std::string_view> refused = {}) {
  if (r.peek_ws() != '{') return detail::ChoiceReader<V>::read(r, out);
  std::string_view raw;
  if (!r.capture_any(raw)) return false;
  Reader sub(raw, ReadMode::Buffered);
  if (detail::ChoiceReader<V>::read(sub, out)) return true;
  if (auto tag = unknown_tag<V>(raw, refused)) {
    out = lx_exchanges::binance::models::UnknownFilter{std::move(*tag), std::string(raw)};
    return true;
  }
  r.fail_with(sub.take_error());
  r.fix_position();
  return false;
}

template <class V>
void write(Writer& w, const V& v) {
  if (const auto* unknown = std::get_if<lx_exchanges::binance::models::UnknownFilter>(&v)) {
    w.out() += unknown->text;
    return;
  }
  detail::write_choice(w, v);
}

}  // namespace lx_core::serde::binance_filters
