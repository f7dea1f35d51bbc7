#pragma once
// The JSON writer of request bodies: compact text, standard string escapes
// (every other character, "/" and non-ASCII included, written unchanged),
// integers in decimal, floating-point numbers in their shortest round-trip
// form with ".0" on whole values (non-finite ones as null). Ordered maps list
// their keys in ascending byte order, other maps in their own iteration order,
// so equal values (and copies) always give identical text, which signers that
// sign the body rely on.
//
// Supported: JSON values, texts, booleans, numbers, std::optional (absent is
// null), sequences, maps with text keys, NoParams (null), and any type that
// Boost.JSON's value_from can convert.

#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "lx_core/client/rest/headers.hpp"
#include "lx_core/utils/result.hpp"

namespace lx_core::client::rest {

namespace json_detail {

// Appends a JSON string; false when the text is not valid UTF-8.
bool append_string(std::string& out, std::string_view text);
void append_double(std::string& out, double v);
bool append_value(std::string& out, const boost::json::value& v);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
concept TextLike = std::is_convertible_v<const T&, std::string_view>;

template <class T>
concept MapLike = requires(const T& m) {
  typename T::key_type;
  typename T::mapped_type;
  m.begin();
  m.end();
} && TextLike<typename T::key_type>;

template <class T>
concept SequenceLike = requires(const T& s) {
  typename T::value_type;
  s.begin();
  s.end();
} && !TextLike<T> && !MapLike<T>;

template <class T>
bool write(std::string& out, const T& v);

template <class T>
bool write(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, NoParams> || std::is_same_v<T, std::nullptr_t>) {
    out += "null";
    return true;
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return append_value(out, v);
  } else if constexpr (std::is_same_v<T, boost::json::object> || std::is_same_v<T, boost::json::array> ||
                       std::is_same_v<T, boost::json::string>) {
    return append_value(out, boost::json::value(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
    return true;
  } else if constexpr (std::is_floating_point_v<T>) {
    append_double(out, static_cast<double>(v));
    return true;
  } else if constexpr (TextLike<T>) {
    return append_string(out, std::string_view(v));
  } else if constexpr (is_optional<T>::value) {
    if (!v) {
      out += "null";
      return true;
    }
    return write(out, *v);
  } else if constexpr (MapLike<T>) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : v) {
      if (!first) out += ',';
      first = false;
      if (!append_string(out, std::string_view(key))) return false;
      out += ':';
      if (!write(out, value)) return false;
    }
    out += '}';
    return true;
  } else if constexpr (SequenceLike<T>) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ',';
      first = false;
      if (!write(out, item)) return false;
    }
    out += ']';
    return true;
  } else {
    return append_value(out, boost::json::value_from(v));
  }
}

}  // namespace json_detail

// The JSON text of `value`, or the writer's error text.
template <class T>
Result<std::string, std::string> write_json(const T& value) {
  std::string out;
  out.reserve(128);
  if (!json_detail::write(out, value)) return Err<std::string>{"invalid UTF-8 in a string"};
  return out;
}

}  // namespace lx_core::client::rest
