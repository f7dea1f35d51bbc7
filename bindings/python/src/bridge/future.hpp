#pragma once
// The bridge between engine coroutines and asyncio.
//
// Engine → Python: `spawn_for_python` starts an engine coroutine on the
// process-wide pool at once and returns an asyncio future of the caller's
// running loop. The outcome is converted under the interpreter lock and set on
// the loop's own thread; cancelling the asyncio future cancels the coroutine at
// its next suspension point.
//
// An engine call that answers on an engine thread of its own accord hands its
// outcome to the loop through the loop's `LoopInbox`, without the lock.
//
// Python → engine: `await_python` schedules a Python awaitable on a binding's
// loop and gives the engine an awaitable that completes with its outcome. The
// engine never holds the interpreter lock while it waits.

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "bridge/gil.hpp"
#include "lx_core/runtime/labelled.hpp"
#include "bridge/loop.hpp"
#include "lx_core/utils/job.hpp"

namespace orvane::bindings::bridge {

namespace asio = boost::asio;

// What a Python awaitable ended with.
struct PyOutcome {
  enum class Kind { Value, Error, Closed };
  Kind kind = Kind::Closed;
  PyRef object;  // the result or the exception; empty for Closed

  bool ok() const noexcept { return kind == Kind::Value; }
  // With the lock held: the result (None when closed).
  nanobind::object value() const;
  // With the lock held: the exception; a new asyncio.CancelledError when the
  // outcome never arrived.
  nanobind::object exception() const;
  // With the lock held: "ExcType: text", or "ExcType: <exception str() failed>".
  std::string error_text() const;
};

// With the lock held: the exception object of a caught Python error (made a
// proper exception instance). Consumes `error`.
nanobind::object exception_object(nanobind::python_error& error);

// The Python text of an exception: its type's qualified name, ": " and str().
std::string exception_text(nanobind::handle exception);

// With the lock held: keeps `task` (an asyncio task) until it is done. An
// event loop holds its tasks by weak reference only: a task that awaits what
// nothing but itself refers to (an asyncio.Event it made, say) would
// otherwise be collected while it waits, never to end. Every task the engine
// starts is held so. Raises when the task refuses a done callback.
void hold_until_done(nanobind::handle task);

// The same as a Python callable, `hold(task) -> task`, for the module's own
// Python code (made when the module is imported).
nanobind::handle task_holder();

// With the lock held: schedules `awaitable` on the binding's loop (via
// call_soon_threadsafe, in the binding's context), as a task held until it is
// done, and returns the engine-side wait for its outcome. Raises when the loop refuses the call. The outcome is
// Closed when the loop never produced one (for example the object was not
// awaitable). Where the wait is cancelled before the outcome came, the
// outcome, once it comes, goes to `late` (on an engine thread, without the
// lock), when given.
// With `watch_closed`, the wait looks every quarter of a second whether the
// loop was closed meanwhile (a closed loop never runs what it held): then
// it ends with a Closed outcome.
asio::awaitable<PyOutcome> schedule_on_loop(const LoopBinding& binding, nanobind::handle awaitable,
                                            std::function<void(PyOutcome)> late = {}, bool watch_closed = false);

// From an engine thread: takes the lock, resolves the loop (`captured`, with
// the closed-loop fallback to `current`), schedules `awaitable` and waits for
// it. A failure to schedule is an Error outcome carrying that exception.
asio::awaitable<PyOutcome> await_python(BindingPtr captured, BindingPtr current, std::shared_ptr<PyRef> awaitable);

// Outcomes of engine calls on their way to a loop, handed over without the
// interpreter lock: a thread that has one queues it here, and the loop, woken
// through a file descriptor it watches, sets it under the lock on its own
// thread. One per loop; see loop_inbox.
class LoopInbox {
 public:
  explicit LoopInbox(std::shared_ptr<const LoopWakeup> wakeup) noexcept : wakeup_(std::move(wakeup)) {}

  // From any thread, without the lock: runs `job` on the loop's thread with
  // the lock held, the next time the loop runs. Jobs of a loop that never
  // runs again are dropped unrun.
  void deliver(lx_core::Job job);
  // On the loop's thread, with the lock held: runs what has arrived.
  void drain();

