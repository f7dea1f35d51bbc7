// The exchange trader's refresh: the take-over of the account's open orders,
// the questions about orders whose placement outcome is unknown, and the
// asking of every order the trader follows.

#include "orvane/trader/order_refresh.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lx_core/fmt/number.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/utils/time.hpp"
#include "orvane/trader/common.hpp"

namespace orvane::trader::exchange_trader {

namespace asio = boost::asio;
using entities::OrderStatus;
using entities::OrderType;
using Kind = entities::OrderType::Kind;
using namespace std::chrono_literals;
using lx_core::domain::exchanges::UnifiedRestClientError;

namespace {

constexpr const char* kTarget = "orvane::trader::exchange_trader";


// What the exchange said about an order whose placement outcome is unknown.
struct Lookup {
  enum class Kind : std::uint8_t { Found, Missing, Failed } kind = Kind::Failed;
  entities::UnifiedOrderUpdate update;  // Found
  std::string failure;                  // Failed
};

Lookup failed(std::string text) { return Lookup{Lookup::Kind::Failed, {}, std::move(text)}; }

// An order of the open-order list as an update stamped now (the list gives
// no creation time): nothing filled as far as the list tells, its kind
// `fallback` where the list names none.
entities::UnifiedOrderUpdate listed_update(const entities::UnifiedGetOrder& o, const CurrencyPair& symbol,
                                           Exchange exchange, entities::OrderSide side, OrderType fallback) {
  entities::UnifiedOrderUpdate u;
  u.symbol = symbol;
  u.exchange = exchange;
  u.order_type = o.order_type.value_or(fallback);
  u.side = side;
  u.time_in_force = o.time_in_force.value_or(entities::TimeInForce::GTC);
  u.exchange_order_id = o.exchange_order_id.str();
  u.order_time = lx_core::utils::time::UtcDateTime(std::chrono::milliseconds(now_ms()));
  u.updated_time = u.order_time;
  u.size = o.quantity;
  u.remain_size = o.quantity;
  u.price = o.price;
  return u;
}

// An open order of the list as an update: open, nothing filled as far as the
// list tells.
entities::UnifiedOrderUpdate open_order_update(const entities::UnifiedGetOrder& o, const ActiveOrder& kept) {
  entities::UnifiedOrderUpdate u =
      listed_update(o, kept.symbol, kept.exchange, o.side.value_or(kept.params.side), OrderType(Kind::Limit));
  u.client_order_id = kept.client_order_id;
  u.status = OrderStatus::Created;
  u.is_reduce_only = o.reduce_only.value_or(kept.params.reduce_only);
  return u;
}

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

}  // namespace

TrackedOrder listed_order(const ActiveOrder& o) {
  TrackedOrder t;
  t.client_order_id = o.client_order_id;
  t.exchange_order_id = o.exchange_order_id;
  t.exchange = o.exchange;
  t.symbol = o.symbol;
  t.order_type = OrderType(o.params.price > 0.0 ? Kind::Limit : Kind::Market);
  t.side = o.params.side;
  t.size = o.params.quantity;
  t.price = o.params.price;
  t.reduce_only = o.params.reduce_only;
  t.placed_ms = o.created_time;
  return t;
}

namespace {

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

// The creation of an order the exchange says is open, as the stream reports
// a new order of its kind: nothing filled and its whole size left, at the
// order's own price; a stop order not triggered yet rests as Untriggered.
entities::UnifiedOrderUpdate creation_of(const entities::UnifiedOrderUpdate& found, const TrackedOrder& order) {
  entities::UnifiedOrderUpdate u = found;
  u.status = found.status == OrderStatus::Untriggered ? OrderStatus::Untriggered : OrderStatus::Created;
  if (!(u.size > 0.0)) u.size = order.size;
  u.filled_size = 0.0;
  u.remain_size = u.size;
  // Once the order has fills, the answer's price is their average.
  if (found.filled_size > 0.0 && order.price > 0.0) u.price = order.price;
  u.updated_time = u.order_time;
  return u;
}

// The creation still to be told of an order the exchange says is open: one
// the trader follows of which nothing was reported (its pushes came before
// the stream could take them).
std::optional<entities::UnifiedOrderUpdate> untold_creation(const Handles& h, const entities::UnifiedOrderUpdate& found) {
  if (over(found.status)) return std::nullopt;
  const auto order = h.reports->awaiting_creation(key_ref(found));
  if (!order) return std::nullopt;
  return creation_of(found, *order);
}

// Reports the creation, unless something of its order was reported
// meanwhile; the status it went out with.
asio::awaitable<std::optional<OrderStatus>> tell_creation(const Handles& h, entities::UnifiedOrderUpdate creation) {
  const OrderStatus status = creation.status;
  const std::string line = "[REFRESH] Order " + creation.client_order_id + " on " + market_text(creation.exchange) +
                           " is open; reporting its creation, which no push carried";
  if (!co_await h.reports->report_creation(*h.order_update_tx, std::move(creation))) co_return std::nullopt;
  LX_INFO(kTarget, line);
  co_return status;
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

namespace {

// An order the refresh asks for.
struct Asked {
  std::string client_order_id;
  Exchange exchange;
  CurrencyPair symbol;
  bool listed = false;  // among the active orders
};

// Whether the answer shows a stop fired (or ended) that was last reported
// waiting for its trigger: its trigger was missed.
bool fired_unseen(const Handles& h, const entities::UnifiedOrderUpdate& answer) {
  return answer.status != OrderStatus::Untriggered && answer.status != OrderStatus::Rejected &&
         answer.status != OrderStatus::Deactivated && h.reports->awaiting_trigger(key_ref(answer));
}

// The trigger of a stop found fired whose trigger was not reported: told
// before what the order became, with nothing filled yet. A stop cancelled
// before its trigger had none.
std::optional<entities::UnifiedOrderUpdate> trigger_of(const Handles& h, const entities::UnifiedOrderUpdate& answer) {
  if (!fired_unseen(h, answer) || (answer.status == OrderStatus::Cancelled && !(answer.filled_size > 0.0)))
    return std::nullopt;
  entities::UnifiedOrderUpdate u = answer;
  u.status = OrderStatus::Triggered;
  u.filled_size = 0.0;
  u.remain_size = u.size;
  // A stop-market is told at its trigger price, as its stream tells it; a
  // stop-limit at its limit. Once the order has fills, the answer's price is
  // their average, so the price is the order's own.
  const auto followed = h.reports->find(key_ref(answer));
  const entities::OrderType& type = followed ? followed->order_type : answer.order_type;
  const bool limit = followed && (type.kind() == Kind::StopLimit || type.kind() == Kind::Limit);
  if (limit) {
    if (answer.filled_size > 0.0) u.price = followed->price;
  } else if (type.has_trigger()) {
    u.price = type.trigger_price();
  } else if (answer.filled_size > 0.0) {
    u.price = 0.0;
  }
  return u;
}

// What the refresh found of an order that no push had told: its trigger,
// a fill or its end. The refresh tells nothing of why no push told it (the
// stream was down, or not subscribed yet; the run was not going, for an
// order an earlier run kept).
std::string found_line(const entities::UnifiedOrderUpdate& update, bool kept_before) {
  const std::string order = "Order " + update.client_order_id + " on " + market_text(update.exchange);
  if (update.status == OrderStatus::Triggered)
    return "[REFRESH] Stop order " + update.client_order_id + " on " + market_text(update.exchange) +
           " has fired, which no push told";
  // A stop found fired, resting as the limit order it became.
  if (update.status == OrderStatus::Created)
    return "[REFRESH] " + order + " rests as its limit order since its trigger, which no push told";
  if (!over(update.status))
    return "[REFRESH] " + order + " was partly filled, which no push told; " +
           lx_core::fmt::f64_display(update.remain_size) + " left";
  const std::string end = entities::debug_string(update.status) + ", " +
                          lx_core::fmt::f64_display(update.filled_size) + " filled";
  if (kept_before)
    return "[REFRESH] " + order + ", kept by an earlier run that had not seen it end, ended (" + end +
           ") before this run followed it";
  return "[REFRESH] " + order + " has ended (" + end + "), which no push told";
}

// The end of a failure of the refresh's order queries on `market`.
void refresh_answered(Exchange market, const std::string& orders) {
  LX_WARN(kTarget, "[REFRESH] The exchange answers again for " + orders + " on " + market_text(market));
}

// Every active order whose placement outcome is known, then every other
// order the trader follows, once each.
asio::awaitable<std::vector<Asked>> orders_to_ask(const Handles& h) {
  std::vector<Asked> out;
  std::set<OrderKey> seen;
  std::set<OrderKey> unknown;  // asked for by resolve_unknown_orders
  {
    auto g = co_await h.active_orders->read();
    for (const auto& o : *g)
      if (o.state_unknown) unknown.insert(key_of(o));
    for (const auto& o : *g) {
      if (o.client_order_id.empty()) continue;
      OrderKey key = key_of(o);
      if (!unknown.contains(key) && seen.insert(key).second)
        out.push_back({o.client_order_id, o.exchange, o.symbol, true});
    }
  }
  for (const auto& t : h.reports->tracked()) {
    OrderKey key = key_of(t);
    if (!unknown.contains(key) && seen.insert(key).second)
      out.push_back({t.client_order_id, t.exchange, t.symbol, false});
  }
  for (const auto& t : h.unconfirmed->list())
    if (seen.insert(key_of(t)).second) out.push_back({t.client_order_id, t.exchange, t.symbol, false});
  for (const auto& t : h.questions->list())
    if (seen.insert(key_of(t)).second) out.push_back({t.client_order_id, t.exchange, t.symbol, false});
  co_return out;
}

// An open order of the account that the trader does not know, as the
// exchange holds it: its listing, and its record from the order query where
// the market has one (its creation time and state; the listing when the
// query fails).
struct Found {
  entities::UnifiedGetOrder listed;
  entities::UnifiedOrderUpdate record;
  // The order query could not be asked (its record is the listing's): the
  // order is asked for at the following ticks, for the fill it may have.
  bool unread = false;
};

asio::awaitable<bool> take_over(const Handles& h, Exchange exchange, const CurrencyPair& pair, const Found& found,
                                const char* how);

// An order an earlier run kept for this one (it had not seen it end), found
// open by its order query: this run follows it from now on as one it took
// over, its creation told unless it was; it stays in the kept-orders file
// until its end has reached the strategy.
asio::awaitable<void> follow_carried(const Handles& h, const CurrencyPair& pair, entities::UnifiedOrderUpdate record) {
  const OrderKey key = key_of(record);
  entities::UnifiedGetOrder listed;
  listed.exchange_order_id = entities::ExchangeOrderId(record.exchange_order_id);
  listed.client_order_id = entities::ClientOrderId(record.client_order_id);
  listed.order_type = record.order_type;
  listed.price = record.price;
  listed.quantity = record.size;
  listed.side = record.side;
  listed.reduce_only = record.is_reduce_only;
  listed.time_in_force = record.time_in_force;
  listed.exchange = record.exchange;
  const Found found{std::move(listed), std::move(record), false};
  // Built apart from the co_await: GCC 12 mishandles temporaries inside a
  // co_await expression.
  auto taking =
      take_over(h, key.exchange, pair, found, "was kept by an earlier run that did not see it end, and is open");
  (void)co_await std::move(taking);
  // Followed now (by this take-over or another), or its end told meanwhile.
  if (h.unconfirmed->carried(key)) h.unconfirmed->confirm(key);
}

// Ends and partial fills the exchange answered, each with whether the
// active orders list it and whether an earlier run kept it for this one.
struct Answer {
  entities::UnifiedOrderUpdate update;
  bool listed = false;
  bool kept_before = false;
};

// What a round of order questions gathered.
struct Answers {
  std::size_t answered = 0;  // the orders the exchange answered for
  std::vector<Answer> answers;
  std::vector<std::pair<entities::UnifiedOrderUpdate, CurrencyPair>> carried_open;  // follow_carried's
  // Unconfirmed ends the exchange answered: each leaves the kept-orders file
  // as its end reaches the strategy, or now where nothing new of it is
  // told (its end was told as it is).
  std::set<OrderKey> confirmed;
};

// What of the answers goes out to the strategy, in order.
struct News {
  entities::UnifiedOrderUpdate update;
  bool creation = false;
  bool kept_before = false;
};

// A question about `order` the exchange did not answer. A cancelled order
// whose end was not confirmed and that the exchange does not know (any
// more) is let go: nothing more is to be learned of it. Any other failure
// is handed to `failed`, or warned once as the market's queries begin to
// fail, whatever orders and passes the failure spans.
void question_failed(const Handles& h, const Asked& order, const UnifiedRestClientError& error,
                     UnifiedRestClientError* failed) {
  // Until its end is told, the task learning it (this run's own order)
  // says so.
  const OrderKey key = key_of(order);
  const bool carried = h.unconfirmed->carried(key);
  if (says_missing(error) && (h.reports->ended(key) || !h.reports->placed_here(key)) &&
      h.unconfirmed->confirm(key)) {
    if (h.kept_orders) h.kept_orders->settle(key.exchange, key.id);
    LX_WARN(kTarget, "[REFRESH] " + market_text(order.exchange) + " has no order " + order.client_order_id +
                         (carried ? ", which an earlier run kept for this one as it had not seen its end"
                                  : ", whose end after its cancel was not confirmed") +
                         "; it is no longer asked for");
    return;
  }
  if (failed != nullptr) {
    *failed = error;
    return;
  }
  const std::string line = "[REFRESH] Failed to query order " + order.client_order_id + " on " +
                           market_text(order.exchange) + ", keeping it: " + error.to_string();
  h.refresh_faults->fail(order.exchange, order.client_order_id);
  if (h.refresh_faults->tell(order.exchange))
    LX_WARN(kTarget, line);
  else
    LX_DEBUG(kTarget, line);
}

// Sorts the exchange's answer for `order` into `out`: an order an earlier
// run kept that is still open is to be followed, an end, a fill, a creation
// still to tell or a trigger missed is to be judged against the active
// orders; anything else is no news.
void take_answer(const Handles& h, const Asked& order, entities::UnifiedOrderUpdate answer,
                 UnifiedRestClientError* failed, Answers& out) {
  if (failed == nullptr)
    if (auto asked = h.refresh_faults->settle(order.exchange, order.client_order_id))
      refresh_answered(order.exchange, *asked);
  ++out.answered;
  // The answer is of the market asked.
  answer.exchange = order.exchange;
  const OrderKey key = key_of(order);
  const bool kept_before = h.unconfirmed->carried(key);
  // The exchange's end of a cancelled order whose end was not confirmed.
  if (ends_order(answer.status) && h.unconfirmed->confirm(key)) out.confirmed.insert(key);
  if (!over(answer.status) && kept_before && !h.reports->ended(key)) {
    out.carried_open.emplace_back(std::move(answer), order.symbol);
    return;
  }
  if (over(answer.status) || answer.status == OrderStatus::PartiallyFilled || h.reports->awaiting_creation(key) ||
      fired_unseen(h, answer))
    out.answers.push_back({std::move(answer), order.listed, kept_before});
}

// The answers judged against the active orders as they are now (a push may
// have ended an order or taken its fill as far meanwhile, and then its
// answer is no news): an end leaves the list, a fill sets the remaining
// size as a push would, a missed trigger or an untold creation goes first.
asio::awaitable<std::vector<News>> news_of(const Handles& h, std::vector<Answer>& answers) {
  std::vector<News> news;
  auto g = co_await h.active_orders->write();
  for (auto& [update, listed, kept_before] : answers) {
    // An earlier order of an id placed again is not the order listed now.
    const auto is_it = [&](const ActiveOrder& o) { return !o.state_unknown && common::same_order(o, update); };
    if (auto trigger = trigger_of(h, update)) news.push_back({std::move(*trigger)});
    if (over(update.status)) {
      std::erase_if(*g, is_it);
      news.push_back({std::move(update), false, kept_before});
      continue;
    }
    // A stop found fired, resting as the order it became.
    if (update.status == OrderStatus::Created && !news.empty() &&
        news.back().update.status == OrderStatus::Triggered &&
        news.back().update.client_order_id == update.client_order_id &&
        news.back().update.exchange == update.exchange) {
      news.push_back({std::move(update)});
      continue;
    }
    if (auto creation = untold_creation(h, update)) news.push_back({std::move(*creation), true});
    if (update.status != OrderStatus::PartiallyFilled) continue;
    bool grew = !listed;
    for (auto& o : *g) {
      if (!is_it(o) || !(update.remain_size < o.params.quantity) ||
          OrderReports::same_size(update.remain_size, o.params.quantity))
        continue;
      if (auto r = o.update_filled_quantity(update.remain_size); !r) {
        LX_WARN(kTarget, "Active order " + o.client_order_id + " on " + market_text(update.exchange) +
                             " keeps its quantity: " + r.error().to_string());
        continue;
      }
      o.updated_time = now_ms();
      grew = true;
    }
    if (grew) news.push_back({std::move(update)});
  }
  co_return news;
}

// Sends each piece of news once on the order-update channel; an end told
// already goes out only as its correction, which says so. An end that goes
// out leaves `confirmed`: it leaves the kept-orders file as it reaches the
// strategy.
asio::awaitable<void> tell_news(const Handles& h, std::vector<News> news, std::set<OrderKey>& confirmed) {
  for (auto& [update, creation, kept_before] : news) {
    if (creation) {
      (void)co_await tell_creation(h, std::move(update));
      continue;
    }
    const OrderKey key = key_of(update);
    const std::optional<std::string> line =
        h.reports->ended(key) ? std::nullopt : std::optional<std::string>(found_line(update, kept_before));
    if (co_await h.reports->report(*h.order_update_tx, std::move(update))) {
      if (line) LX_INFO(kTarget, *line);
      confirmed.erase(key);
    }
  }
}

// Asks the exchange for each of `orders` on its own market, holding no lock
// while it waits. An order that has ended, or that the exchange refused or
// put out of effect (Rejected, Deactivated), is dropped; an active order
// still open with less left than the trader knows has its remaining size
// set, as a push would. Either answer goes out once on the order-update
// channel, so the strategy learns of an end or a fill whose event was
// missed; an answer with nothing new, or one a push has reported
// meanwhile, goes out not at all. An open order the trader follows of which
// nothing was reported has its creation go out first. Answers how many of
// the orders the exchange answered for. A failed question is warned, or
// handed to `failed`.
asio::awaitable<std::size_t> ask_orders(const Handles& h, const std::vector<Asked>& orders,
                                        UnifiedRestClientError* failed = nullptr) {
  Answers got;
  for (const auto& order : orders) {
    auto client = co_await client_of(h.rest, order.exchange);
    if (!client) {
      LX_WARN(kTarget, "[REFRESH] No REST client for " + market_text(order.exchange) + "; keeping order " +
                           order.client_order_id);
      continue;
    }
    if (stopped(h)) co_return got.answered;
    auto answer = co_await client->unified_get_order(order.symbol, order.client_order_id);
    if (!answer)
      question_failed(h, order, answer.error(), failed);
    else
      take_answer(h, order, std::move(answer).value(), failed, got);
  }
  for (auto& [record, pair] : got.carried_open) {
    auto following = follow_carried(h, pair, std::move(record));
    co_await std::move(following);
  }
  if (!got.answers.empty()) {
    // Built apart from the co_await: GCC 12 mishandles temporaries inside a
    // co_await expression.
    auto judging = news_of(h, got.answers);
    std::vector<News> news = co_await std::move(judging);
    auto telling = tell_news(h, std::move(news), got.confirmed);
    co_await std::move(telling);
  }
  for (const auto& key : got.confirmed) settle_told(h, key);
  co_return got.answered;
}


// Whether an open order of the list is one to take over: the run does not
// list it among its active orders, has not told its end, and did not place
// it (its own placement in flight joins the active orders once answered).
// An order the run heard of only from its stream (a fill pushed before the
// list was read) is taken over too.
bool to_take_over(const Handles& h, const OrderKey& order, const std::set<std::string>& active) {
  return !order.id.empty() && !active.contains(order.id) && !h.reports->ended(order) &&
         !h.reports->placed_here(order);
}

// The client order ids of the market's active orders.
asio::awaitable<std::set<std::string>> active_ids(const Handles& h, Exchange market) {
  std::set<std::string> out;
  auto g = co_await h.active_orders->read();
  for (const auto& o : *g)
    if (o.exchange == market && !o.client_order_id.empty()) out.insert(o.client_order_id);
  co_return out;
}

// An exchange's closing order of a take-profit or stop-loss (reduce-only,
// without a client order id) that is open.
bool closing_order(const entities::UnifiedGetOrder& o) {
  return o.client_order_id.str().empty() && o.reduce_only.value_or(false) && !o.exchange_order_id.str().empty() &&
         o.side.has_value();
}

// Takes over an exchange's closing order that the active orders do not
// list: it joins them and its wait for the trigger is reported once, at its
// trigger price.
asio::awaitable<bool> take_over_closing(const Handles& h, Exchange exchange, const CurrencyPair& pair,
                                        const entities::UnifiedGetOrder& o) {
  entities::UnifiedOrderUpdate u = listed_update(o, pair, exchange, *o.side, OrderType(Kind::Market));
  u.is_reduce_only = true;
  u.status = OrderStatus::Untriggered;
  {
    auto g = co_await h.active_orders->write();
    if (std::any_of(g->begin(), g->end(), [&](const ActiveOrder& a) { return common::same_order(a, u); }))
      co_return false;
    g->push_back(ActiveOrder::new_(pair, exchange, u.side, u.size, u.price, std::nullopt, std::nullopt, true, "",
                                   u.exchange_order_id));
  }
  LX_INFO(kTarget, "[REFRESH] Closing order " + u.exchange_order_id + " of " + pair.to_string() + " on " +
                       market_text(exchange) + " was open on the account when the run started; taking it over");
  (void)co_await h.reports->report(*h.order_update_tx, std::move(u));
  co_return true;
}

// An order taken over as the trader holds it: its record among the active
// orders, the order followed, and its creation as told, all stamped with the
// exchange's creation time (a record without a price has the listing's).
struct TakenOverOrder {
  ActiveOrder kept;
  TrackedOrder followed;
  entities::UnifiedOrderUpdate creation;
  bool partly_filled = false;  // the fill it had goes out after its creation
};

TakenOverOrder taken_over_order(Exchange exchange, const CurrencyPair& pair, const Found& found) {
  const entities::UnifiedGetOrder& o = found.listed;
  const std::string id = o.client_order_id.str();
  TakenOverOrder out{ActiveOrder::new_(pair, exchange, *o.side, o.quantity, o.price, std::nullopt, std::nullopt,
                                       o.reduce_only.value_or(false), id, o.exchange_order_id.str()),
                     {}, {}, false};
  ActiveOrder& kept = out.kept;
  TrackedOrder& followed = out.followed;
  followed = listed_order(kept);
  if (o.order_type) followed.order_type = *o.order_type;
  entities::UnifiedOrderUpdate& creation = out.creation;
  creation = creation_of(found.record, followed);
  if (!(creation.price > 0.0) && o.price > 0.0) creation.price = o.price;
  const std::int64_t created = creation.order_time.time_since_epoch().count();
  kept.created_time = created;
  kept.updated_time = created;
  kept.params.price = creation.price;
  followed.placed_ms = created;
  followed.price = creation.price;
  // The fill it had goes out after its creation, as the exchange holds it.
  out.partly_filled = found.record.status == OrderStatus::PartiallyFilled && found.record.filled_size > 0.0;
  if (out.partly_filled) {
    if (auto r = kept.update_filled_quantity(found.record.remain_size); !r)
      LX_WARN(kTarget, "Active order " + id + " on " + market_text(exchange) +
                           " keeps its quantity: " + r.error().to_string());
  }
  return out;
}

// The order joins the active orders; false when its end was told meanwhile
// (then it is open no more) or they hold it already.
asio::awaitable<bool> join_active_orders(const Handles& h, const OrderKey& key, const ActiveOrder& kept) {
  auto g = co_await h.active_orders->write();
  if (h.reports->ended(key) ||
      std::any_of(g->begin(), g->end(), [&](const ActiveOrder& a) { return is_order(a, key); }))
    co_return false;
  g->push_back(kept);
  co_return true;
}

// The creation of an order taken over goes out. A stop that fired before
// the take-over (its record keeps the stop's kind) rests as the order it
// became: its wait and its trigger go out first, then what it became, as
// its stream tells a stop that fires (a resting limit as Created; a fill
// after its trigger directly). Once it has fills the record's price is
// their average, not its limit: it then waits and fires at its trigger
// price.
asio::awaitable<void> tell_taken_over(const Handles& h, const OrderKey& key, const Found& found,
                                      entities::UnifiedOrderUpdate creation) {
  if (!(found.record.order_type.has_trigger() && found.record.status != OrderStatus::Untriggered)) {
    (void)co_await tell_creation(h, std::move(creation));
    co_return;
  }
  entities::UnifiedOrderUpdate wait = creation;
  wait.status = OrderStatus::Untriggered;
  if (wait.order_type.kind() == Kind::StopMarket || found.record.filled_size > 0.0)
    wait.price = wait.order_type.trigger_price();
  entities::UnifiedOrderUpdate trigger = wait;
  trigger.status = OrderStatus::Triggered;
  trigger.updated_time = found.record.updated_time;
  const std::optional<OrderStatus> told = co_await tell_creation(h, std::move(wait));
  if (!told) co_return;
  LX_INFO(kTarget, "[REFRESH] Stop order " + key.id + " on " + market_text(key.exchange) +
                       " had fired before the run took it over");
  (void)co_await h.reports->report(*h.order_update_tx, std::move(trigger));
  if (found.record.status == OrderStatus::Created)
    (void)co_await h.reports->report(*h.order_update_tx, std::move(creation));
}

// Takes over an open order of the account that the run did not place and
// does not list among its active orders: it joins them and is followed as
// the trader's own, its creation (Untriggered for a stop waiting for its
// trigger) is reported once, stamped with the exchange's creation time, and
// then the fill it had, as the exchange holds it; what its stream told
// before is not told again. An order whose record could not be read is
// asked for at the next ticks. False when it was taken over already.
asio::awaitable<bool> take_over(const Handles& h, Exchange exchange, const CurrencyPair& pair, const Found& found,
                                const char* how) {
  const entities::UnifiedGetOrder& o = found.listed;
  const std::string id = o.client_order_id.str();
  const OrderKey key{exchange, id};
  if (closing_order(o)) co_return co_await take_over_closing(h, exchange, pair, o);
  if (!o.side || !to_take_over(h, key, co_await active_ids(h, exchange))) co_return false;
  TakenOverOrder taken = taken_over_order(exchange, pair, found);
  const bool joined = co_await join_active_orders(h, key, taken.kept);
  if (!joined) co_return false;
  h.reports->claim(key);
  h.reports->track(taken.followed);
  // Followed from now on, in the kept-orders file until its end has reached
  // the strategy (an order an earlier run kept for this one is asked for as
  // one taken over).
  (void)keep_followed(h, taken.followed);
  if (h.unconfirmed->carried(key)) h.unconfirmed->confirm(key);
  LX_INFO(kTarget, "[REFRESH] Order " + id + " on " + market_text(exchange) + " " + std::string(how) +
                       "; taking it over");
  co_await tell_taken_over(h, key, found, std::move(taken.creation));
  if (taken.partly_filled && co_await h.reports->report(*h.order_update_tx, found.record))
    LX_INFO(kTarget, "[REFRESH] Order " + id + " on " + market_text(exchange) + " was taken over partly filled; " +
                         lx_core::fmt::f64_display(found.record.remain_size) + " left");
  if (found.unread) h.unread->add(taken.followed);
  co_return true;
}

// The pair's open orders that the trader does not know, oldest first, each
// with its record. Nothing when the list could not be read.
asio::awaitable<std::optional<std::vector<Found>>> unknown_open_orders(const Handles& h,
                                                                       const UnifiedRestClient& client,
                                                                       Exchange market, const CurrencyPair& pair,
                                                                       std::string& failure) {
  auto listed = co_await client.unified_get_open_orders(pair, std::nullopt);
  if (!listed) {
    failure = listed.error().to_string();
    co_return std::nullopt;
  }
  std::vector<Found> out;
  std::vector<Found> closing;  // taken over after the others
  const std::set<std::string> active = co_await active_ids(h, market);
  for (const auto& o : *listed) {
    const std::string id = o.client_order_id.str();
    if (closing_order(o)) {
      closing.push_back({o, {}});
      continue;
    }
    if (!o.side || !to_take_over(h, OrderKey{market, id}, active)) continue;
    if (stopped(h)) co_return std::nullopt;
    ActiveOrder kept = ActiveOrder::new_(pair, market, *o.side, o.quantity, o.price, std::nullopt, std::nullopt,
                                         o.reduce_only.value_or(false), id, o.exchange_order_id.str());
    entities::UnifiedOrderUpdate record = open_order_update(o, kept);
    if (o.order_type) record.order_type = *o.order_type;
    auto asked = co_await client.unified_get_order(pair, id);
    bool unread = false;
    if (asked && !over(asked->status)) {
      record = std::move(asked).value();
      record.exchange = market;
    } else if (asked) {
      unread = true;  // ended since it was listed: the next tick tells its end
    } else if (!no_order_query(asked.error())) {
      unread = true;
      LX_DEBUG(kTarget, "[REFRESH] Could not ask for open order " + id + " on " + market_text(market) +
                            "; taking it over as listed and asking again at the next tick: " +
                            asked.error().to_string());
    }
    out.push_back({o, std::move(record), unread});
  }
  // The list's own order, oldest first: Bybit lists the newest first,
  // Binance the oldest. Orders whose records were read then go by the
  // exchange's creation time, those of one moment keeping the list's order;
  // an order whose record could not be read has no creation time (its
  // record is stamped as it was listed), so the list's order stands then.
  const bool newest_first = market != Exchange::BinanceSpot && market != Exchange::BinanceLinear &&
                            market != Exchange::BinanceInverse && market != Exchange::BinanceOption;
  if (newest_first) {
    std::reverse(out.begin(), out.end());
    std::reverse(closing.begin(), closing.end());
  }
  if (std::none_of(out.begin(), out.end(), [](const Found& f) { return f.unread; }))
    std::stable_sort(out.begin(), out.end(), [](const Found& a, const Found& b) {
      return a.record.order_time < b.record.order_time;
    });
  for (auto& c : closing) out.push_back(std::move(c));
  co_return out;
}

// Counts the take-over under way in `taken` for as long as it lives.
struct TakeOverRunning {
  Handles::TakenOver& taken;
  explicit TakeOverRunning(Handles::TakenOver& t) : taken(t) {
    std::lock_guard g(taken.mu);
    ++taken.running;
  }
  ~TakeOverRunning() {
    std::lock_guard g(taken.mu);
    --taken.running;
  }
};

// The markets with an order stream whose open orders are not taken over yet.
asio::awaitable<std::vector<Exchange>> markets_to_take_over(const Handles& h) {
  std::vector<Exchange> markets;
  auto ws = co_await h.ws_connections->read();
  std::lock_guard g(h.taken_over->mu);
  for (const auto& [market, stream] : *ws)
    if (!h.taken_over->markets.contains(market)) markets.push_back(market);
  co_return markets;
}

// The run's pairs on `market`, which counts as tried from now on.
asio::awaitable<std::vector<CurrencyPair>> pairs_to_take_over(const Handles& h, Exchange market) {
  {
    std::lock_guard g(h.taken_over->mu);
    h.taken_over->tried.insert(market);
  }
  std::vector<CurrencyPair> pairs;
  auto g = co_await h.state->read();
  const auto it = g->find(market);
  if (it != g->end()) pairs = it->second.symbols;
  co_return pairs;
}

// One market's pass over its pairs: whether every list read, and the first
// failure when one did not.
struct MarketListing {
  Exchange market;
  const UnifiedRestClient& client;
  bool read = true;
  std::string failure;
};

// Takes over the unknown open orders of `pair` (nothing when they were taken
// over already); a list that does not read leaves the pair to the next try.
// False once the trader has stopped.
asio::awaitable<bool> take_over_pair(const Handles& h, MarketListing& listing, const CurrencyPair& pair) {
  const std::pair<Exchange, std::string> key{listing.market, pair.to_string()};
  {
    std::lock_guard g(h.taken_over->mu);
    if (h.taken_over->pairs.contains(key)) co_return true;
  }
  if (stopped(h)) co_return false;
  std::string failed;
  auto found = co_await unknown_open_orders(h, listing.client, listing.market, pair, failed);
  if (!found && stopped(h)) co_return false;
  if (!found) {
    if (listing.read) listing.failure = std::move(failed);
    listing.read = false;
    std::lock_guard g(h.taken_over->mu);
    h.taken_over->failing_pairs[listing.market].insert(pair.to_string());
    co_return true;
  }
  {
    std::lock_guard g(h.taken_over->mu);
    h.taken_over->pairs.insert(key);
  }
  for (const auto& o : *found)
    (void)co_await take_over(h, listing.market, pair, o, "was open on the account when the run started");
  co_return true;
}

// One fault per market, told as it begins and as it ends, whatever pairs,
// errors and passes it spans; a market whose every list read is done.
void end_market_pass(const Handles& h, const MarketListing& listing) {
  const Exchange market = listing.market;
  {
    std::lock_guard g(h.taken_over->mu);
    std::string pairs_named;
    for (const auto& p : h.taken_over->failing_pairs[market]) pairs_named += (pairs_named.empty() ? "" : ", ") + p;
    const std::string subject = pairs_named + " on " + market_text(market);
    std::optional<std::string> fault;
    if (!listing.read)
      fault = "[REFRESH] Failed to list the open orders of " + subject +
              " to take them over; trying again at each tick until it succeeds: " + listing.failure;
    h.taken_over->failures[market].note_kind(kTarget, std::move(fault),
                                             "[REFRESH] The open orders of " + subject + " are listed again");
    if (listing.read) h.taken_over->failing_pairs.erase(market);
  }
  if (listing.read) {
    std::lock_guard g(h.taken_over->mu);
    h.taken_over->markets.insert(market);
  }
}

}  // namespace

// Once per market and pair with an order stream: the account's open orders
// of the run's pairs there that the trader does not know (an earlier run's,
// placed by hand) are taken over, oldest first, so that the strategy
// follows them as its own. A pair whose list could not be read is tried
// again by the next pass and the next tick, until it reads; the failure is
// warned as it begins and as it ends.
asio::awaitable<void> take_over_open_orders(const Handles& h) {
  const TakeOverRunning running(*h.taken_over);
  const std::vector<Exchange> markets = co_await markets_to_take_over(h);
  for (const Exchange market : markets) {
    const std::vector<CurrencyPair> pairs = co_await pairs_to_take_over(h, market);
    auto client = co_await client_of(h.rest, market);
    if (!client) continue;
    MarketListing listing{market, *client};
    for (const auto& pair : pairs)
      if (!co_await take_over_pair(h, listing, pair)) co_return;
    end_market_pass(h, listing);
  }
}

// Each order taken over as listed, its record unread, is asked for until
// the exchange answers: its fill, or its end, goes out as a refresh pass's
// answer would.
asio::awaitable<void> ask_taken_over(const Handles& h) {
  for (const auto& t : h.unread->list()) {
    if (stopped(h)) co_return;
    const OrderKey key = key_of(t);
    bool listed = false;
    {
      auto g = co_await h.active_orders->read();
      listed = std::any_of(g->begin(), g->end(),
                           [&](const ActiveOrder& o) { return !o.state_unknown && is_order(o, key); });
    }
    const std::vector<Asked> asked{{t.client_order_id, t.exchange, t.symbol, listed}};
    UnifiedRestClientError failed;
    if (co_await ask_orders(h, asked, &failed) > 0 ||
        h.reports->ended(key)) {
      h.unread->confirm(key);
      continue;
    }
    LX_DEBUG(kTarget, "[REFRESH] Could not ask for taken-over order " + t.client_order_id + " on " +
                          market_text(t.exchange) + "; asking again at the next tick: " + failed.to_string());
  }
}

asio::awaitable<bool> take_over_pending(const Handles& h) {
  if (!h.seams.take_over_open_orders) co_return false;
  auto ws = co_await h.ws_connections->read();
  std::lock_guard g(h.taken_over->mu);
  if (h.taken_over->running > 0) co_return false;  // the one under way reads what it can
  for (const auto& [market, stream] : *ws)
    if (h.taken_over->tried.contains(market) && !h.taken_over->markets.contains(market)) co_return true;
  co_return false;
}

namespace {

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
    const std::string& id = t.client_order_id;
    const OrderKey key = key_of(t);
    const std::string subject = "order " + id + " on " + market_text(t.exchange);
    if (h.reports->ended(key)) {
      settle_question(h, t);
      continue;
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
      continue;
    }
    if (stopped(h)) co_return;
    if (says_missing(failed)) {
      LX_WARN(kTarget, "[CANCEL] The exchange has no " + subject + ", asked for after its cancel; it is no longer "
                       "asked for");
      settle_question(h, t);
      continue;
    }
    std::string failure = failed.to_string();
    if (no_order_query(failed)) {
      auto client = co_await client_of(h.rest, t.exchange);
      if (!client) continue;
      auto open = co_await client->unified_get_open_orders(t.symbol, std::nullopt);
      if (open) {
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
        continue;
      }
      failure = open.error().to_string();
    }
    // One warning as the market's questions begin to fail, whatever orders
    // and ticks the failure spans.
    const std::string line =
        "[CANCEL] Failed to ask for " + subject + " after its cancel; asking again at each tick: " + failure;
    h.question_faults->fail(t.exchange, id);
    if (h.question_faults->tell(t.exchange))
      LX_WARN(kTarget, line);
    else
      LX_DEBUG(kTarget, line);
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

namespace {

// The exchange's closing orders among the active orders that its open
// orders no longer list (they fired or ended while the stream was down)
// leave the active orders.
asio::awaitable<void> drop_ended_closing_orders(const Handles& h) {
  std::set<std::pair<Exchange, std::string>> asked;
  std::vector<std::pair<Exchange, CurrencyPair>> pairs;
  {
    auto g = co_await h.active_orders->read();
    for (const auto& o : *g)
      if (o.client_order_id.empty() && !o.exchange_order_id.empty() &&
          asked.insert({o.exchange, o.symbol.to_string()}).second)
        pairs.emplace_back(o.exchange, o.symbol);
  }
  for (const auto& [market, pair] : pairs) {
    if (stopped(h)) co_return;
    auto client = co_await client_of(h.rest, market);
    if (!client) continue;
    auto listed = co_await client->unified_get_open_orders(pair, std::nullopt);
    if (!listed) {
      LX_DEBUG(kTarget, "[REFRESH] Could not list the open orders of " + pair.to_string() + " on " +
                            market_text(market) + " to check its closing orders: " + listed.error().to_string());
      continue;
    }
    std::set<std::string> open;
    for (const auto& o : *listed) open.insert(o.exchange_order_id.str());
    auto g = co_await h.active_orders->write();
    std::erase_if(*g, [&](const ActiveOrder& o) {
      const bool gone = o.client_order_id.empty() && o.exchange == market && o.symbol == pair &&
                        !o.exchange_order_id.empty() && !open.contains(o.exchange_order_id);
      if (gone)
        LX_INFO(kTarget, "[REFRESH] Closing order " + o.exchange_order_id + " on " + market_text(market) +
                             " is open no more; it leaves the active orders");
      return gone;
    });
  }
}

}  // namespace

// One refresh pass: first the orders whose placement outcome is unknown
// (resolve_unknown_orders), then each active order, each order the trader
// follows and each cancelled order whose end the exchange has not confirmed
// is asked for (ask_orders).
asio::awaitable<void> refresh_pass(const Handles& h) {
  h.refresh_passes->fetch_add(1);
  if (h.seams.take_over_open_orders) co_await take_over_open_orders(h);
  co_await resolve_unknown_orders(h);
  const std::vector<Asked> orders = co_await orders_to_ask(h);
  // An order whose query failed that is no longer followed is asked no more.
  std::set<OrderKey> asked;
  for (const auto& o : orders) asked.insert(OrderKey{o.exchange, o.client_order_id});
  for (const auto& [market, ids] : h.refresh_faults->keep_only(asked)) refresh_answered(market, ids);
  (void)co_await ask_orders(h, orders);
  co_await drop_ended_closing_orders(h);
}

// An order whose placement was answered after a refresh pass began: the
// pass may have taken its list before the order was followed, and its
// events may have come before the stream subscribed. It is asked for as a
// refresh pass would, again after a failed question (the waits doubling
// up to cancel_query_bound), until the exchange answers, the order has
// ended or the trader is gone; a stopped run's next refresh asks for it.
asio::awaitable<void> ask_late_placement(Handles h, OrderKey order) {
  const auto bound = std::max<std::chrono::milliseconds>(h.seams.cancel_query_bound, 1ms);
  std::chrono::milliseconds delay = std::min<std::chrono::milliseconds>(250ms, bound);
  for (;;) {
    if (stopped(h)) co_return;
    std::vector<Asked> orders = co_await orders_to_ask(h);
    std::erase_if(orders, [&](const Asked& o) { return !is_order(o, order); });
    if (orders.empty()) co_return;  // ended, or its outcome unknown (asked for as such)
    std::size_t answered = 0;
    auto ask = [](const Handles& handles, std::vector<Asked> asked, std::size_t& n) -> asio::awaitable<void> {
      n = co_await ask_orders(handles, asked);
    };
    co_await run_pass(h, ask(h, std::move(orders), answered));
    if (answered > 0) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    delay = std::min<std::chrono::milliseconds>(delay * 2, bound);
  }
}

}  // namespace orvane::trader::exchange_trader
