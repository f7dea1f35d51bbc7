/*
 * Drives ExchangeClient through whole requests: write the body, sign, log, send, retry, then
 * decode and judge the answer. Most tests give it a ScriptedSender whose replies are fixed in
 * advance; the network tests use a real sender against FakeHttpServer. TestSigner numbers its
 * calls and TestCheck turns one kind of body into an error, so the tests can tell attempts apart
 * and follow each error to the caller. LogCapture holds the log records, from which the request
 * identifier is read back. Much of the code guards one rule: a request that may have reached the
 * server is repeated only if it is a GET.
 */
#include "lx_core/client/rest/exchange_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "lx_core/runtime/block_on.hpp"
#include "lx_exchanges/testing/env_guard.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/log_capture.hpp"
#include "testing/scripted_sender.hpp"

namespace lx_core::client::rest {
namespace {

using namespace std::chrono_literals;
using domain::exchanges::common::ExchangeErrorHandler;
using domain::exchanges::common::ExchangeErrorKind;
using domain::exchanges::common::ExchangeErrorType;
using domain::exchanges::entities::Exchange;
using testing_support::FakeHttpServer;
using testing_support::LogCapture;
using testing_support::Reply;
using testing_support::ScriptedReply;
using testing_support::ScriptedSender;
using Params = std::map<std::string, std::string>;

// Reports {"code":7...} bodies as invalid orders.
struct TestCheck {
  // rfind with position 0 is a starts-with test, so {"code":7} and {"code":7,"msg":...} both
  // match. For {"code":0} the result is nullopt: the body names no error, though the status may
  // still make one, as the 401 and 500 cases show.
  static std::optional<ExchangeError> check_error(const RestResponse& r) {
    if (r.content.rfind("{\"code\":7", 0) == 0) return ExchangeError{ExchangeErrorKind::InvalidOrder, "rejected", 7};
    return std::nullopt;
  }
};

// A signer that numbers its calls (standing for a fresh time stamp) and
// records the parameter copies it was given.
struct SignerLog {
  // Guards the fields below, since concurrent requests of one client may sign at the same time.
  std::mutex mu;
  int calls = 0;
  std::vector<std::string> params;    // JSON of each copy, "absent" when none
  std::vector<std::string> referers;  // "Referer" of each extra copy
};

// Moved or copied into the client, so the log sits behind a shared_ptr: copies write to the same
// log, a test reads it through headers_builder(), and add_headers can record although it is const.
// A signer made afresh gets a log of its own and numbers from 1.
struct TestSigner {
  std::shared_ptr<SignerLog> log = std::make_shared<SignerLog>();
  std::string key = "key-1";

  // The parameters arrive as an optional: nullopt is recorded as absent, whereas a present but
  // empty inner optional is written as null. The builder is taken and returned by value, so the
  // error of a refused header travels back to the client inside it.
  template <class P>
  RequestBuilder add_headers(RequestBuilder b, const boost::urls::url_view& uri, HTTPMethod method,
                             std::optional<P> params, std::optional<ExtraHeaders> extra) const {
    std::lock_guard lock(log->mu);
    // Incremented before use, so the first attempt carries stamp 1 and a test can read the attempt
    // number from X-TS.
    const int stamp = ++log->calls;
    const std::string payload = params ? *write_json(*params) : std::string("absent");
    log->params.push_back(payload);
    std::string referer;
    if (extra)
      if (auto it = extra->find("Referer"); it != extra->end() && it->second.is_string())
        referer = std::string(it->second.get_string());
    log->referers.push_back(referer);
    // For the first GET of /v5/order/realtime this is 1GET/v5/order/realtime{"symbol":"BTCUSDT"}.
    // The query is not part of it. A plain std::hash is enough, because the tests only need the
    // value to change with the text.
    const std::string signed_text = std::to_string(stamp) + std::string(to_string(method)) +
                                    std::string(uri.encoded_path()) + payload;
    // X-KEY is added first, so a key that cannot be a header value makes the builder's error name
    // X-KEY.
    b.header("X-KEY", key).header("X-TS", std::to_string(stamp)).header("X-SIGN", std::to_string(std::hash<std::string>{}(signed_text)));
    if (!referer.empty()) b.header("Referer", referer);
    return b;
  }
  std::string debug() const { return "TestSigner"; }
  const std::string& api_key() const noexcept { return key; }
};

using Client = ExchangeClient<TestCheck, TestSigner>;

// acct-7 is the account name seen in the log lines, and BybitLinear shows as bybit_linear in the
// rate limit messages. With default options the client makes up to five attempts.
Client make_client(std::shared_ptr<HttpSender> sender, ExchangeClientOptions options = {},
                   TestSigner signer = TestSigner{}) {
  return Client(ExchangeErrorHandler<TestCheck>("acct-7", false, Exchange::BybitLinear), std::move(signer),
                std::move(sender), options);
}

template <class T>
T run(boost::asio::awaitable<T> task) {
  // Blocks the test until the coroutine ends. An asio coroutine starts when it is spawned or
  // awaited, so building a task sends nothing by itself.
  return runtime::block_on(std::move(task));
}

// Matches at the start of the message and keeps the captured order. A longer prefix narrows the
// choice: "REQUEST: [op] on " finds one line per attempt, "REQUEST: [op] " finds the retry steps
// as well.
std::vector<testing_support::CapturedRecord> lines_starting(const LogCapture& cap, std::string_view prefix) {
  std::vector<testing_support::CapturedRecord> out;
  for (auto& r : cap.records())
    if (r.message.rfind(prefix, 0) == 0) out.push_back(r);
  return out;
}

// The request identifier of a "REQUEST: [" line.
std::string id_of(const std::string& line) {
  // The marker with its trailing space is 12 characters and the identifier takes the next 36. A
  // line without the marker gives an empty string.
  const auto at = line.find("request_id: ");
  return at == std::string::npos ? std::string() : line.substr(at + 12, 36);
}

std::string sent_header(const HttpRequest& req, std::string_view name) {
  for (const auto& [n, v] : req.headers)
    if (n == name) return v;
  return "<none>";
}

// ---- the frame against scripted replies -----------------------------------

TEST(ExchangeClientFrame, SignsEveryAttemptAfreshAndRetriesFailedSends) {
  auto sender = std::make_shared<ScriptedSender>();
  // Replies are used in the order pushed, one for each send: two failures, then an answer.
  sender->push(ScriptedReply::fail("connection refused"));
  sender->push(ScriptedReply::fail("tls handshake failed"));
  sender->push(ScriptedReply::respond(200, "{\"ok\":1}", {{"X-Bapi-Limit", "9"}}));
  auto client = make_client(sender);
  LogCapture cap;

  ExtraHeaders extra{{"Referer", "AX"}};
  auto result = run(client.get<Params>(boost::urls::url("https://api.test/v5/order/realtime?symbol=BTCUSDT&sign=abc"),
                                       Params{{"symbol", "BTCUSDT"}}, extra, "Get open orders", "get_open_orders"));
  ASSERT_TRUE(result.has_value()) << result.error().debug();
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->content, "{\"ok\":1}");
  EXPECT_EQ(result->header.get("x-bapi-limit"), "9");

