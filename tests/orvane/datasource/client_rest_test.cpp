#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <unordered_set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "lx_core/runtime/block_on.hpp"
#include "lx_core/serde/read.hpp"
#include "orvane/datasource/client.hpp"
#include "orvane/datasource/topic.hpp"
#include "orvane/runtime/backtest_data.hpp"
#include "testing/log_capture.hpp"
#include "testing/scripted_sender.hpp"

namespace orvane::datasource {
namespace {

using lx_core::runtime::block_on;
using testing_support::ScriptedReply;
using testing_support::ScriptedSender;
using Query = std::vector<std::pair<std::string, std::string>>;
using Strings = std::vector<std::string>;

constexpr const char* kHost = "http://127.0.0.1:9";

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Path and decoded query of a request address.
std::pair<std::string, Query> split_url(const std::string& url) {
  const auto q = url.find('?');
  Query query;
  if (q != std::string::npos) {
    std::string_view rest(url);
    rest.remove_prefix(q + 1);
    while (!rest.empty()) {
      auto amp = rest.find('&');
      auto part = rest.substr(0, amp);
      auto eq = part.find('=');
      query.emplace_back(percent_decode(part.substr(0, eq)), percent_decode(part.substr(eq + 1)));
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  return {url.substr(0, q), query};
}

// The one topic each data request asks for.
std::string requested_topic(const lx_core::client::rest::HttpRequest& r) {
  auto [path, query] = split_url(r.url);
  EXPECT_EQ(query.size(), 1u);
  EXPECT_EQ(query.at(0).first, "topics");
  const std::string& v = query.at(0).second;
  EXPECT_TRUE(v.size() >= 4 && v.rfind("[\"", 0) == 0 && v.substr(v.size() - 2) == "\"]") << v;
  return v.substr(2, v.size() - 4);
}

// A row with a period [start, end) and a marker value.
std::string row(long long start, long long end, const std::string& v = "x") {
  return "{\"start_time\":\"" + std::to_string(start) + "\",\"end_time\":\"" + std::to_string(end) +
         "\",\"v\":\"" + v + "\"}";
}
std::string page(const std::string& key, const std::vector<std::string>& rows) {
  std::string body = "{\"" + key + "\":[";
  for (std::size_t i = 0; i < rows.size(); ++i) body += (i ? "," : "") + rows[i];
  return body + "]}";
}
Strings values(const Rows& rows) {
  Strings out;
  for (const auto& r : rows) out.push_back(r.at("v"));
  return out;
}

class RestTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("DATASOURCE_RESTFUL_HOST", kHost, 1); }
  void TearDown() override { unsetenv("DATASOURCE_RESTFUL_HOST"); }

  RestOptions options() {
    RestOptions o;
    o.make_client = [this]() -> lx_core::Res<std::shared_ptr<lx_core::client::rest::HttpSender>> {
      ++clients_built;
      return std::shared_ptr<lx_core::client::rest::HttpSender>(sender);
    };
    return o;
  }
  void reply(std::string body, std::uint16_t status = 200) {
    sender->push(ScriptedReply::respond(status, std::move(body)));
  }

  lx_core::Res<TopicMap> candles(const Strings& topics, std::size_t count,
                                 std::optional<lx_core::utils::time::UtcDateTime> end) {
    return block_on(DataSourceClient::retrieve_historical_candles("key", "secret", topics, count, end, options()));
  }
  lx_core::Res<TopicMap> data(const Strings& topics) {
    return block_on(DataSourceClient::retrieve_historical_data(topics, "key", "secret", options()));
  }

  std::shared_ptr<ScriptedSender> sender = std::make_shared<ScriptedSender>();
  int clients_built = 0;
};

lx_core::utils::time::UtcDateTime at_ms(std::int64_t ms) {
  return lx_core::utils::time::UtcDateTime(std::chrono::milliseconds(ms));
}

// --- The request frame -----------------------------------------------------

TEST_F(RestTest, RequestCarriesEncodedQueryAndKeyHeadersInOrder) {
  setenv("DATASOURCE_RESTFUL_HOST", "http://127.0.0.1:9/", 1);
  reply("{}");
  ASSERT_TRUE(candles({"candles-1h-BTC/USDT-bybit|Normalized"}, 5, at_ms(1'704'067'200'000)));
  const auto reqs = sender->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].url,
            "http://127.0.0.1:9/historical_candles_normalized?topics=%5B%22candles-1h-BTC%2FUSDT-bybit%7CNormalized"
            "%22%5D&count=5&start=1704067200000");
  EXPECT_EQ(reqs[0].method, lx_core::client::rest::HTTPMethod::GET);
  EXPECT_EQ(reqs[0].body, nullptr);
  const decltype(reqs[0].headers) headers{{"x-orvane-api-key", "key"}, {"x-orvane-api-secret", "secret"}};
  EXPECT_EQ(reqs[0].headers, headers);
}

TEST_F(RestTest, FormEncodingKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(form_urlencode("aZ09*-._ /\"[]&=?+%|é"), "aZ09*-._+%2F%22%5B%5D%26%3D%3F%2B%25%7C%C3%A9");
  // A topic cannot smuggle a parameter of its own into the query.
  reply("{}");
  ASSERT_TRUE(data({"glassnode|1h|p?a=1&topics=evil"}));
  auto [path, query] = split_url(sender->requests().at(0).url);
  EXPECT_EQ(path, std::string(kHost) + "/historical_data_normalized");
  ASSERT_EQ(query.size(), 1u);
  EXPECT_EQ(query[0].second, "[\"glassnode|1h|p?a=1&topics=evil\"]");
}

TEST_F(RestTest, AnswersBelow500AreReadErrorRecordFirst) {
  struct Case {
    std::uint16_t status;
    const char* body;
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      // A refused key names the service and what it was given.
      {401, R"({"error":"Unauthorized"})",
       R"(The data service at http://127.0.0.1:9, from DATASOURCE_RESTFUL_HOST, refused the key: RuntimeConfig's )"
       R"(api_key and api_secret are not its credentials (it answered "Unauthorized"))"},
      {200, R"({"error":"Unauthorized"})",
       R"(The data service at http://127.0.0.1:9, from DATASOURCE_RESTFUL_HOST, refused the key: RuntimeConfig's )"
       R"(api_key and api_secret are not its credentials (it answered "Unauthorized"))"},
      // Otherwise each names the service, the question's topic, the status
      // and the error record's words, or where and why the answer did not
      // read (an HTML page quoted, bounded, its control characters escaped).
      {200, R"({"error":"a \"q\"\n","code":3})", R"(200 OK: "a \"q\"\n")"},
      {200, R"(["boom"])", R"(200 OK: "boom")"},
      {404, "Not Found", R"(404 Not Found: its answer is not JSON (9 bytes); it starts "Not Found")"},
      {200, R"({"error":1})", "200 OK: its answer stopped reading at byte 10 of 11: invalid type: integer `1`, expected "
                              "a sequence"},
      {200, R"({"t":[{"a":1.5}]})", "200 OK: its answer stopped reading at byte 14 of 17: invalid type: floating "
                                    "point `1.5`, expected a string"},
      {200, R"({"t":[]} x)", "200 OK: its answer stopped reading at byte 10 of 10: trailing characters"},
      {200, R"({"t":[{"a":"1"},{"a")", "200 OK: its answer stops short after 20 bytes: EOF while parsing an object"},
      {200, "", "200 OK: its answer is empty"},
      {200, "\n <!DOCTYPE html>\n<html><head><title>Sign in</title></head><body>\tPlease sign in to go on to the "
            "data</body></html>",
       "200 OK: its answer is an HTML page, not JSON (115 bytes); it starts \"<!DOCTYPE html>\\n<html><head><title>"
       "Sign in</title></head><body>\\tPlease sign in t\"..."},
      {418, "I'm a teapot", R"(418 I'm a teapot: its answer is not JSON (12 bytes); it starts "I'm a teapot")"},
      {299, "x", R"(299: its answer is not JSON (1 byte); it starts "x")"},
      {201, "{}", nullptr},
      // Only a 2xx answers: rows in any other fail by its status.
      {403, "{}", R"(403 Forbidden: its answer holds no error record; it starts "{}")"},
      {404, R"({"glassnode|1h|p?a=1":[]})",
       R"(404 Not Found: its answer holds no error record; it starts "{\"glassnode|1h|p?a=1\":[]}")"},
      {302, R"({"glassnode|1h|p?a=1":[{"start_time":"1","end_time":"2"}]})",
       R"(302 Found: its answer holds no error record; it starts "{\"glassnode|1h|p?a=1\":[{\"start_time\":\"1\",)"
       R"(\"end_time\":\"2\"}]}")"},
  };
  const std::string asked = "The data service at " + std::string(kHost) +
                            "/historical_data_normalized answered the question for glassnode|1h|p?a=1 with ";
  for (const auto& c : cases) {
    reply(c.body, c.status);
    auto r = data({"glassnode|1h|p?a=1"});
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.body;
      EXPECT_EQ(r->at("glassnode|1h|p?a=1"), Rows{});
    } else {
      ASSERT_FALSE(r) << c.body;
      const bool refused = std::string_view(c.error).starts_with("The data service at");
      EXPECT_EQ(r.error().message(), (refused ? "" : asked) + c.error) << c.body;
    }
  }
  // A candle question likewise, its answer empty or of its topic's rows.
  for (const std::string body : {"", "{}", "{\"candles-1m-A/B-bybit\":[]}"}) {
    reply(body, 403);
    auto r = candles({"candles-1m-A/B-bybit"}, 10, std::nullopt);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().message().rfind("The data service at " + std::string(kHost) +
                                            "/historical_candles_normalized answered the question for "
                                            "candles-1m-A/B-bybit with 403 Forbidden: its answer ",
                                        0),
              0u)
        << r.error().message();
  }
}

