#include "orvane/datasource/client.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "lx_core/client/loopback_guard.hpp"
#include "lx_core/fmt/escape.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/utils/text.hpp"
#include "orvane/datasource/address.hpp"
#include "orvane/datasource/topic.hpp"
#include "lx_core/log/log.hpp"
#include "orvane/runtime/backtest_data.hpp"
#include "orvane/runtime/candle_check.hpp"

template <>
struct lx_core::serde::Describe<orvane::datasource::DatasourceError> {
  static constexpr std::string_view name = "DatasourceError";
  static constexpr auto fields = std::make_tuple(field<&orvane::datasource::DatasourceError::error>("error"));
};

namespace orvane::datasource {

namespace rest = lx_core::client::rest;
constexpr std::string_view kLogTarget = "orvane::runtime";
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
  lx_core::Result<TopicMap, lx_core::serde::JsonError> operator()(std::string_view text) const {
    return lx_core::serde::from_str<TopicMap>(text);
  }
};

// Reads an answer's text straight into a row store: per key the row numbers.
// The JSON reader and its errors are those of a map of plain rows.
struct StoredPage {
  using Value = StoredTopicMap;
  std::shared_ptr<runtime::RowStore> store;
  lx_core::Result<StoredTopicMap, lx_core::serde::JsonError> operator()(std::string_view text) const {
    runtime::StoreScope scope(store);
    auto map = lx_core::serde::from_str<std::unordered_map<std::string, std::vector<runtime::StoredRow>>>(text);
    if (!map) return lx_core::Err<lx_core::serde::JsonError>{std::move(map).error()};
    StoredTopicMap out;
    for (auto& [key, rows] : *map) {
      auto& ids = out[key];
      ids.reserve(rows.size());
      for (const auto& row : rows) ids.push_back(row.id);
    }
    return out;
  }
};

template <class Map>
std::size_t rows_in(const Map& map) {
  std::size_t n = 0;
  for (const auto& [key, rows] : map) n += rows.size();
  return n;
}

// The topic a question asks for (its "topics" parameter, a list of one),
// without the normalized marker; the parameter's text when it is not such
// a list.
std::string asked_topic(const Params& params) {
  for (const auto& [name, value] : params) {
    if (name != "topics") continue;
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(value, ec);
    std::string topic = value;
    if (!ec && v.is_array() && v.as_array().size() == 1 && v.as_array()[0].is_string())
      topic = std::string(v.as_array()[0].as_string());
    if (topic.size() >= kNormalizedMarker.size() &&
        topic.compare(topic.size() - kNormalizedMarker.size(), kNormalizedMarker.size(), kNormalizedMarker) == 0)
      topic.resize(topic.size() - kNormalizedMarker.size());
    return topic;
  }
  return {};
}

// "429 Too Many Requests", or the number alone for a status without a
// known reason phrase.
std::string status_words(std::uint16_t status) {
  std::string out = std::to_string(status);
  if (const auto reason = rest::reason_phrase(status); !reason.empty()) out += " " + std::string(reason);
  return out;
}

// The most bytes of an answer a failure quotes.
constexpr std::size_t kQuotedAnswerBytes = 80;

// The start of an answer, quoted with its control characters escaped,
// "..." after it when cut.
std::string answer_start(std::string_view text) {
  std::size_t end = std::min(text.size(), kQuotedAnswerBytes);
  while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string out = lx_core::fmt::debug_str(text.substr(0, end));
  if (end < text.size()) out += "...";
  return out;
}

// Why an answer's text that did not read as a topic map did not: it is not
// JSON (an HTML page, say: what it starts with), or where its reading
// stopped and the reader's words.
std::string unread_answer(std::string_view text, std::optional<std::string_view> content_type,
                          const lx_core::serde::JsonError& error) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return "its answer is empty";
  const char c = text[first];
  const bool json_start = c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' ||
                          c == 'f' || c == 'n';
  std::string type(content_type.value_or(""));
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char ch) { return std::tolower(ch); });
  const bool html = c == '<' || type.find("html") != std::string::npos;
  if (html || !json_start) {
    return std::string(html ? "its answer is an HTML page, not JSON" : "its answer is not JSON") + " (" +
           std::to_string(text.size()) + (text.size() == 1 ? " byte" : " bytes") +
           (content_type ? ", " + lx_core::fmt::debug_str(content_type->substr(0, kQuotedAnswerBytes)) : "") +
           "); it starts " + answer_start(text.substr(first));
  }
  if (!error.has_position()) return "its answer did not read: " + error.message;
  std::size_t at = 0;
  for (std::size_t line = 1; line < error.line; ++line) {
    const auto nl = text.find('\n', at);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  at = std::min(at + error.column, text.size());
  if (at >= text.size() && error.message.starts_with("EOF"))
    return "its answer stops short after " + std::to_string(text.size()) + " bytes: " + error.message;
  return "its answer stopped reading at byte " + std::to_string(at) + " of " + std::to_string(text.size()) + ": " +
         error.message;
}

