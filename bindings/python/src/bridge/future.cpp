#include "bridge/future.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nanobind/stl/string.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bridge/at_import.hpp"
#include "lx_core/runtime/runtime.hpp"

namespace nb = nanobind;

namespace orvane::bindings::bridge {

namespace {

using OutcomeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, PyOutcome)>;

// Where the outcome goes once its waiter stopped waiting. A channel whose
// only waiting receive was cancelled refuses what is sent after (it takes
// itself as full), so an outcome sent then is held here instead.
struct LateOutcome {
  std::mutex mutex;
  bool abandoned = false;  // the waiter stopped waiting
  std::optional<PyOutcome> held;
  std::function<void(PyOutcome)> to;

  // By the waiter, once it stopped waiting: from now on the outcome goes to
  // `to`, one sent meanwhile at once.
  void abandon() {
    std::optional<PyOutcome> sent;
    {
      std::lock_guard lock(mutex);
      abandoned = true;
      sent.swap(held);
    }
    if (sent) to(std::move(*sent));
  }
};

// The sending end of a one-shot channel. Dropping it unsent closes the channel,
// which the waiting side reads as "no outcome".
class OutcomeSender {
 public:
  explicit OutcomeSender(std::shared_ptr<OutcomeChannel> channel, std::shared_ptr<LateOutcome> late = {})
      : channel_(std::move(channel)), late_(std::move(late)) {}
  OutcomeSender(const OutcomeSender&) = delete;
  OutcomeSender& operator=(const OutcomeSender&) = delete;
  ~OutcomeSender() {
    if (!sent_) channel_->close();
  }
  void send(PyOutcome outcome) {
    if (sent_) return;
    sent_ = true;
    if (!late_) {
      channel_->try_send(boost::system::error_code{}, std::move(outcome));
      return;
    }
    std::unique_lock lock(late_->mutex);
    if (late_->abandoned) {
      lock.unlock();
      late_->to(std::move(outcome));
      return;
    }
    // A refused send leaves `outcome` as it was.
    if (!channel_->try_send(boost::system::error_code{}, std::move(outcome))) late_->held.emplace(std::move(outcome));
  }
  // Closes the channel without an outcome.
  void close() {
    if (sent_) return;
    sent_ = true;
    channel_->close();
  }

 private:
  std::shared_ptr<OutcomeChannel> channel_;
  std::shared_ptr<LateOutcome> late_;
  bool sent_ = false;
};

// Completes an asyncio future on its loop's thread, unless it is already done
// (for example cancelled); then `over`, when it is a future.
void set_future_outcome(nb::handle future, bool ok, nb::handle value, nb::handle over) {
  if (!nb::cast<bool>(future.attr("done")())) {
    if (ok) {
      future.attr("set_result")(value);
    } else {
      future.attr("set_exception")(value);
    }
  }
  if (!over.is_none() && !nb::cast<bool>(over.attr("done")())) over.attr("set_result")(nb::none());
}

nb::object python_exception_of(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (nb::python_error& e) {
    return exception_object(e);
  } catch (const std::exception& e) {
    return nb::handle(PyExc_Exception)(e.what());
  } catch (...) {
    return nb::handle(PyExc_Exception)("unknown engine error");
  }
}

// The loop's callback that settles a future. The value may be None (a unit
// result), which must be let through.
const MadeAtImport g_set_future_outcome{[] {
  return nb::cpp_function(&set_future_outcome, nb::arg("future"), nb::arg("ok"), nb::arg("value").none(),
                          nb::arg("over").none())
      .release()
      .ptr();
}};


// The tasks the engine started that have not ended: orvane/_bridge/tasks.py.
const MadeAtImport g_hold{
    [] { return nb::object(nb::module_::import_("orvane._bridge.tasks").attr("hold")).release().ptr(); }};

const MadeAtImport g_done_name{[] { return PyUnicode_InternFromString("done"); }};
const MadeAtImport g_result_name{[] { return PyUnicode_InternFromString("set_result"); }};
const MadeAtImport g_exception_name{[] { return PyUnicode_InternFromString("set_exception"); }};

}  // namespace

