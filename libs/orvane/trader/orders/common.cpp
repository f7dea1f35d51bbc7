#include "orvane/trader/orders/common.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "lx_core/fmt/number.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/utils/time.hpp"

namespace orvane::trader::common {

std::string rounds_to_nothing_text(const entities::UnifiedSymbolInfo& info) {
  std::string text = "rounds to 0 at the market's " + std::to_string(unsigned{info.quantity_precision}) + " decimals";
  if (info.min_qty > 0.0) text += "; its minimum order quantity is " + lx_core::fmt::f64_display(info.min_qty);
  return text;
}

namespace {
constexpr const char* kTarget = "orvane::trader::common";

bool handled(entities::OrderStatus s) noexcept {
  using S = entities::OrderStatus;
  switch (s) {
    case S::Created:
    case S::PartiallyFilled:
    case S::PartiallyFilledCancelled:
    case S::Filled:
    case S::Cancelled:
    case S::Triggered:
      return true;
    default:
      return false;
  }
}

// The states a stop order rests in before its trigger (Untriggered) or ends
// in when cancelled there (Deactivated): not handled here, but no surprise.
bool stop_order_state(entities::OrderStatus s) noexcept {
  return s == entities::OrderStatus::Untriggered || s == entities::OrderStatus::Deactivated;
}
}  // namespace

lx_core::Res<lx_core::Unit> update_local(TraderState& state, const CandleData& data, const CurrencyPair& symbol) {
  const auto it = state.market.find(symbol);
  if (it == state.market.end()) return lx_core::Unit{};
  return update_market(it->second, data);
}

lx_core::Res<lx_core::Unit> update_market(MarketData& market, const CandleData& data) {
  return update_outcome(market.assign_update(data));
}

lx_core::Res<lx_core::Unit> update_outcome(lx_core::Res<lx_core::Unit> stored) {
  if (!stored) return lx_core::err(lx_core::Error("failed to update: " + stored.error().to_string()));
  return lx_core::Unit{};
}

Task<lx_core::Unit> update(StatefulTrader& trader, Exchange exchange, CandleData data, CurrencyPair symbol) {
  if (trader.is_local()) {
    auto local = trader.local_states();
    auto res = update_local(local.state, data, symbol);
    co_return res;
  }
  LiveState live = trader.live_state();
  auto g = co_await live->write();
  auto st = g->find(exchange);
  if (st == g->end()) st = g->emplace(exchange, blank_trader_state({symbol})).first;
  auto& market = st->second.market;
  auto it = market.find(symbol);
  if (it != market.end()) co_return update_market(it->second, data);
  MarketData fresh;
  auto stored = update_market(fresh, data);
  if (stored) market.emplace(std::move(symbol), std::move(fresh));
  co_return stored;
}

bool same_order(const ActiveOrder& o, const entities::UnifiedOrderUpdate& u) noexcept {
  if (o.exchange != u.exchange || o.client_order_id != u.client_order_id) return false;
  if (u.client_order_id.empty()) return o.exchange_order_id == u.exchange_order_id;
  return o.exchange_order_id.empty() || u.exchange_order_id.empty() || o.exchange_order_id == u.exchange_order_id;
}

bool waiting_closing_order(const entities::UnifiedOrderUpdate& update) noexcept {
  return update.client_order_id.empty() && update.is_reduce_only && !update.exchange_order_id.empty() &&
         update.status == entities::OrderStatus::Untriggered;
}

namespace {
bool same_id(const ActiveOrder& o, const entities::UnifiedOrderUpdate& u) { return same_order(o, u); }
}  // namespace

boost::asio::awaitable<void> keep_closing_order(const entities::UnifiedOrderUpdate& update,
                                                ActiveOrders active_orders) {
  auto g = co_await active_orders->write();
  std::vector<ActiveOrder>& orders = *g;
  const auto it = std::find_if(orders.begin(), orders.end(), [&](const ActiveOrder& o) { return same_id(o, update); });
  const auto now = static_cast<std::int64_t>(lx_core::utils::time::get_current_milliseconds());
  if (it != orders.end()) {
    it->params.quantity = update.size;
    it->updated_time = now;
    co_return;
  }
  ActiveOrder kept = ActiveOrder::new_(update.symbol, update.exchange, update.side, update.size, update.price,
                                       std::nullopt, std::nullopt, true, "", update.exchange_order_id);
  const auto created = update.order_time.time_since_epoch().count();
  if (created > 0) kept.created_time = created;
  orders.push_back(std::move(kept));
}

bool listed_kind(const entities::UnifiedOrderUpdate& update) noexcept {
  using S = entities::OrderStatus;
  const bool stop =
      update.order_type.has_trigger() || update.status == S::Untriggered || update.status == S::Triggered;
  // A reduce-only market order is a close, filled at once; every other
  // order rests until its end.
  return stop || !update.is_reduce_only || update.order_type.kind() == entities::OrderType::Kind::Limit;
}

std::size_t confirm_unknown(std::vector<ActiveOrder>& orders, const entities::UnifiedOrderUpdate& update) {
  using S = entities::OrderStatus;
  // No record is unknown: nothing to look through.
  if (!UnknownState::any()) return 0;
  if (update.status == S::PartiallyFilledCancelled || update.status == S::Filled || update.status == S::Cancelled ||
      update.status == S::Rejected || update.status == S::Deactivated || !listed_kind(update)) {
    // Never handed out as open: an order first heard of at its end, or one
    // the list does not follow, is not kept.
    return std::erase_if(orders, [&](const ActiveOrder& o) { return o.state_unknown && same_id(o, update); });
  }
  std::size_t confirmed = 0;
  for (auto& o : orders) {
    if (!o.state_unknown || !same_id(o, update)) continue;
    ++confirmed;
    o.state_unknown = false;
    if (o.exchange_order_id.empty()) o.exchange_order_id = update.exchange_order_id;
    o.updated_time = static_cast<std::int64_t>(lx_core::utils::time::get_current_milliseconds());
  }
  return confirmed;
}

boost::asio::awaitable<void> handle_order_update(const entities::UnifiedOrderUpdate& update, ActiveOrders active_orders) {
  using S = entities::OrderStatus;
  using K = entities::OrderType::Kind;
  // An update that names its order looks through the open orders only while
  // a record of unknown state exists somewhere (rarely: a placement's
  // answer was lost). One made unknown after this look could not have
  // been found by it either, the update being taken first.
  if (UnknownState::any()) {
    auto g = co_await active_orders->write();
    if (confirm_unknown(*g, update) > 0)
      LX_INFO(kTarget, "Order " + update.client_order_id + ", whose placement outcome was unknown, has an update " +
                           "with status " + entities::debug_string(update.status));
  }
  // Only a fill or an end changes the list: every other update (a creation,
  // the one update of most orders) leaves it without a look through it, which
  // would cost a comparison per open order before the next message is read.
  const K kind = update.order_type.kind();
  const bool ending = update.status == S::PartiallyFilledCancelled || update.status == S::Filled ||
                      update.status == S::Cancelled;
  if (ending && (kind != K::Limit || update.is_reduce_only)) {
    // An order that has ended is open no more, whatever its type (a market
    // open is listed until its fill is reported).
    auto g = co_await active_orders->write();
    std::erase_if(*g, [&](const ActiveOrder& o) { return same_id(o, update); });
    co_return;
  }
  if (kind != K::Limit) co_return;
  if (!ending && update.status != S::PartiallyFilled) co_return;
  auto g = co_await active_orders->write();
  const auto first = std::find_if(g->begin(), g->end(), [&](const ActiveOrder& o) { return same_id(o, update); });
  if (first != g->end()) {
    if (auto r = first->update_filled_quantity(update.remain_size); !r)
      LX_WARN(kTarget, "Active order " + update.client_order_id + " on " + std::string(entities::to_string(update.exchange)) +
                           " keeps its quantity: " + r.error().to_string());
    first->updated_time = static_cast<std::int64_t>(lx_core::utils::time::get_current_milliseconds());
  }
  if (ending) std::erase_if(*g, [&](const ActiveOrder& o) { return same_id(o, update); });
}

lx_core::Res<lx_core::Unit> verify_order_update_now(const entities::UnifiedOrderUpdate& update) {
  if (handled(update.status)) return lx_core::Unit{};
  const std::string name = entities::debug_string(update.status);
  const std::string line = "[VERIFY_EXECUTION_UPDATE] Received order update with status " + name + " of order " +
                           update.client_order_id + " on " + std::string(entities::to_string(update.exchange)) +
                           ", which will not be handled locally";
  if (stop_order_state(update.status))
    LX_DEBUG(kTarget, line);
  else
    LX_WARN(kTarget, line);
  return lx_core::err(lx_core::Error("[VERIFY_ORDER_UPDATE] Received order update with status " + name +
                                     ", which can't be handled locally"));
}

Task<lx_core::Unit> verify_order_update(entities::UnifiedOrderUpdate update) {
  auto res = verify_order_update_now(update);
  co_return res;
}

}  // namespace orvane::trader::common
