// The hand-over of order updates to on_order_update, in one task of the
// run's loop: the next update looked for, the loop's other tasks given their
// turn, the updates held behind a placement in flight, and the end of the
// hand-over read back.

#include "runtime/handler_order_updates.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "lx_core/log/log.hpp"
#include "runtime/failures.hpp"

namespace orvane::bindings::runtime::handler_detail {

namespace {

// How long, and for how many updates, a hand-over of order updates goes on
// without giving the loop's other tasks a turn when the handlers never wait:
// a turn for every update would cost more than a handler that does not wait.
constexpr std::chrono::microseconds kUpdateTurnEvery{1000};
constexpr std::size_t kUpdatesPerTurn = 16;

// Where a hand-over of several order updates stopped, and why. Written on
// the loop's thread, read by the engine once the hand-over is done.
struct UpdatePass {
  bool run_ended = false;
  std::size_t next = 0;  // the update whose handler begins next
  std::size_t handled = 0;  // handlers awaited since the loop last gave others a turn
  // The placements the updates taken together wait for (PlacementHold::held):
  // those begun when the hand-over first looked at them, by which time they
  // had all come.
  std::uint64_t horizon = 0;
  // The engine no longer waits for the hand-over (it is done, or its task
  // went with the run): a loop waiting for updates lets them go.
  std::atomic<bool> engine_gone{false};
  // When the loop's other tasks last had a turn.
  std::chrono::steady_clock::time_point turned = std::chrono::steady_clock::now();
  // The order and status of the update whose handler is being awaited
  // (none: no order id), for the line that tells a stop cut it short; the
  // line itself is made only then.
  std::mutex busy_mu;
  std::string busy_order;
  entities::OrderStatus busy_status{};
  void set_busy(const entities::UnifiedOrderUpdate& update) {
    std::lock_guard lock(busy_mu);
    busy_order.assign(update.client_order_id);
    busy_status = update.status;
  }
  void set_idle() {
    std::lock_guard lock(busy_mu);
    busy_order.clear();
  }
  std::string busy_now() {
    std::lock_guard lock(busy_mu);
    if (busy_order.empty()) return {};
    return busy_order + " (" + std::string(entities::debug_string(busy_status)) + ")";
  }
};

// What wakes the loop when a placement is done, and when updates come (made
// once for the hand-over rather than at each look). Updates that come while
// a placement is in flight would only wait for it: the loop is woken once,
// as it ends, rather than for them and again then. None without a wakeup.
struct UpdateWakers {
  std::function<void()> wake;
  std::function<void()> arrived;
};

UpdateWakers make_wakers(const HandlerShared& h, rt::OrderUpdateRun& run,
                         const std::shared_ptr<bridge::LoopWakeup>& wakeup) {
  UpdateWakers wakers;
  if (wakeup) {
    wakers.wake = [wakeup] { wakeup->wake(); };
    wakers.arrived = [wake = wakers.wake, hold = h.placements()] {
      if (!hold->wake_when_done(wake)) wake();
    };
    // A stopped run's last hand-over looks again as it begins.
    if (run.drain) run.drain->set_wake(wakers.wake);
  }
  return wakers;
}

// On the loop's thread, lock held: the awaitable of the next call, SKIP,
// STOP, WAIT once the updates waiting are handled and `can_wait`, or YIELD
// before the next call behind an awaited one. Each look is a few steps;
// one that settles the look gives the marker to hand back (null: the look
// goes on).
class NextUpdate {
 public:
  NextUpdate(std::shared_ptr<HandlerShared> h, UpdateArgsFn make_args, std::shared_ptr<rt::OrderUpdateRun> run,
             std::shared_ptr<const RunGate> gate, std::shared_ptr<UpdatePass> pass,
             std::shared_ptr<bridge::LoopWakeup> wakeup, UpdateWakers wakers, const nb::dict& scope)
      : h_(std::move(h)),
        make_args_(std::move(make_args)),
        run_(std::move(run)),
        gate_(std::move(gate)),
        pass_(std::move(pass)),
        wakeup_(std::move(wakeup)),
        wakers_(std::move(wakers)),
        hold_(h_->placements()),
        stop_(PyRef::of(scope["STOP"])),
        skip_(PyRef::of(scope["SKIP"])),
        idle_(PyRef::of(scope["WAIT"])),
        turn_(PyRef::of(scope["YIELD"])) {}

  nb::object operator()(bool can_wait) const {
    pass_->set_idle();
    if (pass_->engine_gone.load(std::memory_order_acquire)) return stop_.object();
    if (const PyRef* settled = refill_once_handled(can_wait)) return settled->object();
    if (const PyRef* settled = turn_when_due()) return settled->object();
    if (const PyRef* settled = hold_behind_placement(can_wait)) return settled->object();
    return call_next();
  }

