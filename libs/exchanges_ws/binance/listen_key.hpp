#pragma once
// Binance's private stream is addressed by a listen key: requested from the
// futures REST interface (POST /fapi/v1/listenKey with the account's key in
// "X-MBX-APIKEY"), appended to the stream host's "/ws/" path, and kept alive
// by a PUT to the same path while the stream lives.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "exchanges_ws/common/error.hpp"
#include "lx_core/client/rest/http.hpp"
#include "lx_core/utils/result.hpp"

namespace exchanges_ws::binance {

using error::Error;

inline constexpr std::string_view kTarget = "exchanges_ws::binance::client";

struct ListenKeyTimings {
  // From sending a listen-key request to the end of its answer.
  std::chrono::nanoseconds request_limit = std::chrono::seconds(10);
  std::chrono::nanoseconds refresh_period = std::chrono::seconds(3300);
};

// The listen-key address: $ORVANE_BINANCE_REST_URL when set, else the main or
// test-network futures REST host; "/fapi/v1/listenKey" appended.
lx_core::Result<std::string, Error> listen_key_url(bool testnet);
// The stream base: $ORVANE_BINANCE_WS_URL when set, else the main or
// test-network futures stream host; "/ws/" appended.
lx_core::Result<std::string, Error> stream_base(bool testnet);

// A new listen key; LoginRefused with the exchange's code and words when it
// refuses the account's key (a 4xx answer with its error record: -2015 for
// an unknown key), else HttpClientError when the request fails, takes
// longer than the limit, or its answer holds no text "listenKey".
boost::asio::awaitable<lx_core::Result<std::string, Error>> request_listen_key(
    std::shared_ptr<lx_core::client::rest::HttpSender> http, std::string api_key, bool testnet,
    ListenKeyTimings timings = {});

// The private stream address with a freshly requested listen key.
boost::asio::awaitable<lx_core::Result<std::string, Error>> make_private_url(
    std::shared_ptr<lx_core::client::rest::HttpSender> http, std::string api_key, bool testnet,
    ListenKeyTimings timings = {});

// The keep-alive of an account's listen key: a task that renews it every
// refresh period until the handle is dropped (the stream owns the handle).
class ListenKeyRefresh {
 public:
  struct State;
  static ListenKeyRefresh start(std::shared_ptr<lx_core::client::rest::HttpSender> http, std::string api_key,
                                bool testnet, ListenKeyTimings timings = {});
  ListenKeyRefresh(ListenKeyRefresh&&) noexcept = default;
  ListenKeyRefresh& operator=(ListenKeyRefresh&&) noexcept;
  ~ListenKeyRefresh();  // stops the task

 private:
  explicit ListenKeyRefresh(std::shared_ptr<State> s) : s_(std::move(s)) {}
  void stop();
  std::shared_ptr<State> s_;
};

}  // namespace exchanges_ws::binance
