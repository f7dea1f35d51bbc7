#include "orvane/trader/local_trader.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "lx_core/log/log.hpp"
#include "lx_core/serde/deserializer.hpp"
#include "orvane/datasource/topic.hpp"
#include "orvane/trader/common.hpp"
#include "orvane/trader/decimal.hpp"
#include "orvane/trader/local_names.hpp"
#include "orvane/trader/fill_pass.hpp"
#include "orvane/trader/fill_rules.hpp"
#include "orvane/trader/local_books.hpp"
#include "orvane/trader/market_rounding.hpp"

namespace orvane::trader::local_trader {

namespace {

constexpr Exchange kSimulatedExchange = Exchange::BybitLinear;

}  // namespace

// ---------------------------------------------------------------------------
// LocalTrader

LocalTrader::LocalTrader() {
  // However many updates a moment makes (thousands of orders placed in one
  // handler, filled by one candle, ended by one close), the engine reads
  // them all before the next row: none is ever dropped.
  auto [tx, rx] = broadcast_channel<UnifiedOrderUpdate>(lx_core::sync::kUnbounded);
  order_update_tx_ = std::make_shared<OrderUpdateSender>(std::move(tx));
  order_update_rx_ = std::move(rx);
  order_update_rx_.only_subscribes();
  // The sender is dropped at once: the active-order channel is closed.
  auto active = broadcast_channel<std::vector<ActiveOrder>>(kChannelCapacity);
  active_order_interval_rx_ = std::move(active.second);
  active_order_interval_rx_.only_subscribes();
}

Res<std::unique_ptr<LocalTrader>> LocalTrader::create(LocalTraderParams params) {
  if (!params.start_date) return lx_core::err(fail("Backtest must have start_date"));
  if (!std::isfinite(params.initial_capital) || params.initial_capital < 0.0)
    return lx_core::err(fail("Invalid initial capital: " + lx_core::fmt::debug_string(params.initial_capital)));
  // Each topic's pair, and its market when the topic names one the trader knows.
  std::vector<std::pair<CurrencyPair, std::optional<Exchange>>> pairs;
  for (const auto& topic : params.candle_topics) {
    std::vector<std::string_view> pieces;
    std::string_view rest = std::string_view(topic).substr(0, topic.find('|'));
    while (true) {
      const auto dash = rest.find('-');
      pieces.push_back(rest.substr(0, dash));
      if (dash == std::string_view::npos) break;
      rest.remove_prefix(dash + 1);
    }
    if (pieces.size() < 3) return lx_core::err(fail("Invalid candle topic: " + topic));
    auto pair = CurrencyPair::construct(pieces[2], {U'/'});
    if (!pair || pair->base.empty() || pair->quote.empty())
      return lx_core::err(fail("Invalid candle topic: " + topic));
    pairs.emplace_back(std::move(pair).value(),
                       pieces.size() > 3 ? datasource::candle_topic_exchange(pieces[3]) : std::nullopt);
  }

  std::unique_ptr<LocalTrader> t(new LocalTrader());
  const UtcDateTime start = *params.start_date;
  // The generated client order ids are a function of the run (see place_on).
  t->state_.bot_id = boost::uuids::uuid{};
  // The first market named for each pair.
  std::unordered_map<CurrencyPair, Exchange> first_market;
  for (auto& [pair, market] : pairs) {
    if (market) {
      t->pair_markets_.try_emplace(pair, *market);
      const auto [first, fresh] = first_market.try_emplace(pair, *market);
      if (!fresh && first->second != *market) {
        // A further market of the pair: books of its own.
        PairMarkets& markets = t->markets_[pair];
        markets.first = first->second;
        const bool known = std::any_of(markets.further.begin(), markets.further.end(),
                                       [&](const auto& b) { return b->exchange == *market; });
        if (!known) markets.further.push_back(std::make_unique<MarketBooks>(*market, start));
      }
    }
    if (std::find(t->state_.symbols.begin(), t->state_.symbols.end(), pair) != t->state_.symbols.end()) {
      t->several_intervals_.insert(pair);
      continue;
    }
    t->state_.symbols.push_back(pair);
    t->state_.market[pair] = MarketData::blank(start);
    auto& trades = t->state_.trades[pair];
    trades.reserve(kTradeReserve);
    t->state_.position[pair] = Trade{0.0, OrderSide::Buy, 0.0, 0, TradeType::Open};
    t->order_pools_[pair];
    t->stop_orders_[pair];
    t->performance_.trades[pair];
  }
  t->state_.available_balances.push_back(ValueWithTime{params.initial_capital, start});
  return t;
}

MarketBooks::MarketBooks(Exchange exchange_, UtcDateTime start)
    : exchange(exchange_),
      market(MarketData::blank(start)),
      position{0.0, OrderSide::Buy, 0.0, 0, TradeType::Open},
      tables{&market, &pool, &stops, &position, &book, &trades, &marketable, &legs} {}

void debug_fmt(lx_core::fmt::DebugWriter& w, const MarketBooks& b) {
  w.struct_("MarketBooks")
      .field("exchange", b.exchange)
      .field("market", b.market)
      .field("position", b.position)
      .field("trades", b.trades)
      .field("order_pool", b.pool)
      .field("stop_orders", b.stops)
      .finish();
}

void LocalTrader::set_symbol_info(SymbolInfoMap info) {
  state_.symbol_info = std::make_shared<const SymbolInfoMap>(std::move(info));
}

LocalTraderState LocalTrader::local_states() {
  return LocalTraderState{order_pools_,       stop_orders_,   state_,  performance_, associated_orders_,
                          &ended_orders_,     &books_,        &marketable_, &entry_legs_};
}

// Asking a local trader for exchange-side state is a programming error: it is
// logged and answered with no state (null) rather than ending the process.
ActiveOrders LocalTrader::get_active_orders() {
  LX_ERROR(kTarget, "No Active Orders in LocalTrader");
  return nullptr;
}

LiveState LocalTrader::live_state() {
  LX_ERROR(kTarget, "Local Trader requires managed position, trades and market data.");
  return nullptr;
}

std::string LocalTrader::debug_string(bool pretty) const {
  lx_core::fmt::DebugWriter w(pretty);
  auto s = w.struct_("LocalTrader");
  s.field_with("order_update_tx", [](lx_core::fmt::DebugWriter& d) { d.write("Sender { .. }"); })
      .field_with("order_update_rx", [](lx_core::fmt::DebugWriter& d) { d.write("Receiver { .. }"); })
      .field_with("active_order_interval_rx", [](lx_core::fmt::DebugWriter& d) { d.write("Receiver { .. }"); })
      .field("state", state_)
      .field("stop_orders", stop_orders_)
      .field("order_pools", order_pools_)
      .field("performance", performance_)
      .field("associated_orders", associated_orders_);
  if (!markets_.empty()) {
    // The further markets of the pairs traded on several, by pair.
    s.field_with("further_markets", [&](lx_core::fmt::DebugWriter& d) {
      auto m = d.map();
      for (const auto& pair : state_.symbols) {
        const auto it = markets_.find(pair);
        if (it == markets_.end()) continue;
        m.entry_with([&](lx_core::fmt::DebugWriter& k) { k.value(pair); },
                     [&](lx_core::fmt::DebugWriter& v) {
                       auto l = v.list();
                       for (const auto& b : it->second.further) l.entry(*b);
                       l.finish();
                     });
      }
      m.finish();
    });
  }
  s.finish();
  return w.take();
}

// --- order-update handling and the execution pass --------------------------

Res<Unit> LocalTrader::execute(const CurrencyPair& symbol, std::optional<LocalTraderState> local_state,
                               const std::shared_ptr<OrderUpdateSender>& order_update_tx, Exchange exchange) {
  if (!local_state) return lx_core::err(fail("LocalTrader must pass 'local_state'"));
  return run_fill_pass(symbol, *local_state, order_update_tx, exchange);
}

Res<Unit> LocalTrader::process_order_update(UnifiedOrderUpdate update, std::optional<LocalTraderState> local_state,
                                            const std::shared_ptr<OrderUpdateSender>& order_update_tx) {
  if (!local_state) return lx_core::err(fail("LocalTrader must pass in LocalTraderState"));
  auto verified = common::verify_order_update_now(update);
  if (!verified) return verified;
  const auto pool = local_state->order_pools.find(update.symbol);
  if (pool == local_state->order_pools.end())
    return lx_core::err(fail("[Runtime: OrderExecution] Failed to retrieve order pool due to unrecognized symbol"));
  if (!order_update_tx) return lx_core::err(fail("LocalTrader's handle_order_execution must have order_update_tx"));
  const CurrencyPair symbol = update.symbol;
  const Exchange exchange = update.exchange;
  return apply_order_update(std::move(update), symbol, *local_state, pool->second, order_update_tx, nullptr, exchange);
}

Task<Unit> LocalTrader::handle_order_update(UnifiedOrderUpdate update, OrderUpdateContext ctx) {
  auto res = process_order_update(std::move(update), ctx.local_state,
                                  ctx.order_update_tx ? *ctx.order_update_tx : std::shared_ptr<OrderUpdateSender>());
  co_return res;
}

Task<Unit> LocalTrader::handle_order_execution(CurrencyPair symbol, std::optional<LocalTraderState> local_state,
                                               std::optional<std::shared_ptr<OrderUpdateSender>> order_update_tx,
                                               Exchange exchange) {
  auto res = execute(symbol, local_state, order_update_tx ? *order_update_tx : std::shared_ptr<OrderUpdateSender>(),
                     exchange);
  co_return res;
}

// --- Trader operations ------------------------------------------------------

Task<Unit> LocalTrader::update(Exchange exchange, CandleData data, CurrencyPair symbol) {
  auto res = update_now(exchange, std::move(data), symbol);
  co_return res;
}

Res<Unit> LocalTrader::update_now(Exchange exchange, const CandleData& data, const CurrencyPair& symbol) {
  auto market = market_of(exchange, symbol);
  if (!market) return lx_core::err(std::move(market).error());
  return after_update((*market)->assign_update(data), exchange, symbol, *market);
}

LocalTrader::Located LocalTrader::locate(std::optional<Exchange> market, const CurrencyPair& symbol) const noexcept {
  if (!market && markets_.empty()) return {};
  const auto first = pair_markets_.find(symbol);
  if (first == pair_markets_.end()) return {};  // no market known: any
  if (market == first->second) return {};
  const auto it = markets_.find(symbol);
  if (it == markets_.end()) return {nullptr, market.has_value()};
  if (market)
    for (const auto& b : it->second.further)
      if (b->exchange == *market) return {&b->tables, false};
  return {nullptr, true};
}

lx_core::Error LocalTrader::not_located(std::optional<Exchange> market, const CurrencyPair& symbol) const {
  if (!market) return no_market_price(symbol);
  std::vector<Exchange> fed;
  if (const auto first = pair_markets_.find(symbol); first != pair_markets_.end()) fed.push_back(first->second);
  if (const auto it = markets_.find(symbol); it != markets_.end())
    for (const auto& b : it->second.further) fed.push_back(b->exchange);
  return no_market_data(*market, symbol, fed);
}

const MarketData* LocalTrader::find_market(std::optional<Exchange> market, const CurrencyPair& symbol) const noexcept {
  if (caches(symbol, market)) return last_tables_->second.market;
  const Located at = locate(market, symbol);
  if (at.refused) return nullptr;
  if (at.further) return at.further->market;
  const auto found = state_.market.find(symbol);
  return found == state_.market.end() ? nullptr : &found->second;
}

const Trade* LocalTrader::find_position(const CurrencyPair& symbol) const noexcept {
  const Located at = locate(call_market_, symbol);
  if (at.refused) return nullptr;
  if (at.further) return at.further->position;
  const auto found = state_.position.find(symbol);
  return found == state_.position.end() ? nullptr : &found->second;
}

Res<MarketData*> LocalTrader::market_of(Exchange exchange, const CurrencyPair& symbol) {
  if (PairTables* tables = cached_tables(symbol, exchange)) return tables->market;
  const auto market = state_.market.find(symbol);
  if (market == state_.market.end())
    return lx_core::err(fail("Symbol " + pair_text(symbol) + " is not traded by this backtest"));
  const Located at = locate(exchange, symbol);
  if (at.refused)
    return lx_core::err(fail("Symbol " + pair_text(symbol) + " is not traded on " +
                             std::string(entities::debug_name(exchange)) + " by this backtest"));
  return at.further ? at.further->market : &market->second;
}

Res<PairTables> LocalTrader::first_tables(const CurrencyPair& symbol) {
  auto local = local_states();
  return find_tables(symbol, local, order_update_tx_ != nullptr);
}

std::vector<PairTables> LocalTrader::tables_by_preference(std::optional<Exchange> market,
                                                          const CurrencyPair& symbol) {
  std::vector<PairTables> out;
  auto first = first_tables(symbol);
  if (first) out.push_back(*first);
  const auto it = markets_.find(symbol);
  if (it == markets_.end()) return out;
  for (const auto& b : it->second.further) {
    if (market && b->exchange == *market)
      out.insert(out.begin(), b->tables);
    else
      out.push_back(b->tables);
  }
  return out;
}

void LocalTrader::split_by_market(orvane::statistics::Performance& result) const {
  for (const auto& pair : state_.symbols) {
    const auto it = markets_.find(pair);
    if (it == markets_.end()) continue;
    const auto first = result.trades.find(pair);
    std::vector<Trade> first_trades;
    if (first != result.trades.end()) {
      first_trades = std::move(first->second);
      result.trades.erase(first);
    }
    result.market_trades.push_back({pair, it->second.first, std::move(first_trades)});
    for (const auto& b : it->second.further) result.market_trades.push_back({pair, b->exchange, b->trades});
  }
}

Res<Unit> LocalTrader::after_update(Res<Unit>&& stored, Exchange exchange, const CurrencyPair& symbol,
                                    const MarketData* market) {
  if (!stored) return common::update_outcome(std::move(stored));
  // The records of the pairs never move: the same record is the same pair.
  if (last_tables_ && last_tables_->second.market == market) {
    const PairTables& tables = last_tables_->second;
    // Nothing waits (the usual candle): the pass reduces to its checks, its
    // log lines and the clean-up.
    if (tables.pool->empty() && tables.stops->empty() && (!tables.book || tables.book->in_sync(*tables.pool, *tables.stops)) &&
        !state_.available_balances.empty()) {
      // With a single interval no coarser candle ever asks what the finer
      // ones showed.
      if (tables.book && several_intervals_.contains(symbol) && market->candle)
        note_quiet_candle(*tables.book, *tables.market);
      quiet_pass(stop_orders_, order_pools_, tables.book, tables.marketable);
      return Unit{};
    }
    auto local = local_states();
    return run_fill_pass(symbol, local, order_update_tx_, exchange, tables);
  }
  auto local = local_states();
  const Located at = locate(exchange, symbol);
  if (at.further) {
    last_tables_.emplace(symbol, *at.further);
  } else {
    auto tables = find_tables(symbol, local, order_update_tx_ != nullptr);
    if (!tables) return lx_core::err(std::move(tables).error());
    last_tables_.emplace(symbol, *tables);
  }
  last_any_market_ = !pair_markets_.contains(symbol);
  last_one_market_ = !markets_.contains(symbol);
  last_market_ = exchange;
  return run_fill_pass(symbol, local, order_update_tx_, exchange, last_tables_->second);
}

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

