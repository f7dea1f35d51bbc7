#pragma once
// Bybit spot instruments (category "spot") and their unified symbol information.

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

struct GetSpotLotSizeFilter {
  double base_precision = 0.0;  // quantity step; its decimals are the quantity precision
  double quote_precision = 0.0;
  double min_order_qty = 0.0;
  double max_order_qty = 0.0;
  double min_order_amt = 0.0;
  double max_order_amt = 0.0;
  friend bool operator==(const GetSpotLotSizeFilter&, const GetSpotLotSizeFilter&) = default;
};

struct GetSpotPriceFilter {
  double tick_size = 0.0;
  friend bool operator==(const GetSpotPriceFilter&, const GetSpotPriceFilter&) = default;
};

struct GetSpotSymbolData {
  std::string symbol;
  std::string base_coin;
  std::string quote_coin;
  std::string innovation;  // "0" or "1", kept as sent
  std::string status;
  GetSpotLotSizeFilter lot_size_filter;
  GetSpotPriceFilter price_filter;
  friend bool operator==(const GetSpotSymbolData&, const GetSpotSymbolData&) = default;
};

// The reply's result, and the symbol-information cache text: {"category", "list"}.
struct GetSpotSymbolResult {
  std::string category;
  lx_core::serde::SkippingList<GetSpotSymbolData> list;
  // The reply's "nextPageCursor" ("" or missing on the last page); written
  // only when set, so a result without it gives the two-key cache text.
  std::optional<std::string> next_page_cursor;

  // The reply's result or the cache text; only white space may surround it.
  static lx_core::Result<GetSpotSymbolResult, lx_core::serde::JsonError> parse(std::string_view text) {
    return lx_core::serde::from_str<GetSpotSymbolResult>(text);
  }
  // The cache text (compact JSON, every number a string).
  std::string to_cache_text() const;

  friend bool operator==(const GetSpotSymbolResult&, const GetSpotSymbolResult&) = default;
};

// Symbol text -> unified information, all labelled BybitSpot (the spot-margin
// market shares the list). Quantity precision from the base precision, price
// precision from the tick size; an unbounded ("INF") maximum becomes the
// largest double; the later of two entries with one symbol wins. Fails only
// for a base precision or tick size with no decimal form.
lx_core::Res<SymbolInfoMap> into_unified(const GetSpotSymbolResult& result);

}  // namespace lx_exchanges::bybit::models

template <>
struct lx_core::serde::Describe<lx_exchanges::bybit::models::GetSpotLotSizeFilter> {
  using T = lx_exchanges::bybit::models::GetSpotLotSizeFilter;
  using R = lx_core::utils::deserializer::string_or_float;
  using W = lx_exchanges::common::serialize_as_string;
  static constexpr std::string_view name = "GetSpotLotSizeFilter";
  static constexpr auto fields = std::make_tuple(
      field<&T::base_precision>("base_precision").key("basePrecision").read_with<R>().write_with<W>(),
      field<&T::quote_precision>("quote_precision").key("quotePrecision").read_with<R>().write_with<W>(),
      field<&T::min_order_qty>("min_order_qty").key("minOrderQty").read_with<R>().write_with<W>(),
      field<&T::max_order_qty>("max_order_qty").key("maxOrderQty").read_with<R>().write_with<W>(),
      field<&T::min_order_amt>("min_order_amt").key("minOrderAmt").read_with<R>().write_with<W>(),
      field<&T::max_order_amt>("max_order_amt").key("maxOrderAmt").read_with<R>().write_with<W>());
};

template <>
struct lx_core::serde::Describe<lx_exchanges::bybit::models::GetSpotPriceFilter> {
  using T = lx_exchanges::bybit::models::GetSpotPriceFilter;
  static constexpr std::string_view name = "GetSpotPriceFilter";
  static constexpr auto fields = std::make_tuple(field<&T::tick_size>("tick_size")
                                                     .key("tickSize")
                                                     .read_with<lx_core::utils::deserializer::string_or_float>()
                                                     .write_with<lx_exchanges::common::serialize_as_string>());
};

template <>
struct lx_core::serde::Describe<lx_exchanges::bybit::models::GetSpotSymbolData> {
  using T = lx_exchanges::bybit::models::GetSpotSymbolData;
  static constexpr std::string_view name = "GetSpotSymbolData";
  static constexpr auto fields = std::make_tuple(
      field<&T::symbol>("symbol"), field<&T::base_coin>("base_coin").key("baseCoin"),
      field<&T::quote_coin>("quote_coin").key("quoteCoin"), field<&T::innovation>("innovation"),
      field<&T::status>("status"), field<&T::lot_size_filter>("lot_size_filter").key("lotSizeFilter"),
      field<&T::price_filter>("price_filter").key("priceFilter"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::bybit::models::GetSpotSymbolResult> {
  using T = lx_exchanges::bybit::models::GetSpotSymbolResult;
  static constexpr std::string_view name = "GetSpotSymbolResult";
  static constexpr auto fields = std::make_tuple(
      field<&T::category>("category"), field<&T::list>("list"),
      field<&T::next_page_cursor>("next_page_cursor").key("nextPageCursor").default_().skip_if_none());
};
