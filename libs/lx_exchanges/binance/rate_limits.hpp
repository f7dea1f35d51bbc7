#pragma once
// What Binance's rate limits count. Its request weight is counted per IP
// over every request: -1003, and a 429 or 418 answer without another code,
// pause every request of every account to the address. Its order count is
// counted per account over new orders only (placements, batches,
// amendments, cancel-replace): -1015 "Too many new orders" pauses those of
// the account, and never a cancel or a query.

#include <cstddef>

#include "lx_core/client/rest/rate_gate.hpp"

namespace lx_exchanges::binance {

enum BinanceRateGroup : std::size_t {
  kWeightedRequests,
  kNewOrders,
};

std::size_t rate_group_of(const lx_core::client::rest::Endpoint& endpoint) noexcept;
lx_core::client::rest::RateGroups rate_pauses(const lx_core::domain::exchanges::common::ExchangeError& answer,
                                              std::size_t group) noexcept;

inline constexpr lx_core::client::rest::RateLimits kRateLimits{
    {"requests", "new orders"}, &rate_group_of, &rate_pauses, /*uncoded_address_wide=*/true};

}  // namespace lx_exchanges::binance
