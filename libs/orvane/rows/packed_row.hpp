#pragma once
// A row held as numbers: its start time, how long after it the row ends, the
// store's number for the rest of the row (its field names, and the texts of
// the fields that are not numbers), then one cell (number_text.hpp) per
// field that is a number, in the order of the names. A candle of the usual
// fields ("close", "end_time", "high", "low", "open", "start_time",
// "volume", and texts such as "confirm") is 56 bytes.
//
// The times are the texts "start_time" and "end_time" written as a decimal
// integer is written: digits with no leading zero, a '-' before a negative
// one; the end not before the start and less than 2^32 ms after it. A row
// whose times are written otherwise is kept as text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "orvane/rows/number_text.hpp"

namespace orvane::rows {

struct PackedHead {
  std::int64_t start_ms = 0;
  std::uint32_t duration_ms = 0;  // end_time - start_time
  // Bits 0-30: the store's number of the row's shape; bit 31: the row's
  // candle numbers read as the quick readers read them (CandleNumbers).
  std::uint32_t shape = 0;
};
static_assert(sizeof(PackedHead) == 16);

// The cells that follow the head of a packed row.
inline const number_text::Cell* packed_cells(const PackedHead* head) noexcept {
  return reinterpret_cast<const number_text::Cell*>(head + 1);
}

namespace packed_time {

// The longest text of a time: a '-' and 19 digits.
inline constexpr std::size_t kLongestText = 20;

// The time a text writes as above; none for any other text.
std::optional<std::int64_t> read(std::string_view text) noexcept;
// Writes the text of `ms` at `out` (kLongestText bytes at least); its length.
std::size_t write(std::int64_t ms, char* out) noexcept;

}  // namespace packed_time

}  // namespace orvane::rows
