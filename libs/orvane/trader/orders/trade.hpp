#pragma once
// Fills and positions as the traders keep and report them.

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "lx_core/domain/exchanges/entities/currency_pair.hpp"
#include "lx_core/domain/exchanges/entities/order.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/describe/enum_table.hpp"

namespace orvane::trader {

// Whether a fill belongs to an order that opens (or adds to) a position or to
// one that reduces or closes it.
enum class TradeType : std::uint8_t { Open, Close };

// One fill. In a trader's position map the same record holds the open
// position: `quantity` is the signed net quantity (positive long, negative
// short), `entry_price` its average entry price, `side` the sign of the
// quantity and `entry_time` the time of the last fill that changed it.
struct Trade {
  double quantity = 0.0;
  lx_core::domain::exchanges::entities::OrderSide side = lx_core::domain::exchanges::entities::OrderSide::Buy;
  double entry_price = 0.0;
  std::int64_t entry_time = 0;  // milliseconds since the Unix epoch
  TradeType trade_type = TradeType::Open;

  friend bool operator==(const Trade&, const Trade&) = default;
};

// One side of a position; a side not held is { 0.0, 0.0 }.
struct PositionData {
  double quantity = 0.0;
  double avg_price = 0.0;

  friend bool operator==(const PositionData&, const PositionData&) = default;
};

// A trader's answer about its position in one pair on one market.
struct Position {
  lx_core::domain::exchanges::entities::CurrencyPair symbol;
  PositionData long_;   // "long"
  PositionData short_;  // "short"
  std::int64_t updated_time = 0;  // milliseconds since the Unix epoch

  friend bool operator==(const Position&, const Position&) = default;
};

}  // namespace orvane::trader

template <>
struct lx_core::serde::EnumInfo<orvane::trader::TradeType> {
  using E = orvane::trader::TradeType;
  static constexpr std::string_view type_name = "TradeType";
  static constexpr std::array<std::pair<E, std::string_view>, 2> names{{{E::Open, "Open"}, {E::Close, "Close"}}};
  static constexpr std::array<std::pair<E, std::string_view>, 2> texts = names;
  static constexpr std::array<std::pair<std::string_view, E>, 2> accepted{{{"Open", E::Open}, {"Close", E::Close}}};
};

template <>
struct lx_core::serde::Describe<orvane::trader::Trade> {
  using T = orvane::trader::Trade;
  static constexpr std::string_view name = "Trade";
  static constexpr auto fields =
      std::make_tuple(field<&T::quantity>("quantity"), field<&T::side>("side"), field<&T::entry_price>("entry_price"),
                      field<&T::entry_time>("entry_time"), field<&T::trade_type>("trade_type"));
};

template <>
struct lx_core::serde::Describe<orvane::trader::PositionData> {
  using T = orvane::trader::PositionData;
  static constexpr std::string_view name = "PositionData";
  static constexpr auto fields = std::make_tuple(field<&T::quantity>("quantity"), field<&T::avg_price>("avg_price"));
};

template <>
struct lx_core::serde::Describe<orvane::trader::Position> {
  using T = orvane::trader::Position;
  static constexpr std::string_view name = "Position";
  static constexpr auto fields = std::make_tuple(field<&T::symbol>("symbol"), field<&T::long_>("long"),
                                                 field<&T::short_>("short"), field<&T::updated_time>("updated_time"));
};
