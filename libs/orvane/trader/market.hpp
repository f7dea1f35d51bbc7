#pragma once
// The latest market data of one pair, built from one candle.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lx_core/domain/exchanges/entities/entity_debug.hpp"
#include "lx_core/serde/describe.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_core/utils/time.hpp"

namespace orvane::trader {

// One candle exactly as received: "start_time" (milliseconds), "open",
// "high", "low", "close", "volume", ...
using CandleData = std::map<std::string, std::string>;

// The start time, volume and close texts of a candle, found field by field
// (null: absent). Points into itself: not copied.
struct CandleTexts {
  std::string_view texts[3];                                        // start_time, volume, close
  const std::string_view* found[3] = {nullptr, nullptr, nullptr};
  CandleTexts() = default;
  CandleTexts(const CandleTexts&) = delete;
  CandleTexts& operator=(const CandleTexts&) = delete;
  void put(std::string_view name, std::string_view value) noexcept {
    const int slot = name == "start_time" ? 0 : name == "volume" ? 1 : name == "close" ? 2 : -1;
    if (slot < 0) return;
    texts[slot] = value;
    found[slot] = &texts[slot];
  }
};

struct MarketData {
  std::optional<CandleData> candle;  // absent until the first candle
  double last_price = 0.0;           // 0.0: no candle seen yet
  double last_volume = 0.0;
  lx_core::utils::time::UtcDateTime current_time{};

  // A blank record: no candle, prices 0.0, the given time.
  static MarketData blank(lx_core::utils::time::UtcDateTime at);

  // Builds a fresh record from one candle. Refuses a candle without
  // "start_time" ("Failed to parse start time from candle data"), with a
  // start time out of range ("Failed to parse timestamp from candle data"),
  // without "close" ("update can only have candle data"), or with a number
  // that does not parse (the parser's message). The close must be a finite
  // number; a volume may be absent (0.0).
  static lx_core::Res<MarketData> apply_update(CandleData candle);

  // The same checks, applied to this record in place: on success it holds a
  // copy of `candle` (reusing the storage of the one it held), on failure it
  // is left as it was. The per-candle path of a backtest.
  lx_core::Res<lx_core::Unit> assign_update(const CandleData& candle);

  // The same for a candle read in place: `Fields` offers size(), name(k)
  // and value(k), its names ascending like a CandleData's keys.
  template <class Fields>
  lx_core::Res<lx_core::Unit> assign_fields(const Fields& fields);

 private:
  // The start time, volume and close texts of a candle checked and read
  // into the numbers of this record.
  lx_core::Res<lx_core::Unit> assign_numbers(const CandleTexts& texts);
  // A copy of the candle's fields, reusing the strings held when the names
  // are the ones already there.
  template <class Fields>
  void store_fields(const Fields& fields);
};

template <class Fields>
lx_core::Res<lx_core::Unit> MarketData::assign_fields(const Fields& fields) {
  CandleTexts texts;
  const std::size_t n = fields.size();
  for (std::size_t k = 0; k < n; ++k) texts.put(fields.name(k), fields.value(k));
  auto read = assign_numbers(texts);
  if (!read) return read;
  store_fields(fields);
  return lx_core::Unit{};
}

template <class Fields>
void MarketData::store_fields(const Fields& fields) {
  const std::size_t n = fields.size();
  if (candle && candle->size() == n) {
    std::size_t k = 0;
    auto to = candle->begin();
    for (; k < n; ++k, ++to) {
      if (std::string_view(to->first) != fields.name(k)) break;
      const std::string_view v = fields.value(k);
      to->second.assign(v.data(), v.size());
    }
    if (k == n) return;
  }
  if (!candle) candle.emplace();
  candle->clear();
  for (std::size_t k = 0; k < n; ++k) candle->emplace_hint(candle->end(), std::string(fields.name(k)), std::string(fields.value(k)));
}

}  // namespace orvane::trader

template <>
struct lx_core::serde::Describe<orvane::trader::MarketData> {
  using T = orvane::trader::MarketData;
  static constexpr std::string_view name = "MarketData";
  static constexpr auto fields =
      std::make_tuple(field<&T::candle>("candle"), field<&T::last_price>("last_price"),
                      field<&T::last_volume>("last_volume"), field<&T::current_time>("current_time"));
};
