#pragma once
// The latest market data of one pair, built from one candle.

#include <map>
#include <optional>
#include <string>

#include "lx_core/domain/exchanges/entities/entity_debug.hpp"
#include "lx_core/serde/describe.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_core/utils/time.hpp"

namespace orvane::trader {

// One candle exactly as received: "start_time" (milliseconds), "open",
// "high", "low", "close", "volume", ...
using CandleData = std::map<std::string, std::string>;

struct MarketData {
  std::optional<CandleData> candle;  // absent until the first candle
  double last_price = 0.0;           // 0.0: no candle seen yet
  double last_volume = 0.0;
  lx_core::utils::time::UtcDateTime current_time{};

  // A blank record: no candle, prices 0.0, the given time.
  static MarketData blank(lx_core::utils::time::UtcDateTime at);

  // Builds a fresh record from one candle. Refuses a candle without
  // "start_time" ("Failed to parse start time from candle data"), with a
  // start time out of range ("Failed to parse timestamp from candle data"),
  // without "close" ("update can only have candle data"), or with a number
  // that does not parse (the parser's message). The close must be a finite
  // number; a volume may be absent (0.0).
  static lx_core::Res<MarketData> apply_update(CandleData candle);

  // The same checks, applied to this record in place: on success it holds a
  // copy of `candle` (reusing the storage of the one it held), on failure it
  // is left as it was. The per-candle path of a backtest.
  lx_core::Res<lx_core::Unit> assign_update(const CandleData& candle);
};

}  // namespace orvane::trader

template <>
struct lx_core::serde::Describe<orvane::trader::MarketData> {
  using T = orvane::trader::MarketData;
  static constexpr std::string_view name = "MarketData";
  static constexpr auto fields =
      std::make_tuple(field<&T::candle>("candle"), field<&T::last_price>("last_price"),
                      field<&T::last_volume>("last_volume"), field<&T::current_time>("current_time"));
};
