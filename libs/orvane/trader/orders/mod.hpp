#pragma once
// orders/ holds what both traders share: the trader interfaces and state,
// active orders, order states, trades, decimals, markets and their rounding.
//
// What every trader has in common: the trader interfaces, the per-account
// trader state, and the references into a local trader that shared code
// works on.
//
// An engine holds its trader as std::unique_ptr<StatefulTrader> and asks
// `is_local()` before it reaches the trader's books: a local (backtest)
// trader exposes them directly through `local_states()`, an exchange trader
// through the shared, lock-protected `live_state()` map.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>

#include "lx_core/cache/cache.hpp"
#include "lx_core/domain/exchanges/entities/balance.hpp"
#include "lx_core/domain/exchanges/entities/currency_pair.hpp"
#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/domain/exchanges/entities/market.hpp"
#include "lx_core/domain/exchanges/entities/order_id.hpp"
#include "lx_core/domain/exchanges/entities/order_request.hpp"
#include "lx_core/domain/exchanges/entities/order_update.hpp"
#include "lx_core/domain/exchanges/entities/unified.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/sync/broadcast.hpp"
#include "lx_core/sync/rw_lock.hpp"
#include "lx_core/sync/signal.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_core/utils/time.hpp"
#include "orvane/trader/orders/performance.hpp"
#include "orvane/trader/orders/order_state.hpp"
#include "orvane/trader/orders/active_order.hpp"
#include "orvane/trader/orders/market.hpp"
#include "orvane/trader/orders/order_pool.hpp"
#include "orvane/trader/orders/order_response.hpp"
#include "orvane/trader/orders/trade.hpp"

namespace orvane::trader {

namespace entities = lx_core::domain::exchanges::entities;
using entities::CurrencyPair;
using entities::Exchange;

template <class T>
using Task = boost::asio::awaitable<lx_core::Res<T>>;

// The channels of the traders.
using lx_core::sync::broadcast_channel;
using lx_core::sync::BroadcastReceiver;
using lx_core::sync::BroadcastSender;
using lx_core::sync::RecvError;
using lx_core::sync::SendError;
using lx_core::sync::signal_channel;
using lx_core::sync::SignalReceiver;
using lx_core::sync::SignalSender;

// One point of a value history.
struct ValueWithTime {
  double value = 0.0;
  lx_core::utils::time::UtcDateTime timestamp{};

