#pragma once
// `orvane.runtime.Runtime`: connects a Python strategy to the core runtime,
// loads backtest data and runs it.
//
// The Python object holds a set-once slot. `connect` fills it with the
// runtime lock: the core runtime, the strategy's handler record and the
// backtest data of this runtime, behind a flag that is only ever tried,
// never waited for. `set_param`, `setup_backtest` and `start` take the flag
// for the whole of their work; a call that finds it taken fails at once.

#include <Python.h>

#include <nanobind/nanobind.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lx_core/sync/oneshot.hpp"
#include "orvane/runtime/runtime.hpp"
#include "runtime/handler.hpp"

namespace orvane::bindings::runtime {

// The lifecycle every Python runtime follows, named in its errors.
inline constexpr const char* kLifecycleRule = "connect once, start once per connect";

// The runtime lock's flag: only ever tried, never waited for. It knows which
// method holds it, and whether start() was called.
class TryLock {
 public:
  virtual ~TryLock() = default;
  // `method` ("start", "set_param", ...) names the holder in refusals.
  bool try_lock(const char* method) noexcept {
    if (held_.exchange(true)) return false;
    holder_.store(method);
    return true;
  }
  void unlock() noexcept { held_.store(false); }
  bool locked() const noexcept { return held_.load(); }
  const char* holder() const noexcept { return holder_.load(); }
  // False when start() was called before; undo_start gives back a start
  // whose run never began.
  bool begin_start() noexcept { return !started_.exchange(true); }
  bool started() const noexcept { return started_.load(); }
  void undo_start() noexcept { started_.store(false); }

 private:
  std::atomic<bool> held_{false};
  std::atomic<const char*> holder_{""};
  std::atomic<bool> started_{false};
};

// The core runtime of one connected Python Runtime and what belongs to it.
class RuntimeLock : public TryLock {
 public:
  RuntimeLock(std::shared_ptr<orvane::runtime::Runtime> core, std::shared_ptr<HandlerShared> handler)
      : core_(std::move(core)), handler_(std::move(handler)) {}
  // Lets go of the engine (let_go).
  ~RuntimeLock() override;

  // The run is over and the runtime runs no more (start once per connect):
  // lets go at once of its engine, connections, tasks and backtest data,
  // and cuts the traders handed to the strategy, which fail from then on
  // with "the run has ended" whatever the strategy keeps of them. The
  // strategy stays (set_param still reaches it).
  void let_go();

  const std::shared_ptr<orvane::runtime::Runtime>& core() const noexcept { return core_; }
  const std::shared_ptr<HandlerShared>& handler() const noexcept { return handler_; }

  // The backtest data loaded for this runtime (null before setup_backtest).
  std::shared_ptr<const orvane::runtime::BacktestData> data() const;
  // Keeps `data` unless data was stored before.
  void store_data(std::shared_ptr<const orvane::runtime::BacktestData> data);

 private:
  std::shared_ptr<orvane::runtime::Runtime> core_;
  std::shared_ptr<HandlerShared> handler_;
  mutable std::mutex data_mutex_;
  std::shared_ptr<const orvane::runtime::BacktestData> data_;
};

// Holds the flag of a runtime lock until destroyed (or released).
class LockGuard {
 public:
  LockGuard() = default;
  explicit LockGuard(std::shared_ptr<TryLock> lock) : lock_(std::move(lock)) {}
  LockGuard(LockGuard&& o) noexcept : lock_(std::move(o.lock_)) {}
  LockGuard& operator=(LockGuard&& o) noexcept {
    if (this != &o) {
      release();
      lock_ = std::move(o.lock_);
    }
    return *this;
  }
  ~LockGuard() { release(); }
  void release() noexcept {
    if (lock_) lock_->unlock();
    lock_.reset();
  }
  explicit operator bool() const noexcept { return lock_ != nullptr; }

