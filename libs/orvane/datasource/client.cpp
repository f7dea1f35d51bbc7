#include "orvane/datasource/client.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "lx_core/client/loopback_guard.hpp"
#include "lx_core/fmt/escape.hpp"
#include "lx_core/serde/describe.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/utils/text.hpp"
#include "orvane/datasource/address.hpp"
#include "orvane/datasource/topic.hpp"
#include "lx_core/log/log.hpp"
#include "orvane/runtime/backtest_data.hpp"
#include "orvane/runtime/candle_check.hpp"

// g++ 12 reports Asio's coroutine frame allocator as mismatched in some
// coroutines (a known false positive of its allocation tracking).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

template <>
struct lx_core::serde::Describe<orvane::datasource::DatasourceError> {
  static constexpr std::string_view name = "DatasourceError";
  static constexpr auto fields = std::make_tuple(field<&orvane::datasource::DatasourceError::error>("error"));
};

namespace orvane::datasource {

namespace rest = lx_core::client::rest;
constexpr std::string_view kCandlesTarget = "orvane::runtime";
using lx_core::Error;
using lx_core::Res;
using lx_core::fail;

// ---------------------------------------------------------------- frame

std::string DatasourceError::debug() const {
  return "DatasourceError { error: " + lx_core::fmt::debug_str(error) + " }";
}

std::optional<DatasourceError> read_datasource_error(std::string_view text) {
  auto r = lx_core::serde::from_str<DatasourceError>(text);
  if (!r) return std::nullopt;
  return std::move(r).value();
}

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0 && c < 0x80) {
      out += static_cast<char>(c);
    } else if (c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

const ServiceVariable kRestVariable{"DATASOURCE_RESTFUL_HOST", kDefaultRestHost, "http", "https",
                                    "http://127.0.0.1:8080"};

Res<std::string> resolve_rest_address(std::string_view path) {
  auto base = service_address(kRestVariable);
  if (!base) return base;
  // A base written with a trailing slash (http://host:8080/) names the same
  // service: the paths below begin with their own.
  while (!base->empty() && base->back() == '/' && !path.empty() && path.front() == '/') base->pop_back();
  *base += path;
  return base;
}

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

bool valid_header_value(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7F;
  });
}

// The compact JSON text of a list holding one string.
std::string topic_list_json(std::string_view topic) {
  boost::json::array a;
  a.emplace_back(boost::json::string_view(topic.data(), topic.size()));
  return boost::json::serialize(a);
}

// Reads an answer's text as a topic map of plain rows.
struct MapPage {
  using Value = TopicMap;
  Res<TopicMap> operator()(std::string_view text) const {
    auto map = lx_core::serde::from_str<TopicMap>(text);
    if (!map) return fail(map.error().to_string());
    return std::move(map).value();
  }
};

// Reads an answer's text straight into a row store: per key the row numbers.
// The JSON reader and its errors are those of a map of plain rows.
struct StoredPage {
  using Value = StoredTopicMap;
  std::shared_ptr<runtime::RowStore> store;
  Res<StoredTopicMap> operator()(std::string_view text) const {
    runtime::StoreScope scope(store);
    auto map = lx_core::serde::from_str<std::unordered_map<std::string, std::vector<runtime::StoredRow>>>(text);
    if (!map) return fail(map.error().to_string());
    StoredTopicMap out;
    for (auto& [key, rows] : *map) {
      auto& ids = out[key];
      ids.reserve(rows.size());
      for (const auto& row : rows) ids.push_back(row.id);
    }
    return out;
  }
};

struct Frame {
  Res<std::string> address;
  RestOptions options;

  Res<std::shared_ptr<rest::HttpSender>> client() const {
    if (options.make_client) return options.make_client();
    auto c = rest::create_client();
    if (!c) return fail("failed to build the HTTP client");
    return c;
  }

