#include "orvane/trader/market.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "lx_core/utils/deserializer.hpp"

namespace orvane::trader {

namespace de = lx_core::utils::deserializer;

MarketData MarketData::blank(lx_core::utils::time::UtcDateTime at) {
  MarketData m;
  m.current_time = at;
  return m;
}

lx_core::Res<MarketData> MarketData::apply_update(CandleData candle) {
  const auto start = candle.find("start_time");
  if (start == candle.end()) return lx_core::err(lx_core::Error("Failed to parse start time from candle data"));
  auto millis = de::parse_signed_text(start->second, std::numeric_limits<std::int64_t>::min(),
                                      std::numeric_limits<std::int64_t>::max());
  if (!millis) return lx_core::err(lx_core::Error(millis.error()));
  auto time = lx_core::utils::time::get_datetime_from_millis(*millis);
  if (!time) return lx_core::err(lx_core::Error("Failed to parse timestamp from candle data"));

  double volume = 0.0;
  if (const auto v = candle.find("volume"); v != candle.end()) {
    auto parsed = de::parse_float_text(v->second);
    if (!parsed) return lx_core::err(lx_core::Error(parsed.error()));
    volume = *parsed;
  }
  const auto c = candle.find("close");
  if (c == candle.end()) return lx_core::err(lx_core::Error("update can only have candle data"));
  auto close = de::parse_float_text(c->second);
  if (!close) return lx_core::err(lx_core::Error(close.error()));
  // A close of NaN or infinity would price every order placed on it.
  if (!std::isfinite(*close)) return lx_core::err(lx_core::Error("Candle close is not a finite number: " + c->second));

  MarketData m;
  m.last_price = *close;
  m.last_volume = volume;
  m.current_time = *time;
  m.candle = std::move(candle);
  return m;
}

}  // namespace orvane::trader
