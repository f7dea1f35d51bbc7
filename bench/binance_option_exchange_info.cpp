// Reading a 600-symbol Binance options exchangeInfo reply and its cache
// text, and converting it into unified symbol information. Reported in
// symbols per second (symbol lists are read once per client construction;
// this is no target).

#include <benchmark/benchmark.h>

#include <string>

#include "lx_exchanges/binance/option/rest/models.hpp"

namespace {

namespace models = lx_exchanges::binance::option::rest::models;

// Generates an options symbol list as JSON text, then times parsing it, parsing its cache text and
// converting the parsed form. reply() returns the same text on each call, so the three benchmarks
// work on the same 600 symbols. Both parsing cases share read(), while the conversion case parses
// once and loops over into_unified() with its own failure check.
constexpr int kSymbols = 600;

// A reply shaped like the exchange's: padded decimal texts, extra keys and
// every filter kind.
std::string reply() {
  std::string symbols;
  for (int i = 0; i < kSymbols; ++i) {
    // Integer division gives two neighbouring entries the same strike: i = 0 and 1 use 40000, i =
    // 2 and 3 use 40500, and the last pair, 598 and 599, uses 189500.
    const std::string strike = std::to_string(40000 + (i / 2) * 500);
    // Even entries are calls and odd ones puts, so each strike has one of each and the symbol
    // names stay distinct.
    const bool call = i % 2 == 0;
    if (i) symbols += ',';
    // The call flag must drive both the name suffix and the side key, or the two would disagree.
    // For i = 3 the entry has id 4, symbol BTC-240628-40500-P, side PUT and strikePrice
    // 40500.00000000.
    symbols += R"({"contractId":2,"expiryDate":1719561600000,"id":)" + std::to_string(i + 1) +
               R"(,"symbol":"BTC-240628-)" + strike + (call ? "-C" : "-P") + R"(","side":")" +
               (call ? "CALL" : "PUT") + R"(","strikePrice":")" + strike +
               R"(.00000000","underlying":"BTCUSDT","unit":1,"makerFeeRate":"0.00020000",)"
               R"("takerFeeRate":"0.00020000","minQty":"0.01","maxQty":"500","initialMargin":"0.15000000",)"
               R"("maintenanceMargin":"0.07500000","minInitialMargin":"0.10000000",)"
               R"("minMaintenanceMargin":"0.05000000","priceScale":0,"quantityScale":2,"quoteAsset":"USDT",)"
               R"("status":"TRADING","filters":[)"
               R"({"filterType":"PRICE_FILTER","minPrice":"5","maxPrice":"99999","tickSize":"5"},)"
               R"({"filterType":"LOT_SIZE","minQty":"0.01","maxQty":"500","stepSize":"0.01"},)"
               R"({"filterType":"PERCENT_PRICE","multiplierUp":"1.0500","multiplierDown":"0.9500","multiplierDecimal":4},)"
               R"({"filterType":"MIN_NOTIONAL","notional":"10"},)"
               R"({"filterType":"MARKET_LOT_SIZE","minQty":"0.01","maxQty":"100","stepSize":"0.01"},)"
               R"({"filterType":"MAX_NUM_ORDERS","limit":200},{"filterType":"MAX_NUM_ALGO_ORDERS","limit":5}]})";
  }
  return R"({"timezone":"UTC","serverTime":1719460000000,"optionContracts":[{"id":1,"baseAsset":"BTC",)"
         R"("quoteAsset":"USDT","underlying":"BTCUSDT","settleAsset":"USDT"}],"optionAssets":[{"id":1,"name":"USDT"}],)"
         R"("optionSymbols":[)" +
         symbols +
         R"(],"rateLimits":[{"rateLimitType":"REQUEST_WEIGHT","interval":"MINUTE","intervalNum":1,"limit":2400}]})";
}

void read(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto r = models::SymbolInfoResult::parse(text);
    // A failed parse is caught before option_symbols is touched, and a short list counts as a
    // failure too.
    if (!r || r->option_symbols.size() != kSymbols) {
      state.SkipWithError("the reply did not read");
      // The loop does not stop by itself after SkipWithError, so the function has to return.
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kSymbols);
  state.counters["symbols_per_second"] =
      benchmark::Counter(static_cast<double>(kSymbols), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ReadOptionExchangeInfoReply(benchmark::State& state) { read(state, reply()); }
BENCHMARK(BM_ReadOptionExchangeInfoReply);

void BM_ReadOptionExchangeInfoCacheText(benchmark::State& state) {
  read(state, models::SymbolInfoResult::parse(reply())->to_cache_text());
}
BENCHMARK(BM_ReadOptionExchangeInfoCacheText);

void BM_OptionExchangeInfoIntoUnified(benchmark::State& state) {
  const auto info = models::SymbolInfoResult::parse(reply()).value();
  for (auto _ : state) {
    auto m = models::into_unified(info);
    // This conversion can fail, so each pass checks it; otherwise a quick failure would be timed
    // as if it were a full conversion.
    if (!m) {
      state.SkipWithError("the symbols did not convert");
      return;
    }
    benchmark::DoNotOptimize(m);
  }
  state.counters["symbols_per_second"] =
      benchmark::Counter(static_cast<double>(kSymbols), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_OptionExchangeInfoIntoUnified);

}  // namespace
