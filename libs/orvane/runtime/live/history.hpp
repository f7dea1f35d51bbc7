#pragma once
// The history a live run warms up from and a resynchronisation fetches
// again: the questions for the data series, their rows, kept to what had
// closed; with the small helpers the live run's files share.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/runtime/runtime.hpp"

namespace orvane::runtime::live {

using lx_core::utils::time::UtcDateTime;

// The current UTC time in whole seconds (the data service's queries count
// seconds): what has closed by now, never a moment ahead of it.
UtcDateTime now_to_second();

// `s` up to the first `marker` (all of it without one).
std::string cut_at(std::string_view s, std::string_view marker);

template <class T>
lx_core::Err<lx_core::Error> error_of(const lx_core::Res<T>& r) {
  return lx_core::Err<lx_core::Error>{r.error()};
}

// What each topic's history holds at `end`: see history.cpp.
void keep_histories(datasource::TopicMap& m, std::size_t count, const UtcDateTime& end);

// The questions for the history at `end` of the data series `topics`: the
// `data_count` intervals before `end` of each (a cryptoquant series: its
// latest rows by `end`, by count), one interval wider.
lx_core::Res<std::vector<std::string>> series_history_asks(const std::vector<std::string>& topics,
                                                           std::uint16_t data_count, const UtcDateTime& end);

// The data service's rows of the series that `asks` (series_history_asks at
// `end`) ask for, by the strategy's topic: see history.cpp.
Async<datasource::TopicMap> fetch_series_history(const strategy::LiveStrategyParams& p, const std::vector<std::string>& asks,
                                     std::uint16_t data_count, const UtcDateTime& end,
                                     const datasource::RestOptions& rest);

}  // namespace orvane::runtime::live
