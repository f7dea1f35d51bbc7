#pragma once
// The exchange each market belongs to, as its users write it ("Bybit" for
// bybit_linear): one row per market, for the texts that name who answered.

#include <string_view>

#include "lx_core/domain/exchanges/entities/exchange.hpp"

namespace lx_exchanges::client {

// The exchange of `market` ("OKX", "Gate.io"); a value outside the
// enumeration gives its debug name.
std::string_view venue_name(lx_core::domain::exchanges::entities::Exchange market) noexcept;

}  // namespace lx_exchanges::client
