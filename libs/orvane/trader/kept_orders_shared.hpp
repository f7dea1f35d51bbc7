#pragma once
// What the parts of the kept-orders store share (internal): its log target,
// the waits both its callers and its writer keep to, and small readers of
// its orders and paths.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "lx_core/fmt/escape.hpp"
#include "orvane/trader/kept_orders.hpp"

namespace orvane::trader::exchange_trader::kept_orders_shared {

inline constexpr const char* kTarget = "orvane::trader::exchange_trader";
using Clock = std::chrono::steady_clock;
// How long SQLite waits for another process's write lock, on the writer's
// thread alone.
inline constexpr std::chrono::milliseconds kBusyTimeout{200};
// How long a closing store goes on trying while another process holds the
// write lock; a moment only once a stop's flush has run out of time.
inline constexpr std::chrono::seconds kCloseWait{5};
inline constexpr std::chrono::milliseconds kHurriedClose{500};
// The most orders a warning names; the rest are counted.
inline constexpr std::size_t kNamedOrders = 20;

// Whether the run that owns an order goes on.
inline bool running(const std::weak_ptr<const std::atomic<bool>>& owner) {
  const auto stopped = owner.lock();
  return stopped && !stopped->load();
}

// An id as a warning shows it: a long one cut.
inline std::string shown_id(const std::string& id) {
  constexpr std::size_t kShown = 64;
  if (id.size() <= kShown) return lx_core::fmt::lossy_utf8(id);
  return lx_core::fmt::lossy_utf8(std::string_view(id).substr(0, kShown)) + "... (" + std::to_string(id.size()) +
         " bytes)";
}

// The first kNamedOrders of `named` (of `total` in all) joined by `sep`,
// and how many more there are.
inline std::string first_named(const std::vector<std::string>& named, std::size_t total, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < named.size() && i < kNamedOrders; ++i) out += (i ? sep : std::string()) + named[i];
  const std::size_t shown = std::min(named.size(), kNamedOrders);
  if (total > shown) out += (sep == ", " ? std::string(" and ") : sep + "and ") + std::to_string(total - shown) + " more";
  return out;
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace orvane::trader::exchange_trader::kept_orders_shared
