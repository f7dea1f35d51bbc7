// The backtest trader's making and its state: the pairs and markets its
// candle topics name, its channels, and what it tells of itself.

#include "orvane/trader/local/local_trader.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "lx_core/log/log.hpp"
#include "orvane/datasource/topic.hpp"
#include "orvane/trader/local/local_names.hpp"

namespace orvane::trader::local_trader {

namespace {

// Each topic's pair, and its market when the topic names one the trader
// knows.
Res<std::vector<std::pair<CurrencyPair, std::optional<Exchange>>>> topic_pairs(
    const std::vector<std::string>& topics) {
  std::vector<std::pair<CurrencyPair, std::optional<Exchange>>> pairs;
  for (const auto& topic : topics) {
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
  return pairs;
}

}  // namespace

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
  auto pairs = topic_pairs(params.candle_topics);
  if (!pairs) return lx_core::err(std::move(pairs).error());

  std::unique_ptr<LocalTrader> t(new LocalTrader());
  const UtcDateTime start = *params.start_date;
  // The generated client order ids are a function of the run (see place_on).
  t->state_.bot_id = boost::uuids::uuid{};
  // The first market named for each pair.
  std::unordered_map<CurrencyPair, Exchange> first_market;
  for (auto& [pair, market] : *pairs) {
    if (market) {
      t->pair_markets_.try_emplace(pair, *market);
      const auto [first, fresh] = first_market.try_emplace(pair, *market);
      if (!fresh && first->second != *market) {
        // A further market of the pair: books of its own.
        PairMarkets& markets = t->markets_[pair];
        markets.first = first->second;
        const bool known = std::any_of(markets.further.begin(), markets.further.end(),
                                       [&market = market](const auto& b) { return b->exchange == *market; });
        if (!known) markets.further.push_back(std::make_unique<MarketBooks>(*market, start));
      }
    }
    if (std::find(t->state_.symbols.begin(), t->state_.symbols.end(), pair) != t->state_.symbols.end()) {
      t->several_intervals_.insert(pair);
      continue;
    }
    t->state_.symbols.push_back(pair);
    t->state_.market[pair] = MarketData::blank(start);
    // The list grows with the fills. Room reserved up front for a whole
    // run's (10 MB a pair) bought nothing and cost a process that runs
    // backtest after backtest: glibc serves such a block by its own mapping,
    // and freeing it raises the allocator's mapping and trim thresholds to
    // its size for good, after which every thread's arena keeps up to twice
    // that of freed memory.
    t->state_.trades[pair];
    t->state_.position[pair] = Trade{0.0, OrderSide::Buy, 0.0, 0, TradeType::Open};
    t->order_pools_[pair];
    t->stop_orders_[pair];
    t->performance_.trades[pair];
  }
  t->state_.available_balances.push_back(ValueWithTime{params.initial_capital, start});
  t->state_.wallet_balance = params.initial_capital;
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

Task<OrderUpdateReceiver> LocalTrader::subscribe_order_update(SignalSender signal) {
  { SignalSender dropped = std::move(signal); }
  lx_core::Res<OrderUpdateReceiver> rx = order_update_rx_.resubscribe();
  co_return rx;
}

Task<ActiveOrderReceiver> LocalTrader::subscribe_active_order_interval() {
  lx_core::Res<ActiveOrderReceiver> rx = active_order_interval_rx_.resubscribe();
  co_return rx;
}

}  // namespace orvane::trader::local_trader