// The seconds since 1970 of an HTTP date in any of its three forms (RFC
// 9110 section 5.6.7): "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94
// 08:49:37 GMT" (a two-digit year more than 50 years ahead of `now_year`
// is the last such year gone by) and "Sun Nov  6 08:49:37 1994"; nothing
// for any other text.
std::optional<std::int64_t> http_date_seconds(std::string_view text, int now_year) {
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  static constexpr std::string_view kDays[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                               "Friday", "Saturday", "Sunday"};
  const auto number = [&](std::size_t at, std::size_t digits, bool space_first = false) -> std::optional<int> {
    if (at + digits > text.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + digits; ++i) {
      if (space_first && i == at && text[i] == ' ') continue;
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  const auto is_day = [&](std::string_view name, bool whole) {
    return std::any_of(std::begin(kDays), std::end(kDays),
                       [&](std::string_view d) { return whole ? name == d : name == d.substr(0, 3); });
  };
  const auto month_of = [&](std::size_t at) -> std::optional<unsigned> {
    if (at + 3 > text.size()) return std::nullopt;
    const auto m = kMonths.find(text.substr(at, 3));
    if (m == std::string_view::npos || m % 3 != 0) return std::nullopt;
    return static_cast<unsigned>(m / 3 + 1);
  };
  // The clock "HH:MM:SS" at `at`.
  const auto clock_at = [&](std::size_t at) -> std::optional<std::int64_t> {
    const auto h = number(at, 2), m = number(at + 3, 2), s = number(at + 6, 2);
    if (!h || !m || !s || text[at + 2] != ':' || text[at + 5] != ':' || *h > 23 || *m > 59 || *s > 60)
      return std::nullopt;
    return std::int64_t{*h} * 3600 + *m * 60 + *s;
  };
  std::optional<int> year, day;
  std::optional<unsigned> month;
  std::optional<std::int64_t> clock;
  const auto comma = text.find(", ");
  if (text.size() == 29 && comma == 3 && is_day(text.substr(0, 3), false) && text.substr(25) == " GMT" &&
      text[7] == ' ' && text[11] == ' ' && text[16] == ' ') {
    day = number(5, 2), month = month_of(8), year = number(12, 4), clock = clock_at(17);
  } else if (comma != std::string_view::npos && is_day(text.substr(0, comma), true) &&
             text.size() == comma + 24 && text.substr(comma + 20) == " GMT" && text[comma + 4] == '-' &&
             text[comma + 8] == '-' && text[comma + 11] == ' ') {
    const std::size_t at = comma + 2;
    day = number(at, 2), month = month_of(at + 3), clock = clock_at(at + 10);
    if (const auto yy = number(at + 7, 2)) {
      int y = now_year - ((now_year % 100) + 100) % 100 + *yy;
      if (y > now_year + 50) y -= 100;
      year = y;
    }
  } else if (text.size() == 24 && is_day(text.substr(0, 3), false) && text[3] == ' ' && text[7] == ' ' &&
             text[10] == ' ' && text[19] == ' ') {
    month = month_of(4), day = number(8, 2, true), clock = clock_at(11), year = number(20, 4);
  } else {
    return std::nullopt;
  }
  if (!year || !month || !day || !clock || *day < 1) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(*month),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;
  return std::int64_t{std::chrono::sys_days(date).time_since_epoch().count()} * 86'400 + *clock;
}

// The most seconds a Retry-After is read as: longer waits are all far past
// any a question takes (and stay clear of overflow in milliseconds).
constexpr std::chrono::seconds kLongestRetryAfter{1'000'000'000'000'000};

// The wait a Retry-After header asks for, in whole seconds: its
// delta-seconds, of any length (held to kLongestRetryAfter), or the seconds
// until its HTTP date (none once it has passed); nothing when absent or in
// no form of HTTP's.
std::optional<std::chrono::seconds> retry_after(const rest::HeaderMap& headers) {
  const auto value = headers.get("retry-after");
  if (!value || value->empty()) return std::nullopt;
  const auto now = std::chrono::system_clock::now();
  const int now_year = static_cast<int>(
      std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now)).year());
  if (const auto at = http_date_seconds(*value, now_year)) {
    const auto left = std::chrono::seconds(*at) - now.time_since_epoch();
    return std::max(std::chrono::seconds(0), std::chrono::ceil<std::chrono::seconds>(left));
  }
  std::int64_t secs = 0;
  for (const char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    secs = std::min<std::int64_t>(secs * 10 + (c - '0'), kLongestRetryAfter.count());
  }
  return std::chrono::seconds(secs);
}

struct Frame {
  Res<std::string> address;
  RestOptions options;
  // Per series (its topic without paging parameters), the most rows one of
  // its answers held: what the page cap's error tells.
  mutable std::unordered_map<std::string, std::size_t> largest_answer;

  Res<std::shared_ptr<rest::HttpSender>> client() const {
    if (options.make_client) return options.make_client();
    auto c = rest::create_client();
    if (!c) return fail("failed to build the HTTP client");
    return c;
  }

  // One GET with the key headers and `params`; the answer's topic map. The
  // GET is idempotent: a connection error, a time-out, an answer cut short,
  // a 5xx or a 429 answer is tried again, up to kMaxRetries more times, all
  // within one request time limit, after the wait the answer's Retry-After
  // names or else a growing pause; another answer or one that does not read
  // is final, and so is one whose Retry-After asks for more than
  // kMaxRetryAfter or past the time limit. A failure names the question's
  // topic, the service's address, the status and its words (see
  // attempt_once), and, when tried again, how often and the waits between.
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
    Waits waits;
    std::uint16_t first_status = 0;
    bool one_status = true;  // every attempt answered with one status
    for (int attempt = 1;; ++attempt) {
      Attempt<typename Page::Value> outcome = co_await attempt_once(sender, req, deadline, read_page);
      if (outcome.result) {
        note_answer(params, rows_in(*outcome.result));
        co_return std::move(outcome.result);
      }
      if (attempt == 1) first_status = outcome.status;
      one_status = one_status && outcome.status == first_status;
      // The wait before the next attempt: the answer's Retry-After, else
      // the growing pause (of a second at least after a 429).
      std::chrono::milliseconds wait = pause;
      if (outcome.status == 429) wait = std::max(wait, std::chrono::milliseconds(kFirstRateLimitPause));
      // A Retry-After longer than kMaxRetryAfter is not cut short: the
      // service is not asked before it said, the question fails saying so.
      std::optional<std::chrono::seconds> asked = outcome.retry_after;
      if (asked) wait = *asked;
      // Compared in milliseconds: a wait of any length read stays clear of
      // the clock's overflow.
      const bool past_limit =
          wait >= std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const bool too_long = asked && *asked > kMaxRetryAfter;
      if (!outcome.transient || attempt > kMaxRetries || past_limit || too_long) {
        if (outcome.final_text) co_return std::move(outcome.result);
        std::string limit;
        if (outcome.transient && attempt <= kMaxRetries && !outcome.timed_out) {
          const std::string request_limit =
              "the request's time limit of " + lx_core::utils::time::seconds_text(options.request_timeout);
          if (!asked) {
            limit = "no time was left of " + request_limit;
          } else {
            limit = "its Retry-After asked for " + std::string(*asked >= kLongestRetryAfter ? "more than " : "") +
                    lx_core::utils::time::seconds_text(*asked) + ", " +
                    (past_limit ? "past " + request_limit
                                : "more than the " + lx_core::utils::time::seconds_text(kMaxRetryAfter) +
                                      " a question waits for it");
          }
        }
        co_return fail(failure_text(params, outcome, attempt, one_status, waits, limit));
      }
      waits.add(wait, asked.has_value());
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
      boost::system::error_code ec;
      co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      pause *= 2;
    }
  }

  // The error of a topic's paging that reached kMaxPagesPerTopic questions,
  // naming the topic as its series is written (see
  // DatasourceTopicHijacker::recreate_paginateless_topic) and the most rows
  // one of its answers held.
  Error page_cap_error(std::string_view topic) const {
    const std::string series = DatasourceTopicHijacker::recreate_paginateless_topic(topic);
    std::string text = "Gave up on topic " + series + " after " + std::to_string(kMaxPagesPerTopic) +
                       " page requests, the most one topic may cost";
    if (const auto it = largest_answer.find(series); it != largest_answer.end()) {
      text += it->second == 0 ? ": the data service's answers held no row"
                              : ": the data service's answers held at most " + std::to_string(it->second) +
                                    (it->second == 1 ? " row" : " rows") + " each";
    }
    return Error(std::move(text));
  }

 private:
  static constexpr int kMaxRetries = 3;
  static constexpr std::chrono::milliseconds kFirstRetryPause{200};
  static constexpr std::chrono::seconds kFirstRateLimitPause{1};
  static constexpr std::chrono::seconds kMaxRetryAfter{60};

  template <class Value>
  struct Attempt {
    Res<Value> result;
    bool transient = false;   // worth another attempt
    bool unreached = false;   // no answer came: a connection error or a time-out
    bool final_text = false;  // the error is whole as it is (a refused key)
    bool timed_out = false;   // the request's time limit passed
    std::uint16_t status = 0;  // the answer's, when one came
    std::optional<std::chrono::seconds> retry_after;
  };

  // The waits between attempts, and whether each was the answer's
  // Retry-After.
  struct Waits {
    std::vector<std::chrono::milliseconds> spans;
    bool all_asked = true;
    void add(std::chrono::milliseconds span, bool asked) {
      spans.push_back(span);
      all_asked = all_asked && asked;
    }
    // "waited 1 s each time, as its Retry-After said", "waited 0.2 s, 0.4 s
    // and 0.8 s between them" (`verb` "waited").
    std::string text(std::string_view verb = "waited") const {
      if (spans.empty()) return {};
      std::string out = std::string(verb) + " ";
      if (std::all_of(spans.begin(), spans.end(), [&](auto s) { return s == spans.front(); })) {
        out += lx_core::utils::time::seconds_text(spans.front()) + (spans.size() > 1 ? " each time" : "");
      } else {
        for (std::size_t i = 0; i < spans.size(); ++i) {
          if (i > 0) out += i + 1 == spans.size() ? " and " : ", ";
          out += lx_core::utils::time::seconds_text(spans[i]);
        }
        out += " between them";
      }
      if (all_asked) out += ", as its Retry-After said";
      return out;
    }
  };

  void note_answer(const Params& params, std::size_t rows) const {
    auto& most = largest_answer[DatasourceTopicHijacker::recreate_paginateless_topic(asked_topic(params))];
    most = std::max(most, rows);
  }

  // "The data service at <address> answered the question for <topic> with
  // 429 Too Many Requests 4 times (waited 1 s each time, as its
  // Retry-After said): "Too many requests"" ("... with 500 Internal Server
  // Error (the last of 4 attempts; waited ...): ..." when the attempts
  // came to different ends), or, when no answer came, "error sending
  // request: ... (the question for <topic>, tried 4 times, waiting ...;
  // the data service at ..., from VARIABLE; set it ...)". `limit` tells
  // why a failure that would have been tried again was not.
  template <class Value>
  std::string failure_text(const Params& params, const Attempt<Value>& outcome, int attempts, bool one_status,
                           const Waits& waits, const std::string& limit) const {
    const std::string topic = asked_topic(params);
    const std::string& detail = outcome.result.error().message();
    const std::string times = std::to_string(attempts) + " times";
    std::vector<std::string> notes;
    if (outcome.unreached) {
      std::string asked = "the question for " + topic;
      if (attempts > 1) asked += ", tried " + times + ", " + waits.text("waiting");
      if (!limit.empty()) asked += "; " + limit;
      return detail + unreached_hint(kRestVariable, asked);
    }
    std::string text = "The data service at " + *address + " answered the question for " + topic + " with " +
                       status_words(outcome.status);
    if (attempts > 1 && one_status) {
      text += " " + times;
    } else if (attempts > 1) {
      notes.push_back("the last of " + std::to_string(attempts) + " attempts");
    }
    if (attempts > 1) notes.push_back(waits.text());
    if (!limit.empty()) notes.push_back(limit);
    if (!notes.empty()) {
      text += " (";
      for (std::size_t i = 0; i < notes.size(); ++i) text += (i > 0 ? "; " : "") + notes[i];
      text += ")";
    }
    return text + ": " + detail;
  }

  template <class Page>
  boost::asio::awaitable<Attempt<typename Page::Value>> attempt_once(rest::HttpSender& sender,
                                                                     const rest::HttpRequest& req,
                                                                     std::chrono::steady_clock::time_point deadline,
                                                                     const Page& read_page) const {
    using Outcome = Attempt<typename Page::Value>;
    auto outcome = co_await sender.send(req, deadline);
    if (std::holds_alternative<rest::TimedOut>(outcome)) {
      Outcome o{fail("operation timed out: no answer within the request's time limit of " +
                     lx_core::utils::time::seconds_text(options.request_timeout)),
                true, true};
      o.timed_out = true;
      co_return o;
    }
    if (auto* f = std::get_if<rest::SendFailure>(&outcome))
      co_return Outcome{fail("error sending request: " + f->description), true, true};
    auto& response = std::get<rest::HttpResponse>(outcome);
    const bool server_error = response.status >= 500 && response.status <= 599;
    // A 5xx or a 429 is asked again.
    const bool busy = server_error || response.status == 429;
    const auto answered = [&](std::string detail, bool transient) {
      Outcome o{fail(std::move(detail)), transient};
      o.status = response.status;
      if (transient) o.retry_after = retry_after(response.headers);
      return o;
    };
    rest::BodyLimits limits;
    limits.time_limit = std::max(std::chrono::nanoseconds(1),
                                 std::chrono::nanoseconds(deadline - std::chrono::steady_clock::now()));
    limits.max_bytes = options.max_body_bytes;
    // Only a 2xx answers the question, whatever its body holds.
    const bool success = response.status >= 200 && response.status <= 299;
    if (!response.body) {
      if (busy || !success) co_return answered("its answer is empty", busy);
      co_return Outcome{typename Page::Value{}};
    }
    auto body = co_await response.body->read_all(limits);
    if (!body) {
      // A body cut short is a connection error; one over the limit stays so.
      const bool too_large = body.error().rfind("response body exceeds", 0) == 0;
      co_return answered((too_large ? "its answer " : "its answer was cut short: ") + body.error(), !too_large);
    }
    const std::string& text = body.value();
    // Otherwise the body says whether the call worked.
    if (auto e = read_datasource_error(text)) {
      if (e->error == "Unauthorized") {
        Outcome o{fail(refused_key_text(kRestVariable, "\"Unauthorized\""))};
        o.final_text = true;
        co_return o;
      }
      co_return answered(lx_core::fmt::debug_str(e->error), busy);
    }
    auto page = read_page(text);
    if (page && success) co_return Outcome{std::move(page).value()};
    if (page && busy) co_return answered("its answer holds no error record", true);
    if (page) co_return answered("its answer holds no error record; it starts " + answer_start(text), false);
    co_return answered(unread_answer(text, response.headers.get("content-type"), page.error()), busy);
  }
};

