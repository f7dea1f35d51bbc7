// Reading 500-entry Paradigm strategy pages (two legs each) and GMEX market
// lists, from the exchange's reply and from the cache text. Reported in
// entries per second (these lists are read once per client construction).

#include <benchmark/benchmark.h>

#include <string>

#include "lx_core/serde/read.hpp"
#include "lx_exchanges/gmex/spot/rest/models.hpp"
#include "lx_exchanges/paradigm/models.hpp"

namespace {

namespace paradigm = lx_exchanges::paradigm::models;
namespace gmex = lx_exchanges::gmex::spot::rest::models;

// Applies to both lists: strategies on the page and markets in the GMEX reply. Legs are not
// counted, though each strategy carries two.
constexpr int kEntries = 500;

// Builds one leg as a complete JSON object, without a trailing comma, so the caller places the
// separators. n goes in as the instrument id and as part of the names; side is spliced in between
// quotes and must need no escaping.
std::string leg(const std::string& n, const char* side) {
  return R"({"instrumentId":")" + n + R"(","instrumentName":"COIN)" + n + R"(-PERPETUAL","venueInstrumentName":"COIN)" +
         n + R"(-PERPETUAL","kind":"FUTURE","baseCurrency":"COIN)" + n +
         R"(","clearingCurrency":"USD","quoteCurrency":"USD","settlementCurrency":"USD","minTickSize":"0.5",)"
         R"("minOrderSizeDecimal":"10","minBlockSizeDecimal":"200000","marginType":"INVERSE","state":"ACTIVE",)"
         R"("expiresAt":-1,"createdAt":1600000000000,"ratio":"1","side":")" +
         side + R"(","contractSize":10,"productCode":"CF"})";
}

std::string strategies_page() {
  std::string results;
  for (int i = 0; i < kEntries; ++i) {
    const std::string n = std::to_string(i);
    if (i) results += ',';
    results += R"({"id":"sf_)" + n + R"(","venue":"DBT","name":"COIN)" + n +
               R"(-SPREAD","state":"ACTIVE","kind":"FUTURE","baseCurrency":"COIN)" + n +
               R"(","clearingCurrency":"USD","quoteCurrency":"USD","settlementCurrency":"USD","minTickSize":0.5,)"
               R"("minOrderSizeDecimal":"0.01","minBlockSizeDecimal":"25","createdAt":1700000000000,)"
               R"("expiresAt":1735286400000,"lastUpdated":1700000001000,"marginType":"INVERSE","legs":[)" +
               leg(n, "SELL") + "," + leg(n, "BUY") + "]}";
  }
  return R"({"prev":null,"next":null,"results":[)" + results + "]}";
}

// All 500 markets sit in the one entry of the data list, which is why the readers below look only
// at the first entry.
std::string market_reply() {
  std::string markets;
  for (int i = 0; i < kEntries; ++i) {
    const std::string n = std::to_string(i);
    if (i) markets += ',';
    // Mixes texts, bare numbers and a null, so the reader has to accept more than one form of
    // number.
    markets += R"({"open":"25000","high":"26000.5","low":24000,"close":"25500","amount":"1000","vol":"12",)"
               R"("bid":"25499","bidSize":"1","ask":null,"lastPrice":"25000","lastSize":"0.1","increase":2,)"
               R"("increaseStr":"+2%","prices":["1","2"],"price":"100.0","qty_decimals":"4","price_decimals":2,)"
               R"("min_qty":"0.25","min_total":"10","coin_name":"COIN)" + n + R"(","coin_icon":"c.png","pair_id":")" +
               n + R"(","pair_name":"COIN)" + n + R"(/USDT","symbol":"COIN)" + n +
               R"(USDT","base_vol":7,"tickSize":"0.01"})";
  }
  return R"({"code":0,"message":"success","data":[{"coin_name":"USDT","full_name":"Tether","marketInfoList":[)" +
         markets + R"(],"qty_decimals":"4","price_decimals":2}]})";
}

// Times whatever parse_count does and compares its result with kEntries. The callable must parse
// anew on each call and keep its own result from being optimized away, because only the count gets
// back here.
template <class F>
void read(benchmark::State& state, F&& parse_count) {
  for (auto _ : state) {
    if (parse_count() != kEntries) {
      state.SkipWithError("the list did not read");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
  state.counters["entries_per_second"] =
      benchmark::Counter(static_cast<double>(kEntries), benchmark::Counter::kIsIterationInvariantRate);
}

std::size_t strategies_in(const std::string& text) {
  auto r = paradigm::Strategies::parse(text);
  benchmark::DoNotOptimize(r);
  // A failed parse counts as 0, which never equals 500, so read reports it as an error.
  return r ? r->results.size() : 0;
}

void BM_ReadParadigmStrategyPage(benchmark::State& state) {
  const std::string text = strategies_page();
  // The lambda holds text by reference; that is fine because read calls it only before returning.
  read(state, [&] { return strategies_in(text); });
}
BENCHMARK(BM_ReadParadigmStrategyPage);

void BM_ReadParadigmStrategyCacheText(benchmark::State& state) {
  // The page is parsed and rewritten once before timing starts, so the loop measures reading the
  // cache form alone.
  const std::string text = paradigm::Strategies::parse(strategies_page())->to_cache_text();
  read(state, [&] { return strategies_in(text); });
}
BENCHMARK(BM_ReadParadigmStrategyCacheText);

void BM_ReadGmexMarketReply(benchmark::State& state) {
  const std::string text = market_reply();
  read(state, [&] {
    auto r = lx_core::serde::from_str<gmex::SymbolInfoResponse>(text);
    benchmark::DoNotOptimize(r);
    // The check for an empty list has to come before front(), which is undefined on an empty
    // vector.
    return r && !r->data.empty() ? r->data.front().market_info_list.size() : 0;
  });
}
BENCHMARK(BM_ReadGmexMarketReply);

void BM_ReadGmexMarketCacheText(benchmark::State& state) {
  auto reply = lx_core::serde::from_str<gmex::SymbolInfoResponse>(market_reply());
  // The cache form holds the bare market list, without the coin entry around it, so the markets
  // are taken out of the reply and wrapped in a MarketList before writing.
  const std::string text = gmex::MarketList{reply->data.front().market_info_list}.to_cache_text();
  read(state, [&] {
    auto r = gmex::MarketList::parse(text);
    benchmark::DoNotOptimize(r);
    // Here the markets are counted directly, as there is no outer data list to step through.
    return r ? r->markets.size() : 0;
  });
}
BENCHMARK(BM_ReadGmexMarketCacheText);

}  // namespace
