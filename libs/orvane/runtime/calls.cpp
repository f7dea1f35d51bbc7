// The engine's calls: served in place (a backtest, an order update of an
// idle live engine), or through a live engine's one call queue (a live
// run's, or a manager runtime's).
//
// Every call a live engine takes is one record, `Call`, whose stage says
// where it stands: waiting in the queue, begun by the engine, answered, or
// withdrawn (given up before the engine began it, or refused as the run
// stopped). The stage changes only under the cell's mutex, and one step
// settles a call (Call::leave_locked, then Call::settle): whoever moves it
// out of waiting or begun hands its outcome over, once. A call given up
// leaves the queue from its own place, so withdrawing costs the same
// whatever the queue's length.
//
// The engine's own bookkeeping (an order update or a market update the
// runtime hands it) is no caller's call: it has no time limit, is never
// withdrawn, and is served in its turn for as long as the engine lives.

#include <exception>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "lx_core/client/rest/io_thread.hpp"
#include "lx_core/runtime/labelled.hpp"
#include "lx_core/runtime/runtime.hpp"
#include "lx_core/sync/oneshot.hpp"
#include "orvane/runtime/run_impl.hpp"
#include "orvane/runtime/state.hpp"
#include "orvane/strategy/request_text.hpp"

namespace orvane::runtime {

namespace asio = boost::asio;
namespace io_thread = lx_core::client::rest::io_thread;

// --------------------------------------------------------------- in place

namespace {

template <class T>
constexpr bool is_request(const StrategyRequest& r) {
  return std::holds_alternative<T>(r);
}

std::string id_text(const strategy::Uuid& id) { return boost::uuids::to_string(id); }

// The backtest's own requests (a market update, an order) served straight on
// the local trader, taking their contents from `request`; nothing, and
// `request` untouched, for any other request. The answer is made in place as
// `Out` (the response, or the response as a result). `cell.mutex` must be held.
template <class Out>
std::optional<Out> serve_direct(EngineCell& cell, StrategyRequest& request) {
  if (cell.local == nullptr) return std::nullopt;
  // The market update of every candle: straight to the local trader.
  if (auto* u = std::get_if<strategy::request::Update>(&request)) {
    auto r = cell.local->update_now(u->exchange, std::move(u->update), u->symbol);
    strategy::Outcome<Unit> out = r ? strategy::Outcome<Unit>(Unit{})
                                    : strategy::Outcome<Unit>(lx_core::err(r.error().to_string()));
    return std::optional<Out>(std::in_place, strategy::UpdateReply{u->id, std::move(out)});
  }
  // Orders: placed on the local trader at once.
  if (auto* o = std::get_if<strategy::request::Order>(&request); o != nullptr && cell.backtest != nullptr) {
    auto r = cell.backtest->order_now(std::move(o->params));
    using Placed = lx_core::domain::exchanges::OrderResponse;
    if (!r) {
      return std::optional<Out>(
          std::in_place, strategy::OrderReply{o->id, strategy::Outcome<Placed>(lx_core::err(r.error().to_string()))});
    }
    return std::optional<Out>(std::in_place, strategy::OrderReply{o->id, std::move(r).value()});
  }
  return std::nullopt;
}

// The answer to a ResyncDataMap that cannot be served.
StrategyResponse resync_refused(const strategy::Uuid& id, std::string text) {
  return StrategyResponse(strategy::ResyncDataMapReply{id, lx_core::err(std::move(text))});
}

constexpr std::string_view kNotLiveResync = "Failed to resync data_map: ResyncDataMap is served in live runs only";

}  // namespace

std::optional<StrategyResponse> EngineCell::serve_locked(StrategyRequest request) {
  if (auto out = serve_direct<StrategyResponse>(*this, request)) return out;
  std::optional<StrategyResponse> out;
  std::exception_ptr failure;
  asio::co_spawn(io, strategy::serve_request(*engine, std::move(request)),
                 [&](std::exception_ptr e, std::optional<StrategyResponse> r) {
                   failure = e;
                   out = std::move(r);
                 });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return out;
}

namespace {

// Served in place: nothing when the engine does not serve in place or is
// gone. A live engine handles an order update in place while it serves
// nothing; otherwise the update joins the queue.
//
// `owned` is the request itself when the caller gives it up to a direct
// answer (see serve_direct); other requests are served on a copy of
// `request`, which stays whole for a round trip when nothing is answered.
std::optional<lx_core::Res<StrategyResponse>> serve_in_place(EngineCell& cell, const StrategyRequest& request,
                                                             StrategyRequest* owned = nullptr) {
  const bool order_update = is_request<strategy::request::HandleOrderUpdate>(request);
  if (!(cell.in_place || order_update) || is_request<strategy::request::Shutdown>(request)) return std::nullopt;
  // A Python thread may wait for the lock while it holds the interpreter
  // lock, which delivering a record takes: the records of the work done
  // under the lock are written once it is released.
  lx_core::log::HoldRecords hold;
  std::lock_guard lock(cell.mutex);
  if (!cell.engine || (!cell.in_place && cell.serving)) return std::nullopt;
  if (auto* r = std::get_if<strategy::request::ResyncDataMap>(&request))
    return lx_core::Res<StrategyResponse>(resync_refused(r->id, std::string(kNotLiveResync)));
  // A request given up to a direct answer may come without an id; the log
  // names it by one.
  if (owned != nullptr && lx_core::log::enabled(lx_core::log::Level::Debug, kLogTarget))
    strategy::ensure_request_id(*owned);
  auto answered = [&] {
    if (lx_core::log::enabled(lx_core::log::Level::Debug, kLogTarget))
      LX_DEBUG(kLogTarget, "Received response for " + id_text(strategy::request_id(request)));
  };
  try {
    if (owned != nullptr) {
      auto direct = serve_direct<lx_core::Res<StrategyResponse>>(cell, *owned);
      if (direct) {
        answered();
        return direct;
      }
    }
    // An order update is always answered: the engine takes the caller's.
    const bool take = owned != nullptr && order_update;
    auto out = take ? cell.serve_locked(std::move(*owned)) : cell.serve_locked(request);
    if (!out) return std::nullopt;
    answered();
    return lx_core::Res<StrategyResponse>(std::move(*out));
  } catch (const std::exception& e) {
    return lx_core::Res<StrategyResponse>(lx_core::fail(std::string("Strategy engine failed: ") + e.what()));
  }
}

}  // namespace

// --------------------------------------------------------------- texts

namespace {

// What marks the error of a run that has ended.
struct RunEnded {};

}  // namespace

lx_core::Error run_ended_error() { return lx_core::Error::with_payload("the run has ended", RunEnded{}); }

bool is_run_ended(const lx_core::Error& error) { return error.downcast<RunEnded>() != nullptr; }

namespace {

// The engine has ended as its run ended (a Shutdown request ends the
// manager's, and with it the run): no fault to report either.
lx_core::Error engine_shut_down_error(RequestFlavour flavour) {
  if (flavour == RequestFlavour::Manager)
    return lx_core::Error::with_payload(
        "the manager runtime's strategy engine has shut down (a Shutdown request ended it) and "
        "serves no more requests; connect a new ManagerRuntime to trade again",
        RunEnded{});
  return lx_core::Error::with_payload(
      "the run has ended: its strategy engine has shut down and serves no more requests; a StrategyTrader is "
      "served only while its run goes on, until start() returns",
      RunEnded{});
}

// The answer to a request that may reach an exchange and had not begun when
// the run stopped: it is not sent.
lx_core::Res<StrategyResponse> run_end_refusal(const StrategyRequest& request, const std::string& subject) {
  return strategy::refusal(request, "The " + subject + " was not sent: the run has ended");
}

// The same for a manager's run that is stopping: its engine serves calls
// again once start() has returned.
lx_core::Res<StrategyResponse> run_stop_refusal(const StrategyRequest& request, const std::string& subject) {
  return strategy::refusal(request, "The " + subject +
                                        " was not sent: the manager's run stopped before the engine began it");
}

}  // namespace

// --------------------------------------------------------------- the call record

struct Call {
  enum class Stage : std::uint8_t { Waiting, Begun, Answered, Withdrawn };

