// The candle paging of the data service: each topic's candles asked back
// from the end, 1000 at most a page, until the count is on its grid.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lx_core/log/log.hpp"
#include "orvane/datasource/client.hpp"
#include "orvane/datasource/passed_over.hpp"
#include "orvane/datasource/rest_frame.hpp"
#include "orvane/datasource/row_times.hpp"
#include "orvane/datasource/topic.hpp"
#include "orvane/rows/row_store.hpp"

namespace orvane::datasource {

using lx_core::Error;
using lx_core::Res;
using lx_core::fail;
using namespace detail;

namespace {

Res<std::int64_t> candle_start(std::optional<std::string_view> text, std::string_view topic) {
  std::optional<std::int64_t> v;
  if (text) v = parse_i64(*text);
  if (!v) return fail("A candle of topic " + std::string(topic) + " has no integer start_time");
  return *v;
}

// What one page of a candle topic brought.
struct CandlePage {
  std::size_t given = 0;    // candles it held
  std::size_t fresh = 0;    // of them, start times not held before
  std::size_t on_grid = 0;  // of those, on the topic's grid
  std::int64_t oldest = 0;  // the oldest start it held
};

// The paging of one candle topic. Its rules:
//  - Each page asks for the candles that end by the oldest start held so
//    far, and keeps only rows older than every row held: a start can repeat
//    only within one page, whose first row of it is kept, the others told.
//  - Only candles on the topic's grid count toward the count: a candle off
//    it (passed over later) asks for none less.
//  - Rows that count toward no candle (off the grid, doubled, given before)
//    make each later page ask for as many more, so that a service giving
//    many of them costs few more questions.
//  - An oldest row off the grid may have cut off the candle of its grid
//    slot, which ends after it starts: the next page reaches that end.
//  - The paging ends with the count, or on a page that brings nothing new.
class CandlePaging {
 public:
  CandlePaging(const std::string& topic, std::size_t count, std::int64_t end_ms)
      : topic_(topic), count_(count), grid_(candle_grid_millis(topic)), cursor_(end_ms), asked_end_(end_ms) {}

  bool lacking() const { return held_ < count_; }
  // The next page's candles end by it.
  std::int64_t asked_end() const { return asked_end_; }

  Params question() const {
    Params params;
    params.emplace_back("topics", topic_list_json(topic_));
    const std::size_t asked = std::min(count_ - held_, kRowsPerPage) + std::min(spent_, kRowsPerPage);
    params.emplace_back("count", std::to_string(std::min(asked, kRowsPerPage)));
    params.emplace_back("start", std::to_string(asked_end_));
    return params;
  }

  // Takes the rows of a page; a candle without an integer start time fails
  // it.
  Res<CandlePage> take(const StoredTopicMap& page, const rows::RowStore& store, PassedOver& passed) {
    CandlePage got;
    got.oldest = cursor_;
    for (const auto& [key, ids] : page) {
      got.given += ids.size();
      if (ids.empty()) continue;
      auto& held_rows = received_[key];
      const std::size_t first = held_rows.size();
      for (const std::uint32_t id : ids) {
        auto start = candle_start(store.view(id).start_time(), topic_);
        if (!start) return lx_core::Err<Error>{std::move(start).error()};
        got.oldest = std::min(got.oldest, *start);
        if (*start >= cursor_) continue;  // not older than what was asked for
        held_rows.emplace_back(*start, id);
      }
      keep_first_of_each_start(key, held_rows, first, passed);
      got.fresh += held_rows.size() - first;
      for (auto it = held_rows.begin() + static_cast<std::ptrdiff_t>(first); it != held_rows.end(); ++it) {
        if (counts(it->first)) ++got.on_grid;
      }
    }
    return got;
  }

  // Moves on past a page that brought candles not held before.
  void advance(const CandlePage& got) {
    held_ += got.on_grid;
    spent_ += got.given - got.on_grid;
    cursor_ = got.oldest;
    asked_end_ = cursor_;
    if (grid_ && !datasource::on_grid(cursor_, *grid_)) {
      // Worked out wide: a start near the int64 limits keeps its slot.
      __extension__ using WideTime = __int128;
      const WideTime slot = WideTime(cursor_) - ((cursor_ % *grid_) + *grid_) % *grid_;
      asked_end_ = static_cast<std::int64_t>(std::clamp<WideTime>(
          slot + *grid_, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()));
    }
  }

  // Files the candles held, oldest first, in front of what an earlier topic
  // filed under the same key: of the on-grid candles the latest `count` (a
  // page asking for more than were lacking may have brought more), with the
  // rows off the grid among them.
  void file_into(StoredTopicMap& result) && {
    for (auto& [key, rows] : received_) {
      std::sort(rows.begin(), rows.end(), earlier);
      std::size_t kept = 0;
      auto cut = rows.end();
      while (cut != rows.begin() && kept < count_) {
        --cut;
        if (counts(cut->first)) ++kept;
      }
      rows.erase(rows.begin(), cut);
      auto& into = result[key];
      std::vector<std::uint32_t> merged;
      merged.reserve(rows.size() + into.size());
      for (const auto& [start, id] : rows) merged.push_back(id);
      merged.insert(merged.end(), into.begin(), into.end());
      into = std::move(merged);
    }
  }

