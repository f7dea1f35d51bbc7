/*
 * Counts signals in a state shared by both ends: senders add to the count and the receiver takes
 * one off at a time, so signals sent before a receive are not merged. The state also counts live
 * senders, and the last one to go wakes a waiting receiver so that it sees the channel closed.
 * Signals still pending at that point are delivered first. The notifier is only a hint to look
 * again; the count under the mutex is what decides.
 */
#pragma once
// Signal channel: an unbounded channel of empty messages (a counter), any
// number of senders, one receiver that can poll or wait.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "lx_core/sync/broadcast.hpp"
#include "lx_core/sync/notifier.hpp"

namespace lx_core::sync {

namespace detail {
struct SignalState {
  std::mutex mutex;
  std::uint64_t pending = 0;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::shared_ptr<Notifier> waker;  // made when the receiver first waits
  // Call with the mutex held: `waker` is set under it too. Without a waker no receiver has waited
  // yet, and the count alone carries the signal.
  void wake_locked() {
    if (waker) waker->notify();
  }
};
}  // namespace detail

class SignalSender {
 public:
  SignalSender() = default;
  explicit SignalSender(std::shared_ptr<detail::SignalState> s) : s_(std::move(s)) { acquire(); }
  SignalSender(const SignalSender& o) : s_(o.s_) { acquire(); }
  // Takes over the other's place in `senders`, so the count stays as it is; the emptied sender's
  // destructor then does nothing.
  SignalSender(SignalSender&& o) noexcept : s_(std::move(o.s_)) {}
  // The argument is a counted copy or a moved-in sender. After the swap it carries the old state
  // away and its destructor gives up that place, which also makes self-assignment harmless.
  SignalSender& operator=(SignalSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~SignalSender() { reset(); }

  void reset() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mutex);
      if (--s_->senders == 0) s_->wake_locked();
    }
    s_.reset();
  }
  // False when the receiver is gone.
  bool send() const {
    if (!s_) return false;
    std::lock_guard lock(s_->mutex);
    if (!s_->receiver_alive) return false;
    ++s_->pending;
    s_->wake_locked();
    return true;
  }
  explicit operator bool() const noexcept { return s_ != nullptr; }

 private:
  void acquire() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    ++s_->senders;
  }
  std::shared_ptr<detail::SignalState> s_;
};

class SignalReceiver {
 public:
  SignalReceiver() = default;
  explicit SignalReceiver(std::shared_ptr<detail::SignalState> s) : s_(std::move(s)) {}
  SignalReceiver(const SignalReceiver&) = delete;
  SignalReceiver& operator=(const SignalReceiver&) = delete;
  SignalReceiver(SignalReceiver&& o) noexcept : s_(std::move(o.s_)) {}
  SignalReceiver& operator=(SignalReceiver&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~SignalReceiver() { reset(); }

  void reset() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mutex);
      s_->receiver_alive = false;
    }
    s_.reset();
  }

  // One signal without waiting: Empty, or Closed once every sender is gone
  // and nothing is pending.
  lx_core::Result<lx_core::Unit, RecvError> try_recv() {
    if (!s_) return detail::recv_error(RecvError::Kind::Closed);
    std::lock_guard lock(s_->mutex);
    if (s_->pending > 0) {
      --s_->pending;
      return lx_core::Unit{};
    }
    return detail::recv_error(s_->senders == 0 ? RecvError::Kind::Closed : RecvError::Kind::Empty);
  }

  // One signal, waiting for it; Closed as an error.
  boost::asio::awaitable<lx_core::Result<lx_core::Unit, RecvError>> recv() {
    std::shared_ptr<Notifier> waker;
    for (;;) {
      auto r = try_recv();
      if (r || r.error().kind != RecvError::Kind::Empty) co_return r;
      if (!waker) {
        std::lock_guard lock(s_->mutex);
        if (!s_->waker) s_->waker = std::make_shared<Notifier>();
        waker = s_->waker;
        // Polls once more before sleeping: a signal sent between the poll and the making of the
        // waker notified nobody, and waiting now would miss it. From here on a notice sent before
        // the wait is kept by the notifier.
        continue;
      }
      co_await waker->wait();
    }
  }

  bool sender_alive() const {
    if (!s_) return false;
    std::lock_guard lock(s_->mutex);
    return s_->senders > 0;
  }
  explicit operator bool() const noexcept { return s_ != nullptr; }

 private:
  std::shared_ptr<detail::SignalState> s_;
};

// The sender is counted as it is built, so a first poll finds Empty, not Closed.
inline std::pair<SignalSender, SignalReceiver> signal_channel() {
  auto state = std::make_shared<detail::SignalState>();
  SignalSender tx(state);
  SignalReceiver rx(state);
  return {std::move(tx), std::move(rx)};
}

}  // namespace lx_core::sync
