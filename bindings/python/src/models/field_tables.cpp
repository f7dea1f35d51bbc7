// The field tables of the model classes.

#include "models/field_tables.hpp"

#include "models/constructors.hpp"
#include "models/types.hpp"

namespace orvane::bindings::models {

namespace {

using JS = JsonStyle;

}  // namespace

// Each table is a function-local static: the first call builds it, C++ guards that construction
// against concurrent callers, and later calls return the same object. Building on demand also
// keeps the tables independent of the order in which globals of other source files are
// initialised.
RecordClass& exchange_config_class() {
  // The signature is plain text that the compiler cannot check against new_exchange_config, so a
  // change of parameters has to be made in both. Throughout these tables a signature comes with a
  // constructor function, and a null signature with a null constructor. Each field<> row binds a
  // C++ member to the Python name beside it: renaming the member alone stops the build, while
  // renaming the string compiles and changes the name Python code sees.
  static RecordClass c{"ExchangeConfig",
                       "An exchange market together with the environment of its account. No call of the trader or the runtimes takes or returns one: it is kept for code written against it.",
                       "(exchange, environment)",
                       true,
                       &new_exchange_config,
                       {field<&ExchangeConfig::exchange>("exchange", "The exchange market (an Exchange member)."),
                        field<&ExchangeConfig::environment>("environment", "The environment of the account (an Environment member).")}};
  // A reference, not a copy: callers share this one object, so a change made through it is seen by
  // all of them.
  return c;
}

// A member added to the C++ struct does not appear here by itself: it needs its own row, and if
// callers may pass it, a place in the signature and in new_order_book_subscription_params as well.
RecordClass& order_book_subscription_params_class() {
  using T = OrderBookSubscriptionParams;
  // Only depth has no default, so OrderBookSubscriptionParams(50) leaves speed and extra_params at
  // None. Python wants parameters without a default ahead of those with one, so a further required
  // parameter has to go before speed.
  static RecordClass c{"OrderBookSubscriptionParams",
                       "The parameters of an order-book subscription. No call of the trader or the runtimes takes or returns one: it is kept for code written against it.",
                       "(depth, speed=None, extra_params=None)",
                       true,
                       &new_order_book_subscription_params,
                       {field<&T::depth>("depth", "The number of price levels a side, an int."),
                        field<&T::speed>("speed", "The update speed asked of the exchange, or None for its default."),
                        field<&T::extra_params>("extra_params", "Further parameters of the subscription as texts, or None.")}};
  return c;
}

// Base and quote are kept exactly as given, so Symbol("btc", "USDT") and Symbol("BTC", "USDT") are
// unequal and make two separate dict keys. Code that builds a Symbol has to settle on one spelling
// itself.
RecordClass& symbol_class() {
  // This is the one table that passes a last argument after the fields; the others leave it at its
  // default. Hashing by fields is why a key must not change: if the base of a stored key goes from
  // BTC to ETH, a lookup with BTC no longer finds an equal key, and one with ETH normally searches
  // under a different hash, so the entry seems lost although it is still in the dict.
  static RecordClass c{"Symbol",
                       "A currency pair: base and quote currency, for example BTC and USDT. Symbols compare and "
                       "hash by their fields, so equal ones are one dict key; change no Symbol that is a key.",
                       "(base, quote)",
                       true,
                       &new_symbol,
                       {field<&Symbol::base>("base", "The base currency, as given (no change of case, no trimming)."),
                        field<&Symbol::quote>("quote", "The quote currency, as given.")},
                       true};
  return c;
}

// The signature and constructor are both null, so this table offers Python no arguments to build a
// Candle from; giving it a constructor means replacing the two together.
RecordClass& candle_class() {
  using T = Candle;
  // trade_count may be None, which says the count is unknown; 0 would say that nothing traded, so
  // the two must not be merged. Both times use the default JSON style, unlike the timestamp of
  // Trade, which asks for JS::UnixNanos.
  static RecordClass c{"Candle",
                       "One candle of a market: open, high, low, close and volume over an interval. No call of the trader or the runtimes takes or returns one (a strategy gets its candles as rows): it is kept for code written against it.",
                       nullptr,
                       true,
                       nullptr,
                       {field<&T::start_time>("start_time", "When the candle's interval starts, a datetime in UTC."),
                        field<&T::end_time>("end_time", "When the candle's interval ends (it closes), a datetime in UTC."),
                        field<&T::open>("open", "The first price of the interval, in the quote currency."),
                        field<&T::high>("high", "The highest price of the interval, in the quote currency."),
                        field<&T::low>("low", "The lowest price of the interval, in the quote currency."),
                        field<&T::close>("close", "The last price of the interval, in the quote currency."),
                        field<&T::volume>("volume", "The quantity of the base asset traded in the interval."),
                        field<&T::trade_count>("trade_count", "The number of trades in the interval, or None when not given."),
                        field<&T::is_closed>("is_closed", "Whether the interval has ended (a closed candle)."),
                        field<&T::symbol>("symbol", "The pair of the candle."),
                        field<&T::exchange>("exchange", "The market the candle is of."),
                        field<&T::interval>("interval", "The candle's interval.")}};
  return c;
}

// Not the record that Performance.trades holds: those entries are OpenedTrade, with its own field
// names and an integer time. The engine has a Trade too, which convert.hpp keeps apart from this
// one by its engine namespace.
RecordClass& trade_class() {
  using T = Trade;
  // timestamp names JS::UnixNanos explicitly because field<> otherwise applies its default style.
  // Dropping that template argument would still compile but select another JSON style for the
  // field, so it has to move along with the row.
  static RecordClass c{
      "Trade",
      "A filled trade. No call of the trader or the runtimes takes or returns one: it is kept for code written against it.",
      nullptr,
      true,
      nullptr,
      {field<&T::id>("id", "The exchange's id of the trade."), field<&T::price>("price", "The price it filled at, in the quote currency."),
       field<&T::quantity>("quantity", "The quantity filled."),
       field<&T::side>("side", "The side of the order that filled."),
       field<&T::order_type>("order_type", "The type of the order that filled, or None when not given."),
       field<&T::symbol>("symbol", "The pair traded."),
       field<&T::exchange>("exchange", "The market it filled on."),
       field<&T::timestamp, JS::UnixNanos>("timestamp", "When it filled, a datetime in UTC.")}};
  return c;
}

// order_response_from_engine makes this record from the engine's response, and
// order_response_object makes the Python object directly. Both start from the same engine type, so
// a new field has to be provided for on either path.
RecordClass& order_response_class() {
  using T = OrderResponse;
  // The response holds ids and a market but no status or filled quantity, so it does not tell
  // whether the order has traded. That comes with the order's OrderUpdate events, which carry the
  // same two ids to match on.
  static RecordClass c{"OrderResponse",
                       "What StrategyTrader.order, open and cancel resolve to: the order's ids once its market has taken the order or the cancel.",
                       nullptr,
                       true,
                       nullptr,
                       {field<&T::exchange>("exchange", "The market the order is on."),
                        field<&T::exchange_order_id>("exchange_order_id", "The exchange's id of the order (in a backtest, the order's number in the run)."),
                        field<&T::client_order_id>("client_order_id", "The client order id: the one the strategy gave, or the one the engine made for it.")}};
  return c;
}

// Instances come from order_update_from_engine or straight from order_update_object. A market,
// order type, time in force or status without a counterpart in the model makes the conversion
// fail, so there is no placeholder member to expect in these fields.
RecordClass& order_update_class() {
  using T = OrderUpdate;
  // size, filled_size and remain_size are three separate members and the table derives none of
  // them: an order of 2.0 with 0.5 filled should carry 1.5 as the remainder, and whatever fills
  // the record has to keep that true. price changes its meaning over the life of an order, from
  // limit or trigger to the average of the fills, so it should not be compared between events as
  // if it were one fixed figure.
  static RecordClass c{
      "OrderUpdate",
      "One event of an order, as on_order_update receives it: its state as its market last reported it.",
      nullptr,
      true,
      nullptr,
      {field<&T::symbol>("symbol", "The pair of the order."),
       field<&T::order_type>("order_type", "The type of the order: Market or Limit."), field<&T::side>("side", "The side of the order."),
       field<&T::time_in_force>("time_in_force", "The time in force of the order (a TimeInForce)."),
       field<&T::exchange_order_id>("exchange_order_id",
                                    "The exchange's id of the order (in a backtest, its number in the run)."),
       field<&T::order_time>("order_time",
                             "When the order was placed, a datetime in UTC; in a backtest, a stop's updates from its firing on (its "
                             "Cancelled or PartiallyFilledCancelled end included) carry when it fired."),
       field<&T::updated_time>("updated_time", "When the order last changed, a datetime in UTC."),
       field<&T::size>("size", "The quantity of the order."),
       field<&T::filled_size>("filled_size", "The quantity filled so far."),
       field<&T::remain_size>("remain_size", "The quantity not filled yet (size less filled_size)."),
       field<&T::price>("price",
                        "The price of the order: a limit or stop-limit order's limit; a stop-market order's "
                        "trigger while it waits (a backtest's stop-loss of open() too), then the price it filled "
                        "at; the average price of its fills once it has any; an order ended unfilled keeps its own."),
       field<&T::client_order_id>("client_order_id", "The client order id, by which the strategy tells its orders apart on a market."),
       field<&T::status>("status", "The state this event reports (Created, PartiallyFilled, Filled, ...)."),
       field<&T::exchange>("exchange", "The market the order is on."),
       field<&T::is_reduce_only>("is_reduce_only",
                                 "Whether the order may only reduce a position (reduce-only)."),
       field<&T::is_hedge_mode>("is_hedge_mode", "Whether the order was placed for an account in hedge mode.")}};
  return c;
}

// updated_time is an integer of milliseconds here but a datetime in OrderUpdate, although the name
// is the same. A value of 86400000 stands for exactly one day after the epoch; comparing the two
// records needs a conversion first.
RecordClass& position_class() {
  using T = Position;
  // The C++ members are long_side and short_side because long and short are keywords in C++, while
  // Python sees plain long and short. The two sides are held apart, not netted: a long of 3.0
  // beside a short of 1.0 stays two entries and does not become 2.0.
  static RecordClass c{
      "Position",
      "The position in one pair on one market, as StrategyTrader.position and all_position return it: its long and short side apart.",
      "(symbol, long, short, updated_time)",
      true,
      &new_position,
      {field<&T::symbol>("symbol", "The pair of the position."), field<&T::long_side>("long", "The long side (a PositionData; quantity 0.0 when there is none)."),
       field<&T::short_side>("short", "The short side (a PositionData; quantity 0.0 when there is none)."),
       field<&T::updated_time>("updated_time", "When the position last changed, an int of milliseconds since 1970-01-01 UTC.")}};
  return c;
}

// The record itself does not say which side it describes; that follows from whether it was read
// from the long or the short field of a Position.
RecordClass& position_data_class() {
  // Both parameters are required, so an empty side has to be written out with quantity 0.0. Test
  // the quantity to find out whether a side is held, not whether the object is there, since
  // Position describes a missing side as quantity 0.0 and not as None.
  static RecordClass c{"PositionData",
                       "One side of a position: its quantity and average price.",
                       "(quantity, avg_price)",
                       true,
                       &new_position_data,
                       {field<&PositionData::quantity>("quantity", "The quantity held on this side."),
                        field<&PositionData::avg_price>("avg_price", "The average price this side was entered at, in the quote currency.")}};
  return c;
}

// Unlike Position, which keeps a long and a short side together, this record describes a single
// position and names its side in position_side. An account in hedge mode therefore takes two
// records, HedgeLong and HedgeShort, for what one Position holds.
RecordClass& exchange_position_class() {
  using T = ExchangePosition;
  // value is a member of its own, not worked out from its neighbours by the table: a quantity of
  // 2.0 entered at 100.0 belongs with a value of 200.0. cumulative_realized_pnl and margin can be
  // None for a figure that was not given, which differs from a realised result of 0.0.
  static RecordClass c{
      "ExchangePosition",
      "A position as an exchange reports it. No call of the trader or the runtimes takes or returns one (StrategyTrader.position returns a Position): it is kept for code written against it.",
      nullptr,
      true,
      nullptr,
      {field<&T::symbol>("symbol", "The pair of the position."), field<&T::quantity>("quantity", "The quantity held."),
       field<&T::value>("value", "The quantity times the entry price, in the quote currency."),
       field<&T::entry_price>("entry_price", "The average price the position was entered at."),
       field<&T::cumulative_realized_pnl>("cumulative_realized_pnl", "The profit and loss taken so far, or None when not given."),
       field<&T::unrealized_pnl>("unrealized_pnl", "The profit or loss of the position at the market's price."),
       field<&T::liquidation_price>("liquidation_price", "The price at which the exchange would liquidate the position."),
       field<&T::position_side>("position_side", "The side of the position (a PositionSide)."), field<&T::margin>("margin", "The margin mode (a PositionMargin), or None when not given."),
       field<&T::initial_margin>("initial_margin", "The margin the position holds, in the quote currency."), field<&T::leverage>("leverage", "The leverage of the position."),
       field<&T::exchange>("exchange", "The market of the position.")}};
  return c;
}

// The attribute here is unrealised_pnl with an s, while ExchangePosition spells its own
// unrealized_pnl with a z. Python code uses these exact names, so making the spelling uniform
// would break the callers of one class.
RecordClass& balance_class() {
  using T = Balance;
  // A 0.0 in initial_margin or maintenance_margin can mean either that no margin is held or that
  // the exchange gives no figure, and the record does not tell the two apart. margin_balance and
  // equity are described by the same sum, so a wallet of 1000.0 with an unrealised loss of 50.0
  // gives 950.0 in both, yet each is a separate member and needs filling.
  static RecordClass c{
      "Balance",
      "The account of a market, as StrategyTrader.get_balance_data returns it (a backtest's one simulated account, in USDT).",
      nullptr,
      true,
      nullptr,
      {field<&T::exchange>("exchange", "The market asked about (a backtest labels its one account with it)."), field<&T::coin>("coin", "The coin the figures are in (a backtest's: USDT)."),
       field<&T::wallet_balance>("wallet_balance", "The wallet balance: in a backtest the initial capital plus the profit and loss of the trades."),
       field<&T::available_balance>("available_balance", "What new orders can spend, as get_current_available_balance returns it (on BinanceLinear, its maxWithdrawAmount)."),
       field<&T::initial_margin>("initial_margin", "The margin held by positions and orders, as the exchange gives it (0.0 in a backtest and where the exchange gives none)."),
       field<&T::margin_balance>("margin_balance", "The wallet balance plus the unrealised profit."),
       field<&T::maintenance_margin>("maintenance_margin", "The margin the positions must keep, as the exchange gives it (0.0 in a backtest and where the exchange gives none)."),
       field<&T::equity>("equity", "The wallet balance plus the unrealised profit."),
       field<&T::unrealised_pnl>("unrealised_pnl", "The profit or loss of the open positions not taken yet (a backtest marks them at each pair's last close).")}};
  return c;
}

// One of several order records: OrderParams is the request, OrderUpdate an event, ActiveOrder an
// open order, and this one a listing in the exchange's terms. Their fields differ, so one cannot
// stand in for another.
RecordClass& order_class() {
  using T = Order;
  // symbol is the exchange's own name for the pair or None, not the Symbol record that OrderUpdate
  // and ActiveOrder carry, so it cannot be matched against their symbol directly. With
  // is_reduce_only, None means unknown and False means a plain order; a truth test in Python
  // treats both alike, so compare with None where the difference matters.
  static RecordClass c{
      "Order",
      "An order as an exchange lists it. No call of the trader or the runtimes takes or returns one: it is kept for code written against it.",
      nullptr,
      true,
      nullptr,
      {field<&T::exchange_order_id>("exchange_order_id", "The exchange's id of the order."),
       field<&T::client_order_id>("client_order_id", "The client order id."),
       field<&T::symbol>("symbol", "The pair as the exchange names it, or None."),
       field<&T::time_in_force>("time_in_force",
                                "The time in force of the order (a TimeInForce: GTC, IOC, FOK or PostOnly), or None when not given."),
       field<&T::side>("side", "The side of the order, or None when not given."), field<&T::order_type>("order_type", "The type of the order, or None when not given."),
       field<&T::exchange>("exchange", "The market of the order."),
       field<&T::price>("price", "The price of the order, in the quote currency."),
       field<&T::quantity>("quantity", "The quantity of the order."),
       field<&T::is_reduce_only>("is_reduce_only", "Whether the order may only reduce a position, or None when not given.")}};
  return c;
}

// The same record serves both sides of the book and does not say which one it is on; that is known
// only from the list it was taken from, bids or asks.
RecordClass& level_class() {
  // price_action describes a change to a level, so it matters when the level is part of an update.
  // With Remove, it is the action and not the quantity that says the level goes away.
  static RecordClass c{"Level",
                       "One price level of an order book (an OrderBookSnapshot's bids and asks).",
                       nullptr,
                       true,
                       nullptr,
                       {field<&Level::price>("price", "The price of the level, in the quote currency."),
                        field<&Level::quantity>("quantity", "The quantity resting at that price."),
                        field<&Level::price_action>("price_action", "What an update does to the level (a LevelAction).")}};
  return c;
}

// best_bid, best_ask and spread sit beside the level lists as separate members, so replacing bids
// or asks does not refresh them.
RecordClass& local_order_book_update_class() {
  using T = LocalOrderBookUpdate;
  // With a best ask of 100.5 and a best bid of 100.0, spread has to be 0.5. depth is an upper
  // limit on each list and not its length: with a depth of 50 and a thin market, bids may hold 12
  // levels, so loops should run over the list itself.
  static RecordClass c{"LocalOrderBookUpdate",
                       "An update of a local order book kept to a given depth. No call of the trader or the runtimes takes or returns one: it is kept for code written against it.",
                       nullptr,
                       true,
                       nullptr,
                       {field<&T::best_bid>("best_bid", "The highest bid price."),
                        field<&T::bids>("bids", "The bid levels, best first, up to `depth` of them."),
                        field<&T::best_ask>("best_ask", "The lowest ask price."),
                        field<&T::asks>("asks", "The ask levels, best first, up to `depth` of them."),
                        field<&T::spread>("spread", "The best ask price less the best bid price."),
                        field<&T::depth>("depth",
                                         "The number of levels of each side the update holds."),
                        field<&T::exchange>("exchange", "The market of the order book.")}};
  return c;
}

// The record has no best price or spread of its own, unlike LocalOrderBookUpdate; a caller works
// these out from the levels and has to allow for an empty side.
RecordClass& order_book_snapshot_class() {
  using T = OrderBookSnapshot;
  // The levels are described as the exchange gives them, with no promise of order, so taking the
  // first bid as the best one relies on that exchange's sorting. last_update_id may be absent,
  // which leaves last_update_time as the field to compare two snapshots by.
  static RecordClass c{
      "OrderBookSnapshot",
      "The order book of one market at one time, as StrategyTrader.get_order_book returns it (a backtest refuses that call).",
      nullptr,
      true,
      nullptr,
      {field<&T::symbol>("symbol", "The pair of the order book."),
       field<&T::last_update_time>("last_update_time", "When the book was last updated, a datetime in UTC."),
       field<&T::last_update_id>("last_update_id", "The exchange's identifier of the last update, if it sends one."),
       field<&T::bids>("bids", "The bid levels (Level), as the exchange gives them."), field<&T::asks>("asks", "The ask levels (Level), as the exchange gives them."),
       field<&T::exchange>("exchange", "The market of the order book.")}};
  return c;
}

RecordClass& order_size_class() {
  // unit comes before value in the signature, so a call by position reads
  // OrderSize(OrderSizeUnit.Quote, 100.0). Swapping the two parameters would break such calls
  // while calls by keyword went on working.
  static RecordClass c{"OrderSize",
                       "A quantity together with the unit it is expressed in. No call of the trader or the runtimes takes or returns one: it is kept for code written against it.",
                       "(unit, value)",
                       true,
                       &new_order_size,
                       {field<&OrderSize::unit>("unit", "The unit of the value (an OrderSizeUnit)."),
                        field<&OrderSize::value>("value", "The quantity, in that unit.")}};
  return c;
}

// Field order and parameter order differ here: initial_capital is the third field but the ninth
// parameter, and candle_topics is the third parameter. Arguments have to be matched to members by
// name, and sorting either list to resemble the other would, for the signature, change what calls
// by position mean.
RecordClass& runtime_config_class() {
  using T = RuntimeConfig;
  // Four of the fourteen parameters have no default. Some of the rest are needed only in certain
  // modes, which a signature cannot express: start_time and end_time default to None yet a
  // Backtest needs both, and exchange_keys is needed for Live and LiveTestnet. api_secret is the
  // one field with JS::Secret, and that style has to stay attached when rows are edited or moved.
  // For cache_path, "" and None differ: the first caches in the working directory, the second not
  // at all.
  static RecordClass c{
      "RuntimeConfig",
      "The configuration of a run: mode, topics, data-service credentials, backtest window and exchange keys.",
      "(mode, datasource_topics, candle_topics, active_order_interval, permutation_id=None, api_key=None, "
      "api_secret=None, exchange_keys=None, initial_capital=None, start_time=None, end_time=None, "
      "data_count=None, cache_path=None, periodic_resync=None)",
      true,
      &new_runtime_config,
      {field<&T::mode>("mode", "The mode of the run; RuntimeConfig(...) refuses RuntimeMode.Paper."),
       field<&T::datasource_topics>("datasource_topics",
                                    "The data-series topics to feed, stored without paging parameters."),
       field<&T::initial_capital>("initial_capital", "The starting capital of a backtest's one account, in USDT (10000.0 when not given)."),
       field<&T::candle_topics>("candle_topics", "The candle topics to feed, for example candles-1m-BTC/USDT-bybit."),
       field<&T::active_order_interval>("active_order_interval",
                                        "Seconds between two calls of a live run's on_active_order_interval (the active-order timer), an int."),
       field<&T::api_key>("api_key", "The key for the data service (\"none\" when not given)."),
       field<&T::api_secret, JS::Secret>("api_secret", "The secret for the data service (\"none\" when not given)."),
       field<&T::periodic_resync>("periodic_resync", "Whether a live run reloads its data every hour (replace_data_map, then on_periodic_resync); False when not given."),
       field<&T::permutation_id>("permutation_id", "A label of the run, kept in its configuration and not read by the engine."),
       field<&T::exchange_keys>("exchange_keys", "The path of the exchange-keys file, whose API keys a live run "
                                                  "signs its orders with; required when `mode` is RuntimeMode.Live "
                                                  "or RuntimeMode.LiveTestnet (connect() refuses the config without "
                                                  "it)."),
       field<&T::start_time>("start_time", "The start of a backtest's window, a datetime in UTC; required when `mode` is "
                                            "RuntimeMode.Backtest."),
       field<&T::end_time>("end_time", "The end of a backtest's window, a datetime in UTC; required when `mode` is "
                                        "RuntimeMode.Backtest."),
       field<&T::data_count>("data_count", "The rows of history of each topic the strategy gets in "
                                            "initialize_ringbuffer; required in every mode."),
       field<&T::cache_path>("cache_path",
                             "The folder a backtest keeps the rows it loads in (made when missing), for a later "
                             "run of the same window to read (\"\" is the working directory); when not given, "
                             "nothing is cached and every run loads its rows from the data service.")}};
  return c;
}

// Serves as the stop field of OrderParams, where None means an order without a trigger; StopParams
// itself requires both of its parts.
RecordClass& stop_params_class() {
  // The price alone would not say on which side of the market the trigger lies. With the market at
  // 100.0, a trigger of 105.0 is reached by a rise and goes with Up, one of 95.0 by a fall and
  // goes with Down.
  static RecordClass c{"StopParams",
                       "The trigger of a stop order: a price and the direction in which it is crossed.",
                       "(trigger_price, trigger_direction)",
                       true,
                       &new_stop_params,
                       {field<&StopParams::trigger_price>("trigger_price", "The price that fires the order, in the quote currency."),
                        field<&StopParams::trigger_direction>(
                            "trigger_direction", "The direction in which the price crosses the trigger.")}};
  return c;
}

// limit and stop together select the kind of order: neither gives a market order, limit alone a
// limit order, stop alone a stop-market order, and both a stop-limit order. That is why the record
// has no order_type field to keep in step with them.
RecordClass& order_params_class() {
  using T = OrderParams;
  // The first four of the twelve parameters are required. The signature does not follow the
  // fields: the third argument is symbol, whereas the third field is limit. quantity is truncated,
  // not rounded, so with a step of 0.01 a request for 1.239 is placed as 1.23, and one smaller
  // than a single step comes down to zero. The reduce flag here is called is_reduce_only in
  // OrderUpdate and reduce_only in ActiveOrderParams.
  static RecordClass c{
      "OrderParams",
      "An order a strategy wants placed, as StrategyTrader.order takes it.",
      "(side, quantity, symbol, exchange, is_hedge_mode=None, is_post_only=None, limit=None, stop=None, "
      "client_order_id=None, time_in_force=None, reduce=None, market_price=None)",
      true,
      &new_order_params,
      {field<&T::side>("side", "The side of the order."), field<&T::quantity>("quantity", "The quantity of the order (truncated to the market's quantity step)."),
       field<&T::limit>("limit", "The limit price; None for a market order."),
       field<&T::stop>("stop", "The stop trigger, if the order has one."),
       field<&T::reduce>("reduce", "Whether the order may only reduce a position."),
       field<&T::symbol>("symbol", "The pair to trade."),
       field<&T::exchange>("exchange", "The exchange market to trade on."),
       field<&T::time_in_force>("time_in_force", "The time in force; None for good till cancelled."),
       field<&T::client_order_id>("client_order_id", "The client order id, or None for one the engine makes."),
       field<&T::is_hedge_mode>("is_hedge_mode", "Whether the account trades in hedge mode (a backtest refuses True)."),
       field<&T::is_post_only>("is_post_only",
                               "Whether the order may only add liquidity (post only); such an order needs a limit "
                               "price, and one without is refused at the call."),
       field<&T::market_price>("market_price",
                               "A backtest's price for a market order in place of the last close: it fills there only when it lies within "
                               "the last candle's low..high on the order's market, and one outside is refused at "
                               "the call. A live run does not send it.")}};
  return c;
}

// One entry stands for one fill, so an order filled in three parts can account for three entries,
// and counting entries does not count orders or round trips.
RecordClass& opened_trade_class() {
  using T = OpenedTrade;
  // Despite the entry_ prefix, a fill that closes a position is recorded with the same fields;
  // side tells a buy from a sell but not opening from closing. entry_time is an integer of
  // milliseconds, where Trade has a datetime.
  static RecordClass c{
      "OpenedTrade",
      "One trade of a backtest's Performance.trades: a fill of one of its orders.",
      "(quantity, side, entry_price, entry_time)",
      true,
      &new_opened_trade,
      {field<&T::quantity>("quantity", "The quantity filled."), field<&T::side>("side", "The side of the order that filled."),
       field<&T::entry_price>("entry_price", "The price it filled at, in the quote currency."),
       field<&T::entry_time>("entry_time", "When it filled, an int of milliseconds since 1970-01-01 UTC.")}};
  return c;
}

// Both fields name a JSON style of their own, and value is the one field in these tables with
// JS::PlainFloat. A row copied from another table would silently fall back to the default style.
RecordClass& float_with_time_class() {
  // timestamp shares JS::UnixNanos with Trade.timestamp, so a change to that style touches both
  // classes. Python still gets a datetime from the attribute; the style concerns the JSON form.
  static RecordClass c{"FloatWithTime",
                       "A number with the time it belongs to. No call of the trader or the runtimes takes or returns one: it is kept for code written against it.",
                       nullptr,
                       true,
                       nullptr,
                       {field<&FloatWithTime::value, JS::PlainFloat>("value", "The number."),
                        field<&FloatWithTime::timestamp, JS::UnixNanos>("timestamp", "The time it belongs to, a datetime in UTC.")}};
  return c;
}

// performance_from_engine fills this record. Joining base and quote without a separator loses the
// boundary between them: AB with C and A with BC both give ABC, so a key cannot be split back into
// a pair with certainty.
RecordClass& performance_class() {
  // The part after the @ is the market's JSON name, binance_linear, and not its member name
  // BinanceLinear. Because the suffix appears only when a pair trades on two markets, a lookup of
  // BTCUSDT that works for a run on one market may find nothing once a second market is added.
  static RecordClass c{
      "Performance",
      "The result of a run: a backtest's trades of each market (a live run's holds none: its fills reach "
      "on_order_update).",
      nullptr,
      true,
      nullptr,
      {field<&Performance::trades>("trades",
                                   "The trades of each pair, keyed by base and quote joined (BTCUSDT); a pair traded "
                                   "on two markets has a key per market, its name after an @ (BTCUSDT@binance_linear).")}};
  return c;
}

// active_order_from_engine makes this record and reports an error for an order the model cannot
// express, so its caller decides whether to skip that order or raise.
RecordClass& active_order_class() {
  using T = ActiveOrder;
  // Quantity, side and price are one level down, read as order.params.price, while OrderUpdate has
  // them on the record itself. Both times are integers of milliseconds here, so they compare
  // directly with Position.updated_time but not with the datetimes of an OrderUpdate.
  static RecordClass c{
      "ActiveOrder",
      "An open order, as on_active_order_interval and get_open_orders give it.",
      nullptr,
      true,
      nullptr,
      {field<&T::params>("params", "The order's quantity, side, price and legs (an ActiveOrderParams)."), field<&T::symbol>("symbol", "The pair of the order."),
       field<&T::client_order_id>("client_order_id", "The client order id."),
       field<&T::exchange_order_id>("exchange_order_id", "The exchange's id of the order (in a backtest, its number in the run)."),
       field<&T::created_time>("created_time", "When the order was created, an int of milliseconds since 1970-01-01 UTC."),
       field<&T::updated_time>("updated_time",
                               "When the order last changed, an int of milliseconds since 1970-01-01 UTC."),
       field<&T::exchange>("exchange", "The market of the order.")}};
  return c;
}

RecordClass& active_order_params_class() {
  using T = ActiveOrderParams;
  // take_profit and stop_loss are None for an order that was not an open() entry, so they need a
  // check before any arithmetic. price can hold either a limit or a trigger, and no field of the
  // record says which.
  static RecordClass c{"ActiveOrderParams",
                       "The parameters of an open order (ActiveOrder.params).",
                       nullptr,
                       true,
                       nullptr,
                       {field<&T::quantity>("quantity", "The quantity of the order, as placed."),
                        field<&T::take_profit>("take_profit", "The take-profit price of an open() entry, or None."),
                        field<&T::stop_loss>("stop_loss", "The stop-loss price of an open() entry, or None."),
                        field<&T::side>("side", "The side of the order."),
                        field<&T::reduce_only>("reduce_only", "Whether the order may only reduce a position."),
                        field<&T::price>("price",
                                         "The price of the order: a limit or stop-limit order's limit; in a "
                                         "backtest, a stop-market order's trigger.")}};
  return c;
}

// Separate from RuntimeConfig: it has no mode, topics or window. The keys path is called
// exchange_keys_path here and exchange_keys there, so keyword arguments written for one class do
// not fit the other.
RecordClass& manager_runtime_config_class() {
  using T = ManagerRuntimeConfig;
  // Neither parameter has a default, so the keys path is demanded at the call, whereas
  // RuntimeConfig leaves its own optional because a backtest can do without it.
  static RecordClass c{
      "ManagerRuntimeConfig",
      "The configuration of a manager run: the exchange-keys file and the active-order interval.",
      "(exchange_keys_path, active_order_interval)",
      true,
      &new_manager_runtime_config,
      {field<&T::exchange_keys_path>("exchange_keys_path", "The path of the exchange-keys file whose accounts the manager trades on."),
       field<&T::active_order_interval>("active_order_interval",
                                        "Seconds between two calls of the handler's on_active_order_interval (the active-order timer), an int.")}};
  return c;
}

// Precision and step are different limits. With a price_precision of 1 and a tick_size of 0.5, a
// price of 100.3 has a permitted number of decimals but is off the step; 100.5 meets both.
RecordClass& symbol_info_class() {
  using T = SymbolInfo;
  // Quantity and amount limits apply side by side: at a price of 50000.0 a quantity of 0.001 is
  // worth 50.0, so it can satisfy a min_qty of 0.001 and still fall short of a min_amount of
  // 100.0. With a quanto_multiplier of 0.01, five contracts stand for 0.05 of the base currency. A
  // multiplier of 0.0 means there is none, so test for it before multiplying or dividing by it.
  static RecordClass c{
      "SymbolInfo",
      "The precision and size limits of one market's pair, as StrategyTrader.get_symbol_info returns it (the manager's trader only).",
      nullptr,
      true,
      nullptr,
      {field<&T::symbol>("symbol", "The pair."),
       field<&T::quantity_precision>("quantity_precision", "The decimal places of an order quantity, an int."),
       field<&T::price_precision>("price_precision", "The decimal places of an order price, an int."),
       field<&T::exchange>("exchange", "The market."), field<&T::tick_size>("tick_size", "The price step: the smallest change of an order price."),
       field<&T::max_qty>("max_qty", "The largest quantity of one order."),
       field<&T::min_qty>("min_qty", "The smallest quantity of one order."),
       field<&T::max_amount>("max_amount", "The largest price times quantity of one order, in the quote currency."),
       field<&T::min_amount>("min_amount", "The smallest price times quantity of one order, in the quote currency."),
       field<&T::quanto_multiplier>("quanto_multiplier", "The base quantity of one contract on a contract market; 0.0 where the market has none.")}};
  return c;
}

}  // namespace orvane::bindings::models
