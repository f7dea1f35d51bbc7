#pragma once
// What the records of the Binance USD-M ("/fapi") and COIN-M ("/dapi")
// futures REST interfaces share: the names both markets' records use, the
// fields of a premium index entry, and the reading of a market's exchange
// information into unified symbols. Each market's header keeps the records
// that differ between them (the order and account records share their fields
// with the USD-margined markets' too: common/futures_order.hpp,
// common/futures_account.hpp). Each record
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

// What an entry of either market's premium index says (GET
// /fapi/v1/premiumIndex, /dapi/v1/premiumIndex); a market's record derives
// from it, COIN-M's adding the pair.
struct FundingRateFields {
  std::string symbol;
  double mark_price = 0;
  double index_price = 0;
  double estimated_settle_price = 0;
  double last_funding_rate = 0;
  double interest_rate = 0;
  std::uint64_t next_funding_time = 0;
  std::uint64_t time = 0;
  friend bool operator==(const FundingRateFields&, const FundingRateFields&) = default;
};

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

template <>
struct lx_core::serde::Describe<lx_exchanges::binance::futures_models::FundingRateFields> {
  using T = lx_exchanges::binance::futures_models::FundingRateFields;
  static constexpr std::string_view name = "FundingRateFields";
  static constexpr auto fields = std::make_tuple(
      LX_FO1(T, symbol), LX_FO_NUM(T, mark_price, "markPrice"), LX_FO_NUM(T, index_price, "indexPrice"),
      LX_FO_NUM(T, estimated_settle_price, "estimatedSettlePrice"),
      LX_FO_NUM(T, last_funding_rate, "lastFundingRate"), LX_FO_NUM(T, interest_rate, "interestRate"),
      LX_FO(T, next_funding_time, "nextFundingTime"), LX_FO1(T, time));
};