  // 1. The market: what it refuses is refused here, in the live run's words,
  // and the order is cut to its step and ticks as the live run sends it (see
  // market_rounding). The legs of an entry passed with it and are only cut.
  const auto info = state_.symbol_info->find(symbol);
  const bool listed = info != state_.symbol_info->end();
  if (listed) {
    auto checked = placing_legs_ ? market_rounding::cut_order(at.named_market, info->second, order)
                                 : market_rounding::check_order(at.named_market, info->second, order, market->last_price);
    if (!checked) return lx_core::err(std::move(checked).error());
  }
  const Kind kind = order.order_type.kind();
  if (!simulated_type(order.order_type))
    return lx_core::err(fail("Order type " + order.order_type.to_string() + " is not supported in backtests"));
  if (!listed) return lx_core::err(fail("No symbol information for " + pair_text(symbol)));

  // The ids are the order's place in the run: a run played again gives the
  // same ones. A refused order takes no number.
  const std::uint64_t sequence = orders_placed_ + 1;
  std::string exchange_order_id = exchange_id_of(sequence);
  ClientOrderId client_order_id = order.client_order_id
                                      ? std::move(*order.client_order_id)
                                      : generated_client_id(state_.bot_id, sequence, at.placed_at);
  order.client_order_id.reset();
  // A second order under the id of a waiting one would be booked as an update
  // of the first.
  OrderPool& pool = at.tables ? *at.tables->pool : order_pools_.at(symbol);
  if (pool.contains(client_order_id.str()))
    return lx_core::err(fail("Order with " + client_id_debug(client_order_id.str()) + " is already in the order pool"));

