// The end of a run: the calls it was serving answered, its order streams
// stopped, the last hand-over of its order updates, its tasks ended.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "orvane/runtime/run_impl.hpp"
#include "orvane/runtime/state.hpp"

namespace orvane::runtime {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;


namespace {

constexpr std::chrono::seconds kWindUpWait{5};
// How long the calls the engine was serving as a run stopped are waited for
// (a placement's own time-out is 10 s).
constexpr std::chrono::seconds kInFlightWait{25};

// Once `rx` has completed (sent or dropped).
Async<Unit> received(lx_core::sync::OneShotReceiver<Unit> rx) {
  (void)co_await rx.recv();
  co_return Unit{};
}

// The next interrupt on `rx` past the first when `skip_first` (the one that
// stopped the run). Interrupts that overran the receiver held the first: the
// next one read is past it. Never completes once the channel has closed.
asio::awaitable<int> next_interrupt(lx_core::sync::BroadcastReceiver<int> rx, bool skip_first) {
  for (;;) {
    auto got = co_await rx.recv();
    if (got) {
      if (!std::exchange(skip_first, false)) co_return *got;
      continue;
    }
    if (got.error().kind == lx_core::sync::RecvError::Kind::Lagged) {
      skip_first = false;
      continue;
    }
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    (void)co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return 0;  // cancelled
  }
}

// How the stop's last hand-over ended: on its own, at its limit, or by a
// signal (`signum`).
struct DrainEnd {
  RunDrain::Cut cut = RunDrain::Cut::None;
  int signum = 0;
};

asio::awaitable<DrainEnd> drain_or_cut(lx_core::sync::OneShotReceiver<Unit> ended,
                                       lx_core::sync::BroadcastReceiver<int> interrupts, bool skip_first,
                                       std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (received(std::move(ended)) || timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                     next_interrupt(std::move(interrupts), skip_first));
  if (r.index() == 0) co_return DrainEnd{};
  if (r.index() == 1) co_return DrainEnd{RunDrain::Cut::Limit, 0};
  co_return DrainEnd{RunDrain::Cut::Signal, std::get<2>(r)};
}

}  // namespace

Async<Performance> run_to_end(std::unique_ptr<Run> run, trader::exchange_trader::OrderStreams streams,
                              std::function<Async<Performance>(Run&)> body, std::string_view target) {
  // After a run that stopped them, the streams subscribe again.
  streams.restart();
  std::exception_ptr failure;
  std::optional<lx_core::Res<Performance>> out;
  try {
    auto stranded = detail::on_strand(body(*run));
    out.emplace(co_await std::move(stranded));
  } catch (...) {
    failure = std::current_exception();
  }
  auto tasks = run->impl().tasks_ended;
  const std::shared_ptr<EngineCell> engine = run->impl().engine;
  const std::shared_ptr<RunDrain> drain = run->impl().drain;
  // A signal after the one that stopped the run cuts the last hand-over.
  auto interrupts = std::move(run->impl().interrupts);
  const bool stopped_by_interrupt = run->impl().stopped_by_interrupt->load(std::memory_order_acquire);
  // Watched until the run has ended.
  const std::shared_ptr<StopSignalWatch> signals = run->impl().signals;
  run.reset();  // nothing more is sent
  // A cancelled run is wound up all the same: the waits below are no part
  // of what was cancelled.
  co_await asio::this_coro::reset_cancellation_state();
  // The calls the engine was serving as the run stopped are answered (with
  // the order streams still up) before the run is over.
  const bool answered = co_await engine_settled(engine, kInFlightWait);
  if (!answered)
    LX_WARN(target, "A call to an exchange was still unanswered " + std::to_string(kInFlightWait.count()) +
                        " s after the run stopped; the run ends without its outcome");
  // Then the order streams stop, before the last hand-over begins: no order
  // event can come after it and miss the strategy. What the run follows and
  // has not seen end is in the kept-orders file once they have stopped, for
  // the next run to tell (bounded by the trader itself).
  auto settled = streams.stop();
  (void)co_await settled.recv();
  if (drain) {
    // The order updates waiting now, those held back behind a placement
    // among them, reach the strategy before the run ends.
    drain->updates->begin(!answered);
    drain->task_wake->notify();
    auto drained =
        detail::on_strand(drain_or_cut(drain->ended, std::move(interrupts), stopped_by_interrupt, drain->limit));
    const DrainEnd end = co_await std::move(drained);
    if (end.cut != RunDrain::Cut::None) {
      const std::string why =
          end.cut == RunDrain::Cut::Signal
              ? std::string(signal_name(end.signum)) + " cut short the hand-over of those waiting as it stopped"
              : "handing over those waiting as it stopped took longer than its limit of " + seconds_text(drain->limit);
      // The task tells no more once cut: this line says what it left.
      drain->cut_by.store(end.cut, std::memory_order_release);
      (void)drain->cut_tx.send(Unit{});
      auto cut = detail::within(received(drain->ended), kWindUpWait);
      if (co_await std::move(cut)) {
        // None left: the hand-over had just ended of itself (a second
        // signal that came with the first, say), and nothing is told.
        if (const std::uint64_t left = drain->left.load(std::memory_order_acquire); left != 0)
          LX_WARN(target, "The run stopped with " + grouped(left) + " order update(s) not handed to the strategy: " +
                              why);
      } else {
        LX_WARN(target, "The run stopped with order updates not handed to the strategy: " + why +
                            ", and the hand-over had not ended " + std::to_string(kWindUpWait.count()) +
                            " s after that");
      }
    }
    if (drain->after) drain->after();
  }
  auto tasks_wait = detail::within(received(std::move(tasks)), kWindUpWait);
  if (!co_await std::move(tasks_wait))
    LX_WARN(target, "The run's tasks have not ended " + std::to_string(kWindUpWait.count()) + " s after the run");
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*out);
}

}  // namespace orvane::runtime