Frame make_frame(std::string_view path, RestOptions options) {
  return Frame{resolve_rest_address(path), std::move(options), {}};
}

using lx_core::utils::text::split;

std::optional<std::int64_t> parse_i64(std::string_view s) {
  std::int64_t v = 0;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// ---------------------------------------------------------------- candles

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
  runtime::PassedOver own_tally;
  runtime::PassedOver& passed = options.passed_over != nullptr ? *options.passed_over : own_tally;
  std::unordered_set<std::string>* const cut_short = options.candles_cut_short;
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
    // repeats. Only candles on the topic's grid count toward the count (a
    // candle off it, passed over later, asks for none less). Paging ends
    // with the count, or on an empty page or one that brings nothing new. A
    // page keeps only rows older than every row held, so a start can repeat
    // only within one page.
    const auto grid = runtime::candle_grid_millis(topic);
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
          passed.note(runtime::PassedOver::Kind::DoubledCandle, key.substr(0, key.find(kNormalizedMarker)),
                      it->first);
        }
        held_rows.erase(std::unique(from, held_rows.end(), same_start), held_rows.end());
        fresh += held_rows.size() - first;
        for (auto it = held_rows.begin() + static_cast<std::ptrdiff_t>(first); it != held_rows.end(); ++it) {
          if (!grid || runtime::on_grid(it->first, *grid)) ++on_grid;
        }
      }
      if (fresh == 0) {
        // Candles, but none the question asked for: this is not where the
        // series begins for certain.
        if (given > 0 && cut_short != nullptr) cut_short->insert(topic);
        if (given > 0) {
          LX_WARN(kLogTarget, "The data service answered the question for the candles of " + topic + " that end by " +
                                  runtime::candle_time_text(std::to_string(asked_end)) + " with " + std::to_string(given) +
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
      if (grid && !runtime::on_grid(cursor, *grid)) {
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
        if (!grid || runtime::on_grid(cut->first, *grid)) ++kept;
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

__extension__ using Wide = __int128;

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

std::string time_text(std::int64_t ms) { return runtime::candle_time_text(std::to_string(ms)); }

// What one page told of its series: how many rows it held, how many of
// them lie outside its question (start before its start or end after its
// end: no answer to it), the times (start, end, ms) of those inside its
// question (starting at or after its start, ending by its end, not before
// they start), how many of those are of times no earlier page of the paging
// gave, and how many other rows are new (the first twin of a row given
// before, a row whose times do not read not given before).
struct PageTally {
  using Span = std::pair<std::int64_t, std::int64_t>;
  std::size_t rows = 0;
  std::size_t outside = 0;
  std::size_t fresh = 0;
  std::size_t others = 0;
  std::vector<Span> inside;
  std::vector<std::int64_t> lengths;  // of the rows of new times inside, as taken

  std::int64_t oldest_start() const { return std::min_element(inside.begin(), inside.end())->first; }
  std::int64_t earliest_end() const {
    return std::min_element(inside.begin(), inside.end(), [](const Span& a, const Span& b) {
             return a.second < b.second;
           })->second;
  }
  // The end of the n-th (from 1) of the rows inside to end.
  std::int64_t nth_end(std::size_t n) const {
    std::vector<std::int64_t> ends;
    ends.reserve(inside.size());
    for (const auto& r : inside) ends.push_back(r.second);
    const auto at = ends.begin() + static_cast<std::ptrdiff_t>(std::min(n, ends.size()) - 1);
    std::nth_element(ends.begin(), at, ends.end());
    return *at;
  }
  std::int64_t longest() const {
    std::int64_t out = 0;
    for (const auto& [s, e] : inside) {
      out = std::max(out, static_cast<std::int64_t>(
                              std::min<Wide>(Wide(e) - Wide(s), std::numeric_limits<std::int64_t>::max())));
    }
    return out;
  }
  std::int64_t latest_end() const {
    std::int64_t out = std::numeric_limits<std::int64_t>::min();
    for (const auto& r : inside) out = std::max(out, r.second);
    return out;
  }
};

// The rows of one topic gathered from its pages, which may overlap: each
// (start, end) once, a row given again being the same row. Rows of one
// start and one end time but other values are exact twins: of those the
// data service's first is kept whatever the paging, the first received
// unless a later page holds two of them, whose first then wins (a capped
// page may hold only the later twin, the cap cutting between them; a page
// holding both tells their order). A row without an integer start_time and
// end_time cannot be placed: it is skipped, and the first such row is named
// in one warning with their count.
class SeriesRows {
 public:
  SeriesRows(const std::string& input, SeriesNotes& notes, runtime::PassedOver& passed)
      : input_(input),
        topic_(DatasourceTopicHijacker::recreate_paginateless_topic(input)),
        notes_(notes),
        passed_(passed) {}

  PageTally take(TopicMap&& page, std::int64_t lo_ms, std::int64_t hi_ms) {
    PageTally t;
    ++pages_;
    page_firsts_.clear();
    for (auto& [key, rows] : page) {
      t.rows += rows.size();
      for (auto& row : rows) {
        const auto start = time_of(row, "start_time");
        const auto end = time_of(row, "end_time");
        if (!start || !end) {
          // Told apart by their text: a row given again is one row.
          std::string text = row_text(row);
          if (unreadable_.empty()) first_unreadable_ = text;
          if (unreadable_.insert(std::move(text)).second) ++t.others;
          continue;
        }
        const bool answers = *start >= lo_ms && *end <= hi_ms;
        const bool inside = answers && *end >= *start;
        if (inside) t.inside.emplace_back(*start, *end);
        if (!answers) ++t.outside;
        const Times times{*start, *end};
        auto [it, fresh] = seen_.try_emplace(times, Seen{held_.size(), pages_, false});
        if (!fresh) {
          if (again(it->second, times, row) && inside) ++t.others;
          continue;
        }
        if (inside) {
          ++t.fresh;
          // end >= start: only the difference may pass the int64 range.
          t.lengths.push_back(static_cast<std::int64_t>(
              std::min<Wide>(Wide(*end) - Wide(*start), std::numeric_limits<std::int64_t>::max())));
        }
        held_.push_back({*start, *end, std::move(row)});
      }
    }
    return t;
  }

  // The starts of the rows held that answer [lo_ms, hi_ms] and start at
  // least `gap` after every such row that starts before them ends: the
  // tops of the stretches the rows held leave out, latest first.
  std::vector<std::int64_t> gap_tops(std::int64_t lo_ms, std::int64_t hi_ms, std::int64_t gap) const {
    std::vector<std::pair<std::int64_t, std::int64_t>> spans;
    for (const Held& h : held_) {
      if (h.start >= lo_ms && h.end <= hi_ms && h.end >= h.start) spans.emplace_back(h.start, h.end);
    }
    std::sort(spans.begin(), spans.end());
    std::vector<std::int64_t> tops;
    std::int64_t reach = spans.empty() ? 0 : spans.front().second;
    for (std::size_t i = 1; i < spans.size(); ++i) {
      if (Wide(spans[i].first) - Wide(reach) >= Wide(gap)) tops.push_back(spans[i].first);
      reach = std::max(reach, spans[i].second);
    }
    std::reverse(tops.begin(), tops.end());
    return tops;
  }

  // The rows in order of start time, then end time. With `one_per_start`,
  // one row per start time, the one that ends first, each start time that
  // had more rows told of once.
  Rows finish(bool one_per_start) && {
    if (!unreadable_.empty()) {
      LX_WARN(kLogTarget, "The data service gave " + std::to_string(unreadable_.size()) + " row" +
                              (unreadable_.size() == 1 ? "" : "s") + " of " + topic_ +
                              " without an integer start_time and end_time, skipped (the first: " + first_unreadable_ +
                              ")");
    }
    if (twin_times_ > 0 && notes_.twins_told.insert(topic_).second) {
      LX_WARN(kLogTarget, "The data service gave two rows of " + topic_ + " starting at " +
                              time_text(first_twin_.first) + " and ending at " + time_text(first_twin_.second) +
                              " with other values: the one it gives first is played" +
                              (twin_times_ > 1 ? " (" + std::to_string(twin_times_) +
                                                     " start and end times have such rows)"
                                               : ""));
    }
    if (!doubled_.empty() && notes_.doubles_told.insert(topic_).second) {
      LX_WARN(kLogTarget, "The data service gave rows of " + topic_ + " twice in one answer, the first starting at " +
                              time_text(first_double_.first) + " and ending at " + time_text(first_double_.second) +
                              (doubled_.size() > 1 ? " (" + std::to_string(doubled_.size()) +
                                                         " start and end times have such rows)"
                                                   : "") +
                              ": each is played once");
    }
    if (!told_.empty()) {
      auto& firsts = notes_.twin_firsts[input_];
      for (const std::size_t i : told_) firsts.push_back(held_[i].row);
    }
    std::stable_sort(held_.begin(), held_.end(),
                     [](const Held& a, const Held& b) { return std::tie(a.start, a.end) < std::tie(b.start, b.end); });
    Rows out;
    out.reserve(held_.size());
    for (std::size_t i = 0; i < held_.size(); ++i) {
      if (!one_per_start || i == 0 || held_[i].start != held_[i - 1].start) {
        out.push_back(std::move(held_[i].row));
      } else {
        passed_.note(runtime::PassedOver::Kind::DoubledRow, topic_, held_[i].start);
      }
    }
    return out;
  }

 private:
  struct Held {
    std::int64_t start;
    std::int64_t end;
    Row row;
  };
  // A (start, end) held: its row's place in held_, the page it came in,
  // and whether a page holding two of its twins has chosen the row.
  struct Seen {
    std::size_t index;
    std::size_t page;
    bool chosen;
  };
  using Times = std::pair<std::int64_t, std::int64_t>;
  struct PairHash {
    std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& p) const noexcept {
      return std::hash<std::int64_t>{}(p.first) * 0x9E3779B97F4A7C15ULL ^ std::hash<std::int64_t>{}(p.second);
    }
  };

  static std::optional<std::int64_t> time_of(const Row& row, const std::string& field) {
    auto it = row.find(field);
    if (it == row.end()) return std::nullopt;
    return parse_i64(it->second);
  }
  static std::string row_text(const Row& row) {
    boost::json::object o;
    for (const auto& [k, v] : row) o[k] = v;
    return boost::json::serialize(o);
  }

  // Notes a twin of `times`; whether it is the first of them seen.
  bool twin_of(const Times& times) {
    if (!twin_seen_.insert(times).second) return false;
    if (twin_times_++ == 0 || times < first_twin_) first_twin_ = times;
    return true;
  }
  // Notes a row one answer gave twice, values and all (an answer holds each
  // row once; pages overlap, so a row of another page is no double); false,
  // as nothing new was given.
  bool doubled(const Times& times) {
    if (doubled_.insert(times).second && (doubled_.size() == 1 || times < first_double_)) first_double_ = times;
    return false;
  }
  void choose(Seen& seen) {
    seen.chosen = true;
    told_.push_back(seen.index);
  }

  // A row of times held (`row`, of this page): the same row given again, or
  // a twin. The first of a page's twins is kept once the page holds a
  // second. Whether the row is one not given before (a first twin).
  bool again(Seen& seen, const Times& times, const Row& row) {
    Held& held = held_[seen.index];
    if (seen.page == pages_) {  // the row held is this page's first of its times
      if (row == held.row) return doubled(times);
      if (!seen.chosen) choose(seen);
      return twin_of(times);
    }
    auto [first, fresh] = page_firsts_.try_emplace(times, &row);
    if (fresh) return row != held.row && twin_of(times);
    if (*first->second == row) return doubled(times);
    const bool told = twin_of(times);
    if (!seen.chosen) {
      held.row = *first->second;
      choose(seen);
    }
    return told;
  }

  std::string input_;
  std::string topic_;
  SeriesNotes& notes_;
  runtime::PassedOver& passed_;
  std::size_t pages_ = 0;
  std::vector<Held> held_;
  std::unordered_map<Times, Seen, PairHash> seen_;
  // This page's first row of each (start, end) held from an earlier page.
  std::unordered_map<Times, const Row*, PairHash> page_firsts_;
  std::vector<std::size_t> told_;
  std::unordered_set<Times, PairHash> twin_seen_;
  std::unordered_set<Times, PairHash> doubled_;
  Times first_double_{};
  std::size_t twin_times_ = 0;
  Times first_twin_{};
  std::unordered_set<std::string> unreadable_;
  std::string first_unreadable_;
};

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
constexpr std::size_t kNearRows = 1000;

// How long a row the cap cut may be, as the lengths of the rows a paging
// took last tell: the longest of them, unless it is more than twice as long
// as every other (one row far longer than the rows about it tells nothing
// of theirs), at least `at_least`.
std::int64_t near_reach(const std::deque<std::int64_t>& lengths, std::int64_t at_least) {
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
// page's oldest start by the longest of the page's own rows, `near_ms` (see
// near_reach) and the longest row seen (`longest_ms`) as far as half of the
// page's rows have ended, so that one long row far from the page costs the
// next answer half a page of rows at most; and before the page's latest
// row ends (see after_cut_millis).
std::int64_t follow_up_millis(const PageTally& t, std::int64_t near_ms, std::int64_t longest_ms) {
  const std::int64_t oldest = t.oldest_start();
  const Wide half = Wide(t.nth_end((t.inside.size() + 1) / 2)) - oldest;
  const Wide reach = std::max<Wide>({t.longest(), near_ms, std::min<Wide>(longest_ms, half)});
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

struct DataFetch {
  const Frame& frame;
  rest::HttpSender& sender;
  std::string_view key;
  std::string_view secret;
  TopicMap& result;
  SeriesNotes& notes;
  runtime::PassedOver& passed;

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

  boost::asio::awaitable<Res<void>> paged(const std::string& topic, const PagePlan& plan,
                                          const std::function<Res<std::string>(std::int64_t, std::int64_t)>& question) const;
  // A coinglass or glassnode series. `listed` is a coinglass path whose
  // window parameters are known by the words they hold and always written
  // last; any other topic asks its first page as written when its window
  // spans a page or less.
  boost::asio::awaitable<Res<void>> series(const std::string& topic, const WindowKeys& keys, bool listed) const;
  boost::asio::awaitable<Res<void>> cryptoquant(const std::string& topic) const;
};

// Pages from the window's end back to its start. The data service answers a
// question with the rows that start at or after its start and end by its
// end, at most its cap of them (unknown here), the latest by start time.
//  - A page as full as any page before it whose oldest row starts an
//    interval or more after the page does (at the window's start, any
//    later; or there, when a page before it was as full, as late as the
//    window's start: the cap may have cut between rows of that start) may
//    have been cut at the cap: it is followed, even at the window's start,
//    by a question ending where a row the cap cut ends at the latest (see
//    follow_up_millis), so the rows the cap cut, and the row across the
//    page's start, are in the next.
//  - Another page holding rows holds every row of its question: the next
//    spans the stretch before it, ending where its first row to end ends or
//    the longest row seen (at least an interval) after its start, whichever
//    is later, for a row across its start.
//  - A page holding none is a gap, not the series' end: the next spans the
//    stretch before it, reaching into it by the longest row seen.
// A page at the window's start ends the paging unless it was cut. A
// question by count is followed likewise while its answers hold fewer rows
// than it asked for and the last is as full as any (or as asked), until one
// would end before the earliest series time.
// Only the rows that answer a question (that start at or after its start
// and end by its end) make its page full or short, or count as new.
// Each page ends earlier than the one before. An answer that brings no row
// the paging lacks tells that the data service does not answer the
// question asked when it holds rows outside the question, or when it
// follows a cut page and is as full as that page: the paging ends there
// with the rows it has, told by one warning per series (see
// SeriesNotes::short_told).
// An answer holding rows outside its question shows a service that gives
// more than it is asked: a page's rows then need not be the latest ones
// the cap kept, and a stretch the rows held leave out may hold rows it
// did not give. Once the paging ends, each such stretch of its window
// (at least an interval between one row's end and the next row's start)
// is asked, from its top down, until an answer brings no new row there;
// nothing of such a paging is noted whole (a later run asks again).
// Past kMaxPagesPerTopic pages it fails. What each page held whole is noted
// (see note_whole), but for a paging that ends so.
boost::asio::awaitable<Res<void>> DataFetch::paged(
    const std::string& topic, const PagePlan& plan,
    const std::function<Res<std::string>(std::int64_t, std::int64_t)>& question) const {
  SeriesRows rows(topic, notes, passed);
  const bool by_count = plan.count > 0;
  const auto page_start = [&](std::int64_t hi) { return plan.span > 0 ? std::max(plan.start, hi - plan.span) : plan.start; };
  std::int64_t hi = plan.end;
  std::int64_t lo = page_start(hi);
  std::int64_t longest_ms = std::max<std::int64_t>(plan.interval_ms, 1000);
  std::deque<std::int64_t> near;  // the lengths of the rows taken last
  std::size_t fullest = 0;
  std::size_t held = 0;
  bool following = false;  // the page before may have been cut
  bool odd = false;         // an answer held rows outside its question
  bool mending = false;     // asking the stretches the rows held leave out
  std::set<std::int64_t> gaps_asked;  // their tops asked, in ms
  // Asks the latest stretch the rows held leave out not asked yet, once an
  // answer held rows outside its question; false when there is none.
  const auto mend_next = [&]() {
    if (!odd) return false;
    const std::int64_t lo_ms = by_count ? std::numeric_limits<std::int64_t>::min() : seconds_to_ms(plan.start);
    for (const std::int64_t top : rows.gap_tops(lo_ms, seconds_to_ms(plan.end),
                                                std::max<std::int64_t>(plan.interval_ms, 1000))) {
      if (!gaps_asked.insert(top).second) continue;
      hi = ceil_seconds(top);
      lo = page_start(hi);
      mending = true;
      following = false;
      return true;
    }
    return false;
  };
  for (std::size_t pages = 1;; ++pages) {
    if (pages > kMaxPagesPerTopic) co_return lx_core::Err<Error>{frame.page_cap_error(topic)};
    std::string text = topic;
    if (pages > 1 || !plan.verbatim_first) {
      auto q = question(lo, hi);
      if (!q) co_return lx_core::Err<Error>{std::move(q).error()};
      text = std::move(*q);
    }
    auto p = co_await page(text);
    if (!p) co_return lx_core::Err<Error>{std::move(p).error()};
    const std::int64_t lo_ms = by_count ? std::numeric_limits<std::int64_t>::min() : seconds_to_ms(lo);
    const std::int64_t hi_ms = seconds_to_ms(hi);
    const PageTally t = rows.take(std::move(*p), lo_ms, hi_ms);
    held += t.fresh;
    if (t.outside > 0) odd = true;
    if (mending) {
      if (mend_next()) continue;
      break;
    }
    // Only the rows that answer the question make a page full or short.
    const std::size_t answering = t.rows - t.outside;
    const std::size_t fullest_before = fullest;
    fullest = std::max(fullest, answering);
    // Once an answer held rows outside its question, an answer's size tells
    // nothing of the cap (rows given before may fill it, inside the
    // question too): a page bringing new rows that answer it may be cut.
    const bool full = answering > 0 && (odd ? t.fresh > 0
                                            : answering >= (by_count ? std::min(fullest, plan.count) : fullest));
    if (t.fresh + t.others == 0 && (t.outside > 0 || (following && full))) {
      const std::string series = DatasourceTopicHijacker::recreate_paginateless_topic(topic);
      if (notes.short_told.insert(series).second) {
        LX_WARN(kLogTarget, "The data service answered the question for the rows of " + series + " that end by " +
                                time_text(hi_ms) + " with " + std::to_string(t.rows) + " row" +
                                (t.rows == 1 ? "" : "s") +
                                ", none of them a row it had not given that answers it (" +
                                std::to_string(t.rows - t.inside.size()) +
                                " outside the question); the rows it gave are kept and no rows before them are asked");
      }
      notes.cut_short.insert(topic);
      notes.whole.erase(topic);
      if (mend_next()) continue;
      break;
    }
    const bool any = !t.inside.empty();
    note_whole(notes.whole[topic], t, lo_ms, hi_ms, answering == 0 || answering < fullest_before);
    bool cut = false;
    if (by_count) {
      cut = full && any && held < plan.count;
    } else if (full && any) {
      // At the window's start, a page whose oldest row starts right there
      // may have been cut between rows of that start (of which the series'
      // own is the one that ends first) when a page before it was as full:
      // a first page is not, so a window of one page asks nothing more.
      cut = Wide(t.oldest_start()) >= Wide(lo_ms) + Wide(std::max<std::int64_t>(plan.interval_ms, 1)) ||
            (lo <= plan.start && (t.oldest_start() > lo_ms || fullest_before > 0));
    }
    if (any) longest_ms = std::max(longest_ms, t.longest());
    for (const std::int64_t length : t.lengths) {
      near.push_back(length);
      if (near.size() > kNearRows) near.pop_front();
    }
    following = cut;
    if (!cut && (by_count || lo <= plan.start)) {
      if (mend_next()) continue;
      break;
    }
    std::int64_t next = 0;
    if (cut) {
      next = follow_up_millis(t, near_reach(near, std::max<std::int64_t>(plan.interval_ms, 1000)), longest_ms) / 1000;
    } else {
      // Only a page short of the window's start comes here uncut, so spans > 0
      // and the reach keeps the next page ending before this one.
      const std::int64_t reach = std::min(ceil_seconds(longest_ms), plan.span / 2);
      next = lo + reach;
      if (any && ceil_seconds(t.earliest_end()) < hi) next = std::max(ceil_seconds(t.earliest_end()), lo + reach);
    }
    next = std::min(next, hi - 1);
    if (by_count ? seconds_to_ms(next) < kEarliestSeriesMillis : next <= plan.start) {
      if (mend_next()) continue;
      break;
    }
    hi = next;
    lo = page_start(hi);
  }
  if (odd) {
    notes.cut_short.insert(topic);
    notes.whole.erase(topic);
  }
  result[topic] = std::move(rows).finish(!by_count);
  co_return Res<void>{};
}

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
  std::optional<std::int64_t> interval_param;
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
      if (!v) {
        std::string named = topic;
        if (named.ends_with(kNormalizedMarker)) named.resize(named.size() - kNormalizedMarker.size());
        co_return fail("Parameter " + std::string(pieces[0]) + " of topic " + named + " is not an integer count of "
                       "seconds: " + lx_core::fmt::debug_str(value));
      }
      if (has_start) start_param = *v;
      if (has_end) end_param = *v;
    }
    if (has_interval) interval_param = cg_to_interval_millis(value);
  }
  // A topic without its window is asked as it is.
  if (!listed && (!start_param || !end_param)) co_return co_await whole(topic);
  // Without an interval parameter a coinglass series is paged by the
  // interval its topic names (`coinglass|1h|...`), a glassnode one by days.
  std::int64_t interval_ms = keys.default_interval_ms;
  if (interval_param) {
    interval_ms = *interval_param;
  } else if (keys.topic_interval) {
    interval_ms = interval_text_millis(fields[1]).value_or(keys.default_interval_ms);
  }
  const std::int64_t interval_s = interval_ms / 1000;
  // Nothing has closed after now: pages beyond it would come back empty.
  const std::int64_t now_s = now_seconds();
  const std::int64_t start = start_param.value_or(0);
  std::int64_t end = end_param.value_or(0);
  const bool clamped = end > now_s;
  if (clamped) end = std::max(start, now_s);

  // Each page spans at most kPageIntervals intervals of the window: one that
  // needs more pages than a topic may cost is refused before any request.
  const double intervals =
      std::ceil((static_cast<double>(end) - static_cast<double>(start)) / static_cast<double>(interval_s));
  constexpr auto kPageIntervals = static_cast<std::int64_t>(kRowsPerPage);
  if (intervals > static_cast<double>(kMaxPagesPerTopic) * static_cast<double>(kPageIntervals) ||
      start < std::numeric_limits<std::int64_t>::min() / 2) {
    co_return fail("Gave up on topic " + topic + ": its window needs more than " +
                   std::to_string(kMaxPagesPerTopic) + " page requests of " + std::to_string(kPageIntervals) +
                   " intervals each");
  }
  const bool one_page = !(intervals > static_cast<double>(kPageIntervals));

  // Page parameters: the query of the whole topic without the marker and
  // without its window (a listed path asked in one page drops its limit).
  const auto q = topic.find('?');
  const std::string prefix = topic.substr(0, q);
  std::string rest_of_topic = topic.substr(q + 1);
  if (const auto m = rest_of_topic.rfind(kNormalizedMarker); m != std::string::npos &&
                                                             m + kNormalizedMarker.size() == rest_of_topic.size())
    rest_of_topic.resize(m);
  std::vector<std::string_view> dropped{keys.start, keys.end};
  if (listed && one_page) dropped.emplace_back("limit");
  std::string kept;
  for (auto p : split(split(rest_of_topic, '?')[0], '&')) {
    if (p.empty()) continue;
    const std::string_view k = listed ? p : p.substr(0, p.find('='));
    if (std::any_of(dropped.begin(), dropped.end(),
                    [&](std::string_view d) { return listed ? k.find(d) != std::string_view::npos : k == d; }))
      continue;
    kept += p;
    kept += '&';
  }
  const auto page_topic = [&](std::int64_t s, std::int64_t e) -> Res<std::string> {
    return prefix + "?" + kept + std::string(keys.start) + "=" + std::to_string(s) + "&" + std::string(keys.end) +
           "=" + std::to_string(e) + std::string(kNormalizedMarker);
  };
  const PagePlan plan{start, end, interval_ms, kPageIntervals * interval_s, !listed && !clamped && one_page};
  co_return co_await paged(topic, plan, page_topic);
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
  runtime::PassedOver own_tally;
  runtime::PassedOver& passed = options.passed_over != nullptr ? *options.passed_over : own_tally;
  const Frame frame = make_frame(kDataPath, std::move(options));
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
