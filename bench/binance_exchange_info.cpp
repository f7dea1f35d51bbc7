// Reading a 500-symbol Binance spot exchangeInfo reply and its cache text,
// converting it into unified symbol information, and reading a 500-symbol
// USD-M futures reply and its cache text. Reported in symbols per second
// (symbol lists are read once per client construction; this is no target).

#include <benchmark/benchmark.h>

#include <string>

#include "lx_exchanges/binance/futures/linear_models.hpp"
#include "lx_exchanges/binance/spot/exchange_info.hpp"

namespace {

namespace models = lx_exchanges::binance::spot::models;
namespace futures = lx_exchanges::binance::linear::rest::models;

// Generates spot and futures symbol lists as JSON text in memory and times how fast the model
// types parse them. Both generators take no input and return the same text on each call, so the
// reply and cache-text benchmarks start from the same symbols. The cache-text cases parse a reply,
// write it back with to_cache_text() and hand that text to the same read() loop. The conversion
// case parses once up front and times into_unified() by itself.
constexpr int kSymbols = 500;

// A reply shaped like the exchange's: extra keys, padded decimal texts, every
// filter kind and one the readers do not know.
std::string reply() {
  std::string symbols;
  for (int i = 0; i < kSymbols; ++i) {
    const std::string n = std::to_string(i);
    // The comma goes before each symbol except the first, so the array stays valid JSON with no
    // trailing comma to remove.
    if (i) symbols += ',';
    // The raw strings are cut where the index goes in: i = 7 gives symbol COIN7USDT and baseAsset
    // COIN7. The index keeps the names distinct, so no entry repeats another.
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

// A reply shaped like the exchange's: extra keys, padded decimal texts, every
// filter kind and one the reader does not know.
std::string futures_reply() {
  std::string symbols;
  for (int i = 0; i < kSymbols; ++i) {
    const std::string n = std::to_string(i);
    if (i) symbols += ',';
    // The index goes into three keys here: i = 7 gives symbol and pair COIN7USDT and baseAsset
    // COIN7. Some numbers are bare and others quoted, such as pricePrecision 2 beside tickSize
    // "0.10", so the text exercises both forms.
    symbols +=
        R"({"symbol":"COIN)" + n + R"(USDT","pair":"COIN)" + n +
        R"(USDT","contractType":"PERPETUAL","deliveryDate":4133404800000,"onboardDate":1569398400000,)"
        R"("status":"TRADING","maintMarginPercent":"2.5000","requiredMarginPercent":"5.0000","baseAsset":"COIN)" + n +
        R"(","quoteAsset":"USDT","marginAsset":"USDT","pricePrecision":2,"quantityPrecision":3,"baseAssetPrecision":8,)"
        R"("quotePrecision":8,"underlyingType":"COIN","underlyingSubType":["PoW"],"settlePlan":0,)"
        R"("triggerProtect":"0.0500","liquidationFee":"0.012500","marketTakeBound":"0.05","maxMoveOrderLimit":10000,)"
        R"("filters":[)"
        R"({"filterType":"PRICE_FILTER","minPrice":"556.80","maxPrice":"4529764","tickSize":"0.10"},)"
        R"({"filterType":"LOT_SIZE","minQty":"0.001","maxQty":"1000","stepSize":"0.001"},)"
        R"({"filterType":"MARKET_LOT_SIZE","minQty":"0.001","maxQty":"120","stepSize":"0.001"},)"
        R"({"filterType":"MAX_NUM_ORDERS","limit":200},{"filterType":"MAX_NUM_ALGO_ORDERS","limit":10},)"
        R"({"filterType":"MIN_NOTIONAL","notional":"5"},)"
        R"({"filterType":"PERCENT_PRICE","multiplierUp":"1.0500","multiplierDown":"0.9500","multiplierDecimal":"4"},)"
        R"({"filterType":"POSITION_RISK_CONTROL","positionControlSide":"NONE"}],)"
        R"("orderTypes":["LIMIT","MARKET","STOP","STOP_MARKET","TAKE_PROFIT","TAKE_PROFIT_MARKET"],)"
        R"("timeInForce":["GTC","IOC","FOK","GTX","GTD"],"permissionSets":["GRID","COPY"]})";
  }
  return R"({"timezone":"UTC","serverTime":1565246363776,"futuresType":"U_MARGINED","rateLimits":[)"
         R"({"rateLimitType":"REQUEST_WEIGHT","interval":"MINUTE","intervalNum":1,"limit":2400}],)"
         R"("exchangeFilters":[],"assets":[{"asset":"USDT","marginAvailable":true,"autoAssetExchange":"-10000"}],)"
         R"("symbols":[)" +
         symbols + "]}";
}

// Info needs a static parse() whose result can be tested for failure and gives access to symbols.
// The default is the spot type, so the futures benchmarks must name theirs. The caller builds the
// text before this function is entered, which keeps generation out of the timing; destroying the
// parsed result at the end of each pass is inside it.
template <class Info = models::SymbolInfoResult>
void read(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto r = Info::parse(text);
    // The result is tested before symbols is reached through it. The size test stops a reader that
    // drops entries from passing as a faster one.
    if (!r || r->symbols.size() != kSymbols) {
      // SkipWithError marks the run as failed but does not leave a range-based loop, so the return
      // is needed. It also skips the rates set below.
      state.SkipWithError("the reply did not read");
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kSymbols);
  // This counter kind multiplies the value by the iteration count and divides by elapsed time: 500
  // symbols over 1,000 iterations in 2 seconds report 250,000 per second.
  state.counters["symbols_per_second"] =
      benchmark::Counter(static_cast<double>(kSymbols), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ReadExchangeInfoReply(benchmark::State& state) { read(state, reply()); }
BENCHMARK(BM_ReadExchangeInfoReply);

// The same parse() reads the exchange reply and the cache text, so a change to either layout has
// to keep both readable.
void BM_ReadExchangeInfoCacheText(benchmark::State& state) {
  read(state, models::SymbolInfoResult::parse(reply())->to_cache_text());
}
BENCHMARK(BM_ReadExchangeInfoCacheText);

void BM_ExchangeInfoIntoUnified(benchmark::State& state) {
  // Parsed once before timing starts, so the loop measures the conversion alone, on the same
  // constant input in each pass.
  const auto info = models::SymbolInfoResult::parse(reply()).value();
  for (auto _ : state) {
    auto m = models::into_unified(info, models::Exchange::BinanceSpot);
    benchmark::DoNotOptimize(m);
  }
  // SetItemsProcessed is not called here, so this named counter is the only rate the conversion
  // reports.
  state.counters["symbols_per_second"] =
      benchmark::Counter(static_cast<double>(kSymbols), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ExchangeInfoIntoUnified);

void BM_ReadFuturesExchangeInfoReply(benchmark::State& state) {
  read<futures::SymbolInfoResult>(state, futures_reply());
}
BENCHMARK(BM_ReadFuturesExchangeInfoReply);

void BM_ReadFuturesExchangeInfoCacheText(benchmark::State& state) {
  // The inner parse and the write to cache text run while the argument is evaluated, before the
  // timed loop begins.
  read<futures::SymbolInfoResult>(state, futures::SymbolInfoResult::parse(futures_reply())->to_cache_text());
}
BENCHMARK(BM_ReadFuturesExchangeInfoCacheText);

}  // namespace