  // One GET with the key headers and `params`; the answer's topic map. The
  // GET is idempotent: a connection error, a time-out or a 5xx answer is
  // tried again, up to kMaxRetries more times after a growing pause, all
  // within one request time limit; a 4xx answer or an unreadable reply is
  // final. The error returned is the last one, with the attempts counted.
  template <class Page = MapPage>
  boost::asio::awaitable<Res<typename Page::Value>> send(rest::HttpSender& sender, std::string_view key,
                                                         std::string_view secret, const Params& params,
                                                         Page read_page = {}) const {
    if (!valid_header_value(key)) co_return fail(std::string("invalid header value for ") + std::string(kApiKeyHeader));
    if (!valid_header_value(secret))
      co_return fail(std::string("invalid header value for ") + std::string(kApiSecretHeader));
    rest::HttpRequest req;
    req.method = rest::HTTPMethod::GET;
    if (!address) co_return lx_core::Err<Error>{address.error()};
    req.url = *address;
    char sep = address->find('?') == std::string::npos ? '?' : '&';
    for (const auto& [name, value] : params) {
      req.url += sep;
      req.url += form_urlencode(name);
      req.url += '=';
      req.url += form_urlencode(value);
      sep = '&';
    }
    req.headers.emplace_back(std::string(kApiKeyHeader), std::string(key));
    req.headers.emplace_back(std::string(kApiSecretHeader), std::string(secret));

    // An address the transport refuses is final: no attempt is made.
    if (auto why = lx_core::client::plain_transport_refusal(req.url)) co_return fail("error sending request: " + *why);
    const auto deadline = std::chrono::steady_clock::now() + options.request_timeout;
    auto pause = kFirstRetryPause;
    for (int attempt = 1;; ++attempt) {
      Attempt<typename Page::Value> outcome = co_await attempt_once(sender, req, deadline, read_page);
      if (outcome.result || !outcome.transient) co_return std::move(outcome.result);
      const bool last = attempt > kMaxRetries || std::chrono::steady_clock::now() + pause >= deadline;
      if (last) {
        std::string text = outcome.result.error().to_string();
        if (attempt > 1) text += " (gave up after " + std::to_string(attempt) + " attempts)";
        // Never reached: say where the address came from and what to set.
        if (outcome.unreached) text += unreached_hint(kRestVariable);
        co_return fail(std::move(text));
      }
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pause);
      boost::system::error_code ec;
      co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      pause *= 2;
    }
  }

 private:
  static constexpr int kMaxRetries = 3;
  static constexpr std::chrono::milliseconds kFirstRetryPause{200};

  template <class Value>
  struct Attempt {
    Res<Value> result;
    bool transient = false;  // worth another attempt
    bool unreached = false;  // no answer came: a connection error or a time-out
  };

  template <class Page>
  boost::asio::awaitable<Attempt<typename Page::Value>> attempt_once(rest::HttpSender& sender,
                                                                     const rest::HttpRequest& req,
                                                                     std::chrono::steady_clock::time_point deadline,
                                                                     const Page& read_page) const {
    using Outcome = Attempt<typename Page::Value>;
    auto outcome = co_await sender.send(req, deadline);
    if (std::holds_alternative<rest::TimedOut>(outcome)) co_return Outcome{fail("operation timed out"), true, true};
    if (auto* f = std::get_if<rest::SendFailure>(&outcome))
      co_return Outcome{fail("error sending request: " + f->description), true, true};
    auto& response = std::get<rest::HttpResponse>(outcome);
    const bool server_error = response.status >= 500 && response.status <= 599;
    rest::BodyLimits limits;
    limits.time_limit = std::max(std::chrono::nanoseconds(1),
                                 std::chrono::nanoseconds(deadline - std::chrono::steady_clock::now()));
    limits.max_bytes = options.max_body_bytes;
    if (!response.body) {
      if (server_error) co_return Outcome{fail("HTTP status " + std::to_string(response.status)), true};
      co_return Outcome{typename Page::Value{}};
    }
    auto body = co_await response.body->read_all(limits);
    if (!body) {
      // A body cut short is a connection error; one over the limit stays so.
      const bool too_large = body.error().rfind("response body exceeds", 0) == 0;
      co_return Outcome{fail("error decoding response body: " + body.error()), !too_large};
    }
    const std::string& text = body.value();
    // Otherwise the body says whether the call worked.
    if (auto e = read_datasource_error(text)) {
      if (e->error == "Unauthorized") co_return Outcome{fail(refused_key_text(kRestVariable, "\"Unauthorized\""))};
      co_return Outcome{fail("The data service answered: " + e->error), server_error};
    }
    if (server_error) co_return Outcome{fail("HTTP status " + std::to_string(response.status)), true};
    co_return Outcome{read_page(text)};
  }
};