TEST_F(RestTest, TransientFailuresAreRetriedAFewTimesAndClientErrorsAreNot) {
  using testing_support::ScriptedReply;
  struct Case {
    const char* name;
    std::vector<ScriptedReply> script;
    std::size_t requests;
    const char* error;  // nullptr: success; else a part of the error text
  };
  std::vector<Case> cases;
  cases.push_back({"503 twice, then an answer",
                   {ScriptedReply::respond(503, "busy"), ScriptedReply::respond(503, R"({"error":"busy"})"),
                    ScriptedReply::respond(200, "{}")},
                   3, nullptr});
  cases.push_back({"a dropped connection, then an answer",
                   {ScriptedReply::fail("connection reset", true), ScriptedReply::respond(200, "{}")}, 2, nullptr});
  cases.push_back({"a body cut short, then an answer",
                   {ScriptedReply::body_error(200, "connection reset"), ScriptedReply::respond(200, "{}")}, 2,
                   nullptr});
  cases.push_back({"404 is final", {ScriptedReply::respond(404, R"({"error":"no such topic"})")}, 1,
                   "glassnode|1h|p with 404 Not Found: \"no such topic\""});
  cases.push_back({"every attempt refused",
                   {ScriptedReply::fail("connection refused"), ScriptedReply::fail("connection refused"),
                    ScriptedReply::fail("connection refused"), ScriptedReply::fail("connection refused")},
                   4,
                   "error sending request: connection refused (the question for glassnode|1h|p, tried 4 times, "
                   "waiting 0.2 s, 0.4 s and 0.8 s between them; the data service at http://127.0.0.1:9, from "
                   "DATASOURCE_RESTFUL_HOST; "});
  cases.push_back({"500 to the end",
                   {ScriptedReply::respond(500, "a"), ScriptedReply::respond(500, "b"),
                    ScriptedReply::respond(500, "c"), ScriptedReply::respond(500, R"({"error":"boom"})")},
                   4,
                   "The data service at http://127.0.0.1:9/historical_data_normalized answered the question for "
                   "glassnode|1h|p with 500 Internal Server Error 4 times (waited 0.2 s, 0.4 s and 0.8 s between "
                   "them): \"boom\""});
  // A 429 is asked again after the wait its Retry-After names, else after
  // a second at least.
  const std::vector<std::pair<std::string, std::string>> now{{"Retry-After", "0"}};
  cases.push_back({"429 to the end, asked again at once",
                   {ScriptedReply::respond(429, R"({"error":"Too many requests"})", now),
                    ScriptedReply::respond(429, R"({"error":"Too many requests"})", now),
                    ScriptedReply::respond(429, R"({"error":"Too many requests"})", now),
                    ScriptedReply::respond(429, R"({"error":"Too many requests"})", now)},
                   4,
                   "The data service at http://127.0.0.1:9/historical_data_normalized answered the question for "
                   "glassnode|1h|p with 429 Too Many Requests 4 times (waited 0 s each time, as its Retry-After "
                   "said): \"Too many requests\""});
  cases.push_back({"answers of different ends",
                   {ScriptedReply::respond(503, ""), ScriptedReply::respond(429, "", now),
                    ScriptedReply::body_error(200, "connection reset"), ScriptedReply::respond(502, "<html>")},
                   4,
                   "glassnode|1h|p with 502 Bad Gateway (the last of 4 attempts; waited 0.2 s, 0 s and 0.8 s "
                   "between them): its answer is an HTML page, not JSON (6 bytes); it starts \"<html>\""});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    sender = std::make_shared<ScriptedSender>();
    for (auto& r : c.script) sender->push(std::move(r));
    auto r = data({"glassnode|1h|p"});
    EXPECT_EQ(sender->request_count(), c.requests);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
  }

  // A 429 waits as its Retry-After says (1 s, or until its HTTP date three
  // seconds on, in any of HTTP's three forms: two at least), or a second
  // without one.
  const auto http_date = [](std::chrono::seconds ahead, const char* form = "%a, %d %b %Y %H:%M:%S GMT") {
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + ahead);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[40];
    std::strftime(text, sizeof text, form, &tm);
    std::string out(text);
    // asctime's day of the month is padded with a space, not a zero.
    if (std::string_view(form).starts_with("%a %b") && out[8] == '0') out[8] = ' ';
    return out;
  };
  for (const int form : {0, 1, 2, 3, 4}) {
    SCOPED_TRACE(form);
    std::vector<std::pair<std::string, std::string>> headers;
    if (form == 0) headers.emplace_back("Retry-After", "1");
    if (form == 1) headers.emplace_back("Retry-After", http_date(std::chrono::seconds(3)));
    if (form == 3) headers.emplace_back("Retry-After", http_date(std::chrono::seconds(3), "%A, %d-%b-%y %H:%M:%S GMT"));
    if (form == 4) headers.emplace_back("Retry-After", http_date(std::chrono::seconds(3), "%a %b %d %H:%M:%S %Y"));
    const auto least = std::chrono::seconds(form == 1 || form >= 3 ? 2 : 1);
    sender = std::make_shared<ScriptedSender>();
    sender->push(ScriptedReply::respond(429, "slow down", headers));
    sender->push(ScriptedReply::respond(200, "{}"));
    const auto asked = std::chrono::steady_clock::now();
    auto r = data({"glassnode|1h|p"});
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_EQ(sender->request_count(), 2u);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, least);
  }

  // A Retry-After past the request's time limit, or of more than a minute
  // within it, is not waited for (nor cut short): the question fails at
  // once. An HTTP date a day on asks for 86,400 s (or a second less once the
  // clock passed a second since the date was written).
  const std::string a_day_on = http_date(std::chrono::hours(24));
  const std::string past_two = " s, past the request's time limit of 2 s";
  const auto past_limit_of = [](int seconds) {
    return " s, past the request's time limit of " + std::to_string(seconds) + " s";
  };
  const std::vector<std::tuple<std::string, std::chrono::seconds, Strings>> long_waits{
      {"600", std::chrono::seconds(2), {"600" + past_two}},
      {a_day_on, std::chrono::seconds(2), {"86400" + past_two, "86399" + past_two}},
      {"61", std::chrono::seconds(180), {"61 s, more than the 60 s a question waits for it"}},
      // Delta-seconds of any length: read whole, never wrapped nor dropped.
      {"1234567890123", std::chrono::seconds(180), {"1234567890123" + past_limit_of(180)}},
      {"123456789012345678901234567890", std::chrono::seconds(180),
       {"more than 1000000000000000" + past_limit_of(180)}},
      // Dates past the clock's nanosecond range ask for as long as they say.
      {"Fri, 31 Dec 9999 23:59:59 GMT", std::chrono::seconds(180), {"s, past the request's time limit of 180 s"}},
      {"Fri Dec 31 23:59:59 9999", std::chrono::seconds(180), {"s, past the request's time limit of 180 s"}},
      {"Sat, 01 Jan 2200 00:00:00 GMT", std::chrono::seconds(180), {"s, past the request's time limit of 180 s"}}};
  for (const auto& [value, limit, whys] : long_waits) {
    SCOPED_TRACE(value);
    RestOptions o = options();
    o.request_timeout = limit;
    sender = std::make_shared<ScriptedSender>();
    sender->push(ScriptedReply::respond(429, "", {{"Retry-After", value}}));
    const auto asked = std::chrono::steady_clock::now();
    auto r = block_on(DataSourceClient::retrieve_historical_data({"glassnode|1h|p"}, "k", "s", o));
    ASSERT_FALSE(r);
    const std::string head = "The data service at http://127.0.0.1:9/historical_data_normalized answered the "
                             "question for glassnode|1h|p with 429 Too Many Requests (its Retry-After asked for ";
    if (whys.front().starts_with("s,")) {
      // A date of a far year: its seconds, whatever they are, past the limit.
      const std::string& text = r.error().message();
      ASSERT_EQ(text.rfind(head, 0), 0u) << text;
      const std::string seconds = text.substr(head.size(), text.find(' ', head.size()) - head.size());
      ASSERT_FALSE(seconds.empty()) << text;
      EXPECT_TRUE(std::all_of(seconds.begin(), seconds.end(), [](char c) { return c >= '0' && c <= '9'; })) << text;
      EXPECT_GT(std::stoll(seconds), 100LL * 365 * 86'400) << text;
      EXPECT_EQ(text.substr(head.size() + seconds.size() + 1), whys.front() + "): its answer is empty") << text;
    } else {
      Strings expected;
      for (const auto& why : whys) expected.push_back(head + why + "): its answer is empty");
      EXPECT_NE(std::find(expected.begin(), expected.end(), r.error().message()), expected.end())
          << r.error().message();
    }
    EXPECT_EQ(sender->request_count(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(30));
  }

  // Retries stay within the request's time limit.
  RestOptions o = options();
  o.request_timeout = std::chrono::milliseconds(20);
  sender = std::make_shared<ScriptedSender>();
  sender->push(ScriptedReply::hang());
  auto r = block_on(DataSourceClient::retrieve_historical_data({"glassnode|1h|p"}, "k", "s", o));
  ASSERT_FALSE(r);
  // No answer at all: the failure says where the address came from.
  const std::string set_it = "; set it to the data service's address, such as http://127.0.0.1:8080)";
  const std::string timed_out =
      "operation timed out: no answer within the request's time limit of 0.02 s (the question for glassnode|1h|p; ";
  EXPECT_EQ(r.error().message(), timed_out + "the data service at " + std::string(kHost) +
                                     ", from DATASOURCE_RESTFUL_HOST" + set_it);
  EXPECT_EQ(sender->request_count(), 1u);
  unsetenv("DATASOURCE_RESTFUL_HOST");
  sender = std::make_shared<ScriptedSender>();
  sender->push(ScriptedReply::hang());
  r = block_on(DataSourceClient::retrieve_historical_data({"glassnode|1h|p"}, "k", "s", o));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), timed_out + "the data service's default address " + std::string(kDefaultRestHost) +
                                     ": DATASOURCE_RESTFUL_HOST is not set" + set_it);

  // An address the transport refuses is not tried at all.
  setenv("DATASOURCE_RESTFUL_HOST", "http://127.0.0.1.evil.example:9", 1);
  sender = std::make_shared<ScriptedSender>();
  r = data({"glassnode|1h|p"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("plain http is only used for loopback hosts"), std::string::npos);
  EXPECT_EQ(sender->request_count(), 0u);
}

TEST_F(RestTest, KeysWithControlCharactersAreRefusedBeforeSending) {
  const std::vector<std::string> bads{"a\r\nX-Injected: 1", "a\nb", std::string("a\0b", 3), "\x7f", "\t"};
  for (const auto& bad : bads) {
    auto r = block_on(DataSourceClient::retrieve_historical_data({"glassnode|1h|p"}, bad, "s", options()));
    ASSERT_FALSE(r);
    r = block_on(DataSourceClient::retrieve_historical_data({"glassnode|1h|p"}, "k", bad, options()));
    ASSERT_FALSE(r);
  }
  EXPECT_EQ(sender->request_count(), 0u);
  // Empty values are sent as they are.
  reply("{}");
  ASSERT_TRUE(block_on(DataSourceClient::retrieve_historical_data({"glassnode|1h|p"}, "", "", options())));
  EXPECT_EQ(sender->requests().at(0).headers.at(0).second, "");
}

// A usable value replaces the default (less a trailing slash); an empty one means the
// default; any other is refused with a text that names the variable, its
// value and an example, before anything is sent.
TEST(RestAddress, EnvironmentOverridesTheDefaultOrIsRefusedByName) {
  unsetenv("DATASOURCE_RESTFUL_HOST");
  EXPECT_EQ(*resolve_rest_address("/p"), std::string(kDefaultRestHost) + "/p");
  setenv("DATASOURCE_RESTFUL_HOST", "", 1);
  EXPECT_EQ(*resolve_rest_address("/p"), std::string(kDefaultRestHost) + "/p");
  setenv("DATASOURCE_RESTFUL_HOST", "http://127.0.0.1:8080/base", 1);
  EXPECT_EQ(*resolve_rest_address("/p"), "http://127.0.0.1:8080/base/p");
  // A trailing slash names the same base.
  setenv("DATASOURCE_RESTFUL_HOST", "http://127.0.0.1:8080/", 1);
  EXPECT_EQ(*resolve_rest_address("/p"), "http://127.0.0.1:8080/p");
  setenv("DATASOURCE_RESTFUL_HOST", "http://127.0.0.1:8080/base//", 1);
  EXPECT_EQ(*resolve_rest_address("/p"), "http://127.0.0.1:8080/base/p");
  const std::string example = "; set it to the data service's address, such as http://127.0.0.1:8080";
  for (const auto& [value, why] : std::vector<std::pair<std::string, std::string>>{
           {"127.0.0.1:8080", "expected an address with scheme"},
           {" http://h/ ", "expected an address with scheme"},
           {"ws://127.0.0.1:8080", "the scheme must be http or https"},
           {"http://", "no host"}}) {
    setenv("DATASOURCE_RESTFUL_HOST", value.c_str(), 1);
    auto r = resolve_rest_address("/p");
    ASSERT_FALSE(r) << value;
    EXPECT_EQ(r.error().to_string(),
              "DATASOURCE_RESTFUL_HOST is not a usable base address (" + why + "): \"" + value + "\"" + example);
  }
  unsetenv("DATASOURCE_RESTFUL_HOST");
}