  const auto reqs = sender->requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].url, "https://api.test/v5/order/realtime?symbol=BTCUSDT&sign=abc");  // same URI, query signature kept
    EXPECT_EQ(sent_header(reqs[i], "X-TS"), std::to_string(i + 1));                      // signed anew each time
    EXPECT_EQ(sent_header(reqs[i], "Referer"), "AX");
    // The client adds connection after the signer has run, so it ends the list.
    EXPECT_EQ(reqs[i].headers.back(), (std::pair<std::string, std::string>{"connection", "keep-alive"}));
    EXPECT_EQ(reqs[i].body, nullptr);
  }
  // The stamp is part of the signed text, so equal parameters still give different signatures.
  EXPECT_NE(sent_header(reqs[0], "X-SIGN"), sent_header(reqs[1], "X-SIGN"));
  EXPECT_EQ(client.headers_builder().log->params, std::vector<std::string>(3, "{\"symbol\":\"BTCUSDT\"}"));

  const auto requests = lines_starting(cap, "REQUEST: [get_open_orders] on acct-7");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].message, requests[2].message);  // same identifier and start time
  // A GET logs an empty body, and the URI is cut to its path, because the query may carry a
  // signature, here sign=abc.
  EXPECT_NE(requests[0].message.find(", with body: , uri: /v5/order/realtime, request_id: "), std::string::npos);
  EXPECT_EQ(requests[0].message.find("sign=abc"), std::string::npos);
  // The retries are steps of the request, debug records: a retry that
  // succeeds leaves nothing to warn about, and a failure that ends them is
  // the caller's to report.
  const auto steps = lines_starting(cap, "REQUEST: [get_open_orders] ");
  std::vector<std::string> retried;
  for (const auto& r : steps) {
    EXPECT_NE(r.level, log::Level::Warn) << r.message;
    // The prefix also matches the "on acct-7" lines, which have another level, so this filter
    // leaves just the retry steps.
    if (r.level == log::Level::Debug) {
      retried.push_back(r.message);
      EXPECT_EQ(r.target, "lx_core::client::rest::exchange_client");
    }
  }
  // Five attempts are allowed, so 4 remain after the first failure and 3 after the second. The
  // third send succeeds and logs no count.
  EXPECT_EQ(retried, (std::vector<std::string>{
                         "REQUEST: [get_open_orders] Failed to send request: connection refused",
                         "REQUEST: [get_open_orders] 4 retries remaining",
                         "REQUEST: [get_open_orders] Failed to send request: tls handshake failed",
                         "REQUEST: [get_open_orders] 3 retries remaining",
                     }));
  // One response line for three sends, since a failed send leaves none.
  EXPECT_EQ(lines_starting(cap, "RESPONSE: [get_open_orders] on acct-7, status: 200").size(), 1u);
}

