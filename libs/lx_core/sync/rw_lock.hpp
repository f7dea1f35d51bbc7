#pragma once
// A value behind an asynchronous read-write lock. Any number of readers or
// one writer; waiters are served in arrival order, so a waiting writer holds
// back readers that come after it. A guard releases the lock when it goes;
// it borrows the lock, which must outlive it (locks are shared through
// std::shared_ptr, and holders keep their handle while they hold a guard).

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace lx_core::sync {

// The lock without the value.
class RwGate {
 public:
  RwGate() = default;
  RwGate(const RwGate&) = delete;
  RwGate& operator=(const RwGate&) = delete;

  // A cancelled wait ends with boost::system::system_error
  // (operation_aborted) and holds nothing.
  boost::asio::awaitable<void> lock_shared();
  boost::asio::awaitable<void> lock();
  bool try_lock_shared();
  bool try_lock();
  void unlock_shared();
  void unlock();

 private:
  struct Waiter;
  boost::asio::awaitable<void> wait_turn(bool exclusive);
  void grant_locked();

  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

template <class T>
class AsyncRwLock {
 public:
  AsyncRwLock() = default;
  explicit AsyncRwLock(T value) : value_(std::move(value)) {}
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  class ReadGuard {
   public:
    explicit ReadGuard(AsyncRwLock& l) : l_(&l) {}
    ReadGuard(ReadGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& o) noexcept {
      if (this != &o) {
        release();
        l_ = std::exchange(o.l_, nullptr);
      }
      return *this;
    }
    ~ReadGuard() { release(); }
    const T& operator*() const { return l_->value_; }
    const T* operator->() const { return &l_->value_; }
    void release() {
      if (l_ != nullptr) std::exchange(l_, nullptr)->gate_.unlock_shared();
    }

   private:
    AsyncRwLock* l_;
  };

  class WriteGuard {
   public:
    explicit WriteGuard(AsyncRwLock& l) : l_(&l) {}
    WriteGuard(WriteGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& o) noexcept {
      if (this != &o) {
        release();
        l_ = std::exchange(o.l_, nullptr);
      }
      return *this;
    }
    ~WriteGuard() { release(); }
    T& operator*() const { return l_->value_; }
    T* operator->() const { return &l_->value_; }
    void release() {
      if (l_ != nullptr) std::exchange(l_, nullptr)->gate_.unlock();
    }

   private:
    AsyncRwLock* l_;
  };

  boost::asio::awaitable<ReadGuard> read() {
    co_await gate_.lock_shared();
    co_return ReadGuard(*this);
  }
  boost::asio::awaitable<WriteGuard> write() {
    co_await gate_.lock();
    co_return WriteGuard(*this);
  }
  std::optional<ReadGuard> try_read() {
    if (!gate_.try_lock_shared()) return std::nullopt;
    return std::optional<ReadGuard>(std::in_place, *this);
  }
  std::optional<WriteGuard> try_write() {
    if (!gate_.try_lock()) return std::nullopt;
    return std::optional<WriteGuard>(std::in_place, *this);
  }

 private:
  RwGate gate_;
  T value_{};
};

}  // namespace lx_core::sync