 private:
  // Once the updates waiting are handled: those that came meanwhile, or
  // (where the hand-over may wait) WAIT for the next one.
  const PyRef* refill_once_handled(bool can_wait) const {
    while (pass_->next >= run_->updates.size()) {
      if (!can_wait || !wakeup_) return &stop_;
      rt::OrderUpdateRun::Refill got{};
      {
        // The engine's part may log, and logging takes this lock.
        nb::gil_scoped_release unlocked;
        got = run_->refill(wakers_.arrived);
      }
      if (got == rt::OrderUpdateRun::Refill::Armed) {
        pass_->handled = 0;  // the loop turns while it waits
        pass_->turned = std::chrono::steady_clock::now();
        return &idle_;
      }
      if (got == rt::OrderUpdateRun::Refill::Ended) return &stop_;
      pass_->next = 0;
      pass_->horizon = 0;
    }
    return nullptr;
  }

  // The loop's other tasks get a turn once the handlers have kept it for a
  // while or for a few updates.
  const PyRef* turn_when_due() const {
    if (pass_->handled != 0) {
      const auto now = std::chrono::steady_clock::now();
      if (pass_->handled >= kUpdatesPerTurn || now - pass_->turned >= kUpdateTurnEvery) {
        pass_->handled = 0;
        pass_->turned = now;
        return &turn_;
      }
    }
    return nullptr;
  }

  // A placement of the strategy is in flight: its answer reaches the
  // strategy first (the exchange pushes before it answers), and the
  // hand-over looks again once it has.
  // The placement's answer will not come where the run stopped without it:
  // the updates no longer wait for it.
  const PyRef* hold_behind_placement(bool can_wait) const {
    const bool released = run_->drain && run_->drain->released.load(std::memory_order_acquire);
    if (!released) {
      if (can_wait && wakeup_) {
        if (hold_->held(pass_->horizon, wakers_.wake)) {
          mark_behind_placement(true);
          return &idle_;
        }
      } else if (hold_->held(pass_->horizon, {})) {
        mark_behind_placement(true);
        return &turn_;  // looks again on the loop's next turn
      }
    }
    mark_behind_placement(false);
    return nullptr;
  }

  void mark_behind_placement(bool behind) const {
    if (run_->drain && run_->drain->behind_placement.load(std::memory_order_relaxed) != behind)
      run_->drain->behind_placement.store(behind, std::memory_order_relaxed);
  }

  // The next update, once the engine has taken it and while the run goes
  // on: its handler's awaitable, or SKIP where the call failed (told).
  nb::object call_next() const {
    const std::size_t i = pass_->next;
    bool taken = true;
    if (run_->ready) {
      // The engine's part may log, and logging takes this lock.
      nb::gil_scoped_release unlocked;
      taken = run_->ready(i);
    }
    if (!taken) return stop_.object();
    if (gate_ && !gate_->updates_open()) {
      pass_->run_ended = true;
      return stop_.object();
    }
    try {
      pass_->set_busy(run_->updates[i]);
      nb::object args = make_args_(run_->updates[i]);
      nb::object method = h_->strategy().attr("on_order_update");
      nb::object awaitable = bridge::own(PyObject_CallObject(method.ptr(), args.ptr()));
      require_awaitable(awaitable, "on_order_update");
      pass_->next = i + 1;
      ++pass_->handled;
      return awaitable;
    } catch (nb::python_error& e) {
      pass_->set_idle();
      nb::object exception = bridge::exception_object(e);
      h_->failures().report("on_order_update", bridge::exception_text(exception), exception);
      pass_->next = i + 1;
      ++pass_->handled;
      return skip_.object();
    }
  }