// --- Candles ------------------------------------------------------------------

constexpr std::int64_t kH = 3'600'000;

// `n` one-hour candles, the newest ending at `end`, oldest first.
std::vector<std::string> bars(std::int64_t end, int n) {
  std::vector<std::string> out;
  for (int i = n; i >= 1; --i) out.push_back(row(end - i * kH, end - (i - 1) * kH, std::to_string(end - i * kH)));
  return out;
}

std::vector<std::int64_t> starts(const Rows& rows) {
  std::vector<std::int64_t> out;
  for (const auto& r : rows) out.push_back(std::stoll(r.at("start_time")));
  return out;
}

TEST_F(RestTest, CandlesArePagedBackwardsFromTheOldestCandleSeen) {
  const std::string t = "candles-1h-BTC/USDT-bybit|Normalized";
  const std::int64_t end = 1'704'067'200'000;
  reply(page(t, bars(end, 1000)));
  reply(page(t, bars(end - 1000 * kH, 1000)));
  reply(page(t, bars(end - 2000 * kH, 500)));
  auto r = candles({t}, 2500, at_ms(end + 750));
  ASSERT_TRUE(r) << r.error().message();
  const auto s = starts(r->at(t));
  ASSERT_EQ(s.size(), 2500u);
  EXPECT_EQ(s.front(), end - 2500 * kH);
  EXPECT_EQ(s.back(), end - kH);
  EXPECT_TRUE(std::adjacent_find(s.begin(), s.end(), std::greater_equal<>()) == s.end());
  EXPECT_EQ(clients_built, 3);  // a fresh client for every page

  const auto reqs = sender->requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    auto [path, q] = split_url(reqs[i].url);
    EXPECT_EQ(path, std::string(kHost) + "/historical_candles_normalized");
    const Query want{{"topics", "[\"" + t + "\"]"},
                     {"count", i < 2 ? "1000" : "500"},
                     {"start", std::to_string(end - static_cast<std::int64_t>(i) * 1000 * kH)}};
    EXPECT_EQ(q, want) << i;
  }
  // Nothing asked: nothing sent.
  sender = std::make_shared<ScriptedSender>();
  ASSERT_TRUE(candles({t}, 0, at_ms(end)));
  ASSERT_TRUE(candles({}, 5000, std::nullopt));
  EXPECT_EQ(sender->request_count(), 0u);
}

TEST_F(RestTest, AnEndAfterNowIsClampedAndRepeatedPagesGiveEachCandleOnce) {
  // A service that answers the latest candles whatever it is asked, as one
  // does for a start beyond its clock.
  const std::string t = "candles-1h-BTC/USDT-bybit";
  const auto now = std::chrono::floor<std::chrono::hours>(std::chrono::system_clock::now());
  const std::int64_t last = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  sender->set_default(ScriptedReply::respond(200, page(t, bars(last, 1000))));
  auto r = candles({t}, 7801, at_ms(last + 5 * 24 * kH));
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(r) << r.error().message();
  const auto s = starts(r->at(t));
  ASSERT_EQ(s.size(), 1000u);
  EXPECT_TRUE(std::adjacent_find(s.begin(), s.end(), std::greater_equal<>()) == s.end());
  ASSERT_EQ(sender->request_count(), 2u);
  const std::int64_t first_start = std::stoll(split_url(sender->requests()[0].url).second.at(2).second);
  EXPECT_LE(first_start, std::chrono::duration_cast<std::chrono::milliseconds>(after.time_since_epoch()).count());

  // A page overlapping the one before gives only its older candles.
  sender = std::make_shared<ScriptedSender>();
  const std::int64_t end = 1'704'067'200'000;
  reply(page(t, bars(end, 3)));
  reply(page(t, bars(end - kH, 3)));  // one older candle, two seen
  reply(page(t, {}));
  r = candles({t}, 10, at_ms(end));
  ASSERT_TRUE(r);
  EXPECT_EQ(starts(r->at(t)), (std::vector<std::int64_t>{end - 4 * kH, end - 3 * kH, end - 2 * kH, end - kH}));
  EXPECT_EQ(sender->request_count(), 3u);
}

TEST_F(RestTest, EmptyPagesEndATopicAndRowsAreFiledUnderTheAnswersKey) {
  const std::string t = "candles-1d-ETH/USDT-okx";
  const std::int64_t end = 1'704'067'200'000;
  reply(page(t, {}));
  reply(page("other-key", {row(end - 2, end - 1, "o")}));
  reply(page("other-key", {}));
  auto r = candles({t, "candles-1d-BTC/USDT-okx"}, 2500, at_ms(end));
  ASSERT_TRUE(r);
  EXPECT_EQ(sender->request_count(), 3u);
  EXPECT_EQ(r->count(t), 0u);
  EXPECT_EQ(values(r->at("other-key")), Strings{"o"});

  // A later topic answered under the same key goes in front.
  sender = std::make_shared<ScriptedSender>();
  const std::string key = "candles-1h-BTC/USDT-bybit";
  reply(page(key, {row(end - 2, end - 1, "first")}));
  reply(page(key, {}));
  reply(page(key, {row(end - 4, end - 3, "second")}));
  reply(page(key, {}));
  r = candles({key + "|Normalized", key + "|Normalized"}, 10, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(values(r->at(key)), (Strings{"second", "first"}));
  // Without an end time every topic starts from the same instant.
  const auto reqs = sender->requests();
  EXPECT_EQ(split_url(reqs[0].url).second.at(2), split_url(reqs[2].url).second.at(2));

  // A candle without a start time cannot be placed.
  sender = std::make_shared<ScriptedSender>();
  reply(page(key, {R"({"end_time":"1"})"}));
  r = candles({key}, 10, at_ms(end));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "A candle of topic " + key + " has no integer start_time");
}

TEST_F(RestTest, CandlePagesAreReadStraightIntoAStoreWithTheMapReadersErrors) {
  const std::string t = "candles-1h-BTC/USDT-bybit";
  const std::int64_t end = 1'704'067'200'000;
  // A start given twice in one page keeps its first row; a later page adds
  // only older rows.
  auto store = std::make_shared<rows::RowStore>();
  reply(page(t, {row(end - 2 * kH, end - kH, "b"), row(end - kH, end, "c"), row(end - 2 * kH, end - kH, "dup")}));
  reply(page(t, {row(end - 3 * kH, end - 2 * kH, "a"), row(end - kH, end, "seen")}));
  reply(page(t, {}));
  auto r = block_on(DataSourceClient::retrieve_historical_candles(store, "key", "secret", {t}, 10, at_ms(end),
                                                                  options()));
  ASSERT_TRUE(r) << r.error().message();
  Strings got;
  for (const auto id : r->at(t)) got.push_back(std::string(*store->view(id).find("v")));
  EXPECT_EQ(got, (Strings{"a", "b", "c"}));

  // Malformed pages fail as a map of plain rows would.
  const char* bodies[] = {
      R"({"t":[{"start_time":1}]})",
      R"({"t":[{"start_time":"1"},5]})",
      R"({"t":{"start_time":"1"}})",
      R"({"t":[{"start_time":"1","v":null}]})",
      R"({"t":[{"start_time":"1")",
      R"([{"t":[]}])",
  };
  for (const char* body : bodies) {
    const auto want = lx_core::serde::from_str<TopicMap>(body);
    ASSERT_FALSE(want) << body;
    reply(body);
    auto bad = block_on(DataSourceClient::retrieve_historical_candles(store, "key", "secret", {t}, 10, at_ms(end),
                                                                      options()));
    ASSERT_FALSE(bad) << body;
    const std::string& text = bad.error().message();
    EXPECT_EQ(text.rfind("The data service at " + std::string(kHost) + "/historical_candles_normalized answered the "
                         "question for " + t + " with 200 OK: its answer ", 0), 0u) << text;
    EXPECT_NE(text.find(": " + want.error().message), std::string::npos) << text;
  }
}

