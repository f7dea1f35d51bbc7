#pragma once
// The client order ids the exchange takes (an order's label: 1 to 64 letters, digits, - and _).

#include "lx_exchanges/common/client_id_rule.hpp"

namespace lx_exchanges::paradigm {

inline constexpr common::ClientIdRule kClientIdRule{64, "-_"};

}  // namespace lx_exchanges::paradigm
