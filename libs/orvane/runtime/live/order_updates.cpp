// The live run's order-update task, which hands the trader's order updates
// to the engine and the strategy (one at a time, or those waiting together
// in one hand-over), and its active-order task.

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "orvane/runtime/state.hpp"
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

asio::awaitable<void> live_order_update_task(trader::OrderUpdateReceiver rx, StrategyRequestFn fn,
                                             std::function<Async<Unit>(StrategyRequestFn, entities::UnifiedOrderUpdate)> cb,
                                             Notice notice, bool engine_update, std::string_view target,
                                             bool bare_notice, trader::SignalSender refresh, OrderUpdatesFn batch,
                                             std::shared_ptr<RunDrain> drain) {
  const std::string closed = "Channel for order updates from exchange had been closed unexpectedly";
  auto report = [&](const std::string& detail) {
    notice.send(lx_core::fail(bare_notice ? closed : closed + ": " + detail));
  };
  auto missed = [target, refresh](std::uint64_t skipped) {
    // The exchange knows what was missed: the refresh asks it.
    LX_WARN(target, "Missed " + std::to_string(skipped) + " order updates from exchange; refreshing the active orders");
    (void)refresh.send();
  };
  auto engine_request = [](const entities::UnifiedOrderUpdate& update) {
    return StrategyRequest(strategy::request::HandleOrderUpdate{new_request_id(), update});
  };
  auto feed = std::make_shared<UpdateFeed>();
  feed->rx = std::move(rx);
  const UpdateFeed::CloseOnExit close_feed{feed, drain};
  feed->rx.pace_senders();
  const std::shared_ptr<UpdateDrain> draining = drain ? drain->updates : nullptr;
  const auto told = drain ? drain->told : decltype(RunDrain::told){};
  // Once the run's drain has begun, what waits is taken without waiting, and
  // the task ends once nothing does. Until then the next update and the
  // drain's start are waited for with one wake-up, which either of them
  // gives: an update is only ever taken here, never by a wait given up.
  using Got = decltype(feed->rx.try_recv());
  const std::shared_ptr<lx_core::sync::Notifier> woken = drain ? drain->task_wake : nullptr;
  const std::function<void()> wake_task = [woken] { woken->notify(); };
  auto next = [&feed, &draining, &woken, &wake_task]() -> asio::awaitable<Got> {
    if (!draining) co_return co_await feed->rx.recv();
    for (;;) {
      // The drain's start is read before the channel: what was sent before
      // the start is then seen by the look that follows.
      const bool last = draining->draining.load(std::memory_order_acquire);
      auto got = feed->rx.try_recv();
      if (got || got.error().kind != lx_core::sync::RecvError::Kind::Empty) co_return got;
      if (last) co_return got;  // drained
      // Armed, then looked at again: a start of the drain in between has
      // already given its wake-up.
      if (!feed->rx.notify_on_send(wake_task)) continue;
      if (draining->draining.load(std::memory_order_acquire)) continue;
      co_await woken->wait();
    }
  };
  // What the task waits on, for the watch of the updates waiting behind it.
  auto waiting_on = std::make_shared<std::atomic<WaitingOn>>(WaitingOn::Handler);
  auto hand_over = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto got = co_await next();
      if (!got && got.error().kind == lx_core::sync::RecvError::Kind::Empty) co_return;  // drained
      if (!got && got.error().kind == lx_core::sync::RecvError::Kind::Lagged) {
        missed(got.error().skipped);
        continue;
      }
      if (!got) {
        log_closure(target, fn, closed + ": " + got.error().to_string());
        report(got.error().to_string());
        co_return;
      }
      if (!batch) {
        entities::UnifiedOrderUpdate update = std::move(got).value();
        feed->took.fetch_add(1, std::memory_order_relaxed);
        LX_DEBUG(target, "Checking is should handle");
        if (engine_update) {
          const WaitingOnEngine on_engine{*waiting_on};
          auto answer = co_await fn(engine_request(update));
          (void)log_err(std::move(answer));
        }
        if (!cb) continue;
        std::optional<entities::UnifiedOrderUpdate> ending;
        if (told && trader::exchange_trader::OrderStreams::tells_end(update.status)) ending = update;
        feed->handed.fetch_add(1, std::memory_order_relaxed);
        auto r = co_await cb(fn, std::move(update));
        if (!r && drain_cut(target, drain, r.error(), feed->waiting() + 1)) co_return;
        if (!r) {
          log_forward_failure(target, r.error());
          report(r.error().to_string());
          co_return;
        }
        if (ending) told(*ending);
        continue;
      }

      // Whatever else is waiting goes along in the same hand-over; a closed
      // channel is reported by the next wait, once these are delivered.
      auto run = std::make_shared<OrderUpdateRun>();
      run->drain = draining;
      run->updates.push_back(std::move(got).value());
      (void)take_waiting(feed->rx, run->updates, missed);
      feed->took.fetch_add(run->updates.size(), std::memory_order_relaxed);
      // Called on the strategy's thread while this task waits for the
      // hand-over: the engine takes each update in place just before the
      // strategy's handler sees it.
      // The ends among them are noted as they are handed over (the handler
      // may move from an update) and told once the strategy has had them: an
      // update before the one handed next, every one at a refill, and those
      // before where the hand-over stopped.
      auto ends = std::make_shared<HandedEnds>();
      ends->told = told;
      run->ready = [fn, engine_update, target, engine_request, ends, feed, at = run.get()](std::size_t i) {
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
      run->refill = [feed, missed, ends, at = run.get()](const std::function<void()>& wake) {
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
      std::size_t done = 0;
      while (done < run->updates.size()) {
        auto r = co_await batch(fn, run, done);
        if (r) ends->had(*r);
        // It stops early only where the engine could not take an update.
        if (r && *r < run->updates.size() && (!engine_update || run->engine_taken != *r))
          r = lx_core::fail("the order updates' hand-over stopped at update " + std::to_string(*r) + " of " +
                            std::to_string(run->updates.size()));
        if (!r && drain_cut(target, drain, r.error(), feed->waiting())) co_return;
        if (!r) {
          log_forward_failure(target, r.error());
          report(r.error().to_string());
          co_return;
        }
        done = *r;
        if (done < run->updates.size() && run->engine_taken == done) {
          // The engine was busy with another request: this one queues
          // behind it, then the hand-over goes on.
          const WaitingOnEngine on_engine{*waiting_on};
          auto answer = co_await fn(engine_request(run->updates[done]));
          (void)log_err(std::move(answer));
          run->engine_taken = done + 1;
        }
      }
    }
  };
  (void)co_await (hand_over() || watch_waiting(feed, waiting_on, draining, "on_order_update", target));
}

asio::awaitable<void> active_order_task(
    trader::ActiveOrderReceiver rx,
    std::function<Async<Unit>(StrategyRequestFn, std::vector<trader::ActiveOrder>)> cb, StrategyRequestFn fn,
    Notice notice) {
  for (;;) {
    auto got = co_await rx.recv();
    if (!got) {
      log_closure(kLogTarget, fn,
                  "Active order interval channel from exchange has been closed unexpectedly: " + got.error().to_string());
      notice.send(lx_core::fail("Active order interval has been closed!"));
      co_return;
    }
    if (cb) (void)co_await cb(fn, std::move(got).value());
  }
}

}  // namespace orvane::runtime
