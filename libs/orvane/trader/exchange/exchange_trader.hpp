#pragma once
// exchange/ is the live trader: placements, the private streams' reports,
// the active-order refresh and confirmed cancels. It stands on orders/,
// kept_orders/ and keys/.
//
// The trader of live and manager runs: real orders through one unified REST
// client per market, order events from the exchanges' private streams, and
// the list of orders the engines track as open.
//
// Shared state sits behind asynchronous read-write locks, taken in this
// order where several are needed: ws_connections, state, rest; active_orders
// before rest. The trader's background tasks (active-order ticker, refresh
// after a stream reconnection, the keys-file watcher and one task per order
// stream) end when the trader is destroyed; the watcher and the streams also
// when a run stops them (OrderStreams).
//
// Every order placed through the trader is followed from its placement
// answer until an end of it is reported (by a push, the refresh, or a
// confirmed cancel), whatever its type: the refresh asks the exchange for
// each, so that no order is left unreported for want of a stream. A
// cancelled order whose end the exchange has not confirmed is asked for
// until it does, by its own task and by every refresh pass.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lx_core/cache/cache.hpp"
#include "lx_core/domain/exchanges/entities/credentials.hpp"
#include "lx_core/domain/exchanges/rest_caller.hpp"
#include "lx_core/sync/oneshot.hpp"
#include "orvane/trader/keys/keys_file.hpp"
#include "orvane/trader/orders/mod.hpp"

namespace orvane::trader::exchange_trader {

using lx_core::domain::exchanges::UnifiedRestClient;
using entities::ExchangeCredentials;

using RestClient = std::shared_ptr<const UnifiedRestClient>;
using RestMap = std::unordered_map<Exchange, RestClient>;
using RestClients = std::shared_ptr<AsyncRwLock<RestMap>>;

// Makes the REST client of one keys-file entry (the client factory by
// default).
using ClientFactory =
    std::function<Task<RestClient>(ExchangeCredentials credentials, lx_core::cache::SharedCache cache)>;

// What an order stream is built from: one keys-file entry of a market that
// has a private order stream.
struct StreamClientSettings {
  entities::CredentialsKind kind = entities::CredentialsKind::BybitLinear;
  Exchange exchange = Exchange::BybitLinear;  // the market the stream is kept under
  std::string api_key;
  std::string api_secret;
  std::string passphrase;  // empty unless the exchange uses one
  std::string topic;
  bool testnet = false;  // testnet and demo accounts
  // The entry itself, from which the stream client is built.
  std::optional<ExchangeCredentials> credentials;
};

// The settings of an entry, or nothing for a market without an order stream.
std::optional<StreamClientSettings> stream_settings(const ExchangeCredentials& entry);

// What a request on a market without keys (no client, no state) fails with:
// "No REST client for <market>: the exchange-keys file has no credentials for it".
std::string no_client_text(Exchange exchange);

// What an order fails with when the market's symbol information lacks its
// pair: "failed to find symbol info for <pair> on <market>: " and why, which
// is that the exchange-keys file has no credentials for the market (without
// a client its symbol information was never read), or that the market does
// not list the pair.
std::string missing_symbol_info_text(Exchange exchange, const CurrencyPair& pair, bool has_client);

// What the trader has reported of its orders and the orders it follows
// (order_reports.hpp).
class OrderReports;

// Where an order stream sends its events: the order-update channel, except
// an event that repeats or goes behind what was reported of its order (by
// a push, the active-order refresh or a confirmed cancel), or follows its
// end, which is taken without being sent. Every other event is sent, also
// one for an order the trader does not follow.
class OrderPushSender {
 public:
  using Sent = lx_core::Result<std::size_t, lx_core::sync::SendError<entities::UnifiedOrderUpdate>>;
  OrderPushSender() = default;
  OrderPushSender(OrderUpdateSender channel, std::shared_ptr<OrderReports> reports);
  // As the channel's send_waiting; an event taken without sending answers
  // as a send would.
  boost::asio::awaitable<Sent> send_waiting(entities::UnifiedOrderUpdate update) const;
  const OrderUpdateSender& channel() const noexcept { return channel_; }

