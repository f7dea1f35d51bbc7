// Reading a 500-instrument Bybit instruments-info reply (linear contracts,
// the widest of the instrument records; also spot and option lists, and the
// copy-trading symbol list) and its cache text, and converting it into
// unified symbol information. Reported in instruments per second.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "lx_exchanges/bybit/models/copy_trade.hpp"
#include "lx_exchanges/bybit/models.hpp"
#include "lx_exchanges/bybit/models/instrument_futures.hpp"
#include "lx_exchanges/bybit/models/instrument_option.hpp"
#include "lx_exchanges/bybit/models/instrument_spot.hpp"

namespace {

namespace models = lx_exchanges::bybit::models;

// Generates four kinds of instrument list as JSON text and times parsing each through the Response
// envelope, using one template for all four result types. Two further benchmarks use the linear
// list: one reads cache text and converts it in the same pass, the other writes cache text from a
// result parsed beforehand. Setup stays outside the timed loops, and wherever a list is read its
// size is checked against kInstruments.
constexpr int kInstruments = 500;

// A reply shaped like the exchange's, with its extra keys and mixed number styles.
std::string linear_reply() {
  std::string list;
  for (int i = 0; i < kInstruments; ++i) {
    const std::string n = std::to_string(i);
    if (i) list += ',';
    // Number styles are mixed on purpose within one record: maxOrderQty is text with thousands
    // separators, "1,000,000", minOrderQty is the bare number 0.1, and deliveryFeeRate is an empty
    // string. Making them uniform would take these cases out of the measurement.
    list += R"({"symbol":"COIN)" + n + R"(USDT","contractType":"LinearPerpetual","status":"Trading",)"
            R"("baseCoin":"COIN)" + n + R"(","quoteCoin":"USDT","launchTime":"1585526400000","deliveryTime":"0",)"
            R"("deliveryFeeRate":"","priceScale":"4",)"
            R"("leverageFilter":{"minLeverage":"1","maxLeverage":"50.00","leverageStep":"0.01"},)"
            R"("priceFilter":{"minPrice":"0.0001","maxPrice":"1999.9998","tickSize":"0.0001"},)"
            R"("lotSizeFilter":{"maxOrderQty":"1,000,000","minOrderQty":0.1,"qtyStep":"0.1",)"
            R"("postOnlyMaxOrderQty":"5000000","maxMktOrderQty":"200000","minNotionalValue":"5"},)"
            R"("unifiedMarginTrade":true,"fundingInterval":480,"settleCoin":"USDT","copyTrading":"both",)"
            R"("upperFundingRate":"0.02","lowerFundingRate":"-0.02","isPreListing":false,"preListingInfo":null})";
  }
  return R"({"retCode":0,"retMsg":"OK","result":{"category":"linear","list":[)" + list +
         R"(],"nextPageCursor":""},"retExtInfo":{},"time":1700000000000})";
}

std::string option_reply() {
  std::string list;
  for (int i = 0; i < kInstruments; ++i) {
    // Two neighbouring entries share a strike: i = 0 and 1 use 20000, i = 2 and 3 use 20500, and
    // the last pair, 498 and 499, uses 144500.
    const std::string strike = std::to_string(20000 + 500 * (i / 2));
    if (i) list += ',';
    // Odd entries are puts and even ones calls, in both the symbol suffix and optionsType. For i =
    // 3 the symbol is BTC-29DEC23-20500-P with type Put, so all names are distinct.
    list += R"({"symbol":"BTC-29DEC23-)" + strike + (i % 2 ? "-P" : "-C") + R"(","optionsType":")" +
            (i % 2 ? "Put" : "Call") +
            R"(","status":"Trading","baseCoin":"BTC","quoteCoin":"USD","settleCoin":"USDC",)"
            R"("launchTime":"1688630400000","deliveryTime":"1703836800000","deliveryFeeRate":"0.00015",)"
            R"("priceFilter":{"minPrice":"5","maxPrice":"10000000","tickSize":"5"},)"
            R"("lotSizeFilter":{"maxOrderQty":"500","minOrderQty":"0.01","qtyStep":"0.01"}})";
  }
  return R"({"retCode":0,"retMsg":"success","result":{"category":"option","nextPageCursor":"","list":[)" + list +
         R"(]},"retExtInfo":{},"time":1700000000000})";
}

std::string spot_reply() {
  std::string list;
  for (int i = 0; i < kInstruments; ++i) {
    const std::string n = std::to_string(i);
    if (i) list += ',';
    // Spot records have their own lot-size keys, basePrecision and quotePrecision in place of
    // qtyStep, and maxOrderAmt again carries thousands separators.
    list += R"({"symbol":"COIN)" + n + R"(USDT","baseCoin":"COIN)" + n + R"(","quoteCoin":"USDT","innovation":"0",)"
            R"("status":"Trading","marginTrading":"both","lotSizeFilter":{"basePrecision":"0.000001",)"
            R"("quotePrecision":"0.00000001","minOrderQty":"0.000048","maxOrderQty":"71.73956243",)"
            R"("minOrderAmt":"1","maxOrderAmt":"2,000,000"},"priceFilter":{"tickSize":"0.01"}})";
  }
  return R"({"retCode":0,"retMsg":"OK","result":{"category":"spot","list":[)" + list +
         R"(],"nextPageCursor":""},"retExtInfo":{},"time":1700000000000})";
}

