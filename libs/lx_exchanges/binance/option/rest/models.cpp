/*
 * Converts decoded option records into the unified types and carries the 128-bit count to and from
 * JSON. Exchange information goes first: each symbol is checked and converted on its own, and the
 * results form a map keyed by the full option symbol text. Position conversion then takes its
 * currency pair from such a map, so a position can only be converted once its symbol is in there.
 * Failures come back as an error result, never as a partly filled record.
 */
#include "lx_exchanges/binance/option/rest/models.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "lx_core/utils/time.hpp"
#include "lx_exchanges/common/decimal_places.hpp"

namespace lx_exchanges::binance::option::rest::models {

using lx_core::domain::exchanges::entities::CurrencyPair;
using lx_core::domain::exchanges::entities::OptionType;
using lx_core::domain::exchanges::entities::PositionMargin;
using lx_core::domain::exchanges::entities::PositionSide;
using lx_core::domain::exchanges::entities::UnifiedOptionInfo;
using lx_core::domain::exchanges::entities::UnifiedSymbolInfo;

// Divides by ten and puts each remainder in front of the digits so far. Zero is answered
// separately because the loop would leave the text empty.
std::string to_string(Uint128 v) {
  if (v.value == 0) return "0";
  std::string digits;
  for (U128 n = v.value; n != 0; n /= 10) digits.insert(digits.begin(), static_cast<char>('0' + n % 10));
  return digits;
}

namespace {

// The symbol split at "-" into at most four parts, the last keeping the rest.
std::vector<std::string_view> symbol_parts(std::string_view symbol) {
  // The parts are views into the caller's text, which must outlive them. "BTC-240628-60000-C"
  // gives four parts; a text without a dash gives one, itself.
  std::vector<std::string_view> parts;
  while (parts.size() < 3) {
    const auto dash = symbol.find('-');
    if (dash == std::string_view::npos) break;
    parts.push_back(symbol.substr(0, dash));
    symbol.remove_prefix(dash + 1);
  }
  parts.push_back(symbol);
  return parts;
}

// Changes only A to Z, whatever the locale; other bytes pass unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

lx_core::Res<UnifiedSymbolInfo> unified_symbol(const SymbolData& s) {
  const PriceFilter* price = nullptr;
  const LotSize* lot = nullptr;
  // The pointers refer into the symbol's own filter list. If a kind occurs twice, the later one
  // wins.
  for (const SymbolFilters& f : s.filters) {
    if (const auto* p = std::get_if<PriceFilter>(&f)) price = p;
    if (const auto* l = std::get_if<LotSize>(&f)) lot = l;
  }
  const auto parts = symbol_parts(s.symbol);
  // Must precede the reading of the third part below, which a shorter symbol does not have.
  if (parts.size() < 4) return lx_core::fail("Failed to extract option info from symbol " + s.symbol);
  if (lot == nullptr) return lx_core::fail("Unable to find 'minQty' in SymbolFilters");
  if (price == nullptr) return lx_core::fail("Unable to find 'minPrice' in SymbolFilters");
  auto strike = lx_core::utils::deserializer::parse_float_text(parts[2]);
  if (!strike) return lx_core::fail(std::move(strike).error());

  // The expiry as signed milliseconds within the date range; anything beyond
  // is refused, never wrapped.
  constexpr auto kMax = static_cast<U128>(std::numeric_limits<std::int64_t>::max());
  // Checked while still unsigned: the cast below would turn a larger count into a wrong, possibly
  // negative, time.
  if (s.expiry_date.value > kMax)
    return lx_core::fail("Expiry date " + to_string(s.expiry_date) + " of symbol " + s.symbol + " is out of range");
  auto expiry = lx_core::utils::time::get_datetime_from_millis(static_cast<std::int64_t>(s.expiry_date.value));
  if (!expiry) return lx_core::Err<lx_core::Error>{std::move(expiry).error()};

  // Precision is a count of decimal places, so a minimum quantity of 0.01 gives 2.
  auto qty_places = common::decimal_places(lot->min_qty, "minQty", s.symbol);
  if (!qty_places) return lx_core::Err<lx_core::Error>{std::move(qty_places).error()};
  auto price_places = common::decimal_places(price->min_price, "minPrice", s.symbol);
  if (!price_places) return lx_core::Err<lx_core::Error>{std::move(price_places).error()};

  UnifiedSymbolInfo u;
  u.symbol = CurrencyPair(std::string(parts[0]), s.quote_asset);
  u.quantity_precision = qty_places.value();
  u.price_precision = price_places.value();
  UnifiedOptionInfo option;
  option.price = strike.value();
  option.settle_coin = s.quote_asset;
  // Case does not matter, so "CALL" and "call" both match; any other text becomes a put.
  option.option_type = ascii_lower(s.side) == "call" ? OptionType::Call : OptionType::Put;
  option.delivery_time = std::chrono::time_point_cast<std::chrono::nanoseconds>(expiry.value());
  u.option_info = std::move(option);
  u.exchange = Exchange::BinanceOption;
  u.tick_size = price->tick_size;
  u.max_qty = lot->max_qty;
  u.min_qty = lot->min_qty;
  u.max_amount = lot->max_qty;
  u.min_amount = lot->min_qty;
  return u;
}

// A zero quantity is closed whatever side the record names. With BOTH the sign decides, and only
// NaN passes both comparisons and sets the flag, which lets the caller tell it from a closed
// position.
PositionSide side_of(const PositionRisk& record, bool& undetermined) {
  undetermined = false;
  if (record.quantity == 0.0) return PositionSide::Closed;
  switch (record.position_side) {
    case EventPositionSide::LONG: return PositionSide::HedgeLong;
    case EventPositionSide::SHORT: return PositionSide::HedgeShort;
    case EventPositionSide::BOTH: break;
  }
  if (record.quantity > 0) return PositionSide::OneWayLong;
  if (record.quantity < 0) return PositionSide::OneWayShort;
  undetermined = true;
  return PositionSide::Closed;
}

}  // namespace

lx_core::Res<SymbolInfoMap> into_unified(const SymbolInfoResult& info) {
  SymbolInfoMap out;
  for (const SymbolData& s : info.option_symbols) {
    auto unified = unified_symbol(s);
    if (!unified) return lx_core::Err<lx_core::Error>{std::move(unified).error()};
    // A symbol listed twice keeps its last entry.
    out.insert_or_assign(s.symbol, std::move(unified).value());
  }
  return out;
}

lx_core::Res<UnifiedPosition> into_unified(const PositionRisk& record, const SymbolInfoMap& symbols) {
  const auto it = symbols.find(record.symbol);
  if (it == symbols.end()) return lx_core::fail("Symbol " + record.symbol + " not found");
  bool undetermined = false;
  const PositionSide side = side_of(record, undetermined);
  if (undetermined) return lx_core::fail("Unable to determine position side");
  if (record.time > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return lx_core::fail("Position time " + std::to_string(record.time) + " of " + record.symbol + " is out of range");
  auto updated = lx_core::utils::time::get_datetime_from_millis(static_cast<std::int64_t>(record.time));
  if (!updated) return lx_core::Err<lx_core::Error>{std::move(updated).error()};

  UnifiedPosition p;
  p.symbol = it->second.symbol;
  // The sign survives only in the side: a quantity of -2 at entry price 150 becomes quantity 2 and
  // value 300.
  p.quantity = std::fabs(record.quantity);
  p.value = p.quantity * record.entry_price;
  p.entry_price = record.entry_price;
  p.unrealized_pnl = record.unrealized_profit;
  p.liquidation_price = 0.0;
  // With leverage fixed at 1, the margin equals the whole entry value.
  p.initial_margin = p.value;
  p.leverage = 1.0;
  p.updated_time = updated.value();
  p.margin = PositionMargin::Cross;
  p.position_side = side;
  p.exchange = Exchange::BinanceOption;
  return p;
}

}  // namespace lx_exchanges::binance::option::rest::models

namespace lx_core::serde {

using lx_exchanges::binance::option::rest::models::U128;
using lx_exchanges::binance::option::rest::models::Uint128;

bool Codec<Uint128>::read(Reader& r, Uint128& out) {
  constexpr std::string_view kExpected = "u128";
  const int c = r.peek_ws();
  if (c == Reader::kEof) return r.fail_peek("EOF while parsing a value");
  if (c != '-' && (c < '0' || c > '9')) return r.peek_invalid_type(kExpected);
  std::string_view raw;
  if (!r.capture_any(raw)) return false;
  bool digits = true;
  for (const char d : raw) digits = digits && d >= '0' && d <= '9';
  if (digits) {
    constexpr U128 kMax = ~static_cast<U128>(0);
    U128 v = 0;
    for (const char d : raw) {
      const auto digit = static_cast<unsigned>(d - '0');
      // Tests before multiplying, since unsigned arithmetic would wrap silently. With a limit of
      // 255, digit 6 allows at most 24 before it, so 256 is refused, while digit 5 allows 25 and
      // 255 passes.
      if (v > (kMax - digit) / 10) {
        r.invalid_value("integer `" + std::string(raw) + "`", kExpected);
        r.fix_position();
        return false;
      }
      v = v * 10 + digit;
    }
    out.value = v;
    return true;
  }
  // A negative or fractional number: named as the number reader names it.
  Reader sub(raw, ReadMode::Buffered);
  Number n;
  // The captured text is read again only to choose the error: malformed text passes on its own
  // error, a floating-point number is a wrong type, and another number, such as -5, a wrong value.
  if (!detail::read_number(sub, n, kExpected)) {
    r.fail_with(sub.take_error());
  } else if (n.kind == Number::Kind::F64) {
    r.invalid_type(describe_number(n), kExpected);
  } else {
    r.invalid_value(describe_number(n), kExpected);
  }
  r.fix_position();
  return false;
}

// Written as a bare number without quotes, the form the reader above accepts.
void Codec<Uint128>::write(Writer& w, const Uint128& v) { w.raw(to_string(v)); }

}  // namespace lx_core::serde
