// Cost of the backtest playback's own per-row work, as a binding drives it:
// taking the next row and applying each candle to the simulated account,
// with no strategy handlers.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lx_core/fmt/debug.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "lx_core/serde/write.hpp"
#include "orvane/runtime/runtime.hpp"

namespace {

namespace rt = orvane::runtime;
namespace ent = lx_core::domain::exchanges::entities;

// Builds a synthetic run of one-minute candles and replays it through a backtest runtime. The data
// and the runtime are made once; each timed iteration then prepares a new playback over the shared
// read-only data and drains it row by row. The topic string ties the parts together: it tags each
// row, keys datacount and is the one topic named in the strategy parameters.
constexpr std::int64_t kStart = 1'700'000'000'000;
const std::string kTopic = "candles-1m-BTC/USDT-bybit";

std::shared_ptr<const rt::BacktestData> candles(int n) {
  auto d = std::make_shared<rt::BacktestData>();
  d->datacount[kTopic] = {};
  d->rows.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    // Prices cycle through 50 values, 100 to 149, so row 50 is back at 100.
    const std::string close = lx_core::fmt::debug_string(100.0 + (i % 50));
    // Each candle ends where the next one starts: row 0 spans kStart to kStart + 60,000 ms. The LL
    // suffix keeps the product in 64 bits.
    d->rows.push_back({kTopic,
                       {{"start_time", std::to_string(kStart + i * 60'000LL)},
                        {"end_time", std::to_string(kStart + (i + 1) * 60'000LL)},
                        {"open", close},
                        {"high", close},
                        {"low", close},
                        {"close", close},
                        {"volume", "1"}}});
  }
  ent::UnifiedSymbolInfo info;
  info.symbol = ent::CurrencyPair("BTC", "USDT");
  info.quantity_precision = 3;
  info.price_precision = 2;
  std::vector<std::pair<ent::CurrencyPair, ent::UnifiedSymbolInfo>> v{{info.symbol, info}};
  d->symbol_info = lx_core::serde::to_json(v);
  return d;
}

void BM_PlaybackSteps(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto data = candles(n);
  orvane::strategy::BacktestStrategyParams p;
  p.candle_topics = {kTopic};
  p.start_date = lx_core::utils::time::UtcDateTime(std::chrono::milliseconds(kStart));
  // Equal to the end_time of the last row, so the period covers exactly the n candles.
  p.end_date = lx_core::utils::time::UtcDateTime(std::chrono::milliseconds(kStart + n * 60'000LL));
  p.initial_capital = 1000.0;
  rt::RuntimeOptions o;
  o.watch_stop_signals = false;
  auto runtime = lx_core::runtime::block_on(rt::Runtime::create(rt::RuntimeConfig::backtest(p), {}, o)).value();
  for (auto _ : state) {
    // The inner loop uses up a playback, so each iteration needs a new one, and the cost of
    // preparing it is part of the measured time.
    auto pb = runtime->prepare_backtest(data).value();
    for (;;) {
      auto step = pb->next();
      if (!step->has_value()) break;
      pb->market_update(**step);
      auto update = pb->next_order_update();
      benchmark::DoNotOptimize(update);
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PlaybackSteps)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace
