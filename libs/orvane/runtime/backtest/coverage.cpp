#include "orvane/runtime/backtest/coverage.hpp"

#include <algorithm>
#include <limits>

#include "lx_core/log/log.hpp"
#include "lx_core/utils/time.hpp"
#include "orvane/datasource/topic.hpp"
#include "orvane/runtime/candle_check.hpp"
#include "orvane/runtime/row_order.hpp"

namespace orvane::runtime::setup {
namespace {

constexpr std::string_view kTarget = "orvane::runtime";
using datasource::DatasourceTopicHijacker;

}  // namespace


std::int64_t regular_step(const std::string& key, const RowList& rows) {
  const std::int64_t bar = bar_millis_or_zero(key);
  if (bar <= 0) return 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const rows::RowView v = rows.view(i);
    auto s = row_start_time(v);
    auto e = row_end_time(v);
    if (!s || !e || *e > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        static_cast<std::int64_t>(*e) - *s != bar)
      return 0;
  }
  return bar;
}

std::vector<std::pair<std::int64_t, std::int64_t>> missing_spans(const RowList& rows, std::int64_t step,
                                                                 std::int64_t from, std::int64_t to,
                                                                 bool tail) {
  // Times of any file: worked out wide enough never to overflow.
  __extension__ using Wide = __int128;
  std::vector<std::pair<std::int64_t, std::int64_t>> spans;
  for (std::size_t i = 1; i < rows.size() + (tail ? 1 : 0); ++i) {
    const Wide before = *start_at(rows, i - 1);
    const Wide next = i < rows.size() ? Wide(*start_at(rows, i)) : Wide(to) + step;
    if (next - before <= step) continue;
    Wide first = before + step;
    if (first < from) first = before + (from - before + step - 1) / step * step;
    const Wide last = std::min<Wide>(next - step, to);
    if (first > last) continue;
    spans.emplace_back(static_cast<std::int64_t>(first), static_cast<std::int64_t>(last));
  }
  return spans;
}

std::vector<std::pair<std::int64_t, std::int64_t>> joined_spans(
    const std::vector<std::pair<std::int64_t, std::int64_t>>& spans, std::int64_t step) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (const auto& span : spans) {
    if (!out.empty() && span.first - out.back().second <= kPageRows * step) {
      out.back().second = span.second;
    } else {
      out.push_back(span);
    }
  }
  return out;
}

std::int64_t rows_in_spans(const std::vector<std::pair<std::int64_t, std::int64_t>>& spans, std::int64_t step,
                           std::int64_t from, std::int64_t to) {
  std::int64_t n = 0;
  for (const auto& [first, last] : spans) {
    const std::int64_t lo = std::max(first, from);
    const std::int64_t hi = std::min(last, to);
    if (lo > hi) continue;
    // The span's rows lie on the grid of its first.
    const std::int64_t a = first + (lo - first + step - 1) / step * step;
    const std::int64_t b = first + (hi - first) / step * step;
    if (a <= b) n += (b - a) / step + 1;
  }
  return n;
}

std::optional<std::int64_t> nth_closed_start(const RowList& rows, std::int64_t start_ms, std::int64_t from,
                                             std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = rows.size(); i-- > 0;) {
    auto e = end_at(rows, i);
    auto s = start_at(rows, i);
    if (!e || !s || *e > start_ms) continue;
    if (*s < from) break;
    if (++seen == count) return *s;
  }
  return std::nullopt;
}

std::optional<std::int64_t> told_from_spans(Coverage covered, std::int64_t hi) {
  covered.tidy();
  std::optional<std::int64_t> from;
  auto take = [&](std::int64_t first, std::int64_t last) {
    if (last >= hi && (!from || first < *from)) from = first;
  };
  for (const auto& [a, b] : covered.windows) take(a, b);
  for (const auto& [x, y] : covered.closed) take(x, y);
  return from;
}

std::vector<std::size_t> answer_of(const RowList& rows, const SeriesAsk& ask,
                                   std::int64_t count_from) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto e = end_at(rows, i);
    if (!e || *e > ask.hi) continue;
    const auto start = start_at(rows, i);
    if (ask.count ? !told_from(start, count_from) : (!start || *start < ask.lo)) continue;
    out.push_back(i);
  }
  return out;
}

