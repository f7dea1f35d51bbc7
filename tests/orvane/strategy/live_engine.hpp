#pragma once
// A live engine over an exchange trader without credentials, fed by the
// given candle topics: every request is answered from what the trader holds
// or refused with its text, and nothing is sent.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lx_core/runtime/block_on.hpp"
#include "orvane/strategy/live_strategy.hpp"
#include "orvane/trader/exchange/exchange_trader.hpp"
#include "orvane/trader/orders/mod.hpp"

namespace orvane::strategy::test_engines {

inline std::unique_ptr<LiveStrategy> live_engine_without_keys(std::vector<std::string> candle_topics) {
  using lx_core::runtime::block_on;
  auto [tx, rx] = trader::signal_channel();
  trader::exchange_trader::LiveInputs in{std::move(candle_topics), 1, std::nullopt};
  auto made = block_on(trader::ExchangeTrader::data_aggregator_new({}, in, lx_core::cache::make_in_memory_cache(8),
                                                                  std::move(rx)));
  EXPECT_TRUE(made) << made.error().to_string();
  LiveStrategyParams params;
  params.candle_topics = in.candle_topics;
  params.api_key = "data-service-key";
  params.api_secret = "data-service-secret";
  auto built = block_on(LiveStrategyBuilder().params(params).trader(std::move(made).value()).build());
  EXPECT_TRUE(built);
  return std::move(built).value();
}

}  // namespace orvane::strategy::test_engines
