#pragma once
// The watch on the order updates waiting for the strategy: warnings as they
// pile up behind a slow handler or the engine, one line once they drain.

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "orvane/runtime/live/update_feed.hpp"

namespace orvane::runtime::live {

// Looks every kWaitingUpdatesLook at the updates `feed` holds for the
// strategy: see waiting_updates.cpp.
boost::asio::awaitable<void> watch_waiting(std::shared_ptr<UpdateFeed> feed,
                                           std::shared_ptr<const std::atomic<WaitingOn>> waiting_on,
                                           std::shared_ptr<const UpdateDrain> hand_over, std::string_view handler,
                                           std::string_view target);

}  // namespace orvane::runtime::live
