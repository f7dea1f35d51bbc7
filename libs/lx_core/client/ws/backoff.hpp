#pragma once
// The waits of a stream that reconnects on its own: a capped sequence that
// grows with every failed attempt. A connection that ends before it has
// served `healthy_after` counts as one more failed attempt (a peer that
// drops every connection as soon as it opens gets the same waits as one that
// refuses them); one that served longer starts the sequence over, and the
// first attempt after it goes at once.

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

namespace lx_core::client::ws {

struct BackoffRule {
  // One unit of waiting (a second; tests shorten it).
  std::chrono::nanoseconds unit = std::chrono::seconds(1);
  // The first wait, in units.
  std::int64_t start = 1;
  // Each wait doubles the one before; otherwise it grows by 2.
  bool doubles = true;
  // No wait is longer than this many units.
  std::int64_t cap = 60;
  // How long a connection must serve to count as a success.
  std::chrono::nanoseconds healthy_after = std::chrono::seconds(10);
};

// Waits `units` of `unit`; at once for none.
boost::asio::awaitable<void> sleep_units(std::int64_t units, std::chrono::nanoseconds unit);

class ReconnectBackoff {
 public:
  using clock = std::chrono::steady_clock;

  explicit ReconnectBackoff(BackoffRule rule = {}) : rule_(rule), delay_(rule.start) {}

  // The wait of the next failed attempt, in units.
  std::int64_t delay() const noexcept { return delay_; }
  // The sequence starts over.
  void reset() noexcept { delay_ = rule_.start; }
  // The next wait is longer (up to the cap).
  void grow() noexcept;
  // Waits the current wait, then grows it.
  boost::asio::awaitable<void> back_off();

  // Whether a connection in service since `since` has served long enough.
  bool healthy(clock::time_point since) const noexcept { return clock::now() - since >= rule_.healthy_after; }
  // A connection in service since `since` has ended: when it served long
  // enough the sequence starts over and true is returned (reconnect at
  // once); otherwise it was a failed attempt (back off first).
  bool ended(clock::time_point since) noexcept;

 private:
  BackoffRule rule_;
  std::int64_t delay_;
};

}  // namespace lx_core::client::ws
