/*
 * Turns a parsed Bybit option list into unified symbol information and writes the same list back
 * as cache text. For each entry the conversion first derives the strike, the two precisions and
 * the delivery time, which can fail, and only then fills one record and stores it under the
 * exchange's symbol. The strike has no field of its own and is cut out of the symbol text; the
 * other values come from the entry's fields.
 */
#include "lx_exchanges/bybit/models/instrument_option.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include "lx_core/fmt/number.hpp"
#include "lx_core/serde/write.hpp"
#include "lx_core/utils/time.hpp"

namespace lx_exchanges::bybit::models {

namespace {

using lx_core::domain::exchanges::entities::CurrencyPair;
using lx_core::domain::exchanges::entities::DateTimeUtc;
using lx_core::domain::exchanges::entities::Exchange;
using lx_core::domain::exchanges::entities::OptionType;
using lx_core::domain::exchanges::entities::UnifiedOptionInfo;

// The strike: the third part of "BASE-DATE-STRIKE-TYPE" (the last part is the
// rest of the text, further "-" included).
lx_core::Res<double> strike_of(const std::string& symbol) {
  // For "BTC-27DEC24-50000-C" the dashes are at 3, 11 and 17, so the strike is the 5 characters
  // from position 12. A miss is carried forward instead of searched from, since npos + 1 wraps to
  // 0 and would find the first dash again.
  const auto first = symbol.find('-');
  const auto second = first == std::string::npos ? first : symbol.find('-', first + 1);
  const auto third = second == std::string::npos ? second : symbol.find('-', second + 1);
  if (third == std::string::npos) return lx_core::fail("Failed to extract option info from symbol " + symbol);
  auto strike = lx_core::utils::deserializer::parse_float_text(
      std::string_view(symbol).substr(second + 1, third - second - 1));
  if (!strike) return lx_core::fail(std::move(strike).error());
  return *strike;
}

// Whole milliseconds toward zero, clamped to the 64-bit range, NaN as 0.
std::int64_t truncate_millis(double ms) {
  if (std::isnan(ms)) return 0;
  // 2^63 is exactly representable; anything at or above it clamps.
  constexpr double kLimit = 9223372036854775808.0;
  // Converting a double outside the 64-bit range is undefined behaviour, so both ends are tested
  // before the cast. The upper test includes 2^63, one above the largest integer; the lower one
  // excludes -2^63, which fits.
  if (ms >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (ms < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

// The delivery date-time, refused when it lies outside the range that the
// unified date-time (nanoseconds, 1677 to 2262) can hold.
lx_core::Res<DateTimeUtc> delivery_of(const GetOptionSymbolData& s) {
  const std::int64_t ms = truncate_millis(s.delivery_time);
  // 9223372036854 ms: the largest count that can still be multiplied by 1,000,000 without
  // overflowing 64-bit nanoseconds. The cast at the end relies on this check, and clamped values
  // are refused by it too.
  constexpr std::int64_t kMaxMillis = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  auto at = lx_core::utils::time::get_datetime_from_millis(ms);
  if (!at || ms > kMaxMillis || ms < -kMaxMillis) {
    std::string msg = "delivery time out of range for symbol " + s.symbol + ": ";
    // The message shows the value as received, not the truncated or clamped milliseconds.
    lx_core::fmt::append_f64_display(msg, s.delivery_time);
    return lx_core::fail(std::move(msg));
  }
  return std::chrono::time_point_cast<DateTimeUtc::duration>(*at);
}

bool is_call(std::string_view options_type) {
  constexpr std::string_view kCall = "call";
  if (options_type.size() != kCall.size()) return false;
  for (std::size_t i = 0; i < kCall.size(); ++i) {
    // Only ASCII letters are folded, independent of the locale; the length test above keeps the
    // index in range.
    char c = options_type[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kCall[i]) return false;
  }
  return true;
}

}  // namespace

std::string GetOptionSymbolResult::to_cache_text() const { return lx_core::serde::to_json(*this); }

lx_core::Res<SymbolInfoMap> into_unified(const GetOptionSymbolResult& result) {
  SymbolInfoMap out;
  out.reserve(result.list.size());
  for (const auto& s : result.list) {
    LX_TRY(const double strike, strike_of(s.symbol));
    LX_TRY(const std::uint8_t qty_places, decimal_places(s.lot_size_filter.qty_step, "quantity step", s.symbol));
    LX_TRY(const std::uint8_t price_places, decimal_places(s.price_filter.tick_size, "tick size", s.symbol));
    LX_TRY(const DateTimeUtc delivery, delivery_of(s));

    UnifiedSymbolInfo info;
    info.symbol = CurrencyPair(s.base_coin, s.quote_coin);
    info.quantity_precision = qty_places;
    info.price_precision = price_places;
    const OptionType type = is_call(s.options_type) ? OptionType::Call : OptionType::Put;
    info.option_info = UnifiedOptionInfo{strike, s.settle_coin, type, delivery};
    info.exchange = Exchange::BybitOption;
    info.tick_size = s.price_filter.tick_size;
    info.max_qty = upper_bound_of(s.lot_size_filter.max_order_qty);
    info.min_qty = s.lot_size_filter.min_order_qty;
    info.max_amount = kNoMaxAmount;
    info.min_amount = kNoMinAmount;
    out.insert_or_assign(s.symbol, std::move(info));
  }
  return out;
}

}  // namespace lx_exchanges::bybit::models
