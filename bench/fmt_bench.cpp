/*
 * Times number and record formatting: a fixed set of doubles appended in JSON and in debug form,
 * and one record written field by field through DebugWriter.
 */
#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lx_core/fmt/debug.hpp"
#include "lx_core/fmt/number.hpp"

namespace {

// The set mixes small, large, whole and long-fraction values so that one pass covers different
// output lengths.
const double kValues[] = {0.1, 123.456, 1e-7, 1e16, 42.0, 0.30000000000000004, 65432.125};

void BM_F64Json(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    // Clearing in practice keeps the buffer, so after the first pass the loop measures formatting
    // with little allocation.
    out.clear();
    for (double v : kValues) lx_core::fmt::append_f64_json(out, v);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_F64Json);

void BM_F64Debug(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (double v : kValues) lx_core::fmt::append_f64_debug(out, v);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_F64Debug);

void BM_DebugRecord(benchmark::State& state) {
  const std::optional<std::map<std::string, std::string>> params{{{"Referer", "abc"}}};
  const std::vector<double> levels{100.5, 100.25, 99.75};
  for (auto _ : state) {
    // The benchmark argument, 0 or 1, sets the writer's flag, so both modes format the same
    // record.
    lx_core::fmt::DebugWriter w(state.range(0) != 0);
    w.struct_("OrderRequest")
        .field("symbol", std::string("BTCUSDT"))
        .field("quantity", 0.5)
        .field("price", 100.0)
        .field("client_order_id", std::optional<std::string>("abc-123"))
        .field("extra_params", params)
        .field("levels", levels)
        .finish();
    benchmark::DoNotOptimize(w.text().data());
  }
}
BENCHMARK(BM_DebugRecord)->Arg(0)->Arg(1);

}  // namespace
