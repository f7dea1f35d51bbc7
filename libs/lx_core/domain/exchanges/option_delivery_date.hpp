#pragma once
// The date part of an option symbol, per market, from a delivery time.

#include <string>

#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/utils/error.hpp"

namespace lx_core::domain::exchanges {

// The date part of an option symbol for `exchange`, made from a delivery time
// given as decimal text of signed milliseconds:
//   BinanceOption, OkxOption  "240628"   (yymmdd)
//   BybitOption               "28JUN24", "5JUL24" (day without padding)
//   GateIoOption              "20240628" (yyyymmdd)
// Other markets log a warning and give "NOTIMPLEMENTED". Text that is not an
// integer, or a time outside the supported range, is refused for every market.
Res<std::string> get_option_delivery_date(std::string delivery_date, entities::Exchange exchange);

}  // namespace lx_core::domain::exchanges
