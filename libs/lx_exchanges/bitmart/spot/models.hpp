#pragma once
// Bitmart spot records. The symbol list ("/spot/v1/symbols/details") is in
// Bitmart's own format, read from the exchange's reply (its alternative keys
// "trade_status", "base_currency", "quote_currency" and the grave-accent
// "`quote_increment") or from the cached text written under the field names.
// The order, balance and depth replies have the Binance spot shape and are
// read by the Binance spot records.

#include <string>
#include <tuple>
#include <vector>

#include "lx_core/domain/exchanges/entities/market.hpp"
#include "lx_core/domain/exchanges/entities/unified.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/serde/deserializer.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/binance/spot/models.hpp"
#include "lx_exchanges/bitmart/models.hpp"
#include "lx_exchanges/common/serialize_as_string.hpp"

namespace lx_exchanges::bitmart::spot::rest::models {

using lx_core::domain::exchanges::entities::SymbolInfoMap;
using binance::spot::models::CancelOrderResult;
using binance::spot::models::CreateOrderResult;
using binance::spot::models::GetOrderResult;

// One spot market.
struct SymbolInfoResult {
  std::string symbol;
  std::string status;
  std::string base_asset;
  std::string quote_asset;
  double quote_increment = 0;
  double base_min_size = 0;
  double price_min_precision = 0;
  double price_max_precision = 0;
  double min_buy_amount = 0;
  double min_sell_amount = 0;
  std::string expiration;

  friend bool operator==(const SymbolInfoResult&, const SymbolInfoResult&) = default;
};

using SymbolInfoResultData = bitmart::models::SymbolList<SymbolInfoResult>;
using SymbolListReply = bitmart::models::Response<SymbolInfoResultData>;

// One unified record per symbol, keyed by the exchange's symbol ("BTC_USDT";
// a later duplicate replaces the earlier): the smallest size gives the
// quantity precision and smallest quantity, the largest price precision the
// price precision and the tick (10^-precision: 2 gives 0.01), the smallest buy
// amount the smallest amount. "quote_increment" is Bitmart's quantity step and
// plays no part. A size with no decimal form, or a price precision that is no
// count of places, is an error naming the symbol.
lx_core::Res<SymbolInfoMap> into_unified(const SymbolListReply& reply);

}  // namespace lx_exchanges::bitmart::spot::rest::models

template <>
struct lx_core::serde::Describe<lx_exchanges::bitmart::spot::rest::models::SymbolInfoResult> {
  using T = lx_exchanges::bitmart::spot::rest::models::SymbolInfoResult;
  using Dec = lx_core::utils::deserializer::string_or_float;
  using Txt = lx_exchanges::common::serialize_as_string;
  static constexpr std::string_view name = "SymbolInfoResult";
  static constexpr auto fields = std::make_tuple(
      field<&T::symbol>("symbol"), field<&T::status>("status").alias("trade_status"),
      field<&T::base_asset>("base_asset").alias("base_currency"),
      field<&T::quote_asset>("quote_asset").alias("quote_currency"),
      field<&T::quote_increment>("quote_increment").alias("`quote_increment").read_with<Dec>().write_with<Txt>(),
      field<&T::base_min_size>("base_min_size").read_with<Dec>().write_with<Txt>(),
      field<&T::price_min_precision>("price_min_precision").read_with<Dec>().write_with<Txt>(),
      field<&T::price_max_precision>("price_max_precision").read_with<Dec>().write_with<Txt>(),
      field<&T::min_buy_amount>("min_buy_amount").read_with<Dec>().write_with<Txt>(),
      field<&T::min_sell_amount>("min_sell_amount").read_with<Dec>().write_with<Txt>(),
      field<&T::expiration>("expiration"));
};
