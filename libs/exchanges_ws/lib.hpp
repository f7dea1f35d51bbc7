#pragma once
// Order-update subscriptions of the exchanges' private streams.
//
// The live trader builds a `Client` for each account whose market has a
// stream and runs `handle_stream` for it in a task of its own: the stream is
// opened (retried with a capped back-off while the first connection fails),
// every pushed order is turned into a `UnifiedOrderUpdate` and handed to the
// trader's sink, and the subscription ends when the account is removed.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "exchanges_ws/clients/binance.hpp"
#include "exchanges_ws/clients/bitget.hpp"
#include "exchanges_ws/clients/bybit.hpp"
#include "exchanges_ws/stream/connector.hpp"
#include "exchanges_ws/clients/okx.hpp"
#include "exchanges_ws/clients/zoomex.hpp"
#include "lx_core/domain/exchanges/entities/credentials.hpp"

namespace exchanges_ws {

inline constexpr std::string_view kTarget = "exchanges_ws";

using lx_core::domain::exchanges::entities::Exchange;
using lx_core::domain::exchanges::entities::ExchangeCredentials;

// One account's stream client.
using Client = std::variant<okx::client::OkxClient, bybit::client::BybitClient, zoomex::client::ZoomexClient,
                            binance::client::BinanceClient, bitget::client::BitgetClient>;

// The stream client of an account; nothing for markets without one.
std::optional<Client> client_from_credentials(const ExchangeCredentials& credentials);

// Hands one update to the trader; false when nobody receives them any more.
using UpdateSink = std::function<bool(const UnifiedOrderUpdate&)>;
// The same, waiting while the trader has no room for it: the stream reads
// no further frames meanwhile, so the exchange's connection holds the rest
// and nothing is lost or piled up here.
using PacedSink = std::function<boost::asio::awaitable<bool>(const UnifiedOrderUpdate&)>;

namespace detail {
struct RemovalState;
}

// The trader's end of an account's removal channel: sending (or dropping it
// unsent) ends the account's subscription.
class RemovalSender {
 public:
  explicit RemovalSender(std::shared_ptr<detail::RemovalState> s);
  RemovalSender(RemovalSender&&) noexcept = default;
  RemovalSender& operator=(RemovalSender&&) noexcept;
  ~RemovalSender();
  void send(Exchange exchange);

 private:
  std::shared_ptr<detail::RemovalState> s_;
};

class RemovalReceiver {
 public:
  explicit RemovalReceiver(std::shared_ptr<detail::RemovalState> s) : s_(std::move(s)) {}
  // The exchange sent, or nothing when the sender was dropped unsent.
  boost::asio::awaitable<std::optional<Exchange>> wait();
  // Without waiting: set once the removal came (its `wait` result).
  std::optional<std::optional<Exchange>> poll() const;

 private:
  std::shared_ptr<detail::RemovalState> s_;
};

std::pair<RemovalSender, RemovalReceiver> removal_channel();

// Opens the client's stream (its first connection).
boost::asio::awaitable<lx_core::Result<std::unique_ptr<connector::ReconnectingStream>, error::Error>>
subscribe_order_update(const Client& client, ReconnectNotice notice, connector::Timings timings = {},
                       SubscribedNotice subscribed = {});

// Runs one account's subscription until the account is removed; run it on a
// strand (as the trader does): it races the stream against the removal. OKX needs
// the market's symbol information to convert its contract sizes. A stream
// the exchange does not offer the account (Bitget on the test network) is
// reported once and not tried again. `subscribed` is sent each time
// the exchange confirms the subscription on a connection.
boost::asio::awaitable<void> handle_stream(Client client, PacedSink sink, RemovalReceiver removal,
                                           SymbolInfoHandle symbols, ReconnectNotice notice,
                                           connector::Timings timings = {}, SubscribedNotice subscribed = {});
// With a sink that never waits.
boost::asio::awaitable<void> handle_stream(Client client, UpdateSink sink, RemovalReceiver removal,
                                           SymbolInfoHandle symbols, ReconnectNotice notice,
                                           connector::Timings timings = {}, SubscribedNotice subscribed = {});

}  // namespace exchanges_ws
