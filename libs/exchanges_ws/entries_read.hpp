#pragma once
// Reading of `Entries` and `Lenient`: include where a record holding one is read.

#include <string_view>
#include <variant>
#include <vector>

#include "exchanges_ws/entries.hpp"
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

// A JSON array whose elements are each read on their own from their buffered
// text; the array itself must be well formed.
template <class T>
bool read_each(lx_core::serde::Reader& r, std::vector<T>& items, std::vector<lx_core::serde::JsonError>& rejected) {
  namespace serde = lx_core::serde;
  const int c = r.peek_ws();
  if (c == serde::Reader::kEof) return r.fail_peek("EOF while parsing a value");
  if (c != '[') return r.peek_invalid_type("a sequence");
  std::vector<std::variant<T, serde::JsonError>> elements;
  const bool ok = serde::detail::read_sequence_elements(
      r, elements, [](serde::Reader& rr, std::variant<T, serde::JsonError>& element) { return read_alone(rr, element); });
  for (auto& e : elements) {
    if (auto* v = std::get_if<T>(&e)) {
      items.push_back(std::move(*v));
    } else {
      rejected.push_back(std::move(std::get<serde::JsonError>(e)));
    }
  }
  return ok;
}

}  // namespace exchanges_ws::detail

namespace lx_core::serde {

template <class T>
struct Codec<exchanges_ws::Entries<T>> {
  static bool read(Reader& r, exchanges_ws::Entries<T>& out) {
    return exchanges_ws::detail::read_each(r, out.items, out.rejected);
  }
};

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
