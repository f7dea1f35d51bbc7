#pragma once
// Bybit linear and inverse contracts (categories "linear" and "inverse") and
// their unified symbol information.

#include <cstdint>
#include <optional>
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

namespace lx_exchanges::bybit::models {

struct GetLinearLeverageFilter {
  double min_leverage = 0.0;
  double max_leverage = 0.0;
  double leverage_step = 0.0;
  friend bool operator==(const GetLinearLeverageFilter&, const GetLinearLeverageFilter&) = default;
};

struct GetLinearPriceFilter {
  double min_price = 0.0;
  double max_price = 0.0;
  double tick_size = 0.0;
  friend bool operator==(const GetLinearPriceFilter&, const GetLinearPriceFilter&) = default;
};

struct GetLinearLotSizeFilter {
  double max_order_qty = 0.0;
  double min_order_qty = 0.0;  // its decimals are the quantity precision
  double qty_step = 0.0;
  double post_only_max_order_qty = 0.0;
  friend bool operator==(const GetLinearLotSizeFilter&, const GetLinearLotSizeFilter&) = default;
};

// One contract. Numbers are kept as sent; "unifiedMarginTrade" must be a JSON
// boolean and "fundingInterval" a JSON integer (minutes), also in the cache text.
struct GetFuturesSymbolData {
  std::string symbol;
  std::string contract_type;
  std::string status;
  std::string base_coin;
  std::string quote_coin;
  std::uint64_t launch_time = 0;  // ms since the epoch
  double delivery_time = 0.0;     // ms since the epoch, 0 for perpetuals
  std::string delivery_fee_rate;
  double price_scale = 0.0;
  GetLinearLeverageFilter leverage_filter;
  GetLinearPriceFilter price_filter;
  GetLinearLotSizeFilter lot_size_filter;
  bool unified_margin_trade = false;
  std::uint64_t funding_interval = 0;
  std::string settle_coin;
  friend bool operator==(const GetFuturesSymbolData&, const GetFuturesSymbolData&) = default;
};

// The reply's result, and the symbol-information cache text: {"category", "list"}.
struct GetFuturesSymbolResult {
  std::string category;  // "linear" or "inverse"
  lx_core::serde::SkippingList<GetFuturesSymbolData> list;
  // The reply's "nextPageCursor" ("" or missing on the last page); written
  // only when set, so a result without it gives the two-key cache text.
  std::optional<std::string> next_page_cursor;

  // The reply's result or the cache text; only white space may surround it.
  static lx_core::Result<GetFuturesSymbolResult, lx_core::serde::JsonError> parse(std::string_view text) {
    return lx_core::serde::from_str<GetFuturesSymbolResult>(text);
  }
  // The cache text (compact JSON; numbers as strings except "fundingInterval").
  std::string to_cache_text() const;

  friend bool operator==(const GetFuturesSymbolResult&, const GetFuturesSymbolResult&) = default;
};

// Symbol text -> unified information, labelled BybitLinear or BybitInverse by
// the category ("Unknown category: <category>" for any other, even with an
// empty list). Quantity precision from the minimum order quantity, price
// precision from the tick size; amounts unbounded (1 to the largest double);
// the later of two entries with one symbol wins.
lx_core::Res<SymbolInfoMap> into_unified(const GetFuturesSymbolResult& result);

}  // namespace lx_exchanges::bybit::models

template <>
struct lx_core::serde::Describe<lx_exchanges::bybit::models::GetLinearLeverageFilter> {
  using T = lx_exchanges::bybit::models::GetLinearLeverageFilter;
  using R = lx_core::utils::deserializer::string_or_float;
  using W = lx_exchanges::common::serialize_as_string;
  static constexpr std::string_view name = "GetLinearLeverageFilter";
  static constexpr auto fields = std::make_tuple(
      field<&T::min_leverage>("min_leverage").key("minLeverage").read_with<R>().write_with<W>(),
      field<&T::max_leverage>("max_leverage").key("maxLeverage").read_with<R>().write_with<W>(),
      field<&T::leverage_step>("leverage_step").key("leverageStep").read_with<R>().write_with<W>());
};

