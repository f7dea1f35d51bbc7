// Reading a 500-contract Gate.io "/api/v4/futures/usdt/contracts" reply (the
// 40-key contract record, the kind under "type" with "contract_type" empty,
// numbers as texts) and converting it into the unified symbol information.
// Reported in instruments per second (contract lists are read once per client
// construction).

#include <benchmark/benchmark.h>

#include <string>

#include "lx_exchanges/gateio/futures/models.hpp"

namespace {

namespace models = lx_exchanges::gateio::futures::models;

// Generates a contract list as one JSON array and times reading it together with converting each
// contract, so the reported rate covers both steps. The text is built once before the loop, and a
// failed or short read ends the benchmark before any rate is set.
constexpr int kContracts = 500;

std::string reply() {
  std::string out = "[";
  for (int i = 0; i < kContracts; ++i) {
    const std::string n = std::to_string(i);
    if (i) out += ',';
    // The index makes each name distinct: i = 7 gives COIN7_USDT. Quoted and bare numbers sit side
    // by side, such as leverage_max "100" and order_size_max 1000000, and maker_fee_rate is
    // negative, so the reader has to handle a sign as well.
    out += R"({"name":"COIN)" + n + R"(_USDT","type":"direct","quanto_multiplier":"0.001","ref_discount_rate":"0",)"
           R"("maintenance_rate":"0.005","mark_type":"index","last_price":"38026","mark_price":"37985.6",)"
           R"("index_price":"37954.92","funding_rate_indicative":"0.000219","mark_price_round":"0.01",)"
           R"("funding_offset":0,"in_delisting":false,"risk_limit_base":"1000000","interest_rate":"0.0003",)"
           R"("order_price_round":"0.01","order_size_min":1,"order_price_deviate":"0.5","ref_rebate_rate":"0.2",)"
           R"("funding_interval":28800,"risk_limit_step":"1000000","leverage_min":"1","leverage_max":"100",)"
           R"("risk_limit_max":"8000000","maker_fee_rate":"-0.00025","taker_fee_rate":"0.00075",)"
           R"("funding_rate":"0.002053","order_size_max":1000000,"funding_next_apply":1610035200,)"
           R"("short_users":977,"config_change_time":1609899548,"trade_size":28530850594,)"
           R"("position_size":5223816,"long_users":455,"funding_impact_value":"60000","orders_limit":50,)"
           R"("trade_id":10851092,"orderbook_id":2129638396,"enable_bonus":true,"enable_credit":true,)"
           R"("create_time":1669688556,"funding_cap_ratio":"0.75","contract_type":""})";
  }
  // The reply is a bare array with no envelope object around it, so closing the bracket completes
  // it.
  return out + "]";
}

void BM_ReadAndConvertFuturesContracts(benchmark::State& state) {
  const std::string text = reply();
  for (auto _ : state) {
    auto contracts = models::read_contracts(text);
    // The count is checked before converting, so the work per pass is always 500 conversions and
    // the rates below hold.
    if (!contracts || contracts->size() != kContracts) {
      state.SkipWithError("the reply did not read");
      return;
    }
    // The conversion takes one contract at a time. Each result is passed to DoNotOptimize, as
    // otherwise the compiler could drop work whose result goes unused.
    for (const auto& c : contracts.value()) {
      auto info = models::into_unified(c, lx_core::domain::exchanges::entities::Exchange::GateIoLinear, false);
      benchmark::DoNotOptimize(info);
    }
  }
  state.SetItemsProcessed(state.iterations() * kContracts);
  state.counters["instruments_per_second"] =
      benchmark::Counter(static_cast<double>(kContracts), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ReadAndConvertFuturesContracts);

}  // namespace
