// The series paging of the data service: a coinglass, glassnode or
// cryptoquant series asked page by page, each row once, whatever the
// service's cap cuts.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "lx_core/fmt/escape.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/utils/text.hpp"
#include "orvane/datasource/client.hpp"
#include "orvane/datasource/passed_over.hpp"
#include "orvane/datasource/rest_frame.hpp"
#include "orvane/datasource/row_times.hpp"
#include "orvane/datasource/series_rows.hpp"
#include "orvane/datasource/topic.hpp"

namespace orvane::datasource {

using lx_core::Error;
using lx_core::Res;
using lx_core::fail;
using lx_core::utils::text::split;
using namespace detail;

namespace {

// The first whole second at or after a time in milliseconds.
std::int64_t ceil_seconds(Wide ms) { return static_cast<std::int64_t>(ms / 1000 + (ms % 1000 > 0 ? 1 : 0)); }

}  // namespace

std::int64_t after_cut_millis(std::int64_t oldest_start, std::int64_t longest, std::int64_t latest_end) {
  const Wide by = Wide(std::min<Wide>(ceil_seconds(Wide(oldest_start) + std::max<std::int64_t>(longest, 0)),
                                      Wide(ceil_seconds(latest_end)) - 1)) *
                  1000;
  const Wide lowest = Wide(std::numeric_limits<std::int64_t>::min() / 1000) * 1000;
  return static_cast<std::int64_t>(std::clamp<Wide>(by, lowest, Wide(std::numeric_limits<std::int64_t>::max() / 1000) * 1000));
}

namespace {

constexpr std::string_view kPagedCoinglassPaths[] = {
    "futures/fundingRate/ohlc-history",
    "futures/openInterest/ohlc-history",
    "futures/openInterest/ohlc-aggregated-history",
    "futures/fundingRate/oi-weight-ohlc-history",
    "futures/fundingRate/vol-weight-ohlc-history",
    "futures/liquidation/history",
    "futures/liquidation/aggregated-history",
    "futures/globalLongShortAccountRatio/history",
    "futures/topLongShortAccountRatio/history",
    "futures/topLongShortPositionRatio/history",
    "futures/aggregatedTakerBuySellVolumeRatio/history",
    "futures/takerBuySellVolume/history",
};

bool is_paged_coinglass_path(std::string_view path) {
  return std::find(std::begin(kPagedCoinglassPaths), std::end(kPagedCoinglassPaths), path) !=
         std::end(kPagedCoinglassPaths);
}

// Milliseconds of a time in seconds, held to the range of int64.
std::int64_t seconds_to_ms(std::int64_t s) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(s, std::int64_t{1000}, &out))
    return s < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return out;
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The length in ms of an interval text the engine reads ("1h", "day", ...);
// nothing for any other ("block").
std::optional<std::int64_t> interval_text_millis(std::string_view text) {
  auto ms = get_topic_interval_millis(text);
  if (!ms || *ms <= 0) return std::nullopt;
  return *ms;
}

// How a series is paged. Its window [start, end] is in seconds, as the data
// service's window parameters are; `interval_ms` is the length of its rows'
// interval (0: rows of no fixed length); `span` the most seconds one page
// spans (0: every page reaches back to the window's start). A question by
// count (`count` rows, the latest by start time that end by `end`) has no
// start: its pages are questions for as many rows ending earlier.
struct PagePlan {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t interval_ms = 0;
  std::int64_t span = 0;
  bool verbatim_first = false;  // the first page asks the topic as written
  std::size_t count = 0;
};

// How a series topic writes its window: the keys of its start and end (in
// seconds) and of its interval; without an interval parameter, the
// interval the topic's second field names (when `topic_interval`) or else
// `default_interval_ms`.
struct WindowKeys {
  std::string_view start;
  std::string_view end;
  std::string_view interval;
  std::int64_t default_interval_ms;
  bool topic_interval;
};
constexpr WindowKeys kCoinglassKeys{"startTime", "endTime", "interval", 3'600'000, true};
constexpr WindowKeys kGlassnodeKeys{"s", "u", "i", 24 * 3'600'000, false};

// How many of the rows a paging took last tell how long a row the cap cut
// may be.
constexpr std::size_t kRecentRows = 1000;

// How long a row the cap cut may be, as the lengths of the rows a paging
// took last tell: the longest of them, unless it is more than twice as long
// as every other (one row far longer than the rows about it tells nothing
// of theirs), at least `at_least`.
std::int64_t recent_reach(const std::deque<std::int64_t>& lengths, std::int64_t at_least) {
  std::int64_t first = 0, second = 0;
  for (const std::int64_t l : lengths) {
    if (l > first) {
      second = first;
      first = l;
    } else if (l > second) {
      second = l;
    }
  }
  const bool lone = lengths.size() > 1 && Wide(first) > 2 * Wide(second);
  return std::max(at_least, lone ? second : first);
}

// Where the question after a page the cap may have cut ends (ms, a whole
// second): where a row the cap cut ends at the latest, reaching past the
// page's oldest start by the longest of the page's own rows, `recent_ms` (see
// recent_reach) and the longest row seen (`longest_ms`) as far as half of the
// page's rows have ended, so that one long row far from the page costs the
// next answer half a page of rows at most; and before the page's latest
// row ends (see after_cut_millis).
std::int64_t follow_up_millis(const PageTally& t, std::int64_t recent_ms, std::int64_t longest_ms) {
  const std::int64_t oldest = t.oldest_start();
  const Wide half = Wide(t.nth_end((t.inside.size() + 1) / 2)) - oldest;
  const Wide reach = std::max<Wide>({t.longest(), recent_ms, std::min<Wide>(longest_ms, half)});
  return after_cut_millis(oldest, static_cast<std::int64_t>(reach), t.latest_end());
}

// Notes in `whole` what a page (`t`, of the question [lo_ms, hi_ms]; a
// question by count has the lowest lo_ms) held whole: with `uncut` (it held
// fewer rows than a page before it, or none) every row of its question;
// else the rows that start after its oldest (the cap keeps the latest by
// start time).
void note_whole(SeriesNotes::Whole& whole, const PageTally& t, std::int64_t lo_ms, std::int64_t hi_ms, bool uncut) {
  if (uncut) {
    if (lo_ms == std::numeric_limits<std::int64_t>::min()) {
      whole.closed.emplace_back(lo_ms, hi_ms);
    } else {
      whole.windows.emplace_back(lo_ms, hi_ms);
    }
    return;
  }
  if (t.inside.empty()) return;
  const std::int64_t after = t.oldest_start();
  if (after < hi_ms) whole.windows.emplace_back(after + 1, hi_ms);
}

// How a series is paged. The data service answers a question with the rows
// that start at or after its start and end by its end, the latest by start
// time, at most its cap of them (unknown here). Pages go from the window's
// end back to its start, each question ending before the one asked last (a
// question by count has no start: it goes back while its answers hold fewer
// rows than it asked for); past kMaxPagesPerTopic pages the paging fails.
//  1. Only the rows that answer a question make its page full or short, or
//     count as new (PageReading).
//  2. Cut (was_cut): a page as full as any before it whose oldest row starts
//     an interval or more after the page does; at the window's start, any
//     later, or as late when a page before it was as full (the cap may cut
//     between rows of one start). By count: while it lacks rows.
//  3. Unanswered: an answer that brings no row the paging lacks, while it
//     holds rows outside its question or follows a cut page and is as full.
//  4. Overreached: an answer holding rows outside its question (a service
//     that gives more than it is asked); nothing of such a paging is noted
//     whole (a later run asks again). What other pages held whole is noted
//     (note_whole).
//
//   after a page that     the next question ends (next_end, advance)
//   was cut               where a row the cap cut ends at the latest
//                         (follow_up_millis): the rows the cap cut and the
//                         row across the page's start are in it
//   holds rows, not cut   where its first row to end ends, or the longest
//                         row seen (an interval at least) after its start,
//                         the later; none at the window's start or by count
//   holds none (a gap,    the longest row seen after its start; none at the
//   not the series' end)  window's start or by count
//   was unanswered        none: the rows it has are kept, one warning a
//                         series (SeriesNotes::short_told)
// The paging also ends where the next question would end before the
// window's start. Once it ends, an overreached paging asks each stretch the
// rows leave out (an interval or more between one row's end and the next
// row's start), from its top down, until an answer brings nothing new there
// (mend_next).

// What one page tells of the paging (rule 1).
struct PageReading {
  bool full = false;        // as full as any page before it (or as asked)
  bool uncut = false;       // fewer rows than a page before it, or none
  bool unanswered = false;  // rule 3
  std::size_t fullest_before = 0;
};

// Where a paging stands: the question it asks next (seconds), and what the
// pages so far told.
class SeriesPaging {
 public:
  explicit SeriesPaging(const PagePlan& plan)
      : plan_(plan),
        hi_(plan.end),
        lo_(page_start(plan.end)),
        longest_ms_(std::max<std::int64_t>(plan.interval_ms, 1000)) {}

