#pragma once
// What the records of the Binance USD-M ("/fapi") and COIN-M ("/dapi")
// futures REST interfaces share: the names both markets' records use, and
// the reading of a market's exchange information into unified symbols. Each
// market's header keeps the records that differ between them. Each record
// reads Binance's camelCase keys and its own snake_case field names; the
// exchange information is cached as compact JSON under the snake_case names
// (filters keep Binance's keys), and the order records are written under the
// snake_case names into the `orig` of unified order responses.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/domain/exchanges/entities/order.hpp"
#include "lx_core/domain/exchanges/entities/unified.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/serde/json_error.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/serde/skipping_list.hpp"
#include "lx_core/serde/write.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_core/utils/result.hpp"
#include "lx_exchanges/binance/futures/filters.hpp"
#include "lx_exchanges/binance/spot/exchange_info.hpp"
#include "lx_exchanges/common/futures_order.hpp"

namespace lx_exchanges::binance::futures_models {

using lx_core::domain::exchanges::entities::Exchange;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::SymbolInfoMap;
using lx_core::domain::exchanges::entities::TimeInForce;
using spot::models::RateLimits;

// The unified information of `exchange` of each symbol of `info`, keyed by
// its text: each through its filter rules and what `extras_of(symbol,
// rules)` adds for the market. The first symbol that does not make a
// unified record fails the whole.
template <class Info, class ExtrasOf>
lx_core::Res<SymbolInfoMap> unified_symbols(const Info& info, Exchange exchange, ExtrasOf extras_of) {
  SymbolInfoMap out;
  for (const auto& s : info.symbols) {
    const FilterRules rules = filter_rules(s.symbol_filters);
    const UnifiedExtras extras = extras_of(s, rules);
    auto unified = unified_symbol(s.symbol, s.base_asset, s.quote_asset, rules, exchange, extras);
    if (!unified) return lx_core::Err<lx_core::Error>{std::move(unified).error()};
    out.insert_or_assign(s.symbol, std::move(unified).value());
  }
  return out;
}

}  // namespace lx_exchanges::binance::futures_models
