/*
 * Converts an order book snapshot and a position record into their unified forms, and reads the
 * price and quantity texts of a book level. Both conversions look the exchange's symbol up in the
 * caller's map and take the unified symbol from the entry found. Everything that can fail is
 * settled before the result is filled in, so a caller gets a complete record or an error.
 */
#include "lx_exchanges/common/depth_position.hpp"

#include <cmath>
#include <utility>

#include "lx_core/utils/time.hpp"

namespace lx_exchanges::common::depth_position {

using lx_core::domain::exchanges::entities::PositionMargin;
using lx_core::domain::exchanges::entities::PositionSide;
using lx_core::domain::exchanges::entities::UnifiedLevel;

namespace {

// The comparison is done unsigned, before the cast, so a count beyond the signed range is refused
// instead of turning into a negative time. The maximum itself is accepted.
lx_core::Res<lx_core::utils::time::UtcDateTime> time_of(std::uint64_t millis, std::string_view what) {
  if (millis > static_cast<std::uint64_t>(lx_core::utils::time::kMaxDateTimeMillis))
    return lx_core::fail("The " + std::string(what) + " " + std::to_string(millis) + " is outside the date range");
  return lx_core::utils::time::get_datetime_from_millis(static_cast<std::int64_t>(millis));
}

}  // namespace

bool lenient_optional_number::deserialize(lx_core::serde::Reader& r, std::optional<double>& out) {
  return lx_core::utils::deserializer::string_or_float_opt::deserialize(r, out);
}

lx_core::Res<UnifiedOrderBook> into_unified(const OrderBookSnapshot& snapshot, const SymbolInfoMap& symbols,
                                            Exchange exchange) {
  // A snapshot without a symbol and one whose symbol is not in the map give the same error text.
  if (!snapshot.symbol) return lx_core::fail("Symbol not found");
  const auto it = symbols.find(*snapshot.symbol);
  if (it == symbols.end()) return lx_core::fail("Symbol not found");
  auto time = time_of(snapshot.transaction_time, "book time");
  if (!time) return lx_core::Err<lx_core::Error>{std::move(time).error()};
  UnifiedOrderBook book;
  book.symbol = it->second.symbol;
  book.last_update_id = snapshot.last_update_id;
  book.bids.reserve(snapshot.bids.size());
  // Levels keep the order of the snapshot; nothing is sorted or dropped here, so a reader that
  // expects the best price first depends on the order received.
  for (const Level& l : snapshot.bids) book.bids.push_back(UnifiedLevel::from_price_quantity(l.price, l.quantity));
  book.asks.reserve(snapshot.asks.size());
  for (const Level& l : snapshot.asks) book.asks.push_back(UnifiedLevel::from_price_quantity(l.price, l.quantity));
  book.last_update_time = time.value();
  book.book_kind = 0;
  book.exchange = exchange;
  return book;
}

lx_core::Res<UnifiedPosition> into_unified(const PositionRisk& position, const SymbolInfoMap& symbols,
                                           Exchange exchange) {
  const auto it = symbols.find(position.symbol);
  if (it == symbols.end()) return lx_core::fail("Symbol " + position.symbol + " not found");
  auto leverage = lx_core::utils::deserializer::parse_float_text(position.leverage);
  if (!leverage) return lx_core::fail(std::move(leverage).error());
  const double a = position.position_amount;
  // A zero amount stays Closed whatever side is reported. Otherwise a reported Long or Short
  // decides alone, without a look at the sign of the amount.
  PositionSide side = PositionSide::Closed;
  if (a != 0.0) {
    switch (position.position_side) {
      case EventPositionSide::Long: side = PositionSide::HedgeLong; break;
      case EventPositionSide::Short: side = PositionSide::HedgeShort; break;
      case EventPositionSide::Both:
        // With Both, the sign carries the direction: 0.5 is OneWayLong, -0.5 is OneWayShort. Zero
        // was excluded above, so only a NaN, which is neither above nor below zero, reaches the
        // error.
        if (a > 0.0) side = PositionSide::OneWayLong;
        else if (a < 0.0) side = PositionSide::OneWayShort;
        else return lx_core::fail("Unable to determine position side");
        break;
    }
  }
  PositionMargin margin = PositionMargin::Cross;
  // The match is exact and case-sensitive; any other text is an error, so the initial Cross never
  // stands in for an unknown margin type.
  if (position.margin_type == "cross") margin = PositionMargin::Cross;
  else if (position.margin_type == "isolated") margin = PositionMargin::Isolated;
  else return lx_core::fail("Unknown margin type: " + position.margin_type);
  auto time = time_of(position.update_time, "position update time");
  if (!time) return lx_core::Err<lx_core::Error>{std::move(time).error()};

  UnifiedPosition out;
  out.symbol = it->second.symbol;
  // The direction now lives in the side, so the quantity is a magnitude. The order of the
  // assignments counts, as value needs quantity and initial_margin needs value and leverage: an
  // amount of -2 at entry price 100 with leverage 10 gives quantity 2, value 200 and initial
  // margin 20.
  out.quantity = std::fabs(a);
  out.value = out.quantity * position.entry_price;
  out.entry_price = position.entry_price;
  out.unrealized_pnl = position.unrealized_profit;
  out.liquidation_price = position.liquidation_price;
  out.leverage = *leverage;
  out.initial_margin = out.value / out.leverage;
  out.updated_time = time.value();
  out.position_side = side;
  out.margin = margin;
  out.exchange = exchange;
  return out;
}

}  // namespace lx_exchanges::common::depth_position

namespace lx_core::serde {

namespace {
// A decimal text of a level.
struct LevelNumber {
  double v = 0.0;
};
}  // namespace

template <>
struct Codec<LevelNumber> {
  // A type of its own makes the pair reader below use this text decoding for both elements,
  // instead of whatever a plain double would get.
  static bool read(Reader& r, LevelNumber& out) { return lx_core::utils::deserializer::de_str<double>(r, out.v); }
};

// The first element is the price, the second the quantity. `out` is written only once both have
// been read, so a failed read leaves it as it was.
bool Codec<lx_exchanges::common::depth_position::Level>::read(Reader& r, lx_exchanges::common::depth_position::Level& out) {
  std::pair<LevelNumber, LevelNumber> p;
  if (!read_value(r, p)) return false;
  out.price = p.first.v;
  out.quantity = p.second.v;
  return true;
}

}  // namespace lx_core::serde
