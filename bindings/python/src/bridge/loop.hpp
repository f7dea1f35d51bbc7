#pragma once
// Event-loop bindings: an asyncio event loop with a copy of the context that
// was current when it was captured. Python coroutines started by the engine
// run on a binding's loop, in its context.

#include <atomic>
#include <memory>

#include "bridge/gil.hpp"

namespace orvane::bindings::bridge {

struct LoopBinding {
  PyRef loop;
  PyRef context;
  // Set once the closed-loop warning has been given for this binding.
  mutable std::atomic<bool> warned_closed{false};
};

using BindingPtr = std::shared_ptr<const LoopBinding>;

// With the lock held: the loop running in this thread and a copy of the
// current context. Raises asyncio's RuntimeError when no loop is running.
BindingPtr capture_running_loop();

// With the lock held: the binding to schedule on. `captured` while its loop is
// open; once it is closed, `current` (the binding of the engine future Python
// is awaiting) or else the loop running in this thread, with one warning per
// captured binding. Raises when no open loop can be found.
BindingPtr resolve_loop(const BindingPtr& captured, const BindingPtr& current = nullptr);

bool loop_is_closed(const LoopBinding& binding);

// Wakes a loop from any thread without the interpreter lock and without a
// hand-over through the pool: an eventfd that the loop watches
// (loop.add_reader). Wake-ups before the loop reads it collapse into one.
class LoopWakeup {
 public:
  // Nothing when the system gives no eventfd.
  static std::shared_ptr<LoopWakeup> make();
  explicit LoopWakeup(int fd) noexcept : fd_(fd) {}
  ~LoopWakeup();
  LoopWakeup(const LoopWakeup&) = delete;
  LoopWakeup& operator=(const LoopWakeup&) = delete;

  // Open for as long as this object lives; the loop reads it (8 bytes,
  // non-blocking) to take the wake-ups, or calls take().
  int fd() const noexcept { return fd_; }
  void wake() const noexcept;
  // On the loop's side: takes the wake-ups that came (none waiting is fine).
  void take() const noexcept;

 private:
  int fd_;
};

}  // namespace orvane::bindings::bridge
