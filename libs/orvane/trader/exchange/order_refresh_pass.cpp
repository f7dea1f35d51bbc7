// One refresh pass of the exchange trader after a stream reconnection, and
// the asking of an order whose placement was answered after a pass began.

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lx_core/log/log.hpp"
#include "orvane/trader/exchange/order_refresh_shared.hpp"

namespace orvane::trader::exchange_trader {

using namespace refresh;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTarget = "orvane::trader::exchange_trader";

}  // namespace

namespace refresh {

asio::awaitable<void> drop_ended_closing_orders(const Handles& h) {
  RefreshRetries& retries = *h.refresh_retries;
  const std::uint64_t since = retries.begin();
  std::set<RefreshRetries::List> lists;
  std::vector<std::pair<Exchange, CurrencyPair>> pairs;
  {
    auto g = co_await h.active_orders->read();
    for (const auto& o : *g)
      if (o.client_order_id.empty() && !o.exchange_order_id.empty() &&
          lists.insert({o.exchange, o.symbol.to_string()}).second)
        pairs.emplace_back(o.exchange, o.symbol);
  }
  // A pair left with no closing order has nothing more to list.
  for (const auto& list : retries.lists())
    if (!lists.contains(list) && retries.list_read_again(list, since))
      LX_WARN(kTarget, "[REFRESH] The closing orders of " + list.second + " on " + market_text(list.first) +
                           " are checked no more: none is among the active orders");
  for (const auto& [market, pair] : pairs) {
    if (stopped(h)) co_return;
    auto client = co_await client_of(h.rest, market);
    if (!client) continue;
    const RefreshRetries::List list{market, pair.to_string()};
    auto listed = co_await client->unified_get_open_orders(pair, std::nullopt);
    if (!listed) {
      const std::string line = "[REFRESH] Could not list the open orders of " + list.second + " on " +
                               market_text(market) + " to check its closing orders; asking again: " +
                               listed.error().to_string();
      retries.fail(list);
      if (retries.tell_list_failure(market))
        LX_WARN(kTarget, line);
      else
        LX_DEBUG(kTarget, line);
      continue;
    }
    if (retries.list_read_again(list, since))
      LX_WARN(kTarget, "[REFRESH] The open orders of " + list.second + " on " + market_text(market) +
                           " read again; its closing orders are checked");
    std::set<std::string> open;
    for (const auto& o : *listed) open.insert(o.exchange_order_id.str());
    auto g = co_await h.active_orders->write();
    std::erase_if(*g, [&, &market = market, &pair = pair](const ActiveOrder& o) {
      const bool gone = o.client_order_id.empty() && o.exchange == market && o.symbol == pair &&
                        !o.exchange_order_id.empty() && !open.contains(o.exchange_order_id);
      if (gone)
        LX_INFO(kTarget, "[REFRESH] Closing order " + o.exchange_order_id + " on " + market_text(market) +
                             " is open no more; it leaves the active orders");
      return gone;
    });
  }
}

}  // namespace refresh

// One refresh pass: first the orders whose placement outcome is unknown
// (resolve_unknown_orders), then each active order, each order the trader
// follows and each cancelled order whose end the exchange has not confirmed
// is asked for (ask_orders). What it could not ask about is left to
// retry_refresh; what it answered for clears what an earlier pass left.
asio::awaitable<void> refresh_pass(const Handles& h) {
  h.refresh_passes->fetch_add(1);
  if (h.seams.take_over_open_orders) co_await take_over_open_orders(h);
  co_await resolve_unknown_orders(h);
  const std::vector<Asked> orders = co_await orders_to_ask(h);
  // An order whose query failed that is no longer followed is asked no more.
  std::set<OrderKey> asked;
  for (const auto& o : orders) asked.insert(OrderKey{o.exchange, o.client_order_id});
  for (const auto& [market, ids] : h.refresh_faults->keep_only(asked)) refresh_answered(market, ids);
  RefreshRetries& retries = *h.refresh_retries;
  const std::uint64_t since = retries.begin();
  for (const auto& key : retries.orders())
    if (!asked.contains(key)) retries.answered(key, since);
  Outcome outcome;
  (void)co_await ask_orders(h, orders, nullptr, &outcome);
  for (const auto& key : outcome.settled) retries.answered(key, since);
  for (const auto& key : outcome.again) retries.fail(key);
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
