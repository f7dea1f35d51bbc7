#include "orvane/trader/market.hpp"

#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "lx_core/utils/deserializer.hpp"

namespace orvane::trader {

namespace de = lx_core::utils::deserializer;

MarketData MarketData::blank(lx_core::utils::time::UtcDateTime at) {
  MarketData m;
  m.current_time = at;
  return m;
}

namespace {

struct CandleNumbers {
  double close = 0.0;
  double volume = 0.0;
  lx_core::utils::time::UtcDateTime time{};
};

lx_core::Res<CandleNumbers> read_candle(const CandleData& candle) {
  // One pass over the fields finds the three read here (a candle has few).
  const std::string* start = nullptr;
  const std::string* volume = nullptr;
  const std::string* close = nullptr;
  for (const auto& [name, text] : candle) {
    const std::string_view n = name;
    if (n == "start_time") start = &text;
    else if (n == "volume") volume = &text;
    else if (n == "close") close = &text;
  }
  if (start == nullptr) return lx_core::err(lx_core::Error("Failed to parse start time from candle data"));
  auto millis = de::parse_signed_text(*start, std::numeric_limits<std::int64_t>::min(),
                                      std::numeric_limits<std::int64_t>::max());
  if (!millis) return lx_core::err(lx_core::Error(millis.error()));
  auto time = lx_core::utils::time::get_datetime_from_millis(*millis);
  if (!time) return lx_core::err(lx_core::Error("Failed to parse timestamp from candle data"));

  CandleNumbers n;
  n.time = *time;
  if (volume != nullptr) {
    auto parsed = de::parse_float_text(*volume);
    if (!parsed) return lx_core::err(lx_core::Error(parsed.error()));
    n.volume = *parsed;
  }
  if (close == nullptr) return lx_core::err(lx_core::Error("update can only have candle data"));
  auto close_value = de::parse_float_text(*close);
  if (!close_value) return lx_core::err(lx_core::Error(close_value.error()));
  // A close of NaN or infinity would price every order placed on it.
  if (!std::isfinite(*close_value))
    return lx_core::err(lx_core::Error("Candle close is not a finite number: " + *close));
  n.close = *close_value;
  return n;
}

}  // namespace

lx_core::Res<MarketData> MarketData::apply_update(CandleData candle) {
  auto n = read_candle(candle);
  if (!n) return lx_core::err(std::move(n).error());
  MarketData m;
  m.last_price = n->close;
  m.last_volume = n->volume;
  m.current_time = n->time;
  m.candle = std::move(candle);
  return m;
}

lx_core::Res<lx_core::Unit> MarketData::assign_update(const CandleData& data) {
  auto n = read_candle(data);
  if (!n) return lx_core::err(std::move(n).error());
  last_price = n->close;
  last_volume = n->volume;
  current_time = n->time;
  if (!candle) {
    candle.emplace(data);
    return lx_core::Unit{};
  }
  // Candles of one series name the same fields: then only the texts are
  // copied, into the strings already there.
  if (candle->size() == data.size()) {
    auto to = candle->begin();
    for (auto from = data.begin(); from != data.end(); ++from, ++to) {
      if (to->first != from->first) {
        *candle = data;
        return lx_core::Unit{};
      }
      to->second = from->second;
    }
    return lx_core::Unit{};
  }
  *candle = data;
  return lx_core::Unit{};
}

}  // namespace orvane::trader