TEST(ExchangeClientFrame, GivesUpAfterFiveFailedSends) {
  for (HTTPMethod method : {HTTPMethod::GET, HTTPMethod::POST}) {
    auto sender = std::make_shared<ScriptedSender>();
    // Without a second argument, fail means that the request was not written, so the POST is
    // repeated just as the GET is.
    sender->set_default(ScriptedReply::fail("refused"));
    auto client = make_client(sender);
    LogCapture cap;
    const boost::urls::url uri("https://api.test/o");
    auto result = method == HTTPMethod::GET
                      ? run(client.get(uri, std::optional<NoParams>{}, std::nullopt, "d", "op"))
                      : run(client.post<Params>(uri, Params{{"a", "1"}}, std::nullopt, "d", "op"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(sender->request_count(), 5u);

    const auto requests = lines_starting(cap, "REQUEST: [op] on ");
    ASSERT_EQ(requests.size(), 5u);
    const std::string id = id_of(requests[0].message);
    // The fourth member, outcome_unknown, is left out: nothing was written, so it is certain that
    // the server did not act.
    const ExchangeError expected{ExchangeErrorKind::Send,
                                 "Unable to send " + std::string(to_string(method)) + " request, request_id: " + id +
                                     ": refused",
                                 std::nullopt};
    EXPECT_EQ(result.error(), expected);
    std::vector<std::string> counts;
    // "REQUEST: [op] " is 14 characters, so index 14 is the digit. The fifth failure ends the call
    // and logs no count, which is why the list stops at 1.
    for (const auto& r : lines_starting(cap, "REQUEST: [op] "))
      if (r.message.ends_with("retries remaining")) counts.push_back(r.message.substr(14, 1));
    EXPECT_EQ(counts, (std::vector<std::string>{"4", "3", "2", "1"}));
    EXPECT_TRUE(lines_starting(cap, "RESPONSE: [").empty());
  }
}

TEST(ExchangeClientFrame, WrittenRequestsOtherThanGetAreNotSentAgain) {
  for (HTTPMethod method : {HTTPMethod::POST, HTTPMethod::PUT, HTTPMethod::DELETE, HTTPMethod::PATCH}) {
    auto sender = std::make_shared<ScriptedSender>();
    sender->push(ScriptedReply::fail("connection reset after write", true));
    // A second send would take this reply and succeed, so a repeated order would show in the
    // result as well as in the count.
    sender->push(ScriptedReply::respond(200, "{}"));
    auto client = make_client(sender);
    const boost::urls::url uri("https://api.test/order");
    const std::optional<Params> params = Params{{"qty", "1"}};
    // The task does not start until run below, so uri and params are locals that outlive it.
    auto task = method == HTTPMethod::POST  ? client.post(uri, params, std::nullopt, "d", "place_order")
                : method == HTTPMethod::PUT ? client.put(uri, params, std::nullopt, "d", "place_order")
                : method == HTTPMethod::DELETE ? client.delete_(uri, params, std::nullopt, "d", "place_order")
                                               : client.patch(uri, params, std::nullopt, "d", "place_order");
    auto result = run(std::move(task));
    ASSERT_FALSE(result.has_value()) << to_string(method);
    EXPECT_EQ(result.error().error_type, ExchangeErrorKind::Send);
    EXPECT_TRUE(result.error().outcome_unknown);  // the server may have acted on it
    EXPECT_EQ(sender->request_count(), 1u) << to_string(method);
  }
  // A GET may be sent again.
  auto sender = std::make_shared<ScriptedSender>();
  // The same failure after writing as above, but reading twice changes nothing on the server, so
  // the second reply is used.
  sender->push(ScriptedReply::fail("connection reset after write", true));
  sender->push(ScriptedReply::respond(200, "{}"));
  auto client = make_client(sender);
  auto result = run(client.get(boost::urls::url("https://api.test/x"), std::optional<NoParams>{}, std::nullopt, "d", "op"));
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(sender->request_count(), 2u);
}

TEST(ExchangeClientFrame, TimeLimitEndsTheRequest) {
  ExchangeClientOptions fast;
  fast.time_limit = 100ms;
  // The wording differs by method: GET says "Request timed out" with a capital, DELETE here and
  // POST in the network tests say "request timed out".
  for (HTTPMethod method : {HTTPMethod::GET, HTTPMethod::DELETE}) {
    auto sender = std::make_shared<ScriptedSender>();
    sender->set_default(ScriptedReply::hang());
    auto client = make_client(sender, fast);
    LogCapture cap;
    const boost::urls::url uri("https://api.test/x");
    auto result = method == HTTPMethod::GET ? run(client.get(uri, std::optional<NoParams>{}, std::nullopt, "d", "op"))
                                            : run(client.delete_(uri, std::optional<NoParams>{}, std::nullopt, "d", "op"));
    ASSERT_FALSE(result.has_value());
    // Whether the request reached the server is not known.
    const ExchangeError expected{ExchangeErrorKind::Timeout,
                                 method == HTTPMethod::GET ? "Request timed out in 100ms" : "request timed out in 100ms",
                                 std::nullopt, true};
    EXPECT_EQ(result.error(), expected);
    // A timeout is not followed by another attempt, not even for GET, since the limit covers the
    // call as a whole and not one send.
    EXPECT_EQ(sender->request_count(), 1u);
    EXPECT_EQ(lines_starting(cap, "REQUEST: [op] on ").size(), 1u);
    EXPECT_EQ(cap.records().size(), 1u);  // no warning, no response line
  }
  // The limit also ends a run of retries.
  ExchangeClientOptions slow_retries;
  slow_retries.time_limit = 120ms;
  // With sends at about 0, 50 and 100 ms, the limit of 120 ms falls in the third pause. Five sends
  // would need four pauses, 200 ms, so the count stays below 5 with time to spare.
  slow_retries.retry_pause = 50ms;
  auto sender = std::make_shared<ScriptedSender>();
  sender->set_default(ScriptedReply::fail("refused"));
  auto client = make_client(sender, slow_retries);
  auto result = run(client.get(boost::urls::url("https://api.test/x"), std::optional<NoParams>{}, std::nullopt, "d", "op"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error_type, ExchangeErrorKind::Timeout);
  EXPECT_LT(sender->request_count(), 5u);
}

// ---- rate limits ------------------------------------------------------------

TEST(ExchangeClientRateLimit, NothingIsSentBeforeTheWaitTheExchangeNamed) {
  auto sender = std::make_shared<ScriptedSender>();
  // The status outranks the body: TestCheck reports code 7 as InvalidOrder, but 429 turns it into
  // a rate limit that keeps the message and the code. Retry-After supplies the one second.
  sender->push(ScriptedReply::respond(429, "{\"code\":7}", {{"Retry-After", "1"}}));
  sender->set_default(ScriptedReply::respond(200, "{\"ok\":1}"));
  auto client = make_client(sender);
  const boost::urls::url uri("https://api.test/o");
  const auto post = [&] { return run(client.post<Params>(uri, Params{{"a", "1"}}, std::nullopt, "d", "op")); };

  auto answered = post();
  ASSERT_FALSE(answered.has_value());
  EXPECT_EQ(answered.error(),
            (ExchangeError{ExchangeErrorType::rate_limit(domain::exchanges::common::RetryDuration::from_secs(1)),
                           "rejected", 7}));
  // Read after the answer came back, so the client's own pause began slightly earlier and has run
  // out once a second has passed from here.
  const auto paused_at = std::chrono::steady_clock::now();
  // Every request meanwhile, of any method, fails at once without being sent.
  for (int i = 0; i < 20; ++i) {
    auto refused = i % 2 == 0 ? post() : run(client.get(uri, std::optional<NoParams>{}, std::nullopt, "d", "op"));
    // Checked after the call, because near the end of the second the client may rightly send
    // again. The loop stops judging with 100 ms in hand.
    if (std::chrono::steady_clock::now() - paused_at >= 900ms) break;  // a very slow machine
    ASSERT_FALSE(refused.has_value());
    const ExchangeError& e = refused.error();
    EXPECT_TRUE(e.error_type.is(ExchangeErrorKind::RateLimit));
    ASSERT_TRUE(e.error_type.retry_after());
    // This is the time still left, not the wait first named, so it cannot exceed one second.
    EXPECT_LE(e.error_type.retry_after()->to_chrono(), 1s);
    EXPECT_EQ(e.code, 7);
    EXPECT_EQ(e.message.rfind("Not sent: bybit_linear answered with a rate limit and asked for a pause of 1 s (", 0), 0u)
        << e.message;
    EXPECT_TRUE(e.message.ends_with(" left); its words: rejected")) << e.message;
    // The request did not leave the client, so a caller can repeat an order refused this way
    // without placing it twice.
    EXPECT_FALSE(e.outcome_unknown);
  }
  EXPECT_EQ(sender->request_count(), 1u);
  // Once the wait has passed the client sends again.
  while (std::chrono::steady_clock::now() - paused_at < 1s) std::this_thread::sleep_for(20ms);
  auto later = post();
  ASSERT_TRUE(later.has_value()) << later.error().debug();
  EXPECT_EQ(sender->request_count(), 2u);
}

TEST(ExchangeClientRateLimit, AnAnswerNamingNoWaitPausesBriefly) {
  auto sender = std::make_shared<ScriptedSender>();
  sender->push(ScriptedReply::respond(429, ""));
  sender->set_default(ScriptedReply::respond(200, "{\"ok\":1}"));
  ExchangeClientOptions options;
  // Takes the place of the wait when the answer has no Retry-After. The message prints these 200
  // ms as 0.2 s.
  options.rate_limit_pause = 200ms;
  auto client = make_client(sender, options);
  const boost::urls::url uri("https://api.test/o");
  const auto get = [&] { return run(client.get(uri, std::optional<NoParams>{}, std::nullopt, "d", "op")); };
  ASSERT_FALSE(get().has_value());
  const auto paused_at = std::chrono::steady_clock::now();
  auto refused = get();
  // The refusal is judged only if it came well inside the 200 ms; on a slow machine the pause may
  // be over and the request sent.
  if (std::chrono::steady_clock::now() - paused_at < 150ms) {
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message.find("naming no wait; its requests pause for 0.2 s ("), std::string::npos)
        << refused.error().message;
    EXPECT_EQ(sender->request_count(), 1u);
  }
  while (std::chrono::steady_clock::now() - paused_at < 200ms) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(get().has_value());
}

TEST(ExchangeClientRateLimit, OtherErrorsAndOtherClientsAreNotPaused) {
  auto sender = std::make_shared<ScriptedSender>();
  // An invalid order comes first, then a rate limit. The second call on the first client still
  // reaches the sender, which shows that an ordinary error starts no pause.
  sender->push(ScriptedReply::respond(200, "{\"code\":7}"));
  sender->push(ScriptedReply::respond(429, "", {{"Retry-After", "60"}}));
  sender->set_default(ScriptedReply::respond(200, "{\"ok\":1}"));
  auto first = make_client(sender);
  auto second = make_client(sender);
  const boost::urls::url uri("https://api.test/o");
  const auto get = [&](Client& c) { return run(c.get(uri, std::optional<NoParams>{}, std::nullopt, "d", "op")); };
  EXPECT_EQ(get(first).error().error_type.kind(), ExchangeErrorKind::InvalidOrder);
  EXPECT_TRUE(get(first).error().error_type.is(ExchangeErrorKind::RateLimit));
  EXPECT_EQ(sender->request_count(), 2u);
  // A copy of the paused client shares its pause; another client has its own.
  Client copy = first;
  // The sender would answer 200 by now, so the refusal comes from the shared pause. The count then
  // rises from 2 to 3 through the second client's request alone.
  EXPECT_NE(get(copy).error().message.find("Not sent"), std::string::npos);
  EXPECT_TRUE(get(second).has_value());
  EXPECT_EQ(sender->request_count(), 3u);
}

TEST(ExchangeClientOptions, TimeLimitsFromTheEnvironment) {
  // Whole milliseconds are taken, up to 600000, which is ten minutes. 0, 600001, -5 and 1.5 fall
  // back to the default of 10 s.
  const struct {
    std::optional<std::string> value;
    std::chrono::nanoseconds limit;
  } cases[] = {
      {std::nullopt, 10s}, {"250", 250ms}, {"600000", 600s},
      {"0", 10s},          {"600001", 10s}, {"-5", 10s}, {"1.5", 10s}, {"", 10s}, {"abc", 10s},
  };
  for (const auto& c : cases) {
    lx_exchanges::test::EnvGuard env{std::string(kRestTimeoutVariable), c.value};
    LogCapture cap;
    const auto options = ExchangeClientOptions::from_environment();
    EXPECT_EQ(options.time_limit, c.limit) << c.value.value_or("unset");
    // The variable sets the limit for reading the body too, while the number of attempts does not
    // depend on it.
    EXPECT_EQ(options.body.time_limit, c.limit);
    EXPECT_EQ(options.max_attempts, 5);
    // An ignored value leaves one log record, an unset variable none. The formula holds while no
    // accepted case equals 10 s; a case of 10000 would wrongly count as ignored.
    const bool ignored = c.value && c.limit == 10s;
    EXPECT_EQ(cap.records().size(), ignored ? 1u : 0u) << c.value.value_or("unset");
  }
}

TEST(ExchangeClientFrame, RequestThatCannotBeBuiltIsNeverSent) {
  auto sender = std::make_shared<ScriptedSender>();
  TestSigner broken;
  // Sent as it is, the line break would turn the rest of the key into a header of its own.
  broken.key = "key\r\nX-Injected: 1";
  auto client = make_client(sender, {}, broken);
  LogCapture cap;
  auto result = run(client.delete_(boost::urls::url("https://api.test/o"), std::optional<NoParams>{}, std::nullopt, "d",
                                   "cancel_order"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error_type, ExchangeErrorKind::UnviableParameter);
  const std::string& msg = result.error().message;
  ASSERT_EQ(msg.rfind("Error during creation of http DELETE request ", 0), 0u) << msg;
  // The text up to "http " is 30 characters, DELETE is 6 and " request " is 9, which makes 45. The
  // identifier takes the next 36, and the reason names the header but not its value.
  EXPECT_EQ(msg.substr(45 + 36), ": InvalidHeaderValue { header: \"X-KEY\" }");
  EXPECT_EQ(msg.find("Injected"), std::string::npos);
  EXPECT_EQ(sender->request_count(), 0u);
  // Signed once: a request that cannot be built is not retried, as the same key would fail again.
  // The empty capture shows that the request line is logged only after the build has succeeded.
  EXPECT_EQ(client.headers_builder().log->calls, 1);
  EXPECT_TRUE(cap.records().empty());

  // A URI without a host is refused the same way.
  auto no_host = run(client.get(boost::urls::url("/relative/path"), std::optional<NoParams>{}, std::nullopt, "d", "op"));
  // The text parses as a relative URI, so the refusal comes from the client and not from the URL
  // class.
  ASSERT_FALSE(no_host.has_value());
  EXPECT_EQ(no_host.error().error_type, ExchangeErrorKind::UnviableParameter);
  // The same sum for PATCH: 30 + 5 + 9 + 36 = 80 characters.
  EXPECT_EQ(format_request_error(HTTPMethod::PATCH, new_request_id()).size(), 30u + 5 + 9 + 36);
}

TEST(ExchangeClientFrame, BodyIsWrittenOnceSentOnEveryAttemptAndLogged) {
  auto sender = std::make_shared<ScriptedSender>();
  sender->push(ScriptedReply::fail("refused"));
  sender->set_default(ScriptedReply::respond(200, "{}"));
  auto client = make_client(sender);
  LogCapture cap;

  const Params params{{"symbol", "BTC/USDT"}, {"qty", "0.5"}, {"side", "Buy"}};
  ASSERT_TRUE(run(client.post(boost::urls::url("https://api.test/v5/order/create?x=1"), std::optional(params),
                              std::nullopt, "Place order", "place_order")));
  const auto reqs = sender->requests();
  ASSERT_EQ(reqs.size(), 2u);
  const std::string body = "{\"qty\":\"0.5\",\"side\":\"Buy\",\"symbol\":\"BTC/USDT\"}";
  // The keys are in the sorted order of std::map, not in the order given above.
  EXPECT_EQ(*reqs[0].body, body);
  EXPECT_EQ(reqs[0].body, reqs[1].body);  // one buffer shared by the attempts
  EXPECT_EQ(client.headers_builder().log->params, std::vector<std::string>(2, body));
  // A POST logs its body in full, and the URI again loses its query, here ?x=1.
  const auto lines = lines_starting(cap, "REQUEST: [place_order] on acct-7, with body: " + body + ", uri: /v5/order/create, ");
  EXPECT_EQ(lines.size(), 2u);

  // Absent parameters: no body. An absent inner map: null. An empty map: {}.
  using MaybeParams = std::optional<Params>;
  ASSERT_TRUE(run(client.delete_(boost::urls::url("https://api.test"), std::optional<MaybeParams>{}, std::nullopt, "d", "c")));
  ASSERT_TRUE(run(client.put(boost::urls::url("https://api.test/r"), std::optional<MaybeParams>(MaybeParams{}),
                             std::nullopt, "d", "r")));
  ASSERT_TRUE(run(client.delete_(boost::urls::url("https://api.test/c"), std::optional<Params>(Params{}), std::nullopt,
                                 "d", "c")));
  const auto more = sender->requests();
  // Indexes 0 and 1 are the two attempts of the first call, so the three later calls start at 2.
  EXPECT_EQ(more[2].body, nullptr);
  EXPECT_EQ(*more[3].body, "null");
  EXPECT_EQ(*more[4].body, "{}");
  // A URI without a path is logged as /. The other [c] call has {} as its body, so this prefix
  // finds one line.
  EXPECT_EQ(lines_starting(cap, "REQUEST: [c] on acct-7, with body: , uri: /, request_id: ").size(), 1u);

  // Parameters that cannot be written end the call before anything happens.
  cap.clear();
  auto bad = run(client.post(boost::urls::url("https://api.test/o"), std::optional(Params{{"id", "\xc3"}}),
                             std::nullopt, "d", "place_order"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), (ExchangeError{ExchangeErrorKind::ParsingError, "invalid UTF-8 in a string", std::nullopt}));
  // Still five, two sends of the first call and three after it. The lone 0xc3 opens a two-byte
  // character that is cut off, so the body could not be written.
  EXPECT_EQ(sender->request_count(), 5u);
  EXPECT_TRUE(cap.records().empty());
}

TEST(ExchangeClientResponse, DecodesJudgesAndLogsResponses) {
  struct Case {
    ScriptedReply reply;
    std::optional<std::uint16_t> status;  // a RestResponse with this status...
    std::optional<ExchangeError> error;   // ...or this error ("<id>" stands for the request id)
    // A response line is logged once the body has been read and decoded, even when the answer is
    // then judged to be an error.
    bool response_line;
  };
  // The fourth member of the error, outcome_unknown, is true where the server may have acted: a
  // 500, or a 200 whose body cannot be read. With 401, 404 and 429 the refusal is known. In the
  // cut text, a, the quote, the backslash, the line feed and 0x01 fill bytes 0 to 4, so 0xe2
  // stands at byte 5 and lacks the last of its three bytes.
  const std::vector<Case> cases = {
      {ScriptedReply::respond(200, " {\"code\":0} "), 200, std::nullopt, true},
      // An error status whose body is no JSON is told by the status.
      {ScriptedReply::respond(500, "oops"), std::nullopt,
       ExchangeError{ExchangeErrorKind::ServiceUnavailable, "HTTP 500 Internal Server Error: oops", std::nullopt, true},
       true},
      {ScriptedReply::respond(200, "{\"code\":7}"), std::nullopt, ExchangeError{ExchangeErrorKind::InvalidOrder, "rejected", 7},
       true},
      {ScriptedReply::respond(429, "{\"code\":7}"), std::nullopt,
       ExchangeError{ExchangeErrorType::rate_limit(), "rejected", 7}, true},
      {ScriptedReply::respond(401, "bad key"), std::nullopt,
       ExchangeError{ExchangeErrorKind::Authentication, "HTTP 401 Unauthorized: bad key", std::nullopt}, true},
      {ScriptedReply::respond(401, "{\"msg\":\"bad key\"}"), std::nullopt,
       ExchangeError{ExchangeErrorKind::Authentication, "{\"msg\":\"bad key\"}", std::nullopt}, true},
      {ScriptedReply::respond(200, "\xff"), std::nullopt,
       ExchangeError{ExchangeErrorKind::ParsingError,
                     "Unable to convert response content from utf8: b\"\\xff\", request_id: <id>: invalid UTF-8 at "
                     "byte 0",
                     std::nullopt, true},
       false},
      {ScriptedReply::respond(200, "a\"\\\n\x01\xe2\x82"), std::nullopt,
       ExchangeError{ExchangeErrorKind::ParsingError,
                     "Unable to convert response content from utf8: b\"a\\\"\\\\\\n\\x01\\xe2\\x82\", request_id: "
                     "<id>: UTF-8 cut short at byte 5",
                     std::nullopt, true},
       false},
      {ScriptedReply::body_error(200, "connection reset"), std::nullopt,
       ExchangeError{ExchangeErrorKind::ParsingError,
                     "Unable to convert response body to bytes, request_id: <id>: connection reset", std::nullopt,
                     true},
       false},
      // A refusal's body that does not arrive leaves the refusal known.
      {ScriptedReply::body_error(404, "connection reset"), std::nullopt,
       ExchangeError{ExchangeErrorKind::ParsingError,
                     "Unable to convert response body to bytes, request_id: <id>: connection reset", std::nullopt},
       false},
  };
  for (const auto& c : cases) {
    auto sender = std::make_shared<ScriptedSender>();
    sender->push(c.reply);
    auto client = make_client(sender);
    LogCapture cap;
    auto result =
        run(client.get(boost::urls::url("https://api.test/q"), std::optional<NoParams>{}, std::nullopt, "Query", "query"));
    const auto requests = lines_starting(cap, "REQUEST: [query]");
    ASSERT_EQ(requests.size(), 1u);
    // The identifier is new for each call, so it is read back from the request line and put in
    // place of <id> in the expected message.
    const std::string id = id_of(requests[0].message);
    if (c.status) {
      ASSERT_TRUE(result.has_value()) << result.error().debug();
      EXPECT_EQ(result->status, *c.status);
      EXPECT_EQ(result->content, c.reply.body);  // byte for byte, white space kept
    } else {
      ASSERT_FALSE(result.has_value()) << c.reply.body;
      ExchangeError expected = *c.error;
      if (auto at = expected.message.find("<id>"); at != std::string::npos) expected.message.replace(at, 4, id);
      EXPECT_EQ(result.error(), expected);
    }
    const auto responses = lines_starting(cap, "RESPONSE: [query] on acct-7, ");
    EXPECT_EQ(responses.size(), c.response_line ? 1u : 0u) << c.reply.body;
    if (c.response_line) {
      // Query is the description argument and query in brackets the operation name. Request and
      // response lines carry the same identifier, by which they can be paired.
      EXPECT_NE(responses[0].message.find(", | params Query, request_id: " + id + " at "), std::string::npos);
    }
  }
}

// An exchange that echoes the account's key (a signature refusal quoting
// the signed text) has it masked before anything reads or logs the answer.
TEST(ExchangeClientResponse, MasksTheApiKeyTheExchangeEchoes) {
  const std::string key = "echoed-key-0001";
  TestSigner signer;
  signer.key = key;
  // The second body holds the key twice, so masking the first occurrence alone would fail. The
  // third is a success, where the key would otherwise reach the caller in the content.
  const struct {
    ScriptedReply reply;
    bool refused;
  } cases[] = {
      {ScriptedReply::respond(401, "error sign! origin_string[1700000000000" + key + "5000]"), true},
      {ScriptedReply::respond(200, "{\"code\":7,\"msg\":\"" + key + " and " + key + "\"}"), true},
      {ScriptedReply::respond(200, "{\"apiKey\":\"" + key + "\"}"), false},
  };
  for (const auto& c : cases) {
    auto sender = std::make_shared<ScriptedSender>();
    sender->push(c.reply);
    auto client = make_client(sender, {}, signer);
    LogCapture cap;
    auto result =
        run(client.get(boost::urls::url("https://api.test/q"), std::optional<NoParams>{}, std::nullopt, "Query", "query"));
    // Joins what the caller receives with each captured log line, so one search covers both ways
    // out.
    std::string seen = result ? result->content : result.error().to_string();
    EXPECT_EQ(!result, c.refused) << c.reply.body;
    for (const auto& r : cap.records()) seen += "\n" + r.message;
    EXPECT_EQ(seen.find(key), std::string::npos) << seen;
    // The mask keeps the first four characters of the key and writes *** for the rest. Without
    // this check an answer whose text was simply dropped would pass too.
    EXPECT_NE(seen.find("echo***"), std::string::npos) << seen;
  }
}

TEST(ExchangeClient, DebugFormAndSeparatePools) {
  auto sender = std::make_shared<ScriptedSender>();
  auto client = make_client(sender);
  EXPECT_EQ(client.debug(),
            "ExchangeClient { client: ScriptedSender, error_handler: ExchangeErrorHandler, headers_builder: TestSigner }");
  // Given no sender, each client makes its own, so the pointers differ and so do their debug
  // forms.
  Client a(ExchangeErrorHandler<TestCheck>("a", false, Exchange::BybitLinear), TestSigner{});
  Client b(ExchangeErrorHandler<TestCheck>("b", false, Exchange::BybitInverse), TestSigner{});
  EXPECT_NE(a.client(), b.client());
  EXPECT_NE(a.client()->debug(), b.client()->debug());
}

// ---- the frame over the network ----------------------------------------------

Client network_client(ExchangeClientOptions options = {}) {
  // Same account and signer as make_client, but with a real sender, so requests cross an actual
  // connection.
  return Client(ExchangeErrorHandler<TestCheck>("acct-7", false, Exchange::BybitLinear), TestSigner{},
                create_client(), options);
}

TEST(ExchangeClientNetwork, RefusedHostIsTriedFiveTimes) {
  auto client = network_client();
  LogCapture cap;
  // Plain http is possible here because the host is loopback; the real sender refuses other hosts
  // before connecting, and the error would then be a different one.
  const std::string url = "http://127.0.0.1:" + std::to_string(FakeHttpServer::refused_port()) + "/v1/x";
  auto result = run(client.post(boost::urls::url(url), std::optional(Params{{"a", "1"}}), std::nullopt, "d", "place_order"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error_type, ExchangeErrorKind::Send);
  EXPECT_FALSE(result.error().outcome_unknown);  // it never left
  EXPECT_EQ(result.error().message.rfind("Unable to send POST request, request_id: ", 0), 0u);
  EXPECT_EQ(lines_starting(cap, "REQUEST: [place_order] on ").size(), 5u);
  // Five request lines but four failure lines: the last failure is returned to the caller and not
  // logged.
  EXPECT_EQ(lines_starting(cap, "REQUEST: [place_order] Failed to send request: ").size(), 4u);
}

TEST(ExchangeClientNetwork, HungOrClosedOrdersAreNotSentTwice) {
  ExchangeClientOptions fast;
  fast.time_limit = 300ms;
  {
    FakeHttpServer server;
    // The request arrives but no answer follows, so the time limit ends the call. The order may
    // have been placed, hence outcome_unknown and a single request.
    server.set_default(Reply::hang());
    auto client = network_client(fast);
    auto result = run(client.post(boost::urls::url(server.base_url() + "/order"), std::optional(Params{{"a", "1"}}),
                                  std::nullopt, "d", "place_order"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              (ExchangeError{ExchangeErrorKind::Timeout, "request timed out in 300ms", std::nullopt, true}));
    EXPECT_EQ(server.request_count(), 1u);
  }
  {
    FakeHttpServer server;
    // The error kind is Send, as for a refused connection, but here the request had been written,
    // and that is what rules out another POST.
    server.set_default(Reply::close_after_request());
    auto client = network_client(fast);
    auto result = run(client.post(boost::urls::url(server.base_url() + "/order"), std::optional(Params{{"a", "1"}}),
                                  std::nullopt, "d", "place_order"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().error_type, ExchangeErrorKind::Send);
    EXPECT_TRUE(result.error().outcome_unknown);  // cut after the server read it
    EXPECT_EQ(server.request_count(), 1u);
  }
  {
    // A GET closed the same way is asked again.
    FakeHttpServer server;
    server.push(Reply::close_after_request());
    server.push(Reply::respond(200, "{\"list\":[]}"));
    auto client = network_client(fast);
    auto result = run(client.get(boost::urls::url(server.base_url() + "/orders"), std::optional<NoParams>{},
                                 std::nullopt, "d", "get_open_orders"));
    ASSERT_TRUE(result.has_value()) << result.error().debug();
    EXPECT_EQ(result->content, "{\"list\":[]}");
    EXPECT_EQ(server.request_count(), 2u);
  }
}

TEST(ExchangeClientNetwork, SignedRequestsOnAKeptAliveConnection) {
  FakeHttpServer server;
  server.push(Reply::respond(200, "{\"a\":1}").slow_body(300ms));  // the limit does not cut the body
  server.push(Reply::truncated("{\"a\"", 50));
  ExchangeClientOptions fast;
  // Half the delay of the slow body, yet the first call succeeds: reading the body has its own
  // limit, body.time_limit, which keeps its default here.
  fast.time_limit = 150ms;
  auto client = network_client(fast);

  auto first = run(client.post(boost::urls::url(server.base_url() + "/v5/order/create?t=1"),
                               std::optional(Params{{"qty", "1"}}), std::nullopt, "d", "place_order"));
  ASSERT_TRUE(first.has_value()) << first.error().debug();
  EXPECT_EQ(first->content, "{\"a\":1}");
  auto second = run(client.get(boost::urls::url(server.base_url() + "/v5/position"), std::optional<NoParams>{},
                               std::nullopt, "d", "get_positions"));
  // The body breaks off early. No further GET follows, as the two requests counted below show:
  // retries cover failed sends, not failed bodies.
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message.rfind("Unable to convert response body to bytes, request_id: ", 0), 0u)
      << second.error().message;

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v5/order/create?t=1");
  EXPECT_EQ(reqs[0].body, "{\"qty\":\"1\"}");
  EXPECT_EQ(reqs[0].header("x-key"), "key-1");
  EXPECT_EQ(reqs[0].header("x-ts"), "1");
  // The stamps run on from one call to the next because both calls use the client's one signer
  // log.
  EXPECT_EQ(reqs[1].header("x-ts"), "2");
  EXPECT_EQ(reqs[0].header("connection"), "keep-alive");
  // The second request travels on the first one's connection, which requires that the first body
  // was read to its end.
  EXPECT_EQ(reqs[0].connection, reqs[1].connection);
}

TEST(ExchangeClientNetwork, ConcurrentRequestsShareOneClient) {
  FakeHttpServer server;
  // The delay holds the answers back so that the requests overlap.
  server.set_default(Reply::respond(200, "{}").delayed(20ms));
  auto client = network_client();
  LogCapture cap;
  std::vector<std::future<std::optional<RestResult>>> pending;
  for (int i = 0; i < 16; ++i) {
    // co_spawn starts the request and returns at once, whereas run would send the sixteen one
    // after another. optional_result adds an outer optional, so the check below looks at both
    // levels.
    pending.push_back(boost::asio::co_spawn(
        runtime::executor(),
        runtime::detail::optional_result(client.get(boost::urls::url(server.base_url() + "/r/" + std::to_string(i)),
                                                    std::optional<NoParams>{}, std::nullopt, "d", "get_ticker")),
        boost::asio::use_future));
  }
  for (auto& f : pending) {
    // get() waits for its request and rethrows an exception that escaped it, so the counts below
    // are taken after all sixteen have ended.
    auto result = f.get();
    ASSERT_TRUE(result && result->has_value());
  }
  EXPECT_EQ(server.request_count(), 16u);
  std::set<std::string> ids;
  // The set drops repeats, so a size of 16 means that no two requests shared an identifier.
  for (const auto& r : lines_starting(cap, "REQUEST: [get_ticker] on ")) ids.insert(id_of(r.message));
  EXPECT_EQ(ids.size(), 16u);
  EXPECT_EQ(lines_starting(cap, "RESPONSE: [get_ticker] on ").size(), 16u);
}

}  // namespace
}  // namespace lx_core::client::rest
