#pragma once
// local/ is the backtest's trader: its books per pair, the fill rules and
// the fill pass over each candle. It stands on orders/ alone.
//
// The trader of a backtest: one simulated account filled against the run's
// candles. Only its engine calls it, one operation at a time.
//
// A pair trades on the markets its candle topics name. A pair whose candles
// come from several markets trades on each apart, with its own price,
// orders, stops, position and trades per market: an order fills against its
// own market's candles only. A call that names a market the pair's candles
// do not come from finds nothing of the pair there: a flat position, no
// open orders, and an order or a cancel refused with no_market_data; one
// that names no market, for a pair on several, gets no_market_price. (A
// pair whose topics name no market the trader knows answers on any.) The
// per-pair tables of the trader's state hold the pair's first market; each
// further one has its MarketBooks. The balance is the one account's.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lx_core/utils/time.hpp"
#include "orvane/trader/local/local_books.hpp"
#include "orvane/trader/local/order_booking.hpp"
#include "orvane/trader/orders/mod.hpp"

namespace orvane::trader::local_trader {

inline constexpr std::size_t kChannelCapacity = 2048;

// What a backtest does not answer: the simulation keeps no order book, and
// no record of an order beyond its updates; symbol information is the run's.
inline constexpr std::string_view kNoOrderBook =
    "get_order_book is not answered in a backtest: the simulation keeps no order book";
inline constexpr std::string_view kNoOrderDetails =
    "get_order_details is not answered in a backtest: an order's state is what its updates report";
inline constexpr std::string_view kNoSymbolInfo = "get_symbol_info is not answered by the backtest trader";

// The refusal of an order for a pair that has had no candle yet.
lx_core::Error no_market_price(const CurrencyPair& symbol);

// The refusal of an order, or a cancel, on `market` when the run's candles
// bring `symbol` only from the markets `fed` (none: no candle topic names
// it): "no market data for BinanceLinear BTC/USDT in this backtest: orders
// fill only on the markets its candle topics feed, BTC/USDT on BybitLinear".
lx_core::Error no_market_data(Exchange market, const CurrencyPair& symbol, std::span<const Exchange> fed);

// A pair's position where it holds nothing, as a market it is not traded on
// answers.
Position flat_position(const CurrencyPair& symbol);

// What the trader takes from the run's backtest parameters.
struct LocalTraderParams {
  // "candles-1m-BTC/USDT-bybit": the pair is the third "-"-separated piece,
  // the market the fourth.
  std::vector<std::string> candle_topics;
  std::optional<lx_core::utils::time::UtcDateTime> start_date;
  // The available balance at the start.
  double initial_capital = 0.0;
};

// The books of a pair on a further market of its own (see LocalTrader).
struct MarketBooks {
  MarketBooks(Exchange exchange, lx_core::utils::time::UtcDateTime start);
  MarketBooks(const MarketBooks&) = delete;  // `tables` points into it
  MarketBooks& operator=(const MarketBooks&) = delete;

  Exchange exchange;
  MarketData market;
  Trade position;
  std::vector<Trade> trades;
  OrderPool pool;
  StopOrderMap stops;
  PairBook book;
  std::set<std::string> marketable;
  PairLegs legs;
  PairTables tables;  // over the members above
};

// "MarketBooks { exchange: BinanceLinear, market: .., position: .., trades: [..], order_pool: {..},
// stop_orders: {..} }"
void debug_fmt(lx_core::fmt::DebugWriter& w, const MarketBooks& b);

// The markets of a pair whose candles come from several: the first (its
// books are the trader's per-pair tables), then the books of the others in
// the order the topics name them.
struct PairMarkets {
  Exchange first{};
  std::vector<std::unique_ptr<MarketBooks>> further;
};

class LocalTrader final : public StatefulTrader {
 public:
  // Fails with "Backtest must have start_date" without a start date, with
  // "Invalid candle topic: <topic>" for a topic without a readable pair, and
  // with "Invalid initial capital: <x>" for a negative or non-finite capital.
  static lx_core::Res<std::unique_ptr<LocalTrader>> create(LocalTraderParams params);

