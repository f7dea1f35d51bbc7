// Field tables, constructors and registration of the model classes.

#include "models/classes.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include <nanobind/nanobind.h>

#include "lx_core/fmt/escape.hpp"
#include "models/types.hpp"
#include "orvane/datasource/topic.hpp"

namespace nb = nanobind;

namespace orvane::bindings::models {

namespace {

using JS = JsonStyle;

// --- Argument helpers ----------------------------------------------------------

void wrong_argument(PyObject* o, const char* target, const char* name) {
  set_wrong_type(o, target);
  add_argument_name(name);
}

// UTF-8 of a str, with lone surrogates replaced by U+FFFD.
std::string utf8_lossy(PyObject* s) {
  Py_ssize_t n = 0;
  if (const char* p = PyUnicode_AsUTF8AndSize(s, &n)) return std::string(p, static_cast<std::size_t>(n));
  PyErr_Clear();
  std::string out;
  const Py_ssize_t len = PyUnicode_GetLength(s);
  for (Py_ssize_t i = 0; i < len; ++i) {
    Py_UCS4 c = PyUnicode_ReadChar(s, i);
    // Lone surrogates become U+FFFD.
    lx_core::fmt::append_utf8(out, static_cast<char32_t>(c));
  }
  return out;
}

// A text argument taken as str(value), lossily.
bool lossy_text(PyObject* o, const char* name, std::string& out) {
  if (!PyUnicode_Check(o)) {
    wrong_argument(o, "str", name);
    return false;
  }
  PyObject* s = PyObject_Str(o);
  if (s == nullptr) {
    PyErr_WriteUnraisable(o);
    PyObject* type_name = PyType_GetName(Py_TYPE(o));
    out = "<unprintable " + (type_name ? utf8_lossy(type_name) : std::string("?")) + " object>";
    Py_XDECREF(type_name);
    PyErr_Clear();
    return true;
  }
  out = utf8_lossy(s);
  Py_DECREF(s);
  return true;
}

// --- Constructors -----------------------------------------------------------------

PyObject* new_exchange_config(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  if (!bind_arguments("ExchangeConfig", {"exchange", "environment"}, 2, args, kwargs, a)) return nullptr;
  ExchangeConfig v;
  if (!convert_argument(a[0], "exchange", v.exchange) || !convert_argument(a[1], "environment", v.environment))
    return nullptr;
  return to_python(std::move(v));
}

PyObject* new_order_book_subscription_params(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[3];
  if (!bind_arguments("OrderBookSubscriptionParams", {"depth", "speed", "extra_params"}, 1, args, kwargs, a))
    return nullptr;
  OrderBookSubscriptionParams v;
  if (!convert_argument(a[0], "depth", v.depth)) return nullptr;
  if (given(a[1]) && !convert_argument(a[1], "speed", v.speed)) return nullptr;
  if (given(a[2]) && !convert_argument(a[2], "extra_params", v.extra_params)) return nullptr;
  return to_python(std::move(v));
}

PyObject* new_symbol(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  if (!bind_arguments("Symbol", {"base", "quote"}, 2, args, kwargs, a)) return nullptr;
  Symbol v;
  if (!lossy_text(a[0], "base", v.base) || !lossy_text(a[1], "quote", v.quote)) return nullptr;
  return to_python(std::move(v));
}

PyObject* new_position(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[4];
  if (!bind_arguments("Position", {"symbol", "long", "short", "updated_time"}, 4, args, kwargs, a))
    return nullptr;
  Position v;
  if (!convert_argument(a[0], "symbol", v.symbol) || !convert_argument(a[1], "long", v.long_side) ||
      !convert_argument(a[2], "short", v.short_side) || !convert_argument(a[3], "updated_time", v.updated_time))
    return nullptr;
  return to_python(std::move(v));
}

PyObject* new_position_data(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  if (!bind_arguments("PositionData", {"quantity", "avg_price"}, 2, args, kwargs, a)) return nullptr;
  PositionData v;
  if (!convert_argument(a[0], "quantity", v.quantity) || !convert_argument(a[1], "avg_price", v.avg_price))
    return nullptr;
  return to_python(std::move(v));
}

PyObject* new_order_size(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  if (!bind_arguments("OrderSize", {"unit", "value"}, 2, args, kwargs, a)) return nullptr;
  OrderSize v;
  if (!convert_argument(a[0], "unit", v.unit) || !convert_argument(a[1], "value", v.value)) return nullptr;
  return to_python(std::move(v));
}

PyObject* new_stop_params(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  if (!bind_arguments("StopParams", {"trigger_price", "trigger_direction"}, 2, args, kwargs, a)) return nullptr;
  StopParams v;
  if (!convert_argument(a[0], "trigger_price", v.trigger_price) ||
      !convert_argument(a[1], "trigger_direction", v.trigger_direction))
    return nullptr;
  return to_python(std::move(v));
}

PyObject* new_order_params(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[12];
  if (!bind_arguments("OrderParams",
                      {"side", "quantity", "symbol", "exchange", "is_hedge_mode", "is_post_only", "limit", "stop",
                       "client_order_id", "time_in_force", "reduce", "market_price"},
                      4, args, kwargs, a))
    return nullptr;
  OrderParams v;
  const bool ok =
      convert_argument(a[0], "side", v.side) && convert_argument(a[1], "quantity", v.quantity) &&
      convert_argument(a[2], "symbol", v.symbol) && convert_argument(a[3], "exchange", v.exchange) &&
      (!given(a[4]) || convert_argument(a[4], "is_hedge_mode", v.is_hedge_mode)) &&
      (!given(a[5]) || convert_argument(a[5], "is_post_only", v.is_post_only)) &&
      (!given(a[6]) || convert_argument(a[6], "limit", v.limit)) &&
      (!given(a[7]) || convert_argument(a[7], "stop", v.stop)) &&
      (!given(a[8]) || convert_argument(a[8], "client_order_id", v.client_order_id)) &&
      (!given(a[9]) || convert_argument(a[9], "time_in_force", v.time_in_force)) &&
      (!given(a[10]) || convert_argument(a[10], "reduce", v.reduce)) &&
      (!given(a[11]) || convert_argument(a[11], "market_price", v.market_price));
  if (!ok) return nullptr;
  return to_python(std::move(v));
}

PyObject* new_opened_trade(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[4];
  if (!bind_arguments("OpenedTrade", {"quantity", "side", "entry_price", "entry_time"}, 4, args, kwargs, a))
    return nullptr;
  OpenedTrade v;
  if (!convert_argument(a[0], "quantity", v.quantity) || !convert_argument(a[1], "side", v.side) ||
      !convert_argument(a[2], "entry_price", v.entry_price) || !convert_argument(a[3], "entry_time", v.entry_time))
    return nullptr;
  return to_python(std::move(v));
}

PyObject* new_manager_runtime_config(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  if (!bind_arguments("ManagerRuntimeConfig", {"exchange_keys_path", "active_order_interval"}, 2, args, kwargs, a))
    return nullptr;
  ManagerRuntimeConfig v;
  if (!convert_argument(a[0], "exchange_keys_path", v.exchange_keys_path) ||
      !convert_argument(a[1], "active_order_interval", v.active_order_interval))
    return nullptr;
  return to_python(std::move(v));
}

PyObject* new_runtime_config(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[14];
  if (!bind_arguments("RuntimeConfig",
                      {"mode", "datasource_topics", "candle_topics", "active_order_interval", "permutation_id",
                       "api_key", "api_secret", "exchange_keys", "initial_capital", "start_time", "end_time",
                       "data_count", "cache_path", "periodic_resync"},
                      4, args, kwargs, a))
    return nullptr;
  PyObject* const exchange_keys = given(a[7]) ? a[7] : nullptr;
  PyObject* const start_time = given(a[9]) ? a[9] : nullptr;
  PyObject* const end_time = given(a[10]) ? a[10] : nullptr;
  PyObject* const data_count = given(a[11]) ? a[11] : nullptr;
  PyObject* const cache_path = given(a[12]) ? a[12] : nullptr;

  // Argument conversion, in signature order.
  RuntimeConfig v;
  std::vector<std::string> datasource_topics;
  std::optional<std::string> permutation_id, api_key, api_secret;
  std::optional<bool> periodic_resync;
  if (!convert_argument(a[0], "mode", v.mode) || !convert_argument(a[1], "datasource_topics", datasource_topics) ||
      !convert_argument(a[2], "candle_topics", v.candle_topics) ||
      !convert_argument(a[3], "active_order_interval", v.active_order_interval) ||
      (given(a[4]) && !convert_argument(a[4], "permutation_id", permutation_id)) ||
      (given(a[5]) && !convert_argument(a[5], "api_key", api_key)) ||
      (given(a[6]) && !convert_argument(a[6], "api_secret", api_secret)))
    return nullptr;
  if (exchange_keys && !PyUnicode_Check(exchange_keys)) {
    wrong_argument(exchange_keys, "str", "exchange_keys");
    return nullptr;
  }
  if (given(a[8]) && !convert_argument(a[8], "initial_capital", v.initial_capital)) return nullptr;
  if (start_time && !is_datetime(start_time)) {
    if (!PyErr_Occurred()) wrong_argument(start_time, "datetime", "start_time");
    return nullptr;
  }
  if (end_time && !is_datetime(end_time)) {
    if (!PyErr_Occurred()) wrong_argument(end_time, "datetime", "end_time");
    return nullptr;
  }
  if (data_count && !PyIndex_Check(data_count)) {
    wrong_argument(data_count, "int", "data_count");
    return nullptr;
  }
  if (cache_path && !PyUnicode_Check(cache_path)) {
    wrong_argument(cache_path, "str", "cache_path");
    return nullptr;
  }
  if (given(a[13])) {
    if (!PyBool_Check(a[13])) {
      wrong_argument(a[13], "bool", "periodic_resync");
      return nullptr;
    }
    periodic_resync = a[13] == Py_True;
  }

  // Checks and defaults.
  if (start_time && !convert_argument(start_time, "start_time", v.start_time.emplace())) return nullptr;
  if (end_time && !convert_argument(end_time, "end_time", v.end_time.emplace())) return nullptr;
  if (data_count && !convert_argument(data_count, "data_count", v.data_count.emplace())) return nullptr;
  if (exchange_keys && !Conv<std::string>::from_py(exchange_keys, v.exchange_keys.emplace())) return nullptr;
  if (v.mode == RuntimeMode::Paper) {
    set_plain_exception("Invalid mode passed in. Runtime currently does not support Paper mode");
    return nullptr;
  }
  for (const std::string& topic : v.candle_topics) {
    if (auto refused = refused_candle_topic(topic)) {
      set_plain_exception(*refused);
      return nullptr;
    }
  }
  for (const std::string& topic : datasource_topics) {
    if (auto refused = refused_datasource_topic(topic)) {
      set_plain_exception(*refused);
      return nullptr;
    }
  }
  if (api_key.has_value() != api_secret.has_value()) {
    set_plain_exception("Api key passed in without Api secret or vice versa!");
    return nullptr;
  }
  if (api_key) {
    v.api_key = std::move(*api_key);
    v.api_secret = std::move(*api_secret);
  }
  if (permutation_id) v.permutation_id = std::move(*permutation_id);
  v.datasource_topics.reserve(datasource_topics.size());
  for (const std::string& topic : datasource_topics) v.datasource_topics.push_back(datasource::DatasourceTopicHijacker::recreate_paginateless_topic(topic));
  if (const auto twice = repeated_topic(v.candle_topics)) {
    set_plain_exception("Invalid topic passed in for candle topic: " + twice.listed_twice() +
                        "; each topic is given once");
    return nullptr;
  }
  // Named as written.
  if (const auto twice = repeated_topic(datasource_topics, &datasource::DatasourceTopicHijacker::canonical_topic)) {
    set_plain_exception("Invalid topic passed in for datasource topic: " + twice.listed_twice() +
                        " (its paging parameters aside, its parameters in any order, its empty parameters "
                        "dropped); each topic is given once");
    return nullptr;
  }
  if (cache_path) {
    Py_ssize_t n = 0;
    if (const char* p = PyUnicode_AsUTF8AndSize(cache_path, &n)) {
      v.cache_path.emplace(p, static_cast<std::size_t>(n));
    } else {
      // Unusable as a path: say so rather than drop it silently.
      PyErr_Clear();
      if (PyErr_WarnEx(PyExc_UserWarning,
                       "cache_path cannot be encoded as UTF-8 text and is ignored; nothing is cached",
                       1) < 0)
        return nullptr;
    }
  }
  v.periodic_resync = periodic_resync.value_or(false);
  return to_python(std::move(v));
}

// --- Field tables ---------------------------------------------------------------------

RecordClass& exchange_config_class() {
  static RecordClass c{"ExchangeConfig",
                       "An exchange market together with the environment of its account. No call of the trader or the runtimes takes or returns one: it is kept for code written against it.",
                       "(exchange, environment)",
                       true,
                       &new_exchange_config,
                       {field<&ExchangeConfig::exchange>("exchange", "The exchange market (an Exchange member)."),
                        field<&ExchangeConfig::environment>("environment", "The environment of the account (an Environment member).")}};
  return c;
}

RecordClass& order_book_subscription_params_class() {
  using T = OrderBookSubscriptionParams;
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

RecordClass& symbol_class() {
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

RecordClass& candle_class() {
  using T = Candle;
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

RecordClass& trade_class() {
  using T = Trade;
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

RecordClass& order_response_class() {
  using T = OrderResponse;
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

RecordClass& order_update_class() {
  using T = OrderUpdate;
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

RecordClass& position_class() {
  using T = Position;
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

RecordClass& position_data_class() {
  static RecordClass c{"PositionData",
                       "One side of a position: its quantity and average price.",
                       "(quantity, avg_price)",
                       true,
                       &new_position_data,
                       {field<&PositionData::quantity>("quantity", "The quantity held on this side."),
                        field<&PositionData::avg_price>("avg_price", "The average price this side was entered at, in the quote currency.")}};
  return c;
}

RecordClass& exchange_position_class() {
  using T = ExchangePosition;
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

RecordClass& balance_class() {
  using T = Balance;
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

RecordClass& order_class() {
  using T = Order;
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

RecordClass& level_class() {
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

RecordClass& local_order_book_update_class() {
  using T = LocalOrderBookUpdate;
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

RecordClass& order_book_snapshot_class() {
  using T = OrderBookSnapshot;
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
  static RecordClass c{"OrderSize",
                       "A quantity together with the unit it is expressed in. No call of the trader or the runtimes takes or returns one: it is kept for code written against it.",
                       "(unit, value)",
                       true,
                       &new_order_size,
                       {field<&OrderSize::unit>("unit", "The unit of the value (an OrderSizeUnit)."),
                        field<&OrderSize::value>("value", "The quantity, in that unit.")}};
  return c;
}

RecordClass& runtime_config_class() {
  using T = RuntimeConfig;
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

RecordClass& stop_params_class() {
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

RecordClass& order_params_class() {
  using T = OrderParams;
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

RecordClass& opened_trade_class() {
  using T = OpenedTrade;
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

RecordClass& float_with_time_class() {
  static RecordClass c{"FloatWithTime",
                       "A number with the time it belongs to. No call of the trader or the runtimes takes or returns one: it is kept for code written against it.",
                       nullptr,
                       true,
                       nullptr,
                       {field<&FloatWithTime::value, JS::PlainFloat>("value", "The number."),
                        field<&FloatWithTime::timestamp, JS::UnixNanos>("timestamp", "The time it belongs to, a datetime in UTC.")}};
  return c;
}

RecordClass& performance_class() {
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

RecordClass& active_order_class() {
  using T = ActiveOrder;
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

RecordClass& manager_runtime_config_class() {
  using T = ManagerRuntimeConfig;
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

RecordClass& symbol_info_class() {
  using T = SymbolInfo;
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

// --- Registration ------------------------------------------------------------------------

bool add_class(PyObject* module, const char* name, PyObject* type) {
  if (type == nullptr) return false;
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr || PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      Py_DECREF(type);
      return false;
    }
  }
  PyObject* text = PyUnicode_FromString(name);
  const bool ok = text != nullptr && PyList_Append(all, text) == 0 && PyObject_SetAttrString(module, name, type) == 0;
  Py_XDECREF(text);
  Py_DECREF(all);
  Py_DECREF(type);
  return ok;
}

// An enumeration is nanobind's own (an enum.Enum), completed by
// finish_enum_class.
template <class E>
bool add_enum(PyObject* module) {
  EnumDescr& d = EnumSpec<E>::descr;
  if (d.type == nullptr) {
    try {
      nb::enum_<E> cls(nb::handle(module), d.name, d.doc);
      for (std::size_t i = 0; i < d.count; ++i) cls.value(d.members[i].name, static_cast<E>(i));
      if (!finish_enum_class(d, cls)) return false;
    } catch (nb::python_error& e) {
      e.restore();
      return false;
    } catch (const std::exception& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
      return false;
    }
  }
  Py_INCREF(d.type);
  return add_class(module, d.name, reinterpret_cast<PyObject*>(d.type));
}

template <class T>
bool add_record(PyObject* module, RecordClass& (*cls)()) {
  RecordClass& c = cls();
  PyObject* type = c.type ? (Py_INCREF(c.type), reinterpret_cast<PyObject*>(c.type)) : register_record<T>(c);
  return add_class(module, c.name, type);
}

}  // namespace

bool add_model_classes(PyObject* module) {
  return add_enum<Exchange>(module) && add_enum<Environment>(module) && add_enum<OrderSide>(module) &&
         add_enum<OrderType>(module) && add_enum<OrderStatus>(module) && add_enum<TimeInForce>(module) &&
         add_enum<PositionSide>(module) && add_enum<PositionMargin>(module) && add_enum<Interval>(module) &&
         add_enum<Direction>(module) && add_enum<RuntimeMode>(module) && add_enum<OrderSizeUnit>(module) &&
         add_record<ExchangeConfig>(module, exchange_config_class) &&
         add_record<OrderBookSubscriptionParams>(module, order_book_subscription_params_class) &&
         add_record<Symbol>(module, symbol_class) && add_record<Candle>(module, candle_class) &&
         add_record<Trade>(module, trade_class) && add_record<OrderResponse>(module, order_response_class) &&
         add_record<OrderUpdate>(module, order_update_class) && add_record<Position>(module, position_class) &&
         add_record<PositionData>(module, position_data_class) &&
         add_record<ExchangePosition>(module, exchange_position_class) &&
         add_record<Balance>(module, balance_class) && add_record<Order>(module, order_class) &&
         add_record<Level>(module, level_class) && add_enum<LevelAction>(module) &&
         add_record<LocalOrderBookUpdate>(module, local_order_book_update_class) &&
         add_record<OrderBookSnapshot>(module, order_book_snapshot_class) &&
         add_record<OrderSize>(module, order_size_class) && add_record<RuntimeConfig>(module, runtime_config_class) &&
         add_record<StopParams>(module, stop_params_class) && add_record<OrderParams>(module, order_params_class) &&
         add_record<OpenedTrade>(module, opened_trade_class) &&
         add_record<FloatWithTime>(module, float_with_time_class) &&
         add_record<Performance>(module, performance_class) && add_record<ActiveOrder>(module, active_order_class) &&
         add_record<ActiveOrderParams>(module, active_order_params_class) &&
         add_record<ManagerRuntimeConfig>(module, manager_runtime_config_class) &&
         add_record<SymbolInfo>(module, symbol_info_class);
}

}  // namespace orvane::bindings::models
