#pragma once
// Records of Binance's interface shape that several markets read (Binance's
// own, and the futures markets that answer in its shape): the depth snapshot
// (/api/v3/depth, /fapi/v1/depth) and the futures position-risk entry, with
// their conversions into the unified order book and position.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/domain/exchanges/entities/market.hpp"
#include "lx_core/domain/exchanges/entities/position.hpp"
#include "lx_core/domain/exchanges/entities/unified.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/serde/json_error.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/serde/deserializer.hpp"
#include "lx_core/utils/error.hpp"

namespace lx_exchanges::common::depth_position {

using lx_core::domain::exchanges::entities::Exchange;
using lx_core::domain::exchanges::entities::SymbolInfoMap;
using lx_core::domain::exchanges::entities::UnifiedOrderBook;
using lx_core::domain::exchanges::entities::UnifiedPosition;

// One price level: ["price", "quantity"], both decimal texts.
struct Level {
  double price = 0.0;
  double quantity = 0.0;
  friend bool operator==(const Level&, const Level&) = default;
};

struct OrderBookSnapshot {
  std::uint64_t last_update_id = 0;
  std::uint64_t message_output_time = 0;  // "E"; not used
  std::uint64_t transaction_time = 0;     // "T"; the book's time
  std::optional<std::string> symbol;
  std::optional<std::string> pair;
  std::vector<Level> bids;
  std::vector<Level> asks;
  friend bool operator==(const OrderBookSnapshot&, const OrderBookSnapshot&) = default;
};

// The book of the snapshot's symbol, which the caller has set: "Symbol not
// found" when it is absent or not in `symbols`. A time outside the calendar
// is an error.
lx_core::Res<UnifiedOrderBook> into_unified(const OrderBookSnapshot& snapshot, const SymbolInfoMap& symbols,
                                            Exchange exchange);

enum class EventPositionSide : std::uint8_t { Both, Long, Short };

struct PositionRisk {
  double entry_price = 0.0;
  std::string margin_type;
  bool is_auto_add_margin = false;
  double isolated_margin = 0.0;
  std::string leverage;
  double liquidation_price = 0.0;
  double mark_price = 0.0;
  std::optional<double> max_notional_value;
  double position_amount = 0.0;
  std::string symbol;
  double unrealized_profit = 0.0;
  EventPositionSide position_side = EventPositionSide::Both;
  std::optional<double> notional;
  std::optional<double> isolated_wallet;
  std::uint64_t update_time = 0;
  friend bool operator==(const PositionRisk&, const PositionRisk&) = default;
};

lx_core::Res<UnifiedPosition> into_unified(const PositionRisk& position, const SymbolInfoMap& symbols,
                                           Exchange exchange);

// Optional numbers of a position: string_or_float_opt, refusing a text that
// is no number rather than guessing.
struct lenient_optional_number {
  static bool deserialize(lx_core::serde::Reader& r, std::optional<double>& out);
};

}  // namespace lx_exchanges::common::depth_position

template <>
struct lx_core::serde::Codec<lx_exchanges::common::depth_position::Level> {
  static bool read(Reader& r, lx_exchanges::common::depth_position::Level& out);
};

template <>
struct lx_core::serde::EnumInfo<lx_exchanges::common::depth_position::EventPositionSide> {
  using S = lx_exchanges::common::depth_position::EventPositionSide;
  static constexpr std::string_view type_name = "EventPositionSide";
  static constexpr std::array<std::pair<S, std::string_view>, 3> names{
      {{S::Both, "Both"}, {S::Long, "Long"}, {S::Short, "Short"}}};
  static constexpr std::array<std::pair<S, std::string_view>, 3> texts{
      {{S::Both, "BOTH"}, {S::Long, "LONG"}, {S::Short, "SHORT"}}};
  static constexpr std::array<std::pair<std::string_view, S>, 3> accepted{
      {{"BOTH", S::Both}, {"LONG", S::Long}, {"SHORT", S::Short}}};
};

template <>
struct lx_core::serde::Describe<lx_exchanges::common::depth_position::OrderBookSnapshot> {
  using T = lx_exchanges::common::depth_position::OrderBookSnapshot;
  static constexpr std::string_view name = "OrderBookSnapshot";
  static constexpr auto fields = std::make_tuple(
      field<&T::last_update_id>("lastUpdateId"),
      field<&T::message_output_time>("messageOutputTime").alias("E").default_(),
      field<&T::transaction_time>("transactionTime").alias("T").default_(), field<&T::symbol>("symbol"),
      field<&T::pair>("pair"), field<&T::bids>("bids"), field<&T::asks>("asks"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::common::depth_position::PositionRisk> {
  using T = lx_exchanges::common::depth_position::PositionRisk;
  using Opt = lx_exchanges::common::depth_position::lenient_optional_number;
  static constexpr auto dec = &lx_core::utils::deserializer::de_str<double>;
  static constexpr auto flag = &lx_core::utils::deserializer::de_str<bool>;
  static constexpr std::string_view name = "PositionRisk";
  static constexpr auto fields = std::make_tuple(
      field<&T::entry_price>("entryPrice").read_with<dec>(), field<&T::margin_type>("marginType"),
      field<&T::is_auto_add_margin>("isAutoAddMargin").read_with<flag>(),
      field<&T::isolated_margin>("isolatedMargin").read_with<dec>(), field<&T::leverage>("leverage"),
      field<&T::liquidation_price>("liquidationPrice").read_with<dec>(),
      field<&T::mark_price>("markPrice").read_with<dec>(),
      field<&T::max_notional_value>("maxNotionalValue").read_with<Opt>().default_(),
      field<&T::position_amount>("positionAmount").alias("positionAmt").read_with<dec>(),
      field<&T::symbol>("symbol"),
      field<&T::unrealized_profit>("unrealizedProfit").alias("unRealizedProfit").read_with<dec>(),
      field<&T::position_side>("positionSide"),
      field<&T::notional>("notional").read_with<Opt>().default_(),
      field<&T::isolated_wallet>("isolatedWallet").read_with<Opt>().default_(),
      field<&T::update_time>("updateTime"));
};
