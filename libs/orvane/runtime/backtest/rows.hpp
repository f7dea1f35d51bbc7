#pragma once
// The rules of the rows a backtest plays and the history it hands over:
// which rows belong to the window, which make the history, which are
// refused or left out (with the texts that say so).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "lx_core/utils/error.hpp"
#include "orvane/runtime/backtest_data.hpp"
#include "orvane/runtime/backtest/cache_files.hpp"
#include "orvane/runtime/candle_check.hpp"

namespace orvane::runtime::setup {

// Whether a row (a map or a stored row) belongs to the window [start, end]:
// once it closes after its start and by its end (a row is played at its end
// time, which the backtest never passes), the row across the start among
// them, as a live run started then hands it over.
lx_core::Res<bool> in_window(const rows::RowView& row, std::int64_t start_ms, std::int64_t end_ms);

// The warm-up of every topic holds its last `count` rows that ended by the
// window's start, in the order of their end times (a row whose end time does
// not read stays where it is), none that starts before the earliest series
// time. Of the rows of a data series with one start time, the one that ends
// first is the row there, as in the rows played: the others neither count
// nor are held, a start of the history given twice noted in `passed` (told
// before it returns when none).
void keep_closed_warmup(WarmupMap& warmup, std::int64_t start_ms, std::size_t count, datasource::PassedOver* passed = nullptr);

// Checks the rows of every topic before any is played, the history's and
// the window's each on their own: a candle row that is not a candle, or a
// series row that ends before it starts, refuses the backtest naming it; a
// candle off its interval's grid, or the second series row of one start
// time, is left out, noted in `passed` (told once per topic and kind
// before it returns when none). Rows numbered below `vouched_below` came
// from the cache, whose reading judged them: they are not checked again.
lx_core::Res<void> check_played_rows(BacktestData& data, datasource::PassedOver* passed = nullptr,
                                     std::uint32_t vouched_below = 0);

// Why a window holds no candle of a topic whose candles start on a fixed
// grid, when none closes in it: the first to close after its start closes
// after its end. Nothing when one closes in it.
std::optional<std::string> no_whole_candle_text(const std::string& topic, std::int64_t start_ms,
                                                std::int64_t end_ms);

// Why a window of `expected` candles, `after_now` of which close after now,
// holds only `count`: those that close after now, those the cache lacked
// and the data service could not be asked for, and those the data service
// lacks (or, when its paging ended on a page of candles it had given,
// `repeated`, those it answered that way: it was not asked for them again).
std::string shortfall_text(std::int64_t count, std::int64_t expected, std::int64_t after_now, std::int64_t cache,
                           bool repeated = false);

// How many candles the window [start, end] holds of a series whose candles
// start `bar` apart, one at `first`, each closing `length` after its
// start: those that close after its start and by its end.
std::int64_t window_candles(std::int64_t first, std::int64_t length, std::int64_t bar, std::int64_t start_ms,
                            std::int64_t end_ms);

// A time in ms as UTC text (RFC 3339, to the millisecond).
std::string time_text(std::int64_t ms);

}  // namespace orvane::runtime::setup
