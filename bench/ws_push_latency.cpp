// From an OKX order push written by the fake exchange to the order update
// taken from the trader's broadcast channel: the fake logs each push's write
// time (CLOCK_MONOTONIC), the receiver stamps each update on the same clock.
// Reports p50 and p99 in microseconds over a steady series of pushes.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "exchanges_ws/lib.hpp"
#include "lx_core/runtime/runtime.hpp"
#include "lx_core/sync/broadcast.hpp"
#include "testing/fake_exchange.hpp"

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using exchanges_ws::UnifiedOrderUpdate;

// Runs a real stream client against the fake exchange and joins two records by order id: the
// fake's push log and the receipt times stored by a coroutine on the runtime's executor. The
// benchmark thread starts the receiver, then the stream, waits for the subscription, asks for the
// pushes, and polls until the ids have arrived. Latencies are worked out only after the series, so
// parsing the log adds nothing to them.
std::int64_t mono_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The mutex is needed because the receiving coroutine fills the map while the benchmark thread
// polls its size.
struct Arrivals {
  std::mutex mutex;
  std::map<std::string, std::int64_t> at;  // order id -> receipt time
  std::size_t size() {
    std::lock_guard lock(mutex);
    return at.size();
  }
};

boost::asio::awaitable<void> receive(lx_core::sync::BroadcastReceiver<UnifiedOrderUpdate> rx,
                                     std::shared_ptr<Arrivals> arrivals) {
  for (;;) {
    auto update = co_await rx.recv();
    if (!update) co_return;
    // The time is taken before the lock, so waiting for the polling thread is not counted as
    // latency.
    const auto now = mono_ns();
    std::lock_guard lock(arrivals->mutex);
    // A repeated order id keeps its first receipt time, since emplace leaves an existing entry
    // alone.
    arrivals->at.emplace(update.value().exchange_order_id, now);
  }
}

void BM_OkxPushToChannelReceiver(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  testing_support::FakeExchange fake({{"bench-key", "bench-secret", "bench-pass"}});
  if (!fake.ready()) {
    state.SkipWithError("the fake exchange did not start");
    return;
  }
  setenv("ORVANE_OKX_WS_URL", fake.ws_url().c_str(), 1);

  exchanges_ws::UnifiedSymbolInfo info;
  info.symbol = exchanges_ws::CurrencyPair("ETH", "USDT");
  info.quanto_multiplier = 0.1;
  info.quantity_precision = 2;
  auto symbols = std::make_shared<const exchanges_ws::PairSymbolInfo>(exchanges_ws::PairSymbolInfo{{info.symbol, info}});
  // Twice the series: 2000 pushes get a capacity of 4000, so a receiver that falls behind has
  // slack.
  auto [tx, rx] = lx_core::sync::broadcast_channel<UnifiedOrderUpdate>(static_cast<std::size_t>(count) * 2);
  auto arrivals = std::make_shared<Arrivals>();
  boost::asio::co_spawn(lx_core::runtime::executor(), receive(std::move(rx), arrivals), boost::asio::detached);
  auto [removal_tx, removal_rx] = exchanges_ws::removal_channel();
  exchanges_ws::connector::ConnectionOptions options{"bench-key", "bench-secret", "bench-pass", {"orders"}, false};
  exchanges_ws::connector::Timings timings;
  timings.pause = 10ms;
  auto done = boost::asio::co_spawn(
      lx_core::runtime::executor(),
      exchanges_ws::handle_stream(exchanges_ws::okx::client::OkxClient{options},
                                  [tx = std::move(tx)](const UnifiedOrderUpdate& u) { return tx.send(u).has_value(); },
                                  std::move(removal_rx), symbols, {}, timings),
      boost::asio::use_future);
  // Pushes are requested only once the fake reports one OKX subscription, so the series does not
  // start ahead of the stream.
  if (!fake.admin("wait_subscribed", R"({"count":1,"protocol":"okx"})")) {
    state.SkipWithError("the stream did not subscribe");
    return;
  }

  std::vector<double> micros;
  for (auto _ : state) {
    const std::string series = R"({"protocol":"okx","count":)" + std::to_string(count) +
                               R"(,"interval_ms":1,"sequence_field":"ordId"})";
    fake.admin("push_series", series);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // The size counts distinct order ids. If some never arrive, the wait ends after 60 seconds and
    // the results cover those that did.
    while (arrivals->size() < static_cast<std::size_t>(count) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
  }
  const auto pushes = json::parse(fake.admin_get("pushes?protocol=okx").value_or("[]"));
  {
    std::lock_guard lock(arrivals->mutex);
    for (const auto& p : pushes.as_array()) {
      // The logged push carries its message as a string, so that string is parsed a second time to
      // reach the order id.
      const auto data = json::parse(p.at("data").as_string());
      const std::string id(data.at("data").as_array()[0].at("ordId").as_string());
      const auto it = arrivals->at.find(id);
      // A push without a receipt is left out of the percentiles and shows up only as a lower
      // delivered count.
      if (it == arrivals->at.end()) continue;
      micros.push_back(static_cast<double>(it->second - p.at("mono_ns").as_int64()) / 1000.0);
    }
  }
  removal_tx.send(lx_core::domain::exchanges::entities::Exchange::OkxLinear);
  done.wait_for(10s);
  unsetenv("ORVANE_OKX_WS_URL");
  if (micros.empty()) {
    state.SkipWithError("no push arrived");
    return;
  }
  std::sort(micros.begin(), micros.end());
  // The rank is cut down to a whole index: with 2000 samples, p99 is 0.99 * 1999 = 1979.01, so
  // index 1979. The empty check above keeps size() - 1 from wrapping.
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["delivered"] = static_cast<double>(micros.size());
}

// One iteration: the series is the measurement.
BENCHMARK(BM_OkxPushToChannelReceiver)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
