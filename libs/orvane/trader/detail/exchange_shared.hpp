#pragma once
// What the exchange trader's sources and tasks share (internal).

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvane/trader/exchange_trader.hpp"

namespace orvane::trader::exchange_trader {

// The fills and ends of orders reported to the strategy, by client order id,
// from two sides: the pushes a stream has sent on, and what the active-order
// refresh announced from the exchange's answers. An order can end (or fill
// further) while the refresh is asking for it, so both may learn of the same
// event; whichever reports it first wins and the other stays quiet. Only
// partial fills and ends are kept, for the last `capacity` orders of each
// side (a push is on its way for a few thousand updates at most).
class OrderReports {
 public:
  explicit OrderReports(std::size_t capacity = 4096) : capacity_(capacity) {}
  // A push on its way to the order-update channel. False when the refresh
  // has announced the same event for its client order id (the same end, or
  // a partial fill with the same remaining size): it is not sent again. Any
  // other push is sent, and noted when it takes its order further.
  bool admit_push(const entities::UnifiedOrderUpdate& update);
  // The refresh's answer about to be announced. False when a push sent for
  // the order has taken it as far already (or further); otherwise it is
  // noted as announced.
  bool admit_announcement(const entities::UnifiedOrderUpdate& update);

  // A fill or end as far as it tells: the status and the size left.
  struct Mark {
    entities::OrderStatus status = entities::OrderStatus::Created;
    double remain = 0.0;
  };
  // Whether `a` takes an order further than `b`: an end after a partial
  // fill, a partial fill leaving less than another.
  static bool further(const Mark& a, const Mark& b) noexcept;
  // Whether two sizes are the same size (the exchange's numbers, read twice).
  static bool same_size(double a, double b) noexcept;
  static bool kept(entities::OrderStatus s) noexcept;

 private:
  template <class V>
  struct Book {
    std::unordered_map<std::string, V> by_id;
    std::deque<std::string> order;  // oldest first
  };
  template <class V>
  V& entry(Book<V>& book, const std::string& id);

  std::mutex mu_;
  std::size_t capacity_;
  Book<Mark> pushed_;                    // the furthest push sent per order
  Book<std::vector<Mark>> announced_;    // every announcement per order
};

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
  std::shared_ptr<OrderReports> reports = std::make_shared<OrderReports>();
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
