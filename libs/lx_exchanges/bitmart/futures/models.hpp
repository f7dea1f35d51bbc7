#pragma once
// Bitmart futures records: the contract list ("/contract/public/details") in
// Bitmart's own envelope, read from the exchange's reply (its alternative
// keys "base_currency" and "quote_currency") or from the cached text written
// under the field names, and the order and account records of the shared
// USD-margined futures shape. The linear and inverse markets read the same
// records.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/domain/exchanges/entities/market.hpp"
#include "lx_core/domain/exchanges/entities/unified.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/serde/deserializer.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/bitmart/models.hpp"
#include "lx_exchanges/common/serialize_as_string.hpp"
#include "lx_exchanges/common/usd_futures_models.hpp"

namespace lx_exchanges::bitmart::futures::models {

using lx_core::domain::exchanges::entities::Exchange;
using lx_core::domain::exchanges::entities::SymbolInfoMap;
using common::usd_futures::AssetData;
using common::usd_futures::CancelOrderResult;
using common::usd_futures::CreateOrderResult;
using common::usd_futures::GetBalanceResult;
using common::usd_futures::GetOrderResult;
using common::usd_futures::PositionData;

// One contract. `price_precision` is the price step (0.1), not a count of
// decimals.
struct SymbolInfoResult {
  std::string symbol;
  std::uint8_t product_type = 0;
  std::uint64_t open_timestamp = 0;
  std::uint64_t expire_timestamp = 0;
  std::uint64_t settle_timestamp = 0;
  std::string base_asset;
  std::string quote_asset;
  double last_price = 0;
  double volume_24h = 0;
  double turnover_24h = 0;
  double index_price = 0;
  std::string index_name;
  double contract_size = 0;
  double min_leverage = 0;
  double max_leverage = 0;
  double price_precision = 0;
  double vol_precision = 0;
  double max_volume = 0;
  double min_volume = 0;
  double funding_rate = 0;
  double expected_funding_rate = 0;
  double open_interest = 0;
  double open_interest_value = 0;

  friend bool operator==(const SymbolInfoResult&, const SymbolInfoResult&) = default;
};

using SymbolInfoResultData = bitmart::models::SymbolList<SymbolInfoResult>;
using ContractList = bitmart::models::Response<SymbolInfoResultData>;

// One unified record per contract, keyed by the contract symbol as the
// exchange sends it ("BTCUSDT"; a later duplicate replaces the earlier). The
// contract size gives the quantity precision and is the quanto multiplier,
// the price step the tick and the price precision, the volume bounds the
// amount bounds. The linear market takes the contract size as its smallest
// quantity with no largest; the inverse market takes the volume bounds. A
// contract whose size or price step has no decimal form is an error naming it.
lx_core::Res<SymbolInfoMap> into_unified(const ContractList& contracts, Exchange exchange);

}  // namespace lx_exchanges::bitmart::futures::models

template <>
struct lx_core::serde::Describe<lx_exchanges::bitmart::futures::models::SymbolInfoResult> {
  using T = lx_exchanges::bitmart::futures::models::SymbolInfoResult;
  using Dec = lx_core::utils::deserializer::string_or_float;
  using Txt = lx_exchanges::common::serialize_as_string;
  static constexpr std::string_view name = "SymbolInfoResult";
#define LX_BM_DEC(name) field<&T::name>(#name).read_with<Dec>().write_with<Txt>()
  static constexpr auto fields = std::make_tuple(
      field<&T::symbol>("symbol"), field<&T::product_type>("product_type"),
      field<&T::open_timestamp>("open_timestamp"), field<&T::expire_timestamp>("expire_timestamp"),
      field<&T::settle_timestamp>("settle_timestamp"), field<&T::base_asset>("base_asset").alias("base_currency"),
      field<&T::quote_asset>("quote_asset").alias("quote_currency"), LX_BM_DEC(last_price), LX_BM_DEC(volume_24h),
      LX_BM_DEC(turnover_24h), LX_BM_DEC(index_price), field<&T::index_name>("index_name"),
      LX_BM_DEC(contract_size), LX_BM_DEC(min_leverage), LX_BM_DEC(max_leverage), LX_BM_DEC(price_precision),
      LX_BM_DEC(vol_precision), LX_BM_DEC(max_volume), LX_BM_DEC(min_volume), LX_BM_DEC(funding_rate),
      LX_BM_DEC(expected_funding_rate), LX_BM_DEC(open_interest), LX_BM_DEC(open_interest_value));
#undef LX_BM_DEC
};