Frame make_frame(std::string_view path, RestOptions options) {
  return Frame{resolve_rest_address(path), std::move(options)};
}

using lx_core::utils::text::split;

std::optional<std::int64_t> parse_i64(std::string_view s) {
  std::int64_t v = 0;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

Error page_cap_error(std::string_view topic) {
  return Error("Gave up on topic " + std::string(topic) + " after " + std::to_string(kMaxPagesPerTopic) +
               " page requests");
}

// ---------------------------------------------------------------- candles

// Puts pages received newest first in front of `into`, oldest first: one
// move of every row, however many pages there are.
void prepend_pages(Rows& into, std::vector<Rows>& newest_first) {
  std::size_t total = into.size();
  for (const auto& page : newest_first) total += page.size();
  Rows all;
  all.reserve(total);
  for (auto page = newest_first.rbegin(); page != newest_first.rend(); ++page)
    all.insert(all.end(), std::make_move_iterator(page->begin()), std::make_move_iterator(page->end()));
  all.insert(all.end(), std::make_move_iterator(into.begin()), std::make_move_iterator(into.end()));
  into = std::move(all);
  newest_first.clear();
}

Res<std::int64_t> candle_start(std::optional<std::string_view> text, std::string_view topic) {
  std::optional<std::int64_t> v;
  if (text) v = parse_i64(*text);
  if (!v) return fail("A candle of topic " + std::string(topic) + " has no integer start_time");
  return *v;
}

}  // namespace

