#pragma once
// The runtime's shared state (internal).

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/io_context.hpp>

#include "orvane/runtime/detail/sync.hpp"
#include "orvane/runtime/runtime.hpp"
#include "orvane/trader/local_trader.hpp"

namespace orvane::runtime {

// The strategy engine and how it may be reached. In a backtest the engine
// answers in place: its operations never wait on anything, so they run to
// completion on `io` under `mutex`, from whichever thread asks.
struct EngineCell {
  std::mutex mutex;
  std::unique_ptr<strategy::StatefulStrategy> engine;  // gone once the request task ended
  trader::local_trader::LocalTrader* local = nullptr;
  bool in_place = false;
  boost::asio::io_context io;

  // Serves one request in place. `mutex` must be held and `engine` present.
  std::optional<StrategyResponse> serve_locked(StrategyRequest request);
};

class RequestCore {
 public:
  detail::AsyncSender<StrategyRequest> request_tx;
  detail::AsyncSender<StrategyResponse> response_tx;  // for subscribing
  std::shared_ptr<EngineCell> cell;
  std::chrono::milliseconds timeout{60'000};
};

// The shutdown broadcast's receiver behind an asynchronous lock: one holder
// at a time waits on it.
struct ShutdownRx {
  detail::AsyncReceiver<Unit> rx;
  // One token: taking it is locking.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> lock{
      lx_core::runtime::executor(), 1};
};

class RuntimeState {
 public:
  RuntimeConfig config;
  RuntimeHandler handler;
  RuntimeOptions options;
  StrategyRequestFn request_fn;
  std::shared_ptr<ShutdownRx> shutdown_rx;
  detail::AsyncReceiver<StrategyRequest> strategy_req_rx;
  std::optional<trader::OrderUpdateReceiver> order_update_rx;
  std::optional<trader::ActiveOrderReceiver> active_order_rx;
  std::shared_ptr<EngineCell> engine;

  RuntimeState(RuntimeConfig c, RuntimeHandler h, RuntimeOptions o)
      : config(std::move(c)), handler(std::move(h)), options(std::move(o)) {}
};

// Helpers shared by the runtime's sources.
namespace detail {

template <class F, class... A>
Async<Unit> call_unit(const F& f, A... args) {
  if (!f) co_return Unit{};
  auto r = co_await f(std::move(args)...);
  co_return r;
}

// Races `op` against a timer of `limit`; true when `op` finished first (its
// result is dropped either way).
boost::asio::awaitable<bool> within(Async<Unit> op, std::chrono::milliseconds limit);

// The pair of a candle topic: base and quote from the third "-" piece.
std::optional<entities::CurrencyPair> candle_pair(std::string_view topic);

}  // namespace detail
}  // namespace orvane::runtime
