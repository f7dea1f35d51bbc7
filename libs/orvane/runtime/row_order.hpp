#pragma once
// Ordering and filtering of data rows by their time keys, and two
// transforms of topic lists, as the backtest set-up uses them.
//
// A row's "start_time" / "end_time" hold milliseconds since the epoch as
// decimal text. A signed time is an optional "+" or "-" then digits, fitting
// 64 signed bits; an unsigned time the same without "-". Every ordering is
// stable and compares numbers, never texts. Rows whose key cannot be read
// make the operation fail ("End time not present in data." /
// "Received NaN time in data", or the start-time equivalents) and leave the
// list unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lx_core/domain/exchanges/entities/currency_pair.hpp"
#include "lx_core/utils/error.hpp"
#include "orvane/runtime/backtest_data.hpp"

namespace orvane::runtime {

// "end_time" of a row as an unsigned decimal integer. Fails with "End time
// not present in data." or "Received NaN time in data".
lx_core::Res<std::uint64_t> row_end_time(const datasource::Row& row);
// "start_time" of a row as a signed decimal integer. Fails with "Start time
// not present in data." or "Received NaN time in data".
lx_core::Res<std::int64_t> row_start_time(const datasource::Row& row);
lx_core::Res<std::uint64_t> row_end_time(const rows::RowView& row);
lx_core::Res<std::int64_t> row_start_time(const rows::RowView& row);
// A row's signed "end_time"; nothing when it has none or it is not a time.
std::optional<std::int64_t> row_end_ms(const datasource::Row& row);

lx_core::Res<lx_core::Unit> sort_rows_by_end_time(datasource::Rows& rows);
lx_core::Res<lx_core::Unit> sort_tagged_rows_by_start_time(std::vector<TaggedRow>& rows);
lx_core::Res<lx_core::Unit> sort_tagged_rows_by_end_time(std::vector<TaggedRow>& rows);
// Keeps the rows whose signed "start_time" lies in [start_ms, end_ms].
lx_core::Res<lx_core::Unit> retain_rows_in_window(datasource::Rows& rows, std::int64_t start_ms, std::int64_t end_ms);

// Keeps the last `count` rows (in their order) of those that ended at or
// before `end_ms`; a row whose "end_time" does not read as a time is kept
// where it stands. The history of a series is asked one interval wider than
// `count`, so that it holds `count` closed rows whatever the time's
// alignment: this trims it back.
void keep_last_closed(datasource::Rows& rows, std::size_t count, std::int64_t end_ms);

// Each topic cut before its first "|Normalized".
std::vector<std::string> strip_normalized_suffix(std::vector<std::string> topics);
// The pair of each candle topic (third "-" piece split at "/"); fails with
// "Invalid candle topic: <topic>" for a topic without one.
lx_core::Res<std::vector<lx_core::domain::exchanges::entities::CurrencyPair>> pairs_from_candle_topics(
    std::vector<std::string> topics);

}  // namespace orvane::runtime

namespace orvane::runtime {

// The one order of the rows of one moment (rows closing at the same time),
// a backtest's and a live run's alike, whatever the order of the topic
// lists: candles before data series; candles by pair (its text), then by
// interval from the finest, then by source; data series by topic text.
// Topics are the strategy's ("candles-1m-BTC/USDT-bybit", a series' text);
// a candle topic whose interval does not read sorts after those that do.
bool earlier_in_moment(std::string_view a, std::string_view b);

// Puts the played rows in play order: by end time, the rows of one moment
// in the order of earlier_in_moment by their topics, the rows of one topic
// as they were. A row whose end time does not read fails it as
// sort_by_end_time does, and leaves the rows as they were.
lx_core::Res<void> sort_into_play_order(TaggedRows& rows);
// The rows of one topic, of one store.
struct TopicList {
  std::string_view topic;
  const RowList* rows = nullptr;
};
// The rows of `lists` (rows of one store) as one list, in the order
// sort_into_play_order gives them tagged one after the other in the order
// of `lists`: it holds each row's place alone, made to size. Fails as that
// does.
lx_core::Res<TaggedRows> in_play_order(const std::vector<TopicList>& lists);

// `topics` in the order of earlier_in_moment.
std::vector<std::string> in_moment_order(std::vector<std::string> topics);

}  // namespace orvane::runtime