namespace {

// The pending Python error as an exception instance carrying its traceback
// (a new reference; null when none is pending). Clears the error.
PyObject* take_pending_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return value;
}

}  // namespace

nb::object exception_object(nb::python_error& error) {
  error.restore();
  return nb::steal(take_pending_exception());
}

nb::object PyOutcome::value() const { return kind == Kind::Value ? object.object() : nb::none(); }

nb::object PyOutcome::exception() const {
  if (kind == Kind::Error) return object.object();
  return nb::module_::import_("asyncio").attr("CancelledError")();
}

std::string exception_text(nb::handle exception) {
  std::string out = nb::cast<std::string>(exception.type().attr("__qualname__"));
  PyObject* text = PyObject_Str(exception.ptr());
  const char* utf8 = text != nullptr ? PyUnicode_AsUTF8(text) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    out += ": <exception str() failed>";
  } else {
    out += ": ";
    out += utf8;
  }
  Py_XDECREF(text);
  return out;
}

std::string PyOutcome::error_text() const { return exception_text(exception()); }

void hold_until_done(nb::handle task) { (void)g_hold.get()(task); }

nb::handle task_holder() { return g_hold.get(); }

namespace {

// How often a watched wait looks whether its loop was closed.
constexpr std::chrono::milliseconds kClosedLoopLook{250};

// Closes `channel` without an outcome once `loop` is closed; ends as soon as
// the channel is gone (its wait is over).
asio::awaitable<void> watch_closed_loop(std::weak_ptr<OutcomeChannel> channel, PyRef loop) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kClosedLoopLook);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto open = channel.lock();
    if (!open) co_return;
    GilGuard gil;
    if (!gil) co_return;
    bool closed = true;
    try {
      closed = nb::cast<bool>(loop.handle().attr("is_closed")());
    } catch (nb::python_error&) {
      // Nothing to look at: taken for closed.
    }
    if (closed) {
      open->close();
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<PyOutcome> schedule_on_loop(const LoopBinding& binding, nb::handle awaitable,
                                            std::function<void(PyOutcome)> late, bool watch_closed) {
  auto channel = std::make_shared<OutcomeChannel>(lx_core::runtime::executor(), 1);
  std::shared_ptr<LateOutcome> late_outcome;
  if (late) {
    late_outcome = std::make_shared<LateOutcome>();
    late_outcome->to = std::move(late);
  }
  auto sender = std::make_shared<OutcomeSender>(channel, late_outcome);
  nb::object target = nb::borrow(awaitable);

  // Runs on the loop: wraps the awaitable in a task, held until it ends, and
  // sends its outcome when it ends. If ensure_future raises, the channel is
  // closed empty and the error goes on to the loop's exception handler.
  nb::object schedule = nb::cpp_function([sender, target]() {
    nb::object task;
    try {
      task = nb::module_::import_("asyncio").attr("ensure_future")(target);
      hold_until_done(task);
    } catch (...) {
      sender->close();
      throw;
    }
    task.attr("add_done_callback")(nb::cpp_function([sender](nb::handle t) {
      PyOutcome out;
      if (nb::cast<bool>(t.attr("cancelled")())) {
        out.kind = PyOutcome::Kind::Error;
        out.object = PyRef::of(nb::module_::import_("asyncio").attr("CancelledError")());
      } else if (nb::object exc = t.attr("exception")(); !exc.is_none()) {
        out.kind = PyOutcome::Kind::Error;
        out.object = PyRef::of(std::move(exc));
      } else {
        out.kind = PyOutcome::Kind::Value;
        out.object = PyRef::of(t.attr("result")());
      }
      sender->send(std::move(out));
    }));
  });
  target = nb::object();
  sender.reset();

  nb::dict kwargs;
  kwargs["context"] = binding.context.handle();
  binding.loop.handle().attr("call_soon_threadsafe")(*nb::make_tuple(schedule), **kwargs);
  schedule = nb::object();
  if (watch_closed)
    asio::co_spawn(lx_core::runtime::executor(),
                   watch_closed_loop(channel, PyRef::borrow(binding.loop.handle())), asio::detached);

  return [](std::shared_ptr<OutcomeChannel> ch, std::shared_ptr<LateOutcome> to) -> asio::awaitable<PyOutcome> {
    auto [ec, out] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return std::move(out);
    // The waiter stopped waiting; the task goes on, and its outcome, when it
    // comes, is the late one's.
    if (to && ec == asio::experimental::error::channel_cancelled) to->abandon();
    co_return PyOutcome{};
  }(std::move(channel), std::move(late_outcome));
}

asio::awaitable<PyOutcome> await_python(BindingPtr captured, BindingPtr current, std::shared_ptr<PyRef> awaitable) {
  std::optional<asio::awaitable<PyOutcome>> wait;
  PyOutcome failed;
  {
    GilGuard gil;
    if (!gil) co_return PyOutcome{};
    try {
      BindingPtr binding = resolve_loop(captured, current);
      wait.emplace(schedule_on_loop(*binding, awaitable->handle()));
    } catch (nb::python_error& e) {
      failed.kind = PyOutcome::Kind::Error;
      failed.object = PyRef::of(exception_object(e));
    }
    awaitable.reset();
  }
  if (!wait) co_return failed;
  co_return co_await std::move(*wait);
}

// ---------------------------------------------------------------- loop inboxes

void LoopInbox::deliver(lx_core::Job job) {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    first = queue_.empty();
    queue_.push_back(std::move(job));
  }
  // A queue that held something already has its wake-up on the way: the
  // loop reads the descriptor before it takes the queue.
  if (first) wakeup_->wake();
}

