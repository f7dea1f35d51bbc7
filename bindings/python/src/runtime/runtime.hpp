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
#include <memory>
#include <mutex>
#include <string>

#include "orvane/runtime/runtime.hpp"
#include "runtime/handler.hpp"

namespace orvane::bindings::runtime {

inline constexpr const char* kWouldBlock = "operation would block";
inline constexpr const char* kStartLockText = "Failed to acquire mutex lock, Runtime.start() is called more than once: ";
inline constexpr const char* kSetParamLockText =
    "Failed to acquire mutex lock, Runtime.set_param() is called more than once: ";

// The runtime lock's flag: only ever tried, never waited for.
class TryLock {
 public:
  virtual ~TryLock() = default;
  bool try_lock() noexcept { return !held_.exchange(true); }
  void unlock() noexcept { held_.store(false); }
  bool locked() const noexcept { return held_.load(); }

 private:
  std::atomic<bool> held_{false};
};

// The core runtime of one connected Python Runtime and what belongs to it.
class RuntimeLock : public TryLock {
 public:
  RuntimeLock(std::shared_ptr<orvane::runtime::Runtime> core, std::shared_ptr<HandlerShared> handler)
      : core_(std::move(core)), handler_(std::move(handler)) {}
  // Stops the core runtime's request task.
  ~RuntimeLock() override;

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

// Tries the flag; on refusal logs "Exception: <text>operation would block"
// under "orvane::utils" and returns an empty guard.
LockGuard try_runtime_lock(const std::shared_ptr<TryLock>& lock, const char* failure_text);
// The message of a refused try.
std::string lock_failure(const char* failure_text);

// The time limit of on_candle_closed and on_datasource_interval.
std::chrono::milliseconds handler_timeout();

// The runtime slot of a Python runtime class: set once, by the first
// connect that completes.
template <class Lock>
class RuntimeSlot {
 public:
  std::shared_ptr<Lock> get() {
    std::lock_guard g(mutex_);
    return lock_;
  }
  // False when the slot was set already.
  bool set(std::shared_ptr<Lock> l) {
    std::lock_guard g(mutex_);
    if (lock_) return false;
    lock_ = std::move(l);
    return true;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<Lock> lock_;
};

// Refuses an argument that is not a str with a TypeError naming it.
void check_str(nanobind::handle value, const char* name);

// The message of a call that needs a connected runtime: contains "is_set".
[[noreturn]] void raise_not_connected(const char* class_name);

// With the lock held: registers Runtime in the module (once per process).
void init_runtime_module(nanobind::handle runtime_module);

}  // namespace orvane::bindings::runtime
