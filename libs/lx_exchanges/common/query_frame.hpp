#pragma once
// Rules shared by the clients that sign in their query (the Binance family,
// MEXC): the judgement of a cancel-all reply, the open-orders "limit" rule and
// the depth query.

#include <string>
#include <string_view>

#include "lx_core/client/rest/common.hpp"
#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/domain/exchanges/traits.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/common/uri.hpp"

namespace lx_exchanges::common {

// A cancel-all reply that passed the error check: a failing status that no
// rule claimed is not a cancellation.
lx_core::Res<void> cancellation_status(const lx_core::client::rest::RestResponse& response);

// The open-orders "limit" parameter: a whole number from 1 to 1000, sent as
// its digits.
lx_core::Res<std::string> open_orders_limit(std::string_view value);

// The unsigned depth query of `symbol`: "limit" is the caller's extra
// parameter when given, else the deepest depth the market lists.
lx_core::Res<Query> depth_query(const std::string& symbol, lx_core::domain::exchanges::entities::Exchange exchange,
                                const lx_core::domain::exchanges::ExtraParams& extra_params);

}  // namespace lx_exchanges::common
