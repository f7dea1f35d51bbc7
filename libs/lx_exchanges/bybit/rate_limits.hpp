#pragma once
// What Bybit's rate limits count. Bybit counts requests per account and
// endpoint (order creation apart from amendments, cancels and queries) and
// answers 10006 when an endpoint's count is spent: that pauses the group of
// the endpoint that answered, so a placement's limit never holds back a
// cancel or a query. A rate limit without its code pauses every request of
// the account; its IP limit (10018), every request of every account to the
// address.

#include <cstddef>

#include "lx_core/client/rest/rate_gate.hpp"

namespace lx_exchanges::bybit {

enum BybitRateGroup : std::size_t {
  kOtherRequests,
  kOrderPlacements,
  kOrderAmendments,
  kOrderCancels,
  kOrderQueries,
  kPositionRequests,
};

std::size_t rate_group_of(const lx_core::client::rest::Endpoint& endpoint) noexcept;
lx_core::client::rest::RateGroups rate_pauses(const lx_core::domain::exchanges::common::ExchangeError& answer,
                                              std::size_t group) noexcept;

inline constexpr lx_core::client::rest::RateLimits kRateLimits{
    {"requests", "order placements", "order amendments", "order cancels", "order queries", "position requests"},
    &rate_group_of,
    &rate_pauses};

}  // namespace lx_exchanges::bybit
