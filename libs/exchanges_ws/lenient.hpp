#pragma once
// A value of a pushed message that may fail to read on its own: its read
// error is kept in its place, so one bad order does not make the rest of the
// push unreadable. The JSON text itself must still be well formed.

#include <optional>
#include <utility>

#include "lx_core/serde/json_error.hpp"
#include "lx_core/serde/read.hpp"

namespace exchanges_ws {

template <class T>
struct Lenient {
  std::optional<T> value;                         // set when it read
  std::optional<lx_core::serde::JsonError> error;  // otherwise why not
};

}  // namespace exchanges_ws

namespace lx_core::serde {

template <class T>
struct Codec<exchanges_ws::Lenient<T>> {
  static bool read(Reader& r, exchanges_ws::Lenient<T>& out) {
    std::string_view raw;
    if (!r.capture_any(raw)) return false;
    Reader sub(raw, ReadMode::Buffered);
    T value{};
    if (read_value(sub, value) && sub.end()) {
      out.value = std::move(value);
    } else {
      out.error = sub.take_error();
    }
    return true;
  }
};

}  // namespace lx_core::serde
