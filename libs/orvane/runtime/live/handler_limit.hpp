#pragma once
// The strategy's handlers and plain calls a live run awaits up to the
// handler time limit: past it each is left to run, and the run goes on.

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orvane/runtime/runtime.hpp"

namespace orvane::runtime::live {

// Awaits a strategy handler of the data loop up to the handler time limit;
// past it the handler is left to run, one warning names it, and the data
// loop goes on. Whether it ended in time.
boost::asio::awaitable<bool> handler_within(std::string handler, Async<Unit> op, std::chrono::milliseconds limit);

// The strategy's own data map (retrieve_data_map, a plain call that may
// block), read on a thread of its own and awaited up to `limit`: past it
// the call is left to run and this fails, naming it. None asked: an empty
// map.
boost::asio::awaitable<lx_core::Res<datasource::TopicMap>> read_own_map(std::function<lx_core::Res<datasource::TopicMap>()> read,
                                                            std::chrono::milliseconds limit);

}  // namespace orvane::runtime::live
