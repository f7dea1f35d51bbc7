#pragma once
// The client order ids the exchange takes (clientOid: 1 to 40 letters, digits, - and _).

#include "lx_exchanges/common/client_id_rule.hpp"

namespace lx_exchanges::kucoin {

inline constexpr common::ClientIdRule kClientIdRule{40, "-_"};

}  // namespace lx_exchanges::kucoin
