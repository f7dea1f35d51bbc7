// The watch on the order updates waiting for the strategy, and the levels
// of its warnings (WaitingUpdates).

#include "orvane/runtime/live/waiting_updates.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvane/runtime/state.hpp"

namespace orvane::runtime {

std::string grouped(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::uint64_t WaitingUpdates::level_of(std::uint64_t waiting) noexcept {
  if (waiting < kWaitingUpdatesBound) return 0;
  std::uint64_t level = kWaitingUpdatesBound;
  while (level <= waiting / 10) level *= 10;
  return level;
}

std::optional<WaitingUpdates::Change> WaitingUpdates::look(std::uint64_t waiting) noexcept {
  const std::uint64_t level = level_of(waiting);
  if (level > warned_) {
    warned_ = level;
    return Change::Grew;
  }
  if (warned_ != 0 && level == 0) {
    warned_ = 0;
    return Change::Drained;
  }
  return std::nullopt;
}

}  // namespace orvane::runtime

namespace orvane::runtime::live {

namespace asio = boost::asio;

namespace {

// "2.6 MB": bytes in millions, to one decimal.
std::string megabytes_text(std::uint64_t bytes) {
  const std::uint64_t tenths = (bytes + 50'000) / 100'000;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MB";
}

}  // namespace

// Looks every kWaitingUpdatesLook at the updates `feed` holds for the
// strategy: one warning once they reach kWaitingUpdatesBound and one more
// as they grow tenfold, naming what they wait for and how long it has taken
// none of them (to the look; a look that finds some taken since the last
// leaves the warning to the next), and one line once they are back under
// the bound. Nothing on the updates' own way: the look takes the feed's and the
// channel's locks once a second.
asio::awaitable<void> watch_waiting(std::shared_ptr<UpdateFeed> feed,
                                    std::shared_ptr<const std::atomic<WaitingOn>> waiting_on,
                                    std::shared_ptr<const UpdateDrain> hand_over, std::string_view handler,
                                    std::string_view target) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  WaitingUpdates level;
  std::optional<std::uint64_t> last_handed;
  std::string warned_who;  // what the last warning named
  auto moved = std::chrono::steady_clock::now();
  bool deferred = false;
  for (;;) {
    timer.expires_after(kWaitingUpdatesLook);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    struct {
      std::uint64_t handed = 0;
      std::uint64_t unread = 0;
    } now;
    {
      std::lock_guard lock(feed->mutex);
      if (feed->closed) co_return;
      now.handed = feed->handed.load(std::memory_order_relaxed);
      now.unread = feed->waiting();
    }
    const auto at = std::chrono::steady_clock::now();
    if (!last_handed || now.handed != *last_handed) {
      last_handed = now.handed;
      moved = at;
    }
    // Updates taken since the last look leave open whether the handler is
    // slow or has stopped: the next look tells, before the warning.
    if (at == moved && !deferred && WaitingUpdates::level_of(now.unread) > level.warned()) {
      deferred = true;
      continue;
    }
    deferred = false;
    const auto change = level.look(now.unread);
    if (!change) continue;
    if (*change == WaitingUpdates::Change::Drained) {
      // Named as the warning named them, whatever the task does this moment.
      LX_INFO(target, "[Runtime] The order updates waiting for " + warned_who + " are back under " +
                          grouped(kWaitingUpdatesBound) + " (" + grouped(now.unread) + ")");
      continue;
    }
    const std::string who = waiting_on->load(std::memory_order_relaxed) == WaitingOn::Engine
                                ? std::string("the strategy engine (it serves one call at a time)")
                                : std::string(handler);
    warned_who = who;
    const auto still = std::chrono::floor<std::chrono::seconds>(at - moved);
    std::string state = still.count() > 0 ? " has taken no order update for " + seconds_text(still)
                                          : std::string(" is falling behind");
    if (hand_over && hand_over->behind_placement.load(std::memory_order_relaxed))
      state += " (they wait behind a placement of the strategy in flight, whose answer reaches it first)";
    LX_WARN(target, "[Runtime] " + who + state + ": " + grouped(now.unread) + " order updates wait for it (about " +
                        megabytes_text(now.unread * kWaitingUpdateBytes) + "), held in memory until it takes them");
  }
}

}  // namespace orvane::runtime::live