  bool by_count() const { return plan_.count > 0; }
  std::int64_t lo() const { return lo_; }
  std::int64_t hi() const { return hi_; }
  std::int64_t lo_ms() const { return by_count() ? std::numeric_limits<std::int64_t>::min() : seconds_to_ms(lo_); }
  std::int64_t hi_ms() const { return seconds_to_ms(hi_); }
  // Whether an answer held rows outside its question (rule 4).
  bool overreached() const { return overreached_; }
  // Whether the paging asks the stretches the rows leave out.
  bool mending() const { return mending_; }

  // Takes in page `t` (rules 1 and 3).
  PageReading read(const PageTally& t) {
    held_ += t.fresh;
    if (t.outside > 0) overreached_ = true;
    PageReading r;
    const std::size_t answering = t.rows - t.outside;
    r.fullest_before = fullest_;
    fullest_ = std::max(fullest_, answering);
    // Once an answer held rows outside its question, an answer's size tells
    // nothing of the cap (rows given before may fill it, inside the
    // question too): a page bringing new rows that answer it may be cut.
    r.full = answering > 0 && (overreached_ ? t.fresh > 0
                                            : answering >= (by_count() ? std::min(fullest_, plan_.count) : fullest_));
    r.uncut = answering == 0 || answering < r.fullest_before;
    r.unanswered = t.fresh + t.other_new == 0 && (t.outside > 0 || (after_cut_ && r.full));
    return r;
  }

