// Cost of cutting order quantities and counting tick-size decimals.
#include <benchmark/benchmark.h>

#include "lx_core/precision/precision.hpp"

namespace {

using lx_core::precision::get_decimal_place;
using lx_core::precision::round_with_precision;

void BM_RoundWithPrecision(benchmark::State& state) {
  const double values[] = {0.29, 1.239, 19.99, 12345.678901, 0.000123456};
  std::size_t i = 0;
  for (auto _ : state) {
    // The index cycles through the five values, so the cost is an average over them; the 5 must
    // match the length of the array.
    auto r = round_with_precision(values[i++ % 5], 4);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RoundWithPrecision);

void BM_GetDecimalPlace(benchmark::State& state) {
  const double steps[] = {0.001, 0.0005, 0.5, 1e-8, 10.0};
  std::size_t i = 0;
  for (auto _ : state) {
    // Steps below one, down to 1e-8, and the whole number 10.0 take turns, so the time is a mean
    // over short and long decimal parts.
    auto r = get_decimal_place(steps[i++ % 5]);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GetDecimalPlace);

}  // namespace
