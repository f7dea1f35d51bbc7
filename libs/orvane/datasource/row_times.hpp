#pragma once
// The times of the data service's rows: a start or end time read from its
// text, shown as UTC, and the grid a candle topic's candles start on.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::datasource {

// The signed / unsigned time of a text; nothing when it is not one. A signed
// time is an optional "+" or "-" then digits, fitting 64 signed bits; an
// unsigned time the same without "-".
std::optional<std::int64_t> read_signed_time(std::string_view text) noexcept;
std::optional<std::uint64_t> read_unsigned_time(std::string_view text) noexcept;

// A text from the data service in quotes, cut after 40 bytes ("..." after it
// when cut).
std::string bounded_quote(std::string_view text);

// The start of a candle as UTC text, or the text as it stands when it reads
// as no time ("(none)" when there is none).
std::string candle_time_text(std::optional<std::string_view> start_time);

// The bar length in milliseconds of a candle topic whose candles start on a
// grid counted from the epoch (intervals of a day or less); nothing for
// longer intervals (weeks and months start on calendar days) or a topic
// without an interval.
std::optional<std::int64_t> candle_grid_millis(std::string_view candle_topic);

// Whether a start time lies on a grid of `bar` milliseconds.
inline bool on_grid(std::int64_t start_ms, std::int64_t bar) noexcept { return bar <= 0 || start_ms % bar == 0; }

}  // namespace orvane::datasource
