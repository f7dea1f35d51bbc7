#pragma once
// The client order ids the exchange takes (orderLinkId, as Bybit's: 1 to 36 letters, digits, - and _).

#include "lx_exchanges/common/client_id_rule.hpp"

namespace lx_exchanges::zoomex {

inline constexpr common::ClientIdRule kClientIdRule{36, "-_"};

}  // namespace lx_exchanges::zoomex
