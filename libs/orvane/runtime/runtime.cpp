#include "orvane/runtime/runtime.hpp"

// GCC 12 pairs coroutine frames' operator delete with the global operator new
// when it inlines a coroutine that can finish before its first suspension,
// and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <sstream>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "lx_core/client/rest/io_thread.hpp"
#include "lx_core/runtime/runtime.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/sync/oneshot.hpp"
#include "orvane/datasource/topic.hpp"
#include "orvane/runtime/detail/state.hpp"
#include "orvane/runtime/row_order.hpp"
#include "orvane/strategy/request_text.hpp"
#include "orvane/trader/keys_file.hpp"

namespace orvane::runtime {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::string_view mode_name(RuntimeMode mode) noexcept {
  switch (mode) {
    case RuntimeMode::Backtest:
      return "Backtest";
    case RuntimeMode::Paper:
      return "Paper";
    case RuntimeMode::Live:
      return "Live";
    case RuntimeMode::LiveTestnet:
      return "LiveTestnet";
  }
  return "Unknown";
}

// --------------------------------------------------------------- helpers

namespace detail {

namespace {
asio::awaitable<bool> race_timer(Async<Unit> op, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(op) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return r.index() == 0;
}
}  // namespace

asio::awaitable<bool> within(Async<Unit> op, std::chrono::milliseconds limit) {
  auto finished = co_await on_strand(race_timer(std::move(op), limit));
  co_return finished;
}

std::optional<entities::CurrencyPair> candle_pair(std::string_view topic) {
  std::size_t start = 0;
  for (int i = 0; i < 2; ++i) {
    const auto dash = topic.find('-', start);
    if (dash == std::string_view::npos) return std::nullopt;
    start = dash + 1;
  }
  const auto end = topic.find('-', start);
  const auto piece = topic.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  const auto slash = piece.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto rest = piece.substr(slash + 1);
  const auto slash2 = rest.find('/');
  if (slash2 != std::string_view::npos) rest = rest.substr(0, slash2);
  return entities::CurrencyPair(std::string(piece.substr(0, slash)), std::string(rest));
}

}  // namespace detail

// --------------------------------------------------------------- engine cell

namespace {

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

template <class T>
constexpr bool is_request(const StrategyRequest& r) {
  return std::holds_alternative<T>(r);
}

std::string id_text(const strategy::Uuid& id) { return boost::uuids::to_string(id); }

// The answer to a ResyncDataMap that cannot be served.
StrategyResponse resync_refused(const strategy::Uuid& id, std::string text) {
  return StrategyResponse(strategy::ResyncDataMapReply{id, lx_core::err(std::move(text))});
}

constexpr std::string_view kNotLiveResync = "Failed to resync data_map: ResyncDataMap is served in live runs only";

// Served in place: nothing when the engine does not serve in place or is gone.
// A live engine handles an order update in place when its request task is not
// in the middle of a request; otherwise the update queues behind it.
//
// `owned` is the request itself when the caller gives it up to a direct
// answer (see serve_direct); other requests are served on a copy
// of `request`, which stays whole for a round trip when nothing is answered.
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

Async<StrategyResponse> wait_for_answer(std::shared_ptr<RequestCore> core, lx_core::sync::BroadcastReceiver<StrategyResponse> rx,
                                        StrategyRequest request);
bool take_directly(const std::shared_ptr<RequestCore>& core, StrategyRequest& request, StrategyRequestFn::Done& done,
                   bool start_idle);
bool withdraw(const RequestCore& core, const strategy::Uuid& id);

// Withdraws its request, unless the engine has begun it, when the round trip
// ends without the answer: its caller gave up (a cancel, the time limit).
struct GiveUp {
  const RequestCore& core;
  strategy::Uuid id;
  bool answered = false;
  ~GiveUp() {
    if (!answered) (void)withdraw(core, id);
  }
};

// What a request gets, at once, once the engine has shut down (its request
// task has ended): nothing would ever answer it.
lx_core::Error engine_shut_down_error(const RequestCore& core);

Async<StrategyResponse> round_trip(std::shared_ptr<RequestCore> core, lx_core::sync::BroadcastReceiver<StrategyResponse> rx,
                                   StrategyRequest request) {
  if (core->cell) {
    auto now = serve_in_place(*core->cell, request);
    if (now) co_return std::move(*now);
    // Behind requests served directly, it waits in their queue rather than
    // for the request task.
    auto [tx, answer] = lx_core::sync::oneshot<lx_core::Res<StrategyResponse>>();
    StrategyRequestFn::Done done = [tx = std::make_shared<decltype(tx)>(std::move(tx))](
                                       lx_core::Res<StrategyResponse> r) { tx->send(std::move(r)); };
    const strategy::Uuid id = strategy::request_id(request);
    if (take_directly(core, request, done, false)) {
      GiveUp give_up{*core, id};
      auto got = co_await answer.recv();
      if (!got) co_return lx_core::fail("Closed");
      give_up.answered = true;
      co_return std::move(got).value();
    }
  }
  const bool shutdown = is_request<strategy::request::Shutdown>(request);
  // The run stops with its engine: what is still queued is not sent.
  if (shutdown && core->flavour == RequestFlavour::Runtime && core->cell)
    core->cell->stopped.store(true, std::memory_order_release);
  // Until the request task begins it, the caller may give it up (see
  // wait_for_answer).
  const bool withdrawable = core->cell && strategy::reaches_exchange(request);
  if (withdrawable) {
    std::lock_guard lock(core->cell->mutex);
    core->cell->waiting.insert(strategy::request_id(request));
  }
  lx_core::sync::BroadcastSender<StrategyRequest> tx = core->request_tx;
  auto sent = tx.send(request);
  if (!sent) {
    if (withdrawable) {
      std::lock_guard lock(core->cell->mutex);
      core->cell->waiting.erase(strategy::request_id(request));
    }
    if (lx_core::log::enabled(lx_core::log::Level::Warn, core->target))
      LX_WARN(core->target, "Unable to send strategy_req_tx: no request task takes the " +
                                strategy::request_subject(request) + " (request " +
                                id_text(strategy::request_id(request)) + ")");
  }
  if (core->flavour == RequestFlavour::Runtime && shutdown) co_return lx_core::fail("Request to shutdown.");
  // Nothing receives it: no waiting for the time limit. (A request sent once
  // the task has ended finds the response channel closed at once.)
  if (!sent) co_return lx_core::Err<lx_core::Error>{engine_shut_down_error(*core)};

  GiveUp give_up{*core, strategy::request_id(request)};
  auto answer = co_await detail::on_strand(wait_for_answer(core, std::move(rx), std::move(request)));
  give_up.answered = answer.has_value();
  co_return answer;
}

constexpr std::string_view kManagerTimeout = "Timeout(15 secs) waiting for strategy response: deadline has elapsed";

std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  char text[32];
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(d.count()) / 1000.0);
  return text;
}

