/*
 * Grants a read-write lock in arrival order: a caller takes it at once when its state allows and
 * nobody queues, otherwise it queues a waiter and sleeps on that waiter's own notifier. An unlock
 * hands the lock on under the mutex, so a coroutine woken by a grant already holds it and need not
 * compete again.
 */
#include "lx_core/sync/rw_lock.hpp"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "lx_core/sync/notifier.hpp"

namespace lx_core::sync {

struct RwGate::Waiter {
  explicit Waiter(bool e) : exclusive(e) {}
  bool exclusive;
  bool granted = false;  // under the gate's mutex
  Notifier wake;
};

// Call with mutex_ held. With R, R, W queued on a free lock, both readers are granted and W stops
// the loop until readers_ is back to 0.
void RwGate::grant_locked() {
  while (!queue_.empty()) {
    auto& w = queue_.front();
    if (w->exclusive) {
      if (writer_ || readers_ > 0) return;
      writer_ = true;
    } else {
      if (writer_) return;
      ++readers_;
    }
    w->granted = true;
    w->wake.notify();
    queue_.pop_front();
    if (writer_) return;
  }
}

boost::asio::awaitable<void> RwGate::wait_turn(bool exclusive) {
  auto waiter = std::make_shared<Waiter>(exclusive);
  {
    std::lock_guard g(mutex_);
    queue_.push_back(waiter);
    // The lock may have been released since the caller's try.
    grant_locked();
    if (waiter->granted) co_return;
  }
  co_await waiter->wake.wait();
  {
    std::lock_guard g(mutex_);
    // The flag decides, not the wake-up: a grant that came before a cancellation is already
    // counted in readers_ or writer_, so it must be kept.
    if (waiter->granted) co_return;
    // Woken without the lock: the wait was cancelled. Leave the queue and
    // let whoever stood behind go.
    std::erase(queue_, waiter);
    grant_locked();
  }
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

boost::asio::awaitable<void> RwGate::lock_shared() {
  if (try_lock_shared()) co_return;
  co_await wait_turn(false);
}

boost::asio::awaitable<void> RwGate::lock() {
  if (try_lock()) co_return;
  co_await wait_turn(true);
}

bool RwGate::try_lock_shared() {
  std::lock_guard g(mutex_);
  if (writer_ || !queue_.empty()) return false;
  ++readers_;
  return true;
}

bool RwGate::try_lock() {
  std::lock_guard g(mutex_);
  if (writer_ || readers_ > 0 || !queue_.empty()) return false;
  writer_ = true;
  return true;
}

void RwGate::unlock_shared() {
  std::lock_guard g(mutex_);
  if (readers_ > 0) --readers_;
  if (readers_ == 0) grant_locked();
}

void RwGate::unlock() {
  std::lock_guard g(mutex_);
  writer_ = false;
  grant_locked();
}

}  // namespace lx_core::sync
