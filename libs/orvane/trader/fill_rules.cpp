#include "orvane/trader/fill_rules.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string_view>

#include "lx_core/utils/deserializer.hpp"
#include "lx_core/utils/plain_number.hpp"

namespace orvane::trader::fill_rules {

CandleSpan span_of(const MarketData& market) {
  CandleSpan span{market.current_time, market.current_time};
  const CandleRecord& candle = market.candle;
  const std::int32_t at = candle.slots().start_time;
  if (!candle || at < 0) return span;
  const std::string_view text = candle.value(static_cast<std::size_t>(at));
  std::int64_t millis = 0;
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

}  // namespace orvane::trader::fill_rules