  // Whether page `t` may have been cut at the cap (rule 2).
  bool was_cut(const PageTally& t, const PageReading& r) const {
    if (!r.full || t.inside.empty()) return false;
    if (by_count()) return held_ < plan_.count;
    return Wide(t.oldest_start()) >= Wide(lo_ms()) + Wide(std::max<std::int64_t>(plan_.interval_ms, 1)) ||
           (lo_ <= plan_.start && (t.oldest_start() > lo_ms() || r.fullest_before > 0));
  }

  // Notes the lengths of the rows page `t` held.
  void learn_lengths(const PageTally& t) {
    if (!t.inside.empty()) longest_ms_ = std::max(longest_ms_, t.longest());
    for (const std::int64_t length : t.lengths) {
      recent_lengths_.push_back(length);
      if (recent_lengths_.size() > kRecentRows) recent_lengths_.pop_front();
    }
  }

  // Sets the question after page `t`; false when the paging ends there
  // (the table above).
  bool advance(const PageTally& t, bool cut) {
    after_cut_ = cut;
    if (!cut && (by_count() || lo_ <= plan_.start)) return false;
    const std::int64_t next = next_end(t, cut);
    if (by_count() ? seconds_to_ms(next) < kEarliestSeriesMillis : next <= plan_.start) return false;
    hi_ = next;
    lo_ = page_start(hi_);
    return true;
  }

  // Sets the question for the latest stretch the rows leave out that was
  // not asked yet, once an answer held rows outside its question; false
  // when there is none (rule 4).
  bool mend_next(const SeriesRows& rows) {
    if (!overreached_) return false;
    const std::int64_t lo_ms = by_count() ? std::numeric_limits<std::int64_t>::min() : seconds_to_ms(plan_.start);
    for (const std::int64_t top :
         rows.gap_tops(lo_ms, seconds_to_ms(plan_.end), std::max<std::int64_t>(plan_.interval_ms, 1000))) {
      if (!gaps_asked_.insert(top).second) continue;
      hi_ = ceil_seconds(top);
      lo_ = page_start(hi_);
      mending_ = true;
      after_cut_ = false;
      return true;
    }
    return false;
  }

