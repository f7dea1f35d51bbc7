// The backtest trader's work per candle: storing the candle and the execution
// pass over the pair, with 0, 10 and 1,000 resting orders that the candles
// never reach; and the placement and fill of market orders.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lx_core/runtime/block_on.hpp"
#include "orvane/trader/local/local_trader.hpp"

namespace {

namespace ent = lx_core::domain::exchanges::entities;
using orvane::trader::CandleData;
using orvane::trader::local_trader::LocalTrader;
using orvane::trader::local_trader::LocalTraderParams;

constexpr std::int64_t kStart = 1'700'000'000'000;

CandleData make_candle(std::int64_t start, double low, double high, double close) {
  return {{"start_time", std::to_string(start)}, {"open", std::to_string(close)}, {"high", std::to_string(high)},
          {"low", std::to_string(low)},          {"close", std::to_string(close)}, {"volume", "12.5"}};
}

const ent::CurrencyPair kPair{"BTC", "USDT"};

// A trader of BTC/USDT with a balance no test here exhausts.
std::unique_ptr<LocalTrader> make_trader() {
  LocalTraderParams params;
  params.candle_topics = {"candles-1m-BTC/USDT-bybit"};
  params.start_date = lx_core::utils::time::UtcDateTime(std::chrono::milliseconds(kStart));
  params.initial_capital = 1e9;
  auto trader = LocalTrader::create(params).value();
  ent::UnifiedSymbolInfo info;
  info.symbol = kPair;
  info.quantity_precision = 3;
  info.price_precision = 2;
  trader->set_symbol_info({{kPair, info}});
  return trader;
}

void BM_ExecutionPassPerCandle(benchmark::State& state) {
  const auto resting = static_cast<int>(state.range(0));
  const auto& pair = kPair;
  auto trader = make_trader();

  std::int64_t t = kStart;
  if (!trader->update_now(ent::Exchange::BybitLinear, make_candle(t, 99, 101, 100), pair)) state.SkipWithError("update");
  // Half buy limits below the market, half sell limits above it.
  for (int i = 0; i < resting; ++i) {
    ent::OrderRequest o;
    o.currency_pair = pair;
    o.order_type = ent::OrderType::Kind::Limit;
    o.quantity = 0.01;
    o.side = i % 2 == 0 ? ent::OrderSide::Buy : ent::OrderSide::Sell;
    o.price = i % 2 == 0 ? 50.0 - i * 0.01 : 150.0 + i * 0.01;
    if (!trader->place_order_now(o)) state.SkipWithError("place_order");
  }
  std::vector<CandleData> candles;
  for (int i = 1; i <= 64; ++i) {
    const double mid = 100.0 + (i % 7) - 3.0;
    candles.push_back(make_candle(kStart + i * 60'000, mid - 1.5, mid + 1.5, mid));
  }

  std::size_t n = 0;
  for (auto _ : state) {
    CandleData c = candles[n % candles.size()];
    // Keep time moving forward so every order is past its placement candle.
    c["start_time"] = std::to_string(kStart + static_cast<std::int64_t>(n + 1) * 60'000);
    auto r = trader->update_now(ent::Exchange::BybitLinear, std::move(c), pair);
    benchmark::DoNotOptimize(r);
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["resting_orders"] = static_cast<double>(trader->order_pools().at(pair).size());
}
BENCHMARK(BM_ExecutionPassPerCandle)->Arg(0)->Arg(10)->Arg(1000);

// One market buy and the market sell that closes it: two placements, two
// fills, four order events.
void BM_MarketOrderRoundTrip(benchmark::State& state) {
  const auto& pair = kPair;
  auto trader = make_trader();
  if (!trader->update_now(ent::Exchange::BybitLinear, make_candle(kStart, 99, 101, 100.37), pair))
    state.SkipWithError("update");
  auto events = lx_core::runtime::block_on(trader->subscribe_order_update(orvane::trader::SignalSender{})).value();
  ent::OrderRequest buy;
  buy.currency_pair = pair;
  buy.order_type = ent::OrderType::Kind::Market;
  buy.quantity = 0.013;
  buy.side = ent::OrderSide::Buy;
  ent::OrderRequest sell = buy;
  sell.side = ent::OrderSide::Sell;
  for (auto _ : state) {
    auto opened = trader->place_order_now(buy);
    auto closed = trader->place_order_now(sell);
    if (!opened || !closed) state.SkipWithError("place_order");
    while (events.try_recv()) {
    }
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_MarketOrderRoundTrip);

}  // namespace
