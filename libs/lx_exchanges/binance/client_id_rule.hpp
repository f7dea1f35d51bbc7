#pragma once
// The client order ids the exchange takes (newClientOrderId: 1 to 36 of A-Z a-z 0-9 . : / _ -).

#include "lx_exchanges/common/client_id_rule.hpp"

namespace lx_exchanges::binance {

inline constexpr common::ClientIdRule kClientIdRule{36, ".:/_-"};

}  // namespace lx_exchanges::binance