template <>
struct lx_core::serde::Describe<lx_exchanges::bybit::models::GetLinearPriceFilter> {
  using T = lx_exchanges::bybit::models::GetLinearPriceFilter;
  using R = lx_core::utils::deserializer::string_or_float;
  using W = lx_exchanges::common::serialize_as_string;
  static constexpr std::string_view name = "GetLinearPriceFilter";
  static constexpr auto fields =
      std::make_tuple(field<&T::min_price>("min_price").key("minPrice").read_with<R>().write_with<W>(),
                      field<&T::max_price>("max_price").key("maxPrice").read_with<R>().write_with<W>(),
                      field<&T::tick_size>("tick_size").key("tickSize").read_with<R>().write_with<W>());
};

template <>
struct lx_core::serde::Describe<lx_exchanges::bybit::models::GetLinearLotSizeFilter> {
  using T = lx_exchanges::bybit::models::GetLinearLotSizeFilter;
  using R = lx_core::utils::deserializer::string_or_float;
  using W = lx_exchanges::common::serialize_as_string;
  static constexpr std::string_view name = "GetLinearLotSizeFilter";
  static constexpr auto fields = std::make_tuple(
      field<&T::max_order_qty>("max_order_qty").key("maxOrderQty").read_with<R>().write_with<W>(),
      field<&T::min_order_qty>("min_order_qty").key("minOrderQty").read_with<R>().write_with<W>(),
      field<&T::qty_step>("qty_step").key("qtyStep").read_with<R>().write_with<W>(),
      field<&T::post_only_max_order_qty>("post_only_max_order_qty")
          .key("postOnlyMaxOrderQty")
          .read_with<R>()
          .write_with<W>());
};

template <>
struct lx_core::serde::Describe<lx_exchanges::bybit::models::GetFuturesSymbolData> {
  using T = lx_exchanges::bybit::models::GetFuturesSymbolData;
  using F = lx_core::utils::deserializer::string_or_float;
  using U = lx_core::utils::deserializer::string_or_u64;
  using W = lx_exchanges::common::serialize_as_string;
  static constexpr std::string_view name = "GetFuturesSymbolData";
  static constexpr auto fields = std::make_tuple(
      field<&T::symbol>("symbol"), field<&T::contract_type>("contract_type").key("contractType"),
      field<&T::status>("status"), field<&T::base_coin>("base_coin").key("baseCoin"),
      field<&T::quote_coin>("quote_coin").key("quoteCoin"),
      field<&T::launch_time>("launch_time").key("launchTime").read_with<U>().write_with<W>(),
      field<&T::delivery_time>("delivery_time").key("deliveryTime").read_with<F>().write_with<W>(),
      field<&T::delivery_fee_rate>("delivery_fee_rate").key("deliveryFeeRate"),
      field<&T::price_scale>("price_scale").key("priceScale").read_with<F>().write_with<W>(),
      field<&T::leverage_filter>("leverage_filter").key("leverageFilter"),
      field<&T::price_filter>("price_filter").key("priceFilter"),
      field<&T::lot_size_filter>("lot_size_filter").key("lotSizeFilter"),
      field<&T::unified_margin_trade>("unified_margin_trade").key("unifiedMarginTrade"),
      field<&T::funding_interval>("funding_interval").key("fundingInterval"),
      field<&T::settle_coin>("settle_coin").key("settleCoin"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::bybit::models::GetFuturesSymbolResult> {
  using T = lx_exchanges::bybit::models::GetFuturesSymbolResult;
  static constexpr std::string_view name = "GetFuturesSymbolResult";
  static constexpr auto fields = std::make_tuple(
      field<&T::category>("category"), field<&T::list>("list"),
      field<&T::next_page_cursor>("next_page_cursor").key("nextPageCursor").default_().skip_if_none());
};
