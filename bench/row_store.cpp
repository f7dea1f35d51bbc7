// What the row store costs a candle: bytes held (a candle held as numbers
// beside the same candle held as text), the time to store one from its
// texts, and the time to read one back as a playback does (its view, its
// candle numbers and its texts).
//
//   build/dev/bench/bench_row_store --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/rows/row_store.hpp"

namespace {

using orvane::rows::Row;
using orvane::rows::RowStore;

constexpr std::int64_t kStart = 1'700'000'000'000;

// Candles as the data service writes them: two decimals for prices, three
// for the volume, "confirm" true. `as_text`: the start time with a '+',
// which no packed row holds, so the store keeps the texts.
std::vector<Row> candles(std::size_t n, bool as_text) {
  std::mt19937_64 rnd(7);
  std::vector<Row> out;
  out.reserve(n);
  double price = 40'000.0;
  char buf[32];
  const auto fmt = [&](double v, int digits) {
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return std::string(buf);
  };
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t start = kStart + static_cast<std::int64_t>(i) * 60'000;
    const double open = price;
    price *= 1.0 + (static_cast<double>(rnd() % 2001) - 1000.0) * 1e-6;
    out.push_back({{"start_time", (as_text ? "+" : "") + std::to_string(start)},
                   {"end_time", std::to_string(start + 60'000)},
                   {"open", fmt(open, 2)},
                   {"high", fmt(std::max(open, price) * 1.0003, 2)},
                   {"low", fmt(std::min(open, price) * 0.9997, 2)},
                   {"close", fmt(price, 2)},
                   {"volume", fmt(20.0 + static_cast<double>(rnd() % 100000) / 1000.0, 3)},
                   {"confirm", "true"}});
  }
  return out;
}

void BM_StoreCandles(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const bool as_text = state.range(1) != 0;
  const auto rows = candles(n, as_text);
  std::size_t bytes = 0;
  for (auto _ : state) {
    RowStore store;
    for (const Row& r : rows) benchmark::DoNotOptimize(store.add(r));
    bytes = store.bytes();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.counters["bytes/candle"] = static_cast<double>(bytes) / static_cast<double>(n);
  state.SetLabel(as_text ? "held as text" : "held as numbers");
}
BENCHMARK(BM_StoreCandles)->Args({1'000'000, 0})->Args({1'000'000, 1})->Unit(benchmark::kMillisecond);

// Storing each candle from its texts in the order of its names, as a cache
// file's reader hands them over.
void BM_StoreCandlesByLayout(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto rows = candles(n, false);
  std::vector<std::vector<std::string_view>> texts;
  texts.reserve(n);
  for (const Row& r : rows) {
    auto& t = texts.emplace_back();
    for (const auto& [name, value] : r) t.emplace_back(value);
  }
  for (auto _ : state) {
    RowStore store;
    const auto first = store.add(rows[0]);
    const auto& layout = store.layout(first);
    for (const auto& t : texts) benchmark::DoNotOptimize(store.add(layout, t));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_StoreCandlesByLayout)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// A playback's reading of each candle: the view, its numbers and its texts.
void BM_ReadCandles(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const bool as_text = state.range(1) != 0;
  RowStore store;
  std::vector<std::uint32_t> ids;
  for (const Row& r : candles(n, as_text)) ids.push_back(store.add(r));
  for (auto _ : state) {
    std::size_t sum = 0;
    for (const std::uint32_t id : ids) {
      const auto v = store.view(id);
      if (const auto* numbers = v.candle_numbers()) sum += static_cast<std::size_t>(numbers->close);
      sum += v.text().size() + v.ends()[0];
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.SetLabel(as_text ? "held as text" : "held as numbers");
}
BENCHMARK(BM_ReadCandles)->Args({1'000'000, 0})->Args({1'000'000, 1})->Unit(benchmark::kMillisecond);

}  // namespace
