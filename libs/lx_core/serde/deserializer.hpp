#pragma once
// Lenient readers of exchange JSON fields.
//
// Exchanges send the same kind of value as a JSON number from one endpoint and
// as a quoted string from another, with "," separators, "" or "UNKNOWN" for a
// missing value and "INF" for an unbounded one. Records bind these readers to
// their fields:
//
//   field<&Order::price>("price").read_with<string_or_float>()
//   field<&Order::avg>("avg").read_with<&de_str_accept_blank<double>>()
//
// Either-readers try the text form first, then the native JSON form; a JSON
// string always takes the text path. A failure fails the enclosing record with
// the reader's message (positioned by the enclosing object or array).

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "lx_core/serde/reader.hpp"
#include "lx_core/utils/result.hpp"

namespace lx_core::utils::deserializer {

using serde::Reader;

// Text or any JSON number; "," removed from text, "INF" is +infinity.
struct string_or_float {
  static bool deserialize(Reader& r, double& out);
};
// As string_or_float; "" (after comma removal), "UNKNOWN" and null are absent.
struct string_or_float_opt {
  static bool deserialize(Reader& r, std::optional<double>& out);
};
// Integer text or a JSON integer in range; "INF" is the largest value.
struct string_or_i64 {
  static bool deserialize(Reader& r, std::int64_t& out);
};
struct string_or_u64 {
  static bool deserialize(Reader& r, std::uint64_t& out);
};
// As string_or_u64; "", "UNKNOWN" and null are absent.
struct string_or_u64_opt {
  static bool deserialize(Reader& r, std::optional<std::uint64_t>& out);
};
// "true"/"false" text or a JSON boolean.
struct string_or_bool {
  static bool deserialize(Reader& r, bool& out);
};

// ---- text grammars; failures carry their display texts

// Decimal float text: [+-] digits with at most one '.', optional exponent;
// or nan / inf / infinity in any letter case. Correctly rounded.
Result<double, std::string> parse_float_text(std::string_view text);
// Integer text of the given width: [+] (or [+-] for signed) and digits.
Result<std::uint64_t, std::string> parse_unsigned_text(std::string_view text, std::uint64_t max);
Result<std::int64_t, std::string> parse_signed_text(std::string_view text, std::int64_t min, std::int64_t max);
// Exactly "true" or "false".
Result<bool, std::string> parse_bool_text(std::string_view text);

template <class T>
Result<T, std::string> parse_text(std::string_view text) {
  if constexpr (std::is_same_v<T, bool>) {
    return parse_bool_text(text);
  } else if constexpr (std::is_floating_point_v<T>) {
    auto r = parse_float_text(text);
    if (!r) return Err<std::string>{std::move(r).error()};
    return static_cast<T>(*r);
  } else if constexpr (std::is_signed_v<T>) {
    auto r = parse_signed_text(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    if (!r) return Err<std::string>{std::move(r).error()};
    return static_cast<T>(*r);
  } else {
    auto r = parse_unsigned_text(text, std::numeric_limits<T>::max());
    if (!r) return Err<std::string>{std::move(r).error()};
    return static_cast<T>(*r);
  }
}

// A JSON string (the reader's type error otherwise), parsed whole into T.
bool read_str(Reader& r, std::string_view& out);

template <class T>
bool de_str(Reader& r, T& out) {
  std::string_view s;
  if (!read_str(r, s)) return false;
  auto v = parse_text<T>(s);
  if (!v) return r.fail_custom(std::move(v).error());
  out = *v;
  return true;
}

// As de_str; the empty string is absent.
template <class T>
bool de_str_accept_blank(Reader& r, std::optional<T>& out) {
  std::string_view s;
  if (!read_str(r, s)) return false;
  if (s.empty()) {
    out.reset();
    return true;
  }
  auto v = parse_text<T>(s);
  if (!v) return r.fail_custom(std::move(v).error());
  out = *v;
  return true;
}

}  // namespace lx_core::utils::deserializer
