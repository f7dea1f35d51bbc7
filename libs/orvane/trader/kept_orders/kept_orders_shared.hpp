#pragma once
// What the parts of the kept-orders store share (internal): its log target,
// the waits both its callers and its writer keep to, the process's stores,
// and small readers of its orders and paths.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "lx_core/fmt/escape.hpp"
#include "orvane/trader/kept_orders/kept_orders.hpp"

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

// The stores `beside` made, one per database. Traders may outlive the
// process's exit (a Python object never freed): the stores are closed as it
// exits whoever still holds them, so that what they have not committed yet
// reaches the database (and what cannot is told). They are never freed: a
// writer stuck on a slow disk past its close ends with the process.
struct Stores {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<KeptOrders>> by_file;
  // Let go of (let_go_unused) and still closing on a thread of their own: a
  // fork waits for their writers as for the others'.
  std::vector<std::weak_ptr<KeptOrders>> closing;
  // The threads closing them, each joined once it is done: at the next let
  // go, or as the engine's threads step aside for a fork.
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    void mark() {
      {
        std::lock_guard g(mu);
        done = true;
      }
      cv.notify_all();
    }
    bool by(Clock::time_point until) {
      std::unique_lock l(mu);
      return cv.wait_until(l, until, [&] { return done; });
    }
    bool is_done() {
      std::lock_guard g(mu);
      return done;
    }
  };
  struct Closer {
    std::thread thread;
    std::shared_ptr<Done> done;
  };
  std::vector<Closer> closers;
  // The closers done joined (mu held).
  void join_closed_locked() {
    std::erase_if(closers, [](Closer& c) {
      if (!c.done->is_done()) return false;
      c.thread.join();
      return true;
    });
  }
  // As the process ends: the stores closed; the closers done joined, the
  // others left to the process's end.
  void close_all() {
    std::vector<std::shared_ptr<KeptOrders>> open;
    std::vector<Closer> closing_now;
    {
      std::lock_guard g(mu);
      for (const auto& [_, store] : by_file) open.push_back(store);
      closing_now.swap(closers);
    }
    for (auto& closer : closing_now) {
      if (closer.done->is_done())
        closer.thread.join();
      else
        closer.thread.detach();
    }
    for (const auto& store : open) store->close();
  }
};
// The process's stores, made at the first use (with their steps for a fork,
// meet_forks).
Stores& stores();
// The stores' steps for a fork (kept_orders_fork.cpp) taken, once.
void meet_forks();

// A new id: 16 random hexadecimal digits.
std::string new_id();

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