RowList rows_at(const RowList& rows, const std::vector<std::size_t>& positions) {
  std::vector<std::uint32_t> ids;
  ids.reserve(positions.size());
  for (const std::size_t i : positions) ids.push_back(rows.ids()[i]);
  return RowList(rows.store(), std::move(ids));
}

bool count_history_known(const Coverage& covered, const RowList& rows, const SeriesAsk& ask, std::int64_t start_ms,
                         std::uint16_t data_count) {
  const auto from = told_from_spans(covered, ask.hi);
  if (!from) return false;
  // The rows an answer to the question would hold: those that end by its time.
  return count_history(rows_at(rows, answer_of(rows, ask)), *from, start_ms, data_count).settled;
}

Spans interval_starts(const Coverage& covered, std::int64_t step, std::int64_t hi) {
  Spans held;
  auto hold = [&](std::int64_t from, std::int64_t to) {
    const std::int64_t last = to >= hi ? hi : saturating_add(to, -step);
    if (from <= last) held.emplace_back(from, last);
  };
  for (const auto& [a, b] : covered.windows) hold(a, b);
  for (const auto& [x, y] : covered.closed) hold(x, y);
  std::sort(held.begin(), held.end());
  Spans joined;
  for (const auto& span : held) {
    if (!joined.empty() && span.first <= saturating_add(joined.back().second, 1)) {
      joined.back().second = std::max(joined.back().second, span.second);
    } else {
      joined.push_back(span);
    }
  }
  return joined;
}

Spans held_starts(const Coverage& covered, std::int64_t hi) {
  // A span that ends before `hi` tells nothing of a row that starts in it
  // and ends after it, however long that row is: only the spans reaching
  // `hi` hold starts, together from the earliest of them.
  const auto from = told_from_spans(covered, hi);
  if (!from) return {};
  return {{*from, hi}};
}

Spans left_out(const Spans& held, std::int64_t first, std::int64_t last) {
  Spans out;
  for (const auto& [a, b] : held) {
    if (b < first) continue;
    if (a > last) break;
    if (a > first) out.emplace_back(first, a - 1);
    if (b >= last) return out;
    first = b + 1;
  }
  if (first <= last) out.emplace_back(first, last);
  return out;
}

Spans kept_in(const Spans& spans, const Spans& held) {
  Spans out;
  for (const auto& [first, last] : spans) {
    for (const auto& [a, b] : held) {
      const std::int64_t lo = std::max(first, a), hi = std::min(last, b);
      if (lo <= hi) out.emplace_back(lo, hi);
    }
  }
  return out;
}

Spans unheld_windows(const Coverage& covered, std::int64_t lo, std::int64_t hi) {
  // A row that starts in a stretch left out may end anywhere up to `hi`.
  Spans out;
  for (const auto& span : left_out(held_starts(covered, hi), lo, hi)) out.emplace_back(span.first, hi);
  return out;
}

std::vector<std::pair<std::int64_t, std::int64_t>> lacked_spans(const TopicPlan& plan, std::int64_t start_ms,
                                                                std::int64_t end_ms, std::uint16_t data_count,
                                                                bool tail) {
  const std::int64_t fs = *row_start_time(plan.cached.view(0));
  std::int64_t from = saturating_add(start_ms, -static_cast<std::int64_t>(data_count) * plan.step);
  if (auto nth = nth_closed_start(plan.cached, start_ms, plan.history_from, data_count)) {
    from = std::min(from, *nth);
  } else {
    from = std::min(from, std::max(fs, plan.history_from));
  }
  return missing_spans(plan.cached, plan.step, from, saturating_add(end_ms, -plan.step), tail);
}

