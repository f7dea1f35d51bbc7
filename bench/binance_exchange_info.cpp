// Reading a 500-symbol Binance spot exchangeInfo reply and its cache text,
// and converting it into unified symbol information. Reported in symbols per
// second (symbol lists are read once per client construction).

#include <benchmark/benchmark.h>

#include <string>

#include "lx_exchanges/binance/spot/exchange_info.hpp"

namespace {

namespace models = lx_exchanges::binance::spot::models;

constexpr int kSymbols = 500;

// A reply shaped like the exchange's: extra keys, padded decimal texts, every
// filter kind and one the readers do not know.
std::string reply() {
  std::string symbols;
  for (int i = 0; i < kSymbols; ++i) {
    const std::string n = std::to_string(i);
    if (i) symbols += ',';
    symbols +=
        R"({"symbol":"COIN)" + n + R"(USDT","status":"TRADING","baseAsset":"COIN)" + n +
        R"(","baseAssetPrecision":8,"quoteAsset":"USDT","quotePrecision":8,"quoteAssetPrecision":8,)"
        R"("baseCommissionPrecision":8,"quoteCommissionPrecision":8,)"
        R"("orderTypes":["LIMIT","LIMIT_MAKER","MARKET","STOP_LOSS_LIMIT","TAKE_PROFIT_LIMIT"],)"
        R"("icebergAllowed":true,"ocoAllowed":true,"otoAllowed":true,"quoteOrderQtyMarketAllowed":true,)"
        R"("allowTrailingStop":true,"cancelReplaceAllowed":true,"isSpotTradingAllowed":true,)"
        R"("isMarginTradingAllowed":false,"filters":[)"
        R"({"filterType":"PRICE_FILTER","minPrice":"0.00010000","maxPrice":"1000.00000000","tickSize":"0.00010000"},)"
        R"({"filterType":"LOT_SIZE","minQty":"0.10000000","maxQty":"9222449.00000000","stepSize":"0.10000000"},)"
        R"({"filterType":"ICEBERG_PARTS","limit":10},)"
        R"({"filterType":"MARKET_LOT_SIZE","minQty":"0.00000000","maxQty":"100000.00000000","stepSize":"0.00000000"},)"
        R"({"filterType":"TRAILING_DELTA","minTrailingAboveDelta":10,"maxTrailingAboveDelta":2000,)"
        R"("minTrailingBelowDelta":10,"maxTrailingBelowDelta":2000},)"
        R"({"filterType":"PERCENT_PRICE_BY_SIDE","bidMultiplierUp":"5","bidMultiplierDown":"0.2",)"
        R"("askMultiplierUp":"5","askMultiplierDown":"0.2","avgPriceMins":5},)"
        R"({"filterType":"NOTIONAL","minNotional":"5.00000000","applyMinToMarket":true,)"
        R"("maxNotional":"9000000.00000000","applyMaxToMarket":false,"avgPriceMins":5},)"
        R"({"filterType":"MAX_NUM_ORDERS","maxNumOrders":200},)"
        R"({"filterType":"MAX_NUM_ORDER_LISTS","maxNumOrderLists":20},)"
        R"({"filterType":"MAX_NUM_ALGO_ORDERS","maxNumAlgoOrders":5}],)"
        R"("permissions":[],"permissionSets":[["SPOT","MARGIN"]],"defaultSelfTradePreventionMode":"EXPIRE_MAKER",)"
        R"("allowedSelfTradePreventionModes":["EXPIRE_TAKER","EXPIRE_MAKER","EXPIRE_BOTH"]})";
  }
  return R"({"timezone":"UTC","serverTime":1565246363776,"rateLimits":[{"rateLimitType":"REQUEST_WEIGHT",)"
         R"("interval":"MINUTE","intervalNum":1,"limit":6000}],"exchangeFilters":[],"symbols":[)" +
         symbols + "]}";
}

void read(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto r = models::SymbolInfoResult::parse(text);
    if (!r || r->symbols.size() != kSymbols) {
      state.SkipWithError("the reply did not read");
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kSymbols);
  state.counters["symbols_per_second"] =
      benchmark::Counter(static_cast<double>(kSymbols), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ReadExchangeInfoReply(benchmark::State& state) { read(state, reply()); }
BENCHMARK(BM_ReadExchangeInfoReply);

void BM_ReadExchangeInfoCacheText(benchmark::State& state) {
  read(state, models::SymbolInfoResult::parse(reply())->to_cache_text());
}
BENCHMARK(BM_ReadExchangeInfoCacheText);

void BM_ExchangeInfoIntoUnified(benchmark::State& state) {
  const auto info = models::SymbolInfoResult::parse(reply()).value();
  for (auto _ : state) {
    auto m = models::into_unified(info, models::Exchange::BinanceSpot);
    benchmark::DoNotOptimize(m);
  }
  state.counters["symbols_per_second"] =
      benchmark::Counter(static_cast<double>(kSymbols), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ExchangeInfoIntoUnified);

}  // namespace
