/*
 * Turns interval texts into Interval values by a linear search of a fixed table, and Interval
 * values into bar lengths by indexing an array with the ordinal. Both tables are compile-time
 * constants, so the functions share no mutable state.
 */
#include "lx_core/domain/exchanges/entities/interval.hpp"

#include <array>
#include <string>
#include <utility>

namespace lx_core::domain::exchanges::entities {

namespace {

// Case decides between minute and month: "1m" is one minute and "1M" one month, yet a bare "m" is
// a month too, and the short text for a minute is "min". Bare numbers count minutes, so "240" is
// FourHour.
constexpr std::pair<std::string_view, Interval> kTexts[] = {
    {"tick", Interval::Tick},
    {"1m", Interval::OneMinute},       {"1", Interval::OneMinute},
    {"min", Interval::OneMinute},      {"3m", Interval::ThreeMinute},
    {"3", Interval::ThreeMinute},      {"5m", Interval::FiveMinute},
    {"5", Interval::FiveMinute},       {"10m", Interval::TenMinute},
    {"10", Interval::TenMinute},       {"15m", Interval::FifteenMinute},
    {"15", Interval::FifteenMinute},   {"30m", Interval::ThirtyMinute},
    {"30", Interval::ThirtyMinute},    {"1h", Interval::OneHour},
    {"60", Interval::OneHour},         {"hour", Interval::OneHour},
    {"2h", Interval::TwoHour},         {"120", Interval::TwoHour},
    {"4h", Interval::FourHour},        {"240", Interval::FourHour},
    {"6h", Interval::SixHour},         {"360", Interval::SixHour},
    {"12h", Interval::TwelveHour},     {"720", Interval::TwelveHour},
    {"1d", Interval::OneDay},          {"1D", Interval::OneDay},
    {"d", Interval::OneDay},           {"D", Interval::OneDay},
    {"day", Interval::OneDay},         {"3d", Interval::ThreeDay},
    {"3D", Interval::ThreeDay},        {"1w", Interval::OneWeek},
    {"1W", Interval::OneWeek},         {"w", Interval::OneWeek},
    {"W", Interval::OneWeek},          {"1week", Interval::OneWeek},
    {"1M", Interval::OneMonth},        {"m", Interval::OneMonth},
    {"M", Interval::OneMonth},         {"1month", Interval::OneMonth},
};

constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;

// Indexed by ordinal, so the order must match the enum. The first two entries are Tick and
// OneMinute. The last, 30 * 86,400,000 = 2,592,000,000, does not fit in 32 signed bits.
constexpr std::array<std::int64_t, kIntervalCount> kMillis = {
    kMinute,      kMinute,      3 * kMinute, 5 * kMinute, 10 * kMinute, 15 * kMinute,
    30 * kMinute, kHour,        2 * kHour,   4 * kHour,   6 * kHour,    12 * kHour,
    kDay,         3 * kDay,     7 * kDay,    30 * kDay,
};

}  // namespace

Res<Interval> interval_from_str(std::string_view text) {
  for (const auto& [t, member] : kTexts)
    if (t == text) return member;
  return fail("Invalid interval: " + std::string(text));
}

std::int64_t interval_millis(Interval interval) noexcept {
  auto i = static_cast<std::size_t>(interval);
  // An ordinal outside the enum gets one minute instead of reading past the array.
  return i < kMillis.size() ? kMillis[i] : kMinute;
}

}  // namespace lx_core::domain::exchanges::entities
