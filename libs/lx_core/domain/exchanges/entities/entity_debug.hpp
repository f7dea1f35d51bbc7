#pragma once
// Debug forms, for the debug writer, of the entity types that records embed:
// candle intervals and UTC date-times (order types and currency pairs print
// through their own headers). Include this header wherever a record holding one of
// them is printed.
//
//   CurrencyPair { base: "BTC", quote: "USDT" }
//   OneMinute
//   2024-03-01T08:00:00Z / 2024-03-01T08:00:00.250Z (fraction only when not zero)

#include "lx_core/domain/exchanges/entities/currency_pair.hpp"
#include "lx_core/domain/exchanges/entities/interval.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/utils/time.hpp"

namespace lx_core::domain::exchanges::entities {

// The member's name ("Tick", "OneMinute", ...).
void debug_fmt(fmt::DebugWriter& w, Interval interval);

// The member name of an interval ("OneMonth"); "Interval(<n>)" for a value
// outside the declared members.
std::string debug_string(Interval interval);

// YYYY-MM-DDTHH:MM:SS, then ".mmm" when the milliseconds are not zero, then "Z".
std::string datetime_debug_string(utils::time::UtcDateTime t);

}  // namespace lx_core::domain::exchanges::entities

template <>
struct lx_core::fmt::Debug<lx_core::utils::time::UtcDateTime> {
  static void fmt(DebugWriter& w, const lx_core::utils::time::UtcDateTime& t) {
    w.write(lx_core::domain::exchanges::entities::datetime_debug_string(t));
  }
};
