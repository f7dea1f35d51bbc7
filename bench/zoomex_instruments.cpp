// Reading a 500-instrument Zoomex linear "instruments-info" reply and
// converting it into unified symbol information. Reported in instruments
// per second; symbol lists are read once per client construction.

#include <benchmark/benchmark.h>

#include <string>

#include "lx_exchanges/zoomex/models.hpp"

namespace {

namespace models = lx_exchanges::zoomex::models;

// Builds one reply text in memory, then times parsing it and converting its result together, with
// no network involved. The constant sets both the length of the list and the factor that turns
// iterations into instruments, so the reported rate follows if it changes.
constexpr int kInstruments = 500;

std::string linear_reply() {
  std::string list;
  for (int i = 0; i < kInstruments; ++i) {
    const std::string n = std::to_string(i);
    // No comma goes before the first entry, as JSON allows none at either end of a list.
    if (i) list += ',';
    list += R"({"symbol":"COIN)" + n + R"(USDT","baseCoin":"COIN)" + n + R"(","quoteCoin":"USDT","priceScale":"4",)"
            R"("leverageFilter":{"minLeverage":"1","maxLeverage":"50.00"},)"
            R"("priceFilter":{"minPrice":"0.0001","maxPrice":"1999.9998","tickSize":"0.0001"},)"
            R"("lotSizeFilter":{"maxOrderQty":"1,000,000","minOrderQty":0.1,"qtyStep":"0.1"},)"
            R"("fundingInterval":480,"settleCoin":"USDT","status":"Trading"})";
  }
  return R"({"retCode":0,"retMsg":"OK","result":{"category":"linear","list":[)" + list +
         R"(],"nextPageCursor":""},"retExtInfo":{},"time":1700000000000})";
}

void BM_ZoomexLinearInstruments(benchmark::State& state) {
  const std::string text = linear_reply();
  for (auto _ : state) {
    auto reply = models::Response<models::GetFuturesSymbolResult>::parse(text);
    if (!reply) state.SkipWithError("the reply did not read");
    auto unified = models::into_unified(reply.value().result);
    benchmark::DoNotOptimize(unified);
  }
  // 200 iterations in one second give 200 * 500 = 100000 instruments/s.
  state.counters["instruments/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kInstruments, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ZoomexLinearInstruments);

}  // namespace
