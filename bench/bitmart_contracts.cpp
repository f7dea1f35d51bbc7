// Reading a 500-contract Bitmart "/contract/public/details" reply and its
// cache text. Reported in contracts per second (contract lists are read once
// per client construction).

#include <benchmark/benchmark.h>

#include <string>

#include "lx_exchanges/bitmart/futures/models.hpp"

namespace {

namespace models = lx_exchanges::bitmart::futures::models;

constexpr int kContracts = 500;

// A reply shaped like the exchange's: its alternative keys, numbers as text
// and as JSON numbers, and a key the record skips.
std::string reply() {
  std::string data;
  for (int i = 0; i < kContracts; ++i) {
    const std::string n = std::to_string(i);
    if (i) data += ',';
    data += R"({"symbol":"COIN)" + n + R"(USDT","product_type":1,"open_timestamp":1594080000123,)"
            R"("expire_timestamp":0,"settle_timestamp":0,"base_currency":"COIN)" + n +
            R"(","quote_currency":"USDT","last_price":"23920","volume_24h":"18969368",)"
            R"("turnover_24h":"458933659.7858","index_price":"23945.25191635","index_name":"COIN)" + n +
            R"(USDT","contract_size":"0.001","min_leverage":"1","max_leverage":"100","price_precision":"0.1",)"
            R"("vol_precision":"1","max_volume":"500000","min_volume":1,"funding_rate":"0.0001",)"
            R"("expected_funding_rate":"0.00011","open_interest":"4134180870",)"
            R"("open_interest_value":"94100888927.0433258","status":"Trading"})";
  }
  return R"({"code":1000,"message":"Ok","trace":"9b92a999-9463-4c96-91a4-93ad1cad0d72","data":{"symbols":[)" + data +
         "]}}";
}

void read(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto r = models::ContractList::parse(text);
    if (!r || r->data.symbols.size() != kContracts) {
      state.SkipWithError("the reply did not read");
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kContracts);
  state.counters["contracts_per_second"] =
      benchmark::Counter(static_cast<double>(kContracts), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ReadBitmartContractReply(benchmark::State& state) { read(state, reply()); }
BENCHMARK(BM_ReadBitmartContractReply);

void BM_ReadBitmartContractCacheText(benchmark::State& state) {
  read(state, models::ContractList::parse(reply())->to_cache_text());
}
BENCHMARK(BM_ReadBitmartContractCacheText);

}  // namespace
