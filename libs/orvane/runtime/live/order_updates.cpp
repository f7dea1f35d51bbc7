// The live run's order-update task, which hands the trader's order updates
// to the engine and the strategy (one at a time, or those waiting together
// in one hand-over), and its active-order task.

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "lx_core/log/lent_run.hpp"
#include "lx_core/log/log.hpp"
#include "orvane/runtime/state.hpp"
#include "orvane/runtime/live/hand_over.hpp"
#include "orvane/runtime/live/handler_limit.hpp"
#include "orvane/runtime/live/update_feed.hpp"
#include "orvane/runtime/live/waiting_updates.hpp"

namespace orvane::runtime {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace live;

namespace {

// The ends among a hand-over's updates, noted as each is handed to the
// strategy and told (RunDrain::told) once it has had them.
struct HandedEnds {
  std::function<void(const entities::UnifiedOrderUpdate&)> told;
  std::vector<std::pair<std::size_t, entities::UnifiedOrderUpdate>> noted;  // by place in the hand-over's updates
  // Update `i` is handed over next: those before it were had.
  void handing(const std::vector<entities::UnifiedOrderUpdate>& updates, std::size_t i) {
    had(i);
    if (i < updates.size() && trader::exchange_trader::OrderStreams::tells_end(updates[i].status) &&
        (noted.empty() || noted.back().first != i))
      noted.emplace_back(i, updates[i]);
  }
  // The strategy has had the updates before place `end`.
  void had(std::size_t end) {
    if (noted.empty()) return;
    std::size_t n = 0;
    while (n < noted.size() && noted[n].first < end) told(noted[n++].second);
    noted.erase(noted.begin(), noted.begin() + static_cast<std::ptrdiff_t>(n));
  }
};

// A channel of the trader closed: a fault unless the engine (which owns the
// trader) has ended, as it does when the run is stopped.
void log_closure(std::string_view target, const StrategyRequestFn& fn, const std::string& text) {
  if (fn.engine_ended()) {
    LX_DEBUG(target, text);
  } else {
    LX_ERROR(target, text);
  }
}

// An update the strategy was not given because its run had ended is no fault.
void log_forward_failure(std::string_view target, const lx_core::Error& e) {
  const std::string text = "Failed to forward order update from exchange: " + e.to_string();
  if (is_run_ended(e)) {
    LX_DEBUG(target, text);
  } else {
    LX_ERROR(target, text);
  }
}

// Whether a hand-over that failed was the last one of a stopped run: where
// the run's end cut it short, that end tells what it left; otherwise the
// program let the strategy's loop go (a cancelled handler, a closed loop),
// its own choice rather than a fault, which leaves updates unhandled all
// the same.
bool drain_cut(std::string_view target, const std::shared_ptr<RunDrain>& drain, const lx_core::Error& e,
               std::uint64_t left) {
  if (!drain || !drain->updates->draining.load(std::memory_order_acquire)) return false;
  if (drain->cut_by.load(std::memory_order_acquire) != RunDrain::Cut::None) return true;
  LX_WARN(target, "The run stopped with " + grouped(left) +
                      " order update(s) not handed to the strategy, whose loop let the hand-over go: " +
                      e.to_string());
  return true;
}

// Moves the updates waiting in `rx` into `updates`, up to
// kMaxOrderUpdateRun of them, a lag told to `missed`; whether the channel's
// end was met (it is reported once these are delivered).
template <class Missed>
bool take_waiting(trader::OrderUpdateReceiver& rx, std::vector<entities::UnifiedOrderUpdate>& updates,
                  const Missed& missed) {
  while (updates.size() < kMaxOrderUpdateRun) {
    auto more = rx.try_recv_many(updates, std::min(kTakenPerLock, kMaxOrderUpdateRun - updates.size()));
    if (more) {
      continue;
    } else if (more.error().kind == lx_core::sync::RecvError::Kind::Lagged) {
      missed(more.error().skipped);
    } else {
      return more.error().kind == lx_core::sync::RecvError::Kind::Closed;
    }
  }
  return false;
}

}  // namespace

void UpdateDrain::set_wake(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

void UpdateDrain::begin(bool release) {
  if (release) released.store(true, std::memory_order_release);
  draining.store(true, std::memory_order_release);
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    wake = wake_;
  }
  if (wake) wake();
}

namespace {

// A lag of the channel: the exchange knows what was missed, and the refresh
// asks it.
struct MissedUpdates {
  std::string_view target;
  trader::SignalSender refresh;
  void operator()(std::uint64_t skipped) const {
    LX_WARN(target, "Missed " + std::to_string(skipped) + " order updates from exchange; refreshing the active orders");
    (void)refresh.send();
  }
};

StrategyRequest engine_request(const entities::UnifiedOrderUpdate& update) {
  return StrategyRequest(strategy::request::HandleOrderUpdate{new_request_id(), update});
}

// What the order-update task's steps share: its arguments, the channel it
// takes from, and the run's drain.
struct UpdateTask {
  StrategyRequestFn fn;
  std::function<Async<Unit>(StrategyRequestFn, entities::UnifiedOrderUpdate)> cb;
  Notice notice;
  bool engine_update = false;
  std::string_view target;
  bool bare_notice = false;
  MissedUpdates missed;
  OrderUpdatesFn batch;
  std::shared_ptr<RunDrain> drain;
  std::shared_ptr<UpdateFeed> feed;
  std::shared_ptr<UpdateDrain> draining;
  // The run's label, which the task runs under: the hand-over's steps taken
  // on the strategy's thread carry it too.
  std::shared_ptr<const std::string> label = lx_core::log::current_run();
  decltype(RunDrain::told) told;
  std::shared_ptr<lx_core::sync::Notifier> woken;
  std::function<void()> wake_task;
  // What the task waits on, for the watch of the updates waiting behind it.
  std::shared_ptr<std::atomic<WaitingOn>> waiting_on = std::make_shared<std::atomic<WaitingOn>>(WaitingOn::Handler);
  const std::string closed = "Channel for order updates from exchange had been closed unexpectedly";

