/*
 * Answers go one way here and order parameters the other. An engine answer is first copied or
 * moved field by field into a record of `models`, which the models' own helpers then turn into a
 * Python object; plain JSON skips the record and is built with the C API directly. Where a market
 * must be mapped, that is done before anything else, so a failure leaves no half-made result
 * behind. Order parameters take the reverse path, through one shared helper for the plain fields
 * and two overloads that differ in how they treat the texts.
 */
#include "runtime/trader_results.hpp"

#include <string>
#include <utility>

#include "models/convert.hpp"
#include "models/record.hpp"

namespace orvane::bindings::runtime {

namespace {

namespace m = models;

// Gives back nullptr so that a caller can set the error and leave in one return statement.
// PyErr_SetString makes its own str from the text, so the local string may die here.
PyObject* value_error(const lx_core::Error& error) {
  const std::string text = error.to_string();
  PyErr_SetString(PyExc_ValueError, text.c_str());
  return nullptr;
}

m::LevelAction level_action_of(entities::LevelAction a) noexcept {
  switch (a) {
    case entities::LevelAction::Add: return m::LevelAction::Add;
    case entities::LevelAction::Remove: return m::LevelAction::Remove;
    // Update shares the return after the switch, which also catches a value outside the enum. With
    // no default label, the compiler can warn when a new action is not handled.
    case entities::LevelAction::Update: break;
  }
  return m::LevelAction::Update;
}

// Keeps the order and number of levels, so bids and asks reach Python sorted just as the engine
// had them.
std::vector<m::Level> levels_of(const std::vector<entities::UnifiedLevel>& levels) {
  std::vector<m::Level> out;
  out.reserve(levels.size());
  for (const auto& l : levels) out.push_back(m::Level{l.price, l.quantity, level_action_of(l.price_action)});
  return out;
}

}  // namespace

PyObject* order_response_to_python(const strategy::OrderResponse& response) {
  return m::order_response_object(response);
}

PyObject* order_update_to_python(entities::UnifiedOrderUpdate update) { return m::order_update_object(update); }

PyObject* balance_to_python(entities::UnifiedBalance b) {
  auto exchange = m::exchange_from_engine(b.exchange);
  if (!exchange) return value_error(exchange.error());
  m::Balance out;
  out.exchange = *exchange;
  out.coin = std::move(b.coin);
  out.wallet_balance = b.wallet_balance;
  out.available_balance = b.available_balance;
  // An amount the engine left out becomes 0.0, so Python cannot tell a missing margin, equity or
  // profit from one that is really zero.
  out.initial_margin = b.initial_margin.value_or(0.0);
  out.margin_balance = b.margin_balance.value_or(0.0);
  out.maintenance_margin = b.maintenance_margin.value_or(0.0);
  out.equity = b.equity.value_or(0.0);
  out.unrealised_pnl = b.unrealised_pnl.value_or(0.0);
  return m::to_python(std::move(out));
}

// All or nothing: if the second of three orders fails, the first, already converted, is dropped
// with `out`, and Python gets the error instead of a shorter list.
PyObject* active_orders_to_python(std::vector<strategy::ActiveOrder> orders) {
  std::vector<m::ActiveOrder> out;
  out.reserve(orders.size());
  for (auto& o : orders) {
    auto made = m::active_order_from_engine(std::move(o));
    if (!made) return value_error(made.error());
    out.push_back(std::move(made).value());
  }
  return m::list_to_python(std::move(out));
}

PyObject* order_book_to_python(entities::UnifiedOrderBook book) {
  auto exchange = m::exchange_from_engine(book.exchange);
  if (!exchange) return value_error(exchange.error());
  m::OrderBookSnapshot out;
  out.symbol = m::symbol_from_pair(std::move(book.symbol));
  out.last_update_time = m::datetime_from_engine(book.last_update_time);
  out.last_update_id = book.last_update_id;
  out.bids = levels_of(book.bids);
  out.asks = levels_of(book.asks);
  out.exchange = *exchange;
  return m::to_python(std::move(out));
}

// The position conversion yields the record itself and not a result to check, so no ValueError
// branch is needed here or in the list form below.
PyObject* position_to_python(strategy::Position position) {
  return m::to_python(m::position_from_engine(std::move(position)));
}

PyObject* positions_to_python(std::vector<strategy::Position> positions) {
  std::vector<m::Position> out;
  out.reserve(positions.size());
  for (auto& p : positions) out.push_back(m::position_from_engine(std::move(p)));
  return m::list_to_python(std::move(out));
}

PyObject* symbol_info_to_python(entities::UnifiedSymbolInfo info) {
  auto exchange = m::exchange_from_engine(info.exchange);
  if (!exchange) return value_error(exchange.error());
  m::SymbolInfo out;
  out.symbol = m::symbol_from_pair(std::move(info.symbol));
  out.quantity_precision = info.quantity_precision;
  out.price_precision = info.price_precision;
  out.exchange = *exchange;
  out.tick_size = info.tick_size;
  out.max_qty = info.max_qty;
  out.min_qty = info.min_qty;
  out.max_amount = info.max_amount;
  out.min_amount = info.min_amount;
  // A missing multiplier reads as 0.0 in Python, so a caller must not multiply by it without
  // checking.
  out.quanto_multiplier = info.quanto_multiplier.value_or(0.0);
  return m::to_python(std::move(out));
}

// Calls itself for nested values, so the C++ stack grows with the depth of the JSON. `{"a": [1,
// 2.5]}` becomes a dict whose "a" is a list of the int 1 and the float 2.5. A failure at any depth
// passes up as nullptr, each level releasing its own container on the way.
PyObject* json_to_python(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: Py_RETURN_NONE;
    case boost::json::kind::bool_: return PyBool_FromLong(v.get_bool() ? 1 : 0);
    case boost::json::kind::int64: return PyLong_FromLongLong(v.get_int64());
    case boost::json::kind::uint64: return PyLong_FromUnsignedLongLong(v.get_uint64());
    case boost::json::kind::double_: return PyFloat_FromDouble(v.get_double());
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      // With "replace", bytes that are not valid UTF-8 turn into U+FFFD instead of raising
      // UnicodeDecodeError.
      return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
    }
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      PyObject* list = PyList_New(static_cast<Py_ssize_t>(a.size()));
      if (list == nullptr) return nullptr;
      for (std::size_t i = 0; i < a.size(); ++i) {
        PyObject* item = json_to_python(a[i]);
        if (item == nullptr) {
          // The slots not yet filled are still null, which list deallocation accepts; the items
          // already stored are released with the list.
          Py_DECREF(list);
          return nullptr;
        }
        // PyList_SET_ITEM takes over the reference to `item`, so it must not be released here,
        // unlike the dict's entries below.
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
      }
      return list;
    }
    case boost::json::kind::object: {
      PyObject* dict = PyDict_New();
      if (dict == nullptr) return nullptr;
      for (const auto& member : v.get_object()) {
        const auto key = member.key();
        PyObject* k = PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "replace");
        // When the key cannot be made, the value is not tried, and both failures join the rc < 0
        // path with the Python error still set.
        PyObject* item = k ? json_to_python(member.value()) : nullptr;
        // PyDict_SetItem takes references of its own, so ours to key and value are dropped whether
        // it succeeds or not. Keys that become equal after decoding collapse into one entry, the
        // last value winning.
        const int rc = item ? PyDict_SetItem(dict, k, item) : -1;
        Py_XDECREF(k);
        Py_XDECREF(item);
        if (rc < 0) {
          Py_DECREF(dict);
          return nullptr;
        }
      }
      return dict;
    }
  }
  Py_RETURN_NONE;
}

