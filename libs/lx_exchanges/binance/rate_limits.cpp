#include "lx_exchanges/binance/rate_limits.hpp"

#include <array>

#include "lx_exchanges/common/rate_limit.hpp"

namespace lx_exchanges::binance {

namespace {

using common::EndpointGroup;
using common::method_bit;
using lx_core::client::rest::HTTPMethod;

constexpr common::Methods kWrites = method_bit(HTTPMethod::POST) | method_bit(HTTPMethod::PUT);

// Spot, margin, USD-M, COIN-M and options: a new or amended order, alone,
// in a batch or in a list (a DELETE of these paths is a cancel).
constexpr std::array kEndpoints{
    EndpointGroup{"/order", kNewOrders, kWrites},
    EndpointGroup{"/batchOrders", kNewOrders, kWrites},
    EndpointGroup{"/order/oco", kNewOrders, kWrites},
    EndpointGroup{"/order/cancelReplace", kNewOrders, kWrites},
    EndpointGroup{"/orderList/oco", kNewOrders, kWrites},
    EndpointGroup{"/orderList/oto", kNewOrders, kWrites},
    EndpointGroup{"/orderList/otoco", kNewOrders, kWrites},
};

// Too many new orders: the order count is spent.
constexpr std::int64_t kOrderCountLimit = -1015;

}  // namespace

std::size_t rate_group_of(const lx_core::client::rest::Endpoint& endpoint) noexcept {
  return common::endpoint_group(kEndpoints, endpoint, kWeightedRequests);
}

lx_core::client::rest::RateGroups rate_pauses(const lx_core::domain::exchanges::common::ExchangeError& answer,
                                              std::size_t) noexcept {
  if (answer.code == kOrderCountLimit) return lx_core::client::rest::rate_group(kNewOrders);
  return lx_core::client::rest::kAllRateGroups;
}

}  // namespace lx_exchanges::binance