  void report(const std::string& detail) {
    notice.send(lx_core::fail(bare_notice ? closed : closed + ": " + detail));
  }
};

using Got = decltype(std::declval<trader::OrderUpdateReceiver&>().try_recv());

// The next update. Once the run's drain has begun, what waits is taken
// without waiting, and the task ends once nothing does. Until then the next
// update and the drain's start are waited for with one wake-up, which
// either of them gives: an update is only ever taken here, never by a wait
// given up.
asio::awaitable<Got> next_update(UpdateTask& t) {
  if (!t.draining) co_return co_await t.feed->rx.recv();
  for (;;) {
    // The drain's start is read before the channel: what was sent before
    // the start is then seen by the look that follows.
    const bool last = t.draining->draining.load(std::memory_order_acquire);
    auto got = t.feed->rx.try_recv();
    if (got || got.error().kind != lx_core::sync::RecvError::Kind::Empty) co_return got;
    if (last) co_return got;  // drained
    // Armed, then looked at again: a start of the drain in between has
    // already given its wake-up.
    if (!t.feed->rx.notify_on_send(t.wake_task)) continue;
    if (t.draining->draining.load(std::memory_order_acquire)) continue;
    co_await t.woken->wait();
  }
}

// Hands one update to the engine and the strategy's handler; false when the
// task ends.
asio::awaitable<bool> hand_one(UpdateTask& t, entities::UnifiedOrderUpdate update) {
  t.feed->took.fetch_add(1, std::memory_order_relaxed);
  LX_DEBUG(t.target, "Checking is should handle");
  if (t.engine_update) {
    const WaitingOnEngine on_engine{*t.waiting_on};
    auto answer = co_await t.fn(engine_request(update));
    (void)log_err(std::move(answer));
  }
  if (!t.cb) co_return true;
  std::optional<entities::UnifiedOrderUpdate> ending;
  if (t.told && trader::exchange_trader::OrderStreams::tells_end(update.status)) ending = update;
  t.feed->handed.fetch_add(1, std::memory_order_relaxed);
  auto r = co_await t.cb(t.fn, std::move(update));
  if (!r && drain_cut(t.target, t.drain, r.error(), t.feed->waiting() + 1)) co_return false;
  if (!r) {
    log_forward_failure(t.target, r.error());
    t.report(r.error().to_string());
    co_return false;
  }
  if (ending) t.told(*ending);
  co_return true;
}

// Called on the strategy's thread while the task waits for the hand-over:
// the engine takes each update in place just before the strategy's handler
// sees it.
std::function<bool(std::size_t)> ready_of(const UpdateTask& t, const std::shared_ptr<HandedEnds>& ends,
                                          OrderUpdateRun* at) {
  return [fn = t.fn, engine_update = t.engine_update, target = t.target, ends, feed = t.feed, at,
          label = t.label](std::size_t i) mutable {
    const lx_core::log::LentRunScope scope(label);
    if (ends->told) ends->handing(at->updates, i);
    if (engine_update && i >= at->engine_taken) {
      LX_DEBUG(target, "Checking is should handle");
      auto request = engine_request(at->updates[i]);
      auto now = fn.try_now_taking(request);
      if (!now) return false;
      (void)log_err(std::move(*now));
      at->engine_taken = i + 1;
    }
    feed->handed.fetch_add(1, std::memory_order_relaxed);
    return true;
  };
}

// Takes the next updates of a hand-over into it, once the strategy has had
// those it holds.
std::function<OrderUpdateRun::Refill(const std::function<void()>&)> refill_of(const UpdateTask& t,
                                                                             const std::shared_ptr<HandedEnds>& ends,
                                                                             OrderUpdateRun* at) {
  return [feed = t.feed, missed = t.missed, ends, at, label = t.label](const std::function<void()>& wake) mutable {
    const lx_core::log::LentRunScope scope(label);
    using Refill = OrderUpdateRun::Refill;
    ends->had(at->updates.size());
    std::lock_guard lock(feed->mutex);
    if (feed->closed) return Refill::Ended;
    const bool last = at->drain && at->drain->draining.load(std::memory_order_acquire);
    at->updates.clear();
    at->engine_taken = 0;
    const auto now = std::chrono::steady_clock::now();
    const auto waits_until = feed->gap < kBurstGap ? now + kBurstWait : now;
    for (;;) {
      const bool ended = take_waiting(feed->rx, at->updates, missed);
      if (!at->updates.empty()) {
        feed->took.fetch_add(at->updates.size(), std::memory_order_relaxed);
        const auto taken = std::chrono::steady_clock::now();
        feed->gap = taken - feed->taken;
        feed->taken = taken;
        return Refill::Taken;
      }
      if (ended || last) return Refill::Ended;
      if (feed->rx.idle() && std::chrono::steady_clock::now() < waits_until) continue;
      if (feed->rx.notify_on_send(wake)) return Refill::Armed;
    }
  };
}

// Hands `first` and whatever else is waiting to the strategy in one
// hand-over; a closed channel is reported by the next wait, once these are
// delivered. False when the task ends.
asio::awaitable<bool> hand_run(UpdateTask& t, entities::UnifiedOrderUpdate first) {
  auto run = std::make_shared<OrderUpdateRun>();
  run->drain = t.draining;
  run->updates.push_back(std::move(first));
  (void)take_waiting(t.feed->rx, run->updates, t.missed);
  t.feed->took.fetch_add(run->updates.size(), std::memory_order_relaxed);
  // The ends among them are noted as they are handed over (the handler
  // may move from an update) and told once the strategy has had them: an
  // update before the one handed next, every one at a refill, and those
  // before where the hand-over stopped.
  auto ends = std::make_shared<HandedEnds>();
  ends->told = t.told;
  run->ready = ready_of(t, ends, run.get());
  run->refill = refill_of(t, ends, run.get());
  std::size_t done = 0;
  while (done < run->updates.size()) {
    auto r = co_await t.batch(t.fn, run, done);
    if (r) ends->had(*r);
    // It stops early only where the engine could not take an update.
    if (r && *r < run->updates.size() && (!t.engine_update || run->engine_taken != *r))
      r = lx_core::fail("the order updates' hand-over stopped at update " + std::to_string(*r) + " of " +
                        std::to_string(run->updates.size()));
    if (!r && drain_cut(t.target, t.drain, r.error(), t.feed->waiting())) co_return false;
    if (!r) {
      log_forward_failure(t.target, r.error());
      t.report(r.error().to_string());
      co_return false;
    }
    done = *r;
    if (done < run->updates.size() && run->engine_taken == done) {
      // The engine was busy with another request: this one queues
      // behind it, then the hand-over goes on.
      const WaitingOnEngine on_engine{*t.waiting_on};
      auto answer = co_await t.fn(engine_request(run->updates[done]));
      (void)log_err(std::move(answer));
      run->engine_taken = done + 1;
    }
  }
  co_return true;
}

// Hands the updates over until the channel closes or is drained, or a
// hand-over fails.
asio::awaitable<void> hand_over(UpdateTask& t) {
  for (;;) {
    auto got = co_await next_update(t);
    if (!got && got.error().kind == lx_core::sync::RecvError::Kind::Empty) co_return;  // drained
    if (!got && got.error().kind == lx_core::sync::RecvError::Kind::Lagged) {
      t.missed(got.error().skipped);
      continue;
    }
    if (!got) {
      log_closure(t.target, t.fn, t.closed + ": " + got.error().to_string());
      t.report(got.error().to_string());
      co_return;
    }
    bool going = false;
    if (t.batch)
      going = co_await hand_run(t, std::move(got).value());
    else
      going = co_await hand_one(t, std::move(got).value());
    if (!going) co_return;
  }
}

}  // namespace

asio::awaitable<void> live_order_update_task(trader::OrderUpdateReceiver rx, StrategyRequestFn fn,
                                             std::function<Async<Unit>(StrategyRequestFn, entities::UnifiedOrderUpdate)> cb,
                                             Notice notice, bool engine_update, std::string_view target,
                                             bool bare_notice, trader::SignalSender refresh, OrderUpdatesFn batch,
                                             std::shared_ptr<RunDrain> drain) {
  UpdateTask t{std::move(fn), std::move(cb), std::move(notice), engine_update, target, bare_notice,
               MissedUpdates{target, std::move(refresh)}, std::move(batch), std::move(drain)};
  t.feed = std::make_shared<UpdateFeed>();
  t.feed->rx = std::move(rx);
  const UpdateFeed::CloseOnExit close_feed{t.feed, t.drain};
  t.feed->rx.pace_senders();
  t.draining = t.drain ? t.drain->updates : nullptr;
  t.told = t.drain ? t.drain->told : decltype(RunDrain::told){};
  t.woken = t.drain ? t.drain->task_wake : nullptr;
  t.wake_task = [woken = t.woken] { woken->notify(); };
  (void)co_await (hand_over(t) || watch_waiting(t.feed, t.waiting_on, t.draining, "on_order_update", t.target));
}

asio::awaitable<void> active_order_task(
    trader::ActiveOrderReceiver rx,
    std::function<Async<Unit>(StrategyRequestFn, std::vector<trader::ActiveOrder>)> cb, StrategyRequestFn fn,
    Notice notice, std::shared_ptr<lx_core::sync::AsyncLock> gate, std::chrono::milliseconds limit) {
  for (;;) {
    auto got = co_await rx.recv();
    if (!got) {
      log_closure(kLogTarget, fn,
                  "Active order interval channel from exchange has been closed unexpectedly: " + got.error().to_string());
      notice.send(lx_core::fail("Active order interval has been closed!"));
      co_return;
    }
    if (!cb) continue;
    if (!gate) {
      (void)co_await cb(fn, std::move(got).value());
      continue;
    }
    co_await gate->lock();
    live::GateHeld held{*gate};
    gate->handler_started();
    // Named: GCC 12 destroys a temporary of a co_await expression twice.
    std::string name = "on_active_order_interval";
    (void)co_await live::handler_within(std::move(name), cb(fn, std::move(got).value()), limit);
  }
}

}  // namespace orvane::runtime