namespace {

// The fields of `p` but its texts, which the callers copy or move.
strategy::OrderParams order_params_but_texts(const models::OrderParams& p) {
  // Symbol and client order id are still at their defaults on return; a caller must fill both.
  strategy::OrderParams out;
  out.side = p.side == m::OrderSide::Buy ? entities::OrderSide::Buy : entities::OrderSide::Sell;
  out.quantity = p.quantity;
  out.limit = p.limit;
  if (p.stop)
    out.stop = strategy::StopParams{p.stop->trigger_price, p.stop->trigger_direction == m::Direction::Up
                                                               ? entities::Direction::Up
                                                               : entities::Direction::Down};
  // The cast carries the number over, not the name, so both enums must keep the same members in
  // the same order. An order that names no time in force gets GTC.
  out.time_in_force = p.time_in_force ? static_cast<entities::TimeInForce>(*p.time_in_force) : entities::TimeInForce::GTC;
  out.reduce = p.reduce;
  out.exchange = m::exchange_to_engine(p.exchange);
  out.is_post_only = p.is_post_only;
  out.is_hedge_mode = p.is_hedge_mode;
  out.market_price = p.market_price;
  return out;
}

}  // namespace

// The plain fields are read before the texts are moved out; afterwards `p` should not be read for
// its symbol or client order id.
strategy::OrderParams order_params_to_engine(models::OrderParams&& p) {
  strategy::OrderParams out = order_params_but_texts(p);
  out.symbol = entities::CurrencyPair(std::move(p.symbol.base), std::move(p.symbol.quote));
  out.client_order_id = std::move(p.client_order_id);
  return out;
}

// Copies the texts, so the caller's parameters stay whole and can be used again.
strategy::OrderParams order_params_to_engine(const models::OrderParams& p) {
  strategy::OrderParams out = order_params_but_texts(p);
  out.symbol = entities::CurrencyPair(p.symbol.base, p.symbol.quote);
  out.client_order_id = p.client_order_id;
  return out;
}

}  // namespace orvane::bindings::runtime
