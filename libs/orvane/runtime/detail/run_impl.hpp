#pragma once
// The run's signals and task scope (internal).

#include "orvane/runtime/detail/sync.hpp"
#include "orvane/runtime/runtime.hpp"

namespace orvane::runtime {

class Run::Impl {
 public:
  detail::OneShotReceiver<Unit> signal_a;  // watched by the run itself
  detail::OneShotReceiver<Unit> signal_b;  // kept for the backtest's order-update forwarding
  // Dropped with the run: every task of the run stops.
  detail::AsyncSender<Unit> stop_tx;
  detail::AsyncReceiver<Unit> stop_rx;
  detail::AsyncSender<Unit> interrupt_tx;
};

// Spawns a task that stops when the run ends.
void spawn_run_task(Run::Impl& run, boost::asio::awaitable<void> task);

Async<Performance> run_backtest(Runtime& rt, Run& run, std::shared_ptr<const BacktestData> data);
Async<Performance> run_live(Runtime& rt, Run& run);

}  // namespace orvane::runtime