// The error of a request its caller gave up on before the engine began it
// (the time limit passed while it waited behind the engine's earlier
// calls): it was withdrawn, and nothing of it was sent.
lx_core::Error not_sent_error(const RequestCore& core, const StrategyRequest& request) {
  if (core.flavour == RequestFlavour::Manager) return lx_core::Error(std::string(kManagerTimeout));
  return lx_core::Error("The " + strategy::request_subject(request) + " was not sent: it waited " +
                        seconds_text(core.timeout) +
                        " behind the strategy's earlier calls, which the engine serves one at a time");
}

// The answer to a request that may reach an exchange and had not begun when
// the run stopped: it is not sent.
lx_core::Res<StrategyResponse> run_end_refusal(const StrategyRequest& request) {
  return strategy::refusal(request, "The " + strategy::request_subject(request) + " was not sent: the run has ended");
}

// Whether a request the engine has begun is waited for past the time limit:
// its outcome is the engine's to tell (a placement's own time-out says
// whether it was placed), for a second time limit at the most. The manager
// runtime's callers stop at the first.
bool waits_past_limit(const RequestCore& core) { return core.flavour == RequestFlavour::Runtime; }

// The error of a request the engine began and did not answer within both
// time limits.
lx_core::Error no_answer_error(const RequestCore& core, const StrategyRequest& request) {
  if (core.flavour == RequestFlavour::Manager) return lx_core::Error(std::string(kManagerTimeout));
  const std::string waited = seconds_text(2 * core.timeout);
  if (strategy::is_placement(request))
    return lx_core::Error("Outcome of " + strategy::request_subject(request) +
                          " is unknown: the engine gave no answer within " + waited +
                          "; the order may exist on the exchange");
  return lx_core::Error("The " + strategy::request_subject(request) + " got no answer within " + waited);
}

void log_answered(const RequestCore& core, const strategy::Uuid& id) {
  if (lx_core::log::enabled(lx_core::log::Level::Debug, core.target))
    LX_DEBUG(core.target, "Received response for " + id_text(id));
}

Async<StrategyResponse> wait_for_answer(std::shared_ptr<RequestCore> core, lx_core::sync::BroadcastReceiver<StrategyResponse> rx,
                                        StrategyRequest request) {
  const strategy::Uuid id = strategy::request_id(request);
  asio::steady_timer timer(co_await asio::this_coro::executor, core->timeout);
  bool past_limit = false;
  for (;;) {
    auto got = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || rx.recv());
    const bool manager = core->flavour == RequestFlavour::Manager;
    if (got.index() == 0) {
      // The caller gave up (its task was cancelled): withdrawn as it returns.
      if (std::get<0>(std::get<0>(got)) == asio::error::operation_aborted) co_return lx_core::fail("cancelled");
      if (past_limit) co_return lx_core::Err<lx_core::Error>{no_answer_error(*core, request)};
      if (withdraw(*core, id)) co_return lx_core::Err<lx_core::Error>{not_sent_error(*core, request)};
      if (!waits_past_limit(*core)) co_return lx_core::Err<lx_core::Error>{no_answer_error(*core, request)};
      past_limit = true;
      timer.expires_after(core->timeout);
      continue;
    }
    auto& r = std::get<1>(got);
    if (!r) {
      if (r.error().kind == trader::RecvError::Kind::Lagged) {
        const std::string lagged = manager ? "channel lagged by " + std::to_string(r.error().skipped)
                                           : "Lagged(" + std::to_string(r.error().skipped) + ")";
        // Its answer may be among those lost: not begun yet, it is not sent.
        if (!manager && withdraw(*core, id))
          co_return lx_core::fail("The " + strategy::request_subject(request) +
                                  " was not sent: the engine's answers came faster than they were read (" + lagged +
                                  ")");
        co_return lx_core::fail(lagged);
      }
      // Closed: the request task, the only sender, has ended.
      co_return lx_core::Err<lx_core::Error>{engine_shut_down_error(*core)};
    }
    if (strategy::response_id(*r) == id) {
      log_answered(*core, id);
      co_return std::move(*r);
    }
  }
}

}  // namespace

namespace {
// What marks the error of a run that has ended.
struct RunEnded {};
}  // namespace

lx_core::Error run_ended_error() { return lx_core::Error::with_payload("the run has ended", RunEnded{}); }

namespace {

// The engine shuts down as its run ends (a Shutdown request ends the
// manager's, and with it the run): no fault to report either.
lx_core::Error engine_shut_down_error(const RequestCore& core) {
  if (core.flavour == RequestFlavour::Manager)
    return lx_core::Error::with_payload(
        "channel closed: the manager runtime's strategy engine has shut down (a Shutdown request ended it) and "
        "serves no more requests; connect a new ManagerRuntime to trade again",
        RunEnded{});
  return lx_core::Error::with_payload(
      "the run has ended: its strategy engine has shut down and serves no more requests; a StrategyTrader is "
      "served only while its run goes on, until start() returns",
      RunEnded{});
}

}  // namespace

bool is_run_ended(const lx_core::Error& error) { return error.downcast<RunEnded>() != nullptr; }

