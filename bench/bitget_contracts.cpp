// Reading a 500-contract Bitget "/api/v2/mix/market/contracts" reply and its
// cache text. Reported in contracts per second (contract lists are read once
// per client construction).

#include <benchmark/benchmark.h>

#include <string>

#include "lx_exchanges/bitget/models.hpp"

namespace {

namespace models = lx_exchanges::bitget::models;

// Generates a contract list as JSON text and times ContractList::parse() on it, once in the form
// of the exchange reply and once in the form written by to_cache_text(). Both benchmarks go
// through read(), which checks the contract count in each pass and reports rates only if the loop
// runs to its end.
constexpr int kContracts = 500;

// A reply shaped like the exchange's: every number as text, and a key the
// record skips.
std::string reply() {
  std::string data;
  for (int i = 0; i < kContracts; ++i) {
    const std::string n = std::to_string(i);
    if (i) data += ',';
    // For i = 7 the symbol is COIN7USDT and the base coin COIN7. Several time keys are empty
    // strings, so the text also covers numbers that are absent in this form.
    data += R"({"symbol":"COIN)" + n + R"(USDT","baseCoin":"COIN)" + n +
            R"(","quoteCoin":"USDT","buyLimitPriceRatio":"0.01","sellLimitPriceRatio":"0.01",)"
            R"("feeRateUpRatio":"0.005","makerFeeRate":"0.0002","takerFeeRate":"0.0006","openCostUpRatio":"0.01",)"
            R"("supportMarginCoins":["USDT"],"minTradeNum":"0.001","priceEndStep":"1","volumePlace":"3",)"
            R"("pricePlace":"1","sizeMultiplier":"0.001","symbolType":"perpetual","minTradeUSDT":"5",)"
            R"("maxSymbolOrderNum":"200","maxProductOrderNum":"400","maxPositionNum":"150","symbolStatus":"normal",)"
            R"("offTime":"-1","limitOpenTime":"-1","deliveryTime":"","deliveryStartTime":"","launchTime":"",)"
            R"("fundInterval":"8","minLever":"1","maxLever":"125","posLimit":"0.05","maintainTime":"","isRwa":"NO"})";
  }
  return R"({"code":"00000","msg":"success","requestTime":1695793701269,"data":[)" + data + "]}";
}

void read(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto r = models::ContractList::parse(text);
    // The count is checked as well as the parse, since a reader that skipped contracts would
    // otherwise show a better time.
    if (!r || r->data.size() != kContracts) {
      state.SkipWithError("the reply did not read");
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kContracts);
  state.counters["contracts_per_second"] =
      benchmark::Counter(static_cast<double>(kContracts), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ReadBitgetContractReply(benchmark::State& state) { read(state, reply()); }
BENCHMARK(BM_ReadBitgetContractReply);

void BM_ReadBitgetContractCacheText(benchmark::State& state) {
  // The cache text is made from the parsed reply before read() starts, so neither that parse nor
  // the write is timed.
  read(state, models::ContractList::parse(reply())->to_cache_text());
}
BENCHMARK(BM_ReadBitgetContractCacheText);

}  // namespace