  // Fixed when the call is taken.
  std::shared_ptr<EngineCell> cell;
  std::chrono::milliseconds timeout{};
  std::string_view target;
  // Whether serving it may reach an exchange (it may then be withdrawn), and
  // whether it places an order; whether it is the engine's own bookkeeping
  // (no time limit, never withdrawn); what it asks for, in words.
  bool may_reach = false;
  bool placement = false;
  bool own = false;
  std::string subject;
  // The engine takes it as it begins the call.
  StrategyRequest request;

  // Under the cell's mutex while the call is Waiting or Begun; afterwards
  // `timer` is read by the one who settles it only.
  Stage stage = Stage::Waiting;
  CallQueue::iterator place;  // while Waiting
  std::uint64_t timer = 0;
  bool past_limit = false;

  // Called once, by whoever settles the call.
  StrategyRequestFn::Done done;

  // The time limit passed (on the REST I/O thread).
  static void limit_passed(const std::shared_ptr<Call>& call);
  // Arms the time limit; `cell->mutex` held.
  void arm_locked(const std::shared_ptr<Call>& self, std::chrono::steady_clock::time_point at) {
    timer = io_thread::call_at(at, [self] { limit_passed(self); });
  }

  // The one step that settles a call, in two halves. The first, under the
  // cell's mutex: the call leaves Waiting (and the queue) or Begun for `to`,
  // Answered or Withdrawn; false, with nothing changed, when it had left
  // them already. Whoever it returned true to settles the call, outside the
  // lock: several moved under one lock are settled one by one after it.
  bool leave_locked(Stage to) {
    if (stage == Stage::Waiting) {
      cell->queue.erase(place);
    } else if (stage != Stage::Begun) {
      return false;
    }
    stage = to;
    return true;
  }
  // The second half: the time limit taken and cancelled, the outcome handed
  // over.
  void settle(lx_core::Res<StrategyResponse> outcome) {
    if (timer != 0) io_thread::cancel(std::exchange(timer, 0));
    if (outcome && lx_core::log::enabled(lx_core::log::Level::Debug, target))
      LX_DEBUG(target, "Received response for " + id_text(strategy::response_id(*outcome)));
    StrategyRequestFn::Done d = std::move(done);
    done = nullptr;  // what the caller's answer holds goes with it
    if (d) d(std::move(outcome));
  }