Async<StrategyResponse> StrategyRequestFn::operator()(StrategyRequest request) const {
  if (!core_) return [](StrategyRequest) -> Async<StrategyResponse> {
    co_return lx_core::fail("Closed");
  }(std::move(request));
  // An order update is the engine's own bookkeeping: it is taken as a
  // stopped run hands over the updates that waited (UpdateDrain).
  if (core_->run_ended && !is_request<strategy::request::HandleOrderUpdate>(request))
    return [](StrategyRequest) -> Async<StrategyResponse> {
      co_return lx_core::Err<lx_core::Error>{run_ended_error()};
    }(std::move(request));
  // Subscribed now, before anything is published.
  auto rx = core_->response_rx ? core_->response_rx->resubscribe() : lx_core::sync::BroadcastReceiver<StrategyResponse>{};
  return round_trip(core_, std::move(rx), std::move(request));
}

bool StrategyRequestFn::engine_ended() const {
  if (!core_ || !core_->cell) return false;
  std::lock_guard lock(core_->cell->mutex);
  return core_->cell->engine == nullptr;
}

void StrategyRequestFn::set_run_ended(bool ended) const {
  if (!core_) return;
  core_->run_ended = ended;
  if (core_->cell) core_->cell->stopped.store(ended, std::memory_order_release);
}

void StrategyRequestFn::end_engine() const {
  if (!core_) return;
  set_run_ended(true);
  // Straight onto the channel: the run-ended check of operator() would
  // refuse it.
  StrategyRequest request = strategy::request::Shutdown{new_request_id()};
  lx_core::sync::BroadcastSender<StrategyRequest> tx = core_->request_tx;
  (void)tx.send(std::move(request));
}

