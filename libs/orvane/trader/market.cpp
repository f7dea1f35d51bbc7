/*
 * Turns one candle's text fields into the numbers of a MarketData record. A fresh build and an
 * in-place update take the same path: the three needed texts are collected, assign_numbers checks
 * and parses them, and the candle map is stored last. Numbers are written only once every check
 * has passed, so a refused candle changes neither the numbers nor the map held.
 */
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

lx_core::Res<lx_core::Unit> MarketData::assign_numbers(const CandleTexts& texts) {
  const std::string_view* start = texts.found[0];
  const std::string_view* volume = texts.found[1];
  const std::string_view* close = texts.found[2];
  if (start == nullptr) return lx_core::err(lx_core::Error("Failed to parse start time from candle data"));
  auto millis = de::parse_signed_text(*start, std::numeric_limits<std::int64_t>::min(),
                                      std::numeric_limits<std::int64_t>::max());
  if (!millis) return lx_core::err(lx_core::Error(millis.error()));
  auto time = lx_core::utils::time::get_datetime_from_millis(*millis);
  if (!time) return lx_core::err(lx_core::Error("Failed to parse timestamp from candle data"));

  // An absent volume sets last_volume to 0.0 instead of keeping the previous candle's; one that is
  // present but does not parse refuses the candle.
  double vol = 0.0;
  if (volume != nullptr) {
    auto parsed = de::parse_float_text(*volume);
    if (!parsed) return lx_core::err(lx_core::Error(parsed.error()));
    vol = *parsed;
  }
  if (close == nullptr) return lx_core::err(lx_core::Error("update can only have candle data"));
  auto close_value = de::parse_float_text(*close);
  if (!close_value) return lx_core::err(lx_core::Error(close_value.error()));
  // A close of NaN or infinity would price every order placed on it.
  if (!std::isfinite(*close_value))
    return lx_core::err(lx_core::Error("Candle close is not a finite number: " + std::string(*close)));
  last_price = *close_value;
  last_volume = vol;
  current_time = *time;
  return lx_core::Unit{};
}

namespace {

// The texts assign_numbers reads, in one pass over the fields (a candle has
// few).
void find_texts(const CandleData& candle, CandleTexts& texts) {
  for (const auto& [name, text] : candle) texts.put(name, text);
}

}  // namespace

lx_core::Res<MarketData> MarketData::apply_update(CandleData candle) {
  MarketData m;
  CandleTexts texts;
  find_texts(candle, texts);
  auto read = m.assign_numbers(texts);
  if (!read) return lx_core::err(std::move(read).error());
  // Moved only now: texts holds views into this map's strings, which assign_numbers has to read
  // first.
  m.candle = std::move(candle);
  return m;
}

lx_core::Res<lx_core::Unit> MarketData::assign_update(const CandleData& data) {
  CandleTexts texts;
  find_texts(data, texts);
  auto read = assign_numbers(texts);
  if (!read) return read;
  if (!candle) {
    candle.emplace(data);
    return lx_core::Unit{};
  }
  // Candles of one series name the same fields: then only the texts are
  // copied, into the strings already there.
  if (candle->size() == data.size()) {
    auto to = candle->begin();
    for (auto from = data.begin(); from != data.end(); ++from, ++to) {
      // Both maps iterate in ascending key order, so equal field sets match position by position.
      // With close and volume held and close and open arriving, close is overwritten, then volume
      // differs from open and the full copy replaces everything, including the text already
      // written.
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