 private:
  OrderUpdateSender channel_;
  std::shared_ptr<OrderReports> reports_;
};

// Runs one order stream until `stop` completes (a value or its sender
// gone): sends every order event on `updates` and one signal on
// `reconnected` each time the stream has reconnected. `symbols` is the
// market's symbol information where the stream needs it to convert events.
using StreamRunner = std::function<boost::asio::awaitable<void>(
    StreamClientSettings client, OrderPushSender updates, SignalSender reconnected,
    lx_core::sync::OneShotReceiver<Exchange> stop, std::shared_ptr<const SymbolInfoMap> symbols)>;

// For markets whose stream is not built yet: one line that the market has no
// stream yet, then it waits for `stop`.
StreamRunner no_stream_runner();

// The trader's runner: the market's stream client runs until `stop`
// completes; markets without a stream client get no_stream_runner().
StreamRunner exchange_stream_runner();

struct Seams {
  ClientFactory make_client;  // empty: the client factory
  StreamRunner run_stream;    // empty: exchange_stream_runner()
  // How often the keys file is read again.
  std::chrono::milliseconds keys_file_period{5000};
  // How long after its placement an order whose outcome is unknown is asked
  // for before the exchange's "no such order" drops it: a request may still
  // reach the exchange after its sender gave up on it.
  std::chrono::milliseconds unknown_order_grace{30000};
  // A confirmed cancel whose answer does not say what filled: how long the
  // stream's own end push is waited for before the exchange is asked, and
  // the longest wait between two asks while it cannot answer (the waits
  // double from 250 ms up to it; the asking goes on until it answers). The
  // same bound holds for the asking of an order whose placement was answered
  // after a refresh pass began.
  std::chrono::milliseconds cancel_end_wait{500};
  std::chrono::milliseconds cancel_query_bound{60000};
  // The account's open orders that the trader does not know are taken over
  // as a run's streams first subscribe (off: tests of the report rules alone).
  bool take_over_open_orders = true;
};

// A running order stream: sending on `stop` (or dropping it) ends it.
struct StreamHandle {
  lx_core::sync::OneShotSender<Exchange> stop;
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  // Completes when the stream's task has ended.
  lx_core::sync::OneShotReceiver<lx_core::Unit> done;
};
using WsConnections = std::shared_ptr<AsyncRwLock<std::map<Exchange, StreamHandle>>>;

// The live engine's parameters as the trader needs them.
struct LiveInputs {
  std::vector<std::string> candle_topics;
  std::uint64_t active_order_interval = 0;
  std::optional<std::string> exchange_keys_path;
  // Entries added to the keys file during the run must fit it.
  KeysEnvironment environments = KeysEnvironment::Any;
};

class OrderStreams;

class ExchangeTrader final : public StatefulTrader {
 public:
  struct Inner;

  // The manager runtime's trader: one client per entry (in file order, a
  // later entry of a market replacing the earlier), each market's symbol
  // information. Fails with "active_order_interval must be at least 1
  // second", "Failed creating an exchange rest client: <factory error>"
  // (logged), or "Failed to retrieve symbol info for <market>: <error>".
  static Task<std::unique_ptr<ExchangeTrader>> manager_new(std::vector<ExchangeCredentials> credentials,
                                                           std::string exchange_keys_path,
                                                           lx_core::cache::SharedCache cache,
                                                           std::uint64_t active_order_interval,
                                                           SignalReceiver refresh, Seams seams = {});
  // The live run's trader: as manager_new, each market's state holding the
  // pairs of the run's candle topics with blank market data.
  static Task<std::unique_ptr<ExchangeTrader>> data_aggregator_new(std::vector<ExchangeCredentials> credentials,
                                                                   LiveInputs params,
                                                                   lx_core::cache::SharedCache cache,
                                                                   SignalReceiver refresh, Seams seams = {});
  ~ExchangeTrader() override;
  ExchangeTrader(const ExchangeTrader&) = delete;
  ExchangeTrader& operator=(const ExchangeTrader&) = delete;

