// Reading a 500-contract MEXC "/api/v1/contract/detail" reply and its cache
// text. Reported in contracts per second (contract lists are read once per
// client construction).

#include <benchmark/benchmark.h>

#include <string>

#include "lx_exchanges/mexc/futures/models.hpp"

namespace {

namespace models = lx_exchanges::mexc::futures::models;

constexpr int kContracts = 500;

// A reply shaped like the exchange's: camelCase keys, extra keys the record
// skips, lists, and thresholds as text, number and null.
std::string reply() {
  std::string data;
  for (int i = 0; i < kContracts; ++i) {
    const std::string n = std::to_string(i);
    // Contract 0 gets the text "0.5", contract 1 the number 10, contract 2 null, then the cycle
    // repeats. The quotes of the text form are inside the raw string, because the value is spliced
    // in as it stands.
    const char* threshold = i % 3 == 0 ? R"("0.5")" : (i % 3 == 1 ? "10" : "null");
    if (i) data += ',';
    // The index goes into the symbol, the names and the id, so no two records are equal.
    data += R"({"symbol":"COIN)" + n + R"(_USDT","displayName":"COIN)" + n + R"(_USDT","displayNameEn":"COIN)" + n +
            R"(_USDT PERPETUAL","positionOpenType":3,"baseCoin":"COIN)" + n +
            R"(","quoteCoin":"USDT","baseCoinName":"COIN)" + n +
            R"(","quoteCoinName":"USDT","futureType":1,"settleCoin":"USDT","contractSize":0.0001,)"
            R"("minLeverage":1,"maxLeverage":200,"priceScale":1,"volScale":0,"amountScale":4,"priceUnit":1e-7,)"
            R"("volUnit":1,"minVol":1,"maxVol":1000000,"bidLimitPriceRate":0.1,"askLimitPriceRate":0.1,)"
            R"("takerFeeRate":0.0002,"makerFeeRate":0,"maintenanceMarginRate":0.004,"initialMarginRate":0.005,)"
            R"("riskBaseVol":150000,"riskIncrVol":150000,"riskIncrMmr":0.004,"riskIncrImr":0.004,)"
            R"("riskLevelLimit":5,"priceCoefficientVariation":0.1,"indexOrigin":["BINANCE","GATEIO","HUOBI"],)"
            R"("state":0,"isNew":false,"isHot":true,"isHidden":false,"conceptPlate":["mc-trade-zone"],)"
            R"("riskLimitType":"BY_VOLUME","maxNumOrders":[200,50],"marketOrderMaxLevel":20,)"
            R"("marketOrderPriceLimitRate1":0.2,"marketOrderPriceLimitRate2":0.005,"triggerProtect":0.1,)"
            R"("appraisal":0,"showAppraisalCountdown":0,"automaticDelivery":0,"apiAllowed":false,)"
            R"("depthStepList":["0.1","1","10"],"limitMaxVol":1000000,"threshold":)" +
            threshold + R"(,"baseCoinIconUrl":"https://example.invalid/icon.png","id":)" + n +
            R"(,"vid":"128f589271cb4951b03e71e6323eb7be","futureName":null})";
  }
  return R"({"success":true,"code":0,"data":[)" + data + "]}";
}

// Shared loop of both benchmarks; they differ only in the text they pass. A text that fails to
// parse, or gives other than 500 records, ends the run with an error instead of a misleading rate.
void read(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto r = models::ContractList::parse(text);
    if (!r || r->data.size() != kContracts) {
      state.SkipWithError("the reply did not read");
      // SkipWithError does not leave the loop by itself, so the return is needed; it also keeps
      // the rates below from being set.
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kContracts);
  // The library multiplies the value by the iteration count and divides by the elapsed time: 100
  // iterations in 0.05 s would show 1,000,000 contracts per second.
  state.counters["contracts_per_second"] =
      benchmark::Counter(static_cast<double>(kContracts), benchmark::Counter::kIsIterationInvariantRate);
}

// The reply is built as an argument, before the loop in read starts, so building it is not timed.
void BM_ReadContractDetailReply(benchmark::State& state) { read(state, reply()); }
BENCHMARK(BM_ReadContractDetailReply);

void BM_ReadContractDetailCacheText(benchmark::State& state) {
  // Parses the reply once and writes it back as cache text, all before the timed loop. The
  // temporary text lives until read returns, so the reference read holds stays valid.
  read(state, models::ContractList::parse(reply())->to_cache_text());
}
BENCHMARK(BM_ReadContractDetailCacheText);

}  // namespace