namespace {

// Whether a date can express the time `t` (ms).
bool expressible(std::int64_t t) { return static_cast<bool>(lx_core::utils::time::get_datetime_from_millis(t)); }

bool take_file(TopicPlan& plan, const std::string& path, const std::string& directory, CacheRead file);

// Reads a plan's cache file (in `directory`) into `store`, a damaged or
// unreadable one told of once and marked to be written anew; whether it
// holds rows, which are then the plan's, with what the file tells of them.
// Of candles on a grid only the rows near the window are read (see
// candle_ends).
bool read_topic_file(TopicPlan& plan, const std::string& directory, const std::shared_ptr<rows::RowStore>& store,
                     std::optional<EndRange> ends) {
  const std::string path = cache_file_path(directory, *plan.file_name);
  const CachedRowCheck check = plan.candle ? CachedRowCheck::Candle : CachedRowCheck::Series;
  CacheRead file = read_cache_file(path, store, check, plan.candle ? datasource::candle_grid_millis(plan.key).value_or(0) : 0,
                                   ends);
  return take_file(plan, path, directory, std::move(file));
}

// A file a reading took whole: its rows are the plan's, with what the file
// tells of them (a damaged or unreadable one told of once and marked to be
// written anew); whether it holds rows.
bool take_file(TopicPlan& plan, const std::string& path, const std::string& directory, CacheRead file) {
  if (file.damaged > 0) {
    LX_WARN(kTarget, "The cache file " + path + " of " + plan.key + " holds " + std::to_string(file.damaged) +
                         " damaged row" + (file.damaged == 1 ? "" : "s") + " (" + file.first_damage +
                         "); they are fetched again and the file is written anew");
    plan.rewrite = true;
  }
  if (!file.part_fault.empty()) {
    LX_WARN(kTarget, "The cache file " + path + " of " + plan.key + " goes on in parts, but " + file.part_fault +
                         "; the rows it lacks are fetched again and the file is written anew");
    plan.rewrite = true;
  }
  // A file of an earlier form is read once: written anew in this one.
  if (file.unchecked) plan.rewrite = true;
  switch (file.status) {
    case CacheRead::Status::Missing:
      LX_INFO(kTarget, "Failed to find cache at path " + directory + " for topic " + plan.key);
      return false;
    case CacheRead::Status::Unusable:
      plan.file_fault = "The cache file " + path + " of " + plan.key + " cannot be read (" + file.reason + ")";
      LX_WARN(kTarget, *plan.file_fault + "; its rows are fetched again and the file is written anew");
      plan.rewrite = true;
      return false;
    case CacheRead::Status::Failed:
      plan.file_fault = "The cache file " + path + " of " + plan.key + " cannot be read (its " + file.step +
                        " failed: " + file.reason + ")";
      plan.leave_file = true;
      LX_WARN(kTarget, *plan.file_fault + "; its rows are fetched again and the file is left as it was");
      return false;
    case CacheRead::Status::Empty:
      return false;
    case CacheRead::Status::Ok:
      break;
  }
  plan.cached = std::move(file.rows);
  if (!plan.rewrite) plan.seen = file.seen;
  plan.earliest = file.earliest;
  plan.empty_from = file.empty_from;
  if (file.covered) plan.file_spans = *file.covered;
  plan.covered = plan.file_spans;
  plan.step = plan.block ? 0 : regular_step(plan.key, plan.cached);
  return true;
}

// A data series is served from its file where its spans hold the answer;
// one whose rows all last its interval asks again for the rows its file
// lacks there (the data service may have filled them since). Only where its
// spans hold them: a stretch they do not hold is asked whole, and the rows
// of another window cached apart bound no hole.
void plan_series_file(TopicPlan& plan, std::int64_t start_ms, std::int64_t end_ms, std::uint16_t data_count) {
  if (plan.step <= 0) return;
  // Of rows that all last the interval, a window asked whole holds its
  // stretch whole, whichever run asked it.
  hold_asked_windows(plan.covered, &plan.held_asked);
  plan.holes = kept_in(lacked_spans(plan, start_ms, end_ms, data_count, true),
                       interval_starts(plan.covered, plan.step, end_ms));
}

// What a candle file holds at the ends of the window and its history: its
// first and last start, and whether it lacks its head or its tail.
struct CandleEdges {
  std::int64_t first = 0;  // start of its first candle
  std::int64_t last = 0;   // start of its last candle
  bool head_missing = false;
  bool tail_missing = false;
  // It holds the history only past more than a page of rows it lacks.
  bool history_far = false;
};

CandleEdges candle_edges(const TopicPlan& plan, std::int64_t start_ms, std::int64_t end_ms, std::uint16_t data_count) {
  CandleEdges edges;
  edges.first = *row_start_time(plan.cached.view(0));
  edges.last = *row_start_time(plan.cached.view(plan.cached.size() - 1));
  const std::int64_t bar = std::max<std::int64_t>(bar_millis_or_zero(plan.key), 1);

  // The file lacks the window's start when it begins after it, and the
  // history when it holds fewer than `data_count` rows of it, unless its flag
  // says no earlier row exists there.
  const bool no_row_before_window = plan.earliest && plan.empty_from <= start_ms;
  const bool no_row_before_history = plan.earliest && plan.empty_from == kSeriesFirstRow;
  // A history the file holds only far back, past a stretch of more than a
  // page of rows it lacks, is asked again by count with the window rather
  // than by the stretch between (rows of another window, cached apart).
  const auto nth = nth_closed_start(plan.cached, start_ms, kSeriesFirstRow, data_count);
  edges.history_far =
      data_count > 0 && nth &&
      *nth < saturating_add(start_ms, -(static_cast<std::int64_t>(data_count) + kPageRows) * bar);
  edges.head_missing = (edges.first > start_ms && !no_row_before_window) ||
                       (count_closed_by(plan.cached, start_ms) < data_count && !no_row_before_history) ||
                       edges.history_far;
  // The service answers rows that have ended by the end of the asked
  // window: a further row can be had when it would end by the window's end.
  const std::uint64_t last_end = *row_end_time(plan.cached.view(plan.cached.size() - 1));
  edges.tail_missing = last_end <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
                       saturating_add(static_cast<std::int64_t>(last_end), bar) <= end_ms;
  return edges;
}

// A file of candles of one length whose first candle lies inside the
// window or its history lacks the stretch before it: asked by count back
// from that first start (over the window's start and the history); and
// when it lacks the window's end too, the stretch after its last candle,
// forward from it (the history it holds is not asked again); its holes
// between alone. Whether the plan's file is such a one (its fetches and
// holes then planned).
bool fetches_from_first(TopicPlan& plan, const CandleEdges& edges, std::int64_t start_ms, std::int64_t end_ms,
                        std::uint16_t data_count) {
  const std::int64_t fs = edges.first;
  const bool from_first = edges.head_missing && plan.step > 0 && !edges.history_far && fs < end_ms &&
                          fs > saturating_add(start_ms, -static_cast<std::int64_t>(data_count) * plan.step) &&
                          expressible(fs) && (!edges.tail_missing || expressible(edges.last));
  if (!from_first) return false;
  plan.fetches = {{start_ms, fs, true}};
  if (edges.tail_missing) plan.fetches.push_back({edges.last, end_ms, false});
  plan.holes = missing_spans(plan.cached, plan.step, fs, saturating_add(end_ms, -plan.step), false);
  return true;
}

// What the file holds outside the window and its history is never
// fetched again: a missing head fetches from the window's start up to the
// file's last row or the window's end, a missing tail from the file's last
// row or the window's start (the count of a fetch from the window's start
// reaches back over the history; one from a later last row of candles of
// one length asks only after it, the file holding the history).
std::optional<CandleFetch> edge_fetch(const TopicPlan& plan, const CandleEdges& edges, const CandleFetch& whole,
                                      std::int64_t start_ms, std::int64_t end_ms) {
  const std::int64_t ls = edges.last;
  std::optional<CandleFetch> fetch;
  if (edges.head_missing && edges.tail_missing) {
    fetch = whole;
  } else if (edges.head_missing) {
    fetch = CandleFetch{start_ms, std::clamp(ls, start_ms, end_ms), true};
  } else if (edges.tail_missing) {
    fetch = CandleFetch{std::max(ls, start_ms), end_ms, ls <= start_ms || plan.step == 0};
  }
  // A time read from a file that no date can express: fetch the window.
  if (fetch && (!expressible(fetch->from) || !expressible(fetch->to))) fetch = whole;
  return fetch;
}

// What a candle file that holds rows lacks: the stretches to fetch and the
// holes between.
void plan_candle_file(TopicPlan& plan, const CandleFetch& whole, std::int64_t start_ms, std::int64_t end_ms,
                      std::uint16_t data_count) {
  const CandleEdges edges = candle_edges(plan, start_ms, end_ms, data_count);
  if (fetches_from_first(plan, edges, start_ms, end_ms, data_count)) return;
  const std::optional<CandleFetch> fetch = edge_fetch(plan, edges, whole, start_ms, end_ms);
  if (fetch) plan.fetches = {*fetch};

  // A fetch from the window's start brings all the file holds of it again.
  if (fetch && fetch->from <= start_ms) return;
  if (plan.step == 0) {
    // Candles of no fixed length (months): nothing tells where the damaged
    // rows were, and the window is fetched again.
    if (plan.rewrite) plan.fetches = {whole};
    return;
  }
  plan.holes = lacked_spans(plan, start_ms, end_ms, data_count, false);
}

}  // namespace

