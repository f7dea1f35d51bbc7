/*
 * Converts order sides, types and time-in-force values into the strings an exchange expects, and
 * into debug text. Each to_exchange_format starts from the value's own text and switches on the
 * exchange to change its case or replace it; values without a special rule keep that text. Debug
 * output uses the enum member's name instead, and an order type with a trigger also prints its
 * trigger fields.
 */
#include "lx_core/domain/exchanges/entities/order.hpp"

#include "lx_core/fmt/debug.hpp"

#include "lx_core/fmt/number.hpp"

namespace lx_core::domain::exchanges::entities {

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  // Changes ASCII letters only and ignores the locale, so the result is the same on each machine;
  // digits and underscores pass through.
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Copies the name into a string the caller owns. Works for enums that have an EnumInfo
// specialization.
template <class E>
std::string name_of(E e) {
  return std::string(lx_core::serde::enum_name(e));
}

}  // namespace

// ---------------------------------------------------------------------------

std::string as_string(Direction direction) {
  return direction == Direction::Up ? "up" : "down";
}

std::string to_string(OrderSide side) { return name_of(side); }

std::string to_exchange_format(OrderSide side, Exchange exchange) {
  const std::string_view plain = lx_core::serde::enum_text(side);
  // Lists each market and has no default, so a compiler with switch warnings on can report a
  // market that was added but not placed here. Until it is placed, it would get the unchanged
  // text.
  switch (exchange) {
    case Exchange::OkxSpot:
    case Exchange::OkxLinear:
    case Exchange::OkxInverse:
    case Exchange::OkxOption:
    case Exchange::OkxSpotMargin:
    case Exchange::KucoinSpot:
    case Exchange::KucoinLinear:
    case Exchange::KucoinInverse:
    case Exchange::KucoinSpotMargin:
    case Exchange::GateIoSpot:
    case Exchange::GateIoSpotMargin:
    case Exchange::BitmartSpot:
    case Exchange::BitmartSpotMargin:
      return lower(plain);
    case Exchange::BinanceSpot:
    case Exchange::BinanceLinear:
    case Exchange::BinanceInverse:
    case Exchange::BinanceOption:
    case Exchange::BinanceSpotMargin:
    case Exchange::MexcSpot:
      return upper(plain);
    case Exchange::BybitSpot:
    case Exchange::BybitLinear:
    case Exchange::BybitOption:
    case Exchange::BybitCopyTrade:
    case Exchange::BybitInverse:
    case Exchange::BybitSpotMargin:
    case Exchange::ZoomexLinear:
    case Exchange::ZoomexCopyTrade:
    case Exchange::ZoomexInverse:
    case Exchange::ZoomexSpot:
    case Exchange::GateIoLinear:
    case Exchange::GateIoInverse:
    case Exchange::GateIoOption:
    case Exchange::ParadigmFutureSpreadDashboard:
    case Exchange::BitmartLinear:
    case Exchange::BitmartInverse:
    case Exchange::MexcLinear:
    case Exchange::MexcInverse:
    case Exchange::GmexSpot:
    case Exchange::ApexProLinear:
    case Exchange::BitgetSpot:
    case Exchange::BitgetLinear:
    case Exchange::BitgetInverse:
      break;
  }
  return std::string(plain);
}

std::string to_string(TimeInForce tif) { return name_of(tif); }

std::string to_exchange_format(TimeInForce tif, Exchange exchange) {
  switch (exchange) {
    case Exchange::BinanceSpot:
    case Exchange::BinanceLinear:
    case Exchange::BinanceInverse:
      // Binance expresses post-only as a time in force of its own, GTX. The other values leave the
      // switch and go out under their member names.
      if (tif == TimeInForce::PostOnly) return "GTX";
      break;
    case Exchange::ParadigmFutureSpreadDashboard:
      switch (tif) {
        case TimeInForce::GTC: return "GOOD_TILL_CANCELED";
        case TimeInForce::IOC: return "IMMEDIATE_OR_CANCEL";
        case TimeInForce::PostOnly: return "GOOD_TILL_CANCELED";
        case TimeInForce::FOK:
        // This break leaves just the inner switch; the one after it leaves the outer, and the
        // member name is returned, so FOK gives "FOK".
        case TimeInForce::UNKNOWN: break;
      }
      break;
    default:
      break;
  }
  return to_string(tif);
}

// The margin type has no influence on the result; the exchange alone decides it.
std::string to_exchange_format(SpotMarginType /*type*/, Exchange exchange) {
  return exchange == Exchange::OkxSpotMargin ? "auto_borrow" : "true";
}