  // Installs the run's symbol information (replaces the whole map).
  void set_symbol_info(SymbolInfoMap info);

  // Trader
  Task<lx_core::Unit> update(Exchange exchange, CandleData data, CurrencyPair symbol) override;
  Task<OrderResponse> place_order(Exchange exchange, entities::OrderRequest order) override;
  Task<OrderResponse> cancel_order(Exchange exchange, entities::CancelOrderRequest request) override;
  Task<OrderUpdateReceiver> subscribe_order_update(SignalSender signal) override;
  Task<ActiveOrderReceiver> subscribe_active_order_interval() override;
  Task<double> get_current_available_balance(Exchange exchange, CurrencyPair symbol) override;
  // The whole simulated account, whichever pair is named (see AccountTally),
  // labelled with the market named.
  Task<entities::UnifiedBalance> get_balance_data(Exchange exchange, CurrencyPair symbol) override;
  // The positions and orders on the market named (the MarketScope's, else
  // `exchange`): on a market the pair's candles do not come from, a flat
  // position, no open orders, and all_position leaves the pair out.
  Task<std::vector<Position>> all_position(Exchange exchange) override;
  Task<Position> position(Exchange exchange, CurrencyPair symbol) override;
  // The waiting orders of the pair, in the order they were placed, with
  // backtest times (see open_order).
  Task<std::vector<ActiveOrder>> get_open_orders(Exchange exchange, CurrencyPair symbol) override;
  // Not offered by the simulation: each refuses naming its call (kNoOrderBook,
  // kNoOrderDetails, kNoSymbolInfo).
  Task<entities::UnifiedOrderBook> get_order_book(Exchange exchange, CurrencyPair symbol) override;
  Task<entities::UnifiedOrderUpdate> get_order_details(Exchange exchange, CurrencyPair symbol,
                                                       std::string order_id) override;
  Task<entities::UnifiedSymbolInfo> get_symbol_info(Exchange exchange, CurrencyPair symbol) override;
  std::string debug_string(bool pretty = false) const override;

  // StatefulTrader
  ActiveOrders get_active_orders() override;  // programming error
  LiveState live_state() override;            // programming error
  LocalTraderState local_states() override;
  bool is_local() const override { return true; }

  // Order-update handling: verifies the update, registers it in the order
  // pool, broadcasts it and runs an execution pass for its pair. These work
  // on the per-pair tables of `local_state`: a pair's first market.
  static Task<lx_core::Unit> handle_order_update(entities::UnifiedOrderUpdate update, OrderUpdateContext ctx);
  // One execution pass over `symbol`: fires reached stops, fills reached
  // orders, reports every fill on the sender.
  static Task<lx_core::Unit> handle_order_execution(CurrencyPair symbol, std::optional<LocalTraderState> local_state,
                                                    std::optional<std::shared_ptr<OrderUpdateSender>> order_update_tx,
                                                    Exchange exchange);

  // The same, without a coroutine frame.
  static lx_core::Res<lx_core::Unit> process_order_update(entities::UnifiedOrderUpdate update,
                                                          std::optional<LocalTraderState> local_state,
                                                          const std::shared_ptr<OrderUpdateSender>& order_update_tx);
  static lx_core::Res<lx_core::Unit> execute(const CurrencyPair& symbol, std::optional<LocalTraderState> local_state,
                                             const std::shared_ptr<OrderUpdateSender>& order_update_tx,
                                             Exchange exchange);