 private:
  using Held = std::pair<std::int64_t, std::uint32_t>;  // start time, row number
  static bool earlier(const Held& a, const Held& b) { return a.first < b.first; }
  static bool same_start(const Held& a, const Held& b) { return a.first == b.first; }

  // Whether a candle of this start counts toward the count.
  bool counts(std::int64_t start) const { return !grid_ || datasource::on_grid(start, *grid_); }

  // Of the rows a page added from `first` on, the first of each start.
  static void keep_first_of_each_start(const std::string& key, std::vector<Held>& held_rows, std::size_t first,
                                       PassedOver& passed) {
    const auto from = held_rows.begin() + static_cast<std::ptrdiff_t>(first);
    std::stable_sort(from, held_rows.end(), earlier);
    for (auto it = from; it != held_rows.end() && std::next(it) != held_rows.end(); ++it) {
      if (it->first != std::next(it)->first) continue;
      passed.note(PassedOver::Kind::DoubledCandle, key.substr(0, key.find(kNormalizedMarker)), it->first);
    }
    held_rows.erase(std::unique(from, held_rows.end(), same_start), held_rows.end());
  }

  const std::string& topic_;
  std::size_t count_;
  std::optional<std::int64_t> grid_;
  std::map<std::string, std::vector<Held>> received_;
  std::size_t held_ = 0;   // candles on the grid held
  std::size_t spent_ = 0;  // rows given that count toward no candle
  std::int64_t cursor_;    // rows held start at or after it
  std::int64_t asked_end_;
};

// A page that held candles but none the question asked for: this is not
// where the series begins for certain.
void tell_nothing_new(const std::string& topic, const CandlePage& got, std::int64_t asked_end,
                      std::unordered_set<std::string>* cut_short) {
  if (got.given == 0) return;
  if (cut_short != nullptr) cut_short->insert(topic);
  LX_WARN(kLogTarget, "The data service answered the question for the candles of " + topic + " that end by " +
                          candle_time_text(std::to_string(asked_end)) + " with " + std::to_string(got.given) +
                          (got.given == 1 ? " candle" : " candles") +
                          ", none of them one that ends by then it had not given; the candles it gave are "
                          "kept and no candles before them are asked");
}

}  // namespace

boost::asio::awaitable<Res<StoredTopicMap>> DataSourceClient::retrieve_historical_candles(
    std::shared_ptr<rows::RowStore> store, std::string_view api_key, std::string_view api_secret,
    const std::vector<std::string>& topics, std::size_t count, std::optional<lx_core::utils::time::UtcDateTime> end,
    RestOptions options) {
  PassedOver own_tally;
  PassedOver& passed = options.passed_over != nullptr ? *options.passed_over : own_tally;
  std::unordered_set<std::string>* const cut_short = options.candles_cut_short;
  const RestFrame frame = make_frame(kCandlesPath, std::move(options));
  const StoredPage read_page{store};
  StoredTopicMap result;
  // Nothing closes after now: a later end only makes the service repeat its
  // latest page.
  const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  const auto end_time = std::min(end.value_or(now), now);
  const std::int64_t end_ms =
      std::chrono::floor<std::chrono::seconds>(end_time).time_since_epoch().count() * 1000;

  for (const auto& topic : topics) {
    auto interval = parse_topic_interval(topic);
    if (!interval) co_return lx_core::Err<Error>{std::move(interval).error()};
    CandlePaging paging(topic, count, end_ms);
    for (std::size_t pages = 0; paging.lacking();) {
      if (++pages > kMaxPagesPerTopic) co_return lx_core::Err<Error>{frame.page_cap_error(topic)};
      auto client = frame.client();
      if (!client) co_return lx_core::Err<Error>{std::move(client).error()};
      auto page = co_await frame.send(**client, api_key, api_secret, paging.question(), read_page);
      if (!page) co_return lx_core::Err<Error>{std::move(page).error()};
      auto got = paging.take(*page, *store, passed);
      if (!got) co_return lx_core::Err<Error>{std::move(got).error()};
      if (got->fresh == 0) {
        tell_nothing_new(topic, *got, paging.asked_end(), cut_short);
        break;
      }
      paging.advance(*got);
    }
    std::move(paging).file_into(result);
  }
  co_return result;
}

boost::asio::awaitable<Res<TopicMap>> DataSourceClient::retrieve_historical_candles(
    std::string_view api_key, std::string_view api_secret, const std::vector<std::string>& topics,
    std::size_t count, std::optional<lx_core::utils::time::UtcDateTime> end, RestOptions options) {
  auto store = std::make_shared<rows::RowStore>();
  auto stored = co_await retrieve_historical_candles(store, api_key, api_secret, topics, count, end,
                                                     std::move(options));
  if (!stored) co_return lx_core::Err<Error>{std::move(stored).error()};
  TopicMap result;
  for (const auto& [key, ids] : *stored) {
    Rows& rows = result[key];
    rows.reserve(ids.size());
    for (const std::uint32_t id : ids) rows.push_back(store->row(id));
  }
  co_return result;
}

}  // namespace orvane::datasource