  friend bool operator==(const ValueWithTime&, const ValueWithTime&) = default;
};

using SymbolInfoMap = std::unordered_map<CurrencyPair, entities::UnifiedSymbolInfo>;

// Everything a trader knows about one exchange account.
struct TraderState {
  boost::uuids::uuid bot_id{};
  // Replaced as a whole when symbol information is installed; never edited.
  std::shared_ptr<const SymbolInfoMap> symbol_info = std::make_shared<const SymbolInfoMap>();
  std::vector<CurrencyPair> symbols;  // without duplicates, in the order first seen
  std::vector<ValueWithTime> available_balances;  // the last entry is the current balance
  // A backtest's wallet: its capital plus the profit and loss its fills
  // realised, summed on the decimals. Kept apart from the balance, which
  // also moves by what orders reserve and positions hold, so that nothing
  // but a realised result moves it.
  double wallet_balance = 0.0;
  std::unordered_map<CurrencyPair, std::vector<Trade>> trades;
  // The open position per pair (see Trade).
  std::unordered_map<CurrencyPair, Trade> position;
  std::unordered_map<CurrencyPair, MarketData> market;
  // A backtest's time: the latest moment its playback reached (rows of data
  // series included); the epoch for a trader driven by candles alone.
  lx_core::utils::time::UtcDateTime clock{};
  // (take-profit id, stop-loss id) pairs.
  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> _tp_sl_orders;
};

// A fresh state (new bot id) for the given pairs (duplicates dropped), each
// with blank market data, without symbol information.
TraderState blank_trader_state(const std::vector<CurrencyPair>& symbols);

// The state of one exchange account for the given pairs (duplicates
// dropped), with each pair's symbol information fetched from the client.
// Fails with "Failed to retrieve symbol info for <pair>: <client error>" or,
// when the answer lacks the pair's symbol on that exchange, "Failed to
// retrieve symbol info for <pair>". No pairs: no client call.
Task<TraderState> new_trader_state(Exchange exchange, std::vector<CurrencyPair> symbols,
                                   const lx_core::domain::exchanges::UnifiedRestClient& client);

// "TraderState { bot_id: .., symbol_info: .., .. }"
void debug_fmt(lx_core::fmt::DebugWriter& w, const TraderState& s);

// --- The local trader's books ---------------------------------------------

// Key of a waiting stop order: (entry price, trigger price, direction). A
// stop whose order names its direction fires when the market reaches the
// trigger that way (Up: rising to it, Down: falling to it); one without
// fires towards the trigger from its entry price. Floats compare as ordered
// floats: NaN equals NaN and sorts after every number; no direction sorts
// first.
struct StopKey {
  double entry_price = 0.0;
  double trigger_price = 0.0;
  std::optional<entities::Direction> direction;
};
bool operator<(const StopKey& a, const StopKey& b) noexcept;
bool operator==(const StopKey& a, const StopKey& b) noexcept;
// "(100.0, 95.0)", with a direction "(100.0, 95.0, Down)"
void debug_fmt(lx_core::fmt::DebugWriter& w, const StopKey& k);

// Per pair: client order id -> order state, in placement order (see OrderPool).
using OrderPools = std::unordered_map<CurrencyPair, OrderPool>;
// Per pair: key -> stop orders waiting for that trigger, each with its client
// order id (the stored request carries no id and no extra parameters).
using StopOrderList = std::vector<std::pair<entities::ClientOrderId, entities::OrderRequest>>;
using StopOrderMap = std::map<StopKey, StopOrderList>;
using StopOrders = std::unordered_map<CurrencyPair, StopOrderMap>;
// Per pair: the limit orders that crossed the market when they were placed
// (a buy at or above the last price, a sell at or below it), and the fired
// stop-limits whose limit the price they fired at had crossed, by client
// order id, until the first candle after that.
using MarketableOrders = std::unordered_map<CurrencyPair, std::set<std::string>>;
// (take-profit limit order id, its stop-loss order id) partner pairs.
using AssociatedOrders =
    std::vector<std::pair<std::optional<entities::ClientOrderId>, std::optional<entities::ClientOrderId>>>;
// Orders that have left the book, by market and client order id, with how
// they ended (Filled, Cancelled or PartiallyFilledCancelled): a market knows
// only its own orders, so an id ended on one market is unknown on another.
// Ends are appended as they happen and indexed only when one is looked up,
// so that an order ending costs no hash-table insert.
class EndedOrders {
 public:
  // Notes how `id` ended on `market`; a later end of the same id there
  // replaces it.
  void record(std::string id, Exchange market, entities::OrderStatus status) {
    log_.push_back(Ended{std::move(id), market, status});
  }
  // How `id` ended on `market`, or none when it never did there.
  const entities::OrderStatus* find(Exchange market, const std::string& id) {
    for (auto& e : log_) index_[Key{std::move(e.id), e.market}] = e.status;
    log_.clear();
    const auto it = index_.find(Key{id, market});
    return it == index_.end() ? nullptr : &it->second;
  }

 private:
  struct Ended {
    std::string id;
    Exchange market;
    entities::OrderStatus status;
  };
  struct Key {
    std::string id;
    Exchange market;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return std::hash<std::string>{}(k.id) ^ (static_cast<std::size_t>(k.market) * 0x9e3779b97f4a7c15ULL);
    }
  };
  std::vector<Ended> log_;  // not yet indexed, oldest first
  std::unordered_map<Key, entities::OrderStatus, KeyHash> index_;
};

namespace local_trader {
struct RestingBooks;
struct EntryLegs;
}

// References into one local trader; valid while the trader is borrowed.
struct LocalTraderState {
  OrderPools& order_pools;
  StopOrders& stop_orders;
  TraderState& state;
  orvane::statistics::Performance& performance;
  AssociatedOrders& associated_orders;
  // Where ended orders are remembered; none when the caller keeps no record.
  EndedOrders* ended_orders = nullptr;
  // The trader's price-ordered view of the waiting orders; none: every
  // execution pass reads the whole pool and stop table.
  local_trader::RestingBooks* books = nullptr;
  // The limit orders that take the market on their first candle; none:
  // every limit order rests at its price.
  MarketableOrders* marketable = nullptr;
  // The take-profits and stop-losses waiting for their limit entry to fill;
  // none: every order works from the candle after it was placed.
  local_trader::EntryLegs* entry_legs = nullptr;
};

