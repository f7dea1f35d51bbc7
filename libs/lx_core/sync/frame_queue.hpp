#pragma once
// A queue of items pushed from any thread and popped, in the order they
// came, by one waiting coroutine: a reader goes on pushing while the one
// who pops is busy.

#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lx_core::sync {

template <class T>
class FrameQueue {
 public:
  explicit FrameQueue(boost::asio::any_io_executor ex) : wake_(std::move(ex), 1) {}
  void push(T item) {
    {
      std::lock_guard g(mutex_);
      items_.push_back(std::move(item));
    }
    (void)wake_.try_send(boost::system::error_code{});
  }
  boost::asio::awaitable<T> pop() {
    for (;;) {
      {
        std::lock_guard g(mutex_);
        if (!items_.empty()) {
          T item = std::move(items_.front());
          items_.pop_front();
          co_return item;
        }
      }
      (void)co_await wake_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

 private:
  std::mutex mutex_;
  std::deque<T> items_;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
};

}  // namespace lx_core::sync
