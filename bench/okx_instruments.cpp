// Reading a 500-instrument OKX SPOT instruments reply and its cache text, and
// converting it into unified symbol information. Reported in instruments per
// second; symbol lists are read once per client construction.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "lx_exchanges/okx/models.hpp"

namespace {

namespace models = lx_exchanges::okx::models;

constexpr int kInstruments = 500;

// A reply shaped like the exchange's, with an extra key and mixed number styles.
std::string spot_reply() {
  std::string list;
  for (int i = 0; i < kInstruments; ++i) {
    const std::string n = std::to_string(i);
    if (i) list += ',';
    list += R"({"instType":"SPOT","instId":"COIN)" + n + R"(-USDT","uly":"","instFamily":"","category":"1",)"
            R"("baseCcy":"COIN)" + n + R"(","quoteCcy":"USDT","settleCcy":"","ctVal":"","ctMult":"","ctValCcy":"",)"
            R"("optType":"","stk":"","listTime":"1606468572000","expTime":"","lever":"10","tickSz":"0.0001",)"
            R"("lotSz":"0.000001","minSz":0.1,"ctType":"","alias":"","state":"live","maxLmtSz":"1,000,000",)"
            R"("maxMktSz":"1000000","maxTwapSz":"9999999999","maxIcebergSz":"9999999999",)"
            R"("maxTriggerSz":"9999999999","maxStopSz":"1000000","ruleType":"normal"})";
  }
  return R"({"code":"0","msg":"","data":[)" + list + "]}";
}

void read(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto r = models::SymbolInfoResponse::parse(text);
    if (!r || r->result.size() != kInstruments) {
      state.SkipWithError("reply did not read");
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kInstruments);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_OkxSpotInstrumentsReply(benchmark::State& state) { read(state, spot_reply()); }

void BM_OkxSpotInstrumentsCacheText(benchmark::State& state) {
  auto reply = models::SymbolInfoResponse::parse(spot_reply());
  if (!reply) {
    state.SkipWithError("reply did not read");
    return;
  }
  read(state, reply->to_cache_text());
}

void BM_OkxSpotInstrumentsToUnified(benchmark::State& state) {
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

}  // namespace

BENCHMARK(BM_OkxSpotInstrumentsReply);
BENCHMARK(BM_OkxSpotInstrumentsCacheText);
BENCHMARK(BM_OkxSpotInstrumentsToUnified);