 private:
  std::int64_t page_start(std::int64_t hi) const {
    return plan_.span > 0 ? std::max(plan_.start, hi - plan_.span) : plan_.start;
  }

  // Where the question after page `t` ends (the table above).
  std::int64_t next_end(const PageTally& t, bool cut) const {
    std::int64_t next = 0;
    if (cut) {
      next = follow_up_millis(t, recent_reach(recent_lengths_, std::max<std::int64_t>(plan_.interval_ms, 1000)),
                              longest_ms_) /
             1000;
    } else {
      // Only a page short of the window's start comes here uncut, so spans > 0
      // and the reach keeps the next page ending before this one.
      const std::int64_t reach = std::min(ceil_seconds(longest_ms_), plan_.span / 2);
      next = lo_ + reach;
      if (!t.inside.empty() && ceil_seconds(t.earliest_end()) < hi_)
        next = std::max(ceil_seconds(t.earliest_end()), lo_ + reach);
    }
    return std::min(next, hi_ - 1);
  }

  const PagePlan& plan_;
  std::int64_t hi_;
  std::int64_t lo_;
  std::int64_t longest_ms_;                   // the longest row seen, an interval at least
  std::deque<std::int64_t> recent_lengths_;   // of the rows taken last
  std::size_t fullest_ = 0;                   // the most rows answering one page's question
  std::size_t held_ = 0;                      // rows of new times taken
  bool after_cut_ = false;                    // the page before may have been cut
  bool overreached_ = false;
  bool mending_ = false;
  std::set<std::int64_t> gaps_asked_;         // the tops of the stretches asked, in ms
};

struct DataFetch {
  const RestFrame& frame;
  rest::HttpSender& sender;
  std::string_view key;
  std::string_view secret;
  TopicMap& result;
  SeriesNotes& notes;
  PassedOver& passed;

  boost::asio::awaitable<Res<TopicMap>> page(std::string_view topic) const {
    Params params;
    params.emplace_back("topics", topic_list_json(topic));
    auto r = co_await frame.send(sender, key, secret, params);
    co_return r;
  }

  // One request for the topic as it is. Its rows are kept however many
  // share a start: an answer by count tells by how many rows it holds
  // whether the series has more.
  boost::asio::awaitable<Res<void>> whole(const std::string& topic) const {
    SeriesRows rows(topic, notes, passed);
    auto p = co_await page(topic);
    if (!p) co_return lx_core::Err<Error>{std::move(p).error()};
    rows.take(std::move(*p), 0, 0);
    result[topic] = std::move(rows).finish(false);
    co_return Res<void>{};
  }

