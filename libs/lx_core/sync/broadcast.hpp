#pragma once
// Broadcast channel: a fixed-capacity ring of values; every receiver sees
// each value sent after it was made, in order. A receiver that falls more
// than the capacity behind loses the oldest values and is told how many
// (Lagged). A value every receiver has read is let go at once, so a channel
// whose receivers keep up holds next to nothing, however long it runs; a
// receiver kept only to make new ones from (`only_subscribes`) holds nothing
// back. A send never waits and fails only when no receiver exists; a
// receive reports Closed once every sender is gone and the receiver has read
// everything. Receivers can poll (`try_recv`) or wait (`recv`).
//
// A channel of capacity `kUnbounded` never drops a value: it holds what its
// slowest reading receiver has yet to read, however much that is, and
// never answers Lagged. It suits a producer and a reader that take turns
// (one of them runs while the other waits), where the reader is sure to
// catch up.
//
// Flow control, for a producer that can hold back (a socket it stops
// reading): a receiver that calls `pace_senders()` is never overrun by
// `send_waiting`, which waits until every such receiver has room for the
// value. Plain `send` ignores pacing, and receivers that do not pace (say,
// one kept only to subscribe from) never hold a sender back.
//
// A receiver drained by a thread that is no coroutine of the pool (an event
// loop of its own) waits with `notify_on_send` instead of `recv`: the
// sending thread calls its wake-up directly, with no hand-over through the
// pool.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include "lx_core/sync/notifier.hpp"
#include "lx_core/utils/result.hpp"

namespace lx_core::sync {

// The capacity of a channel that grows with what its receivers have yet to
// read (see above).
inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

struct RecvError {
  enum class Kind : std::uint8_t { Empty, Closed, Lagged };
  Kind kind = Kind::Empty;
  std::uint64_t skipped = 0;  // Lagged: how many values were lost

  std::string to_string() const {
    switch (kind) {
      case Kind::Empty:
        return "channel empty";
      case Kind::Closed:
        return "channel closed";
      case Kind::Lagged:
        return "channel lagged by " + std::to_string(skipped);
    }
    return {};
  }
  friend bool operator==(const RecvError&, const RecvError&) = default;
};

// A failed send gives the value back.
template <class T>
struct SendError {
  T value;
  std::string to_string() const { return "channel closed"; }
};

namespace detail {

inline lx_core::Err<RecvError> recv_error(RecvError::Kind kind, std::uint64_t skipped = 0) {
  return lx_core::Err<RecvError>{RecvError{kind, skipped}};
}

// The last `capacity` values sent, each with a sequence number; a receiver
// is the number of the next value it reads. Guarded by the channel's mutex;
// `end` may also be read without it.
template <class T>
struct BroadcastRing {
  explicit BroadcastRing(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  std::uint64_t end_now() const { return first + buffer.size(); }

  // Taken by reference: a value moves once, into the buffer.
  void push(T&& value) {
    buffer.push_back(std::move(value));
    if (buffer.size() > capacity) {
      buffer.pop_front();
      ++first;
    }
    end.store(end_now(), std::memory_order_release);
  }

  // Lets go of the values numbered below `low` (every receiver has read them).
  void drop_before(std::uint64_t low) {
    while (first < low && !buffer.empty()) {
      buffer.pop_front();
      ++first;
    }
  }

  // Why nothing can be read at `next`: Lagged (moving `next` to the oldest
  // value held) when its value was dropped; past the end, Closed when no
  // sender is left, Empty otherwise. Nothing when a value waits there.
  std::optional<RecvError> unreadable(std::uint64_t& next, bool senders_left) const {
    if (next < first) {
      const std::uint64_t skipped = first - next;
      next = first;
      return RecvError{RecvError::Kind::Lagged, skipped};
    }
    if (next >= end_now()) return RecvError{senders_left ? RecvError::Kind::Empty : RecvError::Kind::Closed, 0};
    return std::nullopt;
  }

  // The value numbered `next`, which is held (moving `next` on): moved out
  // when it is let go before anyone else can look (`last_reader`), copied
  // otherwise.
  T take(std::uint64_t& next, bool last_reader) {
    T& held = buffer[static_cast<std::size_t>(next - first)];
    ++next;
    if (last_reader) return std::move(held);
    return held;
  }

  std::deque<T> buffer;
  std::uint64_t first = 0;  // sequence number of buffer.front()
  std::size_t capacity;
  std::atomic<std::uint64_t> end{0};  // end_now(), readable without the mutex
};

// Where a receiver stands: the number of the next value it reads.
struct PaceCursor {
  std::uint64_t next = 0;
};

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : ring(cap) {}
  std::mutex mutex;
  BroadcastRing<T> ring;
  // Changed under the mutex only; atomic so that a receiver can see without
  // locking that the channel is still open.
  std::atomic<std::size_t> senders{0};
  std::size_t receivers = 0;
  // Where each receiver that reads stands: the values below the lowest are
  // let go.
  std::vector<std::shared_ptr<PaceCursor>> cursors;
  // The wake-ups of receivers that have waited at least once.
  std::vector<std::shared_ptr<Notifier>> waiters;
  // One-shot wake-ups armed by `notify_on_send`, called by the sender once
  // the mutex is let go.
  std::vector<std::shared_ptr<std::function<void()>>> armed;
  // The receivers that hold `send_waiting` back, and the senders waiting.
  std::vector<std::shared_ptr<PaceCursor>> paced;
  std::vector<std::shared_ptr<Notifier>> send_waiters;

