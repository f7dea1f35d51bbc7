#pragma once
// The Zoomex reply check: the same body, code table and rate-limit rule
// (X-Bapi-Limit-Reset-Timestamp) as the Bybit v5 markets.

#include "lx_exchanges/bybit/error.hpp"

namespace lx_exchanges::zoomex::error {
using ErrorHandlerZoomex = bybit::error::ErrorHandlerBybit;
using bybit::error::kErrorCodes;
using bybit::error::rate_limit_error;
}  // namespace lx_exchanges::zoomex::error

namespace lx_exchanges::zoomex {
using error::ErrorHandlerZoomex;
}
