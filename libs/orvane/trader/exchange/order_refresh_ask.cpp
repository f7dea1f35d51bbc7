// The refresh's asking of every order the trader follows: each is asked
// for on its own market, and what the exchange answers that no push told
// (a trigger, a fill, an end, a creation) goes out to the strategy once.

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lx_core/fmt/number.hpp"
#include "lx_core/log/log.hpp"
#include "orvane/trader/orders/common.hpp"
#include "orvane/trader/exchange/order_refresh_shared.hpp"

namespace orvane::trader::exchange_trader {

using namespace refresh;

namespace {

constexpr const char* kTarget = "orvane::trader::exchange_trader";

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
// fail, whatever orders and passes the failure spans. Whether the question
// is worth asking again.
bool question_failed(const Handles& h, const Asked& order, const UnifiedRestClientError& error,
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
    return false;
  }
  if (failed != nullptr) {
    *failed = error;
    return false;
  }
  const std::string line = "[REFRESH] Failed to query order " + order.client_order_id + " on " +
                           market_text(order.exchange) + ", keeping it: " + error.to_string();
  h.refresh_faults->fail(order.exchange, order.client_order_id);
  if (h.refresh_faults->tell(order.exchange))
    LX_WARN(kTarget, line);
  else
    LX_DEBUG(kTarget, line);
  // "No such order" is an answer, and a market without an order query
  // would answer no better later.
  return !says_missing(error) && !no_order_query(error);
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
    const auto is_it = [&update = update](const ActiveOrder& o) {
      return !o.state_unknown && common::same_order(o, update);
    };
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

}  // namespace

namespace refresh {

void refresh_answered(Exchange market, const std::string& orders) {
  LX_WARN(kTarget, "[REFRESH] The exchange answers again for " + orders + " on " + market_text(market));
}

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

asio::awaitable<std::size_t> ask_orders(const Handles& h, const std::vector<Asked>& orders,
                                        UnifiedRestClientError* failed, Outcome* outcome) {
  Answers got;
  for (const auto& order : orders) {
    auto client = co_await client_of(h.rest, order.exchange);
    if (!client) {
      LX_WARN(kTarget, "[REFRESH] No REST client for " + market_text(order.exchange) + "; keeping order " +
                           order.client_order_id);
      if (outcome != nullptr) outcome->settled.push_back(key_of(order));  // no client to ask again
      continue;
    }
    if (stopped(h)) co_return got.answered;
    auto answer = co_await client->unified_get_order(order.symbol, order.client_order_id);
    const bool again = !answer && question_failed(h, order, answer.error(), failed);
    if (answer) take_answer(h, order, std::move(answer).value(), failed, got);
    if (outcome != nullptr) (again ? outcome->again : outcome->settled).push_back(key_of(order));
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

}  // namespace refresh

}  // namespace orvane::trader::exchange_trader