  // The same operations without a coroutine frame (the backtest engine and
  // benchmarks drive the trader synchronously). A candle is stored for the
  // market it names.
  lx_core::Res<lx_core::Unit> update_now(Exchange exchange, const CandleData& data, const CurrencyPair& symbol);
  // The same for a candle read in place (see MarketData::assign_fields): the
  // per-candle path of a backtest, without a map per candle.
  template <class Fields>
  lx_core::Res<lx_core::Unit> update_fields(Exchange exchange, const Fields& fields, const CurrencyPair& symbol) {
    // The pair updated last (a backtest of one pair: every candle).
    if (PairTables* tables = cached_tables(symbol, exchange))
      return after_update(tables->market->assign_fields(fields), exchange, symbol, tables->market);
    auto market = market_of(exchange, symbol);
    if (!market) return lx_core::err(std::move(market).error());
    return after_update((*market)->assign_fields(fields), exchange, symbol, *market);
  }
  // A candle topic's way in, resolved once as a backtest's playback is set
  // up: the tables of its pair on the market it names, so that each of its
  // candles reaches them without a lookup by pair (see update_feed). The
  // tables of a traded pair never move.
  struct Feed {
    CurrencyPair symbol;
    Exchange exchange{};
    PairTables tables;
    bool several = false;  // the pair has more than one candle topic
  };
  // The feed of `symbol`'s candles on `exchange`, made on first use and
  // kept as long as the trader; the error update_fields would give its
  // candles.
  lx_core::Res<const Feed*> feed_of(Exchange exchange, const CurrencyPair& symbol);
  // update_fields through a feed of feed_of: the same store, fill pass and
  // outcome.
  template <class Fields>
  lx_core::Res<lx_core::Unit> update_feed(const Feed& feed, const Fields& fields) {
    return after_feed(feed.tables.market->assign_fields(fields), feed);
  }
  // The backtest's playback reached the moment `at`: what happens from now
  // on happens then (see TraderState::clock). The clock never goes back.
  void set_clock(lx_core::utils::time::UtcDateTime at) noexcept {
    if (state_.clock < at) state_.clock = at;
  }
  // An order, or a cancel, on the market of the MarketScope held, if any (a
  // pair traded on several markets needs one).
  lx_core::Res<OrderResponse> place_order_now(entities::OrderRequest order);
  lx_core::Res<OrderResponse> cancel_order_now(entities::CancelOrderRequest request);

  // The market the strategy's current call names. The engine names the
  // simulated account's exchange in its calls to the trader; while it holds
  // a scope, the trader's calls about a pair (orders, cancels, queries and
  // the lookups below) go to the scope's market instead. A scope on no
  // trader does nothing.
  class MarketScope {
   public:
    MarketScope(LocalTrader* trader, Exchange market) noexcept : trader_(trader) {
      if (trader_) previous_ = std::exchange(trader_->call_market_, market);
    }
    MarketScope(const MarketScope&) = delete;
    MarketScope& operator=(const MarketScope&) = delete;
    ~MarketScope() {
      if (trader_) trader_->call_market_ = previous_;
    }

   private:
    LocalTrader* trader_;
    std::optional<Exchange> previous_;
  };

  // While held, the orders placed are the take-profit and stop-loss of an
  // entry the market's checks passed with them attached, as the market takes
  // them: they are not checked again as orders of their own, and a reduce-only
  // leg is taken without a position to reduce (a limit entry's legs are
  // placed before it fills and work once it does; see attach_legs). A scope
  // on no trader does nothing.
  class LegsScope {
   public:
    explicit LegsScope(LocalTrader* trader) noexcept : trader_(trader) {
      if (trader_) previous_ = std::exchange(trader_->placing_legs_, true);
    }
    LegsScope(const LegsScope&) = delete;
    LegsScope& operator=(const LegsScope&) = delete;
    ~LegsScope() {
      if (trader_) trader_->placing_legs_ = previous_;
    }

   private:
    LocalTrader* trader_;
    bool previous_ = false;
  };

