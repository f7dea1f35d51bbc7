#pragma once
// The small enumerations that describe an order (side, type, time in force,
// trigger direction, trigger price source, spot-margin borrowing, status) and
// the texts each exchange uses for them when we send an order.
//
// Every enumeration is stored as its one-byte ordinal; the declaration order
// is fixed and must not change (the Python data model and cached data rely on
// it). The texts an exchange sends back are read by the readers in
// order_serde.hpp.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/describe/enum_table.hpp"

namespace lx_core::fmt {
class DebugWriter;
}

namespace lx_core::domain::exchanges::entities {

// The direction in which the market price must cross a trigger price.
enum class Direction : std::uint8_t { Up, Down };

enum class OrderSide : std::uint8_t { Buy, Sell };

enum class TimeInForce : std::uint8_t { GTC, IOC, FOK, PostOnly, UNKNOWN };

// The price a trigger watches. Only ever read from exchange texts.
enum class TriggerByType : std::uint8_t { MarkPrice, IndexPrice, LastPrice, UNKNOWN };

// The borrowing mode sent with a spot-margin order.
enum class SpotMarginType : std::uint8_t { AutoBorrow };

// The life-cycle state of an order.
enum class OrderStatus : std::uint8_t {
  Created,
  PartiallyFilled,
  PartiallyFilledCancelled,
  Filled,
  Cancelled,
  Untriggered,
  Triggered,
  Deactivated,
  Active,
  Rejected,
  Updated,
  CancelRejected,
  ReplaceRejected,
  UselessStatus,
};

// The kind of an order. StopMarket and StopLimit carry their trigger (the
// direction in which the price must cross it, and the trigger price); every
// other member carries nothing.
class OrderType {
 public:
  enum class Kind : std::uint8_t {
    Market,
    Limit,
    StopMarket,
    StopLimit,
    LimitMaker,
    BlockTrade,
    BlockTradeLimit,
    TakeProfit,
    TakeProfitMarket,
    BinanceStopLimit,
    BinanceStopMarket,
  };

  // Any member; the stop members get the trigger Up / 0.0.
  constexpr OrderType(Kind kind = Kind::Market) noexcept : kind_(kind) {}  // NOLINT: implicit on purpose

  static constexpr OrderType stop_market(Direction direction, double price) noexcept {
    return OrderType(Kind::StopMarket, direction, price);
  }
  static constexpr OrderType stop_limit(Direction direction, double price) noexcept {
    return OrderType(Kind::StopLimit, direction, price);
  }

  constexpr Kind kind() const noexcept { return kind_; }
  // True for StopMarket and StopLimit, the members that carry a trigger.
  constexpr bool has_trigger() const noexcept {
    return kind_ == Kind::StopMarket || kind_ == Kind::StopLimit;
  }
  // The trigger of a stop member; Up and 0.0 for every other member.
  constexpr Direction trigger_direction() const noexcept { return trigger_direction_; }
  constexpr double trigger_price() const noexcept { return trigger_price_; }

  // The plain text: the member's name, except that BinanceStopLimit and
  // BinanceStopMarket read "StopLimit" and "StopMarket". Never shows a trigger.
  std::string to_string() const;
  // The text a market expects for this kind of order (never shows a trigger).
  std::string to_exchange_format(Exchange exchange) const;
  // The member's name, with the trigger of the stop members:
  // "StopMarket { trigger_direction: Up, trigger_price: 27000.5 }", or with
  // pretty set, one field per line indented by four spaces.
  std::string debug_string(bool pretty = false) const;

  // Same member and, for the stop members, the same trigger. Prices compare
  // as floating-point numbers: NaN never equals, 0.0 equals -0.0.
  friend constexpr bool operator==(const OrderType& a, const OrderType& b) noexcept {
    if (a.kind_ != b.kind_) return false;
    if (!a.has_trigger()) return true;
    return a.trigger_direction_ == b.trigger_direction_ && a.trigger_price_ == b.trigger_price_;
  }

 private:
  constexpr OrderType(Kind kind, Direction direction, double price) noexcept
      : kind_(kind), trigger_direction_(direction), trigger_price_(price) {}

