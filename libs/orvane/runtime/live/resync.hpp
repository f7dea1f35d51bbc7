#pragma once
// Resynchronisation of a live run's data: the rows fetched put in place of
// the strategy's data map, aligned with what it was handed, and the newer
// ones left for the data loop; the periodic resynchronisation.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "lx_core/runtime/runtime.hpp"
#include "lx_core/sync/async_lock.hpp"
#include "orvane/runtime/live/routes.hpp"
#include "orvane/runtime/row_delivery.hpp"

namespace orvane::runtime::live {

// The rows resynchronisations fetched past those handed over, waiting for
// the data loop, and its wake-up once a resynchronisation is done.
struct CatchUp {
  MissedRows rows;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake{lx_core::runtime::executor(), 1};
  // Wakes the data loop (once, however often it is rung before it looks).
  void ring() { (void)wake.try_send(boost::system::error_code{}); }
};

}  // namespace orvane::runtime::live

namespace orvane::runtime {

// What a resynchronisation needs to put its rows in place: copies, since a
// resynchronisation after a reconnection may outlive the run's data loop.
struct ResyncPlace {
  RuntimeConfig config;
  RuntimeHandler handler;
  datasource::RestOptions rest;
  std::shared_ptr<lx_core::sync::AsyncLock> gate;
  std::shared_ptr<DeliveredRows> delivered;
  std::shared_ptr<live::CatchUp> catch_up;
  StreamTopics topics;
  // The strategy's handlers' time limit.
  std::chrono::milliseconds limit;
};

}  // namespace orvane::runtime

namespace orvane::runtime::live {

// Puts a resynchronisation's rows (`fetched`, of `topics`) in place of the
// strategy's data map: see resync.cpp.
Async<Unit> place_resync(const ResyncPlace& at, std::vector<std::string> topics, datasource::TopicMap fetched, bool split,
                         const std::function<Async<Unit>()>& then = {});

// Resynchronises the run's data every `period`, then calls
// on_periodic_resync.
boost::asio::awaitable<void> periodic_resync_task(std::shared_ptr<const ResyncPlace> at, StrategyRequestFn fn,
                                                  std::chrono::milliseconds period);

}  // namespace orvane::runtime::live
