#pragma once
// What the exchange trader's sources and tasks share (internal).

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "orvane/trader/exchange_trader.hpp"

namespace orvane::trader::exchange_trader {

// The shared handles every task of a trader holds. Tasks never hold the
// trader itself, so destroying it stops them (see spawn_trader_task).
struct Handles {
  std::optional<std::string> exchange_keys_path;
  KeysEnvironment environments = KeysEnvironment::Any;
  RestClients rest = std::make_shared<AsyncRwLock<RestMap>>();
  WsConnections ws_connections = std::make_shared<AsyncRwLock<std::map<Exchange, StreamHandle>>>();
  LiveState state = std::make_shared<AsyncRwLock<LiveStateMap>>();
  ActiveOrders active_orders = std::make_shared<AsyncRwLock<std::vector<ActiveOrder>>>();
  std::shared_ptr<OrderUpdateSender> order_update_tx;
  std::shared_ptr<BroadcastSender<std::vector<ActiveOrder>>> active_order_interval_tx;
  Seams seams;
};

// The client of a market, or null.
boost::asio::awaitable<RestClient> client_of(const RestClients& rest, Exchange exchange);

// Starts a task on its own strand; it ends when `stop_rx`'s channel closes
// (the trader is destroyed).
void spawn_trader_task(const BroadcastReceiver<lx_core::Unit>& stop_rx, boost::asio::awaitable<void> task);

// One refresh of the tracked orders after a stream reconnection.
boost::asio::awaitable<void> refresh_pass(const Handles& h);

// Asks the exchange for every order whose placement outcome is unknown and
// makes the found ones tracked orders (see exchange_trader.cpp).
boost::asio::awaitable<void> resolve_unknown_orders(const Handles& h);

// One pass over the exchange-keys file: streams started for new markets,
// stopped for markets that left it.
struct SubscriptionState {
  std::set<entities::CredentialsKind> reported;  // kinds without a stream, told once
  // Entries refused for their environment, told once each.
  std::set<std::pair<entities::CredentialsKind, entities::Environment>> refused;
};
boost::asio::awaitable<void> subscription_pass(const Handles& h, const BroadcastReceiver<lx_core::Unit>& stop_rx,
                                               const SignalSender& refresh, SubscriptionState& st);
// Starts the keys-file watcher.
void start_subscription(const Handles& h, const BroadcastReceiver<lx_core::Unit>& stop_rx, SignalSender refresh);

// The "Referer" an order on `exchange` carries: the built-in broker code on
// the Bybit markets, none once ORVANE_BROKER_CODE is set (`env_value`).
std::optional<std::string> broker_referer(Exchange exchange, const char* env_value, std::string_view built_in);

// "BybitLinear({ api_key: abcd***, environment: mainnet })"
std::string redacted_credentials(const ExchangeCredentials& c);

}  // namespace orvane::trader::exchange_trader