 private:
  std::shared_ptr<TryLock> lock_;
};

// Tries the flag for `class_name`.`method`(); on refusal returns an empty
// guard, with the refusal in `refusal` (the caller raises it; the log has it
// as a debug record, "Exception: " and the refusal under "orvane::utils").
LockGuard try_runtime_lock(const std::shared_ptr<TryLock>& lock, const char* class_name, const char* method,
                           std::string* refusal = nullptr);
// try_runtime_lock, throwing the refusal as the awaitable's Exception.
LockGuard take_runtime_lock(const std::shared_ptr<TryLock>& lock, const char* class_name, const char* method);

// The time limit of on_candle_closed and on_datasource_interval.
std::chrono::milliseconds handler_timeout();
// The time limit of a trader call (Runtime and ManagerRuntime).
std::chrono::milliseconds request_timeout();

// Raises Python's Exception with `message` (lock held).
[[noreturn]] void raise_exception(const std::string& message);
// Fails an engine-side coroutine (no lock) so that Python sees
// `Exception(message)`: the exception is its report, and the log has it as
// a debug record only.
[[noreturn]] void fail_logged(const std::string& message);

// The runtime slot of a Python runtime class: set once, by the connect that
// completes; a second connect is refused while one runs or after one
// succeeded.
template <class Lock>
class RuntimeSlot {
 public:
  explicit RuntimeSlot(const char* class_name) : class_name_(class_name) {}
  std::shared_ptr<Lock> get() {
    std::lock_guard g(mutex_);
    return lock_;
  }
  // connect's call (lock held): raises the lifecycle's error unless the
  // slot is empty and no connect runs; marks a connect running.
  void begin_connect() {
    std::string refusal;
    {
      std::lock_guard g(mutex_);
      if (lock_ || connecting_) {
        refusal = std::string(class_name_) + ".connect() was called " +
                  (lock_ ? "on a " + std::string(class_name_) + " that is connected already"
                         : "while the first connect() of this " + std::string(class_name_) + " is still running") +
                  ": " + kLifecycleRule + "; create a new " + class_name_ + "() for another configuration";
      } else {
        connecting_ = true;
      }
    }
    if (!refusal.empty()) raise_exception(refusal);
  }
  // connect's body, as it ends: the runtime it made, or null when it failed
  // or was cancelled (a later connect may try again).
  void end_connect(std::shared_ptr<Lock> l) {
    std::lock_guard g(mutex_);
    connecting_ = false;
    if (!lock_) lock_ = std::move(l);
  }
  // Ends a connect's body on every path with what `made` holds by then.
  struct ConnectEnd {
    RuntimeSlot& slot;
    std::shared_ptr<Lock> made;
    ~ConnectEnd() { slot.end_connect(std::move(made)); }
  };
  // The call of `method` (lock held): the connected runtime, or the
  // lifecycle's error.
  std::shared_ptr<Lock> require(const char* method) {
    auto l = get();
    if (!l)
      raise_exception(std::string(class_name_) + "." + method + "() was called before " + class_name_ +
                      ".connect() completed: await connect() first (" + kLifecycleRule + ")");
    return l;
  }
  // start's call (lock held): the connected runtime, marked started, or the
  // lifecycle's error.
  std::shared_ptr<Lock> begin_start() {
    auto l = require("start");
    if (!l->begin_start())
      raise_exception(std::string(class_name_) + ".start() was called again: " + kLifecycleRule +
                      "; create a new " + class_name_ + "() and connect it for another run");
    return l;
  }

  // The cycle collector's view of the Python object holding this slot
  // (interpreter lock held). The strategy object the connected runtime holds
  // (and the loop it runs on, HandlerShared::traverse) is visited while the slot alone owns the runtime, that is while no call
  // of it is at work: then the strategy lives exactly as long as the slot's
  // runtime does, and a strategy that refers back to its runtime (an
  // attribute, its module's globals) makes a cycle the collector can free.
  // The runtime is shared only by calls made with the lock held, so it cannot
  // become shared while the collector runs. Once the interpreter has begun to
  // end, no engine thread enters Python again: a call still at work then (a
  // second Ctrl-C raised out of the loop while the first one's cancel is
  // delivered) uses the strategy no more, and the collector may free what
  // holds the runtime in the program's globals.
  int traverse(visitproc visit, void* arg) {
    std::lock_guard g(mutex_);
    if (!lock_ || (lock_.use_count() != 1 && bridge::interpreter_alive())) return 0;
    return lock_->handler()->traverse(visit, arg);
  }
  // Lets the runtime go, as the object's end would (lock held).
  void clear() {
    std::shared_ptr<Lock> gone;
    std::lock_guard g(mutex_);
    gone.swap(lock_);
  }

 private:
  const char* class_name_;
  std::mutex mutex_;
  std::shared_ptr<Lock> lock_;
  bool connecting_ = false;
};

// The collector's slots of a Python runtime class whose C++ object `Py` holds
// its RuntimeSlot as `slot` (see RuntimeSlot::traverse).
template <class Py>
int runtime_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  // Not yet constructed: holds nothing.
  if (!nanobind::inst_ready(self)) return 0;
  return nanobind::inst_ptr<Py>(self)->slot->traverse(visit, arg);
}

template <class Py>
int runtime_clear(PyObject* self) {
  if (nanobind::inst_ready(self)) nanobind::inst_ptr<Py>(self)->slot->clear();
  return 0;
}

template <class Py>
inline PyType_Slot runtime_gc_slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(&runtime_traverse<Py>)},
                                         {Py_tp_clear, reinterpret_cast<void*>(&runtime_clear<Py>)},
                                         {0, nullptr}};

// Refuses an argument that is not a str with a TypeError naming it.
void check_str(nanobind::handle value, const char* name);

// How a cancel of start() reaches the engine's run: `stop_engine` (for
// RunGate::future_of) stops the run awaited by `run_until_stopped` with
// `stopped`.
struct RunStop {
  lx_core::sync::OneShotReceiver<lx_core::Unit> stopped;
  std::function<void()> stop_engine;
};
RunStop make_run_stop();

// The end of a run that was not stopped: its Performance, or the text of
// its failure ("An error occurred while executing the runtime: " and its
// error), which `run_outcome_to_py` raises.
struct RunOutcome {
  std::optional<orvane::runtime::Performance> performance;
  std::string error;
};

// Awaits `run` until it ends or `stopped` is sent. A stop cancels the run,
// which winds itself up (its tasks and order streams end, the runtime's
// state is given back) before this completes, throwing "The run was
// cancelled".
boost::asio::awaitable<RunOutcome> run_until_stopped(orvane::runtime::Async<orvane::runtime::Performance> run,
                                                     lx_core::sync::OneShotReceiver<lx_core::Unit> stopped);

// With the lock held: the Performance of `outcome`, or its failure raised
// (raise_run_error) with the exception of the handler of `handler` that
// ended the run, if one did, as its cause.
nanobind::object run_outcome_to_py(RunOutcome outcome, const std::weak_ptr<HandlerShared>& handler);

// With the lock held: registers Runtime in the module (once per process).
void init_runtime_module(nanobind::handle runtime_module);

}  // namespace orvane::bindings::runtime