 private:
  std::shared_ptr<const LoopWakeup> wakeup_;
  std::mutex mutex_;
  std::vector<lx_core::Job> queue_;
};

// With the lock held: the inbox of `loop`, made and watched by the loop on
// first use; null when the loop cannot watch one (it has no add_reader, or
// takes no weak references), and its callers then go through call_soon_threadsafe.
std::shared_ptr<LoopInbox> loop_inbox(nanobind::handle loop);

// With the lock held: completes `future` with `value`, or, when `value` is
// null, with the pending Python error; nothing when it is done already
// (cancelled). Consumes `value`. False with a Python error set when setting
// failed.
bool settle_future(nanobind::handle future, PyObject* value);

// With the lock held: `future`, a future of the loop settled only from an
// engine call's own future (start()'s run future), is treated as the call's
// own as the interpreter exits (see make_future_state): still pending then,
// it can never be done, and its done callbacks are taken off. Held weakly.
void drop_callbacks_at_exit(nanobind::handle future);

// With the lock held: `task`, a task of the module's own Python that plays
// an engine call on its loop, has its coroutine closed as the interpreter
// exits when it is still suspended there: no loop runs it any more, and its
// `finally` clauses let go of what it holds (what watches it for Ctrl-C
// keeps it past the interpreter otherwise). Held weakly.
void close_at_exit(nanobind::handle task);

namespace detail {

struct PyFutureState {
  // Known to the exit hook until destroyed (see make_future_state).
  explicit PyFutureState(asio::strand<asio::any_io_executor> s);
  ~PyFutureState();
  PyFutureState(const PyFutureState&) = delete;
  PyFutureState& operator=(const PyFutureState&) = delete;
  BindingPtr binding;
  PyRef future;  // until finish() hands it to its loop
  PyRef over;    // when asked for: done once the coroutine has ended
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal cancel;
  bool finished = false;  // on the strand
};

// With the lock held: captures the running loop, makes the asyncio future and
// wires its cancellation to `state->cancel`; with `over`, the second future
// too. As the interpreter exits, the Python objects of a call still at work
// are let go (an exit hook, under the lock): its engine work can hand them
// to no loop any more, and held by the engine they would keep the loop, the
// task awaiting them and its frames (the runtime among their locals) past
// the interpreter.
std::shared_ptr<PyFutureState> make_future_state(bool over = false);

// On the strand, without the lock: hands the outcome to the loop. `error` set
// means failure; otherwise `make_result` builds the result under the lock.
// `error` is reset under the lock (it may hold a Python exception).
void finish(const std::shared_ptr<PyFutureState>& state, std::exception_ptr& error,
            const std::function<nanobind::object()>& make_result) noexcept;

template <class T, class Convert>
asio::awaitable<void> run_for_python(std::shared_ptr<PyFutureState> state, asio::awaitable<T> body, Convert convert) {
  std::exception_ptr error;
  if constexpr (std::is_void_v<T>) {
    (void)convert;
    try {
      co_await std::move(body);
    } catch (...) {
      error = std::current_exception();
    }
    state->finished = true;
    finish(state, error, [] { return nanobind::none(); });
  } else {
    std::optional<T> value;
    try {
      value.emplace(co_await std::move(body));
    } catch (...) {
      error = std::current_exception();
    }
    state->finished = true;
    finish(state, error, [&]() -> nanobind::object { return convert(std::move(*value)); });
  }
}

}  // namespace detail

// With the lock held. Runs the coroutine made by `make_body` (given the
// binding of the returned future, so that Python calls made on its behalf can
// fall back to that loop) and returns the asyncio future. `convert` turns the
// result into a Python object under the lock; a C++ exception becomes a Python
// `Exception` with its message, a Python error stays itself. Raises asyncio's
// RuntimeError when no loop is running. With `over` given, it is set to a
// second future of the loop, done once the coroutine has ended (its frames
// and what they held let go), also after a cancel of the first: whoever
// gives the call up can wait for it to be over.
template <class MakeBody, class Convert>
nanobind::object spawn_for_python(MakeBody make_body, Convert convert, nanobind::object* over = nullptr) {
  auto state = detail::make_future_state(over != nullptr);
  auto body = make_body(state->binding);
  nanobind::object future = state->future.object();
  if (over != nullptr) *over = state->over.object();
  auto strand = state->strand;
  auto slot = state->cancel.slot();
  // The spawned frames clear their cancellation slot, which lives in `state`,
  // after the completion handler has run: the handler keeps `state` and lets
  // it go on a later turn of the strand.
  // The work is of the run this thread writes for (none outside one).
  asio::co_spawn(lx_core::runtime::carrying_run(strand), detail::run_for_python(state, std::move(body), std::move(convert)),
                 asio::bind_cancellation_slot(
                     slot, asio::bind_executor(strand, [keep = state](std::exception_ptr) mutable {
                       auto on = keep->strand;
                       asio::post(on, [last = std::move(keep)] {});
                     })));
  return future;
}

// Same, for a coroutine that needs no binding, converting with nanobind::cast.
template <class T>
nanobind::object spawn_for_python(asio::awaitable<T> body) {
  auto shared = std::make_shared<asio::awaitable<T>>(std::move(body));
  return spawn_for_python([shared](const BindingPtr&) { return std::move(*shared); },
                          [](auto&& v) { return nanobind::cast(std::forward<decltype(v)>(v)); });
}

}  // namespace orvane::bindings::bridge
