#pragma once
// The data a backtest replays, as the backtest set-up prepares it and the
// playback consumes it. A record belongs to the run (the runtime) that
// prepared it; nothing here is process-wide.
//
// The three texts form is the interchange form (binding, cache, tests):
//   datacount text   {"<topic key>": [ {row}, ... ], ...}
//   backtest text    [["<topic key>", {row}], ...] in play order
//   symbol-info text [[<pair>, <symbol information>], ...]

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lx_core/utils/error.hpp"
#include "orvane/datasource/client.hpp"

namespace orvane::runtime {

using Row = datasource::Row;            // field name -> text
using Rows = datasource::Rows;
using TopicMap = datasource::TopicMap;  // topic key -> rows

// One row of the backtest window under the key it is played with: the
// configured candle topic, or the paginate-less form of a datasource topic.
struct TaggedRow {
  std::string topic;
  Row row;
  friend bool operator==(const TaggedRow&, const TaggedRow&) = default;
};

struct BacktestData {
  // Warm-up rows per topic key; every configured topic key is present, a
  // topic without warm-up rows with an empty list.
  TopicMap datacount;
  // The rows of the window in play order: ascending "end_time", stable.
  std::vector<TaggedRow> rows;
  // The symbol-info text, handed to the engine unparsed: a JSON array of
  // [pair, symbol information] pairs, one per configured candle topic.
  std::string symbol_info;
};

// The three texts of `data`.
struct BacktestTexts {
  std::string datacount;
  std::string backtest;
  std::string symbol_info;
};
BacktestTexts write_backtest_texts(const BacktestData& data);

// Reads the three texts back. An absent datacount or backtest text fails
// with "Attempted to start backtest without requested data"; a text of the
// wrong shape with the JSON reader's error; an absent symbol-info text (looked
// at only after both others were read) with "SymbolInfo not retrieved for
// backtest".
lx_core::Res<BacktestData> read_backtest_texts(const std::optional<std::string>& datacount,
                                               const std::optional<std::string>& backtest,
                                               const std::optional<std::string>& symbol_info);

}  // namespace orvane::runtime
