// Building a signed-request address, and reading the shared symbol cache from
// several threads at once.

#include <benchmark/benchmark.h>

#include <string>

#include "lx_core/cache/cache.hpp"
#include "lx_core/client/uri_builder.hpp"

namespace {

// Times three separate paths: assembling an order query into an address, reading one cached
// string, and inserting fresh keys. The two cache loops run on up to eight threads against one
// process-wide cache, so entries left by the insert loop stay in the cache that later runs use.
void BM_BuildOrderUri(benchmark::State& state) {
  for (auto _ : state) {
    auto b = lx_core::client::UriBuilder::from_path("/api/v3/order");
    b.add_kv("symbol", "BTCUSDT").add_kv("side", "BUY").add_kv("type", "LIMIT");
    b.add_kv("quantity", 0.001).add_kv("price", 65000.5).add_kv("timestamp", 1700000000000LL);
    auto uri = std::move(b).build_uri("api.exchange.test", true);
    benchmark::DoNotOptimize(uri);
  }
}
BENCHMARK(BM_BuildOrderUri);

lx_core::cache::InMemoryCache<std::string, std::string>& shared_cache() {
  // Initialisation of a local static runs once even when several benchmark threads arrive
  // together, and the cache is never deleted, so none can outlive it.
  static auto* cache = [] {
    auto* c = new lx_core::cache::InMemoryCache<std::string, std::string>(1000);
    for (int i = 0; i < 50; ++i)
      (void)c->insert("host" + std::to_string(i) + "_symbol_info", std::string(4096, 'x'));
    return c;
  }();
  return *cache;
}

void BM_CacheGet(benchmark::State& state) {
  auto& cache = shared_cache();
  const std::string key = "host" + std::to_string(state.thread_index() % 50) + "_symbol_info";
  for (auto _ : state) {
    auto v = cache.get(key);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_CacheGet)->ThreadRange(1, 8);

void BM_CacheInsertChurn(benchmark::State& state) {
  auto& cache = shared_cache();
  // Threads start a million apart (thread 3 at 3000000), keeping their keys distinct for the first
  // million inserts each.
  long i = state.thread_index() * 1000000L;
  for (auto _ : state) {
    (void)cache.insert("churn" + std::to_string(i++), "v");
  }
}
BENCHMARK(BM_CacheInsertChurn)->ThreadRange(1, 8);

}  // namespace
