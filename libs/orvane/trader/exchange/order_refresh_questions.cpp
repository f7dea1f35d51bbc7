// The questions about orders whose state is unknown after their cancel:
// each is asked for at the next tick until the exchange answers.

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lx_core/log/log.hpp"
#include "orvane/trader/exchange/order_refresh_shared.hpp"

namespace orvane::trader::exchange_trader {

using namespace refresh;

namespace {

constexpr const char* kTarget = "orvane::trader::exchange_trader";

// The end of a failure of the questions after cancels on `market`.
void questions_answered(Exchange market, const std::string& orders) {
  LX_WARN(kTarget, "[CANCEL] The exchange answers again for " + orders + " on " + market_text(market) +
                       ", asked for after " + (orders.starts_with("orders") ? "their cancels" : "its cancel"));
}

// The question about an order is settled: the market's failure, if this
// was the last order it concerned, has ended. An end told already leaves
// the kept-orders file (one still on its way does as it reaches the
// strategy); an order found open stays.
void settle_question(const Handles& h, const TrackedOrder& t) {
  h.questions->confirm(key_of(t));
  settle_told(h, key_of(t));
  if (auto orders = h.question_faults->settle(t.exchange, t.client_order_id))
    questions_answered(t.exchange, *orders);
}

// Where the market has no order query, its open orders tell of the order
// questioned: listed, the order is open (the cancel did not take effect);
// not listed, it has ended and leaves the active orders, and its end and
// fills reach the strategy from its stream as any order's (the list tells
// neither). False when the list could not be read (`failure` says why).
asio::awaitable<bool> ask_open_orders(const Handles& h, const UnifiedRestClient& client, const TrackedOrder& t,
                                      std::string& failure) {
  const std::string& id = t.client_order_id;
  const OrderKey key = key_of(t);
  auto open = co_await client.unified_get_open_orders(t.symbol, std::nullopt);
  if (!open) {
    failure = open.error().to_string();
    co_return false;
  }
  const bool still_open = std::any_of(open->begin(), open->end(), [&](const entities::UnifiedGetOrder& o) {
    return o.client_order_id.str() == id;
  });
  LX_INFO(kTarget, "[CANCEL] The open orders of " + t.symbol.to_string() + " on " + market_text(t.exchange) +
                       (still_open ? " list order " + id + ": its cancel did not take effect"
                                   : " no longer list order " + id +
                                         ": it has ended and leaves the active orders; its stream, where "
                                         "the market has one, tells its end and fills"));
  if (!still_open) {
    auto g = co_await h.active_orders->write();
    std::erase_if(*g, [&](const ActiveOrder& o) { return !o.state_unknown && is_order(o, key); });
  }
  settle_question(h, t);
  co_return true;
}

// One warning as the market's questions begin to fail, whatever orders
// and ticks the failure spans.
void note_failed_question(const Handles& h, const TrackedOrder& t, const std::string& subject,
                          const std::string& failure) {
  const std::string line =
      "[CANCEL] Failed to ask for " + subject + " after its cancel; asking again at each tick: " + failure;
  h.question_faults->fail(t.exchange, t.client_order_id);
  if (h.question_faults->tell(t.exchange))
    LX_WARN(kTarget, line);
  else
    LX_DEBUG(kTarget, line);
}

// Asks for one order whose state is unknown after its cancel; false once
// the run has stopped (the round ends).
asio::awaitable<bool> ask_question(const Handles& h, const TrackedOrder& t) {
  const std::string& id = t.client_order_id;
  const OrderKey key = key_of(t);
  const std::string subject = "order " + id + " on " + market_text(t.exchange);
  if (h.reports->ended(key)) {
    settle_question(h, t);
    co_return true;
  }
  bool listed = false;
  {
    auto g = co_await h.active_orders->read();
    listed = std::any_of(g->begin(), g->end(),
                         [&](const ActiveOrder& o) { return !o.state_unknown && is_order(o, key); });
  }
  const std::vector<Asked> asked{{id, t.exchange, t.symbol, listed}};
  UnifiedRestClientError failed;
  if (co_await ask_orders(h, asked, &failed) > 0) {
    settle_question(h, t);
    co_return true;
  }
  if (stopped(h)) co_return false;
  if (says_missing(failed)) {
    LX_WARN(kTarget, "[CANCEL] The exchange has no " + subject + ", asked for after its cancel; it is no longer "
                     "asked for");
    settle_question(h, t);
    co_return true;
  }
  std::string failure = failed.to_string();
  if (no_order_query(failed)) {
    auto client = co_await client_of(h.rest, t.exchange);
    if (!client) co_return true;
    if (co_await ask_open_orders(h, *client, t, failure)) co_return true;
  }
  note_failed_question(h, t, subject, failure);
  co_return true;
}

}  // namespace

// Each order whose state is unknown after its cancel is asked for by its
// order query. Where the market has none, its open orders tell: listed, the
// order is open (the cancel did not take effect); not listed, it has ended
// and leaves the active orders, and its end and fills reach the strategy
// from its stream as any order's (the list tells neither). A question that fails is asked again at the
// next tick, warned as the failure begins and as it ends.
asio::awaitable<void> ask_questions(const Handles& h) {
  for (const auto& t : h.questions->list()) {
    if (stopped(h)) co_return;
    if (!co_await ask_question(h, t)) co_return;
  }
  // A question settled elsewhere (the capacity reached) is asked no more.
  std::set<OrderKey> asked;
  for (const auto& t : h.questions->list()) asked.insert(key_of(t));
  for (const auto& [market, orders] : h.question_faults->keep_only(asked)) questions_answered(market, orders);
}

asio::awaitable<bool> question_order(const Handles& h, Exchange exchange, const std::string& id,
                                     const std::string& exchange_id) {
  std::optional<TrackedOrder> order = id.empty() ? std::nullopt : h.reports->find(OrderKey{exchange, id});
  if (!order) order = h.reports->find_by_exchange_id(exchange, exchange_id);
  if (!order) {
    auto g = co_await h.active_orders->read();
    const auto it = std::find_if(g->begin(), g->end(), [&](const ActiveOrder& o) {
      return o.exchange == exchange && ((!id.empty() && o.client_order_id == id) ||
                                        (!exchange_id.empty() && o.exchange_order_id == exchange_id));
    });
    if (it != g->end()) order = listed_order(*it);
  }
  if (!order || order->client_order_id.empty() || h.reports->ended(key_of(*order))) co_return false;
  LX_INFO(kTarget, "[CANCEL] The state of order " + order->client_order_id + " on " + market_text(exchange) +
                       " is not known after its cancel; asking the exchange for it at the next tick");
  h.questions->add(std::move(*order));
  co_return true;
}

}  // namespace orvane::trader::exchange_trader
