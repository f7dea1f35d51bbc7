// The exchange trader's tasks: how they are started and ended, and those of
// its active orders (the ticks, their questions, the refresh passes).

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lx_core/runtime/labelled.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/runtime/runtime.hpp"
#include "lx_core/sync/notifier.hpp"
#include "orvane/trader/exchange/exchange_shared.hpp"
#include "orvane/trader/exchange/order_refresh.hpp"

namespace orvane::trader::exchange_trader {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using lx_core::Unit;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTarget = "orvane::trader::exchange_trader";

}  // namespace

namespace {
void log_task_failure(const std::exception_ptr& e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    LX_ERROR(kTarget, std::string("A trader task failed: ") + ex.what());
  } catch (...) {
    LX_ERROR(kTarget, "A trader task failed");
  }
}
}  // namespace

void spawn_trader_task(const BroadcastReceiver<Unit>& stop_rx, asio::awaitable<void> task) {
  auto stop = stop_rx.resubscribe();
  spawn_detached_task([](asio::awaitable<void> t, BroadcastReceiver<Unit> s) -> asio::awaitable<void> {
    // Built apart from the co_await: GCC 12 mishandles temporaries
    // inside a co_await expression.
    auto stopped = s.recv();
    auto first = std::move(t) || std::move(stopped);
    (void)co_await std::move(first);
  }(std::move(task), std::move(stop)));
}

void spawn_detached_task(asio::awaitable<void> task) {
  asio::co_spawn(lx_core::runtime::carrying_run(asio::make_strand(lx_core::runtime::executor())), std::move(task),
                 &log_task_failure);
}

namespace {

bool any_unknown(const std::vector<ActiveOrder>& orders) {
  return UnknownState::any() &&
         std::any_of(orders.begin(), orders.end(), [](const ActiveOrder& o) { return o.state_unknown; });
}

// The questions of the ticks: the orders whose placement outcome is
// unknown first, then the orders asked for after a cancel, the taken-over
// orders whose record could not be read, and a take-over whose list could
// not be read. One round at a time, woken by the ticks, which never wait
// for it: a slow exchange, or thousands of orders to ask for, hold back the
// questions, never the active orders going out. Ticks that come while a
// round runs start one more round once it has ended.
asio::awaitable<void> tick_questions_task(Handles h, std::shared_ptr<lx_core::sync::Notifier> ticked) {
  for (;;) {
    co_await ticked->wait();
    bool unknown = false;
    {
      auto g = co_await h.active_orders->read();
      unknown = any_unknown(*g);
    }
    // A failure told is ended by the pass that finds nothing left failing.
    if (unknown || h.failed_queries->lasting()) co_await run_pass(h, resolve_unknown_orders(h));
    if (!h.questions->list().empty() || h.question_faults->lasting()) co_await run_pass(h, ask_questions(h));
    if (!h.unread->list().empty()) co_await run_pass(h, ask_taken_over(h));
    if (co_await take_over_pending(h)) co_await run_pass(h, take_over_open_orders(h));
  }
}

// Every tick, on time: the questions are woken, and the active orders whose
// placement outcome is known go out as they stand (an order a question finds
// joins them at the next tick).
asio::awaitable<void> ticker_task(Handles h, std::chrono::milliseconds period,
                                  std::shared_ptr<lx_core::sync::Notifier> ticked) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    next += period;  // missed ticks follow at once
    ticked->notify();
    // Orders let go of for the bounds since the last warning, told once a
    // minute has passed since it.
    h.reports->tell_untracked();
    for (const auto* asked : {&h.unconfirmed, &h.questions, &h.unread}) (*asked)->tell_let_go();
    // An order whose end was reported is not handed out, though the engine
    // may not have taken the report yet.
    std::vector<ActiveOrder> copy;
    {
      auto g = co_await h.active_orders->read();
      copy.reserve(g->size());
      for (const auto& o : *g)
        if (!o.state_unknown && !h.reports->ended(key_ref(o))) copy.push_back(o);
    }
    if (!h.active_order_interval_tx->send(std::move(copy))) LX_DEBUG(kTarget, "Failed to forward active order");
  }
}

asio::awaitable<void> pause(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Each signal starts a refresh pass. While a pass left something to ask
// again (its questions failed), it is asked again after a second, the
// waits doubling up to cancel_query_bound, until the exchange answers; a
// signal meanwhile starts a pass, which asks for it too, and the waits
// start again from a second. One task does both, so a second reconnection
// folds into what is left to ask. A stop drops what is left: the next
// run's refresh asks for every order anew.
asio::awaitable<void> refresh_task(Handles h, SignalReceiver refresh) {
  const auto bound = std::max<std::chrono::milliseconds>(h.seams.cancel_query_bound, 1ms);
  const auto first = std::min<std::chrono::milliseconds>(1000ms, bound);
  std::chrono::milliseconds delay = first;
  // No co_await in the loop condition: GCC 12 miscompiles it.
  for (;;) {
    if (stopped(h)) h.refresh_retries->drop();
    if (h.refresh_retries->pending()) {
      // Built apart from the co_await: GCC 12 mishandles temporaries
      // inside a co_await expression.
      auto signalled = refresh.recv();
      auto waited = pause(delay);
      auto either = std::move(signalled) || std::move(waited);
      auto first_done = co_await std::move(either);
      if (first_done.index() == 1) {
        co_await run_pass(h, retry_refresh(h));
        delay = std::min<std::chrono::milliseconds>(delay * 2, bound);
        continue;
      }
      if (!std::get<0>(first_done)) break;
    } else {
      auto signal = co_await refresh.recv();
      if (!signal) break;
    }
    delay = first;
    co_await run_pass(h, refresh_pass(h));
  }
}

}  // namespace

void start_active_order_tasks(ExchangeTrader::Inner& inner, std::chrono::milliseconds period, SignalReceiver refresh) {
  auto ticked = std::make_shared<lx_core::sync::Notifier>();
  spawn_trader_task(inner.stop_rx, tick_questions_task(inner.h, ticked));
  spawn_trader_task(inner.stop_rx, ticker_task(inner.h, period, std::move(ticked)));
  spawn_trader_task(inner.stop_rx, refresh_task(inner.h, std::move(refresh)));
}

}  // namespace orvane::trader::exchange_trader