boost::asio::awaitable<Res<StoredTopicMap>> DataSourceClient::retrieve_historical_candles(
    std::shared_ptr<runtime::RowStore> store, std::string_view api_key, std::string_view api_secret,
    const std::vector<std::string>& topics, std::size_t count, std::optional<lx_core::utils::time::UtcDateTime> end,
    RestOptions options) {
  const Frame frame = make_frame(kCandlesPath, std::move(options));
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
    // repeats. Paging ends with the count, or on an empty page or one that
    // brings nothing new. A page keeps only rows older than every row held,
    // so a start can repeat only within one page.
    std::map<std::string, std::vector<Held>> received;
    std::size_t held = 0;
    std::int64_t cursor = end_ms;
    for (std::size_t pages = 0; held < count;) {
      if (++pages > kMaxPagesPerTopic) co_return lx_core::Err<Error>{page_cap_error(topic)};
      auto client = frame.client();
      if (!client) co_return lx_core::Err<Error>{std::move(client).error()};
      Params params;
      params.emplace_back("topics", topic_list_json(topic));
      params.emplace_back("count", std::to_string(std::min(count - held, kRowsPerPage)));
      params.emplace_back("start", std::to_string(cursor));
      auto page = co_await frame.send(**client, api_key, api_secret, params, read_page);
      if (!page) co_return lx_core::Err<Error>{std::move(page).error()};
      std::size_t fresh = 0;
      std::int64_t oldest = cursor;
      for (const auto& [key, ids] : *page) {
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
          LX_WARN(kCandlesTarget, "The data service gave two candles of " + key.substr(0, key.find(kNormalizedMarker)) +
                                      " starting at " + runtime::candle_time_text(std::to_string(it->first)) +
                                      ": the first is kept");
        }
        held_rows.erase(std::unique(from, held_rows.end(), same_start), held_rows.end());
        fresh += held_rows.size() - first;
      }
      if (fresh == 0) break;
      held += fresh;
      cursor = oldest;
    }
    // Held oldest first, in front of what an earlier topic filed under the
    // same key.
    for (auto& [key, rows] : received) {
      std::sort(rows.begin(), rows.end(), earlier);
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
  auto store = std::make_shared<runtime::RowStore>();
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

// ---------------------------------------------------------------- data series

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

void append_rows(Rows& into, const TopicMap& page) {
  for (const auto& [key, rows] : page) into.insert(into.end(), rows.begin(), rows.end());
}

// The integer value of a row field.
Res<std::int64_t> row_field(const Row& row, const std::string& field) {
  auto it = row.find(field);
  if (it == row.end()) return fail("End time is guaranteed");
  auto v = parse_i64(it->second);
  if (!v) return fail("End time retrieve is not i64 parseable");
  return *v;
}

// Stable sort by "end_time".
Res<void> sort_by_end_time(Rows& rows) {
  std::vector<std::pair<std::int64_t, std::size_t>> keys;
  keys.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto e = row_field(rows[i], "end_time");
    if (!e) return lx_core::Err<Error>{std::move(e).error()};
    keys.emplace_back(*e, i);
  }
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Rows sorted;
  sorted.reserve(rows.size());
  for (const auto& k : keys) sorted.push_back(std::move(rows[k.second]));
  rows = std::move(sorted);
  return {};
}

// Sorted by end time, one row per end time (the first of each run).
Res<void> sort_dedup_end_time(Rows& rows) {
  if (auto r = sort_by_end_time(rows); !r) return r;
  Rows out;
  out.reserve(rows.size());
  std::optional<std::int64_t> last;
  for (auto& row : rows) {
    const std::int64_t e = *row_field(row, "end_time");
    if (last && *last == e) continue;
    last = e;
    out.push_back(std::move(row));
  }
  rows = std::move(out);
  return {};
}

// Sorted by end time, no row identical to the one before it.
Res<void> sort_dedup_identical(Rows& rows) {
  if (auto r = sort_by_end_time(rows); !r) return r;
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return {};
}

// How a series topic writes its window: the keys of its start and end (in
// seconds) and of its interval, and the bar it is counted in without one.
struct WindowKeys {
  std::string_view start;
  std::string_view end;
  std::string_view interval;
  std::int64_t default_interval_ms;  // 0: no interval, nothing to page by
};
constexpr WindowKeys kCoinglassKeys{"startTime", "endTime", "interval", 0};
constexpr WindowKeys kGlassnodeKeys{"s", "u", "i", 24 * 3'600'000};

struct DataFetch {
  const Frame& frame;
  rest::HttpSender& sender;
  std::string_view key;
  std::string_view secret;
  TopicMap& result;

  boost::asio::awaitable<Res<TopicMap>> page(std::string_view topic) const {
    Params params;
    params.emplace_back("topics", topic_list_json(topic));
    auto r = co_await frame.send(sender, key, secret, params);
    co_return r;
  }

  // One request for the topic as it is, its rows merged.
  boost::asio::awaitable<Res<void>> whole(const std::string& topic) const {
    auto p = co_await page(topic);
    if (!p) co_return lx_core::Err<Error>{std::move(p).error()};
    append_rows(result[topic], *p);
    co_return Res<void>{};
  }

  // A coinglass or glassnode series in pages from its window's end back to
  // its start. `listed` is a coinglass path paged however short its window
  // (its window parameters are written last even in one request); other
  // topics whose window spans a page or less go in one request unchanged.
  boost::asio::awaitable<Res<void>> series(const std::string& topic, const WindowKeys& keys, bool listed) const;
  boost::asio::awaitable<Res<void>> cryptoquant(const std::string& topic) const;
};

