// Reading a 500-instrument OKX SPOT instruments reply and its cache text, and
// converting it into unified symbol information; reading a SWAP reply and a
// 1,000-instrument OPTION reply (the exchange's largest list) and converting
// them. Reported in instruments per second; symbol lists are read once per
// client construction.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "lx_exchanges/okx/contract_models.hpp"
#include "lx_exchanges/okx/models.hpp"
#include "lx_exchanges/okx/option/rest/models.hpp"

namespace {

namespace models = lx_exchanges::okx::models;

// Length of the spot list only; the swap and option lists have their own counts below.
constexpr int kInstruments = 500;

// A reply shaped like the exchange's, with an extra key and mixed number styles.
std::string spot_reply() {
  std::string list;
  for (int i = 0; i < kInstruments; ++i) {
    const std::string n = std::to_string(i);
    if (i) list += ',';
    // Numbers come as quoted texts, as a bare number (minSz), with thousands separators (maxLmtSz)
    // and as empty texts, so the lenient number reading is part of what is timed.
    list += R"({"instType":"SPOT","instId":"COIN)" + n + R"(-USDT","uly":"","instFamily":"","category":"1",)"
            R"("baseCcy":"COIN)" + n + R"(","quoteCcy":"USDT","settleCcy":"","ctVal":"","ctMult":"","ctValCcy":"",)"
            R"("optType":"","stk":"","listTime":"1606468572000","expTime":"","lever":"10","tickSz":"0.0001",)"
            R"("lotSz":"0.000001","minSz":0.1,"ctType":"","alias":"","state":"live","maxLmtSz":"1,000,000",)"
            R"("maxMktSz":"1000000","maxTwapSz":"9999999999","maxIcebergSz":"9999999999",)"
            R"("maxTriggerSz":"9999999999","maxStopSz":"1000000","ruleType":"normal"})";
  }
  return R"({"code":"0","msg":"","data":[)" + list + "]}";
}

// A fetched reply reads record by record (one that does not read is skipped);
// the cache text reads whole.
template <bool kFetched>
void read(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    // kFetched is a template constant, so the choice of parser costs nothing in the loop. Both
    // parsers must give results of compatible types, since the two calls are branches of one
    // conditional expression.
    auto r = kFetched ? models::SymbolInfoResponse::parse_reply(text) : models::SymbolInfoResponse::parse(text);
    // The count matters most for the fetched form: a record that does not read is skipped there
    // without failing the reply, so only a short list shows it.
    if (!r || r->result.size() != kInstruments) {
      state.SkipWithError("reply did not read");
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kInstruments);
  // Bytes are those of the text that was passed in, so the reply and the cache text can differ in
  // bytes per second even at equal instruments per second.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_OkxSpotInstrumentsReply(benchmark::State& state) { read<true>(state, spot_reply()); }

void BM_OkxSpotInstrumentsCacheText(benchmark::State& state) {
  // The fixture goes through the strict parser, so one unreadable record stops the benchmark here
  // instead of thinning the cache text.
  auto reply = models::SymbolInfoResponse::parse(spot_reply());
  if (!reply) {
    state.SkipWithError("reply did not read");
    return;
  }
  read<false>(state, reply->to_cache_text());
}

void BM_OkxSpotInstrumentsToUnified(benchmark::State& state) {
  // Parsed once outside the loop; the iterations convert the same reply again and again, so no
  // parsing time is included.
  auto reply = models::SymbolInfoResponse::parse(spot_reply());
  if (!reply) {
    state.SkipWithError("reply did not read");
    return;
  }
  for (auto _ : state) {
    auto unified = models::into_unified(reply.value(), lx_core::domain::exchanges::entities::Exchange::OkxSpot);
    benchmark::DoNotOptimize(unified);
  }
  state.SetItemsProcessed(state.iterations() * kInstruments);
}

// Each count is used by its reply builder and again as the expected count in read_and_convert; the
// two uses must stay the same.
constexpr int kSwaps = 250;
constexpr int kOptions = 1000;

std::string swap_reply() {
  std::string list;
  for (int i = 0; i < kSwaps; ++i) {
    const std::string n = std::to_string(i);
    if (i) list += ',';
    // Unlike the spot records, the base and quote currencies are empty here and the contract
    // value, its currency and the contract type are filled in.
    list += R"({"instType":"SWAP","instId":"COIN)" + n + R"(-USDT-SWAP","uly":"COIN)" + n +
            R"(-USDT","instFamily":"COIN)" + n + R"(-USDT","category":"1","baseCcy":"","quoteCcy":"",)"
            R"("settleCcy":"USDT","ctVal":"0.01","ctMult":"1","ctValCcy":"COIN)" + n +
            R"(","optType":"","stk":"","listTime":"1606468572000","expTime":"","lever":"100","tickSz":"0.1",)"
            R"("lotSz":"1","minSz":"1","ctType":"linear","alias":"","state":"live","maxLmtSz":"100000",)"
            R"("maxMktSz":"10000","maxTwapSz":"","maxIcebergSz":"","maxTriggerSz":"","maxStopSz":""})";
  }
  return R"({"code":"0","msg":"","data":[)" + list + "]}";
}

