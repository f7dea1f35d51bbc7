/*
 * Passes values between coroutines by pairing a mutex-guarded shared state with a wake-up token.
 * Senders change the state and notify under its lock; a receiver's recv() polls with try_recv(),
 * suspends on its notifier only when the answer is Empty, then polls again. The state decides the
 * outcome and a wake-up is just a hint, so a spurious one costs one more poll. The end of the
 * sending side also wakes receivers, so that a suspended recv() can return Closed. Handles that
 * are default-made or moved from hold no state: their receivers read as Closed and their sends
 * fail.
 */
#pragma once
// Asynchronous channels of the runtime (internal): a broadcast channel whose
// receivers can wait, and a one-shot channel. Waiting is built on a
// one-slot notification channel per receiver, so a notice sent between a
// failed poll and the wait is never lost.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lx_core/runtime/runtime.hpp"
#include "lx_core/utils/result.hpp"
#include "orvane/trader/channel.hpp"

namespace orvane::runtime::detail {

using trader::RecvError;

// Wakes one waiter; extra wake-ups collapse into one.
class Notifier {
 public:
  Notifier() : ch_(lx_core::runtime::executor(), 1) {}
  // With room for one token, try_send fails when one is already stored, and that failure is
  // harmless. Three calls before any wait leave one token: the first wait returns at once, the
  // second suspends.
  void notify() { (void)ch_.try_send(boost::system::error_code{}); }
  // Errors are swallowed, so returning proves nothing about a value; callers must look at their
  // state again.
  boost::asio::awaitable<void> wait() {
    (void)co_await ch_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : ring(cap) {}
  std::mutex mutex;
  trader::detail::BroadcastRing<T> ring;
  // Live sender handles; at zero, receivers are told that no more values can come.
  std::size_t senders = 0;
  // One entry per live receiver, whether it is suspended or not, so the size doubles as the
  // receiver count.
  std::vector<std::shared_ptr<Notifier>> waiters;

  // The caller must hold `mutex`, which keeps the list from changing during the loop; notifying
  // never blocks.
  void notify_all_locked() {
    for (auto& w : waiters) w->notify();
  }
};

template <class T>
class AsyncReceiver;

template <class T>
class AsyncSender {
 public:
  AsyncSender() = default;
  explicit AsyncSender(std::shared_ptr<BroadcastState<T>> s) : s_(std::move(s)) { acquire(); }
  AsyncSender(const AsyncSender& o) : s_(o.s_) { acquire(); }
  // The moved handle's share of `senders` travels with the pointer, so no count changes and no
  // lock is needed.
  AsyncSender(AsyncSender&& o) noexcept : s_(std::move(o.s_)) {}
  // Taking the argument by value serves copy and move alike: after the swap, the old state leaves
  // with `o`, whose destructor gives up its count.
  AsyncSender& operator=(AsyncSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~AsyncSender() { reset(); }

  void reset() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mutex);
      // With two copies of a sender, dropping the first takes the count from 2 to 1 silently;
      // dropping the second reaches 0 and wakes every receiver to find the end.
      if (--s_->senders == 0) s_->notify_all_locked();
    }
    // Released after the lock's scope ends: this may be the last reference, and freeing the state
    // earlier would destroy a mutex still held.
    s_.reset();
  }

  // The number of receivers that will see the value; fails (giving the value
  // back) when there is none.
  lx_core::Result<std::size_t, trader::SendError<T>> send(T value) const {
    if (!s_) return lx_core::Err<trader::SendError<T>>{trader::SendError<T>{std::move(value)}};
    std::lock_guard lock(s_->mutex);
    if (s_->waiters.empty()) return lx_core::Err<trader::SendError<T>>{trader::SendError<T>{std::move(value)}};
    s_->ring.push(std::move(value));
    s_->notify_all_locked();
    return s_->waiters.size();
  }

  AsyncReceiver<T> subscribe() const { return AsyncReceiver<T>(s_); }
  std::size_t receiver_count() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mutex);
    return s_->waiters.size();
  }
  explicit operator bool() const noexcept { return s_ != nullptr; }

 private:
  void acquire() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    ++s_->senders;
  }
  std::shared_ptr<BroadcastState<T>> s_;
};

template <class T>
class AsyncReceiver {
 public:
  AsyncReceiver() = default;
  explicit AsyncReceiver(std::shared_ptr<BroadcastState<T>> s) : s_(std::move(s)) {
    if (!s_) return;
    notifier_ = std::make_shared<Notifier>();
    // Registering and reading the ring's end under one lock puts each send wholly before or wholly
    // after the subscription. Only values sent afterwards are seen.
    std::lock_guard lock(s_->mutex);
    s_->waiters.push_back(notifier_);
    next_ = s_->ring.end_now();
  }
  AsyncReceiver(const AsyncReceiver&) = delete;
  AsyncReceiver& operator=(const AsyncReceiver&) = delete;
  // The registered notifier moves along, so the entry in `waiters` stays valid, and the emptied
  // source's destructor does nothing.
  AsyncReceiver(AsyncReceiver&& o) noexcept
      : s_(std::move(o.s_)), notifier_(std::move(o.notifier_)), next_(o.next_) {}
  AsyncReceiver& operator=(AsyncReceiver&& o) noexcept {
    if (this != &o) {
      // The old registration must go first, or its entry would stay in `waiters` and keep counting
      // as a receiver.
      reset();
      s_ = std::move(o.s_);
      notifier_ = std::move(o.notifier_);
      next_ = o.next_;
    }
    return *this;
  }
  ~AsyncReceiver() { reset(); }