  if (!std::isfinite(order.quantity) || order.quantity <= 0.0)
    return lx_core::err(invalid_quantity(order.quantity, symbol, info->second));
  if ((kind == Kind::Limit || kind == Kind::StopLimit) && !(std::isfinite(order.price) && order.price > 0.0))
    return lx_core::err(fail("Invalid order price: " + lx_core::fmt::debug_string(order.price)));

  auto prices = order_prices(order, *market, info->second, symbol, at.named_market);
  if (!prices) return lx_core::err(std::move(prices).error());
  const std::optional<double> stop_price = prices->stop_price;
  const double p = order.price;
  const AtTheCall call = at_the_call(order, placing_legs_, market->last_price);
  if (call.maker_refused && refuses_taking_post_only(at.named_market))
    return lx_core::err(post_only_refused(symbol, at.named_market, order, market->last_price));

  // 2. The books: a reduce-only order needs a position to reduce, and what
  // an order would open must be paid from what the account can spend (a
  // stop-market order is priced at its trigger until it fires).
  const double quoted = kind == Kind::StopMarket ? *stop_price : p;
  const Trade& position = at.tables ? *at.tables->position : state_.position.at(symbol);
  if (auto refused = check_entry(symbol, at.named_market, pool, position.quantity, order, quoted, placing_legs_,
                                 [this] { return tally(false).can_pay(); }))
    return lx_core::err(std::move(*refused));