  // Pages `topic` by `plan`, asking `question(lo, hi)` for the rows of a
  // window (see SeriesPaging).
  boost::asio::awaitable<Res<void>> paged(const std::string& topic, const PagePlan& plan,
                                          const std::function<Res<std::string>(std::int64_t, std::int64_t)>& question) const;
  // Whether the paging asks again after page `t`.
  bool asks_after(const std::string& topic, SeriesPaging& paging, const SeriesRows& rows, const PageTally& t) const;
  // The one warning of a series whose paging an answer did not answer (rule 3).
  void tell_unanswered(const std::string& topic, const PageTally& t, std::int64_t hi_ms) const;
  // A coinglass or glassnode series. `listed` is a coinglass path whose
  // window parameters are known by the words they hold and always written
  // last; any other topic asks its first page as written when its window
  // spans a page or less.
  boost::asio::awaitable<Res<void>> series(const std::string& topic, const WindowKeys& keys, bool listed) const;
  boost::asio::awaitable<Res<void>> cryptoquant(const std::string& topic) const;
};

boost::asio::awaitable<Res<void>> DataFetch::paged(
    const std::string& topic, const PagePlan& plan,
    const std::function<Res<std::string>(std::int64_t, std::int64_t)>& question) const {
  SeriesRows rows(topic, notes, passed);
  SeriesPaging paging(plan);
  for (std::size_t pages = 1;; ++pages) {
    if (pages > kMaxPagesPerTopic) co_return lx_core::Err<Error>{frame.page_cap_error(topic)};
    std::string text = topic;
    if (pages > 1 || !plan.verbatim_first) {
      auto q = question(paging.lo(), paging.hi());
      if (!q) co_return lx_core::Err<Error>{std::move(q).error()};
      text = std::move(*q);
    }
    auto p = co_await page(text);
    if (!p) co_return lx_core::Err<Error>{std::move(p).error()};
    const PageTally t = rows.take(std::move(*p), paging.lo_ms(), paging.hi_ms());
    if (!asks_after(topic, paging, rows, t)) break;
  }
  if (paging.overreached()) {
    notes.cut_short.insert(topic);
    notes.whole.erase(topic);
  }
  result[topic] = std::move(rows).finish(!paging.by_count());
  co_return Res<void>{};
}

bool DataFetch::asks_after(const std::string& topic, SeriesPaging& paging, const SeriesRows& rows,
                           const PageTally& t) const {
  const PageReading r = paging.read(t);
  if (paging.mending()) return paging.mend_next(rows);
  if (r.unanswered) {
    tell_unanswered(topic, t, paging.hi_ms());
    notes.cut_short.insert(topic);
    notes.whole.erase(topic);
    return paging.mend_next(rows);
  }
  note_whole(notes.whole[topic], t, paging.lo_ms(), paging.hi_ms(), r.uncut);
  const bool cut = paging.was_cut(t, r);
  paging.learn_lengths(t);
  return paging.advance(t, cut) || paging.mend_next(rows);
}

void DataFetch::tell_unanswered(const std::string& topic, const PageTally& t, std::int64_t hi_ms) const {
  const std::string series = DatasourceTopicHijacker::recreate_paginateless_topic(topic);
  if (!notes.short_told.insert(series).second) return;
  LX_WARN(kLogTarget, "The data service answered the question for the rows of " + series + " that end by " +
                          time_text(hi_ms) + " with " + std::to_string(t.rows) + " row" + (t.rows == 1 ? "" : "s") +
                          ", none of them a row it had not given that answers it (" +
                          std::to_string(t.rows - t.inside.size()) +
                          " outside the question); the rows it gave are kept and no rows before them are asked");
}

// The window and the interval a series topic's query writes.
struct WindowParams {
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
  std::optional<std::int64_t> interval_ms;
};

// The window and the interval from the query of `topic`: a parameter of a
// listed path is known by the words it holds, any other by its key.
Res<WindowParams> window_params(const std::string& topic, std::string_view query, const WindowKeys& keys,
                                bool listed) {
  WindowParams out;
  for (auto param : split(query, '&')) {
    const auto key = param.substr(0, param.find('='));
    const bool has_start = listed ? param.find("start") != std::string_view::npos : key == keys.start;
    const bool has_end = listed ? param.find("end") != std::string_view::npos : key == keys.end;
    const bool has_interval = listed ? param.find("interval") != std::string_view::npos : key == keys.interval;
    if (!has_start && !has_end && !has_interval) continue;
    const auto pieces = split(param, '=');
    if (pieces.size() < 2) return fail("Invalid parameter " + std::string(param) + " in topic: " + topic);
    const auto value = pieces[1];
    if (has_start || has_end) {
      auto v = parse_i64(value);
      if (!v) {
        std::string named = topic;
        if (named.ends_with(kNormalizedMarker)) named.resize(named.size() - kNormalizedMarker.size());
        return fail("Parameter " + std::string(pieces[0]) + " of topic " + named + " is not an integer count of "
                    "seconds: " + lx_core::fmt::debug_str(value));
      }
      if (has_start) out.start = *v;
      if (has_end) out.end = *v;
    }
    if (has_interval) out.interval_ms = cg_to_interval_millis(value);
  }
  return out;
}

// The window a series is paged over (seconds), held to now: nothing has
// closed after now, and pages beyond it would come back empty.
struct SeriesWindow {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t interval_ms = 0;
  bool clamped = false;   // its end was past now
  bool one_page = false;  // it spans one page or less
};

// Each page spans at most kPageIntervals intervals of the window.
constexpr auto kPageIntervals = static_cast<std::int64_t>(kRowsPerPage);

// The window of `params`; a window that needs more pages than a topic may
// cost is refused before any request. Without an interval parameter a
// coinglass series is paged by the interval its topic names
// (`coinglass|1h|...`, in `topic_interval`), a glassnode one by days.
Res<SeriesWindow> series_window(const std::string& topic, const WindowParams& params, const WindowKeys& keys,
                                std::string_view topic_interval) {
  SeriesWindow w;
  w.interval_ms = keys.default_interval_ms;
  if (params.interval_ms) {
    w.interval_ms = *params.interval_ms;
  } else if (keys.topic_interval) {
    w.interval_ms = interval_text_millis(topic_interval).value_or(keys.default_interval_ms);
  }
  const std::int64_t interval_s = w.interval_ms / 1000;
  const std::int64_t now_s = now_seconds();
  w.start = params.start.value_or(0);
  w.end = params.end.value_or(0);
  w.clamped = w.end > now_s;
  if (w.clamped) w.end = std::max(w.start, now_s);
  const double intervals =
      std::ceil((static_cast<double>(w.end) - static_cast<double>(w.start)) / static_cast<double>(interval_s));
  if (intervals > static_cast<double>(kMaxPagesPerTopic) * static_cast<double>(kPageIntervals) ||
      w.start < std::numeric_limits<std::int64_t>::min() / 2) {
    return fail("Gave up on topic " + topic + ": its window needs more than " + std::to_string(kMaxPagesPerTopic) +
                " page requests of " + std::to_string(kPageIntervals) + " intervals each");
  }
  w.one_page = !(intervals > static_cast<double>(kPageIntervals));
  return w;
}

// The question for one page of a series topic: the query of the whole topic
// without the marker and without its window (a listed path asked in one
// page drops its limit), then the page's window and the marker.
struct PageQuestion {
  std::string prefix;
  std::string kept;
  std::string_view start_key;
  std::string_view end_key;

