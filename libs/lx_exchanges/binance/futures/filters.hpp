#pragma once
// The symbol filters of the Binance USD-M and COIN-M futures exchange
// information. Both markets list the same kinds, USD-M adds MIN_NOTIONAL;
// every filter keeps Binance's camelCase keys in the reply and in the cache
// text alike, numbers read from a JSON number or a numeric string and written
// back as strings ("limit" stays a bare integer).

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/domain/exchanges/entities/unified.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/serde/deserializer.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/binance/tagged_filters.hpp"
#include "lx_exchanges/common/serialize_as_string.hpp"

namespace lx_exchanges::binance::futures_models {

struct PriceFilter {
  double min_price = 0, max_price = 0, tick_size = 0;
  friend bool operator==(const PriceFilter&, const PriceFilter&) = default;
};
struct PercentPrice {
  double multiplier_up = 0, multiplier_down = 0;
  std::uint64_t multiplier_decimal = 0;
  friend bool operator==(const PercentPrice&, const PercentPrice&) = default;
};
struct LotSize {
  double min_qty = 0, max_qty = 0, step_size = 0;
  friend bool operator==(const LotSize&, const LotSize&) = default;
};
struct MinNotional {
  double notional = 0;
  friend bool operator==(const MinNotional&, const MinNotional&) = default;
};
struct MarketLotSize {
  double min_qty = 0, max_qty = 0, step_size = 0;
  friend bool operator==(const MarketLotSize&, const MarketLotSize&) = default;
};
struct MaxNumOrders {
  std::uint64_t limit = 0;
  friend bool operator==(const MaxNumOrders&, const MaxNumOrders&) = default;
};
struct MaxNumAlgoOrders {
  std::uint64_t limit = 0;
  friend bool operator==(const MaxNumAlgoOrders&, const MaxNumAlgoOrders&) = default;
};
using models::UnknownFilter;

// The filters one order and one unified record are checked against: the last
// filter of each kind, null when the symbol has none.
struct FilterRules {
  const PriceFilter* price = nullptr;
  const LotSize* lot = nullptr;
  const MarketLotSize* market_lot = nullptr;
  const MinNotional* notional = nullptr;
};

template <class Filters>
FilterRules filter_rules(const std::vector<Filters>& filters) {
  FilterRules rules;
  for (const Filters& f : filters) {
    std::visit(
        [&rules](const auto& v) {
          using F = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<F, PriceFilter>) rules.price = &v;
          else if constexpr (std::is_same_v<F, LotSize>) rules.lot = &v;
          else if constexpr (std::is_same_v<F, MarketLotSize>) rules.market_lot = &v;
          else if constexpr (std::is_same_v<F, MinNotional>) rules.notional = &v;
        },
        f);
  }
  return rules;
}

// What a market adds to a unified record beyond the shared rules.
struct UnifiedExtras {
  double min_amount = 0;
  double max_amount = 0;
  std::optional<double> quanto_multiplier;
};

// The unified record of one symbol: the pair of its assets, precisions from
// the lot size's minQty and the price filter's tickSize, tick size, quantity
// bounds from the market lot size when there is one, else the lot size. A
// symbol without LOT_SIZE, or without PRICE_FILTER, fails.
lx_core::Res<lx_core::domain::exchanges::entities::UnifiedSymbolInfo> unified_symbol(
    const std::string& symbol, const std::string& base, const std::string& quote, const FilterRules& rules,
    lx_core::domain::exchanges::entities::Exchange exchange, const UnifiedExtras& extras);

}  // namespace lx_exchanges::binance::futures_models

namespace lx_core::serde::binance_futures_detail {
using R = lx_core::utils::deserializer::string_or_float;
using RU = lx_core::utils::deserializer::string_or_u64;
using W = lx_exchanges::common::serialize_as_string;
}  // namespace lx_core::serde::binance_futures_detail

#define LX_BNF_DECIMAL(T, m_, k_) \
  field<&T::m_>(#m_).key(k_).read_with<binance_futures_detail::R>().write_with<binance_futures_detail::W>()

template <>
struct lx_core::serde::Describe<lx_exchanges::binance::futures_models::PriceFilter> {
  using T = lx_exchanges::binance::futures_models::PriceFilter;
  static constexpr std::string_view name = "PriceFilter";
  static constexpr auto fields = std::make_tuple(LX_BNF_DECIMAL(T, min_price, "minPrice"),
                                                 LX_BNF_DECIMAL(T, max_price, "maxPrice"),
                                                 LX_BNF_DECIMAL(T, tick_size, "tickSize"));
};
template <>
struct lx_core::serde::Describe<lx_exchanges::binance::futures_models::PercentPrice> {
  using T = lx_exchanges::binance::futures_models::PercentPrice;
  static constexpr std::string_view name = "PercentPrice";
  static constexpr auto fields = std::make_tuple(
      LX_BNF_DECIMAL(T, multiplier_up, "multiplierUp"), LX_BNF_DECIMAL(T, multiplier_down, "multiplierDown"),
      field<&T::multiplier_decimal>("multiplier_decimal")
          .key("multiplierDecimal")
          .read_with<binance_futures_detail::RU>()
          .write_with<binance_futures_detail::W>());
};
template <>
struct lx_core::serde::Describe<lx_exchanges::binance::futures_models::LotSize> {
  using T = lx_exchanges::binance::futures_models::LotSize;
  static constexpr std::string_view name = "LotSize";
  static constexpr auto fields = std::make_tuple(LX_BNF_DECIMAL(T, min_qty, "minQty"),
                                                 LX_BNF_DECIMAL(T, max_qty, "maxQty"),
                                                 LX_BNF_DECIMAL(T, step_size, "stepSize"));
};
template <>
struct lx_core::serde::Describe<lx_exchanges::binance::futures_models::MinNotional> {
  using T = lx_exchanges::binance::futures_models::MinNotional;
  static constexpr std::string_view name = "MinNotional";
  static constexpr auto fields = std::make_tuple(LX_BNF_DECIMAL(T, notional, "notional"));
};
template <>
struct lx_core::serde::Describe<lx_exchanges::binance::futures_models::MarketLotSize> {
  using T = lx_exchanges::binance::futures_models::MarketLotSize;
  static constexpr std::string_view name = "MarketLotSize";
  static constexpr auto fields = std::make_tuple(LX_BNF_DECIMAL(T, min_qty, "minQty"),
                                                 LX_BNF_DECIMAL(T, max_qty, "maxQty"),
                                                 LX_BNF_DECIMAL(T, step_size, "stepSize"));
};
template <>
struct lx_core::serde::Describe<lx_exchanges::binance::futures_models::MaxNumOrders> {
  using T = lx_exchanges::binance::futures_models::MaxNumOrders;
  static constexpr std::string_view name = "MaxNumOrders";
  static constexpr auto fields = std::make_tuple(field<&T::limit>("limit"));
};
template <>
struct lx_core::serde::Describe<lx_exchanges::binance::futures_models::MaxNumAlgoOrders> {
  using T = lx_exchanges::binance::futures_models::MaxNumAlgoOrders;
  static constexpr std::string_view name = "MaxNumAlgoOrders";
  static constexpr auto fields = std::make_tuple(field<&T::limit>("limit"));
};
#undef LX_BNF_DECIMAL

