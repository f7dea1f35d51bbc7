#pragma once
// The Bybit copy-trading symbol list: a shape of its own, read from
// "/contract/v3/public/copytrading/symbol/list" and kept in the
// symbol-information cache as {"list":[...]} with every number a string.

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lx_core/describe/describe.hpp"
#include "lx_core/serde/skipping_list.hpp"
#include "lx_core/serde/json_error.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/serde/deserializer.hpp"
#include "lx_core/utils/result.hpp"
#include "lx_exchanges/bybit/models/instrument.hpp"
#include "lx_exchanges/bybit/models/instrument_futures.hpp"
#include "lx_exchanges/common/serialize_as_string.hpp"

namespace lx_exchanges::bybit::copy_trade::models {

struct GetLinearLeverageFilter {
  double min_leverage = 0.0;
  double max_leverage = 0.0;
  friend bool operator==(const GetLinearLeverageFilter&, const GetLinearLeverageFilter&) = default;
};

// The same price filter as the other futures lists.
using GetLinearPriceFilter = bybit::models::GetLinearPriceFilter;

struct GetLinearLotSizeFilter {
  double max_order_qty = 0.0;
  double min_order_qty = 0.0;  // its decimals are the quantity precision
  double qty_step = 0.0;
  friend bool operator==(const GetLinearLotSizeFilter&, const GetLinearLotSizeFilter&) = default;
};

// One copy-trading contract; "fundingInterval" must be a JSON string.
struct GetFuturesSymbolData {
  std::string symbol;
  std::string base_currency;
  std::string quote_currency;
  double price_scale = 0.0;
  std::string taker_fee;
  std::string maker_fee;
  GetLinearLeverageFilter leverage_filter;
  GetLinearPriceFilter price_filter;
  GetLinearLotSizeFilter lot_size_filter;
  std::string funding_interval;
  friend bool operator==(const GetFuturesSymbolData&, const GetFuturesSymbolData&) = default;
};

// The reply's result, and the cache text {"list":[...]}.
struct GetFuturesSymbolResult {
  lx_core::serde::SkippingList<GetFuturesSymbolData> list;

  static lx_core::Result<GetFuturesSymbolResult, lx_core::serde::JsonError> parse(std::string_view text) {
    return lx_core::serde::from_str<GetFuturesSymbolResult>(text);
  }
  std::string to_cache_text() const;

  friend bool operator==(const GetFuturesSymbolResult&, const GetFuturesSymbolResult&) = default;
};

// Symbol text -> unified information labelled BybitLinear: quantity precision
// from the minimum order quantity, price precision from the tick size,
// amounts 1 to the largest double; the later of two entries with one symbol
// wins. Fails only for a minimum or tick size with no decimal form.
lx_core::Res<bybit::models::SymbolInfoMap> into_unified(const GetFuturesSymbolResult& result);

}  // namespace lx_exchanges::bybit::copy_trade::models

template <>
struct lx_core::serde::Describe<lx_exchanges::bybit::copy_trade::models::GetLinearLeverageFilter> {
  using T = lx_exchanges::bybit::copy_trade::models::GetLinearLeverageFilter;
  using R = lx_core::utils::deserializer::string_or_float;
  using W = lx_exchanges::common::serialize_as_string;
  static constexpr std::string_view name = "GetLinearLeverageFilter";
  static constexpr auto fields =
      std::make_tuple(field<&T::min_leverage>("min_leverage").key("minLeverage").read_with<R>().write_with<W>(),
                      field<&T::max_leverage>("max_leverage").key("maxLeverage").read_with<R>().write_with<W>());
};

template <>
struct lx_core::serde::Describe<lx_exchanges::bybit::copy_trade::models::GetLinearLotSizeFilter> {
  using T = lx_exchanges::bybit::copy_trade::models::GetLinearLotSizeFilter;
  using R = lx_core::utils::deserializer::string_or_float;
  using W = lx_exchanges::common::serialize_as_string;
  static constexpr std::string_view name = "GetLinearLotSizeFilter";
  static constexpr auto fields =
      std::make_tuple(field<&T::max_order_qty>("max_order_qty").key("maxOrderQty").read_with<R>().write_with<W>(),
                      field<&T::min_order_qty>("min_order_qty").key("minOrderQty").read_with<R>().write_with<W>(),
                      field<&T::qty_step>("qty_step").key("qtyStep").read_with<R>().write_with<W>());
};

template <>
struct lx_core::serde::Describe<lx_exchanges::bybit::copy_trade::models::GetFuturesSymbolData> {
  using T = lx_exchanges::bybit::copy_trade::models::GetFuturesSymbolData;
  using F = lx_core::utils::deserializer::string_or_float;
  using W = lx_exchanges::common::serialize_as_string;
  static constexpr std::string_view name = "GetFuturesSymbolData";
  static constexpr auto fields = std::make_tuple(
      field<&T::symbol>("symbol"), field<&T::base_currency>("base_currency").key("baseCurrency"),
      field<&T::quote_currency>("quote_currency").key("quoteCurrency"),
      field<&T::price_scale>("price_scale").key("priceScale").read_with<F>().write_with<W>(),
      field<&T::taker_fee>("taker_fee").key("takerFee"), field<&T::maker_fee>("maker_fee").key("makerFee"),
      field<&T::leverage_filter>("leverage_filter").key("leverageFilter"),
      field<&T::price_filter>("price_filter").key("priceFilter"),
      field<&T::lot_size_filter>("lot_size_filter").key("lotSizeFilter"),
      field<&T::funding_interval>("funding_interval").key("fundingInterval"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::bybit::copy_trade::models::GetFuturesSymbolResult> {
  using T = lx_exchanges::bybit::copy_trade::models::GetFuturesSymbolResult;
  static constexpr std::string_view name = "GetFuturesSymbolResult";
  static constexpr auto fields = std::make_tuple(field<&T::list>("list"));
};