  UnifiedOrderUpdate u;
  auto made = order_event(u, order, client_order_id.str(), exchange_order_id, at.placed_at, at.placed_at, 0.0,
                          at.placed_on);
  if (!made) return lx_core::err(std::move(made).error());
  u.price = quoted;
  u.status = OrderStatus::Created;

  if (stop_price) {
    // An order built with its trigger names the direction it fires in.
    const StopKey key{p, *stop_price,
                      prices->directed ? std::optional<Direction>(order.order_type.trigger_direction()) : std::nullopt};
    auto& list = (at.tables ? *at.tables->stops : stop_orders_[symbol])[key];
    PairBook& book = at.tables && at.tables->book ? *at.tables->book : books_.pairs[symbol];
    if (list.empty()) book.add_stop_key(key);
    list.emplace_back(client_order_id, order);
    book.stop_ids.emplace(client_order_id.str(), key);
  }

  // Books an update of the new order and runs the pair's pass.
  auto handled = apply_placed(at, symbol, pool, std::move(u));
  if (!handled) return lx_core::err(std::move(handled).error());
  orders_placed_ = sequence;
  // Decided now, after its Created: filled at the last close, within its
  // limit, or ended.
  if (call.at_once || call.maker_refused) {
    auto decided = decide_at_once(at, symbol, pool, position, client_order_id.str(), exchange_order_id, call.tif,
                                  call.at_once, call.takes);
    if (!decided) return lx_core::err(std::move(decided).error());
  }
  OrderResponse response;
  response.exchange = at.placed_on;
  // The ids go to the response last: the update and the stop list took copies.
  response.exchange_order_id = entities::ExchangeOrderId(std::move(exchange_order_id));
  response.client_order_id = std::move(client_order_id);
  return response;
}