asio::awaitable<bool> engine_settled(std::shared_ptr<EngineCell> cell, std::chrono::milliseconds limit) {
  if (!cell) co_return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lock(cell->mutex);
      if (!cell->serving) co_return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    pause.expires_after(std::chrono::milliseconds(5));
    (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

namespace {

// The answer at once for `core`'s requests (see serve_in_place for `owned`).
//
// An order update that finds the engine serving requests taken directly is
// queued behind them and answered as taken: the engine handles it before
// anything the strategy asks afterwards, which queues behind it in turn. Its
// own outcome is logged as the round trip's would be.
std::optional<lx_core::Res<StrategyResponse>> answer_now(const std::shared_ptr<RequestCore>& core,
                                                         const StrategyRequest& request, StrategyRequest* owned) {
  if (core && core->run_ended && !is_request<strategy::request::HandleOrderUpdate>(request))
    return lx_core::Res<StrategyResponse>(lx_core::Err<lx_core::Error>{run_ended_error()});
  if (!core || !core->cell) return std::nullopt;
  auto now = serve_in_place(*core->cell, request, owned);
  const auto* update = std::get_if<strategy::request::HandleOrderUpdate>(&request);
  if (now || update == nullptr) return now;
  StrategyRequest queued = request;
  StrategyRequestFn::Done log_outcome = [](lx_core::Res<StrategyResponse> r) { (void)log_err(std::move(r)); };
  if (take_directly(core, queued, log_outcome, false))
    return lx_core::Res<StrategyResponse>(StrategyResponse(strategy::HandleOrderUpdateReply{update->id, Unit{}}));
  // The engine may have become free meanwhile.
  return serve_in_place(*core->cell, request, owned);
}

}  // namespace

std::optional<lx_core::Res<StrategyResponse>> StrategyRequestFn::try_now(const StrategyRequest& request) const {
  return answer_now(core_, request, nullptr);
}

std::optional<lx_core::Res<StrategyResponse>> StrategyRequestFn::try_now_taking(StrategyRequest& request) const {
  return answer_now(core_, request, &request);
}

// --------------------------------------------------------------- direct serving

// A request served directly: on the REST I/O thread, by the engine's direct
// runner, without the request channel. Its time limit runs from when it was
// taken; the runner touches it on the I/O thread only.
struct DirectRequest : std::enable_shared_from_this<DirectRequest> {
  std::shared_ptr<RequestCore> core;
  StrategyRequestFn::Done done;
  StrategyRequest request;  // served (taken) in its turn
  StrategyRequest kept;     // for the time-limit text
  std::uint64_t timer = 0;
  bool answered = false;
  bool past_limit = false;
  // Under the cell's mutex: the engine has begun it; it left the queue
  // unbegun, its caller having given up on it.
  bool begun = false;
  bool withdrawn = false;

  const strategy::Uuid& id() const noexcept { return strategy::request_id(kept); }

  void answer(lx_core::Res<StrategyResponse> r, bool timed_out) {
    if (std::exchange(answered, true)) return;
    if (!timed_out) lx_core::client::rest::io_thread::cancel(timer);
    if (r) log_answered(*core, id());
    done(std::move(r));
    done = nullptr;  // what the caller's answer holds goes with it
  }

  void arm(std::chrono::steady_clock::time_point at) {
    timer = lx_core::client::rest::io_thread::call_at(at, [self = shared_from_this()] { self->limit_passed(); });
  }

  // The time limit passed: one not begun yet is withdrawn, as in
  // wait_for_answer; one begun is waited for a second time limit.
  void limit_passed();
};

namespace {

// Answers `d` on the I/O thread, where it lives.
void answer_on_io(std::shared_ptr<DirectRequest> d, lx_core::Res<StrategyResponse> r) {
  asio::post(lx_core::client::rest::io_thread::executor(),
             [d = std::move(d), r = std::move(r)]() mutable { d->answer(std::move(r), false); });
}

// Takes the queued request `id` out of `cell`'s queue, withdrawn; none when
// it is not there (begun, answered, or never queued) or is the engine's own
// bookkeeping (an order update, a market update), which waits its turn
// whoever awaits it. `cell.mutex` held.
std::shared_ptr<DirectRequest> take_queued_locked(EngineCell& cell, const strategy::Uuid& id) {
  auto& queue = cell.direct_queue;
  const auto it = std::find_if(queue.begin(), queue.end(), [&id](const auto& d) { return d->id() == id; });
  if (it == queue.end() || !strategy::reaches_exchange((*it)->kept)) return nullptr;
  auto d = std::move(*it);
  queue.erase(it);
  d->withdrawn = true;
  return d;
}

// The first queued request to begin: refused (into `refused`) while the run
// stopped when it may reach an exchange. `cell.mutex` held.
std::shared_ptr<DirectRequest> next_queued_locked(EngineCell& cell, std::vector<std::shared_ptr<DirectRequest>>& refused) {
  while (!cell.direct_queue.empty()) {
    auto next = std::move(cell.direct_queue.front());
    cell.direct_queue.pop_front();
    if (next->withdrawn) continue;  // its caller has its answer
    if (cell.stopped.load(std::memory_order_acquire) && strategy::reaches_exchange(next->kept)) {
      refused.push_back(std::move(next));
      continue;
    }
    next->begun = true;
    return next;
  }
  return nullptr;
}

// Hands the free engine to the queued requests: the first of them, which the
// runner is to begin (the engine then held for it), or none. `cell.mutex`
// held, the engine not serving.
std::shared_ptr<DirectRequest> start_queue_locked(EngineCell& cell, std::vector<std::shared_ptr<DirectRequest>>& refused) {
  if (!cell.engine || cell.closing) return nullptr;
  auto first = next_queued_locked(cell, refused);
  if (first) {
    cell.serving = true;
    cell.direct = true;
  }
  return first;
}

asio::awaitable<void> serve_directly(std::shared_ptr<EngineCell> cell, std::shared_ptr<DirectRequest> d);

// What start_queue_locked decided, done once the lock is let go.
void run_queue(const std::shared_ptr<EngineCell>& cell, std::shared_ptr<DirectRequest> first,
               std::vector<std::shared_ptr<DirectRequest>>& refused) {
  for (auto& r : refused) {
    auto refusal = run_end_refusal(r->kept);
    answer_on_io(std::move(r), std::move(refusal));
  }
  refused.clear();
  if (first)
    asio::co_spawn(lx_core::client::rest::io_thread::executor(), serve_directly(cell, std::move(first)),
                   asio::detached);
}

}  // namespace

void DirectRequest::limit_passed() {
  if (answered) return;
  if (!past_limit) {
    bool not_sent = false;
    {
      std::lock_guard lock(core->cell->mutex);
      (void)take_queued_locked(*core->cell, id());
      not_sent = withdrawn;
    }
    if (not_sent) return answer(lx_core::Err<lx_core::Error>{not_sent_error(*core, kept)}, true);
    if (waits_past_limit(*core)) {
      past_limit = true;
      arm(std::chrono::steady_clock::now() + core->timeout);
      return;
    }
  }
  answer(lx_core::Err<lx_core::Error>{no_answer_error(*core, kept)}, true);
}

namespace {

// Withdraws the request `id` when the engine has not begun it: it leaves the
// request task's waiting set (the task then skips it) or the direct queue
// (answered, for nobody, on the I/O thread). Whether it did.
bool withdraw(const RequestCore& core, const strategy::Uuid& id) {
  if (!core.cell) return false;
  std::shared_ptr<DirectRequest> dropped;
  {
    std::lock_guard lock(core.cell->mutex);
    if (core.cell->waiting.erase(id) != 0) return true;
    dropped = take_queued_locked(*core.cell, id);
  }
  if (!dropped) return false;
  auto text = lx_core::Error("The " + strategy::request_subject(dropped->kept) +
                             " was not sent: its caller stopped waiting for it");
  answer_on_io(std::move(dropped), lx_core::Err<lx_core::Error>{std::move(text)});
  return true;
}

bool servable_directly(const StrategyRequest& request) {
  return !is_request<strategy::request::Shutdown>(request) && !is_request<strategy::request::ResyncDataMap>(request);
}

// The runner: serves `d`, then whatever queued behind it, one at a time,
// each answered as soon as it is served. It lets the engine go once the
// queue is empty, or after the request it served when the request task
// waits for its turn (which starts the runner again once it is done).
asio::awaitable<void> serve_directly(std::shared_ptr<EngineCell> cell, std::shared_ptr<DirectRequest> d) {
  for (;;) {
    if (lx_core::log::enabled(lx_core::log::Level::Debug, d->core->target))
      LX_DEBUG(d->core->target, "Received request " + id_text(d->id()) + ": the " + strategy::request_subject(d->kept));
    lx_core::Res<StrategyResponse> out = lx_core::fail("Strategy engine failed: no answer");
    try {
      auto served = co_await strategy::serve_request(*cell->engine, std::move(d->request));
      if (served) out = std::move(*served);
    } catch (const std::exception& e) {
      out = lx_core::fail(std::string("Strategy engine failed: ") + e.what());
    }
    d->answer(std::move(out), false);
    bool wake = false;
    std::vector<std::shared_ptr<DirectRequest>> refused;
    {
      std::lock_guard lock(cell->mutex);
      d.reset();
      wake = cell->task_waiting;
      if (!wake) d = next_queued_locked(*cell, refused);
      if (!d) {
        cell->direct = false;
        cell->serving = false;
      }
    }
    for (auto& r : refused) r->answer(run_end_refusal(r->kept), false);
    if (d) continue;
    if (wake) cell->idle.notify();
    co_return;
  }
}

// Takes `request` for direct serving; nothing, and `request` untouched, when
// it goes through the request task. `start_idle` (a strategy's call): taken
// whenever the engine serves (begun at once when it is free, else queued in
// its turn); otherwise (the engine's own requests) only while the runner
// holds the engine, to queue behind what it serves.
bool take_directly(const std::shared_ptr<RequestCore>& core, StrategyRequest& request, StrategyRequestFn::Done& done,
                   bool start_idle) {
  if (!core || !core->cell || core->cell->in_place || !servable_directly(request)) return false;
  auto cell = core->cell;
  auto d = std::make_shared<DirectRequest>();
  std::shared_ptr<DirectRequest> first;
  std::vector<std::shared_ptr<DirectRequest>> refused;
  {
    std::lock_guard lock(cell->mutex);
    if (!cell->engine || cell->closing || cell->stopped.load(std::memory_order_acquire)) return false;
    const bool idle = !cell->serving && !cell->task_waiting;
    if (!start_idle && (idle || !cell->direct || cell->task_waiting)) return false;
    d->core = core;
    d->done = std::move(done);
    d->kept = request;
    d->request = std::move(request);
    // Armed before anyone can answer it; the call holds the request.
    d->arm(std::chrono::steady_clock::now() + core->timeout);
    cell->direct_queue.push_back(d);
    if (idle) first = start_queue_locked(*cell, refused);
  }
  run_queue(cell, std::move(first), refused);
  return true;
}

}  // namespace

bool StrategyRequestFn::try_start(StrategyRequest& request, Done done) const {
  return take_directly(core_, request, done, true);
}

bool StrategyRequestFn::withdraw(const strategy::Uuid& id) const { return core_ && runtime::withdraw(*core_, id); }

// --------------------------------------------------------------- request task

namespace {

struct RequestTask {
  std::optional<RuntimeConfig> config;  // absent: the manager runtime's task
  lx_core::sync::BroadcastReceiver<StrategyRequest> rx;
  lx_core::sync::BroadcastSender<Unit> shutdown_tx;
  std::function<lx_core::Res<TopicMap>()> retrieve_data_map;
  std::function<lx_core::Res<Unit>(TopicMap, std::string)> replace_data_map_topic;
  std::function<lx_core::Res<Unit>(TopicMap, std::string)> replace_split_data_map_topic;
  lx_core::sync::BroadcastSender<StrategyResponse> response_tx;
  std::shared_ptr<EngineCell> cell;
  datasource::RestOptions rest;
  std::string_view target = kLogTarget;
  // The data-map gate of a live run: the strategy's map is read and
  // replaced between rows.
  std::shared_ptr<AsyncLock> gate;
  std::shared_ptr<LiveResync> live = std::make_shared<LiveResync>();
};

void publish(RequestTask& t, StrategyResponse response, std::string_view failure_prefix) {
  auto sent = t.response_tx.send(std::move(response));
  if (!sent) LX_ERROR(t.target, std::string(failure_prefix) + sent.error().to_string());
}

asio::awaitable<void> resync_one(RequestTask& t, strategy::request::ResyncDataMap req) {
  if (!t.config) {
    publish(t, resync_refused(req.id, "ResyncDataMap is not served by the manager runtime"),
            "Failed sending strategy response: ");
    co_return;
  }
  // The strategy that asked gets each refusal as its call's failure; the
  // log keeps them at debug level.
  if (!t.config->is_live()) {
    LX_DEBUG(kLogTarget, std::string(kNotLiveResync));
    publish(t, resync_refused(req.id, std::string(kNotLiveResync)), "Failed sending strategy response for resync: ");
    co_return;
  }
  auto fetched = co_await Runtime::retrieve_specific_resync(*t.config, req.topic, t.rest);
  lx_core::Res<Unit> outcome = Unit{};
  if (!fetched) {
    outcome = lx_core::fail("Failed to resync data_map: " + fetched.error().to_string());
  } else {
    // Named: GCC 12 destroys a temporary of a co_await expression twice.
    const AskedResyncCalls calls{t.retrieve_data_map, t.replace_data_map_topic, t.replace_split_data_map_topic};
    TopicMap rows = std::move(fetched).value();
    outcome = co_await place_asked_resync(*t.live, t.gate.get(), calls, req.topic, std::move(rows));
    if (outcome) LX_INFO(kLogTarget, "Successfully resync'd data!");
  }
  if (!outcome) {
    LX_DEBUG(kLogTarget, outcome.error().to_string());
    publish(t, resync_refused(req.id, outcome.error().to_string()), "Failed sending strategy response for resync: ");
    co_return;
  }
  publish(t, StrategyResponse(strategy::ResyncDataMapReply{req.id, Unit{}}),
          "Failed sending strategy response for resync: ");
}

// The request task's turn at the engine: waits while a request started
// directly holds it, then runs `take` under the cell's lock, the engine idle.
template <class Take>
asio::awaitable<void> once_idle(EngineCell& cell, Take take) {
  for (;;) {
    {
      std::lock_guard lock(cell.mutex);
      if (!cell.serving) {
        cell.task_waiting = false;
        take();
        co_return;
      }
      cell.task_waiting = true;
    }
    co_await cell.idle.wait();
  }
}

asio::awaitable<std::optional<StrategyResponse>> serve(RequestTask& t, StrategyRequest req) {
  if (t.cell->in_place) {
    lx_core::log::HoldRecords hold;  // as in serve_in_place
    std::lock_guard lock(t.cell->mutex);
    if (!t.cell->engine) co_return std::nullopt;
    try {
      co_return t.cell->serve_locked(std::move(req));
    } catch (const std::exception& e) {
      LX_ERROR(kLogTarget, std::string("Strategy engine failed: ") + e.what());
      co_return std::nullopt;
    }
  }
  // A request started directly may have the engine: it is waited for. Then,
  // under the lock its caller withdraws it under, it begins, or is skipped
  // (withdrawn: its caller has its answer), or refused (the run stopped).
  // The requests taken directly while it waited start once it is done.
  enum class Turn : std::uint8_t { Serve, Withdrawn, Refused };
  Turn turn = Turn::Serve;
  const bool withdrawable = strategy::reaches_exchange(req);
  std::shared_ptr<DirectRequest> queued;
  std::vector<std::shared_ptr<DirectRequest>> refused_queued;
  co_await once_idle(*t.cell, [&cell = *t.cell, &req, &turn, &queued, &refused_queued, withdrawable] {
    if (withdrawable) {
      if (cell.waiting.erase(strategy::request_id(req)) == 0) turn = Turn::Withdrawn;
      if (turn == Turn::Serve && cell.stopped.load(std::memory_order_acquire)) turn = Turn::Refused;
    }
    if (turn == Turn::Serve) cell.serving = true;
    else queued = start_queue_locked(cell, refused_queued);
  });
  if (turn != Turn::Serve) run_queue(t.cell, std::move(queued), refused_queued);
  if (turn == Turn::Withdrawn) co_return std::nullopt;
  if (turn == Turn::Refused) {
    auto refused = run_end_refusal(req);
    co_return std::move(refused).value();
  }
  struct Idle {
    const std::shared_ptr<EngineCell>& cell;
    ~Idle() {
      std::shared_ptr<DirectRequest> first;
      std::vector<std::shared_ptr<DirectRequest>> refused;
      {
        std::lock_guard lock(cell->mutex);
        cell->serving = false;
        first = start_queue_locked(*cell, refused);
      }
      run_queue(cell, std::move(first), refused);
    }
  } idle{t.cell};
  auto out = co_await strategy::serve_request(*t.cell->engine, std::move(req));
  co_return out;
}

asio::awaitable<void> request_task(std::shared_ptr<RequestTask> t) {
  for (;;) {
    auto got = co_await t->rx.recv();
    if (!got) {
      if (got.error().kind == trader::RecvError::Kind::Lagged) {
        LX_WARN(t->target, t->config ? "Lagging occured" : "Strategy request channel has lagged");
        continue;
      }
      LX_INFO(t->target, "Strategy request channel ReceiveClosed, shutting down...");
      (void)t->shutdown_tx.send(Unit{});
      break;
    }
    StrategyRequest req = std::move(got).value();
    if (is_request<strategy::request::Shutdown>(req)) {
      LX_INFO(t->target, "Strategy shutting down...");
      (void)t->shutdown_tx.send(Unit{});
      break;
    }
    if (auto* r = std::get_if<strategy::request::ResyncDataMap>(&req)) {
      // On its own: it may wait for the data map's gate, while the
      // strategy's other requests go on.
      asio::co_spawn(co_await asio::this_coro::executor,
                     [](std::shared_ptr<RequestTask> task, strategy::request::ResyncDataMap asked)
                         -> asio::awaitable<void> { co_await resync_one(*task, std::move(asked)); }(t, std::move(*r)),
                     asio::detached);
      continue;
    }
    if (lx_core::log::enabled(lx_core::log::Level::Debug, t->target))
      LX_DEBUG(t->target, "Received request " + id_text(strategy::request_id(req)) + ": the " +
                              strategy::request_subject(req));
    auto answer = co_await serve(*t, std::move(req));
    if (answer) publish(*t, std::move(*answer), "Failed sending strategy response: ");
  }
  // The engine (and its trader) ends with the task, once a request started
  // directly is done with it.
  std::unique_ptr<strategy::StatefulStrategy> engine;
  {
    std::lock_guard lock(t->cell->mutex);
    t->cell->closing = true;  // nothing more is started directly
  }
  std::deque<std::shared_ptr<DirectRequest>> left;
  co_await once_idle(*t->cell, [&engine, &left, &cell = *t->cell] {
    engine = std::move(cell.engine);
    cell.local = nullptr;
    cell.backtest = nullptr;
    left.swap(cell.direct_queue);
  });
  // What still waited for the engine gets its answer now: nothing serves it.
  const bool stopped = t->cell->stopped.load(std::memory_order_acquire);
  for (auto& d : left) {
    if (d->withdrawn) continue;
    auto answer = stopped && strategy::reaches_exchange(d->kept)
                      ? run_end_refusal(d->kept)
                      : lx_core::Res<StrategyResponse>(lx_core::Err<lx_core::Error>{engine_shut_down_error(*d->core)});
    answer_on_io(std::move(d), std::move(answer));
  }
}

}  // namespace

ServedEngine serve_engine(std::unique_ptr<strategy::StatefulStrategy> engine,
                          lx_core::sync::BroadcastSender<Unit> shutdown_tx, std::chrono::milliseconds timeout,
                          std::string_view target) {
  auto [req_tx, req_rx] = lx_core::sync::broadcast_channel<StrategyRequest>(kChannelCapacity);
  auto [resp_tx, resp_rx] = lx_core::sync::broadcast_channel<StrategyResponse>(kChannelCapacity);
  auto cell = std::make_shared<EngineCell>();
  cell->engine = std::move(engine);
  auto core = std::make_shared<RequestCore>();
  core->request_tx = req_tx;
  core->response_rx = std::move(resp_rx);
  core->response_rx->only_subscribes();
  core->cell = cell;
  core->timeout = timeout;
  core->flavour = RequestFlavour::Manager;
  core->target = target;
  auto task = std::make_shared<RequestTask>();
  task->rx = req_tx.subscribe();
  task->shutdown_tx = std::move(shutdown_tx);
  task->response_tx = std::move(resp_tx);
  task->cell = cell;
  task->target = target;
  asio::co_spawn(lx_core::runtime::executor(), request_task(std::move(task)), asio::detached);
  LX_INFO(target, "Spawned an async task for handling strategy requests");
  req_rx.only_subscribes();
  return ServedEngine{StrategyRequestFn(std::move(core)), std::move(req_rx), std::move(cell)};
}

namespace {

}  // namespace

lx_core::Res<std::vector<entities::ExchangeCredentials>> read_keys_file(const std::string& path,
                                                                        std::string_view open_failure_prefix,
                                                                        std::string_view target) {
  auto loaded = trader::load_exchange_keys(path);
  if (loaded) return std::move(loaded).value();
  // The caller's error reports it: the records are debug ones.
  const auto& e = loaded.error();
  using K = trader::KeysFileError::Kind;
  if (e.kind == K::Open) {
    // The caller learns which file it named, not only the system's text.
    std::string text = std::string(open_failure_prefix) + path + ": " + e.text;
    LX_DEBUG(target, text);
    return lx_core::fail(std::move(text));
  }
  if (e.kind == K::Parse) {
    LX_DEBUG(target, "Failed to parse exchange api-keys from user-inputed file: " + e.text);
  }
  return lx_core::fail(e.text);
}

namespace {

// --- construction -------------------------------------------------------------

lx_core::Res<std::vector<entities::ExchangeCredentials>> read_keys_file(const RuntimeConfig& config,
                                                                        const std::string& path) {
  return runtime::read_keys_file(path,
                                 config.mode() == RuntimeMode::Live
                                     ? "Failed to open exchange-keys file from provided path "
                                     : "Failed to open exchange api-keys file from provided path ",
                                 kLogTarget);
}

// The live engine: an exchange trader inside a LiveStrategy.
Async<std::unique_ptr<strategy::StatefulStrategy>> default_live_engine(std::shared_ptr<LiveEngineInputs> in,
                                                                      trader::exchange_trader::Seams seams) {
  trader::exchange_trader::LiveInputs li{in->params.candle_topics, in->params.active_order_interval,
                                         in->params.exchange_keys_path, in->environments};
  auto made = co_await trader::ExchangeTrader::data_aggregator_new(in->credentials, std::move(li), in->cache,
                                                                   std::move(in->order_refresh), std::move(seams));
  if (!made) co_return lx_core::Err<lx_core::Error>{made.error()};
  strategy::LiveStrategyBuilder builder;
  builder.params(in->params).trader(std::move(made).value());
  auto engine = co_await builder.build();
  if (!engine) co_return lx_core::Err<lx_core::Error>{engine.error()};
  std::unique_ptr<strategy::StatefulStrategy> out = std::move(engine).value();
  co_return out;
}

trader::KeysEnvironment keys_environment(const RuntimeConfig& config) {
  if (config.mode() == RuntimeMode::Live) return trader::KeysEnvironment::Mainnet;
  if (config.mode() == RuntimeMode::LiveTestnet) return trader::KeysEnvironment::NotMainnet;
  return trader::KeysEnvironment::Any;
}

lx_core::Res<Unit> check_environments(const RuntimeConfig& config,
                                      const std::vector<entities::ExchangeCredentials>& creds) {
  const auto rule = keys_environment(config);
  for (std::size_t i = 0; i < creds.size(); ++i) {
    const auto& c = creds[i];
    if (auto conflict = trader::environment_conflict(rule, c.environment())) {
      LX_DEBUG(kLogTarget, *conflict);
      const bool live = config.mode() == RuntimeMode::Live;
      return lx_core::fail("Conflicting environment in retrieved api keys: entry " + std::to_string(i + 1) + " (" +
                           std::string(entities::to_string(c.exchange())) + ") is for " +
                           std::string(entities::to_string(c.environment())) + ", and a " +
                           (live ? "Live run takes mainnet entries only" : "LiveTestnet run takes testnet and demo entries only"));
    }
  }
  return Unit{};
}

template <class T>
lx_core::Res<T> run_now(asio::awaitable<lx_core::Res<T>> op) {
  asio::io_context io;
  std::optional<lx_core::Res<T>> out;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, lx_core::Res<T> r) {
    if (e) {
      out.emplace(lx_core::fail("unexpected failure"));
      return;
    }
    out.emplace(std::move(r));
  });
  io.run();
  if (!out) return lx_core::fail("unfinished operation");
  return std::move(*out);
}

}  // namespace