  // Trader
  Task<lx_core::Unit> update(Exchange exchange, CandleData data, CurrencyPair symbol) override;
  // A placement whose outcome is unknown (time-out, connection lost after
  // sending, 5xx, an answer that does not read) fails with "Outcome of order
  // <client order id> on <market> is unknown: ..." and the order is kept as
  // an active order of unknown state, which the trader asks the exchange for
  // (resolve_unknown_orders) on every tick and refresh pass. A refusal is a
  // plain failure with the client's error.
  Task<OrderResponse> place_order(Exchange exchange, entities::OrderRequest order) override;
  // A confirmed cancellation takes the order out of the active orders at
  // once; its end is reported once with the exchange's final filled
  // quantity and average price: from the cancel answer where it says them,
  // else from the stream's own end push when it comes within
  // cancel_end_wait, else from the exchange's order query. When the
  // exchange cannot be asked, the end reports what the trader has seen, the
  // order is asked for until the exchange answers (and by every refresh
  // pass; by the next run of the keys file when this one stops first, see
  // kept_orders.hpp), and a later report with a larger fill corrects it.
  Task<OrderResponse> cancel_order(Exchange exchange, entities::CancelOrderRequest request) override;
  Task<OrderUpdateReceiver> subscribe_order_update(SignalSender signal) override;
  Task<ActiveOrderReceiver> subscribe_active_order_interval() override;
  Task<double> get_current_available_balance(Exchange exchange, CurrencyPair symbol) override;
  Task<entities::UnifiedBalance> get_balance_data(Exchange exchange, CurrencyPair symbol) override;
  // Each pair's position with both sides as the exchange holds them: the
  // long side from the long entry, the short from the short one (a hedge
  // account lists one of each, flat or not; a one-way account one entry).
  Task<std::vector<Position>> all_position(Exchange exchange) override;
  Task<Position> position(Exchange exchange, CurrencyPair symbol) override;
  Task<std::vector<ActiveOrder>> get_open_orders(Exchange exchange, CurrencyPair symbol) override;
  Task<entities::UnifiedOrderBook> get_order_book(Exchange exchange, CurrencyPair symbol) override;
  Task<entities::UnifiedOrderUpdate> get_order_details(Exchange exchange, CurrencyPair symbol,
                                                       std::string order_id) override;
  Task<entities::UnifiedSymbolInfo> get_symbol_info(Exchange exchange, CurrencyPair symbol) override;
  // "ExchangeTrader { rest: .., credential: [..], cache: .., state: "TraderState" }"
  // with every key redacted.
  std::string debug_string(bool pretty = false) const override;

  // StatefulTrader
  ActiveOrders get_active_orders() override;
  LiveState live_state() override;
  LocalTraderState local_states() override;
  bool is_local() const override { return false; }

  // Verifies the update and keeps the active-order list in step with it;
  // forwards it on ctx.order_update_tx when one is given. A stop put out of
  // effect before its trigger (Deactivated) leaves the list, though the
  // update fails the verification.
  static Task<lx_core::Unit> handle_order_update(entities::UnifiedOrderUpdate update, OrderUpdateContext ctx);

  RestClients rest() const;
  // The order streams, as a run stops and restarts them.
  OrderStreams order_streams() const;

 private:
  explicit ExchangeTrader(std::shared_ptr<Inner> inner);
  std::shared_ptr<Inner> inner_;
};

// The order-update subscription's keys-file watcher and streams as the runs
// see them: subscribe_order_update starts them; a run that ends stops them
// and the next run starts them again. Once the trader is gone both do
// nothing.
//
// While they are stopped the trader asks the exchange nothing of its own
// accord: no refresh pass (a stream's subscription or reconnection asks for
// one) and no query of an order whose placement outcome is unknown (the
// active-order ticker's) begins.
class OrderStreams {
 public:
  OrderStreams() = default;
  // Stops the watcher, every stream and the refresh passes, without
  // waiting: the receiver completes once they have ended (5 s at most) and,
  // with a keys file, every order followed whose end was not reported (a
  // placement of unknown outcome, an order open or filled unseen) is kept
  // in its kept-orders file for the next run (written, 5 s at most).
  lx_core::sync::OneShotReceiver<lx_core::Unit> stop() const;
  // Starts them again after a stop, with the refresh sender
  // subscribe_order_update was given; nothing while they run or before the
  // first subscription. The orders the stop kept that this trader follows
  // are this run's again: they stay in the kept-orders file, marked as this
  // process's while the run goes on, each until its end has reached the
  // strategy (told).
  void restart() const;
  // The update has reached the strategy (its on_order_update handled, or
  // handed over in a stopped run's last hand-over): an order's end leaves
  // the kept-orders file then, unless the exchange is still asked for its
  // final fill (then the fill told is kept with it). From any thread.
  void told(const entities::UnifiedOrderUpdate& update) const;
  // Whether an update of this status ends the trader's following of its
  // order (told() has something to do with it).
  static bool tells_end(entities::OrderStatus status) noexcept;

 private:
  friend class ExchangeTrader;
  explicit OrderStreams(std::weak_ptr<ExchangeTrader::Inner> inner) : inner_(std::move(inner)) {}
  std::weak_ptr<ExchangeTrader::Inner> inner_;
};

// The wallet balance behind the two balance queries: the coin and request
// parameters the market asks for, and the balance of that coin in the answer.
Task<entities::UnifiedBalance> get_wallet_balance(CurrencyPair symbol, RestClients rest, Exchange exchange);

// The symbol information of every pair of a market, keyed by the pair each
// record names.
Task<SymbolInfoMap> all_symbol_info(Exchange exchange, const UnifiedRestClient& client);

}  // namespace orvane::trader::exchange_trader

namespace orvane::trader {
using exchange_trader::ExchangeTrader;
}
