#include "orvane/runtime/backtest_data.hpp"

#include <map>
#include <tuple>
#include <utility>

#include "lx_core/serde/read.hpp"
#include "lx_core/serde/write.hpp"

namespace orvane::runtime {

BacktestTexts write_backtest_texts(const BacktestData& data) {
  BacktestTexts out;
  out.datacount = lx_core::serde::to_json(data.datacount);
  std::vector<std::pair<std::string, Row>> pairs;
  pairs.reserve(data.rows.size());
  for (const auto& r : data.rows) pairs.emplace_back(r.topic, r.row);
  out.backtest = lx_core::serde::to_json(pairs);
  out.symbol_info = data.symbol_info;
  return out;
}

lx_core::Res<BacktestData> read_backtest_texts(const std::optional<std::string>& datacount,
                                               const std::optional<std::string>& backtest,
                                               const std::optional<std::string>& symbol_info) {
  if (!datacount || !backtest) return lx_core::fail("Attempted to start backtest without requested data");
  BacktestData data;
  auto dc = lx_core::serde::from_str<TopicMap>(*datacount);
  if (!dc) return lx_core::fail(dc.error().to_string());
  data.datacount = std::move(dc).value();
  auto bt = lx_core::serde::from_str<std::vector<std::pair<std::string, Row>>>(*backtest);
  if (!bt) return lx_core::fail(bt.error().to_string());
  data.rows.reserve(bt->size());
  for (auto& [topic, row] : *bt) data.rows.push_back(TaggedRow{std::move(topic), std::move(row)});
  if (!symbol_info) return lx_core::fail("SymbolInfo not retrieved for backtest");
  data.symbol_info = *symbol_info;
  return data;
}

}  // namespace orvane::runtime