Task<OrderResponse> LocalTrader::cancel_order(Exchange exchange, entities::CancelOrderRequest request) {
  auto res = cancel_on(named(exchange), std::move(request));
  co_return res;
}

Res<OrderResponse> LocalTrader::cancel_order_now(entities::CancelOrderRequest request) {
  return cancel_on(call_market_, std::move(request));
}

Res<OrderResponse> LocalTrader::cancel_on(std::optional<Exchange> market, entities::CancelOrderRequest request) {
  const std::string id = request.order_id.is_client() ? request.order_id.client_order_id()->str()
                                                     : request.order_id.exchange_order_id()->str();
  LX_DEBUG(kTarget, "[ORDER_POOL] " + lx_core::fmt::debug_string(order_pools_));
  if (!request.currency_pair) return lx_core::err(fail("Cancelling order " + id + " needs its currency pair"));
  const CurrencyPair& symbol = *request.currency_pair;
  const auto pool = order_pools_.find(symbol);
  if (pool == order_pools_.end())
    return lx_core::err(fail("Symbol " + pair_text(symbol) + " is not traded by this backtest"));
  // The order is looked for on the named market only, as that market's
  // exchange would: a market the pair's candles do not come from takes no
  // cancel, as it takes no order. A cancel naming no market, of a pair on
  // several, looks on each.
  const Located at = locate(market, symbol);
  if (at.refused && market) return lx_core::err(not_located(market, symbol));
  auto first = first_tables(symbol);
  if (!first) return lx_core::err(std::move(first).error());
  PairTables on = at.further ? *at.further : *first;
  if (at.refused) {
    for (const PairTables& t : tables_by_preference(std::nullopt, symbol)) {
      if (t.pool->contains(id)) {
        on = t;
        break;
      }
    }
  }
  const auto it = on.pool->find(id);
  if (it == on.pool->end()) {
    // An ended order is known only to the market it was placed on: another
    // answers as for an order it never had. A cancel naming no market looks
    // on each of the pair's.
    const OrderStatus* ended = nullptr;
    if (at.refused) {
      for (const PairTables& t : tables_by_preference(std::nullopt, symbol))
        if ((ended = ended_orders_.find(market_of_books(symbol, &t), id))) break;
    } else {
      ended = ended_orders_.find(market_of_books(symbol, &on), id);
    }
    if (ended == nullptr)
      return lx_core::err(fail("Failed to find order with " + client_id_debug(id) + " in the order pool"));
    return lx_core::err(fail("Order with " + client_id_debug(id) + " has already been " +
                             (*ended == OrderStatus::Filled ? "filled" : "cancelled")));
  }
  if (strategy::is_filled(it->second))
    return lx_core::err(fail("Order with " + client_id_debug(id) + " has already been filled"));
  auto exchange_order_id = entities::ExchangeOrderId(on.pool->exchange_id(id));
  auto local = local_states();
  const Exchange placed_on = market_of_books(symbol, &on);
  auto ended = end_order(local, on, it, *order_update_tx_, placed_on);
  if (!ended) return lx_core::err(std::move(ended).error());
  OrderResponse response;
  response.exchange = placed_on;
  response.exchange_order_id = std::move(exchange_order_id);
  response.client_order_id = ClientOrderId(id);
  return response;
}