Runtime::Runtime(std::shared_ptr<RuntimeState> state, bool owner) : state_(std::move(state)), owner_(owner) {}

Runtime::~Runtime() {
  if (!owner_) return;
  {
    std::lock_guard lock(state_->runs_mutex);
    state_->let_go = true;
    if (state_->runs == 0) return;
  }
  // Nobody can stop a run whose runtime is gone: its engine shuts down,
  // which ends the run (it holds the state until then).
  LX_INFO(kLogTarget, "The runtime was destroyed during its run; shutting its engine down");
  asio::co_spawn(
      lx_core::runtime::executor(),
      [](StrategyRequestFn fn) -> asio::awaitable<void> {
        StrategyRequest request = strategy::request::Shutdown{new_request_id()};
        (void)co_await fn(std::move(request));
      }(state_->request_fn),
      asio::detached);
}

void Runtime::let_go() {
  // Dropped here, outside the lock.
  trader::exchange_trader::OrderStreams streams;
  std::optional<trader::OrderUpdateReceiver> updates;
  std::optional<trader::ActiveOrderReceiver> active;
  trader::SignalSender refresh;
  std::shared_ptr<EngineCell> engine;
  {
    std::lock_guard lock(state_->runs_mutex);
    state_->let_go = true;
    // A run going on holds the state, and lets go of it as it ends.
    if (state_->runs == 0) {
      streams = std::move(state_->order_streams);
      updates.swap(state_->order_update_rx);
      active.swap(state_->active_order_rx);
      refresh = std::move(state_->refresh);
      engine = std::move(state_->engine);
    }
  }
  state_->request_fn.end_engine();
}