  // The market record of `symbol` on `market` (the MarketScope's when none
  // is given); none for a pair the trader does not trade, or one traded on
  // several markets none of which is named.
  const MarketData* find_market(const CurrencyPair& symbol) const noexcept {
    return find_market(call_market_, symbol);
  }
  const MarketData* find_market(std::optional<Exchange> market, const CurrencyPair& symbol) const noexcept;
  // The position of `symbol` on the MarketScope's market, likewise.
  const Trade* find_position(const CurrencyPair& symbol) const noexcept;

  // Takes every waiting order of `symbol` (on the MarketScope's market) off
  // the book, each announced as cancelled (after a full close of the
  // position).
  lx_core::Res<lx_core::Unit> end_orders(const CurrencyPair& symbol);

  // Makes the waiting orders `take_profit` and `stop_loss` (either may be
  // none) of `symbol` (on the MarketScope's market) the legs of its waiting
  // limit entry `entry` (see PairLegs). An entry that no longer waits leaves
  // them working as they are.
  lx_core::Res<lx_core::Unit> attach_legs(const CurrencyPair& symbol, const std::string& entry,
                                          const std::optional<std::string>& take_profit,
                                          const std::optional<std::string>& stop_loss);

  // Files the trades of each pair traded on several markets in
  // `result.market_trades`, one entry per market, in place of its entry in
  // `result.trades` (which held its first market's).
  void split_by_market(orvane::statistics::Performance& result) const;

  // Read access for the engine and tests.
  const TraderState& state() const noexcept { return state_; }
  const OrderPools& order_pools() const noexcept { return order_pools_; }
  const StopOrders& stop_orders() const noexcept { return stop_orders_; }
  const orvane::statistics::Performance& performance() const noexcept { return performance_; }
  AssociatedOrders& associated_orders() noexcept { return associated_orders_; }
  // A new handle on the trader's order-event channel, for the engine that
  // feeds order updates back through the trader's bookkeeping.
  std::shared_ptr<OrderUpdateSender> order_update_sender() const {
    return std::make_shared<OrderUpdateSender>(*order_update_tx_);
  }

 private:
  LocalTrader();

