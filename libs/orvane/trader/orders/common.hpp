#pragma once
// Operations shared by both traders.

#include <string>

#include "lx_core/domain/exchanges/entities/order_update.hpp"
#include "lx_core/domain/exchanges/entities/unified.hpp"
#include "orvane/trader/orders/mod.hpp"

namespace orvane::trader::common {

// Why a positive quantity was refused for rounding to nothing: "rounds to 0
// at the market's <decimals> decimals" and, where the market names one,
// "; its minimum order quantity is <min_qty>".
std::string rounds_to_nothing_text(const entities::UnifiedSymbolInfo& info);

// Applies one candle to the trader's market data. A local trader ignores a
// pair it does not trade; an exchange trader creates what it lacks. A candle
// that does not parse is refused with "failed to update: " + the parse
// failure, and the pair keeps its previous market data.
Task<lx_core::Unit> update(StatefulTrader& trader, Exchange exchange, CandleData data, CurrencyPair symbol);

// Accepts the statuses the engines act on (Created, PartiallyFilled,
// PartiallyFilledCancelled, Filled, Cancelled, Triggered); refuses the others
// with "[VERIFY_ORDER_UPDATE] Received order update with status <Status>,
// which can't be handled locally" after a warning.
lx_core::Res<lx_core::Unit> verify_order_update_now(const entities::UnifiedOrderUpdate& update);
Task<lx_core::Unit> verify_order_update(entities::UnifiedOrderUpdate update);


// Whether the record and the update are of one order: of one market, and
// by client order id there, unless both carry the exchange's id and it
// differs (an earlier order of an id placed again); by the exchange's id for
// an order without one (an exchange's closing order of a take-profit or
// stop-loss).
bool same_order(const ActiveOrder& o, const entities::UnifiedOrderUpdate& u) noexcept;
// Whether the update is of an exchange's closing order of a take-profit or
// stop-loss waiting for its trigger (reduce-only, without a client order id).
bool waiting_closing_order(const entities::UnifiedOrderUpdate& update) noexcept;
// Such an order joins the active orders, or has its quantity follow the
// fills of its entry.
boost::asio::awaitable<void> keep_closing_order(const entities::UnifiedOrderUpdate& update,
                                                ActiveOrders active_orders);

// Keeps the active-order list in step with one update: a fill of a tracked
// limit order sets the order's quantity to the remaining size; an end
// (PartiallyFilledCancelled, Filled, Cancelled) of an order of any type
// removes every record of it.
// Any update of an order whose placement outcome was unknown first makes it
// a known order (confirm_unknown).
boost::asio::awaitable<void> handle_order_update(const entities::UnifiedOrderUpdate& update, ActiveOrders active_orders);
// Whether the active orders list an order known by this update: every stop
// order (waiting for its trigger or not) and every order that is not
// reduce-only; a reduce-only order other than a stop is listed only while its
// placement's outcome is unknown, so that it is asked for.
bool listed_kind(const entities::UnifiedOrderUpdate& update) noexcept;
// The records of the update's order whose state was unknown become known
// ones, taking the update's exchange order id when they have none; an update
// that ends the order (refused and put out of effect included), or shows it
// to be of a kind not listed, removes them
// instead. Answers how many records it changed or removed; at once, without
// a look, while no record of unknown state exists (UnknownState::any).
std::size_t confirm_unknown(std::vector<ActiveOrder>& orders, const entities::UnifiedOrderUpdate& update);

// The local trader's part of `update`, without waiting.
lx_core::Res<lx_core::Unit> update_local(TraderState& state, const CandleData& data, const CurrencyPair& symbol);
// The same for the market record of one pair.
lx_core::Res<lx_core::Unit> update_market(MarketData& market, const CandleData& data);
// What storing a candle answers: its failure reads "failed to update: ...".
lx_core::Res<lx_core::Unit> update_outcome(lx_core::Res<lx_core::Unit> stored);

}  // namespace orvane::trader::common
