#include "models/testing.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "bridge/gil.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/describe/enum_table.hpp"
#include "models/convert.hpp"
#include "models/types.hpp"

namespace nb = nanobind;

namespace orvane::bindings::models {

namespace {

template <class T>
nb::object make_default() {
  return bridge::own(to_python<T>(T{}));
}

template <class T>
T get(const nb::dict& d, const char* key, T fallback) {
  return d.contains(key) ? nb::cast<T>(d[key]) : fallback;
}

// An engine enumeration member by its name ("StopMarket", "BitmartSpot").
template <class E>
E engine_enum(const std::string& name) {
  for (const auto& [value, text] : lx_core::serde::EnumInfo<E>::names)
    if (text == name) return value;
  throw nb::value_error(("unknown engine value " + name).c_str());
}

template <class E>
E engine_enum(const nb::dict& d, const char* key, const char* fallback) {
  return engine_enum<E>(get<std::string>(d, key, fallback));
}

template <class T>
nb::object result_or_raise(lx_core::Res<T> r) {
  if (!r) throw nb::value_error(r.error().message().c_str());
  return bridge::own(to_python<T>(std::move(r).value()));
}

lx_core::utils::time::UtcDateTime engine_time(const nb::dict& d, const char* key) {
  return lx_core::utils::time::UtcDateTime(std::chrono::milliseconds(get<std::int64_t>(d, key, 0)));
}

engine::CurrencyPair pair_of(const nb::dict& d) {
  return engine::CurrencyPair{get<std::string>(d, "base", "BTC"), get<std::string>(d, "quote", "USDT")};
}

engine::OrderType order_type_of(const nb::dict& d) {
  using K = engine::OrderType::Kind;
  const auto kind = engine_enum<K>(d, "order_type", "Limit");
  const auto direction = engine_enum<engine::Direction>(d, "trigger_direction", "Up");
  const double price = get<double>(d, "trigger_price", 0.0);
  if (kind == K::StopMarket) return engine::OrderType::stop_market(direction, price);
  if (kind == K::StopLimit) return engine::OrderType::stop_limit(direction, price);
  return engine::OrderType(kind);
}

// Times are milliseconds since the epoch, as the engine keeps them.
engine::UnifiedOrderUpdate order_update_of(const nb::dict& d) {
  engine::UnifiedOrderUpdate u;
  u.symbol = pair_of(d);
  u.order_type = order_type_of(d);
  u.side = engine_enum<engine::OrderSide>(d, "side", "Buy");
  u.time_in_force = engine_enum<engine::TimeInForce>(d, "time_in_force", "GTC");
  u.exchange_order_id = get<std::string>(d, "exchange_order_id", "");
  u.order_time = engine_time(d, "order_time_ms");
  u.updated_time = engine_time(d, "updated_time_ms");
  u.size = get<double>(d, "size", 0.0);
  u.filled_size = get<double>(d, "filled_size", 0.0);
  u.remain_size = get<double>(d, "remain_size", 0.0);
  u.price = get<double>(d, "price", 0.0);
  u.client_order_id = get<std::string>(d, "client_order_id", "");
  u.status = engine_enum<engine::OrderStatus>(d, "status", "Created");
  u.exchange = engine_enum<engine::Exchange>(d, "exchange", "BybitLinear");
  u.is_reduce_only = get<bool>(d, "is_reduce_only", false);
  u.is_hedge_mode = get<bool>(d, "is_hedge_mode", false);
  return u;
}

engine::ActiveOrder active_order_of(const nb::dict& d) {
  engine::ActiveOrder o;
  o.params.quantity = get<double>(d, "quantity", 0.0);
  if (d.contains("take_profit")) o.params.take_profit = nb::cast<double>(d["take_profit"]);
  if (d.contains("stop_loss")) o.params.stop_loss = nb::cast<double>(d["stop_loss"]);
  o.params.side = engine_enum<engine::OrderSide>(d, "side", "Buy");
  o.params.reduce_only = get<bool>(d, "reduce_only", false);
  o.params.price = get<double>(d, "price", 0.0);
  o.symbol = pair_of(d);
  o.client_order_id = get<std::string>(d, "client_order_id", "");
  o.exchange_order_id = get<std::string>(d, "exchange_order_id", "");
  o.created_time = get<std::int64_t>(d, "created_time", 0);
  o.updated_time = get<std::int64_t>(d, "updated_time", 0);
  o.exchange = engine_enum<engine::Exchange>(d, "exchange", "BybitLinear");
  return o;
}

// entries: [(base, quote, [(quantity, side, entry_price, entry_time, trade_type), ...]), ...]
engine::Performance performance_of(const nb::list& entries) {
  engine::Performance p;
  for (nb::handle entry : entries) {
    auto base = nb::cast<std::string>(entry[0]);
    auto quote = nb::cast<std::string>(entry[1]);
    std::vector<engine::Trade> trades;
    for (nb::handle t : nb::cast<nb::list>(entry[2])) {
      trades.push_back(engine::Trade{nb::cast<double>(t[0]), engine_enum<engine::OrderSide>(nb::cast<std::string>(t[1])),
                                     nb::cast<double>(t[2]), nb::cast<std::int64_t>(t[3]),
                                     engine_enum<engine::TradeType>(nb::cast<std::string>(t[4]))});
    }
    p.trades.insert_or_assign(engine::CurrencyPair{std::move(base), std::move(quote)}, std::move(trades));
  }
  return p;
}

}  // namespace

void init_testing(nb::module_& m) {
  static const std::map<std::string, std::function<nb::object()>> kDefaults{
      {"ExchangeConfig", make_default<ExchangeConfig>},
      {"OrderBookSubscriptionParams", make_default<OrderBookSubscriptionParams>},
      {"Symbol", make_default<Symbol>},
      {"Candle", make_default<Candle>},
      {"Trade", make_default<Trade>},
      {"OrderResponse", make_default<OrderResponse>},
      {"OrderUpdate", make_default<OrderUpdate>},
      {"Position", make_default<Position>},
      {"PositionData", make_default<PositionData>},
      {"ExchangePosition", make_default<ExchangePosition>},
      {"Balance", make_default<Balance>},
      {"Order", make_default<Order>},
      {"Level", make_default<Level>},
      {"LocalOrderBookUpdate", make_default<LocalOrderBookUpdate>},
      {"OrderBookSnapshot", make_default<OrderBookSnapshot>},
      {"OrderSize", make_default<OrderSize>},
      {"RuntimeConfig", make_default<RuntimeConfig>},
      {"StopParams", make_default<StopParams>},
      {"OrderParams", make_default<OrderParams>},
      {"OpenedTrade", make_default<OpenedTrade>},
      {"FloatWithTime", make_default<FloatWithTime>},
      {"Performance", make_default<Performance>},
      {"ActiveOrder", make_default<ActiveOrder>},
      {"ActiveOrderParams", make_default<ActiveOrderParams>},
      {"ManagerRuntimeConfig", make_default<ManagerRuntimeConfig>},
      {"SymbolInfo", make_default<SymbolInfo>},
  };

  m.def("default", [](const std::string& name) {
    const auto it = kDefaults.find(name);
    if (it == kDefaults.end()) throw nb::value_error(("no record class " + name).c_str());
    return it->second();
  }, "A record of the named class holding default values.");

  // The engine's market names in its declaration order.
  m.def("engine_exchanges", [] {
    std::vector<std::string> names;
    for (const auto& [value, name] : lx_core::serde::EnumInfo<engine::Exchange>::names) names.emplace_back(name);
    return names;
  });
  m.def("exchange_from_engine", [](const std::string& name) {
    auto r = exchange_from_engine(engine_enum<engine::Exchange>(name));
    if (!r) throw nb::value_error(r.error().message().c_str());
    return bridge::own(Conv<Exchange>::to_py(*r));
  });
  m.def("exchange_to_engine", [](nb::handle member) {
    Exchange e{};
    if (!Conv<Exchange>::from_py(member.ptr(), e)) throw nb::python_error();
    return std::string(lx_core::serde::enum_name(exchange_to_engine(e)));
  });

  m.def("order_update", [](const nb::dict& d) { return result_or_raise(order_update_from_engine(order_update_of(d))); });
  m.def("order_response", [](const std::string& exchange, const std::string& exchange_order_id,
                             const std::string& client_order_id, const std::string& orig) {
    boost::system::error_code ec;
    boost::json::value raw = boost::json::parse(orig, ec);
    if (ec) throw nb::value_error(("orig is no JSON text: " + ec.message()).c_str());
    return result_or_raise(order_response_from_engine(engine::OrderResponse{
        engine_enum<engine::Exchange>(exchange), lx_core::domain::exchanges::ExchangeOrderId(exchange_order_id),
        lx_core::domain::exchanges::ClientOrderId(client_order_id), std::move(raw)}));
  });
  // Converts a list of engine active orders and hands it over as one list.
  m.def("active_orders", [](const nb::list& orders) {
    std::vector<ActiveOrder> out;
    for (nb::handle o : orders) {
      auto r = active_order_from_engine(active_order_of(nb::cast<nb::dict>(o)));
      if (!r) throw nb::value_error(r.error().message().c_str());
      out.push_back(std::move(r).value());
    }
    return bridge::own(list_to_python(std::move(out)));
  });
  m.def("position", [](const nb::dict& d) {
    engine::Position p;
    p.symbol = pair_of(d);
    p.long_ = {get<double>(d, "long_quantity", 0.0), get<double>(d, "long_avg_price", 0.0)};
    p.short_ = {get<double>(d, "short_quantity", 0.0), get<double>(d, "short_avg_price", 0.0)};
    p.updated_time = get<std::int64_t>(d, "updated_time", 0);
    return bridge::own(to_python(position_from_engine(std::move(p))));
  });
  // Returns the converted Performance and the warnings logged meanwhile.
  // Installs its own log sink for the call and removes it afterwards.
  m.def("performance", [](const nb::list& entries) {
    engine::Performance p = performance_of(entries);
    auto logged = std::make_shared<std::vector<std::string>>();
    const lx_core::log::Filter previous = lx_core::log::filter();
    lx_core::log::Sink previous_sink = lx_core::log::current_sink();
    lx_core::log::set_filter(lx_core::log::Filter{lx_core::log::Level::Warn, {}});
    lx_core::log::set_sink([logged](const lx_core::log::Record& r) {
      logged->push_back(std::string(lx_core::log::level_name(r.level)) + " " + std::string(r.target) + ": " +
                        std::string(r.message));
    });
    Performance out = performance_from_engine(std::move(p));
    lx_core::log::set_sink(std::move(previous_sink));
    lx_core::log::set_filter(previous);
    return nb::make_tuple(bridge::own(to_python(std::move(out))), *logged);
  });
  // The engine's own debug text of its performance record.
  m.def("performance_debug", [](const nb::list& entries, bool pretty) {
    return lx_core::fmt::debug_string(performance_of(entries), pretty);
  });

  // Records holding an instant Python cannot write (nanoseconds, leap
  // seconds, years outside 1..9999).
  m.def("trade_at", [](std::int64_t secs, std::uint32_t nanos) {
    Trade t;
    t.timestamp = DateTime{secs, nanos};
    return bridge::own(to_python(std::move(t)));
  });
  m.def("candle_at", [](std::int64_t secs, std::uint32_t nanos) {
    Candle c;
    c.start_time = DateTime{secs, nanos};
    return bridge::own(to_python(std::move(c)));
  });
  m.def("float_with_time", [](double value, std::int64_t secs, std::uint32_t nanos) {
    return bridge::own(to_python(FloatWithTime{value, DateTime{secs, nanos}}));
  });
}

}  // namespace orvane::bindings::models
