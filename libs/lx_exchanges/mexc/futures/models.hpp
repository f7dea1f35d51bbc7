#pragma once
// MEXC futures records: the contract list (/api/v1/contract/detail) in its
// envelope, read from the exchange's camelCase reply or from the cached text
// written under the snake_case names, and the order and account records of
// the shared USD-margined futures shape. The linear and inverse markets read
// the same records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/domain/exchanges/entities/market.hpp"
#include "lx_core/domain/exchanges/entities/unified.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/serde/json_error.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/serde/skipping_list.hpp"
#include "lx_core/serde/write.hpp"
#include "lx_core/serde/deserializer.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/common/serialize_as_string.hpp"
#include "lx_exchanges/common/usd_futures_models.hpp"

namespace lx_exchanges::mexc::futures::models {

using lx_core::domain::exchanges::entities::Exchange;
using lx_core::domain::exchanges::entities::SymbolInfoMap;
using common::usd_futures::AssetData;
using common::usd_futures::CancelOrderResult;
using common::usd_futures::CreateOrderResult;
using common::usd_futures::GetBalanceResult;
using common::usd_futures::GetOrderResult;
using common::usd_futures::PositionData;

// One contract's trading rules.
struct SymbolInfoResult {
  std::string symbol;
  std::string display_name;
  std::string display_name_en;
  std::uint8_t position_open_type = 0;
  std::string base_asset;
  std::string quote_asset;
  std::string base_coin_name;
  std::string quote_coin_name;
  std::uint64_t future_type = 0;
  std::string settle_coin;
  double contract_size = 0;
  std::uint16_t min_leverage = 0;
  std::uint16_t max_leverage = 0;
  std::uint16_t price_scale = 0;
  std::uint16_t vol_scale = 0;
  std::uint16_t amount_scale = 0;
  double price_unit = 0;
  std::uint16_t vol_unit = 0;
  double min_vol = 0;
  double max_vol = 0;
  double bidlimit_price_rate = 0;
  double asklimit_price_rate = 0;
  double taker_fee_rate = 0;
  double maker_fee_rate = 0;
  double maintenance_margin_rate = 0;
  double initial_margin_rate = 0;
  double riskbasevol = 0;
  double riskincrvol = 0;
  double riskincrmmr = 0;
  double riskincrimr = 0;
  double risklevellimit = 0;
  double pricecoefficientvariation = 0;
  std::vector<std::string> index_origin;
  std::uint8_t state = 0;
  bool isnew = false;
  bool ishot = false;
  bool ishidden = false;
  std::vector<std::string> conceptplate;
  std::string risklimittype;
  std::vector<double> maxnumorders;
  double marketordermaxlevel = 0;
  double marketorderpricelimitrate1 = 0;
  double marketorderpricelimitrate2 = 0;
  double triggerprotect = 0;
  double appraisal = 0;
  double showappraisalcountdown = 0;
  bool api_allowed = false;
  double automatic_delivery = 0;
  std::vector<std::string> depth_step_list;
  double limit_max_vol = 0;
  std::optional<double> threshold;
  std::string base_coin_icon_url;

  friend bool operator==(const SymbolInfoResult&, const SymbolInfoResult&) = default;
};

// The futures reply envelope.
template <class T>
struct Response {
  std::int32_t code = 0;
  bool success = false;
  T data{};

  // The reply or the cache text; only white space may surround it.
  static lx_core::Result<Response, lx_core::serde::JsonError> parse(std::string_view text) {
    return lx_core::serde::from_str<Response>(text);
  }
  // The cache text: compact JSON, every key in field order.
  std::string to_cache_text() const { return lx_core::serde::to_json(*this); }

  friend bool operator==(const Response&, const Response&) = default;
};

// A contract that does not read is skipped with a warning.
using ContractList = Response<lx_core::serde::SkippingList<SymbolInfoResult>>;

// One unified record per contract (a later duplicate replaces the earlier),
// keyed by the contract symbol ("BTC_USDT"). The linear market takes the
// contract size as its smallest quantity with no largest; the inverse market
// takes the volume bounds and carries the contract size as its quanto
// multiplier. A contract whose size or price unit has no decimal form is an
// error naming it.
lx_core::Res<SymbolInfoMap> into_unified(const ContractList& contracts, Exchange exchange);

// The threshold: string_or_float_opt, a text that is no number refused; it
// is written as null or as a decimal string.
struct optional_threshold {
  static bool deserialize(lx_core::serde::Reader& r, std::optional<double>& out);
  static void serialize(lx_core::serde::Writer& w, const std::optional<double>& v);
};

}  // namespace lx_exchanges::mexc::futures::models

