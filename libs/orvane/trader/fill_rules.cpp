/*
 * Turns a market's candle into the span of time it covers, and keeps a short list of such spans in
 * which none starts and closes at least as late as another.
 */
#include "orvane/trader/fill_rules.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string_view>

#include "lx_core/utils/deserializer.hpp"
#include "lx_core/utils/plain_number.hpp"

namespace orvane::trader::fill_rules {

CandleSpan span_of(const MarketData& market) {
  // Zero length until a readable start earlier than the close is found.
  CandleSpan span{market.current_time, market.current_time};
  const CandleRecord& candle = market.candle;
  const std::int32_t at = candle.slots().start_time;
  if (!candle || at < 0) return span;
  const std::string_view text = candle.value(static_cast<std::size_t>(at));
  std::int64_t millis = 0;
  // Text this reader declines, such as a signed number, gets a second try over the full 64-bit
  // range.
  if (!lx_core::utils::plain_number::unsigned_digits(text, millis)) {
    auto parsed = lx_core::utils::deserializer::parse_signed_text(text, std::numeric_limits<std::int64_t>::min(),
                                                                 std::numeric_limits<std::int64_t>::max());
    if (!parsed) return span;
    millis = *parsed;
  }
  const UtcDateTime start{std::chrono::milliseconds(millis)};
  if (start < span.close) span.start = start;
  return span;
}

void TestedCandles::record(const CandleSpan& span) {
  constexpr std::size_t kKept = 64;
  // With 50-55 held, 55-60 replaces it, but 0-60 joins it because it starts earlier. An equal span
  // is replaced.
  std::erase_if(spans_, [&](const CandleSpan& s) { return s.close <= span.close && s.start <= span.start; });
  if (std::any_of(spans_.begin(), spans_.end(),
                  [&](const CandleSpan& s) { return s.close >= span.close && s.start >= span.start; }))
    return;
  // Ascending by close, so the front one dropped below closes earliest.
  const auto at = std::find_if(spans_.begin(), spans_.end(), [&](const CandleSpan& s) { return s.close > span.close; });
  spans_.insert(at, span);
  // Candles out of any order keep the list short all the same; the one
  // dropped leaves its orders to the placement rule alone.
  if (spans_.size() > kKept) spans_.erase(spans_.begin());
}

}  // namespace orvane::trader::fill_rules
