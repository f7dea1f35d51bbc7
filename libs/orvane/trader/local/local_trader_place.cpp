// The backtest trader's placement of an order: where it goes, what the
// market and the books refuse, its prices and ids, and what happens at the
// call; and the legs of a waiting entry.

#include "orvane/trader/local/local_trader.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <boost/uuid/uuid.hpp>

#include "lx_core/serde/deserializer.hpp"
#include "orvane/trader/orders/common.hpp"
#include "orvane/trader/local/fill_pass.hpp"
#include "orvane/trader/local/fill_rules.hpp"
#include "orvane/trader/local/local_books.hpp"
#include "orvane/trader/local/local_names.hpp"
#include "orvane/trader/orders/market_rounding.hpp"

namespace orvane::trader::local_trader {

Task<OrderResponse> LocalTrader::place_order(Exchange exchange, entities::OrderRequest order) {
  auto res = place_on(named(exchange), std::move(order));
  co_return res;
}

Res<OrderResponse> LocalTrader::place_order_now(entities::OrderRequest order) {
  return place_on(call_market_, std::move(order));
}

namespace {

// The refusal of a quantity that is no positive amount at the market's
// decimals; one that rounded to nothing says so, with the market's minimum.
[[gnu::noinline, gnu::cold]] lx_core::Error invalid_quantity(double asked, const CurrencyPair& symbol,
                                                             const entities::UnifiedSymbolInfo& info) {
  std::string text = "Invalid order quantity: " + lx_core::fmt::debug_string(asked);
  if (std::isfinite(asked) && asked > 0.0) text += " of " + pair_text(symbol) + " " + common::rounds_to_nothing_text(info);
  return lx_core::Error(std::move(text));
}

// Whether `market` refuses a post-only order that would take at once, at the
// call (Binance's GTX: "the Post Only order will be rejected"); the others
// take it and cancel it at once.
bool refuses_taking_post_only(Exchange market) noexcept { return market == Exchange::BinanceLinear; }

[[gnu::noinline, gnu::cold]] lx_core::Error post_only_refused(const CurrencyPair& symbol, Exchange market,
                                                              const OrderRequest& order, double last) {
  const bool buy = order.side == OrderSide::Buy;
  return lx_core::Error("The post-only order for " + pair_text(symbol) + " on " +
                        std::string(entities::to_string(market)) + " was refused: a " + (buy ? "buy" : "sell") +
                        " limit at " + lx_core::fmt::f64_display(order.price) + " would take the last price " +
                        lx_core::fmt::f64_display(last) + " at once, and the market takes a post-only order only "
                        "as a maker");
}

// The refusal of a market price `asked` that the pair's last candle on
// `market` did not offer: outside its low..high (its close alone when it
// gives no range). Of the candles of a moment, the finest bounds it: a
// coarser one closing with it adds no price. Fills meet only prices the
// market offered.
[[gnu::noinline]] std::optional<lx_core::Error> off_the_market(MarketData& data, double asked,
                                                               const CurrencyPair& symbol, Exchange market) {
  double low = data.last_price;
  double high = data.last_price;
  CandleRecord& candle = data.candle;
  if (data.moment_first) {
    low = data.moment_first->first;
    high = data.moment_first->second;
  } else if (candle.has(Price::Low) && candle.has(Price::High)) {
    const auto l = candle.price(Price::Low);
    const auto h = candle.price(Price::High);
    if (l && h && *l <= *h) {
      low = *l;
      high = *h;
    }
  }
  if (asked >= low && asked <= high) return std::nullopt;
  return lx_core::Error("The market_price " + lx_core::fmt::f64_display(asked) + " of the order for " +
                        pair_text(symbol) + " on " + std::string(entities::to_string(market)) +
                        " is outside the last candle's range " + lx_core::fmt::f64_display(low) + " to " +
                        lx_core::fmt::f64_display(high) + ": an order fills only at a price the market offered");
}

// The backtest's own parameters of an order, from its extra parameters:
// the price a market order fills at (`market_price`) and a stop's trigger
// given apart from its order type (`stop_price`). The refusal of one that
// is not a positive number.
std::optional<lx_core::Error> read_backtest_params(const entities::ExtraParams& extra,
                                                   std::optional<double>& market_price,
                                                   std::optional<double>& stop_price) {
  if (!extra || extra->empty()) return std::nullopt;
  for (const auto& [key, slot] : {std::pair<const char*, std::optional<double>*>{"market_price", &market_price},
                                  std::pair<const char*, std::optional<double>*>{"stop_price", &stop_price}}) {
    const auto it = extra->find(key);
    if (it == extra->end()) continue;
    auto v = lx_core::utils::deserializer::parse_float_text(it->second);
    if (!v) return fail(v.error());
    if (!std::isfinite(*v) || *v <= 0.0) return fail(std::string("Invalid ") + key + ": " + it->second);
    *slot = *v;
  }
  return std::nullopt;
}

// The trigger of a stop of `type`: `stop_price` where given (cut to the
// market's `precision` as the order type's trigger is), else the order
// type's own. The refusal of a stop_price on an order that is no stop, or
// of a stop without a trigger.
std::optional<lx_core::Error> settle_trigger(const OrderType& type, std::uint32_t precision,
                                             std::optional<double>& stop_price) {
  const Kind kind = type.kind();
  const bool is_stop = kind == Kind::StopMarket || kind == Kind::StopLimit;
  const double trigger = type.trigger_price();
  const bool directed = is_stop && std::isfinite(trigger) && trigger > 0.0;
  if (stop_price && !is_stop)
    return fail("A stop_price needs a StopMarket or StopLimit order, not " + type.to_string());
  if (stop_price) {
    auto rounded = market_rounding::trigger_price(*stop_price, precision);
    if (!rounded || *rounded <= 0.0) return fail("Invalid stop_price: " + lx_core::fmt::debug_string(*stop_price));
    stop_price = *rounded;
  } else if (directed) {
    stop_price = trigger;
  }
  if (is_stop && !stop_price) return fail("Stop order without a trigger price");
  return std::nullopt;
}

// The id an exchange would give the run's `sequence`-th order.
std::string exchange_id_of(std::uint64_t sequence) { return std::to_string(sequence); }

// The client order id generated for the run's `sequence`-th order, placed
// at `time`: the form every engine id has, its last characters the
// sequence's digits (so that two runs give the same ids, and no two orders
// of a run the same).
ClientOrderId generated_client_id(const boost::uuids::uuid& bot, std::uint64_t sequence, UtcDateTime time) {
  constexpr int kDigits = 7;
  std::uint32_t digits[kDigits];
  for (int i = kDigits - 1; i >= 0; --i) {
    digits[i] = static_cast<std::uint32_t>(sequence % 62);
    sequence /= 62;
  }
  int next = 0;
  return ClientOrderId::construct(bot, kSimulatedExchange, static_cast<std::uint64_t>(millis(time)),
                                  [&]() -> std::uint32_t { return digits[next++ % kDigits] << 26; });
}

// The prices of an order: the one a market order fills at, where given
// (`market_price`), and a stop's trigger (`stop_price`).
struct OrderPrices {
  std::optional<double> market_price;
  std::optional<double> stop_price;
  bool directed = false;  // the order type's own trigger names its direction
};

// The backtest's own parameters: the price a market order fills at, and a
// stop's trigger given apart from its order type (a stop with no
// direction: it fires toward the trigger from its price). A market order
// takes the market's price as the data gives it: no market is held to a
// tick for the price it offers. A price of its own must be one the market
// offered. The order's price is set for a market order.
Res<OrderPrices> order_prices(OrderRequest& order, MarketData& market, const entities::UnifiedSymbolInfo& info,
                              const CurrencyPair& symbol, Exchange named_market) {
  const Kind kind = order.order_type.kind();
  const auto extra = std::move(order.extra_params);
  order.extra_params.reset();
  OrderPrices out;
  if (auto refused = read_backtest_params(extra, out.market_price, out.stop_price))
    return lx_core::err(std::move(*refused));
  const bool is_stop = kind == Kind::StopMarket || kind == Kind::StopLimit;
  const double trigger = order.order_type.trigger_price();
  out.directed = is_stop && std::isfinite(trigger) && trigger > 0.0;
  if (auto refused = settle_trigger(order.order_type, info.price_precision, out.stop_price))
    return lx_core::err(std::move(*refused));
  if (out.market_price)
    if (auto refused = off_the_market(market, *out.market_price, symbol, named_market))
      return lx_core::err(std::move(*refused));
  if (kind == Kind::Market || kind == Kind::StopMarket) {
    const double p = out.market_price.value_or(market.last_price);
    if (!std::isfinite(p) || p <= 0.0) return lx_core::err(fail("No usable market price for " + pair_text(symbol)));
    order.price = p;
  }
  return out;
}

// A limit order's time in force is kept at the call: an IOC or FOK order
// fills at the last close or not at all; a post-only order that would
// take the last close is refused or cancelled, as its market does.
// The legs of an entry work as the entry's own, whatever it asked.
struct AtTheCall {
  TimeInForce tif = TimeInForce::GTC;
  bool at_once = false;        // an IOC or FOK limit
  bool takes = false;          // a limit that crosses the last price
  bool maker_refused = false;  // a post-only limit that would take
};

AtTheCall at_the_call(const OrderRequest& order, bool placing_legs, double last_price) {
  AtTheCall out;
  out.tif = order.post_only ? TimeInForce::PostOnly : order.time_in_force;
  const bool own_limit = order.order_type.kind() == Kind::Limit && !placing_legs;
  out.at_once = own_limit && (out.tif == TimeInForce::IOC || out.tif == TimeInForce::FOK);
  out.takes = own_limit && crosses(order.side, order.price, last_price);
  out.maker_refused = own_limit && out.tif == TimeInForce::PostOnly && out.takes;
  return out;
}

// The market: what it refuses is refused here, in the live run's words,
// and the order is cut to its step and ticks as the live run sends it (see
// market_rounding). The legs of an entry passed with it and are only cut.
// The pair's symbol information, which an order needs.
Res<const entities::UnifiedSymbolInfo*> checked_by_market(const SymbolInfoMap& infos, OrderRequest& order,
                                                          Exchange named_market, double last_price,
                                                          bool placing_legs) {
  const CurrencyPair& symbol = order.currency_pair;
  const auto info = infos.find(symbol);
  const bool listed = info != infos.end();
  if (listed) {
    auto checked = placing_legs ? market_rounding::cut_order(named_market, info->second, order)
                                : market_rounding::check_order(named_market, info->second, order, last_price,
                                                               /*market_price_set_apart=*/true);
    if (!checked) return lx_core::err(std::move(checked).error());
  }
  if (!simulated_type(order.order_type))
    return lx_core::err(fail("Order type " + order.order_type.to_string() + " is not supported in backtests"));
  if (!listed) return lx_core::err(fail("No symbol information for " + pair_text(symbol)));
  return &info->second;
}

// The ids of an order: the exchange's, and the client order id the order
// brings (taken out of it), else one generated.
struct OrderIds {
  std::string exchange_order_id;
  ClientOrderId client_order_id;
};

OrderIds ids_of(OrderRequest& order, const boost::uuids::uuid& bot, std::uint64_t sequence, UtcDateTime placed_at) {
  OrderIds ids{exchange_id_of(sequence), order.client_order_id ? std::move(*order.client_order_id)
                                                               : generated_client_id(bot, sequence, placed_at)};
  order.client_order_id.reset();
  return ids;
}

// What an order's own figures settle before the books see it: its prices,
// and what happens to it at the call. The refusal of a quantity or a limit
// that is no positive amount, of a price the market did not offer, and of
// a post-only order that would take where its market refuses one.
struct Priced {
  OrderPrices prices;
  AtTheCall call;
};

Res<Priced> priced(OrderRequest& order, MarketData& market, const entities::UnifiedSymbolInfo& info,
                   Exchange named_market, bool placing_legs) {
  const CurrencyPair& symbol = order.currency_pair;
  const Kind kind = order.order_type.kind();
  if (!std::isfinite(order.quantity) || order.quantity <= 0.0)
    return lx_core::err(invalid_quantity(order.quantity, symbol, info));
  if ((kind == Kind::Limit || kind == Kind::StopLimit) && !(std::isfinite(order.price) && order.price > 0.0))
    return lx_core::err(fail("Invalid order price: " + lx_core::fmt::debug_string(order.price)));
  auto prices = order_prices(order, market, info, symbol, named_market);
  if (!prices) return lx_core::err(std::move(prices).error());
  const AtTheCall call = at_the_call(order, placing_legs, market.last_price);
  if (call.maker_refused && refuses_taking_post_only(named_market))
    return lx_core::err(post_only_refused(symbol, named_market, order, market.last_price));
  return Priced{*prices, call};
}

// Files the stop `order` under its trigger in the pair's stops and book. An
// order built with its trigger names the direction it fires in.
void file_stop(StopOrderMap& stops, PairBook& book, const OrderRequest& order, const ClientOrderId& id,
               double price, const OrderPrices& prices) {
  const StopKey key{price, *prices.stop_price,
                    prices.directed ? std::optional<Direction>(order.order_type.trigger_direction()) : std::nullopt};
  auto& list = stops[key];
  if (list.empty()) book.add_stop_key(key);
  list.emplace_back(id, order);
  book.stop_ids.emplace(id.str(), key);
}

// The answer to an order placed. The ids go to it last: the update and the
// stop list took copies.
OrderResponse response_of(Exchange placed_on, OrderIds& ids) {
  OrderResponse response;
  response.exchange = placed_on;
  response.exchange_order_id = entities::ExchangeOrderId(std::move(ids.exchange_order_id));
  response.client_order_id = std::move(ids.client_order_id);
  return response;
}

}  // namespace

// Where an order is placed and what it trades against.
struct LocalTrader::Placing {
  PairTables* tables = nullptr;  // the pair's tables there, when at hand
  MarketData* market = nullptr;
  // The market the order is placed on: the one whose candles it trades
  // against, which every report of it names. What it refuses is the named
  // market's (the engine names no other).
  Exchange placed_on{};
  Exchange named_market{};
  UtcDateTime placed_at;  // the backtest's time
};

Res<LocalTrader::Placing> LocalTrader::placing_of(std::optional<Exchange> on, const CurrencyPair& symbol) {
  Placing at;
  // The pair updated last has its tables at hand, and a further market of
  // a pair its own.
  at.tables = cached_tables(symbol, on);
  at.market = at.tables ? at.tables->market : nullptr;
  if (!at.market) {
    const auto md = state_.market.find(symbol);
    if (md == state_.market.end())
      return lx_core::err(fail("Symbol " + pair_text(symbol) + " is not traded by this backtest"));
    const Located located = locate(on, symbol);
    if (located.refused) return lx_core::err(not_located(on, symbol));
    at.tables = located.further;
    at.market = at.tables ? at.tables->market : &md->second;
  }
  if (at.market->last_price == 0.0) return lx_core::err(no_market_price(symbol));
  at.placed_on = market_of_books(symbol, at.tables);
  at.named_market = on.value_or(at.placed_on);
  at.placed_at = fill_rules::event_time(state_, *at.market);
  return at;
}

Res<Unit> LocalTrader::apply_placed(const Placing& at, const CurrencyPair& symbol, OrderPool& pool,
                                    UnifiedOrderUpdate&& update) {
  if (at.tables) {
    auto local = local_states();
    return apply_order_update(std::move(update), symbol, local, pool, order_update_tx_, at.tables, at.placed_on);
  }
  return process_order_update(std::move(update), local_states(), order_update_tx_);
}

Res<Unit> LocalTrader::decide_at_once(const Placing& at, const CurrencyPair& symbol, OrderPool& pool,
                                      const Trade& position, const std::string& client_order_id,
                                      const std::string& exchange_order_id, TimeInForce tif, bool at_once,
                                      bool takes) {
  const auto entry = pool.find(client_order_id);
  if (entry == pool.end() || strategy::is_filled(entry->second)) return Unit{};
  Res<Unit> decided = Unit{};
  const OrderRequest req = strategy::associated_order_param(entry->second);
  // What fills at once: an order the close can fill in full, a
  // reduce-only one no more than the position holds (it fills before
  // any waiting order). An IOC order cut so fills that and ends with the
  // rest in one report; a FOK order, which fills wholly or not at all,
  // ends unfilled.
  double fits = 0.0;
  if (at_once && takes)
    fits = req.reduce_only ? std::min(req.quantity, closable(position.quantity, req.side)) : req.quantity;
  if (at_once && takes && fits >= req.quantity) {
    UnifiedOrderUpdate fill;
    decided = order_event(fill, req, entry->first, exchange_order_id, at.placed_at, at.placed_at, req.quantity,
                          at.placed_on);
    fill.price = at.market->last_price;
    if (decided) decided = apply_placed(at, symbol, pool, std::move(fill));
    return decided;
  }
  auto own = at.tables ? Res<PairTables>(*at.tables) : first_tables(symbol);
  if (!own) return lx_core::err(std::move(own).error());
  if (fits > 0.0 && tif == TimeInForce::IOC) {
    // The part that fits is booked, not reported: the end reports it.
    UnifiedOrderUpdate part;
    decided = order_event(part, req, entry->first, exchange_order_id, at.placed_at, at.placed_at, fits, at.placed_on);
    part.price = at.market->last_price;
    if (decided) {
      auto booked = book_order_update(state_, pool, own->book, part, &*own);
      if (!booked) return lx_core::err(std::move(booked).error());
    }
  }
  auto local = local_states();
  if (decided) decided = end_order(local, *own, pool.find(client_order_id), *order_update_tx_, at.placed_on);
  return decided;
}

Res<OrderResponse> LocalTrader::place_on(std::optional<Exchange> on, entities::OrderRequest order) {
  const CurrencyPair& symbol = order.currency_pair;
  auto placing = placing_of(on, symbol);
  if (!placing) return lx_core::err(std::move(placing).error());
  const Placing& at = *placing;
  MarketData* market = at.market;
  auto info = checked_by_market(*state_.symbol_info, order, at.named_market, market->last_price, placing_legs_);
  if (!info) return lx_core::err(std::move(info).error());

  // The ids are the order's place in the run: a run played again gives the
  // same ones. A refused order takes no number.
  const std::uint64_t sequence = orders_placed_ + 1;
  OrderIds ids = ids_of(order, state_.bot_id, sequence, at.placed_at);
  const std::string& client_order_id = ids.client_order_id.str();
  // A second order under the id of a waiting one would be booked as an update
  // of the first.
  OrderPool& pool = at.tables ? *at.tables->pool : order_pools_.at(symbol);
  if (pool.contains(client_order_id))
    return lx_core::err(fail("Order with " + client_id_debug(client_order_id) + " is already in the order pool"));

  auto figures = priced(order, *market, **info, at.named_market, placing_legs_);
  if (!figures) return lx_core::err(std::move(figures).error());
  const OrderPrices& prices = figures->prices;
  const AtTheCall& call = figures->call;
  const double p = order.price;

  // The books: a reduce-only order needs a position to reduce, and what an
  // order would open must be paid from what the account can spend (a
  // stop-market order is priced at its trigger until it fires).
  const double quoted = order.order_type.kind() == Kind::StopMarket ? *prices.stop_price : p;
  const Trade& position = at.tables ? *at.tables->position : state_.position.at(symbol);
  if (auto refused = check_entry(symbol, at.named_market, pool, position.quantity, order, quoted, placing_legs_,
                                 [this] { return tally().can_pay(); }))
    return lx_core::err(std::move(*refused));

  UnifiedOrderUpdate u;
  auto made = order_event(u, order, client_order_id, ids.exchange_order_id, at.placed_at, at.placed_at, 0.0,
                          at.placed_on);
  if (!made) return lx_core::err(std::move(made).error());
  u.price = quoted;
  u.status = OrderStatus::Created;
  if (prices.stop_price)
    file_stop(at.tables ? *at.tables->stops : stop_orders_[symbol],
              at.tables && at.tables->book ? *at.tables->book : books_.pairs[symbol], order, ids.client_order_id, p,
              prices);

  // Books an update of the new order and runs the pair's pass.
  auto handled = apply_placed(at, symbol, pool, std::move(u));
  if (!handled) return lx_core::err(std::move(handled).error());
  orders_placed_ = sequence;
  // Decided now, after its Created: filled at the last close, within its
  // limit, or ended.
  if (call.at_once || call.maker_refused) {
    auto decided = decide_at_once(at, symbol, pool, position, client_order_id, ids.exchange_order_id, call.tif,
                                  call.at_once, call.takes);
    if (!decided) return lx_core::err(std::move(decided).error());
  }
  return response_of(at.placed_on, ids);
}

Res<Unit> LocalTrader::attach_legs(const CurrencyPair& symbol, const std::string& entry,
                                   const std::optional<std::string>& take_profit,
                                   const std::optional<std::string>& stop_loss) {
  auto found = scoped_tables(symbol);
  if (!found) return lx_core::err(std::move(found).error());
  const PairTables& tables = *found;
  const auto waiting = tables.pool->find(entry);
  if (waiting == tables.pool->end() || strategy::is_filled(waiting->second)) return Unit{};
  PairLegs::Legs legs;
  for (const auto& [leg, slot] : {std::pair{&take_profit, &legs.take_profit}, std::pair{&stop_loss, &legs.stop_loss}}) {
    if (!*leg || *leg == entry || !tables.pool->contains(**leg)) continue;
    *slot = **leg;
    tables.legs->idle[**leg] = entry;
    // Until the entry fills it takes nothing, not even a first candle's open.
    if (tables.marketable) tables.marketable->erase(**leg);
  }
  if (legs.take_profit || legs.stop_loss) tables.legs->entries[entry] = std::move(legs);
  return Unit{};
}

}  // namespace orvane::trader::local_trader