std::string option_reply() {
  std::string list;
  for (int i = 0; i < kOptions; ++i) {
    // Integer division gives two neighbouring instruments the same strike: 0 and 1 get 20000, 2
    // and 3 get 20500, and 999 gets 269500.
    const std::string strike = std::to_string(20000 + 500 * (i / 2));
    // Even indexes are calls and odd ones puts, so each strike has one of both and all 1,000
    // instrument ids differ.
    const char* kind = i % 2 ? "P" : "C";
    if (i) list += ',';
    list += R"({"instType":"OPTION","instId":"BTC-USD-250328-)" + strike + "-" + kind +
            R"(","uly":"BTC-USD","instFamily":"BTC-USD","category":"1","baseCcy":"","quoteCcy":"",)"
            R"("settleCcy":"BTC","ctVal":"1","ctMult":"0.01","ctValCcy":"BTC","optType":")" + kind +
            R"(","stk":")" + strike +
            R"(","listTime":"1731571200000","expTime":"1743148800000","lever":"","tickSz":"0.0005",)"
            R"("lotSz":"1","minSz":"1","ctType":"","alias":"","state":"live","maxLmtSz":"10000",)"
            R"("maxMktSz":"5000","maxTwapSz":"","maxIcebergSz":"","maxTriggerSz":"","maxStopSz":""})";
  }
  return R"({"code":"0","msg":"","data":[)" + list + "]}";
}

// Reads `text` as a fetched `Reply` and converts it, `count` instruments each
// time.
template <class Reply, class Convert>
void read_and_convert(benchmark::State& state, const std::string& text, int count, Convert convert) {
  // Parsing and conversion are timed together, so the rate covers the whole way from text to
  // unified information.
  for (auto _ : state) {
    auto r = Reply::parse_reply(text);
    // The cast avoids comparing a signed with an unsigned number; count is a positive constant in
    // both callers.
    if (!r || r->result.size() != static_cast<std::size_t>(count)) {
      state.SkipWithError("reply did not read");
      return;
    }
    auto unified = convert(r.value());
    // The conversion can fail as well, and gets its own message so that a failed run tells which
    // step broke.
    if (!unified) {
      state.SkipWithError("reply did not convert");
      return;
    }
    benchmark::DoNotOptimize(unified);
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_OkxSwapInstrumentsReply(benchmark::State& state) {
  // Reply has to be named because no argument mentions it; the converter's type is deduced from
  // the lambda.
  read_and_convert<models::SymbolInfoResponse>(state, swap_reply(), kSwaps,
                                               [](const auto& r) { return models::linear_into_unified(r); });
}

void BM_OkxOptionInstrumentsReply(benchmark::State& state) {
  read_and_convert<lx_exchanges::okx::option::models::SymbolInfoResponse>(
      state, option_reply(), kOptions, [](const auto& r) { return lx_exchanges::okx::option::models::into_unified(r); });
}

}  // namespace

// Registration order is the order in which the benchmarks of this source run. The functions are in
// the unnamed namespace but can still be named here, in the same translation unit.
BENCHMARK(BM_OkxSwapInstrumentsReply);
BENCHMARK(BM_OkxOptionInstrumentsReply);
BENCHMARK(BM_OkxSpotInstrumentsReply);
BENCHMARK(BM_OkxSpotInstrumentsCacheText);
BENCHMARK(BM_OkxSpotInstrumentsToUnified);
