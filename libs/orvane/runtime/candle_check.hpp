#pragma once
// Whether a candle row is a candle, and where it sits on its topic's grid;
// whether a data-series row is a row.
//
// A candle's "open", "high", "low" and "close" must each be present, read as
// a finite decimal number above zero, with low <= high and open and close
// within [low, high]. A data-series row must not end before it starts. A
// row that is neither is never played: the backtest set-up refuses the
// data, a live run skips the row with one warning. Both name the topic, the
// row's start time and the field. Of two rows of one data series with the
// same start time, only the first is played, the other told by one warning.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/datasource/passed_over.hpp"
#include "orvane/datasource/row_times.hpp"
#include "orvane/datasource/types.hpp"
#include "orvane/runtime/backtest_data.hpp"

namespace orvane::runtime {

// What is wrong with a candle row: the field and why.
struct CandleFault {
  std::string field;
  std::string reason;  // the whole phrase, field first: `close "abc" is not a number`
};

// The first fault of a candle row (fields checked in the order open, high,
// low, close, then the range); nothing for a sound candle.
std::optional<CandleFault> candle_fault(const rows::RowView& row);
std::optional<CandleFault> candle_fault(const datasource::Row& row);

// "The candle of <topic> starting at <time> is not a candle: <reason>".
std::string candle_fault_text(std::string_view topic, std::optional<std::string_view> start_time,
                              const CandleFault& fault);

// Removes the rows of a candle topic that are not candles, one warning for
// each naming the topic, its start time and the field. True when it removed
// any.
bool drop_broken_candles(std::string_view topic, datasource::Rows& rows);

// The fault of a data-series row whose "end_time" is before its
// "start_time" (both read as times); nothing otherwise, also when either
// time does not read.
std::optional<CandleFault> series_fault(std::optional<std::string_view> start_time,
                                        std::optional<std::string_view> end_time);
std::optional<CandleFault> series_fault(const datasource::Row& row);

// "The row of <topic> starting at <time> is not a row: <reason>".
std::string series_fault_text(std::string_view topic, std::optional<std::string_view> start_time,
                              const CandleFault& fault);

// "The data service gave two rows of <topic> starting at <time>: the first
// is played".
std::string series_repeat_text(std::string_view topic, std::optional<std::string_view> start_time);

// Removes the rows of a data series that end before they start, and each
// row that starts when a row before it in `rows` does; one warning for each.
// True when it removed any.
bool drop_broken_series_rows(std::string_view topic, datasource::Rows& rows);

}  // namespace orvane::runtime
