// The strategy's calls a live run awaits up to the handler time limit.

#include "orvane/runtime/live/handler_limit.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "orvane/runtime/run_impl.hpp"
#include "orvane/runtime/state.hpp"

namespace orvane::runtime::live {

namespace asio = boost::asio;

namespace {

std::string overrun_text(std::string_view handler, std::chrono::milliseconds limit) {
  return std::string(handler) + " overran its time limit of " + seconds_text(limit) + " and is left to run";
}

}  // namespace

asio::awaitable<bool> handler_within(std::string handler, Async<Unit> op, std::chrono::milliseconds limit) {
  const bool done = co_await detail::within(std::move(op), limit);
  if (!done) LX_WARN(kLogTarget, "[Runtime] " + overrun_text(handler, limit) + "; the data loop goes on");
  co_return done;
}

namespace {

// The outcome of a plain strategy call made on a thread of its own.
struct PlainCall {
  explicit PlainCall(asio::any_io_executor ex) : done(std::move(ex), 1) {}
  std::mutex mutex;
  std::optional<lx_core::Res<datasource::TopicMap>> value;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
};

Async<Unit> plain_call_done(std::shared_ptr<PlainCall> call) {
  (void)co_await call->done.async_receive(asio::as_tuple(asio::use_awaitable));
  co_return Unit{};
}

}  // namespace

asio::awaitable<lx_core::Res<datasource::TopicMap>> read_own_map(std::function<lx_core::Res<datasource::TopicMap>()> read,
                                                     std::chrono::milliseconds limit) {
  if (!read) co_return datasource::TopicMap{};
  auto call = std::make_shared<PlainCall>(lx_core::runtime::executor());
  std::thread([call, read = std::move(read)] {
    lx_core::Res<datasource::TopicMap> got = datasource::TopicMap{};
    try {
      got = read();
    } catch (const std::exception& e) {
      got = lx_core::fail(std::string("retrieve_data_map failed: ") + e.what());
    } catch (...) {
      got = lx_core::fail("retrieve_data_map failed");
    }
    {
      std::lock_guard g(call->mutex);
      call->value = std::move(got);
    }
    (void)call->done.try_send(boost::system::error_code{});
  }).detach();
  // Named: GCC 12 destroys a temporary of a co_await expression twice.
  auto in_time = detail::within(plain_call_done(call), limit);
  (void)co_await std::move(in_time);
  // What the call gave by now: none when it overran the limit, or when this
  // wait was given up (cancelled) before it answered.
  std::optional<lx_core::Res<datasource::TopicMap>> got;
  {
    std::lock_guard g(call->mutex);
    got.swap(call->value);
  }
  if (!got) co_return lx_core::fail(overrun_text("retrieve_data_map", limit));
  co_return std::move(*got);
}

}  // namespace orvane::runtime::live