  void reset() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mutex);
      auto& w = s_->waiters;
      for (auto it = w.begin(); it != w.end(); ++it) {
        if (*it == notifier_) {
          w.erase(it);
          break;
        }
      }
    }
    s_.reset();
    notifier_.reset();
  }

  // Starts at the ring's present end, not at this receiver's position: values still unread here
  // are not seen by the new one.
  AsyncReceiver resubscribe() const { return AsyncReceiver(s_); }

  lx_core::Result<T, RecvError> try_recv() {
    if (!s_) return lx_core::Err<RecvError>{RecvError{RecvError::Kind::Closed, 0}};
    std::lock_guard lock(s_->mutex);
    return s_->ring.take(next_, s_->senders > 0);
  }

  // The next value, waiting for it; Closed or Lagged as errors.
  boost::asio::awaitable<lx_core::Result<T, RecvError>> recv() {
    for (;;) {
      auto r = try_recv();
      // Values taken without waiting leave their token behind. After two sends and two immediate
      // receives, a third call finds Empty, wakes at once on the old token, finds Empty again and
      // only then really suspends.
      if (r || r.error().kind != RecvError::Kind::Empty) co_return r;
      // The local copy keeps the notifier's channel alive across the suspension, even if the
      // receiver lets go of its own.
      auto n = notifier_;
      co_await n->wait();
    }
  }

 private:
  std::shared_ptr<BroadcastState<T>> s_;
  std::shared_ptr<Notifier> notifier_;
  std::uint64_t next_ = 0;
};

template <class T>
std::pair<AsyncSender<T>, AsyncReceiver<T>> async_broadcast(std::size_t capacity) {
  auto state = std::make_shared<BroadcastState<T>>(capacity);
  AsyncSender<T> tx(state);
  AsyncReceiver<T> rx(state);
  return {std::move(tx), std::move(rx)};
}

// --- one-shot ---------------------------------------------------------------

template <class T>
struct OneShotState {
  std::mutex mutex;
  std::optional<T> value;
  // Changed under the mutex only; atomic so that `ready` needs no lock.
  std::atomic<bool> sender_alive{true};
  bool taken = false;
  std::shared_ptr<Notifier> notifier = std::make_shared<Notifier>();
};

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  OneShotSender(OneShotSender&& o) noexcept : s_(std::move(o.s_)) {}
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneShotSender() { drop(); }

  // Consumes the sender; false when it was already used.
  bool send(T value) {
    if (!s_) return false;
    {
      std::lock_guard lock(s_->mutex);
      // The value is stored before `sender_alive` turns false, so whoever sees ready() turn true
      // through this send finds the value already in place.
      s_->value = std::move(value);
      s_->sender_alive = false;
      s_->notifier->notify();
    }
    // Letting go of the state makes the later drop() from the destructor a no-op and a second
    // send() return false.
    s_.reset();
    return true;
  }
  // Drops the sender without a value.
  void drop() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mutex);
      s_->sender_alive = false;
      s_->notifier->notify();
    }
    s_.reset();
  }
  explicit operator bool() const noexcept { return s_ != nullptr; }

 private:
  std::shared_ptr<OneShotState<T>> s_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<OneShotState<T>> s) : s_(std::move(s)) {}

  // The value, Closed when the sender went away without one, Empty while
  // nothing happened yet.
  lx_core::Result<T, RecvError> try_recv() {
    if (!s_) return lx_core::Err<RecvError>{RecvError{RecvError::Kind::Closed, 0}};
    std::lock_guard lock(s_->mutex);
    // The value is checked before the sender's liveness because send() ends the sender too; the
    // other order would report Closed and lose a delivered value. Once it is taken, later calls
    // get Closed.
    if (s_->value) {
      T v = std::move(*s_->value);
      s_->value.reset();
      s_->taken = true;
      return v;
    }
    if (!s_->sender_alive) return lx_core::Err<RecvError>{RecvError{RecvError::Kind::Closed, 0}};
    return lx_core::Err<RecvError>{RecvError{RecvError::Kind::Empty, 0}};
  }
  // True once a value arrived or the sender is gone (sending ends the
  // sender too).
  bool ready() const {
    // Stays true after the value was taken, so it says that try_recv() will not answer Empty, not
    // that a value is there.
    if (!s_) return true;
    return !s_->sender_alive.load(std::memory_order_acquire);
  }
  boost::asio::awaitable<lx_core::Result<T, RecvError>> recv() {
    for (;;) {
      auto r = try_recv();
      if (r || r.error().kind != RecvError::Kind::Empty) co_return r;
      auto n = s_->notifier;
      co_await n->wait();
    }
  }
  explicit operator bool() const noexcept { return s_ != nullptr; }

 private:
  std::shared_ptr<OneShotState<T>> s_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto s = std::make_shared<OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace orvane::runtime::detail
