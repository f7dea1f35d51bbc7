#include "lx_core/domain/exchanges/entities/entity_debug.hpp"

#include <array>
#include <string>

namespace lx_core::domain::exchanges::entities {

namespace {

constexpr std::array<std::string_view, kIntervalCount> kIntervalNames = {
    "Tick",    "OneMinute", "ThreeMinute", "FiveMinute", "TenMinute", "FifteenMinute",
    "ThirtyMinute", "OneHour", "TwoHour", "FourHour", "SixHour", "TwelveHour",
    "OneDay",  "ThreeDay",  "OneWeek",     "OneMonth",
};

}  // namespace


std::string debug_string(Interval interval) {
  const auto i = static_cast<std::size_t>(interval);
  if (i < kIntervalNames.size()) return std::string(kIntervalNames[i]);
  return "Interval(" + std::to_string(i) + ")";
}

void debug_fmt(fmt::DebugWriter& w, Interval interval) { w.write(debug_string(interval)); }

std::string datetime_debug_string(utils::time::UtcDateTime t) {
  std::string text = utils::time::format_rfc3339_millis(t);
  // "....SS.000Z": drop a zero fraction.
  if (text.size() >= 5 && text.compare(text.size() - 5, 5, ".000Z") == 0) text.erase(text.size() - 5, 4);
  return text;
}

}  // namespace lx_core::domain::exchanges::entities
