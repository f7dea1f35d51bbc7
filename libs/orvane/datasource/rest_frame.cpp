// The data service's REST request frame: the GET and its retries (the
// waits Retry-After asks for, in seconds or as an HTTP date), and the texts
// of its failures.
#include "orvane/datasource/rest_frame.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iterator>
#include <tuple>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "lx_core/client/loopback_guard.hpp"
#include "lx_core/client/rest/common.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/fmt/escape.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/utils/time.hpp"
#include "orvane/datasource/address.hpp"
#include "orvane/datasource/topic.hpp"

template <>
struct lx_core::serde::Describe<orvane::datasource::DatasourceError> {
  static constexpr std::string_view name = "DatasourceError";
  static constexpr auto fields = std::make_tuple(field<&orvane::datasource::DatasourceError::error>("error"));
};


namespace orvane::datasource {

using lx_core::Error;
using lx_core::Res;
using lx_core::fail;
namespace rest = lx_core::client::rest;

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

namespace detail {

std::string topic_list_json(std::string_view topic) {
  boost::json::array a;
  a.emplace_back(boost::json::string_view(topic.data(), topic.size()));
  return boost::json::serialize(a);
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
  std::int64_t v = 0;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

lx_core::Result<TopicMap, lx_core::serde::JsonError> MapPage::operator()(std::string_view text) const {
  return lx_core::serde::from_str<TopicMap>(text);
}

lx_core::Result<StoredTopicMap, lx_core::serde::JsonError> StoredPage::operator()(std::string_view text) const {
  rows::StoreScope scope(store);
  auto map = lx_core::serde::from_str<std::unordered_map<std::string, std::vector<rows::StoredRow>>>(text);
  if (!map) return lx_core::Err<lx_core::serde::JsonError>{std::move(map).error()};
  StoredTopicMap out;
  for (auto& [key, rows] : *map) {
    auto& ids = out[key];
    ids.reserve(rows.size());
    for (const auto& row : rows) ids.push_back(row.id);
  }
  return out;
}

namespace {

bool valid_header_value(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7F;
  });
}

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

// "429 Too Many Requests": the status with its standard words, or the
// number alone for a status without any.
std::string status_words(std::uint16_t status) {
  std::string out = std::to_string(status);
  if (const auto phrase = lx_core::client::rest::reason_phrase(status); !phrase.empty()) out += " " + std::string(phrase);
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
    // In whole seconds: a date of any year (up to 9999) stays clear of the
    // clock's nanoseconds. The wait rounds up: `at` less the seconds passed.
    const std::int64_t passed = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    const std::int64_t left = *at - passed;
    return std::chrono::seconds(std::clamp<std::int64_t>(left, 0, kLongestRetryAfter.count()));
  }
  std::int64_t secs = 0;
  for (const char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    secs = std::min<std::int64_t>(secs * 10 + (c - '0'), kLongestRetryAfter.count());
  }
  return std::chrono::seconds(secs);
}

constexpr int kMaxRetries = 3;
constexpr std::chrono::milliseconds kFirstRetryPause{200};
constexpr std::chrono::seconds kFirstRateLimitPause{1};
constexpr std::chrono::seconds kMaxRetryAfter{60};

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

void note_answer(const RestFrame& frame, const Params& params, std::size_t rows) {
  auto& most = frame.largest_answer[DatasourceTopicHijacker::recreate_paginateless_topic(asked_topic(params))];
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
std::string failure_text(const RestFrame& frame, const Params& params, const Attempt<Value>& outcome, int attempts,
                         bool one_status, const Waits& waits, const std::string& limit) {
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
  std::string text = "The data service at " + *frame.address + " answered the question for " + topic + " with " +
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
boost::asio::awaitable<Attempt<typename Page::Value>> attempt_once(const RestFrame& frame, rest::HttpSender& sender,
                                                                   const rest::HttpRequest& req,
                                                                   std::chrono::steady_clock::time_point deadline,
                                                                   const Page& read_page) {
  using Outcome = Attempt<typename Page::Value>;
  auto outcome = co_await sender.send(req, deadline);
  if (std::holds_alternative<rest::TimedOut>(outcome)) {
    Outcome o{fail("operation timed out: no answer within the request's time limit of " +
                   lx_core::utils::time::seconds_text(frame.options.request_timeout)),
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
  limits.max_bytes = frame.options.max_body_bytes;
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
  // Otherwise the body says whether the call worked. A 2xx answer is read
  // once, as rows: only one that does not read so is read as an error
  // record (whose "error" is a text, never a topic's rows).
  std::optional<decltype(read_page(text))> read;
  if (success) {
    read.emplace(read_page(text));
    if (*read) co_return Outcome{std::move(*read).value()};
  }
  if (auto e = read_datasource_error(text)) {
    if (e->error == "Unauthorized") {
      Outcome o{fail(refused_key_text(kRestVariable, "\"Unauthorized\""))};
      o.final_text = true;
      co_return o;
    }
    co_return answered(lx_core::fmt::debug_str(e->error), busy);
  }
  if (!read) read.emplace(read_page(text));
  auto& page = *read;
  if (page && busy) co_return answered("its answer holds no error record", true);
  if (page) co_return answered("its answer holds no error record; it starts " + answer_start(text), false);
  co_return answered(unread_answer(text, response.headers.get("content-type"), page.error()), busy);
}

// The GET of `params` at `address`, with the key headers.
rest::HttpRequest get_request(const std::string& address, std::string_view key, std::string_view secret,
                              const Params& params) {
  rest::HttpRequest req;
  req.method = rest::HTTPMethod::GET;
  req.url = address;
  char sep = address.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [name, value] : params) {
    req.url += sep;
    req.url += form_urlencode(name);
    req.url += '=';
    req.url += form_urlencode(value);
    sep = '&';
  }
  req.headers.emplace_back(std::string(kApiKeyHeader), std::string(key));
  req.headers.emplace_back(std::string(kApiSecretHeader), std::string(secret));
  return req;
}

// Why a failure worth another attempt was not tried again: no time was
// left, or its Retry-After (`asked`) asked for too long a wait.
std::string why_not_again(std::chrono::nanoseconds request_timeout, std::optional<std::chrono::seconds> asked,
                          bool past_limit) {
  const std::string request_limit =
      "the request's time limit of " + lx_core::utils::time::seconds_text(request_timeout);
  if (!asked) return "no time was left of " + request_limit;
  return "its Retry-After asked for " + std::string(*asked >= kLongestRetryAfter ? "more than " : "") +
         lx_core::utils::time::seconds_text(*asked) + ", " +
         (past_limit ? "past " + request_limit
                     : "more than the " + lx_core::utils::time::seconds_text(kMaxRetryAfter) +
                           " a question waits for it");
}

}  // namespace

Res<std::shared_ptr<rest::HttpSender>> RestFrame::client() const {
  if (options.make_client) return options.make_client();
  auto c = rest::create_client();
  if (!c) return fail("failed to build the HTTP client");
  return c;
}

template <class Page>
boost::asio::awaitable<Res<typename Page::Value>> RestFrame::send(rest::HttpSender& sender, std::string_view key,
                                                                std::string_view secret, const Params& params,
                                                                Page read_page) const {
  if (!valid_header_value(key)) co_return fail(std::string("invalid header value for ") + std::string(kApiKeyHeader));
  if (!valid_header_value(secret))
    co_return fail(std::string("invalid header value for ") + std::string(kApiSecretHeader));
  if (!address) co_return lx_core::Err<Error>{address.error()};
  const rest::HttpRequest req = get_request(*address, key, secret, params);

  // An address the transport refuses is final: no attempt is made.
  if (auto why = lx_core::client::plain_transport_refusal(req.url)) co_return fail("error sending request: " + *why);
  const auto deadline = std::chrono::steady_clock::now() + options.request_timeout;
  auto pause = kFirstRetryPause;
  Waits waits;
  std::uint16_t first_status = 0;
  bool one_status = true;  // every attempt answered with one status
  for (int attempt = 1;; ++attempt) {
    Attempt<typename Page::Value> outcome = co_await attempt_once(*this, sender, req, deadline, read_page);
    if (outcome.result) {
      note_answer(*this, params, rows_in(*outcome.result));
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
      const std::string limit = outcome.transient && attempt <= kMaxRetries && !outcome.timed_out
                                    ? why_not_again(options.request_timeout, asked, past_limit)
                                    : std::string();
      co_return fail(failure_text(*this, params, outcome, attempt, one_status, waits, limit));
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
Error RestFrame::page_cap_error(std::string_view topic) const {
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

RestFrame make_frame(std::string_view path, RestOptions options) {
  return RestFrame{resolve_rest_address(path), std::move(options), {}};
}

template boost::asio::awaitable<Res<TopicMap>> RestFrame::send<MapPage>(rest::HttpSender&, std::string_view,
                                                                         std::string_view, const Params&,
                                                                         MapPage) const;
template boost::asio::awaitable<Res<StoredTopicMap>> RestFrame::send<StoredPage>(rest::HttpSender&, std::string_view,
                                                                                  std::string_view, const Params&,
                                                                                  StoredPage) const;

}  // namespace detail

}  // namespace orvane::datasource
