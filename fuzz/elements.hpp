#pragma once
// The raw texts inside a frame, found with the JSON toolkit's own reader:
// what a top-level key holds, and the elements of an array. The targets
// read each element again on its own and compare it with what the frame's
// reading made of it.

#include <optional>
#include <string_view>
#include <vector>

#include "lx_core/serde/reader.hpp"

namespace fuzz {

// The text the last `key` of the top-level object holds; none when the
// text is no object or the key is not there.
inline std::optional<std::string_view> member_text(std::string_view text, std::string_view key) {
  lx_core::serde::Reader r(text);
  if (r.peek_ws() != '{' || !r.enter()) return std::nullopt;
  bool first = true;
  std::optional<std::string_view> found;
  for (;;) {
    std::string_view k;
    const int next = r.next_key(first, k);
    if (next < 0) return std::nullopt;
    if (next == 0) break;
    const bool wanted = k == key;
    std::string_view raw;
    if (!r.parse_colon() || !r.capture_any(raw)) return std::nullopt;
    if (wanted) found = raw;
  }
  return found;
}

// The texts of an array's elements; none when the text is no array.
inline std::optional<std::vector<std::string_view>> element_texts(std::string_view text) {
  lx_core::serde::Reader r(text);
  if (r.peek_ws() != '[' || !r.enter()) return std::nullopt;
  std::vector<std::string_view> out;
  bool first = true;
  for (;;) {
    const int next = r.next_element(first);
    if (next < 0) return std::nullopt;
    if (next == 0) break;
    std::string_view raw;
    if (!r.capture_any(raw)) return std::nullopt;
    out.push_back(raw);
  }
  return out;
}

}  // namespace fuzz
