#pragma once
// The order-update receiver a live run's order-update task shares with the
// strategy's side and with the watch on the updates waiting for it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "orvane/runtime/run_impl.hpp"

namespace orvane::runtime::live {

// The most updates handed to the strategy in one go: a bound on what a
// hand-over holds, and on how long the stream's reader waits for room.
inline constexpr std::size_t kMaxOrderUpdateRun = 1024;
// The most updates taken from the channel under one hold of its lock: the
// stream's reader, sending the next ones, never waits long for it.
inline constexpr std::size_t kTakenPerLock = 64;
// Updates that come less than kBurstGap apart are a burst: where none waits
// then, the strategy's side waits up to kBurstWait for the next one before
// it asks to be woken, which would cost the stream's reader a wake-up for
// every few updates.
inline constexpr std::chrono::microseconds kBurstGap{100};
inline constexpr std::chrono::microseconds kBurstWait{30};

// The order-update receiver, shared by the task and the strategy's side,
// which takes updates from it between hand-overs (OrderUpdateRun::refill).
// Once the task is gone it takes nothing more, and the receiver goes with
// the task: it no longer holds the streams back.
struct UpdateFeed {
  std::mutex mutex;
  trader::OrderUpdateReceiver rx;
  bool closed = false;
  // When updates were last taken, and how long after the take before.
  std::chrono::steady_clock::time_point taken{};
  std::chrono::steady_clock::duration gap = std::chrono::hours(1);
  // Updates taken from the channel by the task, and those of them handed to
  // the strategy (the rest wait in the task's hand-over): counted for the
  // watch of what waits and for what a stop leaves, never read per update.
  std::atomic<std::uint64_t> took{0};
  std::atomic<std::uint64_t> handed{0};

  // The updates waiting for the strategy: in the channel and in the task.
  // Takes the channel's lock.
  std::uint64_t waiting() const {
    // Each count read once: `handed` may pass the `took` read before it
    // (updates taken and handed meanwhile), never the other way round.
    const std::uint64_t taken = took.load(std::memory_order_relaxed);
    const std::uint64_t given = handed.load(std::memory_order_relaxed);
    return rx.standing().unread + (taken - std::min(taken, given));
  }

  struct CloseOnExit {
    std::shared_ptr<UpdateFeed> feed;
    std::shared_ptr<RunDrain> drain;
    ~CloseOnExit() {
      std::lock_guard lock(feed->mutex);
      feed->closed = true;
      if (drain) {
        drain->left.store(feed->waiting(), std::memory_order_release);
        // A copy stands where the task stopped, with none of its wake-ups.
        if (drain->rest) drain->rest(trader::OrderUpdateReceiver(feed->rx));
      }
      feed->rx.reset();
    }
  };
};

// What the order-update task is waiting on while updates pile up behind it:
// the strategy's handler, or the engine, which takes each update before the
// strategy sees it and serves one call at a time.
enum class WaitingOn : std::uint8_t { Handler, Engine };

// While it lives the task waits on the engine.
struct WaitingOnEngine {
  explicit WaitingOnEngine(std::atomic<WaitingOn>& w) : waiting(w) {
    waiting.store(WaitingOn::Engine, std::memory_order_relaxed);
  }
  ~WaitingOnEngine() { waiting.store(WaitingOn::Handler, std::memory_order_relaxed); }
  WaitingOnEngine(const WaitingOnEngine&) = delete;
  WaitingOnEngine& operator=(const WaitingOnEngine&) = delete;
  std::atomic<WaitingOn>& waiting;
};

}  // namespace orvane::runtime::live
