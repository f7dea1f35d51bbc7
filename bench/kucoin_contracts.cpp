// Reading a 500-contract KuCoin "/api/v1/contracts/active" reply (the 55-field
// futures contract record) and converting it into the unified symbol
// information. Reported in contracts per second (symbol lists are read once
// per client construction).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "lx_exchanges/kucoin/futures/models.hpp"

namespace {

namespace models = lx_exchanges::kucoin::futures::models;
using ContractList = models::ContractList;

constexpr int kContracts = 500;

// A reply shaped like the exchange's: null dates, lenient numbers as texts and
// numbers, optional keys present and absent, a key the record skips.
std::string reply() {
  std::string list;
  for (int i = 0; i < kContracts; ++i) {
    const std::string n = std::to_string(i);
    if (i) list += ',';
    list += R"({"symbol":"COIN)" + n + R"(USDTM","rootSymbol":"USDT","type":"FFWCSX","firstOpenDate":1585555200000,)"
            R"("expireDate":null,"settleDate":null,"baseCurrency":"COIN)" + n + R"(","quoteCurrency":"USDT",)"
            R"("settleCurrency":"USDT","maxOrderQty":1000000,"maxPrice":1000000.0,"lotSize":1,"tickSize":0.01,)"
            R"("indexPriceTickSize":0.01,"multiplier":0.01,"initialMargin":0.01,"maintainMargin":0.005,)"
            R"("maxRiskLimit":25000,"minRiskLimit":25000,"riskStep":12500,"makerFeeRate":0.0002,)"
            R"("takerFeeRate":0.0006,"takerFixFee":0.0,"makerFixFee":0.0,"settlementFee":null,"isDeleverage":true,)"
            R"("isQuanto":false,"isInverse":false,"markMethod":"FairPrice",)" +
            std::string(i % 2 ? R"("fairMethod":"FundingRate","fundingBaseSymbol":".COININT8H",)" : "") +
            R"("indexSymbol":".KCOINUSDT","status":"Open","fundingFeeRate":)" + (i % 2 ? "\"0.0001\"" : "0.0001") +
            R"(,"predictedFundingFeeRate":0.0001,"openInterest":"1200","turnoverOf24h":1234567.5,)"
            R"("volumeOf24h":98765.4,"markPrice":12.345,"indexPrice":12.344,"lastTradePrice":12.35,)"
            R"("nextFundingRateTime":20736436,"maxLeverage":75,"sourceExchanges":["binance","okex","kucoin"],)"
            R"("premiumsSymbol1M":".COINUSDTMPI","premiumsSymbol8H":".COINUSDTMPI8H","lowPrice":11.9,)"
            R"("highPrice":12.8,"priceChgPct":0.012,"priceChg":0.15,"supportCross":true})";
  }
  return R"({"code":"200000","data":[)" + list + "]}";
}

void BM_ReadAndConvertActiveContracts(benchmark::State& state) {
  const std::string text = reply();
  for (auto _ : state) {
    auto contracts = ContractList::parse(text);
    if (!contracts || contracts->result.size() != kContracts) {
      state.SkipWithError("the reply did not read");
      return;
    }
    auto unified = models::unified_symbol_info_map(contracts->result,
                                                   lx_core::domain::exchanges::entities::Exchange::KucoinLinear);
    benchmark::DoNotOptimize(unified);
  }
  state.SetItemsProcessed(state.iterations() * kContracts);
  state.counters["contracts_per_second"] =
      benchmark::Counter(static_cast<double>(kContracts), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ReadAndConvertActiveContracts);

}  // namespace