  // The error of a call given up before the engine began it (the time limit
  // passed while it waited behind the engine's earlier calls): nothing of it
  // was sent.
  lx_core::Error not_sent_error() const {
    return lx_core::Error("The " + subject + " was not sent: it waited " + seconds_text(timeout) +
                          " behind the strategy's earlier calls, which the engine serves one at a time");
  }
  // The error of a call the engine began and did not answer within both
  // time limits.
  lx_core::Error no_answer_error() const {
    const std::string waited = seconds_text(2 * timeout);
    if (placement)
      return lx_core::Error("Outcome of " + subject + " is unknown: the engine gave no answer within " + waited +
                            "; the order may exist on the exchange");
    return lx_core::Error("The " + subject + " got no answer within " + waited);
  }
};

void Call::limit_passed(const std::shared_ptr<Call>& call) {
  std::optional<lx_core::Error> failure;
  {
    std::lock_guard lock(call->cell->mutex);
    const bool waited = call->stage == Stage::Waiting;
    if (!waited && call->stage == Stage::Begun && !call->past_limit) {
      // Its outcome is the engine's to tell (a placement's own time-out
      // says whether it was placed): waited for a second limit at most.
      call->past_limit = true;
      call->arm_locked(call, std::chrono::steady_clock::now() + call->timeout);
      return;
    }
    // Not begun yet: withdrawn, so that placing it again places it once.
    // Begun: the engine's answer, when it comes, goes to nobody.
    if (!call->leave_locked(waited ? Stage::Withdrawn : Stage::Answered)) return;
    call->timer = 0;  // the one that fired
    failure = waited ? call->not_sent_error() : call->no_answer_error();
  }
  call->settle(lx_core::Err<lx_core::Error>{std::move(*failure)});
}

// --------------------------------------------------------------- the queue

namespace {

// The next waiting call, begun; none when the queue is empty (an ending
// engine's queue holds only its own bookkeeping). `cell.mutex` held.
std::shared_ptr<Call> begin_next_locked(EngineCell& cell) {
  if (cell.queue.empty()) return nullptr;
  auto next = std::move(cell.queue.front());
  cell.queue.pop_front();
  next->stage = Call::Stage::Begun;
  return next;
}

// The runner: serves `call`, then the calls queued behind it, one at a time
// on the REST I/O thread, each answered as soon as it is served; it lets the
// engine go once the queue is empty.
asio::awaitable<void> run_calls(std::shared_ptr<EngineCell> cell, std::shared_ptr<Call> call) {
  for (;;) {
    if (lx_core::log::enabled(lx_core::log::Level::Debug, call->target))
      LX_DEBUG(call->target,
               "Received request " + id_text(strategy::request_id(call->request)) + ": the " + call->subject);
    lx_core::Res<StrategyResponse> out = lx_core::fail("Strategy engine failed: no answer");
    try {
      auto served = co_await strategy::serve_request(*cell->engine, std::move(call->request));
      if (served) out = std::move(*served);
    } catch (const std::exception& e) {
      out = lx_core::fail(std::string("Strategy engine failed: ") + e.what());
    }
    std::shared_ptr<Call> next;
    bool answered = false;
    {
      std::lock_guard lock(cell->mutex);
      answered = call->leave_locked(Call::Stage::Answered);
      next = begin_next_locked(*cell);
      if (!next) cell->serving = false;
    }
    if (answered) call->settle(std::move(out));
    if (!next) {
      cell->idle.notify();
      co_return;
    }
    call = std::move(next);
  }
}

// The engine's work carries its runtime's label, whoever called.
lx_core::log::RunScope engine_scope(const EngineCell& cell) {
  return lx_core::log::RunScope(cell.label ? cell.label : lx_core::log::current_run());
}

void spawn_runner(const std::shared_ptr<EngineCell>& cell, std::shared_ptr<Call> first) {
  const auto scope = engine_scope(*cell);
  asio::co_spawn(io_thread::executor(), run_calls(cell, std::move(first)), asio::detached);
}

std::shared_ptr<Call> new_call(const RequestCore& core, StrategyRequest&& request, StrategyRequestFn::Done&& done) {
  auto call = std::make_shared<Call>();
  call->cell = core.cell;
  call->timeout = core.timeout;
  call->target = core.target;
  call->may_reach = strategy::reaches_exchange(request);
  call->placement = strategy::is_placement(request);
  call->own =
      is_request<strategy::request::HandleOrderUpdate>(request) || is_request<strategy::request::Update>(request);
  call->subject = strategy::request_subject(request);
  call->request = std::move(request);
  call->done = std::move(done);
  return call;
}

// Takes `request` into the queue of `core`'s live engine: begun at once when
// the engine is free, else in its turn. Refused at once (its `done` called
// here) when the run has stopped and it may reach an exchange. The call's
// record; none, with `request` and `done` left whole, when the engine has
// ended (or is ending, for a caller's call).
std::shared_ptr<Call> take(const RequestCore& core, StrategyRequest& request, StrategyRequestFn::Done& done) {
  auto call = new_call(core, std::move(request), std::move(done));
  EngineCell& cell = *core.cell;
  bool ended = false;
  bool refused = false;
  bool first = false;
  {
    std::lock_guard lock(cell.mutex);
    if (!cell.engine || (cell.closing && !call->own)) {
      ended = true;
    } else if (call->may_reach && cell.stopped.load(std::memory_order_acquire)) {
      refused = true;
      call->stage = Call::Stage::Withdrawn;
    } else {
      // Armed before anyone can settle it; the engine's own bookkeeping has
      // no limit.
      if (!call->own) call->arm_locked(call, std::chrono::steady_clock::now() + core.timeout);
      if (!cell.serving) {
        cell.serving = true;
        call->stage = Call::Stage::Begun;
        first = true;
      } else {
        call->place = cell.queue.insert(cell.queue.end(), call);
      }
    }
  }
  if (ended) {
    request = std::move(call->request);
    done = std::move(call->done);
    return nullptr;
  }
  if (refused)
    call->settle(core.flavour == RequestFlavour::Manager && !core.run_ended
                     ? run_stop_refusal(call->request, call->subject)
                     : run_end_refusal(call->request, call->subject));
  if (first) spawn_runner(core.cell, call);
  return call;
}

// A call served apart from the queue (a resynchronisation, which waits for
// the data map's gate, not for the engine): begun at once, under the same
// time limits.
std::shared_ptr<Call> take_apart(const RequestCore& core, StrategyRequest&& request, StrategyRequestFn::Done&& done,
                                 Async<StrategyResponse> work) {
  auto call = new_call(core, std::move(request), std::move(done));
  {
    std::lock_guard lock(core.cell->mutex);
    call->stage = Call::Stage::Begun;
    call->arm_locked(call, std::chrono::steady_clock::now() + core.timeout);
  }
  asio::co_spawn(
      lx_core::runtime::carrying_run(lx_core::runtime::executor()),
      [](std::shared_ptr<Call> apart, Async<StrategyResponse> served) -> asio::awaitable<void> {
        lx_core::Res<StrategyResponse> r = lx_core::fail("Strategy engine failed: no answer");
        try {
          r = co_await std::move(served);
        } catch (const std::exception& e) {
          r = lx_core::fail(std::string("Strategy engine failed: ") + e.what());
        }
        {
          std::lock_guard lock(apart->cell->mutex);
          if (!apart->leave_locked(Call::Stage::Answered)) co_return;
        }
        apart->settle(std::move(r));
      }(call, std::move(work)),
      asio::detached);
  return call;
}

// Withdraws `call`, its caller having given up, when the engine has not
// begun it and it may reach an exchange (the engine's own bookkeeping, and
// what reaches no exchange, waits its turn whoever awaits it). Whether it
// did.
bool give_up_call(const std::shared_ptr<Call>& call) {
  if (!call || !call->may_reach) return false;
  {
    std::lock_guard lock(call->cell->mutex);
    if (call->stage != Call::Stage::Waiting) return false;
    (void)call->leave_locked(Call::Stage::Withdrawn);
  }
  call->settle(lx_core::Err<lx_core::Error>{
      lx_core::Error("The " + call->subject + " was not sent: its caller stopped waiting for it")});
  return true;
}

// Withdraws its call, unless the engine has begun it, when the round trip
// ends without the answer: its caller gave up (a cancel).
struct GiveUp {
  std::shared_ptr<Call> call;
  ~GiveUp() { (void)give_up_call(call); }
};

// The waiting calls `pick` chooses, withdrawn (the engine's own bookkeeping
// is never picked); `cell.mutex` held. Settle them with `refuse`.
template <class Pick>
std::vector<std::shared_ptr<Call>> withdraw_waiting_locked(EngineCell& cell, Pick pick) {
  std::vector<std::shared_ptr<Call>> withdrawn;
  for (auto it = cell.queue.begin(); it != cell.queue.end();) {
    std::shared_ptr<Call> call = *it++;  // leaving, it erases its own place
    if (!call->own && pick(*call) && call->leave_locked(Call::Stage::Withdrawn)) withdrawn.push_back(std::move(call));
  }
  return withdrawn;
}

// Refuses the calls withdrawn as the run stopped or the engine ends: nothing
// of them was sent. One that may reach an exchange says so once the run has
// stopped; any other, that the engine has shut down.
void refuse(const std::vector<std::shared_ptr<Call>>& withdrawn, const EngineCell& cell, RequestFlavour flavour) {
  const bool stopped = cell.stopped.load(std::memory_order_acquire);
  for (const auto& call : withdrawn)
    call->settle(stopped && call->may_reach
                     ? run_end_refusal(call->request, call->subject)
                     : lx_core::Res<StrategyResponse>(lx_core::Err<lx_core::Error>{engine_shut_down_error(flavour)}));
}

// Waits until `cell`'s engine serves nothing, then calls `then` under the
// cell's mutex (nothing begins in between). The notice that woke it goes on
// to whoever else waits for it.
asio::awaitable<void> when_idle(std::shared_ptr<EngineCell> cell, std::function<void()> then) {
  for (;;) {
    {
      std::lock_guard lock(cell->mutex);
      if (!cell->serving) {
        if (then) then();
        break;
      }
    }
    co_await cell->idle.wait();
  }
  cell->idle.notify();
}

// Ends `cell`'s engine: nothing more is taken from callers, and what they
// queued is refused (not sent once the run has stopped); the call being
// served is finished, and the engine's own bookkeeping queued behind it
// served, then the engine goes. Once only: nothing when the engine is
// ending already.
asio::awaitable<void> close_engine(std::shared_ptr<EngineCell> cell, lx_core::sync::BroadcastSender<Unit> shutdown_tx,
                                   RequestFlavour flavour, std::string_view target, std::string_view why) {
  std::vector<std::shared_ptr<Call>> withdrawn;
  {
    std::lock_guard lock(cell->mutex);
    if (cell->closing) co_return;
    cell->closing = true;
    withdrawn = withdraw_waiting_locked(*cell, [](const Call&) { return true; });
  }
  refuse(withdrawn, *cell, flavour);
  LX_INFO(target, std::string(why));
  (void)shutdown_tx.send(Unit{});
  std::unique_ptr<strategy::StatefulStrategy> engine;
  co_await when_idle(cell, [&] {
    engine = std::move(cell->engine);
    cell->local = nullptr;
    cell->backtest = nullptr;
  });
  // The engine (its trader, their connections and tasks) ends here.
  engine.reset();
}

void spawn_close(const RequestCore& core, std::string_view why) {
  const auto scope = engine_scope(*core.cell);
  asio::co_spawn(lx_core::runtime::executor(),
                 close_engine(core.cell, core.shutdown_tx, core.flavour, core.target, why), asio::detached);
}

constexpr std::string_view kShuttingDown = "Strategy shutting down...";

}  // namespace

RequestCore::~RequestCore() {
  // Nobody can ask the engine anything any more.
  if (cell) spawn_close(*this, "No caller can reach the strategy engine any more, shutting it down...");
}

// --------------------------------------------------------------- the request function

namespace {

// The answer at once for `core`'s requests (see serve_in_place for `owned`).
//
// An order update that finds the live engine serving joins the queue and is
// answered as taken: the engine handles it in its turn, however long the
// calls before it take (it is the engine's own bookkeeping: no time limit
// gives it up), and before anything the strategy asks afterwards, which
// queues behind it. Its own outcome is logged as the round trip's would be.
std::optional<lx_core::Res<StrategyResponse>> answer_now(const std::shared_ptr<RequestCore>& core,
                                                         const StrategyRequest& request, StrategyRequest* owned) {
  if (core && core->run_ended && !is_request<strategy::request::HandleOrderUpdate>(request))
    return lx_core::Res<StrategyResponse>(lx_core::Err<lx_core::Error>{run_ended_error()});
  if (!core || !core->cell) return std::nullopt;
  auto now = serve_in_place(*core->cell, request, owned);
  const auto* update = std::get_if<strategy::request::HandleOrderUpdate>(&request);
  if (now || update == nullptr || core->cell->in_place) return now;
  const strategy::Uuid id = update->id;
  StrategyRequest queued = owned != nullptr ? std::move(*owned) : request;
  StrategyRequestFn::Done log_outcome = [](lx_core::Res<StrategyResponse> r) { (void)log_err(std::move(r)); };
  if (!take(*core, queued, log_outcome)) {
    // The engine has ended: the request is left whole.
    if (owned != nullptr) *owned = std::move(queued);
    return std::nullopt;
  }
  return lx_core::Res<StrategyResponse>(StrategyResponse(strategy::HandleOrderUpdateReply{id, Unit{}}));
}

}  // namespace

std::optional<lx_core::Res<StrategyResponse>> StrategyRequestFn::try_now(const StrategyRequest& request) const {
  return answer_now(core_, request, nullptr);
}

std::optional<lx_core::Res<StrategyResponse>> StrategyRequestFn::try_now_taking(StrategyRequest& request) const {
  return answer_now(core_, request, &request);
}

StrategyRequestFn::Ticket StrategyRequestFn::try_start(StrategyRequest& request, Done done) const {
  if (!core_ || !core_->cell || core_->cell->in_place || is_request<strategy::request::Shutdown>(request))
    return nullptr;
  // Once the run has ended the round trip tells so.
  if (core_->run_ended && !is_request<strategy::request::HandleOrderUpdate>(request)) return nullptr;
  if (auto* r = std::get_if<strategy::request::ResyncDataMap>(&request)) {
    std::optional<Async<StrategyResponse>> work;
    if (core_->resync) {
      work.emplace(core_->resync(*r));
    } else {
      work.emplace([](strategy::Uuid id) -> Async<StrategyResponse> {
        co_return resync_refused(id, "ResyncDataMap is not served by the manager runtime");
      }(r->id));
    }
    return take_apart(*core_, std::move(request), std::move(done), std::move(*work));
  }
  return take(*core_, request, done);
}

bool StrategyRequestFn::withdraw(const Ticket& ticket) { return give_up_call(ticket); }

Async<StrategyResponse> StrategyRequestFn::operator()(StrategyRequest request) const {
  auto core = core_;
  if (!core) co_return lx_core::fail("No strategy engine serves this request function");
  const bool order_update = is_request<strategy::request::HandleOrderUpdate>(request);
  // An order update is the engine's own bookkeeping: it is taken as a
  // stopped run hands over the updates that waited (UpdateDrain).
  if (core->run_ended && !order_update) co_return lx_core::Err<lx_core::Error>{run_ended_error()};
  if (core->cell->in_place || order_update) {
    auto now = serve_in_place(*core->cell, request);
    if (now) co_return std::move(*now);
  }
  if (is_request<strategy::request::Shutdown>(request)) {
    // The run stops with its engine: what is still queued is not sent.
    if (core->flavour == RequestFlavour::Runtime) {
      core->cell->stopped.store(true, std::memory_order_release);
      spawn_close(*core, kShuttingDown);
      co_return lx_core::fail("Request to shutdown.");
    }
    co_await close_engine(core->cell, core->shutdown_tx, core->flavour, core->target, kShuttingDown);
    co_return lx_core::Err<lx_core::Error>{engine_shut_down_error(core->flavour)};
  }
  auto [tx, answer] = lx_core::sync::oneshot<lx_core::Res<StrategyResponse>>();
  Done done = [tx = std::make_shared<decltype(tx)>(std::move(tx))](lx_core::Res<StrategyResponse> r) {
    tx->send(std::move(r));
  };
  GiveUp give_up{try_start(request, std::move(done))};
  if (!give_up.call && core->run_ended) co_return lx_core::Err<lx_core::Error>{run_ended_error()};
  if (!give_up.call) co_return lx_core::Err<lx_core::Error>{engine_shut_down_error(core->flavour)};
  auto got = co_await answer.recv();
  give_up.call.reset();
  if (!got) co_return lx_core::fail("Strategy engine failed: the call was dropped without an answer");
  co_return std::move(got).value();
}

bool StrategyRequestFn::engine_ended() const {
  if (!core_ || !core_->cell) return false;
  std::lock_guard lock(core_->cell->mutex);
  return core_->cell->engine == nullptr;
}

void StrategyRequestFn::set_run_ended(bool ended) const {
  if (!core_) return;
  core_->run_ended = ended;
  if (!core_->cell) return;
  core_->cell->stopped.store(ended, std::memory_order_release);
  if (!ended) return;
  // What waits and may reach an exchange is refused now: nothing of it is
  // sent, and its caller need not wait for the call being served.
  std::vector<std::shared_ptr<Call>> withdrawn;
  {
    std::lock_guard lock(core_->cell->mutex);
    withdrawn = withdraw_waiting_locked(*core_->cell, [](const Call& call) { return call.may_reach; });
  }
  refuse(withdrawn, *core_->cell, core_->flavour);
}

void StrategyRequestFn::set_run_stopping(bool stopping) const {
  if (!core_ || !core_->cell) return;
  core_->cell->stopped.store(stopping, std::memory_order_release);
  if (!stopping) return;
  // The run waits for the call under way only: what waits behind it and may
  // reach an exchange is withdrawn, never sent.
  std::vector<std::shared_ptr<Call>> withdrawn;
  {
    std::lock_guard lock(core_->cell->mutex);
    withdrawn = withdraw_waiting_locked(*core_->cell, [](const Call& call) { return call.may_reach; });
  }
  for (const auto& call : withdrawn) call->settle(run_stop_refusal(call->request, call->subject));
}

void StrategyRequestFn::end_engine() const {
  if (!core_) return;
  set_run_ended(true);
  if (core_->cell) spawn_close(*core_, kShuttingDown);
}

asio::awaitable<bool> engine_settled(std::shared_ptr<EngineCell> cell, std::chrono::milliseconds limit) {
  if (!cell) co_return true;
  auto idle = [](std::shared_ptr<EngineCell> c) -> Async<Unit> {
    co_await when_idle(std::move(c), nullptr);
    co_return Unit{};
  };
  const bool settled = co_await detail::within(idle(std::move(cell)), limit);
  co_return settled;
}

ServedEngine serve_engine(std::unique_ptr<strategy::StatefulStrategy> engine,
                          lx_core::sync::BroadcastSender<Unit> shutdown_tx, std::chrono::milliseconds timeout,
                          std::string_view target) {
  auto cell = std::make_shared<EngineCell>();
  cell->engine = std::move(engine);
  auto core = std::make_shared<RequestCore>();
  core->cell = cell;
  core->timeout = timeout;
  core->flavour = RequestFlavour::Manager;
  core->target = target;
  core->shutdown_tx = std::move(shutdown_tx);
  LX_INFO(target, "The strategy engine serves its calls one at a time, in the order they come");
  return ServedEngine{StrategyRequestFn(std::move(core)), std::move(cell)};
}

}  // namespace orvane::runtime