  // The market record of a traded pair on the market a candle names.
  lx_core::Res<MarketData*> market_of(Exchange exchange, const CurrencyPair& symbol);
  // The tables of `symbol` on `market` when they are those updated last,
  // else none. No market named: the pair's one market.
  bool caches(const CurrencyPair& symbol, std::optional<Exchange> market) const noexcept {
    return last_tables_ && last_tables_->first == symbol &&
           (market ? last_any_market_ || *market == last_market_ : last_one_market_);
  }
  PairTables* cached_tables(const CurrencyPair& symbol, std::optional<Exchange> market) noexcept {
    return caches(symbol, market) ? &last_tables_->second : nullptr;
  }
  // Where the books of a traded pair on `market` are: `further` for a
  // further market of the pair, none for its first (the per-pair tables);
  // `refused` when `market` is none of the pair's markets, or is not named
  // for a pair on several.
  struct Located {
    PairTables* further = nullptr;
    bool refused = false;
  };
  Located locate(std::optional<Exchange> market, const CurrencyPair& symbol) const noexcept;
  // The market a call names: the MarketScope's, else its own.
  std::optional<Exchange> named(Exchange exchange) const noexcept { return call_market_ ? call_market_ : exchange; }
  // The tables of a traded pair's first market.
  lx_core::Res<PairTables> first_tables(const CurrencyPair& symbol);
  // The tables of a traded pair on the MarketScope's market; no_market_price
  // when the pair trades on several markets none of which is named.
  lx_core::Res<PairTables> scoped_tables(const CurrencyPair& symbol);
  // The tables of every market of a traded pair, `market`'s first.
  std::vector<PairTables> tables_by_preference(std::optional<Exchange> market, const CurrencyPair& symbol);
  lx_core::Res<OrderResponse> place_on(std::optional<Exchange> market, entities::OrderRequest order);
  // The steps of place_on: where the order goes, an update of the new order
  // booked, and the decision at the call of an order that fills at once or
  // not at all.
  struct Placing;
  lx_core::Res<Placing> placing_of(std::optional<Exchange> on, const CurrencyPair& symbol);
  lx_core::Res<lx_core::Unit> apply_placed(const Placing& at, const CurrencyPair& symbol, OrderPool& pool,
                                           entities::UnifiedOrderUpdate&& update);
  lx_core::Res<lx_core::Unit> decide_at_once(const Placing& at, const CurrencyPair& symbol, OrderPool& pool,
                                             const Trade& position, const std::string& client_order_id,
                                             const std::string& exchange_order_id, entities::TimeInForce tif,
                                             bool at_once, bool takes);
  // The account's figures over every pair and market (see AccountTally).
  AccountTally tally() const;
  // Why an order or a cancel on `market` (none: unnamed) finds no books of
  // `symbol`, which locate refused: no_market_data, or no_market_price.
  lx_core::Error not_located(std::optional<Exchange> market, const CurrencyPair& symbol) const;
  // The market of a pair's first candle topic, and the one whose books are
  // `tables` (for messages).
  Exchange first_market(const CurrencyPair& symbol) const;
  Exchange further_market(const CurrencyPair& symbol, const PairTables* tables) const;
  // The market whose books are `tables`, the first market's when none: the
  // market the orders in them were placed on, which their reports name.
  Exchange market_of_books(const CurrencyPair& symbol, const PairTables* tables) const;
  lx_core::Res<OrderResponse> cancel_on(std::optional<Exchange> market, entities::CancelOrderRequest request);
  // Reports a failed store of a candle, or runs the execution pass over the
  // pair it was stored for, whose record market_of gave as `market`.
  lx_core::Res<lx_core::Unit> after_update(lx_core::Res<lx_core::Unit>&& stored, Exchange exchange,
                                           const CurrencyPair& symbol, const MarketData* market);
  // The same for a candle stored through `feed`.
  lx_core::Res<lx_core::Unit> after_feed(lx_core::Res<lx_core::Unit>&& stored, const Feed& feed);

  // Shared by every execution pass (never handed out: order_update_sender()
  // gives new handles).
  std::shared_ptr<OrderUpdateSender> order_update_tx_;
  OrderUpdateReceiver order_update_rx_;
  // The tables of the pair updated last. The per-pair tables are made at
  // creation and never lose a pair, so the pointers stay valid. They serve
  // `last_market_`, any market when the pair's topics name none the trader
  // knows, and a call naming no market when the pair trades on one.
  std::optional<std::pair<CurrencyPair, PairTables>> last_tables_;
  bool last_any_market_ = true;
  bool last_one_market_ = true;
  Exchange last_market_{};
  // The pairs whose candles come from several markets (none in the usual
  // run), and the market of the strategy's current call (see MarketScope).
  std::unordered_map<CurrencyPair, PairMarkets> markets_;
  std::optional<Exchange> call_market_;
  std::unordered_map<CurrencyPair, Exchange> pair_markets_;  // each pair's first market
  // The pairs of more than one candle topic (of several intervals, or
  // markets): their candles are recorded even while no order waits.
  std::unordered_set<CurrencyPair> several_intervals_;
  // The feeds the playback resolved (see feed_of); a deque, so that a feed
  // made later moves none made before.
  std::deque<Feed> feeds_;
  bool placing_legs_ = false;                                 // see LegsScope
  // The orders the run has taken: the next one's ids follow from it.
  std::uint64_t orders_placed_ = 0;
  ActiveOrderReceiver active_order_interval_rx_;
  TraderState state_;
  StopOrders stop_orders_;
  OrderPools order_pools_;
  orvane::statistics::Performance performance_;
  AssociatedOrders associated_orders_;
  EndedOrders ended_orders_;
  RestingBooks books_;
  MarketableOrders marketable_;
  EntryLegs entry_legs_;
};

}  // namespace orvane::trader::local_trader