// The end times of the candles a window's plan looks at: its own, its
// history and, before that, two pages more (what tells whether the file
// holds the history only far back, past a page it lacks) and the candle
// after; with `history_only`, those the window plays and its history alone
// (one more). Nothing for candles without a fixed grid, read whole.
std::optional<EndRange> candle_ends(const TopicPlan& plan, std::int64_t start_ms, std::int64_t end_ms,
                                    std::uint16_t data_count, bool history_only = false) {
  if (!plan.candle) return std::nullopt;
  const auto grid = datasource::candle_grid_millis(plan.key);
  if (!grid || *grid <= 0) return std::nullopt;
  __extension__ using Wide = __int128;
  const Wide back =
      static_cast<Wide>(start_ms) - (static_cast<Wide>(data_count) + (history_only ? 0 : 2 * kPageRows) + 1) * *grid;
  const Wide on = static_cast<Wide>(end_ms) + (history_only ? 0 : *grid);
  const auto clamp = [](Wide v) {
    return static_cast<std::int64_t>(std::clamp<Wide>(v, std::numeric_limits<std::int64_t>::min(),
                                                      std::numeric_limits<std::int64_t>::max()));
  };
  return EndRange{clamp(back), clamp(on)};
}

namespace {

// Of a candle file that holds the window's history whole (its `data_count`
// rows closed by the window's start, its first row read no later than that
// start) and reads without a fault, the rows from the history on (what lies
// further back decides nothing the plan takes: see candle_edges), taken as
// the plan's; whether it was so.
bool read_from_history(TopicPlan& plan, const std::string& directory, const std::shared_ptr<rows::RowStore>& store,
                       std::int64_t start_ms, std::int64_t end_ms, std::uint16_t data_count) {
  const auto ends = candle_ends(plan, start_ms, end_ms, data_count, true);
  if (!ends) return false;
  const std::string path = cache_file_path(directory, *plan.file_name);
  CacheRead file = read_cache_file(path, store, CachedRowCheck::Candle,
                                   datasource::candle_grid_millis(plan.key).value_or(0), ends);
  if (file.status != CacheRead::Status::Ok || file.damaged > 0 || !file.part_fault.empty() || file.unchecked) {
    return false;
  }
  const auto first = row_start_time(file.rows.view(0));
  if (!first || *first > start_ms || count_closed_by(file.rows, start_ms) < data_count) return false;
  return take_file(plan, path, directory, std::move(file));
}

}  // namespace

