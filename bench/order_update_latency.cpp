// How long an exchange order event takes from the trader's order-update
// channel to the live engine: 10,000 events sent one at a time through the
// live run's forwarding task, each timed from the send until the engine has
// answered its HandleOrderUpdate request and the strategy callback runs.
// Reports p50 and p99 in microseconds; fails when p99 reaches 0.5 ms.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "lx_core/runtime/block_on.hpp"
#include "lx_core/runtime/runtime.hpp"
#include "orvane/runtime/run_impl.hpp"
#include "orvane/runtime/runtime.hpp"

namespace {

namespace rt = orvane::runtime;
namespace ent = lx_core::domain::exchanges::entities;
using Clock = std::chrono::steady_clock;

constexpr int kUpdates = 10'000;
constexpr double kP99LimitMicros = 500.0;

struct Arrivals {
  std::mutex mu;
  std::condition_variable cv;
  int seen = 0;
  Clock::time_point at;
};

void BM_OrderUpdateToEngine(benchmark::State& state) {
  orvane::strategy::LiveStrategyParams p;
  p.candle_topics = {"candles-1m-BTC/USDT-bybit"};
  p.data_count = 1;
  p.active_order_interval = 1;
  rt::RuntimeOptions o;
  o.watch_stop_signals = false;
  o.rest.make_client = []() -> lx_core::Res<std::shared_ptr<lx_core::client::rest::HttpSender>> {
    return lx_core::fail("no data service in this benchmark");
  };
  // The default live engine: a LiveStrategy over an exchange trader.
  auto made = lx_core::runtime::block_on(rt::Runtime::create(rt::RuntimeConfig::live(p), {}, o));
  if (!made) {
    state.SkipWithError(made.error().to_string().c_str());
    return;
  }
  auto runtime = std::move(made).value();

  for (auto _ : state) {
    auto [tx, rx] = orvane::trader::broadcast_channel<ent::UnifiedOrderUpdate>(64);
    auto [notice_tx, notice_rx] = lx_core::sync::oneshot<lx_core::Res<orvane::statistics::Performance>>();
    auto arrivals = std::make_shared<Arrivals>();
    auto cb = [arrivals](rt::StrategyRequestFn, ent::UnifiedOrderUpdate) -> rt::Async<lx_core::Unit> {
      {
        std::lock_guard g(arrivals->mu);
        ++arrivals->seen;
        arrivals->at = Clock::now();
      }
      arrivals->cv.notify_one();
      co_return lx_core::Unit{};
    };
    boost::asio::co_spawn(lx_core::runtime::executor(),
                          rt::live_order_update_task(std::move(rx), runtime->strategy_request_fn(), cb,
                                                     std::move(notice_tx), true),
                          boost::asio::detached);
    ent::UnifiedOrderUpdate update;
    update.order_type = ent::OrderType(ent::OrderType::Kind::Limit);
    update.status = ent::OrderStatus::Created;
    std::vector<double> micros;
    micros.reserve(kUpdates);
    for (int i = 0; i < kUpdates; ++i) {
      update.client_order_id = "order-" + std::to_string(i);
      const auto sent = Clock::now();
      if (!tx.send(update)) {
        state.SkipWithError("the forwarding task is gone");
        return;
      }
      std::unique_lock lock(arrivals->mu);
      arrivals->cv.wait(lock, [&] { return arrivals->seen == i + 1; });
      micros.push_back(std::chrono::duration<double, std::micro>(arrivals->at - sent).count());
    }
    std::sort(micros.begin(), micros.end());
    const double p50 = micros[micros.size() / 2];
    const double p99 = micros[micros.size() * 99 / 100];
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    std::printf("order update to engine over %d updates: p50 %.1f us, p99 %.1f us\n", kUpdates, p50, p99);
    if (p99 >= kP99LimitMicros) state.SkipWithError("p99 is 0.5 ms or more");
    tx.reset();
    (void)lx_core::runtime::block_on(notice_rx.recv());  // the task has ended
  }
}
BENCHMARK(BM_OrderUpdateToEngine)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