  PageQuestion(const std::string& topic, const WindowKeys& keys, bool listed, bool one_page)
      : start_key(keys.start), end_key(keys.end) {
    const auto q = topic.find('?');
    prefix = topic.substr(0, q);
    std::string rest_of_topic = topic.substr(q + 1);
    if (const auto m = rest_of_topic.rfind(kNormalizedMarker); m != std::string::npos &&
                                                               m + kNormalizedMarker.size() == rest_of_topic.size())
      rest_of_topic.resize(m);
    std::vector<std::string_view> dropped{keys.start, keys.end};
    if (listed && one_page) dropped.emplace_back("limit");
    for (auto p : split(split(rest_of_topic, '?')[0], '&')) {
      if (p.empty()) continue;
      const std::string_view k = listed ? p : p.substr(0, p.find('='));
      if (std::any_of(dropped.begin(), dropped.end(),
                      [&](std::string_view d) { return listed ? k.find(d) != std::string_view::npos : k == d; }))
        continue;
      kept += p;
      kept += '&';
    }
  }

  std::string text(std::int64_t s, std::int64_t e) const {
    return prefix + "?" + kept + std::string(start_key) + "=" + std::to_string(s) + "&" + std::string(end_key) +
           "=" + std::to_string(e) + std::string(kNormalizedMarker);
  }
};

boost::asio::awaitable<Res<void>> DataFetch::series(const std::string& topic, const WindowKeys& keys,
                                                    bool listed) const {
  const auto fields = split(topic, '|');
  if (fields.size() < 3 || fields[2].find('?') == std::string_view::npos) {
    if (listed) co_return fail("Invalid coinglass topic: " + topic);
    co_return co_await whole(topic);
  }
  auto params = window_params(topic, split(fields[2], '?')[1], keys, listed);
  if (!params) co_return lx_core::Err<Error>{std::move(params).error()};
  // A topic without its window is asked as it is.
  if (!listed && (!params->start || !params->end)) co_return co_await whole(topic);
  auto window = series_window(topic, *params, keys, fields[1]);
  if (!window) co_return lx_core::Err<Error>{std::move(window).error()};
  const PageQuestion question(topic, keys, listed, window->one_page);
  const PagePlan plan{window->start, window->end, window->interval_ms, kPageIntervals * (window->interval_ms / 1000),
                      !listed && !window->clamped && window->one_page};
  co_return co_await paged(topic, plan, [&question](std::int64_t s, std::int64_t e) -> Res<std::string> {
    return question.text(s, e);
  });
}

// A cryptoquant series by window ("from" .. "to") is paged by "to", every
// page reaching back to "from"; one asked by count (no "from", a "limit")
// is followed by questions for as many rows by an earlier "to" while the
// service's cap cuts its answers. Without either it is one request.
boost::asio::awaitable<Res<void>> DataFetch::cryptoquant(const std::string& topic) const {
  DatasourceTopicHijacker set;
  if (auto r = set.insert(topic); !r) co_return r;
  const std::int64_t from_ms =
      DatasourceTopicHijacker::cryptoquant_timestamp_millis(set.extract(topic, "from").value_or(""));
  const auto limit = set.extract(topic, "limit");
  const std::optional<std::int64_t> count = from_ms > 0 || !limit ? std::nullopt : parse_i64(*limit);
  if (from_ms <= 0 && (!count || *count <= 0)) co_return co_await whole(topic);
  const std::int64_t to_ms =
      DatasourceTopicHijacker::cryptoquant_timestamp_millis(set.extract(topic, "to").value_or(""));
  // The rows' interval: the "window" parameter's ("block" has none), else
  // the topic's own.
  const auto window = set.extract(topic, "window");
  const auto fields = split(topic, '|');
  const std::int64_t interval_ms =
      interval_text_millis(window ? std::string_view(*window) : fields.size() > 1 ? fields[1] : "").value_or(0);
  const std::int64_t now_s = now_seconds();
  const std::int64_t start = count ? kEarliestSeriesMillis / 1000 : from_ms / 1000;
  std::int64_t end = to_ms != 0 ? to_ms / 1000 : now_s;
  const bool clamped = end > now_s;
  if (clamped) end = std::max(start, now_s);
  const auto page_topic = [&](std::int64_t, std::int64_t hi) -> Res<std::string> {
    set.clear();
    if (auto r = set.insert(topic); !r) return lx_core::Err<Error>{std::move(r).error()};
    if (auto r = set.hijack_param_to(topic, seconds_to_ms(hi)); !r) return lx_core::Err<Error>{std::move(r).error()};
    return set.build_topics_normalized().back();
  };
  PagePlan plan{start, end, interval_ms, 0, !clamped};
  if (count) plan.count = static_cast<std::size_t>(*count);
  co_return co_await paged(topic, plan, page_topic);
}

}  // namespace