#define LX_MX_C(T, name, key) field<&T::name>(#name).alias(key)

template <>
struct lx_core::serde::Describe<lx_exchanges::mexc::futures::models::SymbolInfoResult> {
  using T = lx_exchanges::mexc::futures::models::SymbolInfoResult;
  using Threshold = lx_exchanges::mexc::futures::models::optional_threshold;
  static constexpr std::string_view name = "SymbolInfoResult";
  static constexpr auto fields = std::make_tuple(
      field<&T::symbol>("symbol"), LX_MX_C(T, display_name, "displayName"),
      LX_MX_C(T, display_name_en, "displayNameEn"), LX_MX_C(T, position_open_type, "positionOpenType"),
      LX_MX_C(T, base_asset, "baseCoin"), LX_MX_C(T, quote_asset, "quoteCoin"),
      LX_MX_C(T, base_coin_name, "baseCoinName"), LX_MX_C(T, quote_coin_name, "quoteCoinName"),
      LX_MX_C(T, future_type, "futureType"), LX_MX_C(T, settle_coin, "settleCoin"),
      LX_MX_C(T, contract_size, "contractSize"), LX_MX_C(T, min_leverage, "minLeverage"),
      LX_MX_C(T, max_leverage, "maxLeverage"), LX_MX_C(T, price_scale, "priceScale"),
      LX_MX_C(T, vol_scale, "volScale"), LX_MX_C(T, amount_scale, "amountScale"),
      LX_MX_C(T, price_unit, "priceUnit"), LX_MX_C(T, vol_unit, "volUnit"), LX_MX_C(T, min_vol, "minVol"),
      LX_MX_C(T, max_vol, "maxVol"), LX_MX_C(T, bidlimit_price_rate, "bidLimitPriceRate"),
      LX_MX_C(T, asklimit_price_rate, "askLimitPriceRate"), LX_MX_C(T, taker_fee_rate, "takerFeeRate"),
      LX_MX_C(T, maker_fee_rate, "makerFeeRate"), LX_MX_C(T, maintenance_margin_rate, "maintenanceMarginRate"),
      LX_MX_C(T, initial_margin_rate, "initialMarginRate"), LX_MX_C(T, riskbasevol, "riskBaseVol"),
      LX_MX_C(T, riskincrvol, "riskIncrVol"), LX_MX_C(T, riskincrmmr, "riskIncrMmr"),
      LX_MX_C(T, riskincrimr, "riskIncrImr"), LX_MX_C(T, risklevellimit, "riskLevelLimit"),
      LX_MX_C(T, pricecoefficientvariation, "priceCoefficientVariation"),
      LX_MX_C(T, index_origin, "indexOrigin"), field<&T::state>("state"), LX_MX_C(T, isnew, "isNew"),
      LX_MX_C(T, ishot, "isHot"), LX_MX_C(T, ishidden, "isHidden"), LX_MX_C(T, conceptplate, "conceptPlate"),
      LX_MX_C(T, risklimittype, "riskLimitType"), LX_MX_C(T, maxnumorders, "maxNumOrders"),
      LX_MX_C(T, marketordermaxlevel, "marketOrderMaxLevel"),
      LX_MX_C(T, marketorderpricelimitrate1, "marketOrderPriceLimitRate1"),
      LX_MX_C(T, marketorderpricelimitrate2, "marketOrderPriceLimitRate2"),
      LX_MX_C(T, triggerprotect, "triggerProtect"), field<&T::appraisal>("appraisal"),
      LX_MX_C(T, showappraisalcountdown, "showAppraisalCountdown"), LX_MX_C(T, api_allowed, "apiAllowed"),
      LX_MX_C(T, automatic_delivery, "automaticDelivery"), LX_MX_C(T, depth_step_list, "depthStepList"),
      LX_MX_C(T, limit_max_vol, "limitMaxVol"),
      field<&T::threshold>("threshold").read_with<Threshold>().write_with<Threshold>().default_(),
      LX_MX_C(T, base_coin_icon_url, "baseCoinIconUrl"));
};

#undef LX_MX_C

template <class T>
struct lx_core::serde::Describe<lx_exchanges::mexc::futures::models::Response<T>> {
  using R = lx_exchanges::mexc::futures::models::Response<T>;
  static constexpr std::string_view name = "Response";
  static constexpr auto fields =
      std::make_tuple(field<&R::code>("code"), field<&R::success>("success"), field<&R::data>("data"));
};