  Kind kind_ = Kind::Market;
  Direction trigger_direction_ = Direction::Up;
  double trigger_price_ = 0.0;
};

// "up" or "down" (the stop direction of a KuCoin futures order).
std::string as_string(Direction direction);

std::string to_string(OrderSide side);
std::string to_exchange_format(OrderSide side, Exchange exchange);

std::string to_string(TimeInForce tif);
std::string to_exchange_format(TimeInForce tif, Exchange exchange);

// "auto_borrow" for the OKX spot-margin market, "true" for every other market.
std::string to_exchange_format(SpotMarginType type, Exchange exchange);

// Debug texts of the field-less enumerations: the member's name.
std::string debug_string(Direction direction);
std::string debug_string(OrderSide side);
std::string debug_string(TimeInForce tif);
std::string debug_string(OrderStatus status);

// Debug forms inside other records' debug texts.
void debug_fmt(lx_core::fmt::DebugWriter& w, const OrderType& v);

}  // namespace lx_core::domain::exchanges::entities

// ---------------------------------------------------------------------------
// Text tables. `accepted` lists every text an exchange sends for a member, in
// the order the reader names them when it refuses a text.

namespace lx_core::serde {

template <>
struct EnumInfo<lx_core::domain::exchanges::entities::Direction> {
  using E = lx_core::domain::exchanges::entities::Direction;
  static constexpr std::string_view type_name = "Direction";
  static constexpr std::array<std::pair<E, std::string_view>, 2> names{{
      {E::Up, "Up"},
      {E::Down, "Down"},
  }};
  static constexpr std::array<std::pair<E, std::string_view>, 2> texts = names;
  static constexpr std::array<std::pair<std::string_view, E>, 2> accepted{{
      {"Up", E::Up},
      {"Down", E::Down},
  }};
};

template <>
struct EnumInfo<lx_core::domain::exchanges::entities::OrderSide> {
  using E = lx_core::domain::exchanges::entities::OrderSide;
  static constexpr std::string_view type_name = "OrderSide";
  static constexpr std::array<std::pair<E, std::string_view>, 2> names{{
      {E::Buy, "Buy"},
      {E::Sell, "Sell"},
  }};
  static constexpr std::array<std::pair<E, std::string_view>, 2> texts = names;
  static constexpr std::array<std::pair<std::string_view, E>, 6> accepted{{
      {"BUY", E::Buy},
      {"Buy", E::Buy},
      {"buy", E::Buy},
      {"SELL", E::Sell},
      {"Sell", E::Sell},
      {"sell", E::Sell},
  }};
};

// The member of OrderType, without its trigger. "stop_limit" and
// "stop_market" are listed under two members each: the earlier member wins
// when reading, the second listing only shows in the reader's refusal text.
template <>
struct EnumInfo<lx_core::domain::exchanges::entities::OrderType::Kind> {
  using E = lx_core::domain::exchanges::entities::OrderType::Kind;
  static constexpr std::string_view type_name = "OrderType";
  static constexpr std::array<std::pair<E, std::string_view>, 11> names{{
      {E::Market, "Market"},
      {E::Limit, "Limit"},
      {E::StopMarket, "StopMarket"},
      {E::StopLimit, "StopLimit"},
      {E::LimitMaker, "LimitMaker"},
      {E::BlockTrade, "BlockTrade"},
      {E::BlockTradeLimit, "BlockTradeLimit"},
      {E::TakeProfit, "TakeProfit"},
      {E::TakeProfitMarket, "TakeProfitMarket"},
      {E::BinanceStopLimit, "BinanceStopLimit"},
      {E::BinanceStopMarket, "BinanceStopMarket"},
  }};
  // Plain texts.
  static constexpr std::array<std::pair<E, std::string_view>, 11> texts{{
      {E::Market, "Market"},
      {E::Limit, "Limit"},
      {E::StopMarket, "StopMarket"},
      {E::StopLimit, "StopLimit"},
      {E::LimitMaker, "LimitMaker"},
      {E::BlockTrade, "BlockTrade"},
      {E::BlockTradeLimit, "BlockTradeLimit"},
      {E::TakeProfit, "TakeProfit"},
      {E::TakeProfitMarket, "TakeProfitMarket"},
      {E::BinanceStopLimit, "StopLimit"},
      {E::BinanceStopMarket, "StopMarket"},
  }};
  static constexpr std::array<std::pair<std::string_view, E>, 26> accepted{{
      {"MARKET", E::Market},
      {"Market", E::Market},
      {"market", E::Market},
      {"LIMIT", E::Limit},
      {"Limit", E::Limit},
      {"limit", E::Limit},
      {"StopMarket", E::StopMarket},
      {"stop_market", E::StopMarket},
      {"StopLimit", E::StopLimit},
      {"stop_limit", E::StopLimit},
      {"LIMIT_MAKER", E::LimitMaker},
      {"LimitMaker", E::LimitMaker},
      {"post_only", E::LimitMaker},
      {"BlockTrade", E::BlockTrade},
      {"Block trade-Limit", E::BlockTradeLimit},
      {"BlockTradeLimit", E::BlockTradeLimit},
      {"TAKE_PROFIT", E::TakeProfit},
      {"TakeProfit", E::TakeProfit},
      {"TAKE_PROFIT_MARKET", E::TakeProfitMarket},
      {"TakeProfitMarket", E::TakeProfitMarket},
      {"BinanceStopLimit", E::BinanceStopLimit},
      {"STOP_LIMIT", E::BinanceStopLimit},
      {"stop_limit", E::BinanceStopLimit},
      {"BinanceStopMarket", E::BinanceStopMarket},
      {"STOP_MARKET", E::BinanceStopMarket},
      {"stop_market", E::BinanceStopMarket},
  }};
};

template <>
struct EnumInfo<lx_core::domain::exchanges::entities::TimeInForce> {
  using E = lx_core::domain::exchanges::entities::TimeInForce;
  static constexpr std::string_view type_name = "TimeInForce";
  static constexpr std::array<std::pair<E, std::string_view>, 5> names{{
      {E::GTC, "GTC"},
      {E::IOC, "IOC"},
      {E::FOK, "FOK"},
      {E::PostOnly, "PostOnly"},
      {E::UNKNOWN, "UNKNOWN"},
  }};
  static constexpr std::array<std::pair<E, std::string_view>, 5> texts = names;
  static constexpr std::array<std::pair<std::string_view, E>, 26> accepted{{
      {"GOOD_TILL_CANCELED", E::GTC},
      {"GTC", E::GTC},
      {"GoodTillCancel", E::GTC},
      {"gtc", E::GTC},
      {"IMMEDIATE_OR_CANCEL", E::IOC},
      {"IOC", E::IOC},
      {"ImmediateOrCancel", E::IOC},
      {"ioc", E::IOC},
      {"FOK", E::FOK},
      {"FillOrKill", E::FOK},
      {"fok", E::FOK},
      {"GTX", E::PostOnly},
      {"POST-ONLY", E::PostOnly},
      {"POSTONLY", E::PostOnly},
      {"POST_ONLY", E::PostOnly},
      {"Post-Only", E::PostOnly},
      {"Post-only", E::PostOnly},
      {"PostOnly", E::PostOnly},
      {"poc", E::PostOnly},
      {"post-Only", E::PostOnly},
      {"post-only", E::PostOnly},
      {"postOnly", E::PostOnly},
      {"post_only", E::PostOnly},
      {"postonly", E::PostOnly},
      {"UNKNOWN", E::UNKNOWN},
      {"unknown", E::UNKNOWN},
  }};
};

template <>
struct EnumInfo<lx_core::domain::exchanges::entities::TriggerByType> {
  using E = lx_core::domain::exchanges::entities::TriggerByType;
  static constexpr std::string_view type_name = "TriggerByType";
  static constexpr std::array<std::pair<E, std::string_view>, 4> names{{
      {E::MarkPrice, "MarkPrice"},
      {E::IndexPrice, "IndexPrice"},
      {E::LastPrice, "LastPrice"},
      {E::UNKNOWN, "UNKNOWN"},
  }};
  static constexpr std::array<std::pair<E, std::string_view>, 4> texts = names;
  static constexpr std::array<std::pair<std::string_view, E>, 4> accepted{{
      {"MarkPrice", E::MarkPrice},
      {"IndexPrice", E::IndexPrice},
      {"LastPrice", E::LastPrice},
      {"UNKNOWN", E::UNKNOWN},
  }};
};

template <>
struct EnumInfo<lx_core::domain::exchanges::entities::OrderStatus> {
  using E = lx_core::domain::exchanges::entities::OrderStatus;
  static constexpr std::string_view type_name = "OrderStatus";
  static constexpr std::array<std::pair<E, std::string_view>, 14> names{{
      {E::Created, "Created"},
      {E::PartiallyFilled, "PartiallyFilled"},
      {E::PartiallyFilledCancelled, "PartiallyFilledCancelled"},
      {E::Filled, "Filled"},
      {E::Cancelled, "Cancelled"},
      {E::Untriggered, "Untriggered"},
      {E::Triggered, "Triggered"},
      {E::Deactivated, "Deactivated"},
      {E::Active, "Active"},
      {E::Rejected, "Rejected"},
      {E::Updated, "Updated"},
      {E::CancelRejected, "CancelRejected"},
      {E::ReplaceRejected, "ReplaceRejected"},
      {E::UselessStatus, "UselessStatus"},
  }};
  static constexpr std::array<std::pair<E, std::string_view>, 14> texts = names;
  static constexpr std::array<std::pair<std::string_view, E>, 70> accepted{{
      {"ACCEPTED", E::Created},
      {"CREATED", E::Created},
      {"Created", E::Created},
      {"NEW", E::Created},
      {"New", E::Created},
      {"OPEN", E::Created},
      {"OPENED", E::Created},
      {"PENDING", E::Created},
      {"PENDING_FILL", E::Created},
      {"created", E::Created},
      {"live", E::Created},
      {"new", E::Created},
      {"open", E::Created},
      {"PARTIALLY_FILLED", E::PartiallyFilled},
      {"PartiallyFilled", E::PartiallyFilled},
      {"match", E::PartiallyFilled},
      {"partially_filled", E::PartiallyFilled},
      {"CloseOrderPartiallyFilled", E::PartiallyFilledCancelled},
      {"OpenOrderPartiallyFilled", E::PartiallyFilledCancelled},
      {"PARTIALLY_FILLED_CANCELED", E::PartiallyFilledCancelled},
      {"PARTIALLY_FILLED_CANCELLED", E::PartiallyFilledCancelled},
      {"PartiallyFilledCanceled", E::PartiallyFilledCancelled},
      {"PartiallyFilledCancelled", E::PartiallyFilledCancelled},
      {"partially_filled_canceled", E::PartiallyFilledCancelled},
      {"partially_filled_cancelled", E::PartiallyFilledCancelled},
      {"CLOSED", E::Filled},
      {"CloseOrderFilled", E::Filled},
      {"FILLED", E::Filled},
      {"Filled", E::Filled},
      {"OpenOrderClosing", E::Filled},
      {"OpenOrderFilled", E::Filled},
      {"done", E::Filled},
      {"filled", E::Filled},
      {"CANCELED", E::Cancelled},
      {"CANCELLED", E::Cancelled},
      {"Cancelled", E::Cancelled},
      {"EXPIRED", E::Cancelled},
      {"canceled", E::Cancelled},
      {"cancelled", E::Cancelled},
      {"expired", E::Cancelled},
      {"UNTRIGGERED", E::Untriggered},
      {"Untriggered", E::Untriggered},
      {"untriggered", E::Untriggered},
      {"TRIGGERED", E::Triggered},
      {"Triggered", E::Triggered},
      {"triggered", E::Triggered},
      {"DEACTIVATED", E::Deactivated},
      {"Deactivated", E::Deactivated},
      {"PendingNew", E::Deactivated},
      {"deactivated", E::Deactivated},
      {"ACTIVE", E::Active},
      {"Active", E::Active},
      {"active", E::Active},
      {"PENDING_NEW", E::Rejected},
      {"REJECTED", E::Rejected},
      {"Rejected", E::Rejected},
      {"UPDATED", E::Updated},
      {"Updated", E::Updated},
      {"update", E::Updated},
      {"updated", E::Updated},
      {"CANCEL_REJECTED", E::CancelRejected},
      {"CancelRejected", E::CancelRejected},
      {"cancel_rejected", E::CancelRejected},
      {"REPLACE_REJECTED", E::ReplaceRejected},
      {"ReplaceRejected", E::ReplaceRejected},
      {"replace_rejected", E::ReplaceRejected},
      {"UNKNOWN", E::UselessStatus},
      {"USELESS_STATUS", E::UselessStatus},
      {"UselessStatus", E::UselessStatus},
      {"useless_status", E::UselessStatus},
  }};
};

}  // namespace lx_core::serde
