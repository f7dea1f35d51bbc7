/*
 * Turns a BackoffRule into timed waits: back_off sleeps for delay_ units and only then lengthens
 * it, while ended puts it back to the start after a healthy connection.
 */
#include "lx_core/client/ws/backoff.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lx_core::client::ws {

namespace asio = boost::asio;

asio::awaitable<void> sleep_units(std::int64_t units, std::chrono::nanoseconds unit) {
  if (units <= 0) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(unit * units));
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

void ReconnectBackoff::grow() noexcept {
  delay_ = rule_.doubles ? delay_ * 2 : delay_ + 2;
  // With the default rule the waits run 1, 2, 4, 8, 16, 32 and then 60, because 64 is cut to the
  // cap.
  if (delay_ > rule_.cap) delay_ = rule_.cap;
  if (delay_ < 0) delay_ = 0;
}

asio::awaitable<void> ReconnectBackoff::back_off() {
  co_await sleep_units(delay_, rule_.unit);
  grow();
}

bool ReconnectBackoff::ended(clock::time_point since) noexcept {
  if (!healthy(since)) return false;
  reset();
  return true;
}

}  // namespace lx_core::client::ws
