#pragma once
// A turn that one coroutine holds at a time: a waiter gets it when it is
// given back, before the giver can take it again.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lx_core::sync {

class Turn {
 public:
  explicit Turn(boost::asio::any_io_executor ex) : ch_(std::move(ex), 1) {
    (void)ch_.try_send(boost::system::error_code{});
  }
  boost::asio::awaitable<void> take() {
    if (ch_.try_receive([](boost::system::error_code) {})) co_return;
    (void)co_await ch_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  void give() { (void)ch_.try_send(boost::system::error_code{}); }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

// Holds a taken turn for a scope.
struct TurnHeld {
  Turn& turn;
  ~TurnHeld() { turn.give(); }
};

}  // namespace lx_core::sync