std::string debug_string(Direction direction) { return name_of(direction); }
std::string debug_string(OrderSide side) { return name_of(side); }
std::string debug_string(TimeInForce tif) { return name_of(tif); }
std::string debug_string(OrderStatus status) { return name_of(status); }

// ---------------------------------------------------------------------------

std::string OrderType::to_string() const { return std::string(lx_core::serde::enum_text(kind_)); }

std::string OrderType::to_exchange_format(Exchange exchange) const {
  const std::string_view plain = lx_core::serde::enum_text(kind_);
  switch (exchange) {
    case Exchange::BinanceSpot:
    case Exchange::BinanceSpotMargin:
      // The spot API names this type with an underscore.
      if (kind_ == Kind::LimitMaker) return "LIMIT_MAKER";
      // Apart from LimitMaker, the spot markets share the mapping of the other Binance markets.
      // Moving the LimitMaker test below this point would apply it to those as well.
      [[fallthrough]];
    case Exchange::BinanceLinear:
    case Exchange::BinanceInverse:
    case Exchange::BinanceOption:
      switch (kind_) {
        case Kind::StopMarket: return "STOP_MARKET";
        // A stop-limit order is plain "STOP" here, while the market variant carries the suffix.
        case Kind::StopLimit: return "STOP";
        case Kind::TakeProfit: return "TAKE_PROFIT";
        case Kind::TakeProfitMarket: return "TAKE_PROFIT_MARKET";
        default: return upper(plain);
      }
    case Exchange::ZoomexLinear:
    case Exchange::ZoomexInverse:
      // The stop kinds are reduced to what is placed once triggered, so the returned text alone no
      // longer tells a stop order from an ordinary one.
      if (kind_ == Kind::StopMarket) return "Market";
      if (kind_ == Kind::StopLimit) return "Limit";
      return std::string(plain);
    case Exchange::OkxSpot:
    case Exchange::OkxLinear:
    case Exchange::OkxInverse:
    case Exchange::OkxOption:
    case Exchange::OkxSpotMargin:
      // Tested first, so any kind with a trigger becomes "conditional", whether it is a market or
      // a limit order.
      if (has_trigger()) return "conditional";
      return lower(plain);
    case Exchange::KucoinSpot:
    case Exchange::KucoinLinear:
    case Exchange::KucoinInverse:
    case Exchange::KucoinSpotMargin:
      if (kind_ == Kind::StopMarket) return "market";
      if (kind_ == Kind::StopLimit) return "limit";
      return lower(plain);
    case Exchange::GateIoSpot:
    case Exchange::GateIoSpotMargin:
      return lower(plain);
    case Exchange::ParadigmFutureSpreadDashboard:
    case Exchange::MexcSpot:
      return upper(plain);
    case Exchange::BybitSpot:
    case Exchange::BybitLinear:
    case Exchange::BybitOption:
    case Exchange::BybitCopyTrade:
    case Exchange::BybitInverse:
    case Exchange::BybitSpotMargin:
    case Exchange::ZoomexCopyTrade:
    case Exchange::ZoomexSpot:
    case Exchange::GateIoLinear:
    case Exchange::GateIoInverse:
    case Exchange::GateIoOption:
    case Exchange::BitmartSpot:
    case Exchange::BitmartSpotMargin:
    case Exchange::BitmartLinear:
    case Exchange::BitmartInverse:
    case Exchange::MexcLinear:
    case Exchange::MexcInverse:
    case Exchange::GmexSpot:
    case Exchange::ApexProLinear:
    case Exchange::BitgetSpot:
    case Exchange::BitgetLinear:
    case Exchange::BitgetInverse:
      break;
  }
  return std::string(plain);
}

std::string OrderType::debug_string(bool pretty) const { return lx_core::fmt::debug_string(*this, pretty); }

// Without a trigger just the bare name is written, with no braces or empty fields. Otherwise the
// name opens a struct holding the trigger direction and price.
void debug_fmt(lx_core::fmt::DebugWriter& w, const OrderType& t) {
  const std::string_view name = lx_core::serde::enum_name(t.kind());
  if (!t.has_trigger()) {
    w.write(name);
    return;
  }
  w.struct_(name)
      .field("trigger_direction", t.trigger_direction())
      .field("trigger_price", t.trigger_price())
      .finish();
}

}  // namespace lx_core::domain::exchanges::entities