Res<PairTables> LocalTrader::scoped_tables(const CurrencyPair& symbol) {
  if (!order_pools_.contains(symbol))
    return lx_core::err(fail("Symbol " + pair_text(symbol) + " is not traded by this backtest"));
  const Located at = locate(call_market_, symbol);
  if (at.refused) return lx_core::err(not_located(call_market_, symbol));
  if (at.further) return *at.further;
  return first_tables(symbol);
}

Res<Unit> LocalTrader::end_orders(const CurrencyPair& symbol) {
  auto found = scoped_tables(symbol);
  if (!found) return lx_core::err(std::move(found).error());
  const PairTables& tables = *found;
  auto local = local_states();
  OrderPool& orders = *tables.pool;
  const Exchange placed_on = market_of_books(symbol, &tables);
  forget_filled(orders, &ended_orders_, tables.book, placed_on);
  while (!orders.empty()) {
    auto ended = end_order(local, tables, orders.begin(), *order_update_tx_, placed_on);
    if (!ended) return ended;
  }
  return Unit{};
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

AccountTally LocalTrader::tally(bool reserves) const {
  // The one account over every pair and every market it trades on.
  AccountTally tally(state_.available_balances.back().value);
  for (const auto& pair : state_.symbols) {
    if (const auto pool = order_pools_.find(pair); reserves && pool != order_pools_.end())
      tally.add_orders(pool->second);
    const auto position = state_.position.find(pair);
    const auto market = state_.market.find(pair);
    if (position != state_.position.end() && market != state_.market.end())
      tally.add_position(position->second, market->second.last_price);
    if (const auto further = markets_.find(pair); further != markets_.end()) {
      for (const auto& b : further->second.further) {
        if (reserves) tally.add_orders(b->pool);
        tally.add_position(b->position, b->market.last_price);
      }
    }
  }
  return tally;
}

Exchange LocalTrader::first_market(const CurrencyPair& symbol) const {
  const auto it = pair_markets_.find(symbol);
  return it == pair_markets_.end() ? kSimulatedExchange : it->second;
}

Exchange LocalTrader::market_of_books(const CurrencyPair& symbol, const PairTables* tables) const {
  return tables && !markets_.empty() ? further_market(symbol, tables) : first_market(symbol);
}

Exchange LocalTrader::further_market(const CurrencyPair& symbol, const PairTables* tables) const {
  if (const auto it = markets_.find(symbol); it != markets_.end())
    for (const auto& b : it->second.further)
      if (&b->tables == tables || b->tables.market == tables->market) return b->exchange;
  return first_market(symbol);
}

lx_core::Error no_market_price(const CurrencyPair& symbol) {
  return lx_core::Error("No market price for " + pair_text(symbol) + ": no candle received yet");
}

lx_core::Error no_market_data(Exchange market, const CurrencyPair& symbol, std::span<const Exchange> fed) {
  const std::string pair = pair_text(symbol);
  std::string text = "no market data for " + std::string(entities::debug_name(market)) + " " + pair +
                     " in this backtest: ";
  if (fed.empty()) return lx_core::Error(text + "no candle topic of the run names " + pair);
  text += "orders fill only on the markets its candle topics feed, " + pair + " on ";
  for (std::size_t i = 0; i < fed.size(); ++i) text += (i ? ", " : "") + std::string(entities::debug_name(fed[i]));
  return lx_core::Error(std::move(text));
}

Task<OrderUpdateReceiver> LocalTrader::subscribe_order_update(SignalSender signal) {
  { SignalSender dropped = std::move(signal); }
  lx_core::Res<OrderUpdateReceiver> rx = order_update_rx_.resubscribe();
  co_return rx;
}

Task<ActiveOrderReceiver> LocalTrader::subscribe_active_order_interval() {
  lx_core::Res<ActiveOrderReceiver> rx = active_order_interval_rx_.resubscribe();
  co_return rx;
}

Task<double> LocalTrader::get_current_available_balance(Exchange exchange, CurrencyPair symbol) {
  (void)exchange;
  (void)symbol;
  lx_core::Res<double> v = state_.available_balances.empty()
                               ? lx_core::Res<double>(lx_core::err(fail("Get current available balance must be called after `init`")))
                               : lx_core::Res<double>(tally(false).can_pay());
  co_return v;
}

Task<entities::UnifiedBalance> LocalTrader::get_balance_data(Exchange exchange, CurrencyPair symbol) {
  (void)symbol;
  if (state_.available_balances.empty()) {
    lx_core::Res<entities::UnifiedBalance> e =
        lx_core::err(fail("Get current available balance must be called after 'init'"));
    co_return e;
  }
  lx_core::Res<entities::UnifiedBalance> r = tally().balance(exchange);
  co_return r;
}

namespace {
Position to_position(const CurrencyPair& symbol, const Trade& t) {
  Position p;
  p.symbol = symbol;
  if (!std::signbit(t.quantity)) p.long_ = PositionData{t.quantity, t.quantity == 0.0 ? 0.0 : t.entry_price};
  else p.short_ = PositionData{std::fabs(t.quantity), t.entry_price};
  p.updated_time = t.entry_time;
  return p;
}
}  // namespace

Position flat_position(const CurrencyPair& symbol) {
  return to_position(symbol, Trade{0.0, OrderSide::Buy, 0.0, 0, TradeType::Open});
}

// The positions of every pair on the market named: a pair not traded there
// has none there.
Task<std::vector<Position>> LocalTrader::all_position(Exchange exchange) {
  std::vector<Position> out;
  for (const auto& symbol : state_.symbols) {
    const Located at = locate(named(exchange), symbol);
    if (at.refused) continue;
    if (at.further) {
      out.push_back(to_position(symbol, *at.further->position));
      continue;
    }
    const auto it = state_.position.find(symbol);
    if (it != state_.position.end()) out.push_back(to_position(symbol, it->second));
  }
  lx_core::Res<std::vector<Position>> r = std::move(out);
  co_return r;
}

Task<Position> LocalTrader::position(Exchange exchange, CurrencyPair symbol) {
  const auto it = state_.position.find(symbol);
  if (it == state_.position.end()) {
    lx_core::Res<Position> e = lx_core::err(fail("Symbol " + pair_text(symbol) + " is not traded by this backtest"));
    co_return e;
  }
  // A market the pair is not traded on holds nothing of it.
  const Located at = locate(named(exchange), symbol);
  lx_core::Res<Position> r = at.refused ? flat_position(symbol)
                                        : to_position(symbol, at.further ? *at.further->position : it->second);
  co_return r;
}

Task<std::vector<ActiveOrder>> LocalTrader::get_open_orders(Exchange exchange, CurrencyPair symbol) {
  const auto pool = order_pools_.find(symbol);
  if (pool == order_pools_.end()) {
    lx_core::Res<std::vector<ActiveOrder>> e =
        lx_core::err(fail("Symbol " + pair_text(symbol) + " is not traded by this backtest"));
    co_return e;
  }
  // A market the pair is not traded on holds no order of it.
  const Located at = locate(named(exchange), symbol);
  std::vector<ActiveOrder> out;
  if (at.refused) {
    lx_core::Res<std::vector<ActiveOrder>> none = std::move(out);
    co_return none;
  }
  const OrderPool& orders = at.further ? *at.further->pool : pool->second;
  const Exchange placed_on = market_of_books(symbol, at.further);
  for (auto it = orders.begin(); it != orders.end(); ++it) {
    if (strategy::is_filled(it->second)) continue;
    out.push_back(open_order(symbol, orders, it, placed_on));
  }
  lx_core::Res<std::vector<ActiveOrder>> r = std::move(out);
  co_return r;
}

Task<entities::UnifiedOrderBook> LocalTrader::get_order_book(Exchange, CurrencyPair) {
  lx_core::Res<entities::UnifiedOrderBook> e = lx_core::err(fail(std::string(kNoOrderBook)));
  co_return e;
}

Task<entities::UnifiedOrderUpdate> LocalTrader::get_order_details(Exchange, CurrencyPair, std::string) {
  lx_core::Res<entities::UnifiedOrderUpdate> e = lx_core::err(fail(std::string(kNoOrderDetails)));
  co_return e;
}

Task<entities::UnifiedSymbolInfo> LocalTrader::get_symbol_info(Exchange, CurrencyPair) {
  lx_core::Res<entities::UnifiedSymbolInfo> e = lx_core::err(fail(std::string(kNoSymbolInfo)));
  co_return e;
}

}  // namespace orvane::trader::local_trader
