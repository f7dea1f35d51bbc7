#pragma once
// The OKX v5 records of the options market. The envelope, the order
// acknowledgements and the balance are the spot records; the instrument and
// the listed order are the market's own: every instrument field is required,
// the strike a number and the expiry integer milliseconds, and a listed order
// carries its reduce-only flag as a flag.

#include <cstdint>
#include <string>
#include <tuple>

#include "lx_core/describe/describe.hpp"
#include "lx_core/serde/deserializer.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/common/serialize_as_string.hpp"
#include "lx_exchanges/okx/models.hpp"

namespace lx_exchanges::okx::option::models {

using okx::models::BalanceDetailsResult;
using okx::models::CancelBatchOrderResult;
using okx::models::CancelOrderResult;
using okx::models::CreateBatchOrderResult;
using okx::models::CreateOrderResult;
using okx::models::GetBalanceResult;
using okx::models::Response;
using okx::models::SymbolInfoMap;

// One option of GET /api/v5/public/instruments?instType=OPTION.
struct SymbolInfoResult {
  std::string instrument_type;
  std::string instrument_id;
  std::string underlying;
  std::string instrument_family;
  std::string category;
  std::string base_currency;
  std::string quote_currency;
  std::string settle_currency;
  double contract_value = 0.0;
  double contract_multiplier = 0.0;
  std::string contract_value_currency;
  std::string option_type;
  double strike_price = 0.0;
  std::string listing_time;
  std::uint64_t expiry_time = 0;
  std::string leverage;
  double tick_size = 0.0;
  double lot_size = 0.0;
  double min_size = 0.0;
  std::string contract_type;
  std::string alias;
  std::string state;
  double max_limit_size = 0.0;
  double max_market_size = 0.0;
  std::string max_twap_size;
  std::string max_iceberg_size;
  std::string max_trigger_size;
  std::string max_stop_size;

  friend bool operator==(const SymbolInfoResult&, const SymbolInfoResult&) = default;
};

using SymbolInfoResponse = okx::models::InstrumentList<SymbolInfoResult>;

// One pending option order.
using GetOrderResult = okx::models::BasicOrderResult<bool>;

// Instrument id -> unified information of OkxOption: the pair from the
// underlying ("BTC-USD"), quantities in the underlying (contracts × ctMult),
// quantity precision from ctMult, price precision from the tick size, and the
// option's expiry, type, strike and settlement coin. Fails for an underlying
// without "-", an expiry beyond the time type, or a size without decimal form.
lx_core::Res<SymbolInfoMap> into_unified(const SymbolInfoResponse& reply);

// The option's contract terms in the record form the contract markets check
// quantities against.
okx::models::SymbolInfoResult contract_terms(const SymbolInfoResult& option);

}  // namespace lx_exchanges::okx::option::models

template <>
struct lx_core::serde::Describe<lx_exchanges::okx::option::models::SymbolInfoResult> {
  using T = lx_exchanges::okx::option::models::SymbolInfoResult;
  using F = lx_exchanges::okx::models::detail::F;
  using W = lx_exchanges::common::serialize_as_string;
  static constexpr std::string_view name = "SymbolInfoResult";
  static constexpr auto fields = std::make_tuple(
      field<&T::instrument_type>("instrument_type").alias("instType"),
      field<&T::instrument_id>("instrument_id").alias("instId"), field<&T::underlying>("underlying").alias("uly"),
      field<&T::instrument_family>("instrument_family").alias("instFamily"), field<&T::category>("category"),
      field<&T::base_currency>("base_currency").alias("baseCcy"),
      field<&T::quote_currency>("quote_currency").alias("quoteCcy"),
      field<&T::settle_currency>("settle_currency").alias("settleCcy"),
      field<&T::contract_value>("contract_value").alias("ctVal").read_with<F>().write_with<W>(),
      field<&T::contract_multiplier>("contract_multiplier").alias("ctMult").read_with<F>().write_with<W>(),
      field<&T::contract_value_currency>("contract_value_currency").alias("ctValCcy"),
      field<&T::option_type>("option_type").alias("optType"),
      field<&T::strike_price>("strike_price").alias("stk").read_with<F>().write_with<W>(),
      field<&T::listing_time>("listing_time").alias("listTime"),
      field<&T::expiry_time>("expiry_time")
          .alias("expTime")
          .read_with<&lx_core::utils::deserializer::de_str<std::uint64_t>>()
          .write_with<W>(),
      field<&T::leverage>("leverage").alias("lever"),
      field<&T::tick_size>("tick_size").alias("tickSz").read_with<F>().write_with<W>(),
      field<&T::lot_size>("lot_size").alias("lotSz").read_with<F>().write_with<W>(),
      field<&T::min_size>("min_size").alias("minSz").read_with<F>().write_with<W>(),
      field<&T::contract_type>("contract_type").alias("ctType"), field<&T::alias>("alias"),
      field<&T::state>("state"),
      field<&T::max_limit_size>("max_limit_size").alias("maxLmtSz").read_with<F>().write_with<W>(),
      field<&T::max_market_size>("max_market_size").alias("maxMktSz").read_with<F>().write_with<W>(),
      field<&T::max_twap_size>("max_twap_size").alias("maxTwapSz"),
      field<&T::max_iceberg_size>("max_iceberg_size").alias("maxIcebergSz"),
      field<&T::max_trigger_size>("max_trigger_size").alias("maxTriggerSz"),
      field<&T::max_stop_size>("max_stop_size").alias("maxStopSz"));
};
