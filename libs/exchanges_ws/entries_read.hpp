#pragma once
// Reading of `Entries`: include where a record holding one is read.

#include <string_view>
#include <variant>
#include <vector>

#include "exchanges_ws/entries.hpp"
#include "lx_core/serde/read.hpp"

namespace exchanges_ws::detail {

// A JSON array whose elements are each read on their own from their buffered
// text; the array itself must be well formed.
template <class T>
bool read_each(lx_core::serde::Reader& r, std::vector<T>& items, std::vector<lx_core::serde::JsonError>& rejected) {
  namespace serde = lx_core::serde;
  const int c = r.peek_ws();
  if (c == serde::Reader::kEof) return r.fail_peek("EOF while parsing a value");
  if (c != '[') return r.peek_invalid_type("a sequence");
  std::vector<std::variant<T, serde::JsonError>> elements;
  const bool ok = serde::detail::read_sequence_elements(r, elements, [](serde::Reader& rr, auto& element) {
    std::string_view raw;
    if (!rr.capture_any(raw)) return false;
    serde::Reader sub(raw, serde::ReadMode::Buffered);
    T value{};
    if (serde::read_value(sub, value)) {
      element = std::move(value);
    } else {
      element = sub.take_error();
    }
    return true;
  });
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

}  // namespace lx_core::serde
