// Reading an exchange-keys file of 1,000 entries of all three shapes, object
// and array forms mixed; items per second are entries per second.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "lx_core/domain/exchanges/entities/credentials.hpp"

namespace {

// Used both to write the entries and to check how many come back.
constexpr int kEntries = 1000;

std::string make_keys_file() {
  std::string text = "[\n";
  for (int i = 0; i < kEntries; ++i) {
    if (i > 0) text += ",\n";
    const std::string n = std::to_string(i);
    // The quotes are part of the string, so the cases below splice key and secret in as finished
    // JSON strings.
    const std::string key = "\"k3y-" + n + "-a8f0c2e4b6d8f0a2c4e6\"";
    const std::string secret = "\"s3cr3t-" + n + "-9d7b5f3e1c9a7b5d3f1e9c7a5b3d1f9e\"";
    // Five forms take turns, so each makes up 200 of the 1,000 entries; entry 7, for example,
    // takes case 2.
    switch (i % 5) {
      case 0:
        text += R"(  {"exchange": "binance_spot", "api_key": )" + key + R"(, "api_secret": )" + secret +
                R"(, "environment": "mainnet"})";
        break;
      case 1:
        text += R"(  {"exchange": "okx_linear", "api_key": )" + key + R"(, "api_secret": )" + secret +
                R"(, "api_passphrase": "p4ss-)" + n + R"(", "environment": "testnet"})";
        break;
      case 2:
        // Another key order and an upper-case environment, so an entry cannot be read by the place
        // of its keys.
        text += R"(  {"environment": "MAINNET", "api_secret": )" + secret + R"(, "api_key": )" + key +
                R"(, "exchange": "gateio_spot_margin"})";
        break;
      case 3:
        // No api_secret here, and the environment is an object with one key instead of a text.
        text += R"(  {"exchange": "gmex_spot", "api_key": )" + key + R"(, "environment": {"demo": null}})";
        break;
      default:
        // The array form has no keys, so place alone gives the meaning: exchange, key, secret,
        // environment.
        text += R"(  ["zoomex_spot", )" + key + ", " + secret + R"(, "mainnet"])";
        break;
    }
  }
  text += "\n]\n";
  return text;
}

void BM_ReadExchangeKeysFile(benchmark::State& state) {
  // Built once before the loop, so only the reading is timed.
  const std::string text = make_keys_file();
  for (auto _ : state) {
    auto entries = lx_core::domain::exchanges::entities::read_exchange_keys(text);
    if (!entries || entries->size() != kEntries) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(entries);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadExchangeKeysFile)->Unit(benchmark::kMicrosecond);

}  // namespace