// --- Shared state of the exchange trader -----------------------------------

using lx_core::sync::AsyncRwLock;

using LiveStateMap = std::unordered_map<Exchange, TraderState>;
using LiveState = std::shared_ptr<AsyncRwLock<LiveStateMap>>;
using ActiveOrders = std::shared_ptr<AsyncRwLock<std::vector<ActiveOrder>>>;

using OrderUpdateSender = BroadcastSender<entities::UnifiedOrderUpdate>;
using OrderUpdateReceiver = BroadcastReceiver<entities::UnifiedOrderUpdate>;
using ActiveOrderReceiver = BroadcastReceiver<std::vector<ActiveOrder>>;

// --- Interfaces -------------------------------------------------------------

// The operations every trader offers. The exchange and symbol arguments name
// the market and pair the call is about.
class Trader {
 public:
  virtual ~Trader() = default;

  // Stores one candle of `symbol` as its market data (and, in a backtest,
  // fills what the candle reached).
  virtual Task<lx_core::Unit> update(Exchange exchange, CandleData data, CurrencyPair symbol) = 0;
  virtual Task<OrderResponse> place_order(Exchange exchange, entities::OrderRequest order) = 0;
  virtual Task<OrderResponse> cancel_order(Exchange exchange, entities::CancelOrderRequest request) = 0;
  // A new receiver of the trader's order events, seeing events sent after the
  // call. The signal sender belongs to the trader from then on.
  virtual Task<OrderUpdateReceiver> subscribe_order_update(SignalSender signal) = 0;
  // A new receiver of the periodic active-order lists.
  virtual Task<ActiveOrderReceiver> subscribe_active_order_interval() = 0;
  virtual Task<double> get_current_available_balance(Exchange exchange, CurrencyPair symbol) = 0;
  virtual Task<entities::UnifiedBalance> get_balance_data(Exchange exchange, CurrencyPair symbol) = 0;
  virtual Task<std::vector<Position>> all_position(Exchange exchange) = 0;
  virtual Task<Position> position(Exchange exchange, CurrencyPair symbol) = 0;
  virtual Task<std::vector<ActiveOrder>> get_open_orders(Exchange exchange, CurrencyPair symbol) = 0;
  virtual Task<entities::UnifiedOrderBook> get_order_book(Exchange exchange, CurrencyPair symbol) = 0;
  virtual Task<entities::UnifiedOrderUpdate> get_order_details(Exchange exchange, CurrencyPair symbol,
                                                               std::string order_id) = 0;
  virtual Task<entities::UnifiedSymbolInfo> get_symbol_info(Exchange exchange, CurrencyPair symbol) = 0;

  // The trader's debug text (never shows credentials).
  virtual std::string debug_string(bool pretty = false) const = 0;
};

// A trader whose books the engines reach. Callers ask `is_local()` first:
// `local_states()` only on a local trader, `live_state()` and
// `get_active_orders()` only on an exchange trader; the other calls are
// programming errors, logged at error level and answered with null.
class StatefulTrader : public Trader {
 public:
  virtual ActiveOrders get_active_orders() = 0;
  virtual LiveState live_state() = 0;
  virtual LocalTraderState local_states() = 0;
  virtual bool is_local() const = 0;
};

// Arguments of the statically dispatched order-update handling that each
// trader type offers as
//   static Task<Unit> handle_order_update(UnifiedOrderUpdate update, OrderUpdateContext ctx);
// Each trader reads what concerns it: the local trader the local state and
// the sender, the exchange trader the live state, the active orders and the
// cache.
struct OrderUpdateContext {
  boost::uuids::uuid call_id{};
  std::optional<LiveState> live_state;
  std::optional<ActiveOrders> active_orders;
  std::optional<LocalTraderState> local_state;
  std::optional<std::shared_ptr<OrderUpdateSender>> order_update_tx;
  std::optional<lx_core::cache::SharedCache> cache;
};

}  // namespace orvane::trader

template <>
struct lx_core::serde::Describe<orvane::trader::ValueWithTime> {
  using T = orvane::trader::ValueWithTime;
  static constexpr std::string_view name = "ValueWithTime";
  static constexpr auto fields = std::make_tuple(field<&T::value>("value"), field<&T::timestamp>("timestamp"));
};
