#pragma once
// A one-slot wake-up for one waiting coroutine: `notify` wakes the waiter, or
// the next one to wait when nobody waits yet; several notices before a wait
// collapse into one. The scheduler's machinery stays in notifier.cpp.

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace lx_core::sync {

class Notifier {
 public:
  Notifier();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void notify();
  // Completes at the next notice (at once when one is pending). When the
  // waiting coroutine is cancelled the wait ends early; callers re-check
  // whatever they wait for.
  boost::asio::awaitable<void> wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lx_core::sync