boost::asio::awaitable<Res<void>> DataFetch::series(const std::string& topic, const WindowKeys& keys,
                                                    bool listed) const {
  const auto fields = split(topic, '|');
  if (fields.size() < 3 || fields[2].find('?') == std::string_view::npos) {
    if (listed) co_return fail("Invalid coinglass topic: " + topic);
    co_return co_await whole(topic);
  }

  // The window and the interval from the query: a parameter of a listed
  // path is known by the words it holds, any other by its key.
  std::optional<std::int64_t> start_param;
  std::optional<std::int64_t> end_param;
  std::int64_t interval_ms = keys.default_interval_ms;
  const auto query = split(fields[2], '?')[1];
  for (auto param : split(query, '&')) {
    const auto key = param.substr(0, param.find('='));
    const bool has_start = listed ? param.find("start") != std::string_view::npos : key == keys.start;
    const bool has_end = listed ? param.find("end") != std::string_view::npos : key == keys.end;
    const bool has_interval = listed ? param.find("interval") != std::string_view::npos : key == keys.interval;
    if (!has_start && !has_end && !has_interval) continue;
    const auto pieces = split(param, '=');
    if (pieces.size() < 2) co_return fail("Invalid parameter " + std::string(param) + " in topic: " + topic);
    const auto value = pieces[1];
    if (has_start || has_end) {
      auto v = parse_i64(value);
      if (!v) co_return fail("backtest set");
      if (has_start) start_param = *v;
      if (has_end) end_param = *v;
    }
    if (has_interval) interval_ms = cg_to_interval_millis(value);
  }
  // A topic without its window is asked as it is.
  if (!listed && (!start_param || !end_param)) co_return co_await whole(topic);
  const std::int64_t interval_s = interval_ms / 1000;
  // Nothing has closed after now: pages beyond it would come back empty and
  // end the paging before the window's rows.
  const std::int64_t now_s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::int64_t start = start_param.value_or(0);
  std::int64_t end = end_param.value_or(0);
  if (end > now_s) end = std::max(start, now_s);

  // Page parameters: the query of the whole topic without the marker.
  const auto q = topic.find('?');
  const std::string prefix = topic.substr(0, q);
  std::string rest_of_topic = topic.substr(q + 1);
  if (const auto m = rest_of_topic.rfind(kNormalizedMarker); m != std::string::npos &&
                                                             m + kNormalizedMarker.size() == rest_of_topic.size())
    rest_of_topic.resize(m);
  std::vector<std::string> params;
  for (auto p : split(split(rest_of_topic, '?')[0], '&')) params.emplace_back(p);
  auto drop = [&](std::initializer_list<std::string_view> dropped) {
    params.erase(std::remove_if(params.begin(), params.end(),
                                [&](const std::string& p) {
                                  const std::string_view k = listed ? std::string_view(p)
                                                                       : std::string_view(p).substr(0, p.find('='));
                                  return std::any_of(dropped.begin(), dropped.end(), [&](std::string_view d) {
                                    return listed ? k.find(d) != std::string_view::npos : k == d;
                                  });
                                }),
                 params.end());
  };
  auto page_topic = [&](std::int64_t s, std::int64_t e) {
    std::string t = prefix + "?";
    for (const auto& p : params) {
      if (p.empty()) continue;
      t += p;
      t += '&';
    }
    t += std::string(keys.start) + "=" + std::to_string(s) + "&" + std::string(keys.end) + "=" + std::to_string(e);
    t += kNormalizedMarker;
    return t;
  };
  Rows& list = result[topic];

  // Without an interval there is nothing to page by: the whole window at
  // once, as is a window no longer than a page.
  const double intervals = interval_s > 0 ? std::ceil((static_cast<double>(end) -
                                                       static_cast<double>(start)) /
                                                      static_cast<double>(interval_s))
                                          : 0.0;
  constexpr auto kPageIntervals = static_cast<std::int64_t>(kRowsPerPage);
  if (!(intervals > static_cast<double>(kPageIntervals))) {
    if (!listed) co_return co_await whole(topic);
    drop({"startTime", "endTime", "limit"});
    auto p = co_await page(page_topic(start, end));
    if (!p) co_return lx_core::Err<Error>{std::move(p).error()};
    append_rows(list, *p);
    co_return Res<void>{};
  }
  // Each page spans at most kPageIntervals intervals of the window: one that
  // needs more pages than a topic may cost is refused before any request.
  if (intervals > static_cast<double>(kMaxPagesPerTopic) * static_cast<double>(kPageIntervals) ||
      start < std::numeric_limits<std::int64_t>::min() / 2) {
    co_return fail("Gave up on topic " + topic + ": its window needs more than " +
                   std::to_string(kMaxPagesPerTopic) + " page requests of " + std::to_string(kPageIntervals) +
                   " intervals each");
  }

  // Pages from the window's end back to its start, each kPageIntervals
  // intervals long (in seconds, as the service's times are).
  drop({keys.start, keys.end});
  const std::int64_t page_span_s = kPageIntervals * interval_s;
  std::int64_t page_end = end;
  std::int64_t page_start = end - page_span_s;
  std::size_t pages = 0;
  std::vector<Rows> received;  // newest page first
  std::set<std::int64_t> seen;  // end times received
  // The page's rows, kept; whether any was not seen before, and where the
  // oldest of them starts.
  struct Taken {
    bool fresh = false;
    std::optional<std::int64_t> oldest_start_ms;
  };
  auto take = [&](const TopicMap& p) -> Res<Taken> {
    Rows rows;
    Taken taken;
    for (const auto& [k, r] : p) {
      for (const auto& row : r) {
        auto e = row_field(row, "end_time");
        if (!e) return lx_core::Err<Error>{std::move(e).error()};
        taken.fresh |= seen.insert(*e).second;
        if (auto s = row_field(row, "start_time"); s && (!taken.oldest_start_ms || *s < *taken.oldest_start_ms))
          taken.oldest_start_ms = *s;
      }
      rows.insert(rows.end(), r.begin(), r.end());
    }
    received.push_back(std::move(rows));
    return taken;
  };
  while (page_end > start) {
    if (++pages > kMaxPagesPerTopic) co_return lx_core::Err<Error>{page_cap_error(topic)};
    // The last page: the rest of the window, whole intervals back from its end.
    const bool last = page_start <= start;
    if (last) page_start = page_end - (page_end - start + interval_s - 1) / interval_s * interval_s;
    auto p = co_await page(page_topic(page_start, page_end));
    if (!p) co_return lx_core::Err<Error>{std::move(p).error()};
    auto taken = take(*p);
    if (!taken) co_return lx_core::Err<Error>{std::move(taken).error()};
    if (taken->fresh && taken->oldest_start_ms) {
      // The next page ends where the oldest row taken starts, not where this
      // page began: a row that began before this page's start and closed
      // after it is whole in the next page, wherever the window's ends fall
      // on the series' grid (the pages share a row at most, taken once). A
      // service answers a window's latest rows up to its own cap, so a page
      // whose rows start late may have been cut: the stretch before them is
      // asked too, the last page's as well while a whole interval of the
      // window lies before its oldest row.
      const std::int64_t s = *taken->oldest_start_ms / 1000 + (*taken->oldest_start_ms % 1000 > 0 ? 1 : 0);
      if (last && s - start < interval_s) break;
      page_end = std::clamp(s, page_start, page_end - 1);
      page_start = page_end - page_span_s;
    } else {
      if (last) break;
      // A page that brought nothing new is a gap in the series, not its
      // end: the next page spans the stretch before this one, reaching one
      // interval into it for a row across its start.
      page_end = page_start + interval_s;
      page_start -= page_span_s;
    }
  }
  Rows gathered;
  prepend_pages(gathered, received);
  // Pages may share rows at their edges: each row once, in order.
  if (auto sorted = sort_dedup_end_time(gathered); !sorted) co_return sorted;
  list.insert(list.end(), std::make_move_iterator(gathered.begin()), std::make_move_iterator(gathered.end()));
  co_return Res<void>{};
}

