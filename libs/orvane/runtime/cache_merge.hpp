#pragma once
// Merging a topic's fetched rows with its cache file's, and what a file is
// written with: the rows played and, of a data series, the spans the data
// service was asked for and answered.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lx_core/utils/error.hpp"
#include "orvane/runtime/backtest_data.hpp"
#include "orvane/runtime/cache_coverage.hpp"
#include "orvane/runtime/cache_files.hpp"

namespace orvane::runtime::setup {

using lx_core::utils::time::UtcDateTime;

// A cache file to write once the set-up has succeeded.
struct PendingWrite {
  std::string file_name;
  std::string key;
  RowList rows;
  bool earliest = false;
  std::int64_t empty_from = kSeriesFirstRow;
  std::optional<Coverage> covered;  // written in the object form
};

// Whether two lists hold the same rows in the same order (the same row
// numbers, or rows of equal fields).
bool same_rows(const RowList& a, const RowList& b);

// Of rows sorted by end time (one per end time) whose start times are
// `starts`, the first of each start time.
RowList one_per_start(const RowList& rows, const std::vector<std::int64_t>& starts);

// The rows of a plan: those fetched followed by the file's, sorted by end
// time, one per end time.
lx_core::Res<RowList> plan_rows(const TopicPlan& plan, const std::shared_ptr<RowStore>& store);

// From where a plan's rows tell its history asked by count whole (see
// told_from): as the latest answer to it tells, else as the file's spans do
// (the series' first row when they do not: the data service could not be
// asked).
std::int64_t history_count_from(const TopicPlan& plan, const std::shared_ptr<RowStore>& store);

}  // namespace orvane::runtime::setup
