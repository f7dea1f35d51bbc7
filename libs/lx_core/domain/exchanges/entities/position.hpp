#pragma once
// One open position, as the market clients report it.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "lx_core/domain/exchanges/entities/currency_pair.hpp"
#include "lx_core/domain/exchanges/entities/entity_debug.hpp"
#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/describe/enum_table.hpp"
#include "lx_core/utils/time.hpp"

namespace lx_core::domain::exchanges::entities {

// Which side a position is on, and in which position mode. The one-way
// members serve accounts with one net position per market; the hedge members
// name the side of a hedge-mode position. Stored as the ordinal.
enum class PositionSide : std::uint8_t { Closed, OneWayLong, OneWayShort, HedgeLong, HedgeShort };

enum class PositionMargin : std::uint8_t { Cross, Isolated };

struct UnifiedPosition {
  CurrencyPair symbol;
  // Without sign: the direction is in position_side.
  double quantity = 0.0;
  // In the quote currency.
  double value = 0.0;
  double entry_price = 0.0;
  std::optional<double> cumulative_realized_pnl;
  double unrealized_pnl = 0.0;
  double liquidation_price = 0.0;
  PositionSide position_side = PositionSide::Closed;
  std::optional<PositionMargin> margin;
  double initial_margin = 0.0;
  double leverage = 0.0;
  Exchange exchange = Exchange::BinanceSpot;
  // Absent when the exchange gives no time; readers then take the current time.
  std::optional<utils::time::UtcDateTime> updated_time;
};

// The one-way side of a net position from its signed quantity: OneWayLong
// above zero, OneWayShort below, Closed for zero and for NaN.
PositionSide one_way_position_side(double signed_quantity) noexcept;

}  // namespace lx_core::domain::exchanges::entities

template <>
struct lx_core::serde::EnumInfo<lx_core::domain::exchanges::entities::PositionSide> {
  using E = lx_core::domain::exchanges::entities::PositionSide;
  static constexpr std::string_view type_name = "PositionSide";
  static constexpr std::array<std::pair<E, std::string_view>, 5> names{{
      {E::Closed, "Closed"},
      {E::OneWayLong, "OneWayLong"},
      {E::OneWayShort, "OneWayShort"},
      {E::HedgeLong, "HedgeLong"},
      {E::HedgeShort, "HedgeShort"},
  }};
  static constexpr auto texts = names;
  static constexpr std::array<std::pair<std::string_view, E>, 5> accepted{{
      {"Closed", E::Closed},
      {"OneWayLong", E::OneWayLong},
      {"OneWayShort", E::OneWayShort},
      {"HedgeLong", E::HedgeLong},
      {"HedgeShort", E::HedgeShort},
  }};
};

template <>
struct lx_core::serde::EnumInfo<lx_core::domain::exchanges::entities::PositionMargin> {
  using E = lx_core::domain::exchanges::entities::PositionMargin;
  static constexpr std::string_view type_name = "PositionMargin";
  static constexpr std::array<std::pair<E, std::string_view>, 2> names{{
      {E::Cross, "Cross"},
      {E::Isolated, "Isolated"},
  }};
  static constexpr auto texts = names;
  static constexpr std::array<std::pair<std::string_view, E>, 2> accepted{{
      {"Cross", E::Cross},
      {"Isolated", E::Isolated},
  }};
};

template <>
struct lx_core::serde::Describe<lx_core::domain::exchanges::entities::UnifiedPosition> {
  using T = lx_core::domain::exchanges::entities::UnifiedPosition;
  static constexpr std::string_view name = "UnifiedPosition";
  static constexpr auto fields = std::make_tuple(
      field<&T::symbol>("symbol"), field<&T::quantity>("quantity"), field<&T::value>("value"),
      field<&T::entry_price>("entry_price"), field<&T::cumulative_realized_pnl>("cumulative_realized_pnl"),
      field<&T::unrealized_pnl>("unrealized_pnl"), field<&T::liquidation_price>("liquidation_price"),
      field<&T::position_side>("position_side"), field<&T::margin>("margin"),
      field<&T::initial_margin>("initial_margin"), field<&T::leverage>("leverage"),
      field<&T::exchange>("exchange"), field<&T::updated_time>("updated_time"));
};
