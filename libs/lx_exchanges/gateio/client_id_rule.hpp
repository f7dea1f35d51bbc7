#pragma once
// The client order ids the exchange takes (the "text" after its "t-": 1 to 28 of 0-9 A-Z a-z _ - .).

#include "lx_exchanges/common/client_id_rule.hpp"

namespace lx_exchanges::gateio {

inline constexpr common::ClientIdRule kClientIdRule{28, "_-.", "t-"};

}  // namespace lx_exchanges::gateio
