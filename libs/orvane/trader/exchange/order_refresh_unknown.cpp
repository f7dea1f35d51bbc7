// The refresh's first stage: the orders whose placement outcome is unknown
// are asked for, and each found one becomes a tracked order or is dropped.

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lx_core/log/log.hpp"
#include "orvane/trader/orders/common.hpp"
#include "orvane/trader/exchange/order_refresh_shared.hpp"

namespace orvane::trader::exchange_trader {

using namespace refresh;

namespace {

constexpr const char* kTarget = "orvane::trader::exchange_trader";

// What the exchange said about an order whose placement outcome is unknown.
struct Lookup {
  enum class Kind : std::uint8_t { Found, Missing, Failed } kind = Kind::Failed;
  entities::UnifiedOrderUpdate update;  // Found
  std::string failure;                  // Failed
};

Lookup failed(std::string text) { return Lookup{Lookup::Kind::Failed, {}, std::move(text)}; }

asio::awaitable<Lookup> look_up(const UnifiedRestClient& client, const ActiveOrder& kept) {
  auto answer = co_await client.unified_get_order(kept.symbol, kept.client_order_id);
  if (answer) co_return Lookup{Lookup::Kind::Found, std::move(answer).value(), {}};
  if (says_missing(answer.error())) co_return Lookup{Lookup::Kind::Missing, {}, {}};
  if (!no_order_query(answer.error())) co_return failed(answer.error().to_string());
  auto open = co_await client.unified_get_open_orders(kept.symbol, std::nullopt);
  if (!open) co_return failed(open.error().to_string());
  for (const auto& o : *open)
    if (o.client_order_id.str() == kept.client_order_id)
      co_return Lookup{Lookup::Kind::Found, open_order_update(o, kept), {}};
  co_return Lookup{Lookup::Kind::Missing, {}, {}};
}

// The order an unknown placement turned out to be, as the trader follows it.
TrackedOrder found_order(const ActiveOrder& kept, const entities::UnifiedOrderUpdate& found) {
  TrackedOrder t = listed_order(kept);
  t.exchange_order_id = found.exchange_order_id;
  t.order_type = found.order_type;
  t.time_in_force = found.time_in_force;
  t.hedge_mode = found.is_hedge_mode;
  t.filled = found.filled_size;
  return t;
}

// The end of a failure of the queries of orders whose placement outcome is
// unknown.
void answered_again(Exchange market, const std::string& orders) {
  LX_WARN(kTarget, "[REFRESH] The exchange answers again for " + orders + " on " + market_text(market) +
                       ", whose placement outcome was unknown");
}

// The orders whose placement outcome is unknown. An order made known by a
// push, or dropped, is asked for no more.
asio::awaitable<std::vector<ActiveOrder>> unknown_orders(const Handles& h) {
  std::vector<ActiveOrder> unknown;
  {
    auto g = co_await h.active_orders->read();
    for (const auto& o : *g)
      if (o.state_unknown) unknown.push_back(o);
  }
  std::set<OrderKey> asked;
  for (const auto& kept : unknown) asked.insert(key_of(kept));
  for (const auto& [market, orders] : h.failed_queries->keep_only(asked)) answered_again(market, orders);
  co_return unknown;
}

// One warning as the market's queries begin to fail, whatever orders and
// passes the failure spans.
void note_failed_lookup(const Handles& h, const ActiveOrder& kept, const std::string& market,
                        const std::string& failure) {
  const std::string line = "[REFRESH] Failed to ask for order " + kept.client_order_id + " on " + market +
                           ", whose placement outcome is unknown; asking again later: " + failure;
  h.failed_queries->fail(kept.exchange, kept.client_order_id);
  if (h.failed_queries->tell(kept.exchange))
    LX_WARN(kTarget, line);
  else
    LX_DEBUG(kTarget, line);
}

// The answer applied to the order's record among the active orders: one
// missing, ended or of a kind the list does not hold leaves them, else the
// record is confirmed as the answer has it. Whether the record was still
// of unknown outcome.
asio::awaitable<bool> apply_lookup(const Handles& h, const ActiveOrder& kept, const Lookup& found,
                                   const std::string& market) {
  const OrderKey key = key_of(kept);
  const bool missing = found.kind == Lookup::Kind::Missing;
  const auto is_it = [&](const ActiveOrder& o) { return o.state_unknown && is_order(o, key); };
  bool applied = false;
  auto g = co_await h.active_orders->write();
  if (missing || over(found.update.status) || !common::listed_kind(found.update)) {
    applied = std::erase_if(*g, is_it) > 0;
  } else {
    for (auto& o : *g) {
      if (!is_it(o)) continue;
      applied = true;
      if (found.update.status != OrderStatus::PartiallyFilled) continue;
      if (auto r = o.update_filled_quantity(found.update.remain_size); !r)
        LX_WARN(kTarget, "Active order " + o.client_order_id + " on " + market +
                             " keeps its quantity: " + r.error().to_string());
    }
    common::confirm_unknown(*g, found.update);
  }
  co_return applied;
}

// An order the exchange has: followed unless the answer ends it, and told.
// An open order's creation goes first; the answer follows unless it was
// the creation itself.
asio::awaitable<void> tell_found(const Handles& h, const ActiveOrder& kept, entities::UnifiedOrderUpdate found,
                                 const std::string& market) {
  LX_INFO(kTarget, "[REFRESH] Order " + kept.client_order_id + " on " + market +
                       ", whose placement outcome was unknown, exists with status " +
                       entities::debug_string(found.status));
  if (!over(found.status)) h.reports->track(found_order(kept, found));
  std::optional<OrderStatus> told;
  if (auto creation = untold_creation(h, found)) told = co_await tell_creation(h, std::move(*creation));
  if (told != found.status) (void)co_await h.reports->report(*h.order_update_tx, std::move(found));
}

// Asks for one order whose placement outcome is unknown; false once the
// run has stopped (the pass ends).
asio::awaitable<bool> resolve_unknown_order(const Handles& h, const ActiveOrder& kept) {
  const OrderKey key = key_of(kept);
  const std::string market = market_text(kept.exchange);
  auto client = co_await client_of(h.rest, kept.exchange);
  if (!client) {
    LX_WARN(kTarget, "[REFRESH] No REST client for " + market + " to ask for order " + kept.client_order_id);
    co_return true;
  }
  if (stopped(h)) co_return false;
  Lookup found = co_await look_up(*client, kept);
  if (found.kind == Lookup::Kind::Failed) {
    note_failed_lookup(h, kept, market, found.failure);
    co_return true;
  }
  if (auto orders = h.failed_queries->settle(kept.exchange, kept.client_order_id))
    answered_again(kept.exchange, *orders);
  const bool missing = found.kind == Lookup::Kind::Missing;
  if (missing && now_ms() - kept.created_time < h.seams.unknown_order_grace.count()) co_return true;
  // The answer is of the market asked.
  if (!missing) found.update.exchange = kept.exchange;
  const bool applied = co_await apply_lookup(h, kept, found, market);
  if (!applied) co_return true;
  if (missing) {
    h.reports->untrack(key);
    // Nothing of it is to be told: it leaves the kept-orders file.
    if (h.kept_orders) h.kept_orders->settle(key.exchange, key.id);
    LX_WARN(kTarget, "[REFRESH] Order " + kept.client_order_id + " on " + market +
                         ", whose placement outcome was unknown, does not exist on the exchange; dropping it");
    co_return true;
  }
  co_await tell_found(h, kept, std::move(found.update), market);
  co_return true;
}

}  // namespace

// Each order whose placement outcome is unknown is asked for by its client
// order id (the market's order query, or its open orders where it has none).
// A found order becomes a tracked order, or is dropped when the answer ends
// it; either way the answer goes out on the order-update channel. An order
// the exchange does not know is dropped once the grace after its placement
// has passed (a request may reach the exchange late); until then, and after
// a failed question, it is asked again on the next pass. Nothing is applied
// to a record that is no longer unknown (a push made it known meanwhile).
asio::awaitable<void> resolve_unknown_orders(const Handles& h) {
  const std::vector<ActiveOrder> unknown = co_await unknown_orders(h);
  std::set<OrderKey> asked;
  for (const auto& kept : unknown) {
    if (!asked.insert(key_of(kept)).second) continue;
    const bool going = co_await resolve_unknown_order(h, kept);
    if (!going) co_return;
  }
}

}  // namespace orvane::trader::exchange_trader