boost::asio::awaitable<Res<TopicMap>> DataSourceClient::retrieve_historical_data(
    const std::vector<std::string>& topics, std::string_view api_key, std::string_view api_secret,
    RestOptions options, SeriesNotes* notes) {
  PassedOver own_tally;
  PassedOver& passed = options.passed_over != nullptr ? *options.passed_over : own_tally;
  const RestFrame frame = make_frame(kDataPath, std::move(options));
  auto client = frame.client();
  if (!client) co_return lx_core::Err<Error>{std::move(client).error()};
  TopicMap result;
  SeriesNotes own;
  const DataFetch fetch{frame, **client, api_key, api_secret, result, notes != nullptr ? *notes : own, passed};

  for (const auto& topic : topics) {
    // A topic listed again has its rows: the same question gets the same answer.
    if (!result.try_emplace(topic).second) continue;
    const auto fields = split(topic, '|');
    const auto provider = fields.front();
    Res<void> done;
    if (provider == "glassnode") {
      done = co_await fetch.series(topic, kGlassnodeKeys, false);
    } else if (provider == "coinglass") {
      if (fields.size() < 3) co_return fail("Invalid coinglass topic: " + topic);
      const auto path = fields[2].substr(0, fields[2].find('?'));
      done = co_await fetch.series(topic, kCoinglassKeys, is_paged_coinglass_path(path));
    } else if (provider == "cryptoquant") {
      done = co_await fetch.cryptoquant(topic);
    } else {
      co_return fail("Found unrecognized provider in topic: " + topic);
    }
    if (!done) co_return lx_core::Err<Error>{std::move(done).error()};
  }
  co_return result;
}

}  // namespace orvane::datasource
