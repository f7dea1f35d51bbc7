#pragma once
// The client order ids the exchange takes (client order ids: 1 to 32 letters, digits, - and _).

#include "lx_exchanges/common/client_id_rule.hpp"

namespace lx_exchanges::gmex {

inline constexpr common::ClientIdRule kClientIdRule{32, "-_"};

}  // namespace lx_exchanges::gmex