void LoopInbox::drain() {
  wakeup_->take();
  std::vector<lx_core::Job> jobs;
  {
    std::lock_guard lock(mutex_);
    jobs.swap(queue_);
  }
  for (auto& job : jobs) job();
}

namespace {

struct InboxEntry {
  std::shared_ptr<LoopInbox> inbox;  // null: the loop cannot watch one
  PyObject* watch = nullptr;         // weak reference to the loop; its callback forgets the entry
};

// Inboxes by loop; only touched with the lock held. An entry goes when its
// loop is destroyed, before another object can take the loop's address.
std::unordered_map<PyObject*, InboxEntry>& inboxes() {
  static auto* const map = new std::unordered_map<PyObject*, InboxEntry>();
  return *map;
}

std::shared_ptr<LoopInbox> watched_inbox(nb::handle loop) {
  std::shared_ptr<const LoopWakeup> wakeup = LoopWakeup::make();
  if (!wakeup) return nullptr;
  auto inbox = std::make_shared<LoopInbox>(wakeup);
  nb::object drain = nb::cpp_function([inbox] { inbox->drain(); });
  try {
    loop.attr("add_reader")(wakeup->fd(), drain);
  } catch (nb::python_error&) {
    return nullptr;  // the loop watches no descriptors (a proactor loop)
  }
  return inbox;
}

}  // namespace

