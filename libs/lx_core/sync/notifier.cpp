#include "lx_core/sync/notifier.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lx_core/runtime/runtime.hpp"

namespace lx_core::sync {

struct Notifier::Impl {
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ch{lx_core::runtime::executor(), 1};
};

Notifier::Notifier() : impl_(std::make_unique<Impl>()) {}
Notifier::~Notifier() = default;

void Notifier::notify() { (void)impl_->ch.try_send(boost::system::error_code{}); }

boost::asio::awaitable<void> Notifier::wait() {
  (void)co_await impl_->ch.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace lx_core::sync