const RuntimeConfig& Runtime::config() const noexcept { return state_->config; }
const RuntimeHandler& Runtime::handler() const noexcept { return state_->handler; }
const StrategyRequestFn& Runtime::strategy_request_fn() const noexcept { return state_->request_fn; }
const RuntimeOptions& Runtime::options() const noexcept { return state_->options; }
bool Runtime::has_order_update_rx() const noexcept { return state_->order_update_rx.has_value(); }
bool Runtime::has_active_order_rx() const noexcept { return state_->active_order_rx.has_value(); }

Async<std::shared_ptr<Runtime>> Runtime::create(RuntimeConfig config, RuntimeHandler handler,
                                                RuntimeOptions options) {
  auto [req_tx, req_rx] = lx_core::sync::broadcast_channel<StrategyRequest>(kChannelCapacity);
  auto [resp_tx, resp_rx] = lx_core::sync::broadcast_channel<StrategyResponse>(kChannelCapacity);
  auto cache = lx_core::cache::make_in_memory_cache(1000);
  auto [shutdown_tx, shutdown_rx] = lx_core::sync::broadcast_channel<Unit>(1);
  auto [refresh_tx, refresh_rx] = trader::signal_channel();

  auto state = std::make_shared<RuntimeState>(config, std::move(handler), std::move(options));
  auto cell = std::make_shared<EngineCell>();

  if (const auto* bt = config.backtest_params()) {
    trader::local_trader::LocalTraderParams tp;
    // The trader's pairs and markets in one order whatever the list's.
    tp.candle_topics = in_moment_order(bt->candle_topics);
    tp.start_date = bt->start_date;
    tp.initial_capital = bt->initial_capital;
    auto made = trader::local_trader::LocalTrader::create(std::move(tp));
    if (!made) co_return lx_core::Err<lx_core::Error>{made.error()};
    std::unique_ptr<trader::local_trader::LocalTrader> local = std::move(made).value();
    auto updates = co_await local->subscribe_order_update(std::move(refresh_tx));
    if (!updates) co_return lx_core::Err<lx_core::Error>{updates.error()};
    state->order_update_rx = std::move(updates).value();
    state->order_update_rx->only_subscribes();
    auto active = co_await local->subscribe_active_order_interval();
    if (!active) co_return lx_core::Err<lx_core::Error>{active.error()};
    state->active_order_rx = std::move(active).value();
    state->active_order_rx->only_subscribes();
    auto* local_ptr = local.get();
    strategy::BacktestStrategyBuilder builder;
    builder.params(*bt).trader(std::move(local));
    auto engine = co_await builder.build();
    if (!engine) co_return lx_core::Err<lx_core::Error>{engine.error()};
    cell->backtest = engine->get();
    cell->engine = std::move(engine).value();
    cell->local = local_ptr;
    cell->in_place = true;
  } else if (config.mode() == RuntimeMode::Paper) {
    co_return lx_core::fail("Paper is currently not supported");
  } else {
    const LiveStrategyParams& lp = *config.live_params();
    std::vector<entities::ExchangeCredentials> creds;
    if (lp.exchange_keys_path) {
      auto read = read_keys_file(config, *lp.exchange_keys_path);
      if (!read) co_return lx_core::Err<lx_core::Error>{read.error()};
      creds = std::move(read).value();
    }
    if (auto ok = check_environments(config, creds); !ok) co_return lx_core::Err<lx_core::Error>{ok.error()};
    for (const auto& t : lp.candle_topics) {
      if (!detail::candle_pair(t))
        co_return lx_core::fail("Invalid candle topic " + t +
                                ": candle topics are validated by the Python configuration layer");
    }
    auto inputs = std::make_shared<LiveEngineInputs>(
        LiveEngineInputs{creds, lp, std::move(refresh_rx), cache, keys_environment(config)});
    // (No conditional expression around the awaits: GCC 12 miscompiles it.)
    LiveEngineFactory make_engine = state->options.live_engine;
    if (!make_engine)
      make_engine = [seams = state->options.trader_seams](std::shared_ptr<LiveEngineInputs> in) {
        return default_live_engine(std::move(in), seams);
      };
    auto engine = co_await make_engine(inputs);
    if (!engine) co_return lx_core::Err<lx_core::Error>{engine.error()};
    std::unique_ptr<strategy::StatefulStrategy> eng = std::move(engine).value();
    // A keys file is watched for the whole run, so a configured one (even
    // an empty list) gets the subscriptions.
    if (lp.exchange_keys_path) {
      state->refresh = refresh_tx;
      auto updates = co_await eng->trader_mut().subscribe_order_update(std::move(refresh_tx));
      if (!updates) co_return lx_core::Err<lx_core::Error>{updates.error()};
      state->order_update_rx = std::move(updates).value();
      state->order_update_rx->only_subscribes();
      auto active = co_await eng->trader_mut().subscribe_active_order_interval();
      if (!active) co_return lx_core::Err<lx_core::Error>{active.error()};
      state->active_order_rx = std::move(active).value();
      state->active_order_rx->only_subscribes();
      if (const auto* live_trader = dynamic_cast<const trader::ExchangeTrader*>(&eng->trader_mut()))
        state->order_streams = live_trader->order_streams();
    }
    cell->engine = std::move(eng);
  }

  auto init = co_await cell->engine->init();
  if (!init) co_return lx_core::Err<lx_core::Error>{init.error()};

  auto core = std::make_shared<RequestCore>();
  core->request_tx = req_tx;
  // A receiver, not a sender: the response channel closes with the request
  // task, and a request waiting then fails at once.
  core->response_rx = std::move(resp_rx);
  core->response_rx->only_subscribes();
  core->cell = cell;
  core->timeout = state->options.limits.request_timeout;
  state->request_fn = StrategyRequestFn(core);

  auto task = std::make_shared<RequestTask>(RequestTask{
      config, req_tx.subscribe(), shutdown_tx, state->handler.retrieve_data_map,
      state->handler.replace_data_map_topic, state->handler.replace_split_data_map_topic, resp_tx, cell,
      state->options.rest});
  task->gate = state->data_map_lock;
  task->live = state->live_resync;
  asio::co_spawn(lx_core::runtime::executor(), request_task(std::move(task)), asio::detached);
  LX_INFO(kLogTarget, "Spawned an async task for handling strategy requests");

  state->shutdown_rx = std::make_shared<ShutdownRx>();
  state->shutdown_rx->rx = std::move(shutdown_rx);
  (void)state->shutdown_rx->lock.try_send(boost::system::error_code{});
  state->strategy_req_rx = std::move(req_rx);
  state->strategy_req_rx.only_subscribes();
  state->engine = cell;
  co_return std::shared_ptr<Runtime>(new Runtime(std::move(state)));
}

