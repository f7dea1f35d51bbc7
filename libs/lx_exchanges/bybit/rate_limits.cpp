/*
 * Sorts Bybit endpoints into rate groups and turns a rate-limit answer into the set of groups to
 * pause. Both functions are reached through the pointers in kRateLimits, and both are pure lookups
 * that keep no state.
 */
#include "lx_exchanges/bybit/rate_limits.hpp"

#include <array>

#include "lx_exchanges/common/rate_limit.hpp"

namespace lx_exchanges::bybit {

namespace {

using common::EndpointGroup;

// The second member is also an index into the name list of kRateLimits: kOrderCancels has the
// value 3 and is named by entry 3, "order cancels".
constexpr std::array kEndpoints{
    EndpointGroup{"/order/create", kOrderPlacements},    EndpointGroup{"/order/create-batch", kOrderPlacements},
    EndpointGroup{"/order/amend", kOrderAmendments},     EndpointGroup{"/order/amend-batch", kOrderAmendments},
    EndpointGroup{"/order/cancel", kOrderCancels},       EndpointGroup{"/order/cancel-batch", kOrderCancels},
    EndpointGroup{"/order/cancel-all", kOrderCancels},   EndpointGroup{"/order/realtime", kOrderQueries},
    EndpointGroup{"/order/history", kOrderQueries},      EndpointGroup{"/execution/list", kOrderQueries},
    EndpointGroup{"/position/list", kPositionRequests},
};

// An endpoint's own limit spent.
constexpr std::int64_t kEndpointLimit = 10006;

}  // namespace

std::size_t rate_group_of(const lx_core::client::rest::Endpoint& endpoint) noexcept {
  return common::endpoint_group(kEndpoints, endpoint, kOtherRequests);
}

lx_core::client::rest::RateGroups rate_pauses(const lx_core::domain::exchanges::common::ExchangeError& answer,
                                              std::size_t group) noexcept {
  // `group` counts only for this code; any other answer pauses all groups whatever endpoint it
  // came from.
  if (answer.code == kEndpointLimit) return lx_core::client::rest::rate_group(group);
  return lx_core::client::rest::kAllRateGroups;
}

}  // namespace lx_exchanges::bybit