void plan_topic(TopicPlan& plan, const std::optional<std::string>& directory, std::int64_t start_ms,
                std::int64_t end_ms, std::uint16_t data_count, const std::shared_ptr<rows::RowStore>& store) {
  const CandleFetch whole{start_ms, end_ms, true};
  // A candle topic without a file fetches its window; a data series asks
  // what its spans do not hold (see unanswered_questions).
  const auto fetch_whole = [&]() {
    if (plan.candle) plan.fetches = {whole};
  };
  // Without a cache every topic is a file that holds nothing.
  if (!directory) {
    fetch_whole();
    return;
  }
  if (!plan.file_name) {
    LX_WARN(kTarget, "Cache file name of topic " + plan.key + " would hold control characters; it is not cached");
    fetch_whole();
    return;
  }
  // A file is read from the window's history on when it holds that whole,
  // and from further back when not.
  if (!read_from_history(plan, *directory, store, start_ms, end_ms, data_count) &&
      !read_topic_file(plan, *directory, store, candle_ends(plan, start_ms, end_ms, data_count))) {
    fetch_whole();
    return;
  }
  if (plan.candle) {
    plan_candle_file(plan, whole, start_ms, end_ms, data_count);
  } else {
    plan_series_file(plan, start_ms, end_ms, data_count);
  }
}

