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

  using Held = std::pair<std::int64_t, std::uint32_t>;  // start time, row number
  const auto earlier = [](const Held& a, const Held& b) { return a.first < b.first; };
  const auto same_start = [](const Held& a, const Held& b) { return a.first == b.first; };
  for (const auto& topic : topics) {
    auto interval = parse_topic_interval(topic);
    if (!interval) co_return lx_core::Err<Error>{std::move(interval).error()};

    // Each page asks for the candles that end by the oldest start seen so
    // far; rows are kept by start time, each once, whatever the service
    // repeats. Only candles on the topic's grid count toward the count (a
    // candle off it, passed over later, asks for none less). Paging ends
    // with the count, or on an empty page or one that brings nothing new. A
    // page keeps only rows older than every row held, so a start can repeat
    // only within one page.
    const auto grid = candle_grid_millis(topic);
    std::map<std::string, std::vector<Held>> received;
    std::size_t held = 0;
    // Rows the answers gave that count toward no candle (off the grid,
    // doubled, given before): each page asks for as many more, so that a
    // service giving many of them costs few more questions.
    std::size_t spent = 0;
    std::int64_t cursor = end_ms;   // rows held start at or after it
    std::int64_t asked_end = end_ms;  // the next page's candles end by it
    for (std::size_t pages = 0; held < count;) {
      if (++pages > kMaxPagesPerTopic) co_return lx_core::Err<Error>{frame.page_cap_error(topic)};
      auto client = frame.client();
      if (!client) co_return lx_core::Err<Error>{std::move(client).error()};
      Params params;
      params.emplace_back("topics", topic_list_json(topic));
      const std::size_t asked = std::min(count - held, kRowsPerPage) + std::min(spent, kRowsPerPage);
      params.emplace_back("count", std::to_string(std::min(asked, kRowsPerPage)));
      params.emplace_back("start", std::to_string(asked_end));
      auto page = co_await frame.send(**client, api_key, api_secret, params, read_page);
      if (!page) co_return lx_core::Err<Error>{std::move(page).error()};
      std::size_t fresh = 0;
      std::size_t on_grid = 0;
      std::size_t given = 0;
      std::int64_t oldest = cursor;
      for (const auto& [key, ids] : *page) {
        given += ids.size();
        if (ids.empty()) continue;
        auto& held_rows = received[key];
        const std::size_t first = held_rows.size();
        for (const std::uint32_t id : ids) {
          auto start = candle_start(store->view(id).start_time(), topic);
          if (!start) co_return lx_core::Err<Error>{std::move(start).error()};
          oldest = std::min(oldest, *start);
          if (*start >= cursor) continue;  // not older than what was asked for
          held_rows.emplace_back(*start, id);
        }
        // Each start once: the first row the page gave for it, the others
        // told of.
        const auto from = held_rows.begin() + static_cast<std::ptrdiff_t>(first);
        std::stable_sort(from, held_rows.end(), earlier);
        for (auto it = from; it != held_rows.end() && std::next(it) != held_rows.end(); ++it) {
          if (it->first != std::next(it)->first) continue;
          passed.note(PassedOver::Kind::DoubledCandle, key.substr(0, key.find(kNormalizedMarker)),
                      it->first);
        }
        held_rows.erase(std::unique(from, held_rows.end(), same_start), held_rows.end());
        fresh += held_rows.size() - first;
        for (auto it = held_rows.begin() + static_cast<std::ptrdiff_t>(first); it != held_rows.end(); ++it) {
          if (!grid || datasource::on_grid(it->first, *grid)) ++on_grid;
        }
      }
      if (fresh == 0) {
        // Candles, but none the question asked for: this is not where the
        // series begins for certain.
        if (given > 0 && cut_short != nullptr) cut_short->insert(topic);
        if (given > 0) {
          LX_WARN(kLogTarget, "The data service answered the question for the candles of " + topic + " that end by " +
                                  candle_time_text(std::to_string(asked_end)) + " with " + std::to_string(given) +
                                  (given == 1 ? " candle" : " candles") +
                                  ", none of them one that ends by then it had not given; the candles it gave are "
                                  "kept and no candles before them are asked");
        }
        break;
      }
      held += on_grid;
      spent += given - on_grid;
      cursor = oldest;
      // An oldest row off the grid may have cut off the candle of its grid
      // slot, which ends after it starts: the next page reaches that end.
      asked_end = cursor;
      if (grid && !datasource::on_grid(cursor, *grid)) {
        // Worked out wide: a start near the int64 limits keeps its slot.
        __extension__ using WideTime = __int128;
        const WideTime slot = WideTime(cursor) - ((cursor % *grid) + *grid) % *grid;
        asked_end = static_cast<std::int64_t>(std::clamp<WideTime>(slot + *grid, std::numeric_limits<std::int64_t>::min(),
                                                                    std::numeric_limits<std::int64_t>::max()));
      }
    }
    // Held oldest first, in front of what an earlier topic filed under the
    // same key; of the on-grid candles, the latest `count` (a page asking
    // for more than were lacking may have brought more), with the rows off
    // the grid among them.
    for (auto& [key, rows] : received) {
      std::sort(rows.begin(), rows.end(), earlier);
      std::size_t kept = 0;
      auto cut = rows.end();
      while (cut != rows.begin() && kept < count) {
        --cut;
        if (!grid || datasource::on_grid(cut->first, *grid)) ++kept;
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
