#include "orvane/strategy/common.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>
#include <variant>

#include "lx_core/fmt/number.hpp"
#include "lx_core/log/log.hpp"
#include "lx_exchanges/order_kinds.hpp"
#include "orvane/datasource/topic.hpp"
#include "orvane/trader/exchange/exchange_trader.hpp"
#include "orvane/trader/local/local_trader.hpp"

// Return the error of `expr` from the enclosing coroutine.
#define ORVANE_CO_TRY_VOID(expr)                                        \
  do {                                                                  \
    auto orvane_try_r_ = (expr);                                        \
    if (!orvane_try_r_) co_return ::lx_core::err(std::move(orvane_try_r_).error()); \
  } while (0)

namespace orvane::strategy::common {

namespace {

constexpr const char* kTarget = "orvane::strategy::common";

using entities::ClientOrderId;
using entities::Exchange;
using entities::OrderRequest;
using entities::OrderSide;
using entities::OrderType;
using entities::ParamMap;
using entities::TimeInForce;
using Kind = entities::OrderType::Kind;

// ---------------------------------------------------------------- checks

bool positive_finite(double v) noexcept { return std::isfinite(v) && v > 0.0; }

lx_core::Res<Unit> check_quantity(double quantity) {
  if (!positive_finite(quantity))
    return lx_core::fail("Order quantity must be a positive number, got " + lx_core::fmt::f64_display(quantity));
  return Unit{};
}

lx_core::Res<Unit> check_price(const char* what, const std::optional<double>& price) {
  if (price && !positive_finite(*price))
    return lx_core::fail(std::string(what) + " must be a positive number, got " + lx_core::fmt::f64_display(*price));
  return Unit{};
}

// Quantity and every price the order carries must be positive numbers: a NaN
// or negative value would reach the books (or the exchange) as a real order.
lx_core::Res<Unit> check_numbers(const OrderParams& p, const std::optional<double>& take_profit,
                                 const std::optional<double>& stop_loss) {
  LX_TRY_VOID(check_quantity(p.quantity));
  LX_TRY_VOID(check_price("Limit price", p.limit));
  LX_TRY_VOID(check_price("Stop trigger price", p.stop ? std::optional<double>(p.stop->trigger_price) : std::nullopt));
  LX_TRY_VOID(check_price("Take profit", take_profit));
  LX_TRY_VOID(check_price("Stop loss", stop_loss));
  LX_TRY_VOID(check_price("Market price", p.market_price));
  return Unit{};
}

// ---------------------------------------------------------------- requests

// The stop of a protective order fires when the price moves against the
// position: a Sell stop (protecting a long) when it falls, a Buy stop when it
// rises.
entities::Direction stop_loss_direction(OrderSide protective_side) noexcept {
  return protective_side == OrderSide::Sell ? entities::Direction::Down : entities::Direction::Up;
}

OrderRequest main_request(const OrderParams& p, OrderType type, double price, TimeInForce tif,
                          entities::ExtraParams extra) {
  OrderRequest r;
  r.currency_pair = p.symbol;
  r.side = p.side;
  r.order_type = type;
  r.time_in_force = tif;
  r.quantity = p.quantity;
  if (p.client_order_id) r.client_order_id = ClientOrderId(*p.client_order_id);
  r.price = price;
  r.reduce_only = p.reduce;
  r.post_only = false;
  r.hedge_mode = p.is_hedge_mode;
  r.extra_params = std::move(extra);
  return r;
}

// The time in force an order is sent with: post-only when it asks to be,
// which the market's checks refuse for an order without a limit.
TimeInForce limit_time_in_force(const OrderParams& p) noexcept {
  return p.is_post_only ? TimeInForce::PostOnly : p.time_in_force;
}

enum class TpSlStyle { Bybit, Okx, Bitget };

ParamMap tp_sl_params(TpSlStyle style, const OrderParams& p, const std::optional<double>& take_profit,
                      const std::optional<double>& stop_loss) {
  ParamMap m;
  switch (style) {
    case TpSlStyle::Bybit:
      if (p.market_price) m["market_price"] = price_text(*p.market_price);
      if (take_profit) {
        m["takeProfit"] = price_text(*take_profit);
        m["tpslMode"] = "Partial";
      }
      if (stop_loss) {
        m["stopLoss"] = price_text(*stop_loss);
        m["tpslMode"] = "Partial";
      }
      break;
    case TpSlStyle::Okx:
      if (take_profit) m["takeProfitPrice"] = price_text(*take_profit);
      if (stop_loss) m["stopLossPrice"] = price_text(*stop_loss);
      break;
    case TpSlStyle::Bitget:
      if (take_profit) m["presetStopSurplusPrice"] = price_text(*take_profit);
      if (stop_loss) m["presetStopLossPrice"] = price_text(*stop_loss);
      break;
  }
  return m;
}

std::optional<TpSlStyle> tp_sl_style(Exchange exchange) noexcept {
  switch (exchange) {
    case Exchange::BybitLinear:
    case Exchange::ZoomexLinear:
      return TpSlStyle::Bybit;
    case Exchange::OkxLinear:
      return TpSlStyle::Okx;
    case Exchange::BitgetLinear:
      return TpSlStyle::Bitget;
    default:
      return std::nullopt;
  }
}

lx_core::Error unsupported(const char* what, Exchange exchange) {
  return lx_core::Error(std::string(what) + " are not supported on " + std::string(entities::debug_name(exchange)));
}

// The reference price of an order on the engine's trader: the last close on
// a local trader, none (0.0) on an exchange trader, which prices market
// orders itself.
lx_core::Res<double> order_price(StatefulStrategy& engine, const entities::CurrencyPair& symbol) {
  auto& trader = engine.trader_mut();
  if (!trader.is_local()) return 0.0;
  return local_market_price(trader, symbol);
}

Task<OrderResponse> place(StatefulStrategy& engine, Exchange exchange, OrderRequest request) {
  auto r = co_await engine.trader_mut().place_order(exchange, std::move(request));
  co_return r;
}

// BinanceLinear takes take-profit and stop-loss only as orders of their own,
// of kinds its client refuses (its table says why): an order that asks for
// either is refused whole before anything is placed, so no position is
// opened without the protection the strategy asked for.
lx_core::Res<OrderRequest> without_tp_sl(const OrderParams& p, OrderRequest main,
                                         const std::optional<double>& take_profit,
                                         const std::optional<double>& stop_loss) {
  LX_TRY_VOID(lx_exchanges::common::check_attached(p.exchange, lx_exchanges::order_kinds(p.exchange),
                                                   take_profit.has_value(), stop_loss.has_value()));
  return main;
}

// Appends an active order to an exchange trader's shared list.
Task<Unit> record_active_order(orvane::trader::StatefulTrader& trader, ActiveOrder order) {
  auto list = trader.get_active_orders();
  auto g = co_await list->write();
  g->push_back(std::move(order));
  co_return Unit{};
}

// The last close of `symbol` in an exchange trader's live state for
// `exchange`; no order is placed at a made-up price.
Task<double> live_state_price(orvane::trader::StatefulTrader& trader, Exchange exchange,
                               const entities::CurrencyPair& symbol) {
  auto live = trader.live_state();
  auto g = co_await live->read();
  co_return common::live_market_price(*g, exchange, symbol);
}

}  // namespace

std::string price_text(double price) { return lx_core::fmt::f64_display(price); }

std::optional<lx_core::Error> stop_orders_refused(Exchange exchange) {
  // The market's table says why its exchange takes no trigger on the order
  // endpoint the engine sends to.
  auto taken = lx_exchanges::common::check_kind(exchange, lx_exchanges::order_kinds(exchange),
                                                OrderType::stop_market(entities::Direction::Up, 1.0));
  if (taken) return std::nullopt;
  return std::move(taken).error();
}

namespace {
// The pairs a market's candle topics feed, in order, as "BTC/USDT, ETH/USDT"
// ("no pair" when none).
std::string fed_pairs(const orvane::trader::TraderState& state) {
  std::vector<std::string> fed;
  for (const auto& [pair, data] : state.market) fed.push_back(pair.to_string());
  std::sort(fed.begin(), fed.end());
  std::string listed;
  for (const auto& pair : fed) listed += (listed.empty() ? "" : ", ") + pair;
  return listed.empty() ? std::string("no pair") : listed;
}
}  // namespace

lx_core::Res<double> live_market_price(const orvane::trader::LiveStateMap& states, Exchange exchange,
                                       const entities::CurrencyPair& symbol) {
  const auto st = states.find(exchange);
  if (st == states.end()) return lx_core::fail(orvane::trader::exchange_trader::no_client_text(exchange));
  const std::string market(entities::debug_name(exchange));
  if (!datasource::candle_fed(exchange))
    return lx_core::fail("No market price for " + symbol.to_string() + " on " + market + ": no candle topic feeds " +
                         market + " (candle topics feed " + datasource::candle_fed_markets_text() +
                         "); give the stop order a limit price");
  const auto it = st->second.market.find(symbol);
  if (it == st->second.market.end()) {
    // Only the pairs of the run's candle topics are priced: none will come.
    const std::string listed = fed_pairs(st->second);
    return lx_core::fail("No market price for " + symbol.to_string() + " on " + market + ": no candle topic of the " +
                         "run feeds " + symbol.to_string() + " (the run's candle topics feed " +
                         listed +
                         "); give the stop order a limit price, or add a candle topic of " + symbol.to_string());
  }
  if (it->second.last_price == 0.0)
    return lx_core::fail("No market price for " + symbol.to_string() + " on " + market + ": no candle received yet");
  return it->second.last_price;
}

lx_core::Error symbol_info_refused(std::string_view refusal, Exchange exchange, const entities::CurrencyPair& symbol) {
  return lx_core::Error(std::string(refusal) + " (asked for " + symbol.to_string() + " on " +
                        std::string(entities::to_string(exchange)) +
                        "): only the manager runtime's StrategyTrader answers get_symbol_info");
}

namespace {
// The last close of `symbol` in its market record `market` (none: a pair not traded).
lx_core::Res<double> last_close(const orvane::trader::MarketData* market, const entities::CurrencyPair& symbol) {
  if (market == nullptr)
    return lx_core::fail("[Runtime: StrategyOrder] Failed to retrieve market data due to unrecognized symbol: " +
                         symbol.to_string());
  if (market->last_price == 0.0) return lx_core::err(orvane::trader::local_trader::no_market_price(symbol));
  return market->last_price;
}
}  // namespace

lx_core::Res<double> local_market_price(orvane::trader::StatefulTrader& trader, const entities::CurrencyPair& symbol) {
  // The local trader knows the market of the call it serves.
  if (const auto* local = dynamic_cast<const orvane::trader::local_trader::LocalTrader*>(&trader))
    return last_close(local->find_market(symbol), symbol);
  auto st = trader.local_states();
  const auto it = st.state.market.find(symbol);
  return last_close(it == st.state.market.end() ? nullptr : &it->second, symbol);
}

// ---------------------------------------------------------------- primitives

namespace {

// The reference price of a market order on its pair, asked once the order
// is checked.
using PriceOf = std::function<lx_core::Res<double>(const entities::CurrencyPair&)>;

lx_core::Res<OrderRequest> market_placement(const OrderParams& params, std::optional<double> take_profit,
                                            std::optional<double> stop_loss, const PriceOf& price_of) {
  if (params.exchange == Exchange::BinanceLinear) {
    // Limit and stop are ignored on this market.
    OrderParams checked = params;
    checked.limit.reset();
    checked.stop.reset();
    LX_TRY_VOID(check_numbers(checked, take_profit, stop_loss));
    LX_TRY(const double price, price_of(params.symbol));
    auto main = main_request(params, OrderType(Kind::Market), price, limit_time_in_force(params), std::nullopt);
    return without_tp_sl(params, std::move(main), take_profit, stop_loss);
  }
  const auto style = tp_sl_style(params.exchange);
  if (!style) return lx_core::err(unsupported("Market orders", params.exchange));
  if (params.limit) return lx_core::fail("Limit price must be None for market orders");
  if (params.stop) return lx_core::fail("Stop price must be None for market orders");
  LX_TRY_VOID(check_numbers(params, take_profit, stop_loss));
  auto extra = tp_sl_params(*style, params, take_profit, stop_loss);
  LX_TRY(const double price, price_of(params.symbol));
  return main_request(params, OrderType(Kind::Market), price, limit_time_in_force(params), std::move(extra));
}

lx_core::Res<OrderRequest> limit_placement(const OrderParams& params, std::optional<double> take_profit,
                                           std::optional<double> stop_loss) {
  if (!params.limit) return lx_core::fail("Limit price must be specified for limit orders");
  if (params.stop) return lx_core::fail("Stop price must be None for limit orders");
  const bool binance = params.exchange == Exchange::BinanceLinear;
  const auto style = tp_sl_style(params.exchange);
  if (!binance && !style) return lx_core::err(unsupported("Limit orders", params.exchange));
  LX_TRY_VOID(check_numbers(params, take_profit, stop_loss));
  const double price = *params.limit;
  if (binance) {
    auto main = main_request(params, OrderType(Kind::Limit), price, limit_time_in_force(params), ParamMap{});
    return without_tp_sl(params, std::move(main), take_profit, stop_loss);
  }
  auto extra = tp_sl_params(*style, params, take_profit, stop_loss);
  return main_request(params, OrderType(Kind::Limit), price, limit_time_in_force(params), std::move(extra));
}

// A backtest's market refuses what it does not take when the order reaches
// the local trader, as the live run's market does here.
lx_core::Res<Unit> check_stop(const OrderParams& params) {
  if (!params.stop) return lx_core::fail("Stop params must be specified for stop orders");
  return check_numbers(params, std::nullopt, std::nullopt);
}

// A live run's checked stop order: refused before anything is sent on a
// market whose exchange does not take it where the engine sends orders.
lx_core::Res<Unit> check_live_stop(const OrderParams& params) {
  LX_TRY_VOID(check_stop(params));
  if (auto refused = stop_orders_refused(params.exchange)) return lx_core::err(std::move(*refused));
  return Unit{};
}

// A checked stop order at `price` (its limit, or the market's price). The
// trigger travels in the order type alone.
OrderRequest stop_placement(const OrderParams& params, double price) {
  ParamMap extra;
  if (params.market_price) extra["market_price"] = price_text(*params.market_price);
  const auto type = params.limit
                        ? OrderType::stop_limit(params.stop->trigger_direction, params.stop->trigger_price)
                        : OrderType::stop_market(params.stop->trigger_direction, params.stop->trigger_price);
  return main_request(params, type, price, params.limit ? params.time_in_force : limit_time_in_force(params),
                      std::move(extra));
}

// The engine's price of a market order: its local trader's (`local`, when
// given) or its trader's.
PriceOf engine_price(StatefulStrategy& engine, const orvane::trader::local_trader::LocalTrader* local = nullptr) {
  return [&engine, local](const entities::CurrencyPair& symbol) {
    return local != nullptr ? last_close(local->find_market(symbol), symbol) : order_price(engine, symbol);
  };
}

// The orders of `params` placed at once, with no take-profit or stop-loss:
// a stop triggered at its limit or else at the pair's price, a market order
// priced at the pair's price, or a limit order; `live` for a live run's.
lx_core::Res<OrderRequest> placement_now(const OrderParams& params, const PriceOf& price_of, bool live) {
  if (params.stop) {
    LX_TRY_VOID(live ? check_live_stop(params) : check_stop(params));
    if (params.limit) return stop_placement(params, *params.limit);
    LX_TRY(const double market, price_of(params.symbol));
    return stop_placement(params, market);
  }
  if (!params.limit) return market_placement(params, std::nullopt, std::nullopt, price_of);
  return limit_placement(params, std::nullopt, std::nullopt);
}

}  // namespace

lx_core::Res<std::vector<OrderRequest>> order_requests(const OrderParams& params, double price) {
  LX_TRY(auto plan, placement_now(
                        params, [price](const entities::CurrencyPair&) { return lx_core::Res<double>(price); }, true));
  std::vector<OrderRequest> out;
  out.push_back(std::move(plan));
  return out;
}

Task<OrderResponse> market_order(StatefulStrategy& engine, OrderParams params, std::optional<double> take_profit,
                                 std::optional<double> stop_loss) {
  LX_CO_TRY(auto plan, market_placement(params, take_profit, stop_loss, engine_price(engine)));
  auto r = co_await place(engine, params.exchange, std::move(plan));
  co_return r;
}

Task<OrderResponse> limit_order(StatefulStrategy& engine, OrderParams params, std::optional<double> take_profit,
                                std::optional<double> stop_loss) {
  LX_CO_TRY(auto plan, limit_placement(params, take_profit, stop_loss));
  auto r = co_await place(engine, params.exchange, std::move(plan));
  co_return r;
}

Task<OrderResponse> stop_order(StatefulStrategy& engine, OrderParams params) {
  ORVANE_CO_TRY_VOID(engine.trader_mut().is_local() ? check_stop(params) : check_live_stop(params));
  double price = 0.0;
  if (params.limit) {
    price = *params.limit;
  } else if (engine.trader_mut().is_local()) {
    LX_CO_TRY(const double market, local_market_price(engine.trader_mut(), params.symbol));
    price = market;
  } else {
    LX_CO_TRY(const double market, co_await live_state_price(engine.trader_mut(), params.exchange, params.symbol));
    price = market;
  }
  auto r = co_await place(engine, params.exchange, stop_placement(params, price));
  if (!r || engine.trader_mut().is_local()) co_return r;
  // Open until its end, its wait for the trigger included; a stop market
  // order is at its trigger price.
  const double kept_price = params.limit ? *params.limit : params.stop ? params.stop->trigger_price : 0.0;
  auto active = ActiveOrder::new_(params.symbol, params.exchange, params.side, params.quantity, kept_price,
                                  std::nullopt, std::nullopt, params.reduce, r->client_order_id.str(),
                                  r->exchange_order_id.str());
  auto recorded = co_await record_active_order(engine.trader_mut(), std::move(active));
  if (!recorded) co_return lx_core::err(std::move(recorded).error());
  co_return r;
}

lx_core::Res<OrderResponse> order_now(StatefulStrategy& engine, orvane::trader::local_trader::LocalTrader& trader,
                                      const OrderParams& params) {
  // Handed on from the result itself: a backtest places one per order.
  auto plan = placement_now(params, engine_price(engine, &trader), false);
  if (!plan) return lx_core::err(std::move(plan).error());
  return trader.place_order_now(std::move(plan).value());
}

Task<OrderResponse> order(StatefulStrategy& engine, OrderParams params) {
  if (params.stop) {
    auto r = co_await engine.stop_order(std::move(params));
    co_return r;
  }
  if (!params.limit) {
    auto r = co_await engine.market_order(std::move(params), std::nullopt, std::nullopt);
    co_return r;
  }
  const auto symbol = params.symbol;
  const auto exchange = params.exchange;
  const auto side = params.side;
  const double quantity = params.quantity;
  const double price = *params.limit;
  const bool reduce = params.reduce;
  auto r = co_await engine.limit_order(std::move(params), std::nullopt, std::nullopt);
  if (!r) co_return r;
  auto& trader = engine.trader_mut();
  if (trader.is_local()) co_return r;
  auto active = ActiveOrder::new_(symbol, exchange, side, quantity, price, std::nullopt, std::nullopt, reduce,
                                  r->client_order_id.str(), r->exchange_order_id.str());
  auto recorded = co_await record_active_order(trader, std::move(active));
  if (!recorded) co_return lx_core::err(std::move(recorded).error());
  co_return r;
}

namespace {
OrderParams main_params(const OpenArgs& a) {
  OrderParams p;
  p.side = a.side;
  p.quantity = a.quantity;
  p.limit = a.limit;
  p.symbol = a.symbol;
  p.exchange = a.exchange;
  p.client_order_id = a.client_order_id;
  p.time_in_force = a.time_in_force;
  p.is_post_only = a.is_post_only;
  p.is_hedge_mode = a.is_hedge_mode;
  return p;
}
}  // namespace

Task<OrderResponse> open(StatefulStrategy& engine, OpenArgs args) {
  auto params = main_params(args);
  lx_core::Res<OrderResponse> r = lx_core::fail("");
  if (args.limit) {
    auto placed = co_await engine.limit_order(params, args.take_profit, args.stop_loss);
    r = std::move(placed);
  } else {
    auto placed = co_await engine.market_order(params, args.take_profit, args.stop_loss);
    r = std::move(placed);
  }
  if (!r) co_return r;
  auto& trader = engine.trader_mut();
  if (trader.is_local()) co_return r;
  auto active = ActiveOrder::new_(args.symbol, args.exchange, args.side, args.quantity, args.limit.value_or(0.0),
                                  args.take_profit, args.stop_loss, false, r->client_order_id.str(),
                                  r->exchange_order_id.str());
  auto recorded = co_await record_active_order(trader, std::move(active));
  if (!recorded) co_return lx_core::err(std::move(recorded).error());
  co_return r;
}

Task<OrderResponse> backtest_open(StatefulStrategy& engine, OpenArgs args) {
  // The simulated account nets one position per pair: a hedge-mode entry
  // would be taken as a one-way one, so it is refused as its close() is.
  if (args.is_hedge_mode) co_return lx_core::fail("Hedge mode is not supported in backtest");
  const auto main = main_params(args);
  // The entry carries its take-profit and stop-loss as a live run sends it,
  // so the market's checks see them; the legs themselves are the orders
  // placed below.
  lx_core::Res<OrderResponse> outcome = lx_core::fail("");
  if (args.limit) {
    auto placed = co_await limit_order(engine, main, args.take_profit, args.stop_loss);
    outcome = std::move(placed);
  } else {
    auto placed = co_await market_order(engine, main, args.take_profit, args.stop_loss);
    outcome = std::move(placed);
  }
  // A refused entry has no position for its take-profit and stop-loss to protect.
  if (!outcome) co_return outcome;

  std::optional<ClientOrderId> tp_id;
  std::optional<ClientOrderId> sl_id;
  std::optional<lx_core::Error> refused;  // of the take-profit or the stop-loss
  // The legs are placed as the entry's own, with the checks the entry passed
  // with them attached; a limit entry's are placed before it fills, with no
  // position for them to reduce yet.
  auto* local = dynamic_cast<orvane::trader::local_trader::LocalTrader*>(&engine.trader_mut());
  std::optional<orvane::trader::local_trader::LocalTrader::LegsScope> legs(std::in_place, local);
  if (args.take_profit) {
    OrderParams tp = main;
    tp.limit = args.take_profit;
    tp.side = opposite(args.side);
    tp.reduce = true;
    tp.is_post_only = false;
    tp.client_order_id.reset();
    auto placed = co_await order(engine, std::move(tp));
    if (placed) tp_id = placed->client_order_id;
    else refused = std::move(placed).error();
  }
  if (!refused && args.stop_loss) {
    OrderParams sl = main;
    sl.limit.reset();
    sl.is_post_only = false;
    sl.side = opposite(args.side);
    sl.stop = StopParams{*args.stop_loss, stop_loss_direction(sl.side)};
    sl.reduce = true;
    sl.client_order_id.reset();
    auto placed = co_await order(engine, std::move(sl));
    if (placed) sl_id = placed->client_order_id;
    else refused = std::move(placed).error();
  }
  legs.reset();
  // The legs of a limit entry work once it has filled, as an exchange
  // starts the take-profit and stop-loss attached to an entry order.
  if (args.limit && local && (tp_id || sl_id)) {
    const auto text = [](const std::optional<ClientOrderId>& id) {
      return id ? std::optional<std::string>(id->str()) : std::nullopt;
    };
    ORVANE_CO_TRY_VOID(local->attach_legs(args.symbol, outcome->client_order_id.str(), text(tp_id), text(sl_id)));
  }
  if (refused) co_return lx_core::err(std::move(*refused));
  if ((tp_id || sl_id) && engine.trader_mut().is_local())
    engine.trader_mut().local_states().associated_orders.emplace_back(std::move(tp_id), std::move(sl_id));
  co_return outcome;
}

Task<OrderResponse> cancel(StatefulStrategy& engine, Exchange exchange, entities::CurrencyPair symbol,
                           std::string client_order_id) {
  auto& trader = engine.trader_mut();
  LX_INFO(kTarget, "[CANCEL] Canceling order " + client_order_id);
  entities::CancelOrderRequest request;
  request.order_id = ClientOrderId(std::move(client_order_id));
  request.currency_pair = std::move(symbol);
  auto r = co_await trader.cancel_order(exchange, std::move(request));
  co_return r;
}

Task<Unit> close(StatefulStrategy& engine, CloseArgs args) {
  auto closing = OrderParams{};
  closing.side = opposite(args.side);
  closing.quantity = args.quantity;
  closing.reduce = true;
  closing.symbol = args.symbol;
  closing.exchange = args.exchange;
  closing.time_in_force = args.time_in_force;
  closing.is_hedge_mode = args.is_hedge_mode;

  if (!engine.trader().is_local()) {
    auto r = co_await engine.market_order(std::move(closing), std::nullopt, std::nullopt);
    if (!r) co_return lx_core::err(std::move(r).error());
    co_return Unit{};
  }

  if (args.is_hedge_mode) co_return lx_core::fail("Hedge mode is not supported in backtest");
  double held = 0.0;
  {
    // The position on the market of the call the local trader serves.
    const auto* local = dynamic_cast<const orvane::trader::local_trader::LocalTrader*>(&engine.trader());
    auto st = engine.trader_mut().local_states();
    const auto pos = st.state.position.find(args.symbol);
    const orvane::trader::Trade* held_position =
        local != nullptr ? local->find_position(args.symbol) : pos != st.state.position.end() ? &pos->second : nullptr;
    if (held_position == nullptr)
      co_return lx_core::fail("[Runtime: StrategyClose] Failed to retrieve position due to unrecognized symbol: " +
                              args.symbol.to_string());
    held = held_position->quantity;
  }
  // With no position on the side named (none at all, or only the other
  // side's) the reduce-only order is refused as the live run's exchange
  // refuses it, naming the position it lacks.
  auto r = co_await engine.market_order(std::move(closing), std::nullopt, std::nullopt);
  if (!r) co_return lx_core::err(std::move(r).error());

  // A close that leaves no position, whatever quantity it asked (a
  // reduce-only order closes no more than there is), takes every waiting
  // order of the pair off the book: the take-profits and stop-losses have
  // nothing left to act on.
  auto* local = dynamic_cast<orvane::trader::local_trader::LocalTrader*>(&engine.trader_mut());
  double left = held;
  if (local != nullptr) {
    if (const auto* now_held = local->find_position(args.symbol)) left = now_held->quantity;
  } else {
    auto st = engine.trader_mut().local_states();
    if (const auto pos = st.state.position.find(args.symbol); pos != st.state.position.end())
      left = pos->second.quantity;
  }
  if (left == 0.0) {
    if (local == nullptr) co_return lx_core::fail("A backtest close needs the local trader");
    ORVANE_CO_TRY_VOID(local->end_orders(args.symbol));
  }
  co_return Unit{};
}

Task<double> get_current_price(StatefulStrategy& engine, entities::Exchange exchange, entities::CurrencyPair symbol) {
  auto& trader = engine.trader_mut();
  if (trader.is_local()) {
    auto st = trader.local_states();
    const auto it = st.state.market.find(symbol);
    if (it == st.state.market.end())
      co_return lx_core::fail("Could not find " + symbol.to_string() +
                              " in state, did you subscribe to this candle topic?");
    if (it->second.last_price == 0.0) co_return lx_core::err(orvane::trader::local_trader::no_market_price(symbol));
    co_return it->second.last_price;
  }
  auto live = trader.live_state();
  auto g = co_await live->read();
  const auto st = g->find(exchange);
  if (st == g->end()) co_return lx_core::fail(orvane::trader::exchange_trader::no_client_text(exchange));
  const auto it = st->second.market.find(symbol);
  if (it == st->second.market.end()) {
    // Only the pairs of the run's candle topics are priced: none will come.
    const std::string listed = fed_pairs(st->second);
    co_return lx_core::fail("No current price for " + symbol.to_string() + " on " +
                            std::string(entities::to_string(exchange)) + ": no candle topic of the run feeds " +
                            symbol.to_string() + " (the run's candle topics feed " +
                            listed + "); add a candle topic of " +
                            symbol.to_string());
  }
  // Before the history's close or a candle has come, the price is not
  // known: an error, never 0.0.
  if (it->second.last_price == 0.0)
    co_return lx_core::fail("No current price for " + symbol.to_string() + " on " +
                            std::string(entities::to_string(exchange)) + ": no candle received yet");
  co_return it->second.last_price;
}

}  // namespace orvane::strategy::common
