/*
 * Callers enter at once under the mutex or queue a Waiter and suspend on its channel. Ownership is
 * handed over rather than competed for: whoever leaves last marks the front waiter as holder
 * before waking it, so no newcomer can slip in between. State changes happen under mutex_, and
 * signals go out after it is released.
 */
#include "lx_core/sync/async_lock.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lx_core::sync {

namespace asio = boost::asio;

struct AsyncLock::Waiter {
  explicit Waiter(const asio::any_io_executor& ex, bool guest) : signal(ex, 1), guest(guest) {}
  // Capacity 1 keeps a signal sent before the waiter starts receiving, so that wake-up is not
  // lost.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> signal;
  bool guest;                    // may come in as a guest
  std::optional<Entry> granted;  // set under the mutex
};

std::optional<AsyncLock::Entry> AsyncLock::enter_now_locked(bool guest) {
  if (guest && held_ && in_handler_) {
    ++guests_;
    return Entry::Guest;
  }
  // Requiring an empty queue stops a newcomer from overtaking earlier waiters.
  if (!held_ && guests_ == 0 && waiters_.empty()) {
    held_ = true;
    in_handler_ = false;
    return Entry::Holder;
  }
  return std::nullopt;
}

asio::awaitable<void> AsyncLock::lock() {
  {
    std::lock_guard g(mutex_);
    if (enter_now_locked(false)) co_return;
  }
  (void)co_await wait(false);
}

asio::awaitable<AsyncLock::Entry> AsyncLock::enter_asked() {
  {
    std::lock_guard g(mutex_);
    if (const auto entry = enter_now_locked(true)) co_return *entry;
  }
  auto entry = co_await wait(true);
  co_return entry;
}

asio::awaitable<AsyncLock::Entry> AsyncLock::wait(bool guest) {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, guest);
  {
    std::lock_guard g(mutex_);
    // The lock may have been let go, or its holder begun a handler, since
    // the caller looked: then no one would wake this waiter.
    if (const auto entry = enter_now_locked(guest)) co_return *entry;
    waiters_.push_back(waiter);
  }
  try {
    co_await waiter->signal.async_receive(asio::use_awaitable);
  } catch (...) {
    // Given up: what was granted meanwhile is given back.
    std::optional<Entry> granted;
    {
      std::lock_guard g(mutex_);
      granted = waiter->granted;
      if (!granted) std::erase(waiters_, waiter);
    }
    // A grant can race with cancellation; keeping it would leave the lock held by nobody, so
    // leave() passes it on.
    if (granted) leave(*granted);
    throw;
  }
  std::lock_guard g(mutex_);
  co_return *waiter->granted;
}

void AsyncLock::handler_started() {
  Woken woken;
  {
    std::lock_guard g(mutex_);
    if (!held_) return;
    in_handler_ = true;
    // Guests are pulled from anywhere in the queue; the others keep their order.
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (!(*it)->guest) {
        ++it;
        continue;
      }
      (*it)->granted = Entry::Guest;
      ++guests_;
      woken.push_back(std::move(*it));
      it = waiters_.erase(it);
    }
  }
  wake(woken);
}

void AsyncLock::leave(Entry entry) {
  Woken woken;
  {
    std::lock_guard g(mutex_);
    if (entry == Entry::Holder) {
      held_ = false;
      in_handler_ = false;
    } else if (guests_ > 0) {
      --guests_;
    }
    grant_locked(woken);
  }
  wake(woken);
}

void AsyncLock::grant_locked(Woken& woken) {
  // Guests may outlast the holder: if it leaves with guests_ at 2, nothing is granted until the
  // second guest leaves and the count reaches 0.
  if (held_ || guests_ > 0 || waiters_.empty()) return;
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  next->granted = Entry::Holder;
  held_ = true;
  // The new holder admits guests only after its own handler_started().
  in_handler_ = false;
  woken.push_back(std::move(next));
}

void AsyncLock::wake(const Woken& woken) {
  for (const auto& w : woken) (void)w->signal.try_send(boost::system::error_code{});
}

}  // namespace lx_core::sync