  std::shared_ptr<HandlerShared> h_;
  UpdateArgsFn make_args_;
  std::shared_ptr<rt::OrderUpdateRun> run_;
  std::shared_ptr<const RunGate> gate_;
  std::shared_ptr<UpdatePass> pass_;
  std::shared_ptr<bridge::LoopWakeup> wakeup_;
  UpdateWakers wakers_;
  std::shared_ptr<PlacementHold> hold_;
  PyRef stop_;
  PyRef skip_;
  PyRef idle_;
  PyRef turn_;
};

// With the lock held: the hand-over scheduled on the run's loop, and the
// engine's wait for its end. Raises what scheduling it raises.
boost::asio::awaitable<PyOutcome> schedule_updates(const std::shared_ptr<HandlerShared>& h, UpdateArgsFn make_args,
                                                   const std::shared_ptr<rt::OrderUpdateRun>& run,
                                                   const std::shared_ptr<const RunGate>& gate,
                                                   const std::shared_ptr<UpdatePass>& pass,
                                                   const std::shared_ptr<bridge::LoopWakeup>& wakeup) {
  nb::dict scope = nb::borrow<nb::dict>(gate_scope());
  NextUpdate begin(h, std::move(make_args), run, gate, pass, wakeup, make_wakers(*h, *run, wakeup), scope);
  auto failed = [h](nb::handle exception) {
    h->failures().report("on_order_update", bridge::exception_text(exception), exception);
  };
  nb::object each = scope["each_order_update"](nb::cpp_function(std::move(begin)), wakeup ? wakeup->fd() : -1,
                                               nb::cpp_function(std::move(failed)), h->raised_hook());
  BindingPtr binding = bridge::resolve_loop(h->captured(), h->current());
  return bridge::schedule_on_loop(*binding, each);
}

// The line that tells a stop cut the hand-over short: every update handed
// over was the strategy's; one whose handler was still running is told,
// once.
void tell_cut_short(UpdatePass& pass) {
  if (const std::string busy = pass.busy_now(); !busy.empty())
    LX_INFO(kRuntimeTarget, "The run stopped while on_order_update handled the update of order " + busy +
                                "; its end was not awaited");
}

// The end of a hand-over that came, read back (`stopped`: the engine's wait
// was cancelled): the update its handler begins next, or why none does.
lx_core::Res<std::size_t> hand_over_end(const RunGate* gate, UpdatePass& pass, PyOutcome& out, bool stopped) {
  if (out.kind == PyOutcome::Kind::Closed && stopped) {
    // The run stopped during the hand-over.
    tell_cut_short(pass);
    return lx_core::Err<lx_core::Error>{run_ended()};
  }
  if (out.ok()) {
    if (pass.run_ended) return lx_core::Err<lx_core::Error>{run_ended()};
    return pass.next;
  }
  // The hand-over itself was cancelled while the run stopped (the program
  // lets its loop's tasks go, as asyncio.run does on leaving): the run's
  // end, not a fault.
  if (gate && !gate->open()) {
    tell_cut_short(pass);
    return lx_core::Err<lx_core::Error>{run_ended()};
  }
  GilGuard gil;
  if (!gil) return lx_core::Err<lx_core::Error>{gone()};
  std::string text = out.error_text();
  out = PyOutcome{};
  return lx_core::fail(handler_message("on_order_update") + text);
}

// As the engine lets go of the hand-over (done, or its task went with the
// run): a loop waiting for updates lets them go.
struct LetGo {
  std::shared_ptr<UpdatePass> pass;
  std::shared_ptr<bridge::LoopWakeup> wakeup;
  ~LetGo() {
    pass->engine_gone.store(true, std::memory_order_release);
    if (wakeup) wakeup->wake();
  }
};

}  // namespace

rt::Async<std::size_t> call_order_updates(std::shared_ptr<HandlerShared> h, UpdateArgsFn make_args,
                                          std::shared_ptr<rt::OrderUpdateRun> run, std::size_t from) {
  std::optional<boost::asio::awaitable<PyOutcome>> wait;
  std::string call_error;
  const std::shared_ptr<const RunGate> gate = h->gate();
  auto pass = std::make_shared<UpdatePass>();
  pass->next = from;
  const std::shared_ptr<bridge::LoopWakeup> wakeup = run->refill ? bridge::LoopWakeup::make() : nullptr;
  LetGo let_go{pass, wakeup};
  {
    GilGuard gil;
    if (!gil) co_return lx_core::Err<lx_core::Error>{gone()};
    if (gate && !gate->updates_open()) co_return lx_core::Err<lx_core::Error>{run_ended()};
    try {
      wait.emplace(schedule_updates(h, std::move(make_args), run, gate, pass, wakeup));
    } catch (nb::python_error& e) {
      call_error = bridge::exception_text(bridge::exception_object(e));
    }
  }
  // The hand-over itself could not be scheduled or did not finish (the loop
  // is gone or cancelled it): the updates left cannot reach the strategy.
  if (!wait) co_return lx_core::fail(handler_message("on_order_update") + call_error);
  PyOutcome out = co_await std::move(*wait);
  if (gate && !gate->updates_open()) co_return lx_core::Err<lx_core::Error>{run_ended()};
  const boost::asio::cancellation_state waited = co_await boost::asio::this_coro::cancellation_state;
  co_return hand_over_end(gate.get(), *pass, out, stopped_waiting(waited));
}

}  // namespace orvane::bindings::runtime::handler_detail
