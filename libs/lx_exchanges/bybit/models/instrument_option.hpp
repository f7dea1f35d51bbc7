#pragma once
// Bybit option instruments (category "option") and their unified symbol
// information, strike, delivery time and option type included.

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

struct GetOptionPriceFilter {
  double min_price = 0.0;
  double max_price = 0.0;
  double tick_size = 0.0;
  friend bool operator==(const GetOptionPriceFilter&, const GetOptionPriceFilter&) = default;
};

// Maximum before minimum, as the exchange sends them.
struct GetOptionLotSizeFilter {
  double max_order_qty = 0.0;
  double min_order_qty = 0.0;
  double qty_step = 0.0;
  friend bool operator==(const GetOptionLotSizeFilter&, const GetOptionLotSizeFilter&) = default;
};

// One option, symbol "BASE-DDMMMYY-STRIKE-C" (or "-P").
struct GetOptionSymbolData {
  std::string symbol;
  std::string options_type;  // "Call" or "Put", kept as sent
  std::string status;
  std::string base_coin;
  std::string quote_coin;
  std::uint64_t launch_time = 0;  // ms since the epoch
  double delivery_time = 0.0;     // ms since the epoch
  std::string delivery_fee_rate;
  GetOptionPriceFilter price_filter;
  GetOptionLotSizeFilter lot_size_filter;
  std::string settle_coin;
  friend bool operator==(const GetOptionSymbolData&, const GetOptionSymbolData&) = default;
};

// The reply's result, and the symbol-information cache text: {"category", "list"}.
struct GetOptionSymbolResult {
  std::string category;
  lx_core::serde::SkippingList<GetOptionSymbolData> list;
  // The reply's "nextPageCursor" ("" or missing on the last page); written
  // only when set, so a result without it gives the two-key cache text.
  std::optional<std::string> next_page_cursor;

  // The reply's result or the cache text; only white space may surround it.
  static lx_core::Result<GetOptionSymbolResult, lx_core::serde::JsonError> parse(std::string_view text) {
    return lx_core::serde::from_str<GetOptionSymbolResult>(text);
  }
  // The cache text (compact JSON, every number a string).
  std::string to_cache_text() const;

  friend bool operator==(const GetOptionSymbolResult&, const GetOptionSymbolResult&) = default;
};

// Symbol text -> unified information, labelled BybitOption. The strike is the
// third "-"-separated part of the symbol ("Failed to extract option info from
// symbol <symbol>" with fewer than three "-"; the float parser's message when
// it is not a number); the option type is Call when "optionsType" is "call"
// in any case, else Put; the delivery time is "deliveryTime" cut to whole
// milliseconds. Amounts are unbounded (1 to the largest double); the later of
// two entries with one symbol wins. The first failing entry fails the whole.
lx_core::Res<SymbolInfoMap> into_unified(const GetOptionSymbolResult& result);

}  // namespace lx_exchanges::bybit::models

template <>
struct lx_core::serde::Describe<lx_exchanges::bybit::models::GetOptionPriceFilter> {
  using T = lx_exchanges::bybit::models::GetOptionPriceFilter;
  using R = lx_core::utils::deserializer::string_or_float;
  using W = lx_exchanges::common::serialize_as_string;
  static constexpr std::string_view name = "GetOptionPriceFilter";
  static constexpr auto fields =
      std::make_tuple(field<&T::min_price>("min_price").key("minPrice").read_with<R>().write_with<W>(),
                      field<&T::max_price>("max_price").key("maxPrice").read_with<R>().write_with<W>(),
                      field<&T::tick_size>("tick_size").key("tickSize").read_with<R>().write_with<W>());
};

template <>
struct lx_core::serde::Describe<lx_exchanges::bybit::models::GetOptionLotSizeFilter> {
  using T = lx_exchanges::bybit::models::GetOptionLotSizeFilter;
  using R = lx_core::utils::deserializer::string_or_float;
  using W = lx_exchanges::common::serialize_as_string;
  static constexpr std::string_view name = "GetOptionLotSizeFilter";
  static constexpr auto fields =
      std::make_tuple(field<&T::max_order_qty>("max_order_qty").key("maxOrderQty").read_with<R>().write_with<W>(),
                      field<&T::min_order_qty>("min_order_qty").key("minOrderQty").read_with<R>().write_with<W>(),
                      field<&T::qty_step>("qty_step").key("qtyStep").read_with<R>().write_with<W>());
};

template <>
struct lx_core::serde::Describe<lx_exchanges::bybit::models::GetOptionSymbolData> {
  using T = lx_exchanges::bybit::models::GetOptionSymbolData;
  using F = lx_core::utils::deserializer::string_or_float;
  using U = lx_core::utils::deserializer::string_or_u64;
  using W = lx_exchanges::common::serialize_as_string;
  static constexpr std::string_view name = "GetOptionSymbolData";
  static constexpr auto fields = std::make_tuple(
      field<&T::symbol>("symbol"), field<&T::options_type>("options_type").key("optionsType"),
      field<&T::status>("status"), field<&T::base_coin>("base_coin").key("baseCoin"),
      field<&T::quote_coin>("quote_coin").key("quoteCoin"),
      field<&T::launch_time>("launch_time").key("launchTime").read_with<U>().write_with<W>(),
      field<&T::delivery_time>("delivery_time").key("deliveryTime").read_with<F>().write_with<W>(),
      field<&T::delivery_fee_rate>("delivery_fee_rate").key("deliveryFeeRate"),
      field<&T::price_filter>("price_filter").key("priceFilter"),
      field<&T::lot_size_filter>("lot_size_filter").key("lotSizeFilter"),
      field<&T::settle_coin>("settle_coin").key("settleCoin"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::bybit::models::GetOptionSymbolResult> {
  using T = lx_exchanges::bybit::models::GetOptionSymbolResult;
  static constexpr std::string_view name = "GetOptionSymbolResult";
  static constexpr auto fields = std::make_tuple(
      field<&T::category>("category"), field<&T::list>("list"),
      field<&T::next_page_cursor>("next_page_cursor").key("nextPageCursor").default_().skip_if_none());
};
