#pragma once
// Bybit positions (GET /v5/position/list) and their unified form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/domain/exchanges/entities/position.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/serde/skipping_list.hpp"
#include "lx_core/serde/deserializer.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/bybit/models/convert.hpp"

namespace lx_exchanges::bybit::models {

// One position. Prices, amounts and times arrive as strings; a blank string
// is an absent value, but every key except autoAddMargin and positionStatus
// must be present.
struct PositionInfo {
  std::uint8_t positionIndex = 0;  // 0 one-way; 1 hedge buy side, 2 hedge sell side
  std::uint8_t tradeMode = 0;      // 0 cross margin, 1 isolated margin
  std::uint64_t riskId = 0;
  std::optional<double> riskLimitValue;
  std::string symbol;
  std::string side;  // "Buy", "Sell", "None" or empty
  double size = 0.0;
  std::optional<double> markPrice;
  std::optional<double> averageEntryPrice;
  std::optional<double> leverage;
  std::optional<double> positionValue;
  std::optional<std::uint8_t> autoAddMargin;
  std::optional<double> positionIm;
  std::optional<double> positionMm;
  std::optional<double> takeProfit;
  std::optional<double> stopLoss;
  std::optional<double> trailingStop;
  std::optional<double> unrealisedPnl;
  std::optional<double> cumRealisedPnl;
  std::optional<std::uint64_t> createdTime;
  std::optional<std::uint64_t> updatedTime;
  std::string tpslMode;
  std::optional<double> liquidationPrice;
  std::optional<double> bankruptcyPrice;
  std::optional<std::string> positionStatus;

  friend bool operator==(const PositionInfo&, const PositionInfo&) = default;
};

struct GetPositionResult {
  std::string nextPageCursor;
  std::string category;
  lx_core::serde::SkippingList<PositionInfo> list;

  friend bool operator==(const GetPositionResult&, const GetPositionResult&) = default;
};

// The side of a position from its "side" text and position index: empty or
// "None" is closed, "Buy"/"Sell" one-way at index 0 and hedged at 1 or 2;
// anything else is "invalid position index: <index>".
lx_core::Res<lx_core::domain::exchanges::entities::PositionSide> position_side(std::string_view side,
                                                                              std::uint64_t position_index);

// The conversion once the symbol has been looked up (`pair` is null when the
// market has no symbol information for it). Checks, in order: side and
// position index, trade mode, symbol, update time.
lx_core::Res<lx_core::domain::exchanges::entities::UnifiedPosition> position_into_unified(
    const PositionInfo& position, const CurrencyPair* pair, lx_core::domain::exchanges::entities::Exchange exchange);

template <SymbolInfoLookup SymbolMap>
lx_core::Res<lx_core::domain::exchanges::entities::UnifiedPosition> into_unified(
    const PositionInfo& position, lx_core::domain::exchanges::entities::Exchange exchange,
    const SymbolMap& unified_symbol_info) {
  return position_into_unified(position, find_symbol_pair(unified_symbol_info, position.symbol), exchange);
}

}  // namespace lx_exchanges::bybit::models

template <>
struct lx_core::serde::Describe<lx_exchanges::bybit::models::PositionInfo> {
  using T = lx_exchanges::bybit::models::PositionInfo;
  static constexpr auto blank = &lx_core::utils::deserializer::de_str_accept_blank<double>;
  static constexpr auto blank_u64 = &lx_core::utils::deserializer::de_str_accept_blank<std::uint64_t>;
  static constexpr std::string_view name = "PositionInfo";
  static constexpr auto fields = std::make_tuple(
      field<&T::positionIndex>("positionIndex").alias("positionIdx"), field<&T::tradeMode>("tradeMode"),
      field<&T::riskId>("riskId"), field<&T::riskLimitValue>("riskLimitValue").read_with<blank>(),
      field<&T::symbol>("symbol"), field<&T::side>("side"),
      field<&T::size>("size").read_with<&lx_core::utils::deserializer::de_str<double>>(),
      field<&T::markPrice>("markPrice").read_with<blank>(),
      field<&T::averageEntryPrice>("averageEntryPrice").alias("avgPrice").read_with<blank>(),
      field<&T::leverage>("leverage").read_with<blank>(),
      field<&T::positionValue>("positionValue").read_with<blank>(), field<&T::autoAddMargin>("autoAddMargin"),
      field<&T::positionIm>("positionIm").alias("positionIM").read_with<blank>(),
      field<&T::positionMm>("positionMm").alias("positionMM").read_with<blank>(),
      field<&T::takeProfit>("takeProfit").read_with<blank>(), field<&T::stopLoss>("stopLoss").read_with<blank>(),
      field<&T::trailingStop>("trailingStop").read_with<blank>(),
      field<&T::unrealisedPnl>("unrealisedPnl").read_with<blank>(),
      field<&T::cumRealisedPnl>("cumRealisedPnl").read_with<blank>(),
      field<&T::createdTime>("createdTime").read_with<blank_u64>(),
      field<&T::updatedTime>("updatedTime").read_with<blank_u64>(), field<&T::tpslMode>("tpslMode"),
      field<&T::liquidationPrice>("liquidationPrice").alias("liqPrice").read_with<blank>(),
      field<&T::bankruptcyPrice>("bankruptcyPrice").alias("bustPrice").read_with<blank>(),
      field<&T::positionStatus>("positionStatus"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::bybit::models::GetPositionResult> {
  using T = lx_exchanges::bybit::models::GetPositionResult;
  static constexpr std::string_view name = "GetPositionResult";
  static constexpr auto fields = std::make_tuple(field<&T::nextPageCursor>("nextPageCursor"),
                                                 field<&T::category>("category"), field<&T::list>("list"));
};
