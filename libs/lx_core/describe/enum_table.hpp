#pragma once
// Text tables of enumerations that travel as text.
//
// An enumeration E opts in by specialising EnumInfo<E>:
//
//   template <> struct lx_core::serde::EnumInfo<Side> {
//     static constexpr std::string_view type_name = "Side";
//     // debug text (the member's name), one per member, in declaration order
//     static constexpr std::array<std::pair<Side, std::string_view>, 2> names{{...}};
//     // display and JSON text, one per member
//     static constexpr std::array<std::pair<Side, std::string_view>, 2> texts{{...}};
//     // every text the reader accepts, in the order the reader lists them
//     static constexpr std::array<std::pair<std::string_view, Side>, 4> accepted{{...}};
//   };
//
// Readers compare the whole text exactly (case included) and refuse any other
// text with serde's "unknown variant `x`, expected one of `a`, `b`" message.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace lx_core::serde {

template <class E>
struct EnumInfo;

template <class E>
concept TextEnum = requires {
  EnumInfo<E>::type_name;
  EnumInfo<E>::names;
  EnumInfo<E>::texts;
  EnumInfo<E>::accepted;
};

template <TextEnum E>
constexpr std::string_view enum_name(E e) noexcept {
  for (const auto& [v, n] : EnumInfo<E>::names)
    if (v == e) return n;
  return {};
}

template <TextEnum E>
constexpr std::string_view enum_text(E e) noexcept {
  for (const auto& [v, t] : EnumInfo<E>::texts)
    if (v == e) return t;
  return {};
}

template <TextEnum E>
constexpr std::optional<E> enum_parse(std::string_view text) noexcept {
  for (const auto& [t, v] : EnumInfo<E>::accepted)
    if (t.size() == text.size() && t == text) return v;
  return std::nullopt;
}

// serde's list of expected names: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
template <class Range>
std::string expected_one_of(const Range& names) {
  std::string out;
  const std::size_t n = std::size(names);
  if (n == 0) return "there are no variants";
  if (n > 2) out += "one of ";
  std::size_t i = 0;
  for (const auto& name : names) {
    if (i > 0) out += (n == 2) ? " or " : ", ";
    out += '`';
    out += std::string_view(name);
    out += '`';
    ++i;
  }
  return out;
}

template <TextEnum E>
std::string enum_expected() {
  std::array<std::string_view, EnumInfo<E>::accepted.size()> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = EnumInfo<E>::accepted[i].first;
  return expected_one_of(names);
}

// "unknown variant `x`, expected one of ..."
template <TextEnum E>
std::string unknown_variant_message(std::string_view text) {
  std::string out = "unknown variant `";
  out += text;
  out += "`, expected ";
  out += enum_expected<E>();
  return out;
}

}  // namespace lx_core::serde
