// The quick reading of a candle's numbers from its texts.
#include "orvane/rows/candle_numbers.hpp"

#include <cmath>

#include "lx_core/utils/plain_number.hpp"
#include "lx_core/utils/time.hpp"

namespace orvane::rows {

// Reads each text into a local in turn, start, end, volume, then close, and gives up at the first
// one refused; `out` is written only after all have passed, so a false return leaves it as it was.
bool quick_candle_numbers(std::string_view start, const std::string_view* end, const std::string_view* volume,
                          std::string_view close, CandleNumbers& out) noexcept {
  namespace time = lx_core::utils::time;
  std::int64_t millis = 0;
  if (!lx_core::utils::plain_number::unsigned_digits(start, millis)) return false;
  if (millis < time::kMinDateTimeMillis || millis > time::kMaxDateTimeMillis) return false;
  std::int64_t closes = millis;
  if (end != nullptr) {
    if (!lx_core::utils::plain_number::unsigned_digits(*end, closes)) return false;
    // No lower bound is needed here, since the start has already met it: with a start of 1000, an
    // end of 1000 passes and 999 is refused.
    if (closes < millis || closes > time::kMaxDateTimeMillis) return false;
  }
  double vol = 0.0;
  if (volume != nullptr && !lx_core::utils::plain_number::short_decimal(*volume, vol)) return false;
  double price = 0.0;
  if (!lx_core::utils::plain_number::short_decimal(close, price) || !std::isfinite(price)) return false;
  out.close_millis = closes;
  out.volume = vol;
  out.close = price;
  return true;
}

}  // namespace orvane::rows