// --------------------------------------------------------------- requests

Async<Unit> Runtime::shutdown() const {
  StrategyRequest request = strategy::request::Shutdown{new_request_id()};
  auto r = co_await state_->request_fn(std::move(request));
  if (!r) co_return lx_core::Err<lx_core::Error>{r.error()};
  co_return Unit{};
}

void Runtime::stop_playback() noexcept { state_->playback_stopped.store(true, std::memory_order_relaxed); }

bool Runtime::interrupt() {
  std::lock_guard lock(state_->runs_mutex);
  if (!state_->run_interrupt) return false;
  (void)state_->run_interrupt->send(Unit{});
  return true;
}

Async<Unit> Runtime::strategy_update(Row update, entities::Exchange exchange, entities::CurrencyPair symbol) const {
  StrategyRequest request = strategy::request::Update{new_request_id(), std::move(update), exchange, std::move(symbol)};
  auto r = co_await state_->request_fn(std::move(request));
  if (!r) co_return lx_core::Err<lx_core::Error>{r.error()};
  co_return Unit{};
}

namespace {
lx_core::Res<Performance> performance_of(StrategyResponse response) {
  auto* reply = std::get_if<strategy::WriteBacktestResultReply>(&response);
  if (reply == nullptr) return lx_core::fail("Unexpected answer to WriteBacktestResult");
  if (!reply->outcome) return lx_core::fail(reply->outcome.error());
  return std::move(reply->outcome).value();
}
}  // namespace

Async<Performance> Runtime::write_backtest_result() const {
  StrategyRequest request = strategy::request::WriteBacktestResult{new_request_id()};
  auto r = co_await state_->request_fn(std::move(request));
  if (!r) co_return lx_core::Err<lx_core::Error>{r.error()};
  co_return performance_of(std::move(r).value());
}

}  // namespace orvane::runtime
