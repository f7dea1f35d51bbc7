// Reading a 2,000-pair Gate.io "/api/v4/spot/currency_pairs" reply and
// converting it into the unified symbol information. Reported in instruments
// per second (symbol lists are read once per client construction).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "lx_core/serde/read.hpp"
#include "lx_exchanges/gateio/spot/rest/models.hpp"

namespace {

namespace models = lx_exchanges::gateio::spot::rest::models;

constexpr int kPairs = 2000;

// A reply shaped like the exchange's: keys the record skips, minimums as
// texts, absent and null minimums.
std::string reply() {
  std::string out = "[";
  for (int i = 0; i < kPairs; ++i) {
    const std::string n = std::to_string(i);
    const char* min_base = i % 3 == 0 ? R"("min_base_amount":"0.0001",)" : (i % 3 == 1 ? R"("min_base_amount":null,)" : "");
    if (i) out += ',';
    out += R"({"id":"COIN)" + n + R"(_USDT","base":"COIN)" + n + R"(","base_name":"Coin )" + n +
           R"(","quote":"USDT","quote_name":"Tether","fee":"0.2",)" + min_base +
           R"("min_quote_amount":"3","max_base_amount":"1000000","max_quote_amount":"5000000",)"
           R"("amount_precision":4,"precision":6,"trade_status":"tradable","sell_start":1516406400,)"
           R"("buy_start":1516406400,"delisting_time":0,"type":"normal","trade_url":"https://example.invalid/t"})";
  }
  return out + "]";
}

void BM_ReadAndConvertCurrencyPairs(benchmark::State& state) {
  const std::string text = reply();
  for (auto _ : state) {
    auto pairs = lx_core::serde::from_str<std::vector<models::SymbolInfoResult>>(text);
    if (!pairs || pairs->size() != kPairs) {
      state.SkipWithError("the reply did not read");
      return;
    }
    auto unified = models::into_unified(pairs.value(), lx_core::domain::exchanges::entities::Exchange::GateIoSpot);
    benchmark::DoNotOptimize(unified);
  }
  state.SetItemsProcessed(state.iterations() * kPairs);
  state.counters["instruments_per_second"] =
      benchmark::Counter(static_cast<double>(kPairs), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ReadAndConvertCurrencyPairs);

}  // namespace
