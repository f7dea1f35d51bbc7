/*
 * Translates engine values into the model values that Python sees, and exchanges and pairs also
 * back. Enumerations are mapped member by member; one without a counterpart becomes an error,
 * which LX_TRY hands up through the conversions of whole records. Functions ending in
 * `_from_engine` give C++ values, or a Res where a member may be missing, while the two ending in
 * `_object` go on to a Python object and turn the error into a ValueError. Performance is the
 * special case: its trades are regrouped under text keys, which can collide.
 */
#include "models/convert.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lx_core/log/log.hpp"
#include "lx_core/describe/enum_table.hpp"
#include "models/record.hpp"

namespace orvane::bindings::models {

namespace {

constexpr std::string_view kLogTarget = "orvane::models";

// "<what> <Name> has no counterpart in orvane.models.<Class>"
template <class E>
lx_core::Err<lx_core::Error> no_counterpart(std::string_view what, E value, std::string_view model_class) {
  // For K::LimitMaker this reads "order type LimitMaker has no counterpart in
  // orvane.models.OrderType".
  return lx_core::fail(std::string(what) + " " + std::string(lx_core::serde::enum_name(value)) +
                       " has no counterpart in orvane.models." + std::string(model_class));
}

}  // namespace

lx_core::Res<Exchange> exchange_from_engine(engine::Exchange e) {
  using E = engine::Exchange;
  switch (e) {
    case E::BinanceSpot: return Exchange::BinanceSpot;
    case E::BinanceLinear: return Exchange::BinanceLinear;
    case E::BinanceInverse: return Exchange::BinanceInverse;
    case E::BybitSpot: return Exchange::BybitSpot;
    case E::BybitLinear: return Exchange::BybitLinear;
    case E::BybitInverse: return Exchange::BybitInverse;
    case E::OkxSpot: return Exchange::OkxSpot;
    case E::OkxLinear: return Exchange::OkxLinear;
    case E::OkxInverse: return Exchange::OkxInverse;
    case E::KucoinSpot: return Exchange::KucoinSpot;
    case E::KucoinLinear: return Exchange::KucoinLinear;
    case E::KucoinInverse: return Exchange::KucoinInverse;
    case E::GateIoSpot: return Exchange::GateIoSpot;
    case E::GateIoLinear: return Exchange::GateIoLinear;
    case E::GateIoInverse: return Exchange::GateIoInverse;
    case E::ZoomexLinear: return Exchange::ZoomexLinear;
    case E::ZoomexInverse: return Exchange::ZoomexInverse;
    case E::BitgetLinear: return Exchange::BitgetLinear;
    // Every market not listed above ends here and becomes an error. Because of the default, the
    // compiler will not point out a new engine market that lacks a case.
    default: break;
  }
  // The market's snake-case text, as messages name markets.
  return lx_core::fail("exchange " + std::string(lx_core::serde::enum_text(e)) +
                       " has no counterpart in orvane.models.Exchange");
}

engine::Exchange exchange_to_engine(Exchange e) noexcept {
  using E = engine::Exchange;
  // Indexed by the model's Exchange, so the entries must stand in the order of its members: index
  // 0 is BinanceSpot, index 3 BybitSpot. A new member needs its entry at the same position.
  static constexpr E kTable[] = {
      E::BinanceSpot,  E::BinanceLinear, E::BinanceInverse, E::BybitSpot,    E::BybitLinear,
      E::BybitInverse, E::OkxSpot,       E::OkxLinear,      E::OkxInverse,   E::KucoinSpot,
      E::KucoinLinear, E::KucoinInverse, E::GateIoSpot,     E::GateIoLinear, E::GateIoInverse,
      E::ZoomexLinear, E::ZoomexInverse, E::BitgetLinear,
  };
  // The function has no way to report an error, so e must be one of the 18 members the table
  // covers.
  return kTable[static_cast<std::size_t>(e)];
}

// Takes the pair by value and moves its texts out; a caller that is done with its pair can move it
// in and save the copies. pair_from_symbol copies, as its symbol is const.
Symbol symbol_from_pair(engine::CurrencyPair pair) { return Symbol{std::move(pair.base), std::move(pair.quote)}; }

engine::CurrencyPair pair_from_symbol(const Symbol& symbol) { return engine::CurrencyPair{symbol.base, symbol.quote}; }

namespace {

OrderSide side_from_engine(engine::OrderSide s) noexcept {
  // A two-way choice without an error: whatever is not Buy becomes Sell.
  return s == engine::OrderSide::Buy ? OrderSide::Buy : OrderSide::Sell;
}

// The trigger of the stop members is dropped.
lx_core::Res<OrderType> order_type_from_engine(const engine::OrderType& t) {
  using K = engine::OrderType::Kind;
  // Stop kinds fold into the plain type they execute as: StopMarket gives Market, StopLimit gives
  // Limit. The last group breaks out to the error. There is no default, so a compiler that checks
  // switches can report a kind added to the engine.
  switch (t.kind()) {
    case K::Market:
    case K::StopMarket:
    case K::BinanceStopMarket:
      return OrderType::Market;
    case K::Limit:
    case K::StopLimit:
    case K::TakeProfit:
    case K::TakeProfitMarket:
    case K::BinanceStopLimit:
      return OrderType::Limit;
    case K::LimitMaker:
    case K::BlockTrade:
    case K::BlockTradeLimit:
      break;
  }
  return no_counterpart("order type", t.kind(), "OrderType");
}

lx_core::Res<TimeInForce> time_in_force_from_engine(engine::TimeInForce t) {
  switch (t) {
    case engine::TimeInForce::GTC: return TimeInForce::GTC;
    case engine::TimeInForce::IOC: return TimeInForce::IOC;
    case engine::TimeInForce::FOK: return TimeInForce::FOK;
    case engine::TimeInForce::PostOnly: return TimeInForce::PostOnly;
    // Not mapped to some fallback: an order update with this value fails as a whole.
    case engine::TimeInForce::UNKNOWN: break;
  }
  return no_counterpart("time in force", t, "TimeInForce");
}

lx_core::Res<OrderStatus> status_from_engine(engine::OrderStatus s) {
  using S = engine::OrderStatus;
  switch (s) {
    case S::Created: return OrderStatus::Created;
    case S::PartiallyFilled: return OrderStatus::PartiallyFilled;
    case S::PartiallyFilledCancelled: return OrderStatus::PartiallyFilledCancelled;
    case S::Filled: return OrderStatus::Filled;
    case S::Cancelled: return OrderStatus::Cancelled;
    case S::Untriggered: return OrderStatus::Untriggered;
    case S::Triggered: return OrderStatus::Triggered;
    case S::Deactivated: return OrderStatus::Deactivated;
    case S::Active: return OrderStatus::Active;
    case S::Rejected: return OrderStatus::Rejected;
    case S::Updated: return OrderStatus::Updated;
    case S::CancelRejected: return OrderStatus::CancelRejected;
    case S::ReplaceRejected: return OrderStatus::ReplaceRejected;
    // Has no model member, so it leaves the switch for the error below, as UNKNOWN does for the
    // time in force.
    case S::UselessStatus: break;
  }
  return no_counterpart("order status", s, "OrderStatus");
}

}  // namespace

DateTime datetime_from_engine(lx_core::utils::time::UtcDateTime t) noexcept {
  // Floor division: instants before the epoch keep a non-negative fraction.
  const std::int64_t millis = t.time_since_epoch().count();
  std::int64_t secs = millis / 1000;
  std::int64_t rem = millis % 1000;
  // Division in C++ rounds toward zero, so a negative count leaves a negative remainder. For -1
  // ms, secs is 0 and rem is -1; the correction makes them -1 and 999, which is the same instant.
  if (rem < 0) {
    rem += 1000;
    secs -= 1;
  }
  // The fraction is in nanoseconds. rem is at most 999 here, so the product is at most 999,000,000
  // and fits 32 bits.
  return DateTime{secs, static_cast<std::uint32_t>(rem) * 1'000'000u};
}

lx_core::Res<OrderResponse> order_response_from_engine(const engine::OrderResponse& response) {
  // The exchange is the only part that can fail; on an error LX_TRY returns it from this function
  // at once.
  LX_TRY(const Exchange exchange, exchange_from_engine(response.exchange));
  // The exchange's raw answer (`orig`) stays behind.
  return OrderResponse{exchange, response.exchange_order_id.str(), response.client_order_id.str()};
}

namespace {

// The enumerations of an order update, each checked to have a counterpart.
struct OrderUpdateKinds {
  OrderType order_type;
  TimeInForce time_in_force;
  OrderStatus status;
  Exchange exchange;
};

// Reads the update without changing it. All checks that can fail are done here, before
// order_update_of moves any text, so a refused update is still whole. The first failing field, in
// the order below, gives the error.
lx_core::Res<OrderUpdateKinds> order_update_kinds(const engine::UnifiedOrderUpdate& u) {
  LX_TRY(const OrderType order_type, order_type_from_engine(u.order_type));
  LX_TRY(const TimeInForce time_in_force, time_in_force_from_engine(u.time_in_force));
  LX_TRY(const OrderStatus status, status_from_engine(u.status));
  LX_TRY(const Exchange exchange, exchange_from_engine(u.exchange));
  return OrderUpdateKinds{order_type, time_in_force, status, exchange};
}

// Takes the update's texts.
OrderUpdate order_update_of(engine::UnifiedOrderUpdate& u, const OrderUpdateKinds& k) {
  // Leaves the symbol and both order ids of u moved-from, so u's texts must not be read
  // afterwards. Designated initializers have to follow the declaration order of OrderUpdate.
  return OrderUpdate{.symbol = Symbol{std::move(u.symbol.base), std::move(u.symbol.quote)},
                     .order_type = k.order_type,
                     .side = side_from_engine(u.side),
                     .time_in_force = k.time_in_force,
                     .exchange_order_id = std::move(u.exchange_order_id),
                     .order_time = datetime_from_engine(u.order_time),
                     .updated_time = datetime_from_engine(u.updated_time),
                     .size = u.size,
                     .filled_size = u.filled_size,
                     .remain_size = u.remain_size,
                     .price = u.price,
                     .client_order_id = std::move(u.client_order_id),
                     .status = k.status,
                     .exchange = k.exchange,
                     .is_reduce_only = u.is_reduce_only,
                     .is_hedge_mode = u.is_hedge_mode};
}

// Returns null so that a caller can set the error and leave in one statement. Python makes its own
// str from the message, so the temporary text may go right after the call. The GIL must be held.
PyObject* raise_value_error(const lx_core::Error& error) {
  PyErr_SetString(PyExc_ValueError, error.to_string().c_str());
  return nullptr;
}

}  // namespace

// Takes its own update, so the texts are moved out of the parameter and not out of an object the
// caller still holds.
lx_core::Res<OrderUpdate> order_update_from_engine(engine::UnifiedOrderUpdate u) {
  LX_TRY(const OrderUpdateKinds kinds, order_update_kinds(u));
  return order_update_of(u, kinds);
}

// Works on the caller's update directly: after a success its texts have been moved out, after a
// ValueError for a missing counterpart it is unchanged.
PyObject* order_update_object(engine::UnifiedOrderUpdate& update) {
  auto kinds = order_update_kinds(update);
  if (!kinds) return raise_value_error(kinds.error());
  // The lambda returns a plain OrderUpdate and cannot report a missing counterpart, which is why
  // the kinds are settled before it is passed on.
  return to_python_made<OrderUpdate>([&] { return order_update_of(update, *kinds); });
}

PyObject* order_response_object(const engine::OrderResponse& response) {
  auto made = order_response_from_engine(response);
  if (!made) return raise_value_error(made.error());
  return to_python(std::move(made).value());
}

lx_core::Res<ActiveOrder> active_order_from_engine(engine::ActiveOrder o) {
  // Settled first, since nothing after it can give an error result.
  LX_TRY(const Exchange exchange, exchange_from_engine(o.exchange));
  ActiveOrder out;
  // Filled by position, so the values must keep the field order of ActiveOrderParams; only the
  // side needs a conversion.
  out.params = ActiveOrderParams{o.params.quantity,    o.params.take_profit, o.params.stop_loss,
                                 side_from_engine(o.params.side), o.params.reduce_only, o.params.price};
  out.symbol = symbol_from_pair(std::move(o.symbol));
  out.client_order_id = std::move(o.client_order_id);
  out.exchange_order_id = std::move(o.exchange_order_id);
  out.created_time = o.created_time;
  out.updated_time = o.updated_time;
  out.exchange = exchange;
  return out;
}

Position position_from_engine(engine::Position p) {
  // Also by position: the long side comes before the short side, and swapping them would still
  // compile.
  return Position{symbol_from_pair(std::move(p.symbol)), PositionData{p.long_.quantity, p.long_.avg_price},
                  PositionData{p.short_.quantity, p.short_.avg_price}, p.updated_time};
}

Performance performance_from_engine(engine::Performance performance) {
  Performance out;
  // The engine's map is unordered: take its entries in pair order, so that
  // which of two colliding pairs wins does not depend on hashing.
  using Entry = decltype(performance.trades)::value_type;
  // Pointers into the map avoid copying the trade lists. They stay valid because
  // performance.trades is not changed while they are in use.
  std::vector<Entry*> entries;
  entries.reserve(performance.trades.size());
  for (Entry& entry : performance.trades) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](const Entry* a, const Entry* b) { return a->first < b->first; });
  // Kept in step with out.trades: a key found here has a list there. It serves the warning, which
  // must name the pair that loses its trades.
  std::map<std::string, engine::CurrencyPair> source;  // key -> pair that filled it
  // Stores the converted trades under key; a later call with the same key replaces the earlier
  // list, it does not extend it.
  auto add = [&](const engine::CurrencyPair& pair, std::string key, const std::vector<engine::Trade>& trades) {
    std::vector<OpenedTrade> list;
    list.reserve(trades.size());
    for (const engine::Trade& t : trades)
      list.push_back(OpenedTrade{t.quantity, side_from_engine(t.side), t.entry_price, t.entry_time});
    // Joining base and quote without a separator can give one key for two pairs: "AB" with "C" and
    // "A" with "BC" both give "ABC". The warning has to come before the insertion below, as it
    // counts the trades of the list about to be replaced.
    if (const auto it = source.find(key); it != source.end()) {
      LX_WARN(kLogTarget, "Performance: the pairs " + it->second.base + "/" + it->second.quote + " and " + pair.base +
                              "/" + pair.quote + " share the key \"" + key + "\"; the " +
                              std::to_string(out.trades[key].size()) + " trade(s) of " + it->second.base + "/" +
                              it->second.quote + " are replaced by those of " + pair.base + "/" + pair.quote);
      // Records the new owner, so that a third pair with this key is reported against the list it
      // really replaces.
      it->second = pair;
    } else {
      source.emplace(key, pair);
    }
    // key is moved only here, after its last use; the emplace above took a copy.
    out.trades.insert_or_assign(std::move(key), std::move(list));
  };
  // Runs in sorted order, so of two colliding pairs the one that sorts later keeps the key. The
  // per-market lists are added after these, in the order the engine gives them.
  for (Entry* entry : entries) add(entry->first, entry->first.base + entry->first.quote, entry->second);
  // A pair traded on several markets: one key per market, "BTCUSDT@binance_linear".
  for (const orvane::statistics::MarketTrades& m : performance.market_trades)
    add(m.pair, m.pair.base + m.pair.quote + "@" + std::string(lx_core::domain::exchanges::entities::to_string(m.exchange)), m.trades);
  return out;
}

}  // namespace orvane::bindings::models
