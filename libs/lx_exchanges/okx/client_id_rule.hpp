#pragma once
// The client order ids the exchange takes (clOrdId: 1 to 32 letters and digits).

#include "lx_exchanges/common/client_id_rule.hpp"

namespace lx_exchanges::okx {

inline constexpr common::ClientIdRule kClientIdRule{32, ""};

}  // namespace lx_exchanges::okx
