#pragma once
// Reading of `Lenient`: include where a record holding one is read.

#include <string_view>
#include <variant>

#include "exchanges_ws/common/entries.hpp"
#include "lx_core/serde/read.hpp"

namespace exchanges_ws::detail {

// The value at the cursor, read on its own from its buffered text: the value
// or its read error. False only when the text itself is not well formed.
template <class T>
bool read_alone(lx_core::serde::Reader& r, std::variant<T, lx_core::serde::JsonError>& out) {
  namespace serde = lx_core::serde;
  std::string_view raw;
  if (!r.capture_any(raw)) return false;
  serde::Reader sub(raw, serde::ReadMode::Buffered);
  T value{};
  if (serde::read_value(sub, value)) {
    out = std::move(value);
  } else {
    out = sub.take_error();
  }
  return true;
}

}  // namespace exchanges_ws::detail

namespace lx_core::serde {

template <class T>
struct Codec<exchanges_ws::Lenient<T>> {
  static bool read(Reader& r, exchanges_ws::Lenient<T>& out) {
    std::variant<T, JsonError> one;
    if (!exchanges_ws::detail::read_alone(r, one)) return false;
    if (auto* v = std::get_if<T>(&one)) {
      out.value = std::move(*v);
    } else {
      out.error = std::move(std::get<JsonError>(one));
    }
    return true;
  }
};

}  // namespace lx_core::serde
