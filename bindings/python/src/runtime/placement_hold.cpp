/*
 * Numbers each placement as it begins and drops the number once its future is done; held()
 * compares the lowest number in flight with the caller's horizon. mutex_ guards the numbers and
 * the kept wakes. done() and restart() both finish in wake_all, which lets the hand-over look
 * again.
 */
#include "runtime/placement_hold.hpp"

#include <algorithm>
#include <utility>

namespace nb = nanobind;

namespace orvane::bindings::runtime {

void PlacementHold::hold_until_done(nb::handle future) noexcept {
  if (!on_done_) {
    try {
      // The weak pointer lets a future outlive this object without keeping it alive.
      on_done_ = bridge::PyRef::of(nb::cpp_function([weak = weak_from_this()](nb::handle f) {
        if (auto self = weak.lock()) self->done(f.ptr());
      }));
      add_done_callback_ = bridge::PyRef::steal(PyUnicode_InternFromString("add_done_callback"));
    } catch (nb::python_error& e) {
      e.restore();
    }
    if (!on_done_ || !add_done_callback_) {
      on_done_ = bridge::PyRef();
      PyErr_WriteUnraisable(future.ptr());
      return;
    }
  }
  {
    std::lock_guard lock(mutex_);
    placing_.insert(++begun_);
    numbers_[future.ptr()] = begun_;
  }
  PyObject* added = PyObject_CallMethodOneArg(future.ptr(), add_done_callback_.handle().ptr(), on_done_.handle().ptr());
  if (added == nullptr) {
    // The placement goes on without holding the updates back.
    PyErr_WriteUnraisable(future.ptr());
    // Takes the number registered above out again and wakes whoever began to wait for it
    // meanwhile.
    done(future.ptr());
    return;
  }
  Py_DECREF(added);
}

bool PlacementHold::held(std::uint64_t& horizon, const std::function<void()>& wake) {
  std::lock_guard lock(mutex_);
  if (horizon == 0) horizon = begun_;
  // With 1 and 2 in flight the horizon becomes 2; once both are done, a later placement 3 gives 3
  // <= 2, false, and the updates go through.
  const bool waits = !placing_.empty() && *placing_.begin() <= horizon;
  if (waits && wake) waiting_.push_back(wake);
  return waits;
}

bool PlacementHold::wake_when_done(const std::function<void()>& wake) {
  std::lock_guard lock(mutex_);
  if (placing_.empty()) return false;
  waiting_.push_back(wake);
  return true;
}

void PlacementHold::restart() {
  std::unique_lock lock(mutex_);
  placing_.clear();
  numbers_.clear();
  wake_all(lock);
}

void PlacementHold::done(PyObject* future) {
  std::unique_lock lock(mutex_);
  const auto it = numbers_.find(future);
  if (it == numbers_.end()) return;
  placing_.erase(it->second);
  numbers_.erase(it);
  wake_all(lock);
}

void PlacementHold::wake_all(std::unique_lock<std::mutex>& lock) {
  std::vector<std::function<void()>> wakes = std::move(waiting_);
  waiting_.clear();
  // A wake may call held(), which locks this same non-recursive mutex, so it must be free by now.
  lock.unlock();
  for (const auto& wake : wakes) wake();
}

}  // namespace orvane::bindings::runtime
