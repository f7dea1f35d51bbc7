#pragma once
// One-shot channel: one value, or the sender going away without one.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "lx_core/sync/broadcast.hpp"
#include "lx_core/sync/notifier.hpp"

namespace lx_core::sync {

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mutex;
  std::optional<T> value;
  // Changed under the mutex only; atomic so that `ready` needs no lock.
  std::atomic<bool> sender_alive{true};
  std::shared_ptr<Notifier> notifier = std::make_shared<Notifier>();
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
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
      s_->value = std::move(value);
      s_->sender_alive = false;
      s_->notifier->notify();
    }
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
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotReceiver(const OneShotReceiver& o) = default;
  OneShotReceiver& operator=(const OneShotReceiver& o) = default;
  OneShotReceiver(OneShotReceiver&& o) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept = default;
  ~OneShotReceiver() = default;

  // The value, Closed when the sender went away without one, Empty while
  // nothing happened yet.
  lx_core::Result<T, RecvError> try_recv() {
    if (!s_) return detail::recv_error(RecvError::Kind::Closed);
    std::lock_guard lock(s_->mutex);
    if (s_->value) {
      T v = std::move(*s_->value);
      s_->value.reset();
      return v;
    }
    if (!s_->sender_alive) return detail::recv_error(RecvError::Kind::Closed);
    return detail::recv_error(RecvError::Kind::Empty);
  }
  // True once a value arrived or the sender is gone.
  bool ready() const {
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
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace lx_core::sync