bool serve_asked(TopicPlan& plan, std::int64_t lo, std::int64_t hi) {
  const auto& asked = plan.file_spans.asked.windows;
  if (std::find(asked.begin(), asked.end(), std::make_pair(lo, hi)) == asked.end()) return false;
  plan.covered.windows.emplace_back(lo, hi);
  return true;
}

void serve_latest(TopicPlan& plan, std::int64_t hi) {
  for (const auto& [from, by] : plan.file_spans.asked.latest) {
    if (by != hi) continue;
    if (from == kSeriesFirstRow) {
      plan.covered.closed.emplace_back(from, hi);
    } else {
      plan.covered.windows.emplace_back(from, hi);
    }
  }
}

std::int64_t edge_reach(const TopicPlan& plan) {
  std::int64_t by_intervals = 0;
  if (__builtin_mul_overflow(plan.step, kEdgeIntervals, &by_intervals)) {
    by_intervals = std::numeric_limits<std::int64_t>::max();
  }
  return std::max({plan.step, by_intervals, longest_row(plan.cached)});
}

Spans stretches_lacked(const Coverage& covered, std::int64_t reach, std::int64_t lo, std::int64_t hi) {
  Spans out;
  for (const auto& [first, last] : left_out(interval_starts(covered, reach, hi), lo, hi)) {
    // A row that starts in the stretch ends by the reach past it, or by
    // `hi` where the stretch reaches it.
    out.emplace_back(first, last >= hi ? hi : std::min(hi, saturating_add(last, reach)));
  }
  return out;
}

void hold_asked_windows(Coverage& covered, Spans* added) {
  for (const auto& window : covered.asked.windows) {
    covered.windows.push_back(window);
    if (added != nullptr) added->push_back(window);
  }
}

void drop_held_asked_windows(TopicPlan& plan) {
  for (const auto& window : plan.held_asked) {
    if (auto at = std::find(plan.covered.windows.begin(), plan.covered.windows.end(), window);
        at != plan.covered.windows.end()) {
      plan.covered.windows.erase(at);
    }
  }
  plan.held_asked.clear();
}

lx_core::Res<void> ask_unheld(TopicPlan& plan, std::int64_t lo, std::int64_t hi,
                              std::vector<std::pair<TopicPlan*, SeriesAsk>>& asks) {
  const auto unheld = stretches_lacked(plan.covered, edge_reach(plan), lo, hi);
  if (unheld.empty() || serve_asked(plan, lo, hi)) return {};
  for (const auto& [first, last] : unheld) {
    auto part = window_ask(plan.key, first, last);
    if (!part) return lx_core::err(std::move(part).error());
    part->part_of.emplace(lo, hi);
    asks.emplace_back(&plan, std::move(*part));
  }
  return {};
}

lx_core::Res<void> reach_past_history(TopicPlan& plan, const RowList& rows, std::int64_t start_ms) {
  if (!plan.lookback_ask || !plan.history_ask || !plan.played_ask) return {};
  const std::int64_t longest = std::max({plan.step, longest_row(rows_at(rows, answer_of(rows, *plan.played_ask))),
                                         longest_row(rows_at(rows, answer_of(rows, *plan.history_ask)))});
  const std::int64_t reach = std::min(saturating_add(plan.history_ask->lo, longest), start_ms);
  if (reach <= plan.lookback_ask->hi) return {};
  auto wider = window_ask(plan.key, plan.lookback_ask->lo, reach);
  if (!wider) return lx_core::err(std::move(wider).error());
  plan.lookback_ask = std::move(*wider);
  return {};
}