// Answers of random bytes, a page cut at random points and random
// Retry-After values: each failure names the question and the status, is
// one bounded line, and a 429 is asked again only as its Retry-After allows.
TEST_F(RestTest, RandomAnswersAndRetryAftersFailReadably) {
  std::mt19937_64 rng(4242);
  const std::string whole = page("glassnode|1h|p", {row(0, 3'600'000), row(3'600'000, 7'200'000)});
  const std::string asked = "The data service at " + std::string(kHost) +
                            "/historical_data_normalized answered the question for glassnode|1h|p with ";
  for (int i = 0; i < 300; ++i) {
    std::string body;
    if (i % 2 == 0) {
      body = whole.substr(0, rng() % whole.size());
    } else {
      body.resize(rng() % 400);
      for (char& c : body) c = static_cast<char>(rng() % 256);
    }
    reply(body);
    auto r = data({"glassnode|1h|p"});
    if (r) continue;  // random bytes may read as an empty map
    const std::string& text = r.error().message();
    EXPECT_EQ(text.rfind(asked + "200 OK: ", 0), 0u) << text;
    EXPECT_LT(text.size(), asked.size() + 400) << text;
    EXPECT_TRUE(std::none_of(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r' || c == '\0'; }))
        << text;
  }

  // Under a time limit of half a second a 429 is asked again only when its
  // Retry-After reads as 0 s: any other wait (a second at least without
  // one that reads) would pass the limit.
  RestOptions o = options();
  o.request_timeout = std::chrono::milliseconds(500);
  const std::string forms[] = {"0", "00", "1", "120", "99999999999999", "-1", " 0", "0.5", "Wed, 21 Oct 2015 07:28:00 GMT",
                               ""};
  for (int i = 0; i < 40; ++i) {
    const std::string value = i < 10 ? forms[i] : std::to_string(rng() % 3) + (rng() % 2 ? "" : "x");
    sender = std::make_shared<ScriptedSender>();
    sender->set_default(ScriptedReply::respond(429, "{}", {{"Retry-After", value}}));
    auto r = block_on(DataSourceClient::retrieve_historical_data({"glassnode|1h|p"}, "k", "s", o));
    ASSERT_FALSE(r) << value;
    // A date gone by asks for no wait.
    const bool now = (!value.empty() && value.find_first_not_of('0') == std::string::npos) || value.find("2015") != std::string::npos;
    EXPECT_EQ(sender->request_count(), now ? 4u : 1u) << value;
    EXPECT_EQ(r.error().message().rfind(asked + "429 Too Many Requests", 0), 0u) << r.error().message();
  }
}

// Every failure names its status with its standard words, or the number
// alone for a status without any.
TEST_F(RestTest, EveryStatusIsToldWithItsWords) {
  const std::vector<std::pair<std::uint16_t, std::string>> cases{
      {300, "300 Multiple Choices"}, {302, "302 Found"},          {304, "304 Not Modified"},
      {308, "308 Permanent Redirect"}, {402, "402 Payment Required"}, {421, "421 Misdirected Request"},
      {431, "431 Request Header Fields Too Large"}, {207, "207 Multi-Status"}, {419, "419"},
  };
  for (const auto& [status, told] : cases) {
    SCOPED_TRACE(status);
    sender = std::make_shared<ScriptedSender>();
    sender->set_default(ScriptedReply::respond(status, R"({"error":"no"})"));
    auto r = block_on(DataSourceClient::retrieve_historical_data({"glassnode|1h|p"}, "k", "s", options()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "The data service at " + std::string(kHost) +
                                       "/historical_data_normalized answered the question for glassnode|1h|p with " +
                                       told + ": \"no\"");
  }
}

TEST_F(RestTest, CandleFailuresDropEverything) {
  auto bad = candles({"candles-8h-BTC/USDT-bybit"}, 10, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Invalid interval \"8h\" in topic: candles-8h-BTC/USDT-bybit");
  EXPECT_EQ(sender->request_count(), 0u);

  reply(page("a", {row(0, 1)}));
  reply(page("a", {}));
  reply(R"({"error":"no such pair"})", 404);
  auto r = candles({"candles-1m-A/B-bybit", "candles-1m-C/D-bybit"}, 10, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "The data service at " + std::string(kHost) +
                                     "/historical_candles_normalized answered the question for candles-1m-C/D-bybit "
                                     "with 404 Not Found: \"no such pair\"");
  EXPECT_EQ(sender->request_count(), 3u);
}

// --- Coinglass ------------------------------------------------------------------

constexpr std::int64_t S = 1'700'000'000;

auto hour(std::int64_t s, const std::string& v) { return row(s * 1000, (s + 3600) * 1000, v); }

// Pages run from the window's end back to its start, 1,000 intervals each,
// each ending where the first row of the page before ends (the pages share
// that row, taken once); a page without rows is a gap, the next reaching an
// interval into it. The rows come out oldest first.
TEST_F(RestTest, CoinglassPagesFromTheEndAndComesOutOldestFirst) {
  const std::int64_t E = S + 2500 * 3600;
  const std::int64_t L = E - 3'600'000;  // the first page's start
  const std::string t = "coinglass|1h|futures/openInterest/ohlc-history?exchange=Binance&interval=1h&limit=900&startTime=" +
                        std::to_string(S) + "&endTime=" + std::to_string(E) + "|Normalized";
  reply(page("k", {hour(L, "first page's oldest"), hour(E - 7200, "second newest"), hour(E - 3600, "newest")}));
  reply(page("k", {}));
  reply(page("k", {hour(S, "oldest"), hour(S + 501 * 3600, "last before the gap")}));
  auto r = data({t});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(values(r->at(t)),
            (Strings{"oldest", "last before the gap", "first page's oldest", "second newest", "newest"}));
  EXPECT_EQ(clients_built, 1);
  const std::string prefix = "coinglass|1h|futures/openInterest/ohlc-history?exchange=Binance&interval=1h&limit=900&";
  auto window = [&](std::int64_t s, std::int64_t e) {
    return prefix + "startTime=" + std::to_string(s) + "&endTime=" + std::to_string(e) + "|Normalized";
  };
  const auto reqs = sender->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(requested_topic(reqs[0]), window(L, E));
  EXPECT_EQ(requested_topic(reqs[1]), window(L + 3600 - 3'600'000, L + 3600));
  EXPECT_EQ(requested_topic(reqs[2]), window(S, L + 7200 - 3'600'000));
}

// A window whose end is off the series' hours: each page after the first
// ends where the first row of the page before ends, so the row across the
// start of the page before (which neither window held whole) is in the next
// page.
TEST_F(RestTest, CoinglassPagesEndWhereTheFirstRowOfThePageBeforeEnds) {
  const std::int64_t E = S + 2500 * 3600 + 1800;
  const std::int64_t A = E - 3'600'000 + 1800;  // the first hour the first page holds whole
  const std::int64_t B = A + 3600 - 3'600'000;  // the first the second page holds whole
  reply(page("k", {hour(A, "first page's oldest"), hour(E - 5400, "newest")}));
  reply(page("k", {hour(B, "second page's oldest"), hour(A - 3600, "across the first page's start")}));
  reply(page("k", {hour(S, "oldest")}));
  const std::string prefix = "coinglass|1h|futures/openInterest/ohlc-history?interval=1h&";
  auto window = [&](std::int64_t s, std::int64_t e) {
    return prefix + "startTime=" + std::to_string(s) + "&endTime=" + std::to_string(e) + "|Normalized";
  };
  auto r = data({window(S, E)});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(values(r->at(window(S, E))), (Strings{"oldest", "second page's oldest", "across the first page's start",
                                                 "first page's oldest", "newest"}));
  const auto reqs = sender->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(requested_topic(reqs[0]), window(E - 3'600'000, E));
  EXPECT_EQ(requested_topic(reqs[1]), window(B, A + 3600));
  EXPECT_EQ(requested_topic(reqs[2]), window(S, B + 3600));  // the 503 hours left
}

TEST_F(RestTest, CoinglassShortWindowsTakeOneRequest) {
  auto topic = [](const std::string& path, const std::string& query) {
    return "coinglass|1h|" + path + "?" + query + "|Normalized";
  };
  const std::string s = std::to_string(S), e1 = std::to_string(S + 3600), e1000 = std::to_string(S + 1000 * 3600);
  struct Case {
    std::string in;
    Strings sent;
  };
  const Case cases[] = {
      // One interval: "limit" goes, the window stands last.
      {topic("futures/openInterest/ohlc-history",
             "limit=500&exchange=Binance&interval=1h&startTime=" + s + "&endTime=" + e1),
       {topic("futures/openInterest/ohlc-history", "exchange=Binance&interval=1h&startTime=" + s + "&endTime=" + e1)}},
      // Exactly 1000 intervals.
      {topic("futures/liquidation/history", "interval=1h&limit=5&startTime=" + s + "&endTime=" + e1000),
       {topic("futures/liquidation/history", "interval=1h&startTime=" + s + "&endTime=" + e1000)}},
      // End before start.
      {topic("futures/liquidation/history", "interval=1h&startTime=" + e1 + "&endTime=" + s),
       {topic("futures/liquidation/history", "interval=1h&startTime=" + e1 + "&endTime=" + s)}},
      // No interval parameter: 1000 intervals of the topic's own (1h).
      {topic("futures/liquidation/history", "startTime=" + s + "&endTime=" + e1000),
       {topic("futures/liquidation/history", "startTime=" + s + "&endTime=" + e1000)}},
      // Another path, or glassnode, no longer than a page: sent unchanged.
      {topic("futures/basis/history", "limit=5&startTime=" + s + "&endTime=" + e1000),
       {topic("futures/basis/history", "limit=5&startTime=" + s + "&endTime=" + e1000)}},
      {"glassnode|1h|p?s=" + s + "&a=BTC&i=1h&u=" + e1000 + "|Normalized",
       {"glassnode|1h|p?s=" + s + "&a=BTC&i=1h&u=" + e1000 + "|Normalized"}},
      // Without its window: sent unchanged however long its interval.
      {"glassnode|1m|p?a=BTC&i=1m&limit=5|Normalized", {"glassnode|1m|p?a=BTC&i=1m&limit=5|Normalized"}},
  };
  for (const auto& c : cases) {
    sender = std::make_shared<ScriptedSender>();
    sender->set_default(ScriptedReply::respond(200, "{}"));
    auto r = data({c.in});
    ASSERT_TRUE(r) << c.in;
    Strings sent;
    for (const auto& req : sender->requests()) sent.push_back(requested_topic(req));
    EXPECT_EQ(sent, c.sent) << c.in;
  }
}

TEST_F(RestTest, CoinglassPagingEdges) {
  const std::string s = std::to_string(S);
  // 1001 intervals: a full page keeping "limit", then the interval left,
  // reaching an interval into the first page.
  const std::string t = "coinglass|1h|futures/fundingRate/ohlc-history?limit=7&interval=1h&startTime=" + s +
                        "&endTime=" + std::to_string(S + 1001 * 3600) + "|Normalized";
  sender->set_default(ScriptedReply::respond(200, page("k", {})));
  ASSERT_TRUE(data({t}));
  auto reqs = sender->requests();
  ASSERT_EQ(reqs.size(), 2u);
  const std::int64_t E = S + 1001 * 3600;
  const std::string p = "coinglass|1h|futures/fundingRate/ohlc-history?limit=7&interval=1h&";
  EXPECT_EQ(requested_topic(reqs[0]),
            p + "startTime=" + std::to_string(E - 3'600'000) + "&endTime=" + std::to_string(E) + "|Normalized");
  EXPECT_EQ(requested_topic(reqs[1]), p + "startTime=" + std::to_string(E - 3'600'000 - 3600) +
                                          "&endTime=" + std::to_string(E - 3'600'000 + 3600) + "|Normalized");

  // An empty row list is a gap, not the series' end: the next page reaches
  // one interval into it, the window's start is reached; the topic is in
  // the result however few rows it has.
  sender = std::make_shared<ScriptedSender>();
  sender->set_default(ScriptedReply::respond(200, page("k", {})));
  auto r = data({t});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at(t), Rows{});
  reqs = sender->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(requested_topic(reqs[1]), p + "startTime=" + s + "&endTime=" + std::to_string(S + 2 * 3600) +
                                          "|Normalized");

  // A window value that is not an integer.
  auto bad = data({"coinglass|1h|futures/liquidation/history?interval=1h&startTime=abc&endTime=1|Normalized"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Parameter startTime of topic coinglass|1h|futures/liquidation/history?interval=1h&"
                                   "startTime=abc&endTime=1 is not an integer count of seconds: \"abc\"");
  // A service repeating one page of a row outside the question whatever it
  // is asked: the paging ends at its first answer, the row kept.
  sender = std::make_shared<ScriptedSender>();
  sender->set_default(ScriptedReply::respond(200, page("k", {row(0, 1)})));
  const std::string repeated = "coinglass|1h|futures/liquidation/history?interval=1h&startTime=" + s +
                               "&endTime=" + std::to_string(S + 4500 * 3600) + "|Normalized";
  auto again = data({repeated});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->at(repeated).size(), 1u);
  EXPECT_EQ(sender->request_count(), 1u);
  // An empty page whatever is asked: the pages step back a page at a time
  // to the window's start.
  sender = std::make_shared<ScriptedSender>();
  sender->set_default(ScriptedReply::respond(200, page("k", {})));
  ASSERT_TRUE(data({repeated}));
  EXPECT_EQ(sender->request_count(), 5u);
  // A window more pages long than a topic may cost is refused before any
  // request.
  sender = std::make_shared<ScriptedSender>();
  const std::string huge =
      "coinglass|1m|futures/liquidation/history?interval=1m&startTime=0&endTime=9000000000000|Normalized";
  auto refused = data({huge});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Gave up on topic " + huge + ": its window needs more than 10000 page requests of 1000 intervals each");
  EXPECT_EQ(sender->request_count(), 0u);
}

// A data service holding one series' rows (start, end in ms), kept in order
// of start time as listed: a page holds the latest by start (of rows of one
// start, the later listed) of the rows that start at or after its window's
// start (startTime, s or from) and end by its end (endTime, u or to),
// `limit` at most and never more than its cap (a question by count has no
// start). A row listed as broken is
// sent with a start_time that is no integer. A row is named by its span
// ("start:end"), an exact twin of a row listed before it by its span and
// "#" with how many came before ("start:end#1"). It records the windows
// asked, in seconds. With `with_previous` every answer also holds the rows
// of the answer before it, after its own.
using Span = std::pair<std::int64_t, std::int64_t>;
std::string span_name(const Span& r) { return std::to_string(r.first) + ":" + std::to_string(r.second); }

class SeriesService final : public lx_core::client::rest::HttpSender {
 public:
  explicit SeriesService(std::vector<Span> rows, std::size_t cap = 100'000, std::set<Span> broken = {},
                         bool with_previous = false)
      : rows_(std::move(rows)), cap_(cap), broken_(std::move(broken)), with_previous_(with_previous) {
    std::stable_sort(rows_.begin(), rows_.end(), [](const Span& a, const Span& b) { return a.first < b.first; });
    std::map<Span, int> listed;
    for (const auto& r : rows_) {
      const int before = listed[r]++;
      names_.push_back(span_name(r) + (before > 0 ? "#" + std::to_string(before) : ""));
    }
  }

  boost::asio::awaitable<lx_core::client::rest::SendOutcome> send(lx_core::client::rest::HttpRequest request,
                                                                  lx_core::client::rest::SteadyTime) override {
    const std::string topic = requested_topic(request);
    auto param = [&](const std::string& key) -> std::optional<std::string> {
      for (const char before : {'?', '&'}) {
        const auto at = topic.find(before + key + "=");
        if (at == std::string::npos) continue;
        const auto from = at + key.size() + 2;
        return topic.substr(from, topic.find_first_of("&|", from) - from);
      }
      return std::nullopt;
    };
    auto seconds = [&](const std::string& key) { return std::stoll(param(key).value()) * 1000; };
    auto compact = [&](const std::string& key) {
      return DatasourceTopicHijacker::cryptoquant_timestamp_millis(param(key).value());
    };
    const std::string provider = topic.substr(0, topic.find('|'));
    // A cryptoquant question by count has no "from".
    const std::int64_t lo = provider == "glassnode"     ? seconds("s")
                            : provider == "cryptoquant" ? (param("from") ? compact("from")
                                                                         : std::numeric_limits<std::int64_t>::min())
                                                        : seconds("startTime");
    const std::int64_t hi = provider == "glassnode"     ? seconds("u")
                            : provider == "cryptoquant" ? compact("to")
                                                        : seconds("endTime");
    asked.emplace_back(lo / 1000, hi / 1000);
    const auto limit = std::min<std::size_t>(param("limit") ? std::stoull(*param("limit")) : 100'000, cap_);
    // Back from the last row starting by the window's end.
    std::vector<std::string> picked;
    auto it = std::upper_bound(rows_.begin(), rows_.end(), hi, [](std::int64_t v, const Span& r) { return v < r.first; });
    while (it != rows_.begin() && picked.size() < limit) {
      --it;
      if (it->first < lo) break;
      if (it->second > hi) continue;
      std::string text = row(it->first, it->second, names_[static_cast<std::size_t>(it - rows_.begin())]);
      if (broken_.contains(*it)) text.replace(text.find(std::to_string(it->first)), std::to_string(it->first).size(), "x");
      picked.push_back(std::move(text));
    }
    std::reverse(picked.begin(), picked.end());
    if (with_previous_) {
      std::vector<std::string> own = picked;
      picked.insert(picked.end(), previous_.begin(), previous_.end());
      previous_ = std::move(own);
    }
    lx_core::client::rest::HttpResponse r;
    r.status = 200;
    r.body = lx_core::client::rest::make_memory_body(page("k", picked));
    co_return lx_core::client::rest::SendOutcome{std::move(r)};
  }
  std::string debug() const override { return "SeriesService"; }

  std::vector<std::pair<std::int64_t, std::int64_t>> asked;

 private:
  std::vector<Span> rows_;
  std::vector<std::string> names_;
  std::size_t cap_;
  std::set<Span> broken_;
  bool with_previous_;
  std::vector<std::string> previous_;
};

// The series' topic: a listed coinglass path, another coinglass path with
// an interval parameter, a coinglass path without one, a glassnode metric,
// a cryptoquant series by window with its interval and one of blocks.
enum class Series { Listed, Coinglass, CoinglassBare, Glassnode, Cryptoquant, Block };
constexpr Series kAllSeries[] = {Series::Listed,    Series::Coinglass,   Series::CoinglassBare,
                                 Series::Glassnode, Series::Cryptoquant, Series::Block};

std::string compact_utc(std::int64_t seconds) {
  const std::time_t t = seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &tm);
  return text;
}

std::string series_topic(Series series, std::int64_t bar, std::int64_t start_ms, std::int64_t end_ms,
                         std::optional<int> limit) {
  const std::string interval = bar == 60'000 ? "1m" : bar == 300'000 ? "5m" : bar == 86'400'000 ? "1d" : "1h";
  const std::string lim = limit ? "&limit=" + std::to_string(*limit) : "";
  const std::string from = std::to_string(start_ms / 1000), to = std::to_string(end_ms / 1000);
  const std::string cg_window = "&startTime=" + from + "&endTime=" + to + "|Normalized";
  const std::string cq_window = "&from=" + compact_utc(start_ms / 1000) + "&to=" + compact_utc(end_ms / 1000) +
                                (limit ? lim : "&limit=100000") + "|Normalized";
  switch (series) {
    case Series::Listed:
      return "coinglass|" + interval + "|futures/openInterest/ohlc-history?interval=" + interval + lim + cg_window;
    case Series::Coinglass:
      return "coinglass|" + interval + "|futures/oi?interval=" + interval + lim + cg_window;
    case Series::CoinglassBare:
      return "coinglass|" + interval + "|futures/fundingRate/history?symbol=ETH" + lim + cg_window;
    case Series::Glassnode:
      return "glassnode|" + interval + "|market/price_usd_close?a=BTC&i=" + interval + lim + "&s=" + from + "&u=" + to +
             "|Normalized";
    case Series::Cryptoquant:
      return "cryptoquant|" + interval + "|btc/market-data/price-ohlcv?window=" +
             (bar == 60'000 ? "min" : bar == 300'000 ? "5m" : bar == 86'400'000 ? "day" : "hour") + cq_window;
    case Series::Block:
      return "cryptoquant|" + interval + "|btc/network-data/blockreward?window=block" + cq_window;
  }
  return {};
}

// What the paging gives of `rows` in the window [start_ms, end_ms] of a
// series of `bar` ms: the window's rows given ("start:end"), in the order
// given, and those it holds, one per start time (the one that ends first),
// in order of start time; whether every row given starts after the one
// before; the pages asked and whether each spans 1000 intervals and one more
// at most (a cryptoquant page reaches back to the window's start).
struct Paged {
  Strings taken;
  Strings expected;
  bool in_order = true;
  std::size_t pages = 0;
  bool pages_in_span = true;
};
Paged page_window(const std::vector<Span>& rows, std::int64_t bar, std::int64_t start_ms, std::int64_t end_ms,
                  std::optional<int> limit = std::nullopt, Series series = Series::Listed,
                  std::size_t cap = 100'000, const std::set<Span>& broken = {}, bool with_previous = false,
                  SeriesNotes* notes = nullptr) {
  auto service = std::make_shared<SeriesService>(rows, cap, broken, with_previous);
  RestOptions o;
  o.make_client = [service]() -> lx_core::Res<std::shared_ptr<lx_core::client::rest::HttpSender>> {
    return std::shared_ptr<lx_core::client::rest::HttpSender>(service);
  };
  const std::string topic = series_topic(series, bar, start_ms, end_ms, limit);
  auto r = block_on(DataSourceClient::retrieve_historical_data({topic}, "key", "secret", o, notes));
  Paged out;
  EXPECT_TRUE(r) << topic << ": " << r.error().message();
  if (!r) return out;
  auto inside = [&](std::int64_t s, std::int64_t e) { return s >= start_ms && e <= end_ms; };
  std::optional<std::int64_t> last_start;
  for (const auto& got : r->at(topic)) {
    const Span span{std::stoll(got.at("start_time")), std::stoll(got.at("end_time"))};
    out.in_order &= !last_start || span.first > *last_start;
    last_start = span.first;
    if (inside(span.first, span.second)) out.taken.push_back(got.at("v"));
  }
  std::map<std::int64_t, std::int64_t> first_end;
  for (const auto& [s, e] : rows) {
    if (!inside(s, e) || broken.contains({s, e})) continue;
    auto [at, added] = first_end.emplace(s, e);
    if (!added) at->second = std::min(at->second, e);
  }
  for (const auto& span : first_end) out.expected.push_back(span_name(span));
  out.pages = service->asked.size();
  const bool by_to = series == Series::Cryptoquant || series == Series::Block;
  for (const auto& [lo, hi] : service->asked) out.pages_in_span &= by_to || hi - lo <= 1001 * bar / 1000;
  return out;
}

// Rows of three stretches parted by gaps of `gap` intervals: at 0..9, at
// 10 + gap .. 19 + gap and at 20 + 2 gap .. 24 + 2 gap intervals from S.
// Windows ending after the last stretch, in the second, in the gap after
// the first (half an interval past where a page would hold the row before
// the gap whole), from before the first row or half an interval into it:
// every row of the window, however many empty pages lie between, on every
// kind of series.
TEST(CoinglassGaps, EveryRowOfTheWindowIsTakenWhateverGapsLieBetween) {
  constexpr std::int64_t kS = S * 1000;
  for (const Series series : kAllSeries) {
    for (const std::int64_t bar : {60'000LL, 300'000LL, 3'600'000LL}) {
      for (const std::int64_t gap : {990LL, 1001LL, 3000LL}) {
        std::vector<Span> rows;
        auto stretch = [&](std::int64_t from, std::int64_t n) {
          for (std::int64_t i = from; i < from + n; ++i) rows.emplace_back(kS + i * bar, kS + (i + 1) * bar);
        };
        stretch(0, 10);
        stretch(10 + gap, 10);
        stretch(20 + 2 * gap, 5);
        for (const std::int64_t start : {kS - 30 * bar, kS + bar / 2}) {
          for (const std::int64_t end :
               {kS + (25 + 2 * gap) * bar, kS + (15 + gap) * bar, kS + 10 * bar - bar / 2 + 1000 * bar}) {
            const auto paged = page_window(rows, bar, start, end, std::nullopt, series);
            const std::string which = series_topic(series, bar, start, end, std::nullopt) + ", gap " +
                                      std::to_string(gap);
            EXPECT_FALSE(paged.expected.empty()) << which;
            EXPECT_EQ(paged.taken, paged.expected) << which;
            EXPECT_TRUE(paged.in_order) << which;
            EXPECT_TRUE(paged.pages_in_span) << which;
          }
        }
      }
    }
  }
}

// Random series of every kind (holes of any length; rows off the grid,
// shorter than the interval or up to three long, overlapping; rows sharing a
// start or an end) and random windows, on and off the grid, under random
// caps from one row up and a page limit the service keeps to: every row of
// the window taken, once. Row ends never fall as starts rise (the service
// cuts by start, so a row ending after a later-starting one could hide
// behind it), rows sharing an end are never more than the cap (the one
// starting first then never fits in an answer), and no twin starts within
// the window's first interval (a page holding a row there is not taken for
// cut). Under caps of five rows and more a few rows come with a start_time
// that is no integer: those are skipped, the rest taken.
TEST(CoinglassGaps, RandomSeriesGiveEveryRowOfTheirWindow) {
  std::mt19937_64 rng(1106);
  auto below = [&](std::int64_t n) { return static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(n)); };
  constexpr std::int64_t kS = S * 1000;
  for (int round = 0; round < 300; ++round) {
    const std::int64_t bar = std::array<std::int64_t, 3>{60'000, 300'000, 3'600'000}[below(3)];
    const std::size_t cap = std::array<std::size_t, 5>{1, 5, static_cast<std::size_t>(2 + below(2000)), 100'000,
                                                       100'000}[below(5)];
    const std::int64_t length = cap == 1 ? 1500 : 12'000;  // intervals; one row a page is slow
    const std::int64_t start = kS + below(length - 1000) * bar - (below(2) ? below(bar / 1000) * 1000 : 0);
    const std::int64_t end = start + (1 + below(5000)) * bar + (below(2) ? below(bar / 1000) * 1000 : 0);
    std::vector<Span> rows;
    std::int64_t last_end = 0;
    for (std::int64_t i = 0; i < length;) {
      const std::int64_t roll = below(100);
      const std::int64_t at = kS + i * bar;
      if (below(200) == 0) {
        i += 1 + below(3000);  // a gap up to three pages long
        continue;
      }
      Span r{at, at + bar};
      if (roll < 8) {
        r.first = at + below(bar / 1000) * 1000;  // off the grid, shorter
        r.second = r.first + 1000 + below(bar / 1000) * 1000;
      } else if (roll < 14) {
        r.second = at + (2 + below(2)) * bar;  // overlapping the next
      }
      if (roll >= 14 && roll < 17 && !rows.empty() && (rows.back().first < start || rows.back().first >= start + bar)) {
        r.first = rows.back().first;  // a twin of the row before, ending later
        r.second = std::max(r.second, rows.back().second + 1000);
      }
      if (roll >= 17 && roll < 20 && cap > 1 && !rows.empty() && rows.back().second > r.first)
        r.second = rows.back().second;  // sharing the end of the row before
      r.second = std::max(r.second, last_end + (cap > 1 && r.second == last_end ? 0 : 1000));
      if (rows.size() >= 2 && r.second == last_end && rows[rows.size() - 2].second == last_end) r.second += 1000;
      last_end = r.second;
      rows.push_back(r);
      ++i;
    }
    const auto series = kAllSeries[below(6)];
    // A limit below a page on a listed path.
    const std::optional<int> limit =
        series == Series::Listed && below(4) == 0 ? std::optional<int>(200 + below(800)) : std::nullopt;
    std::set<Span> broken;
    for (const auto& r : rows) {
      if (cap >= 5 && below(300) == 0) broken.insert(r);
    }
    const auto paged = page_window(rows, bar, start, end, limit, series, cap, broken);
    const std::string which = "round " + std::to_string(round) + ", cap " + std::to_string(cap) + ": " +
                              series_topic(series, bar, start, end, limit);
    EXPECT_EQ(paged.taken, paged.expected) << which;
    EXPECT_TRUE(paged.in_order) << which;
    EXPECT_TRUE(paged.pages_in_span) << which;
  }
}

// A service whose every answer also holds the rows of the answer before it,
// under small caps, on every kind of series with holes and rows of three
// intervals: some of those rows answer the question (they overlap it), so
// an answer may hold more rows that answer it than the cap lets its own be,
// and a later answer the cap cut holds fewer. Every row of the window is
// taken, and the paging is not noted as answered.
TEST(SeriesCap, AnswersThatAlsoHoldThePreviousAnswersRowsGiveEveryRow) {
  constexpr std::int64_t kS = S * 1000;
  for (const Series series : kAllSeries) {
    for (const std::int64_t bar : {60'000LL, 3'600'000LL}) {
      for (const std::size_t cap : {3u, 7u, 50u}) {
        std::vector<Span> rows;
        for (std::int64_t i = -30; i < 260; ++i) {
          if (i % 7 == 3 || (i >= 120 && i < 150)) continue;  // holes, and a gap of 30 intervals
          // Now and then a row of three intervals, across the next two.
          rows.emplace_back(kS + i * bar, kS + (i + (i % 23 == 5 ? 3 : 1)) * bar);
        }
        SeriesNotes notes;
        const auto paged = page_window(rows, bar, kS, kS + 250 * bar, std::nullopt, series, cap, {}, true, &notes);
        const std::string topic = series_topic(series, bar, kS, kS + 250 * bar, std::nullopt);
        const std::string which = topic + ", cap " + std::to_string(cap);
        EXPECT_EQ(paged.taken, paged.expected) << which;
        EXPECT_TRUE(paged.in_order) << which;
        EXPECT_TRUE(notes.cut_short.contains(topic)) << which;
        EXPECT_FALSE(notes.whole.contains(topic)) << which;
      }
    }
  }
}

// A service answering the latest rows of a window up to its cap, of every
// kind of series (a coinglass path without an interval parameter paged by
// the interval its topic names), with windows of 30 to 3,000 intervals, on
// the series' grid or half an interval off it: every row of the window,
// once, whatever the cap, with rows two intervals long starting every
// interval, rows sharing an end (both given), twins sharing a start (the
// one that ends first given, listed before or after the other), exact twins
// (one start, one end: the one listed first given, though a cap may cut
// between them so that a page holds only the other), a row across
// a page's start (from 99.5 to 100.5 intervals into a window of 1,100, the
// first page starting at 100) and a series starting late in the window; the
// pages asked stay within twice the answers the rows need and two a page of
// intervals. A cap of one row cannot give the first of two rows sharing an
// end (the other always takes the one place): those shapes are not asked of
// it.
TEST(SeriesCap, AWindowOverTheServicesCapGivesEveryRow) {
  constexpr std::int64_t kS = S * 1000;
  enum class Shape { OnGrid, Late, TwoLong, SharedEnd, Twins, Exact, Across };
  for (const Shape shape : {Shape::OnGrid, Shape::Late, Shape::TwoLong, Shape::SharedEnd, Shape::Twins, Shape::Exact,
                            Shape::Across}) {
    const std::int64_t bar = shape == Shape::Late || shape == Shape::Twins || shape == Shape::Exact ||
                                     shape == Shape::Across
                                 ? 60'000
                                 : 3'600'000;
    std::vector<Span> rows;
    for (std::int64_t i = shape == Shape::Late ? 1700 : -100; i < 3100; ++i) {
      const std::int64_t at = kS + i * bar;
      if (shape == Shape::Twins && i % 89 == 44) rows.emplace_back(at, at + 2 * bar);  // listed first
      if (shape == Shape::TwoLong || (shape == Shape::SharedEnd && i % 97 == 0)) {
        rows.emplace_back(at, at + 2 * bar);
      } else {
        rows.emplace_back(at, at + bar);
      }
      if (shape == Shape::Twins && i % 89 == 7) rows.emplace_back(at, at + 2 * bar);  // listed after
      if (shape == Shape::Exact && i % 7 == 3) rows.emplace_back(at, at + bar);  // the later of exact twins
      if (shape == Shape::Across && i % 50 == 49) rows.emplace_back(at + bar / 2, at + bar + bar / 2);
    }
    for (const Series series : kAllSeries) {
      for (const std::size_t cap : {std::size_t{1}, std::size_t{5}, std::size_t{400}, std::size_t{1000}}) {
        if (cap == 1 && (shape == Shape::SharedEnd || shape == Shape::Exact)) continue;
        for (const std::int64_t n : {30LL, 1100LL, 3000LL}) {
          if (cap == 1 && n == 3000) continue;  // nothing new, slow
          for (const std::int64_t off : {std::int64_t{0}, bar / 2}) {
            const std::int64_t start = kS + off, end = kS + n * bar + off;
            const auto paged = page_window(rows, bar, start, end, std::nullopt, series, cap);
            const std::string which = "shape " + std::to_string(static_cast<int>(shape)) + ", cap " +
                                      std::to_string(cap) + ": " + series_topic(series, bar, start, end, std::nullopt);
            EXPECT_EQ(paged.taken, paged.expected) << which;
            EXPECT_TRUE(paged.in_order) << which;
            EXPECT_TRUE(paged.pages_in_span) << which;
            const std::size_t answers = (paged.expected.size() + cap - 1) / cap;
            EXPECT_LE(paged.pages, 2 * answers + 2 * static_cast<std::size_t>((n + 999) / 1000) + 2) << which;
          }
        }
      }
    }
  }
  // Rows ending out of the order they start, as a block series' may: a cap
  // of two cuts the first (0 to 50 s), which ends after the page's first row
  // to end (20 to 30 s); the next question ends where the page's oldest row
  // (10 to 60 s) ends, a second before, and holds it.
  const std::vector<Span> nested{{kS, kS + 50'000}, {kS + 10'000, kS + 60'000}, {kS + 20'000, kS + 30'000}};
  const auto paged = page_window(nested, 60'000, kS, kS + 60'000, std::nullopt, Series::Block, 2);
  EXPECT_EQ(paged.taken, paged.expected);

  // Overlapping rows: minutes, but 00:37 lasts to 00:40 and 00:30 to
  // 00:33:01. A cap of five cuts 00:30 from the page of 00:31 to 00:35,
  // and it ends after that page's oldest row: the next question ends where
  // a row as long as the longest seen (three minutes) from the page's oldest
  // start would end, 00:34, and holds it.
  std::vector<Span> overlapping;
  for (std::int64_t i = 0; i < 40; ++i) {
    const std::int64_t at = kS + i * 60'000;
    overlapping.emplace_back(at, i == 37 ? at + 180'000 : i == 30 ? at + 181'000 : at + 60'000);
  }
  for (const Series series : kAllSeries) {
    const auto over = page_window(overlapping, 60'000, kS, kS + 40 * 60'000, std::nullopt, series, 5);
    EXPECT_EQ(over.taken, over.expected) << series_topic(series, 60'000, kS, kS + 40 * 60'000, std::nullopt);
  }
}

TEST_F(RestTest, UnknownProvidersAndMalformedTopicsFail) {
  for (const char* t : {"binance|1h|x", "coinglass|1h", "coinglass|1h|futures/liquidation/history"}) {
    auto r = data({t});
    ASSERT_FALSE(r) << t;
  }
  EXPECT_EQ(data({"binance|1h|x"}).error().message(), "Found unrecognized provider in topic: binance|1h|x");
  EXPECT_EQ(sender->request_count(), 0u);
}

// --- Cryptoquant ------------------------------------------------------------------

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kJan1 = 1'704'067'200'000;  // 2024-01-01T00:00:00Z

TEST_F(RestTest, CryptoquantMovesToBackUntilFromIsReached) {
  const std::string t = "cryptoquant|1d|p?window=day&from=20240101T000000&to=20240110T000000&limit=100000|Normalized";
  reply(page("k", {row(kJan1 + 5 * kDay, kJan1 + 6 * kDay, "d6"), row(kJan1 + 6 * kDay, kJan1 + 7 * kDay, "d7"),
                   row(kJan1 + 7 * kDay, kJan1 + 8 * kDay, "d8")}));
  reply(page("k", {row(kJan1, kJan1 + kDay, "d1"), row(kJan1 + 5 * kDay, kJan1 + 6 * kDay, "d6-again")}));
  auto r = data({t});
  ASSERT_TRUE(r) << r.error().message();
  const auto reqs = sender->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(requested_topic(reqs[0]), t);
  EXPECT_EQ(requested_topic(reqs[1]),
            "cryptoquant|1d|p?window=day&from=20240101T000000&limit=100000&to=20240107T000000|Normalized");
  EXPECT_EQ(values(r->at(t)), (Strings{"d1", "d6", "d7", "d8"}));
}

TEST_F(RestTest, CryptoquantEndings) {
  const std::string with_from = "cryptoquant|1d|p?window=day&from=20240103T000000&to=20240110T000000|Normalized";
  const std::string no_from = "cryptoquant|1d|p?window=day&to=20240110T000000|Normalized";
  const std::string block = "cryptoquant|1m|p?window=block&from=20240103T000000&to=20240110T000000|Normalized";
  auto to = [](const std::string& topic, const std::string& time) {
    return topic.substr(0, topic.find("&to=")) + "&to=" + time + "|Normalized";
  };
  constexpr std::int64_t kJan3 = kJan1 + 2 * kDay;
  constexpr std::int64_t kSecond = 1000;
  struct Case {
    const char* what;
    std::string topic;
    Strings pages;
    Strings want;
    Strings sent;
  };
  const Case cases[] = {
      {"asked by count (no from): one request, in order of start and end, every row of a start kept (the "
       "answer's size tells whether there are more)",
       no_from, {page("k", {row(5, 20, "b"), row(1, 10, "a"), row(5, 15, "b, ending first"), row(5, 15, "again")})},
       {"a", "b, ending first", "b"}, {no_from}},
      {"a first page whose oldest row starts within an interval after from: followed by one ending where a row "
       "the cap cut ends at the latest (a shorter row may start before it)", with_from,
       {page("k", {row(kJan1 + 3 * kDay, kJan1 + 4 * kDay, "d4"), row(kJan1 + 2 * kDay + 1000, kJan1 + 3 * kDay, "d3")}),
        page("k", {row(kJan1 + 2 * kDay, kJan1 + 2 * kDay + 1000, "d3's first second")})},
       {"d3's first second", "d3", "d4"}, {with_from, to(with_from, "20240104T000001")}},
      {"a first page whose oldest row starts at from: one request", with_from,
       {page("k", {row(kJan1 + 3 * kDay, kJan1 + 4 * kDay, "d4"), row(kJan1 + 2 * kDay, kJan1 + 3 * kDay, "d3")})},
       {"d3", "d4"}, {with_from}},
      {"a page starting later is followed by one ending where its first row ends; an empty row list ends it",
       with_from,
       {page("k", {row(kJan1 + 7 * kDay, kJan1 + 8 * kDay, "d8"), row(kJan1 + 8 * kDay, kJan1 + 9 * kDay, "d9")}),
        page("k", {})},
       {"d8", "d9"}, {with_from, to(with_from, "20240109T000000")}},
      {"a page whose rows end at its end is followed by one ending a second earlier; no entry ends it", with_from,
       {page("k", {row(kJan1 + 8 * kDay, kJan1 + 9 * kDay, "d9")}), "{}"},
       {"d9"}, {with_from, to(with_from, "20240109T235959")}},
      {"window=block has no interval: a row across the page's start is in the next, which reaches past the "
       "page's oldest start by the longest row seen", block,
       {page("k", {row(kJan3 + 100 * kSecond, kJan3 + 200 * kSecond, "b2"),
                   row(kJan3 + 150 * kSecond, kJan3 + 260 * kSecond, "b3"),
                   row(kJan3 + 260 * kSecond, kJan3 + 300 * kSecond, "b4")}),
        page("k", {row(kJan3, kJan3 + 120 * kSecond, "b1"), row(kJan3 + 100 * kSecond, kJan3 + 200 * kSecond, "b2")})},
       {"b1", "b2", "b3", "b4"}, {block, to(block, "20240103T000330")}},
  };
  for (const auto& c : cases) {
    sender = std::make_shared<ScriptedSender>();
    for (const auto& p : c.pages) reply(p);
    auto r = data({c.topic});
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    EXPECT_EQ(values(r->at(c.topic)), c.want) << c.what;
    Strings sent;
    for (const auto& req : sender->requests()) sent.push_back(requested_topic(req));
    EXPECT_EQ(sent, c.sent) << c.what;
  }
}

// Rows are one per start time, the one that ends first, in order of start
// time: a twin ending later goes, told of once, rows sharing only an end
// stay, and a row one answer gives twice is one row, told of once.
TEST_F(RestTest, SeriesRowsAreOnePerStartTimeTheOneEndingFirst) {
  testing_support::LogCapture logs(lx_core::log::Level::Warn);
  const std::string glass = "glassnode|1h|g?s=0&u=100|Normalized";
  reply(page("g", {row(20'000, 30'000, "shares its end too"), row(0, 30'000, "long twin"), row(0, 10'000, "g1"),
                   row(0, 10'000, "g1"), row(10'000, 30'000, "shares the long twin's end")}));
  auto r = data({glass});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(values(r->at(glass)), (Strings{"g1", "shares the long twin's end", "shares its end too"}));
  Strings told;
  for (const auto& record : logs.records()) told.push_back(record.message);
  EXPECT_EQ(told, (Strings{"The data service gave rows of glassnode|1h|g twice in one answer, the first starting at "
                           "1970-01-01T00:00:00.000Z and ending at 1970-01-01T00:00:10.000Z: each is played once",
                           "The data service gave two or more rows of glassnode|1h|g at 1 start time: the first of "
                           "each is played: 1970-01-01T00:00:00.000Z"}));
}

// A row without an integer start_time and end_time cannot be placed: it is
// skipped, the rest kept, and one warning names the first such row and how
// many there were.
TEST_F(RestTest, SeriesRowsWithoutTimesAreSkippedWithAWarning) {
  testing_support::LogCapture logs(lx_core::log::Level::Warn);
  const std::string t = "cryptoquant|1d|p?window=day&to=20240110T000000|Normalized";
  reply(R"({"k":[{"end_time":"5"},{"start_time":"x","end_time":"5"},)" + row(1, 2, "kept") + "]}");
  auto r = data({t});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(values(r->at(t)), Strings{"kept"});
  Strings warnings;
  for (const auto& rec : logs.records()) warnings.push_back(rec.message);
  EXPECT_EQ(warnings, Strings{"The data service gave 2 rows of cryptoquant|1d|p?window=day without an integer "
                              "start_time and end_time, skipped (the first: {\"end_time\":\"5\"})"});
}

// --- Paging that ends ------------------------------------------------------------

std::vector<std::string> warnings_of(const testing_support::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.records()) out.push_back(r.message);
  return out;
}

// A data service answering every question with the same 16 hourly rows,
// whatever window or count it asks: a question by count and a window of
// every kind of series take a couple of questions, then keep those rows
// with one warning naming the series and what the service answered.
TEST_F(RestTest, AServiceAnsweringTheSameRowsToEveryQuestionIsAskedTwiceAndToldOf) {
  constexpr std::int64_t kT = kJan1 + 40 * 3'600'000LL;  // 2024-01-02T16:00:00Z
  std::vector<std::string> same;
  for (int i = 16; i > 0; --i) same.push_back(row(kT - i * 3'600'000LL, kT - (i - 1) * 3'600'000LL));
  const std::string s = std::to_string((kT - 40 * 3'600'000LL) / 1000), e = std::to_string(kT / 1000);
  struct Case {
    std::string topic;
    std::string series;  // as the warning names it
  };
  const Case cases[] = {
      {"cryptoquant|1h|btc/market-data/price-ohlcv?window=hour&limit=21&to=20240102T160000|Normalized",
       "cryptoquant|1h|btc/market-data/price-ohlcv?window=hour"},
      {"cryptoquant|1h|btc/market-data/price-ohlcv?window=hour&from=20240101T000000&to=20240102T160000|Normalized",
       "cryptoquant|1h|btc/market-data/price-ohlcv?window=hour"},
      {"coinglass|1h|futures/openInterest/ohlc-history?interval=1h&startTime=" + s + "&endTime=" + e + "|Normalized",
       "coinglass|1h|futures/openInterest/ohlc-history?interval=1h"},
      {"glassnode|1h|market/price_usd_close?a=BTC&i=1h&s=" + s + "&u=" + e + "|Normalized",
       "glassnode|1h|market/price_usd_close?a=BTC&i=1h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    sender = std::make_shared<ScriptedSender>();
    sender->set_default(ScriptedReply::respond(200, page("k", same)));
    testing_support::LogCapture logs(lx_core::log::Level::Warn);
    SeriesNotes notes;
    auto r = block_on(DataSourceClient::retrieve_historical_data({c.topic}, "key", "secret", options(), &notes));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->at(c.topic).size(), 16u);
    EXPECT_EQ(sender->request_count(), 2u);
    EXPECT_EQ(notes.cut_short, std::unordered_set<std::string>{c.topic});
    const auto warnings = warnings_of(logs);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("The data service answered the question for the rows of " + c.series +
                                    " that end by 2024-01-02T",
                                0),
              0u)
        << warnings[0];
    EXPECT_NE(warnings[0].find("with 16 rows, none of them a row it had not given that answers it"),
              std::string::npos)
        << warnings[0];
  }
}

// A question by count the cap cuts that never gets what it asked for, a
// new row a page: it fails at the page bound naming the topic.
TEST(SeriesPaging, AQuestionByCountFailsAtThePageBoundNamingTheTopic) {
  constexpr std::int64_t kS = S * 1000;
  std::vector<Span> rows;
  for (std::int64_t i = 0; i < 10'100; ++i) rows.emplace_back(kS + i * 60'000, kS + (i + 1) * 60'000);
  auto service = std::make_shared<SeriesService>(rows, 1);
  RestOptions o;
  o.make_client = [service]() -> lx_core::Res<std::shared_ptr<lx_core::client::rest::HttpSender>> {
    return std::shared_ptr<lx_core::client::rest::HttpSender>(service);
  };
  const std::string topic = "cryptoquant|1m|btc/market-data/price-ohlcv?window=min&limit=10050&to=" +
                            compact_utc(S + 10'100 * 60) + "|Normalized";
  auto r = block_on(DataSourceClient::retrieve_historical_data({topic}, "key", "secret", o));
  ASSERT_FALSE(r);
  // Named as the series is written, with what its answers held.
  EXPECT_EQ(r.error().message(), "Gave up on topic cryptoquant|1m|btc/market-data/price-ohlcv?window=min after 10000 "
                                 "page requests, the most one topic may cost: the data service's answers held at most "
                                 "1 row each");
  EXPECT_EQ(service->asked.size(), kMaxPagesPerTopic);
}

// A question by count (the latest `limit` rows by start that end by its
// time) whose answer the service's cap cuts is followed until it holds
// what it asked for: every row of the answer without a cap is held, in
// a few questions when rows follow one another.
TEST(SeriesPaging, AQuestionByCountCutByTheServicesCapGetsEveryRowItAsks) {
  constexpr std::int64_t kS = S * 1000;
  const std::int64_t hi = kS + 40 * 60'000;
  std::vector<Span> minutes;
  for (std::int64_t i = 0; i < 40; ++i) minutes.push_back({kS + i * 60'000, kS + (i + 1) * 60'000});
  // Rows of irregular lengths (blocks), the latest ending before the
  // question's time.
  std::vector<Span> blocks;
  for (std::int64_t at = 0; at < 39 * 60'000;) {
    const std::int64_t next = at + 37'000 + (at / 1000 * 7919) % 50'000;
    blocks.push_back({kS + at, kS + std::min<std::int64_t>(next, 40 * 60'000 - 15'000)});
    at = next;
  }
  // Overlapping rows: each fifth lasts into the next three.
  std::vector<Span> overlapping = minutes;
  for (std::size_t i = 0; i < overlapping.size(); i += 5) overlapping[i].second += 3 * 60'000 + 1000;
  std::erase_if(overlapping, [&](const Span& r) { return r.second > hi; });
  struct Case {
    const char* name;
    const std::vector<Span>* series;
    std::size_t cap;
    std::size_t rows;  // the series from its n-th last row on
  };
  const Case cases[] = {{"minutes", &minutes, 1, 40},   {"minutes", &minutes, 5, 40},
                        {"minutes", &minutes, 400, 40}, {"minutes", &minutes, 5, 12},
                        {"minutes", &minutes, 400, 12}, {"blocks", &blocks, 1, 40},
                        {"blocks", &blocks, 5, 40},     {"overlapping", &overlapping, 5, 36},
                        {"overlapping", &overlapping, 8, 36}};
  constexpr std::size_t kLimit = 21;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " cap " + std::to_string(c.cap) + " rows " + std::to_string(c.rows));
    const std::size_t n = std::min(c.rows, c.series->size());
    const std::vector<Span> series(c.series->end() - static_cast<std::ptrdiff_t>(n), c.series->end());
    auto service = std::make_shared<SeriesService>(series, c.cap);
    RestOptions o;
    o.make_client = [service]() -> lx_core::Res<std::shared_ptr<lx_core::client::rest::HttpSender>> {
      return std::shared_ptr<lx_core::client::rest::HttpSender>(service);
    };
    const std::string topic = "cryptoquant|1m|btc/market-data/price-ohlcv?window=min&limit=" +
                              std::to_string(kLimit) + "&to=" + compact_utc(hi / 1000) + "|Normalized";
    testing_support::LogCapture logs(lx_core::log::Level::Warn);
    auto r = block_on(DataSourceClient::retrieve_historical_data({topic}, "key", "secret", o));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(warnings_of(logs), std::vector<std::string>{});
    std::set<Span> got;
    for (const auto& row : r->at(topic)) got.emplace(std::stoll(row.at("start_time")), std::stoll(row.at("end_time")));
    // The answer without a cap: the latest rows by start that end by hi.
    std::vector<Span> whole(series);
    std::erase_if(whole, [&](const Span& s) { return s.second > hi; });
    if (whole.size() > kLimit) whole.erase(whole.begin(), whole.end() - static_cast<std::ptrdiff_t>(kLimit));
    for (const Span& s : whole) EXPECT_TRUE(got.contains(s)) << span_name(s);
    for (const Span& s : got) EXPECT_NE(std::find(series.begin(), series.end(), s), series.end()) << span_name(s);
    if (c.series == &minutes) {
      EXPECT_LE(service->asked.size(), (std::min<std::size_t>(n, kLimit) + c.cap - 2) / std::max<std::size_t>(c.cap - 1, 1) + 2);
    }
  }
}

// 12,000 hourly rows under a cap of 50, and the same with one row of 49
// hours ending an hour before the window's end: every row of the window,
// in at most twice the questions the hourly rows alone take, on every kind
// of series.
TEST(SeriesPaging, OneLongRowCostsAtMostTwiceTheQuestions) {
  constexpr std::int64_t kS = S * 1000, kHour = 3'600'000;
  std::vector<Span> hourly;
  for (std::int64_t i = 0; i < 12'000; ++i) hourly.emplace_back(kS + i * kHour, kS + (i + 1) * kHour);
  std::vector<Span> with_long = hourly;
  const std::int64_t end = kS + 12'000 * kHour;
  with_long.emplace_back(end - 50 * kHour, end - kHour);
  for (const Series series : kAllSeries) {
    SCOPED_TRACE(series_topic(series, kHour, kS, end, std::nullopt));
    const auto plain = page_window(hourly, kHour, kS, end, std::nullopt, series, 50);
    const auto longer = page_window(with_long, kHour, kS, end, std::nullopt, series, 50);
    EXPECT_EQ(plain.taken, plain.expected);
    EXPECT_EQ(longer.taken, longer.expected);
    EXPECT_LE(longer.pages, 2 * plain.pages) << plain.pages;
  }
}

// A page the cap may have cut at the window's start: a row shorter than
// the interval there is looked for. Daily rows from noon and a 50-second row
// at the window's start (the page's oldest row starts less than an interval
// after it); six daily rows from the window's start and a 50-second row of
// that start listed before the day's, which a cap keeps (the page at the
// window's start, as full as the one before it, has its oldest row start
// right there).
TEST(SeriesPaging, ARowShorterThanItsIntervalAtTheWindowsStartIsFoundUnderACap) {
  constexpr std::int64_t kDayMs = 86'400'000, kW = kJan1;
  std::vector<Span> off_grid{{kW, kW + 50'000}}, on_grid{{kW, kW + 50'000}};
  for (std::int64_t i = 0; i < 6; ++i) {
    off_grid.emplace_back(kW + kDayMs / 2 + i * kDayMs, kW + kDayMs / 2 + (i + 1) * kDayMs);
    on_grid.emplace_back(kW + i * kDayMs, kW + (i + 1) * kDayMs);
  }
  for (const auto& [rows, end] : {std::pair{&off_grid, kW + 7 * kDayMs / 2}, std::pair{&on_grid, kW + 6 * kDayMs}}) {
    for (const Series series : kAllSeries) {
      for (const std::size_t cap : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{100}}) {
        const auto paged = page_window(*rows, kDayMs, kW, end, std::nullopt, series, cap);
        EXPECT_EQ(paged.taken, paged.expected) << series_topic(series, kDayMs, kW, end, std::nullopt) << " cap " << cap;
      }
    }
  }
}

// Exact twins (one start, one end) with other values: the first the data
// service gives is kept and told of once, naming the series; a row given
// again by overlapping pages is the same row, told of by nothing.
TEST_F(RestTest, ExactTwinsWithOtherValuesAreToldOnceAndARowGivenAgainIsNone) {
  const std::string t = "cryptoquant|1d|p?window=day&from=20240101T000000&to=20240110T000000|Normalized";
  testing_support::LogCapture logs(lx_core::log::Level::Warn);
  // The second page repeats d6 as it was: no twin. (As full as the first
  // and holding a row of the window's start, it is followed by a question
  // for the rows of that start.)
  const std::string start_rows = page("k", {row(kJan1, kJan1 + kDay, "d1")});
  reply(page("k", {row(kJan1 + 5 * kDay, kJan1 + 6 * kDay, "d6"), row(kJan1 + 6 * kDay, kJan1 + 7 * kDay, "d7")}));
  reply(page("k", {row(kJan1, kJan1 + kDay, "d1"), row(kJan1 + 5 * kDay, kJan1 + 6 * kDay, "d6")}));
  reply(start_rows);
  auto r = data({t});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(values(r->at(t)), (Strings{"d1", "d6", "d7"}));
  EXPECT_EQ(warnings_of(logs), Strings{});

  // Twins in one answer, twice, and a twin of d7 in a later page: one
  // warning, the first of each kept. That page's twin of d7 ends after its
  // question: the rows of the window's start it brought are followed by a
  // question for the rows of that start, and the stretch between d1 and d6
  // is asked.
  sender = std::make_shared<ScriptedSender>();
  reply(page("k", {row(kJan1 + 5 * kDay, kJan1 + 6 * kDay, "d6"), row(kJan1 + 5 * kDay, kJan1 + 6 * kDay, "d6 twin"),
                   row(kJan1 + 6 * kDay, kJan1 + 7 * kDay, "d7")}));
  reply(page("k", {row(kJan1, kJan1 + kDay, "d1"), row(kJan1, kJan1 + kDay, "d1 twin"),
                   row(kJan1 + 6 * kDay, kJan1 + 7 * kDay, "d7 twin")}));
  reply(page("k", {}));  // nothing ends by a second before d1 does
  reply(start_rows);
  r = data({t});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(values(r->at(t)), (Strings{"d1", "d6", "d7"}));
  EXPECT_EQ(warnings_of(logs),
            Strings{"The data service gave two rows of cryptoquant|1d|p?window=day starting at "
                    "2024-01-01T00:00:00.000Z and ending at 2024-01-02T00:00:00.000Z with other values: the one it "
                    "gives first is played (3 start and end times have such rows)"});

  // A caller that gathers what the answers told: the rows a page holding
  // two twins gave first, the series told of once across calls.
  sender = std::make_shared<ScriptedSender>();
  logs.clear();
  const Strings both{row(kJan1, kJan1 + kDay, "d1"), row(kJan1 + 6 * kDay, kJan1 + 7 * kDay, "d7"),
                     row(kJan1 + 6 * kDay, kJan1 + 7 * kDay, "d7 later")};
  reply(page("k", {row(kJan1 + 6 * kDay, kJan1 + 7 * kDay, "d7 later")}));  // cut between the twins
  reply(page("k", both));
  reply(page("k", {}));  // nothing ends by a second before d1 does
  // The second answer held rows ending after its question (the twins of
  // d7), so the stretch its rows leave out between d1 and d7 is asked.
  reply(page("k", {}));
  SeriesNotes notes;
  auto told = block_on(DataSourceClient::retrieve_historical_data({t}, "key", "secret", options(), &notes));
  ASSERT_TRUE(told) << told.error().message();
  EXPECT_EQ(values(told->at(t)), (Strings{"d1", "d7"}));
  ASSERT_EQ(notes.twin_firsts.at(t).size(), 1u);
  EXPECT_EQ(notes.twin_firsts.at(t)[0].at("v"), "d7");
  EXPECT_EQ(warnings_of(logs).size(), 1u);
  reply(page("k", both));
  ASSERT_TRUE(block_on(DataSourceClient::retrieve_historical_data({t}, "key", "secret", options(), &notes)));
  const auto warned = warnings_of(logs);
  EXPECT_EQ(std::count_if(warned.begin(), warned.end(),
                          [](const std::string& w) { return w.find("with other values") != std::string::npos; }),
            1);
}

// Times a data service may send at the 64-bit limits are worked out
// without overflow (checked under the sanitizers): a row from the lowest
// time to the highest in an answer by count, a candle off its grid near
// the lowest time.
TEST_F(RestTest, TimesAtThe64BitLimitsAreWorkedOutWithoutOverflow) {
  constexpr long long kLowest = std::numeric_limits<std::int64_t>::min();
  constexpr long long kHighest = std::numeric_limits<std::int64_t>::max();
  const std::string counted = "cryptoquant|1d|p?window=day&limit=3&to=20240110T000000|Normalized";
  const std::string key = "cryptoquant|1d|p?window=day";
  // Rows that start at the lowest time: one ending at the question's time,
  // one ending at the start of 1970; then nothing more.
  sender->set_default(ScriptedReply::respond(200, page(key, {})));
  sender->push(ScriptedReply::respond(
      200, page(key, {row(kLowest, 1'704'844'800'000, "a"), row(kLowest, 0, "b"), row(kLowest + 1, kHighest, "c")})));
  auto r = data({counted});
  ASSERT_TRUE(r) << r.error().message();

  sender = std::make_shared<ScriptedSender>();
  sender->set_default(ScriptedReply::respond(200, "{}"));
  const std::string candle = "{\"start_time\":\"" + std::to_string(kLowest + 30'000) +
                             "\",\"end_time\":\"" + std::to_string(kLowest + 90'000) + "\"}";
  sender->push(ScriptedReply::respond(200, "{\"candles-1m-A/B-bybit\":[" + candle + "]}"));
  auto c = candles({"candles-1m-A/B-bybit"}, 5, std::nullopt);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_GE(sender->request_count(), 2u);
}

}  // namespace
}  // namespace orvane::datasource