  // Wakes the waiting receivers; the armed wake-ups are handed back to be
  // called once the mutex is let go.
  [[nodiscard]] std::vector<std::shared_ptr<std::function<void()>>> wake_all_locked() {
    for (auto& w : waiters) w->notify();
    return std::exchange(armed, {});
  }
  void push_locked(T&& value) {
    ring.push(std::move(value));
    if (cursors.empty()) ring.drop_before(ring.end_now());  // nobody will read it
  }
  // Lets go of the values every reading receiver has read.
  void release_read_locked() { ring.drop_before(low_locked(nullptr)); }
  // The lowest position of the reading receivers other than `self` (the
  // end when there are none): the values below it the others have read.
  std::uint64_t low_locked(const PaceCursor* self) const {
    std::uint64_t low = ring.end_now();
    for (const auto& c : cursors)
      if (c.get() != self) low = std::min(low, c->next);
    return low;
  }
  void wake_senders_locked() {
    for (auto& w : send_waiters) w->notify();
  }
  // True when one more value would overrun no pacing receiver.
  bool room_locked() const {
    const std::uint64_t end = ring.end_now();
    for (const auto& p : paced)
      if (end - p->next >= ring.capacity) return false;
    return true;
  }
};

// Calls the wake-ups `wake_all_locked` handed back (after the unlock).
inline void call_armed(const std::vector<std::shared_ptr<std::function<void()>>>& armed) {
  for (const auto& w : armed) (*w)();
}

}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s) : s_(std::move(s)) { acquire(); }
  BroadcastSender(const BroadcastSender& o) : s_(o.s_) { acquire(); }
  BroadcastSender(BroadcastSender&& o) noexcept : s_(std::move(o.s_)) {}
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~BroadcastSender() { reset(); }

  // Drops this sender; when it was the last, waiting receivers learn that
  // the channel closed.
  void reset() {
    if (!s_) return;
    std::vector<std::shared_ptr<std::function<void()>>> armed;
    {
      std::lock_guard lock(s_->mutex);
      if (--s_->senders == 0) armed = s_->wake_all_locked();
    }
    detail::call_armed(armed);
    s_.reset();
  }

  // The number of receivers that will see the value.
  lx_core::Result<std::size_t, SendError<T>> send(T value) const {
    if (!s_) return lx_core::Err<SendError<T>>{SendError<T>{std::move(value)}};
    std::vector<std::shared_ptr<std::function<void()>>> armed;
    std::size_t receivers = 0;
    {
      std::lock_guard lock(s_->mutex);
      if (s_->receivers == 0) return lx_core::Err<SendError<T>>{SendError<T>{std::move(value)}};
      s_->push_locked(std::move(value));
      armed = s_->wake_all_locked();
      receivers = s_->receivers;
    }
    detail::call_armed(armed);
    return receivers;
  }

  // As `send`, but first waits until every pacing receiver has room, so
  // none of them loses a value. Fails when no receiver exists (also while
  // waiting) or when the waiting coroutine is cancelled.
  boost::asio::awaitable<lx_core::Result<std::size_t, SendError<T>>> send_waiting(T value) const {
    using Failed = lx_core::Err<SendError<T>>;
    if (!s_) co_return Failed{SendError<T>{std::move(value)}};
    // Unregisters the wake-up on every way out, cancellation included.
    struct Registration {
      detail::BroadcastState<T>* s;
      std::shared_ptr<Notifier> waker;
      ~Registration() {
        if (!waker) return;
        std::lock_guard lock(s->mutex);
        std::erase(s->send_waiters, waker);
      }
    } reg{s_.get(), nullptr};
    for (;;) {
      std::vector<std::shared_ptr<std::function<void()>>> armed;
      std::size_t receivers = 0;
      {
        std::lock_guard lock(s_->mutex);
        if (s_->receivers == 0) co_return Failed{SendError<T>{std::move(value)}};
        if (s_->room_locked()) {
          s_->push_locked(std::move(value));
          armed = s_->wake_all_locked();
          receivers = s_->receivers;
        }
        // Registered under the same lock as the look: a receiver that makes
        // room after it wakes this wait.
        if (receivers == 0 && !reg.waker) {
          reg.waker = std::make_shared<Notifier>();
          s_->send_waiters.push_back(reg.waker);
        }
      }
      if (receivers != 0) {
        detail::call_armed(armed);
        co_return receivers;
      }
      auto waker = reg.waker;
      co_await waker->wait();
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (cs.cancelled() != boost::asio::cancellation_type::none) co_return Failed{SendError<T>{std::move(value)}};
    }
  }

  // A receiver positioned at the channel's current end.
  BroadcastReceiver<T> subscribe() const;

  std::size_t receiver_count() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mutex);
    return s_->receivers;
  }
  explicit operator bool() const noexcept { return s_ != nullptr; }

 private:
  void acquire() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    ++s_->senders;
  }
  std::shared_ptr<detail::BroadcastState<T>> s_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  // Positioned at the channel's current end.
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s) : s_(std::move(s)) {
    if (!s_) return;
    cursor_ = std::make_shared<detail::PaceCursor>();
    std::lock_guard lock(s_->mutex);
    ++s_->receivers;
    next_ = s_->ring.end_now();
    cursor_->next = next_;
    s_->cursors.push_back(cursor_);
  }
  // A receiver at the same position; the copy of one that only subscribes
  // is a reader at the channel's current end.
  BroadcastReceiver(const BroadcastReceiver& o) : s_(o.s_), next_(o.next_) {
    if (!s_) return;
    cursor_ = std::make_shared<detail::PaceCursor>();
    std::lock_guard lock(s_->mutex);
    ++s_->receivers;
    if (!o.cursor_) next_ = s_->ring.end_now();
    cursor_->next = next_;
    s_->cursors.push_back(cursor_);
  }
  BroadcastReceiver(BroadcastReceiver&& o) noexcept
      : s_(std::move(o.s_)),
        waker_(std::move(o.waker_)),
        cursor_(std::move(o.cursor_)),
        pace_(std::move(o.pace_)),
        armed_(std::move(o.armed_)),
        next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver o) noexcept {
    std::swap(s_, o.s_);
    std::swap(waker_, o.waker_);
    std::swap(cursor_, o.cursor_);
    std::swap(pace_, o.pace_);
    std::swap(armed_, o.armed_);
    std::swap(next_, o.next_);
    return *this;
  }
  ~BroadcastReceiver() { reset(); }

  void reset() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mutex);
      --s_->receivers;
      if (cursor_) {
        std::erase(s_->cursors, cursor_);
        s_->release_read_locked();
      }
      if (waker_) std::erase(s_->waiters, waker_);
      if (armed_) std::erase(s_->armed, armed_);
      if (pace_) {
        std::erase(s_->paced, pace_);
        s_->wake_senders_locked();
      }
    }
    s_.reset();
    waker_.reset();
    cursor_.reset();
    pace_.reset();
    armed_.reset();
  }

  // From now on `send_waiting` never overruns this receiver: it waits until
  // this receiver has read enough. A copy of the receiver does not pace.
  void pace_senders() {
    if (!s_ || pace_ || !cursor_) return;
    std::lock_guard lock(s_->mutex);
    pace_ = cursor_;
    s_->paced.push_back(pace_);
  }

  // This receiver is kept only to make new ones from (`resubscribe`, a
  // copy): it reads nothing from now on and holds no value back. Reading
  // it afterwards may answer Lagged. A pacing receiver stays as it is.
  void only_subscribes() {
    if (!s_ || !cursor_ || pace_) return;
    std::lock_guard lock(s_->mutex);
    std::erase(s_->cursors, cursor_);
    cursor_.reset();
    s_->release_read_locked();
  }

  // A new receiver positioned at the channel's current end.
  BroadcastReceiver resubscribe() const { return BroadcastReceiver(s_); }

  // Where a reading receiver stands: the values it has read (or skipped)
  // since the channel began, and those sent that it has yet to read.
  struct Standing {
    std::uint64_t read = 0;
    std::uint64_t unread = 0;
  };
  // Where this receiver stood at its last read, from any thread while the
  // receiver itself is not being reset or moved (the channel's lock is
  // taken: for a look now and then, not for every value). Zeros for one
  // that reads nothing.
  Standing standing() const {
    if (!s_ || !cursor_) return {};
    std::lock_guard lock(s_->mutex);
    const std::uint64_t at = cursor_->next;
    const std::uint64_t end = s_->ring.end_now();
    return {at, end > at ? end - at : 0};
  }

  // True when try_recv would answer Empty: nothing new on an open channel.
  // Read without the lock, for polling.
  bool idle() const noexcept {
    return s_ && next_ == s_->ring.end.load(std::memory_order_acquire) &&
           s_->senders.load(std::memory_order_acquire) > 0;
  }

  // The next value without waiting.
  lx_core::Result<T, RecvError> try_recv() {
    if (!s_) return detail::recv_error(RecvError::Kind::Closed);
    // The usual answer, without the lock.
    if (idle()) return detail::recv_error(RecvError::Kind::Empty);
    std::lock_guard lock(s_->mutex);
    if (auto no = s_->ring.unreadable(next_, s_->senders > 0)) {
      read_locked(0);
      return lx_core::Err<RecvError>{*no};
    }
    const std::uint64_t others = cursor_ ? s_->low_locked(cursor_.get()) : 0;
    T value = s_->ring.take(next_, next_ < others);
    read_locked(others);
    return value;
  }

  // The values waiting, at most `max` of them, appended to `out` in order
  // under one lock: what `try_recv` called again and again would give.
  // How many were taken (at least one); when none was, what try_recv
  // answers (Empty, Closed or Lagged).
  lx_core::Result<std::size_t, RecvError> try_recv_many(std::vector<T>& out, std::size_t max) {
    if (!s_) return detail::recv_error(RecvError::Kind::Closed);
    if (max == 0 || idle()) return detail::recv_error(RecvError::Kind::Empty);
    std::lock_guard lock(s_->mutex);
    if (auto no = s_->ring.unreadable(next_, s_->senders > 0)) {
      read_locked(0);
      return lx_core::Err<RecvError>{*no};
    }
    const std::uint64_t others = cursor_ ? s_->low_locked(cursor_.get()) : 0;
    const std::size_t taken =
        static_cast<std::size_t>(std::min<std::uint64_t>(s_->ring.end_now() - next_, max));
    out.reserve(out.size() + taken);
    for (std::size_t i = 0; i < taken; ++i) out.push_back(s_->ring.take(next_, next_ < others));
    read_locked(others);
    return taken;
  }

  // Instead of waiting in `recv`: `wake` is called once, by the thread that
  // sends the next value (or drops the last sender), after the channel's
  // lock is let go. False, with nothing armed, when try_recv would not
  // answer Empty now. Arming again replaces a wake-up not yet called.
  bool notify_on_send(std::function<void()> wake) {
    if (!s_) return false;
    std::lock_guard lock(s_->mutex);
    if (next_ != s_->ring.end_now() || s_->senders == 0) return false;
    // A new one each time: a sender may be calling the one before.
    if (armed_) std::erase(s_->armed, armed_);
    armed_ = std::make_shared<std::function<void()>>(std::move(wake));
    s_->armed.push_back(armed_);
    return true;
  }

  // The next value, waiting for it; Closed or Lagged as errors.
  boost::asio::awaitable<lx_core::Result<T, RecvError>> recv() {
    for (;;) {
      auto r = try_recv();
      if (r || r.error().kind != RecvError::Kind::Empty) co_return r;
      if (!waker_) {
        // Register once, then look again: a value sent in between has
        // already been missed by the wake-up.
        waker_ = std::make_shared<Notifier>();
        std::lock_guard lock(s_->mutex);
        s_->waiters.push_back(waker_);
        continue;
      }
      auto w = waker_;
      co_await w->wait();
    }
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> s_;
  std::shared_ptr<Notifier> waker_;
  std::shared_ptr<detail::PaceCursor> cursor_;  // where it stands; none once it only subscribes
  std::shared_ptr<detail::PaceCursor> pace_;    // cursor_, once it paces senders
  std::shared_ptr<std::function<void()>> armed_;  // set once it armed a wake-up
  std::uint64_t next_ = 0;

  // After a read, lock held: this receiver's position is published, the
  // values no reading receiver needs any more go (below `others`, the
  // lowest position of the other reading receivers, and below this one's),
  // and waiting senders are woken once half the ring is free (not for
  // every value read: they then send in bulk instead of trading turns).
  void read_locked(std::uint64_t others) {
    if (cursor_) {
      cursor_->next = next_;
      // A value moved out by `take` is below both, so it goes here, before
      // the lock is let go.
      if (s_->ring.first < next_) s_->ring.drop_before(std::min(others, next_));
    }
    if (pace_ && !s_->send_waiters.empty() && s_->ring.end_now() - next_ <= s_->ring.capacity / 2)
      s_->wake_senders_locked();
  }
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  return BroadcastReceiver<T>(s_);
}

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::BroadcastState<T>>(capacity);
  BroadcastSender<T> tx(state);
  BroadcastReceiver<T> rx(state);
  return {std::move(tx), std::move(rx)};
}

}  // namespace lx_core::sync