lx_core::Res<void> plan_series_questions(TopicPlan& plan, std::int64_t start_ms, std::int64_t end_ms,
                                         std::uint16_t data_count) {
  // A series whose `interval` or `window` parameter the interval reader
  // refuses is refused, naming it (a block series has none).
  if (!plan.block) {
    DatasourceTopicHijacker one;
    if (auto r = one.insert(plan.key); !r) return lx_core::err(std::move(r).error());
    if (auto r = one.hijack_se_with_dc(to_date(start_ms), to_date(end_ms), one_more(data_count)); !r) {
      return lx_core::err(std::move(r).error());
    }
  }
  auto played = window_ask(plan.key, window_from(plan.key, plan.block, start_ms), end_ms);
  if (!played) return lx_core::err(std::move(played).error());
  plan.played_ask = std::move(*played);
  if (data_count == 0) return {};
  auto history = history_ask(plan.key, start_ms, one_more(data_count));
  if (!history) return lx_core::err(std::move(history).error());
  plan.history_ask = std::move(*history);
  // Asked by count, the history reaches back as far as the series does.
  plan.history_from = datasource::kEarliestSeriesMillis;
  if (plan.history_ask->count) return {};
  plan.history_from = plan.history_ask->lo;
  auto further = lookback_ask(plan.key, start_ms, data_count);
  if (!further) return lx_core::err(std::move(further).error());
  plan.lookback_ask = std::move(*further);
  if (plan.lookback_ask) plan.history_from = plan.lookback_ask->lo;
  return {};
}

lx_core::Res<void> unanswered_questions(TopicPlan& plan, std::int64_t start_ms, std::int64_t end_ms,
                                        std::uint16_t data_count, std::vector<std::pair<TopicPlan*, SeriesAsk>>& asks) {
  const bool by_count = plan.history_ask && plan.history_ask->count;
  if (by_count && !plan.count_answer) serve_latest(plan, plan.history_ask->hi);
  // A history by count this set-up asked is settled by then (see larger_count).
  const bool count_known = by_count && (plan.count_answer || count_history_known(plan.covered, plan.cached,
                                                                                 *plan.history_ask, start_ms,
                                                                                 data_count));
  if (plan.step > 0) {
    // A series whose rows all last its interval is asked only the
    // stretches of the window and its history its spans do not hold.
    const bool by_window = plan.history_ask && !by_count;
    const std::int64_t lo = by_window ? std::min(plan.history_ask->lo, plan.played_ask->lo) : plan.played_ask->lo;
    if (auto r = ask_unheld(plan, lo, plan.played_ask->hi, asks); !r) return r;
    if (by_count && !count_known) asks.emplace_back(&plan, *plan.history_ask);
    return {};
  }
  const auto held = [&](const SeriesAsk& ask) {
    return plan.covered.holds_window(ask.lo, ask.hi) || serve_asked(plan, ask.lo, ask.hi);
  };
  const bool played = held(*plan.played_ask);
  const bool history = !plan.history_ask || (by_count ? count_known : held(*plan.history_ask));
  if ((!played || !history) && !by_count) {
    // One window holds both: asked when neither is held, and when asked
    // before, serving either.
    auto both = window_ask(plan.key, plan.history_ask->lo, end_ms);
    if (!both) return lx_core::err(std::move(both).error());
    if (serve_asked(plan, both->lo, both->hi)) return {};
    if (!played && !history) {
      if (!plan.covered.holds_window(both->lo, both->hi)) asks.emplace_back(&plan, std::move(*both));
      return {};
    }
  }
  if (!played) asks.emplace_back(&plan, *plan.played_ask);
  if (!history) asks.emplace_back(&plan, *plan.history_ask);
  return {};
}

}  // namespace orvane::runtime::setup