std::shared_ptr<LoopInbox> loop_inbox(nb::handle loop) {
  auto& map = inboxes();
  if (auto it = map.find(loop.ptr()); it != map.end()) return it->second.inbox;
  const auto key = reinterpret_cast<std::uintptr_t>(loop.ptr());
  nb::object forget = nb::cpp_function([key](nb::handle) {
    auto& m = inboxes();
    auto it = m.find(reinterpret_cast<PyObject*>(key));
    if (it == m.end()) return;
    PyObject* watch = it->second.watch;
    m.erase(it);
    Py_XDECREF(watch);
  });
  PyObject* watch = PyWeakref_NewRef(loop.ptr(), forget.ptr());
  if (watch == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  auto inbox = watched_inbox(loop);
  map.emplace(loop.ptr(), InboxEntry{inbox, watch});
  return inbox;
}

bool settle_future(nb::handle future, PyObject* value) {
  PyObject* const done_name = g_done_name.get().ptr();
  PyObject* const result_name = g_result_name.get().ptr();
  PyObject* const exception_name = g_exception_name.get().ptr();
  PyObject* exc = nullptr;
  if (value == nullptr) {
    exc = take_pending_exception();
    if (exc == nullptr) {
      // A failure without an exception: an internal fault, reported as such.
      PyErr_SetString(PyExc_SystemError, "NULL object passed to Py_BuildValue");
      return false;
    }
  }
  PyObject* payload = value != nullptr ? value : exc;
  PyObject* done = PyObject_CallMethodNoArgs(future.ptr(), done_name);
  bool ok = done != nullptr;
  if (ok && done != Py_True) {
    PyObject* set = PyObject_CallMethodOneArg(future.ptr(), value != nullptr ? result_name : exception_name, payload);
    ok = set != nullptr;
    Py_XDECREF(set);
  }
  Py_XDECREF(done);
  Py_DECREF(payload);
  return ok;
}

namespace detail {

namespace {

// The states alive, for the exit hook. Never destroyed: states may end on
// engine threads while static objects are torn down at exit.
struct LiveStates {
  std::mutex mu;
  std::unordered_set<PyFutureState*> states;
};

LiveStates& live_states() {
  static auto* const live = new LiveStates();
  return *live;
}

// With the lock held: a list of what `items` holds (a copy); empty when it
// cannot be read.
nb::list list_of(nb::handle items) {
  PyObject* copy = PySequence_List(items.ptr());
  if (copy == nullptr) {
    PyErr_Clear();
    return nb::list();
  }
  return nb::steal<nb::list>(copy);
}

// With the lock held: takes the done callbacks off a future that will never
// be done. The task awaiting it is among them (its wake-up), and through it
// the task's frames and their locals (the runtime): the future itself may be
// held past the interpreter's end by what watches the call (the process's
// signal owner keeps its pending calls' futures), and would keep them too.
void drop_callbacks(nb::handle future) {
  try {
    if (nb::cast<bool>(future.attr("done")())) return;
    nb::object callbacks = nb::getattr(future, "_callbacks", nb::none());
    if (callbacks.is_none()) return;
    nb::object remove = future.attr("remove_done_callback");
    // A copy: a pure-Python future hands out its own list.
    for (nb::handle entry : list_of(callbacks)) {
      // (callback, context) pairs; a bare callback on older futures.
      remove(nb::isinstance<nb::tuple>(entry) ? nb::handle(entry[0]) : entry);
    }
  } catch (nb::python_error&) {
    // A future without the usual methods: left as it is.
  }
}

// The futures settled from engine calls' own ones: a weakref.WeakSet.
const MadeAtImport g_settled_from_calls{
    [] { return nb::object(nb::module_::import_("weakref").attr("WeakSet")()).release().ptr(); }};

// The tasks whose coroutines are closed at exit: a weakref.WeakSet.
const MadeAtImport g_closed_at_exit{
    [] { return nb::object(nb::module_::import_("weakref").attr("WeakSet")()).release().ptr(); }};

// With the lock held: whether the loop of `future` (a future or a task) still
// runs, on a thread of the program's that the interpreter's end stops where
// it stands (a daemon thread).
bool loop_runs(nb::handle future) {
  try {
    return nb::cast<bool>(future.attr("get_loop")().attr("is_running")());
  } catch (nb::python_error&) {
    return false;
  }
}

// With the lock held, at exit: takes the done callbacks off `future` unless
// its loop still runs (true is returned then, and it is left as it is).
bool let_go_unless_running(nb::handle future) {
  if (loop_runs(future)) return true;
  drop_callbacks(future);
  return false;
}

// With the lock held: closes the coroutine of `task` when it is suspended
// and its loop stopped (a loop another thread still runs goes on with it,
// and true is returned): what closing it raises is dropped, the program is
// over. The task, never done then, lets go of its done callbacks.
bool close_suspended(nb::handle task) {
  try {
    if (nb::cast<bool>(task.attr("done")())) return false;
    if (loop_runs(task)) return true;
    nb::object coroutine = task.attr("get_coro")();
    if (!PyCoro_CheckExact(coroutine.ptr())) return false;
    if (nb::getattr(coroutine, "cr_frame", nb::none()).is_none() || nb::cast<bool>(coroutine.attr("cr_running")))
      return false;
    coroutine.attr("close")();
  } catch (nb::python_error&) {
    return false;
  }
  drop_callbacks(task);
  return false;
}

// With the lock held, as the interpreter exits: no loop runs a call's outcome
// any more. A state's Python objects are touched only with the lock held, so
// none is in use meanwhile; `finish` then finds them gone.
void let_go_at_exit() {
  bool played_on = false;
  for (nb::handle task : list_of(g_closed_at_exit.get())) played_on |= close_suspended(task);
  for (nb::handle future : list_of(g_settled_from_calls.get())) played_on |= let_go_unless_running(future);
  auto& live = live_states();
  std::vector<PyRef> gone;
  std::vector<BindingPtr> bindings;
  {
    std::lock_guard lock(live.mu);
    for (PyFutureState* state : live.states) {
      gone.push_back(std::move(state->future));
      gone.push_back(std::move(state->over));
      bindings.push_back(std::move(state->binding));
    }
  }
  for (const PyRef& future : gone) {
    if (future) played_on |= let_go_unless_running(future.handle());
  }
  // A run still going on a loop of another thread (a daemon thread, which
  // the interpreter stops where it stands) holds its runtime to the end, as
  // that thread's frames hold all else: that is no leak of the module's,
  // and it is not reported as one.
  if (played_on) nb::set_leak_warnings(false);
}

const MadeAtImport g_exit_hook{[] {
  nb::module_::import_("atexit").attr("register")(nb::cpp_function(&let_go_at_exit));
  return nb::none().release().ptr();
}};

}  // namespace

PyFutureState::PyFutureState(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {
  std::lock_guard lock(live_states().mu);
  live_states().states.insert(this);
}

PyFutureState::~PyFutureState() {
  std::lock_guard lock(live_states().mu);
  live_states().states.erase(this);
}

std::shared_ptr<PyFutureState> make_future_state(bool over) {
  BindingPtr binding = capture_running_loop();
  auto state = std::make_shared<PyFutureState>(asio::make_strand(lx_core::runtime::executor()));
  state->binding = binding;
  state->future = PyRef::of(binding->loop.handle().attr("create_future")());
  if (over) state->over = PyRef::of(binding->loop.handle().attr("create_future")());
  std::weak_ptr<PyFutureState> weak = state;
  state->future.handle().attr("add_done_callback")(nb::cpp_function([weak](nb::handle future) {
    if (!nb::cast<bool>(future.attr("cancelled")())) return;
    if (auto s = weak.lock()) {
      asio::post(s->strand, [s] {
        if (!s->finished) s->cancel.emit(asio::cancellation_type::terminal);
      });
    }
  }));
  return state;
}

void finish(const std::shared_ptr<PyFutureState>& state, std::exception_ptr& error,
            const std::function<nb::object()>& make_result) noexcept {
  GilGuard gil;
  if (!gil) return;  // the interpreter is going away: nobody can await the future
  if (!state->binding) {  // let go as the interpreter exits
    error = nullptr;
    return;
  }
  try {
    bool ok = !error;
    nb::object payload;
    if (ok) {
      try {
        payload = make_result();
      } catch (...) {
        ok = false;
        error = std::current_exception();
      }
    }
    if (!ok) payload = python_exception_of(std::exchange(error, nullptr));
    nb::dict kwargs;
    kwargs["context"] = state->binding->context.handle();
    state->binding->loop.handle().attr("call_soon_threadsafe")(
        *nb::make_tuple(g_set_future_outcome.get(), state->future.handle(), ok, payload,
                        state->over ? state->over.handle() : nb::handle(Py_None)),
        **kwargs);
  } catch (nb::python_error&) {
    // The loop is closed: the future can no longer be awaited.
  } catch (...) {
  }
  error = nullptr;
  // The loop's callback holds the future now. Let go of it here, with the
  // lock: kept until the engine lets go of the state, a failed future's
  // exception (its traceback, the frames that awaited it and their locals)
  // could still be held when the interpreter exits, and never be released.
  // So with the loop the state was bound to: held past the exit, it would
  // keep the loop, and what the loop holds (a task's traceback reaching the
  // program's globals), from the collector.
  state->future = PyRef();
  state->over = PyRef();
  state->binding.reset();
}

}  // namespace detail

void drop_callbacks_at_exit(nb::handle future) { (void)detail::g_settled_from_calls.get().attr("add")(future); }

void close_at_exit(nb::handle task) { (void)detail::g_closed_at_exit.get().attr("add")(task); }

}  // namespace orvane::bindings::bridge
