// The asking again of what a refresh could not ask about: the orders whose
// query failed and the open-order lists that could not be read, until the
// exchange answers. Without it, a fill or an end missed while the stream
// was down would wait for the next reconnection, which may never come.

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "orvane/trader/exchange/order_refresh_shared.hpp"

namespace orvane::trader::exchange_trader {

using namespace refresh;

std::uint64_t RefreshRetries::begin() {
  std::lock_guard g(mu_);
  return round_;
}

void RefreshRetries::fail(const OrderKey& order) {
  std::lock_guard g(mu_);
  orders_[order] = ++round_;
}

void RefreshRetries::fail(const List& list) {
  std::lock_guard g(mu_);
  lists_[list] = ++round_;
}

void RefreshRetries::answered(const OrderKey& order, std::uint64_t since) {
  std::lock_guard g(mu_);
  if (const auto it = orders_.find(order); it != orders_.end() && it->second <= since) orders_.erase(it);
}

std::set<OrderKey> RefreshRetries::orders() const {
  std::lock_guard g(mu_);
  std::set<OrderKey> out;
  for (const auto& [key, round] : orders_) out.insert(key);
  return out;
}

std::set<RefreshRetries::List> RefreshRetries::lists() const {
  std::lock_guard g(mu_);
  std::set<List> out;
  for (const auto& [list, round] : lists_) out.insert(list);
  return out;
}

bool RefreshRetries::pending() const {
  std::lock_guard g(mu_);
  return !orders_.empty() || !lists_.empty();
}

void RefreshRetries::drop() {
  std::lock_guard g(mu_);
  orders_.clear();
  lists_.clear();
  lists_told_.clear();
}

bool RefreshRetries::tell_list_failure(Exchange market) {
  std::lock_guard g(mu_);
  return lists_told_.insert(market).second;
}

bool RefreshRetries::list_read_again(const List& list, std::uint64_t since) {
  std::lock_guard g(mu_);
  const auto it = lists_.find(list);
  if (it == lists_.end() || it->second > since) return false;
  lists_.erase(it);
  const bool failing = std::any_of(lists_.begin(), lists_.end(),
                                   [&](const auto& l) { return l.first.first == list.first; });
  return !failing && lists_told_.erase(list.first) > 0;
}

// One round: the orders still to ask that the trader follows are asked
// again (one it no longer follows, ended by a push say, is asked no more),
// and the open orders read again where a list could not be.
asio::awaitable<void> retry_refresh(const Handles& h) {
  RefreshRetries& retries = *h.refresh_retries;
  const std::uint64_t since = retries.begin();
  const std::set<OrderKey> pending = retries.orders();
  if (!pending.empty()) {
    std::vector<Asked> orders = co_await orders_to_ask(h);
    std::erase_if(orders, [&](const Asked& o) { return !pending.contains(key_of(o)); });
    std::set<OrderKey> followed;
    for (const auto& o : orders) followed.insert(key_of(o));
    for (const auto& key : pending) {
      if (followed.contains(key)) continue;
      retries.answered(key, since);
      if (auto ids = h.refresh_faults->settle(key.exchange, key.id)) refresh_answered(key.exchange, *ids);
    }
    Outcome outcome;
    (void)co_await ask_orders(h, orders, nullptr, &outcome);
    for (const auto& key : outcome.settled) retries.answered(key, since);
    for (const auto& key : outcome.again) retries.fail(key);
  }
  if (!retries.lists().empty()) co_await drop_ended_closing_orders(h);
}

}  // namespace orvane::trader::exchange_trader
