#pragma once
// A backtest trader over the given pairs' one-minute candle topics, with
// quantities kept to 3 decimals and prices to 2.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "orvane/trader/local/local_trader.hpp"

namespace orvane::trader::local_trader::testing_fixture {

inline constexpr std::uint32_t kQuantityPrecision = 3;
inline constexpr std::uint32_t kPricePrecision = 2;

// The pairs' symbol information, with those precisions.
inline void set_symbol_info(LocalTrader& trader, const std::vector<CurrencyPair>& pairs) {
  SymbolInfoMap info;
  for (const auto& pair : pairs) {
    lx_core::domain::exchanges::entities::UnifiedSymbolInfo i;
    i.symbol = pair;
    i.quantity_precision = kQuantityPrecision;
    i.price_precision = kPricePrecision;
    info[pair] = i;
  }
  trader.set_symbol_info(info);
}

inline std::unique_ptr<LocalTrader> make_trader(const std::vector<CurrencyPair>& pairs, std::int64_t start_ms,
                                                double capital) {
  LocalTraderParams params;
  for (const auto& pair : pairs) params.candle_topics.push_back("candles-1m-" + pair.to_string() + "-bybit");
  params.start_date = lx_core::utils::time::UtcDateTime(std::chrono::milliseconds(start_ms));
  params.initial_capital = capital;
  auto trader = LocalTrader::create(params).value();
  set_symbol_info(*trader, pairs);
  return trader;
}

}  // namespace orvane::trader::local_trader::testing_fixture