std::string copy_trading_reply() {
  std::string list;
  for (int i = 0; i < kInstruments; ++i) {
    const std::string n = std::to_string(i);
    if (i) list += ',';
    // This list names its coins baseCurrency and quoteCurrency, where the other three replies use
    // baseCoin and quoteCoin, so it needs a separate result type.
    list += R"({"symbol":"COIN)" + n + R"(USDT","baseCurrency":"COIN)" + n + R"(","quoteCurrency":"USDT",)"
            R"("priceScale":"4","takerFee":"0.0006","makerFee":"0.0001","fundingInterval":"480",)"
            R"("leverageFilter":{"minLeverage":"1","maxLeverage":"50.00"},)"
            R"("priceFilter":{"minPrice":"0.0001","maxPrice":"1999.9998","tickSize":"0.0001"},)"
            R"("lotSizeFilter":{"maxOrderQty":"1000000","minOrderQty":"0.1","qtyStep":"0.1"}})";
  }
  // Unlike the other replies, the result object holds only the list, with no category and no page
  // cursor.
  return R"({"retCode":0,"retMsg":"OK","result":{"list":[)" + list + R"(]},"retExtInfo":{},"time":1700000000000})";
}

// Result is the type of the envelope's result member and must have a list with a size. The
// template argument has to match the generator passed in, because nothing but the parse and the
// count check ties the two together.
template <class Result>
void read_reply(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto r = models::Response<Result>::parse(text);
    // The parse is tested first, so result is reached only on success.
    if (!r || r->result.list.size() != kInstruments) {
      state.SkipWithError("reply did not read");
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kInstruments);
  // Bytes are reported beside items because record widths differ between the four lists, so
  // instruments per second alone do not compare well.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_BybitLinearInstrumentsReply(benchmark::State& state) {
  read_reply<models::GetFuturesSymbolResult>(state, linear_reply());
}
BENCHMARK(BM_BybitLinearInstrumentsReply);

void BM_BybitOptionInstrumentsReply(benchmark::State& state) {
  read_reply<models::GetOptionSymbolResult>(state, option_reply());
}
BENCHMARK(BM_BybitOptionInstrumentsReply);

void BM_BybitSpotInstrumentsReply(benchmark::State& state) {
  read_reply<models::GetSpotSymbolResult>(state, spot_reply());
}
BENCHMARK(BM_BybitSpotInstrumentsReply);

void BM_BybitCopyTradingSymbolsReply(benchmark::State& state) {
  read_reply<lx_exchanges::bybit::copy_trade::models::GetFuturesSymbolResult>(state, copy_trading_reply());
}
BENCHMARK(BM_BybitCopyTradingSymbolsReply);

// The start-up path with a cache hit: read the cache text back and convert it.
void BM_BybitLinearCacheTextToUnified(benchmark::State& state) {
  auto reply = models::Response<models::GetFuturesSymbolResult>::parse(linear_reply());
  if (!reply) {
    state.SkipWithError("reply did not read");
    return;
  }
  // The cache text covers the result member without the envelope, which is why the loop reads it
  // with GetFuturesSymbolResult::parse() and not through Response.
  const std::string text = reply->result.to_cache_text();
  for (auto _ : state) {
    auto result = models::GetFuturesSymbolResult::parse(text);
    if (!result) {
      state.SkipWithError("cache text did not read");
      return;
    }
    auto map = into_unified(*result);
    // A conversion that dropped or merged instruments would leave fewer than 500 entries. The
    // distinct coin names from linear_reply() mean that no merging is expected.
    if (!map || map->size() != kInstruments) {
      state.SkipWithError("conversion failed");
      return;
    }
    benchmark::DoNotOptimize(map);
  }
  state.SetItemsProcessed(state.iterations() * kInstruments);
}
BENCHMARK(BM_BybitLinearCacheTextToUnified);

// Writing the cache text of a 500-instrument result.
void BM_BybitLinearCacheTextWrite(benchmark::State& state) {
  // Parsed once up front; the loop only reads from this result, so each pass writes the same text.
  auto reply = models::Response<models::GetFuturesSymbolResult>::parse(linear_reply());
  if (!reply) {
    state.SkipWithError("reply did not read");
    return;
  }
  for (auto _ : state) {
    // A new string is made in each pass, so allocating and freeing the text is part of the cost.
    std::string text = reply->result.to_cache_text();
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * kInstruments);
}
BENCHMARK(BM_BybitLinearCacheTextWrite);

}  // namespace