boost::asio::awaitable<Res<void>> DataFetch::cryptoquant(const std::string& topic) const {
  DatasourceTopicHijacker set;
  if (auto r = set.insert(topic); !r) co_return r;
  const std::int64_t from_ms =
      DatasourceTopicHijacker::cryptoquant_timestamp_millis(set.extract(topic, "from").value_or(""));
  std::int64_t last_to = std::numeric_limits<std::int64_t>::max();
  if (auto to = set.extract(topic, "to")) {
    if (auto ms = DatasourceTopicHijacker::cryptoquant_timestamp_millis(*to); ms != 0) last_to = ms;
  }
  set.clear();

  std::string request_topic = topic;
  std::int64_t last_first_start = 0;
  auto list = [&]() -> Rows& { return result[topic]; };

  for (std::size_t pages = 1;; ++pages) {
    if (pages > kMaxPagesPerTopic) co_return lx_core::Err<Error>{page_cap_error(topic)};
    auto p = co_await page(request_topic);
    if (!p) co_return lx_core::Err<Error>{std::move(p).error()};
    // An answer without any entry brings nothing more: the topic is done.
    if (p->empty()) co_return sort_dedup_end_time(list());

    for (auto& [k, rows] : *p) {
      if (rows.empty()) co_return sort_dedup_end_time(list());
      const Row& first = rows.front();
      auto s = row_field(first, "start_time");
      if (!s) co_return lx_core::Err<Error>{std::move(s).error()};
      auto e = row_field(first, "end_time");
      if (!e) co_return lx_core::Err<Error>{std::move(e).error()};

      set.clear();
      if (auto r = set.insert(topic); !r) co_return r;
      if (auto r = set.hijack_param_to(topic, *e); !r) co_return r;
      auto built = set.build_topics_normalized();
      set.clear();
      if (built.empty()) co_return fail("Atleast one topic is guaranteed");
      request_topic = built.back();

      Rows& held = list();
      if (from_ms <= 0 || from_ms == *s) {
        held.insert(held.end(), rows.begin(), rows.end());
        co_return sort_dedup_end_time(held);
      }
      if (from_ms > *s) {
        for (const auto& row : rows) {
          auto st = row_field(row, "start_time");
          if (!st) co_return lx_core::Err<Error>{std::move(st).error()};
          if (*st >= from_ms) held.push_back(row);
        }
        co_return Res<void>{};
      }
      held.insert(held.end(), rows.begin(), rows.end());
      if (*s == last_first_start) {
        for (auto& [name, r] : result) {
          if (auto sr = sort_dedup_identical(r); !sr) co_return sr;
        }
        co_return Res<void>{};
      }
      last_first_start = *s;
      // The next page must end earlier than this one did, or paging would
      // never finish.
      if (*e >= last_to) co_return sort_dedup_end_time(held);
      last_to = *e;
    }
  }
}

}  // namespace

boost::asio::awaitable<Res<TopicMap>> DataSourceClient::retrieve_historical_data(
    const std::vector<std::string>& topics, std::string_view api_key, std::string_view api_secret,
    RestOptions options) {
  const Frame frame = make_frame(kDataPath, std::move(options));
  auto client = frame.client();
  if (!client) co_return lx_core::Err<Error>{std::move(client).error()};
  TopicMap result;
  const DataFetch fetch{frame, **client, api_key, api_secret, result};

  for (const auto& topic : topics) {
    result.try_emplace(topic);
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
