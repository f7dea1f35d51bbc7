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
#include "orvane/runtime/backtest/coverage.hpp"
#include "orvane/runtime/backtest/cache_files.hpp"

namespace orvane::runtime::setup {

// A cache file to write once the set-up has succeeded.
struct PendingWrite {
  std::string file_name;
  std::string key;
  RowList rows;
  bool earliest = false;
  std::int64_t empty_from = kSeriesFirstRow;
  std::optional<Coverage> covered;  // written in the object form
  // Rows numbered below it came from the cache, checked as they were read.
  std::uint32_t vouched_below = 0;
  std::optional<CacheSeen> seen;  // what reading the file saw
};

// Of rows sorted by end time whose start times are `starts`, the first of
// each start time: the one that ends first.
RowList one_per_start(const RowList& rows, const std::vector<std::int64_t>& starts);

// `first` followed by `second`, sorted by end time, each row once: of rows
// with one start and one end time (exact twins), the first (rows of `first`
// win over rows of `second`), unless `second` holds two or more of them:
// then its first (an answer holding both twins tells the data service's
// order; one whose cap cut between them holds only the later). Rows that share only a start time or only an end time
// are all kept: which one plays is the play's rule (of one start time, the
// one that ends first). The result lives in the store of `first` (rows of
// `second` held elsewhere are copied into it). Fails on a row whose end
// time, then on one whose start time, does not read.
lx_core::Res<RowList> merge_once(RowList first, const RowList& second);

// Of the exact twins (rows of one start and one end) an answer holds, the
// first of each, in its order; rows whose times do not read are left out.
std::vector<std::uint32_t> twin_firsts(const RowList& answer);

// The rows of a plan: those fetched merged with the file's (see merge_once),
// of exact twins the first an answer holding both gave, else the file's.
lx_core::Res<RowList> plan_rows(const TopicPlan& plan, const std::shared_ptr<rows::RowStore>& store);

// The rows a data series plays and takes its history from: its plan_rows
// but for the file's rows where an answer of this set-up decides (see
// TopicPlan::asked) that the file's spans do not hold, so that a question
// asked plays its answer as it does without a cache. A series whose file
// the data service could not be asked about plays its file's rows.
lx_core::Res<RowList> played_rows(const TopicPlan& plan, const std::shared_ptr<rows::RowStore>& store);

// From where a plan's rows tell its history asked by count whole (see
// told_from): as the latest answer to it tells, else as the file's spans do
// (the series' first row when they do not: the data service could not be
// asked).
std::int64_t history_count_from(const TopicPlan& plan, const std::shared_ptr<rows::RowStore>& store);

// What a plan's file is written with once the set-up has succeeded, given
// its merged rows `rows` (start times `starts`) and, for candles, whether
// no row of the series starts before the first (`earliest`); nothing when
// it would hold what it holds (a file is written only when its rows, its
// flag or its spans change, or it held damaged rows) or the topic is not
// cached. It holds the rows played only: of rows of one start time, the
// one that ends first (a file with more is read as damaged); a series file
// keeps, beside its rows, what this set-up and the ones before asked and
// were answered.
std::optional<PendingWrite> file_write(TopicPlan& plan, RowList rows, const std::vector<std::int64_t>& starts,
                                       bool earliest);

}  // namespace orvane::runtime::setup
