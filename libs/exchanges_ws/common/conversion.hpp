#pragma once
// Pieces every exchange's order conversion needs: the pair of a linear
// (USDT-settled) symbol and the time of a millisecond stamp.

#include <cstdint>
#include <string_view>

#include "exchanges_ws/common/error.hpp"
#include "lx_core/domain/exchanges/entities/currency_pair.hpp"
#include "lx_core/utils/result.hpp"
#include "lx_core/utils/time.hpp"

namespace exchanges_ws {

// BTCUSDT -> BTC/USDT: the base is what comes before the first "USDT"
// (whatever follows it is dropped); a symbol without "USDT" is an error,
// "Linear will have USDT: <symbol>".
lx_core::Result<lx_core::domain::exchanges::entities::CurrencyPair, error::Error> linear_pair(std::string_view symbol);

// The UTC time of a millisecond stamp; an error naming `what` when it lies
// outside the representable range.
lx_core::Result<lx_core::utils::time::UtcDateTime, error::Error> time_of_millis(std::int64_t millis,
                                                                               std::string_view what);
lx_core::Result<lx_core::utils::time::UtcDateTime, error::Error> time_of_millis(std::uint64_t millis,
                                                                               std::string_view what);

}  // namespace exchanges_ws
