#pragma once
// An asynchronous lock of one holder at a time, in the order they came,
// whose holder may let guests in while it runs a section that may wait for
// one of them (a handler that asks for work needing the lock).

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace lx_core::sync {

// From the moment the holder says it runs such a section
// (`handler_started`) until it lets go, a guest (enter_asked) goes in
// without waiting; whoever comes next waits for the guests too. Free, a
// guest enters as the holder. A wait given up (cancelled) leaves the lock
// as it was.
class AsyncLock {
 public:
  enum class Entry { Holder, Guest };

  // Waits for the lock, as its holder.
  boost::asio::awaitable<void> lock();
  void unlock() { leave(Entry::Holder); }
  // The holder is running a handler now: guests may come in.
  void handler_started();
  // Enters as a guest: as the holder, or as a guest of a holder running a
  // handler; left with leave(entry).
  boost::asio::awaitable<Entry> enter_asked();
  void leave(Entry entry);

 private:
  struct Waiter;
  using Woken = std::vector<std::shared_ptr<Waiter>>;
  // Enters at once where the lock lets this caller in (a guest, where
  // `guest`, of a holder running a handler); under the mutex.
  std::optional<Entry> enter_now_locked(bool guest);
  // Joins the line, unless the lock lets the caller in by now.
  boost::asio::awaitable<Entry> wait(bool guest);
  // Grants the lock to the first waiter when it is free.
  void grant_locked(Woken& woken);
  static void wake(const Woken& woken);

  std::mutex mutex_;
  bool held_ = false;
  bool in_handler_ = false;
  int guests_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace lx_core::sync
