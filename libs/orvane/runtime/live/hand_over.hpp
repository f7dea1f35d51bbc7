#pragma once
// The hand-over of the stream's closed rows to the strategy, one row at a
// time in one hold of the data map's lock, and the catch-up of the rows
// missing before them.

#include <chrono>
#include <cstdint>

#include "lx_core/sync/async_lock.hpp"
#include "orvane/runtime/live/routes.hpp"
#include "orvane/runtime/row_delivery.hpp"

namespace orvane::runtime::live {

using lx_core::sync::AsyncLock;

// Holds the data-map gate for a scope.
struct GateHeld {
  AsyncLock& gate;
  AsyncLock::Entry entry = AsyncLock::Entry::Holder;
  ~GateHeld() { gate.leave(entry); }
};

// The most rows one gap is filled with: a longer gap is filled with its
// newest rows and the older ones are told missing.
inline constexpr std::int64_t kMaxGapRows = 5000;
// How long the rows of a gap are waited for: the stream is not read
// meanwhile.
inline constexpr auto kGapFetchTimeout = std::chrono::seconds(10);

// The rows of `route` that closed after `from` and by `to` (the service's
// history), oldest first.
Async<datasource::Rows> fetch_gap(const strategy::LiveStrategyParams& p, datasource::RestOptions rest, const RowRoute& route,
                      std::int64_t from, std::int64_t to, std::int64_t bar);

// The catch-up of `topics` (each with its rows at hand, none for the
// others of the run), up to the newest row at hand.
Async<Unit> catch_up_from(Runtime& rt, AsyncLock& gate, DeliveredRows& delivered, const StreamTopics* run_topics,
                          const RowRoute& own, datasource::Rows own_rows, datasource::TopicMap others);

}  // namespace orvane::runtime::live
