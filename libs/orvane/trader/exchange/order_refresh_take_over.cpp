// The refresh's take-over of the account's open orders that the trader does
// not know (an earlier run's, placed by hand): each joins the active orders
// and is followed as the trader's own.

#include <algorithm>
#include <mutex>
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

// An open order of the list with its record, where the market has an order
// query to read it (its creation time and state): the listing's otherwise.
// An order whose record could not be read, or that has ended since it was
// listed, is asked for again at the next tick.
asio::awaitable<Found> found_of(const UnifiedRestClient& client, Exchange market, const CurrencyPair& pair,
                                const entities::UnifiedGetOrder& o) {
  const std::string id = o.client_order_id.str();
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
  co_return Found{o, std::move(record), unread};
}

// The list's own order, oldest first: Bybit lists the newest first,
// Binance the oldest. Orders whose records were read then go by the
// exchange's creation time, those of one moment keeping the list's order;
// an order whose record could not be read has no creation time (its
// record is stamped as it was listed), so the list's order stands then.
// The closing orders follow the others.
void oldest_first(Exchange market, std::vector<Found>& out, std::vector<Found>& closing) {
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
    Found found = co_await found_of(client, market, pair, o);
    out.push_back(std::move(found));
  }
  oldest_first(market, out, closing);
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

namespace refresh {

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

}  // namespace refresh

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

}  // namespace orvane::trader::exchange_trader
