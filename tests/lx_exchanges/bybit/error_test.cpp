/*
 * Turns Bybit reply bodies, with a few headers, into either no error or an ExchangeError, and
 * compares the result exactly. Most cases go through check(), which wraps the text in a 200
 * response and judges it at the fixed time kNow, so waits come out as exact figures. The tests
 * move from success codes to the code table, then to rate limits, which also read a reset header,
 * and last to bodies that cannot be parsed. Only check_error, without a time argument, depends on
 * the real clock.
 */
#include "lx_exchanges/bybit/error.hpp"
#include "lx_exchanges/testing/print.hpp"

#include <gtest/gtest.h>

#include "lx_core/client/rest/request_id.hpp"
#include "lx_exchanges/bybit/models/fixtures.hpp"

namespace lx_exchanges::bybit::error {
namespace {

using lx_core::client::rest::RestResponse;
using lx_core::domain::exchanges::common::ExchangeErrorType;
using lx_core::domain::exchanges::common::RetryDuration;
using Kind = ExchangeErrorKind;

// In nanoseconds, while the reset header is in milliseconds. A header of 1700000002000 is
// therefore 2000 ms, or 2 s, after this time.
constexpr std::int64_t kNow = 1'700'000'000'000'000'000;  // 1700000000000 ms

using lx_exchanges::bybit::models::testing::load_reply;

// The status is fixed at 200, so the errors in these tests come from the body and headers alone.
RestResponse response(std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  RestResponse r;
  r.status = 200;
  r.content = std::move(body);
  for (auto& [n, v] : headers) r.header.append(n, std::move(v));
  return r;
}

std::optional<ExchangeError> check(std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  return ErrorHandlerBybit::check_error_at(response(std::move(body), std::move(headers)), kNow);
}

TEST(ErrorHandlerBybit, SuccessCodes) {
  // The accepted shapes: retCode/retMsg or code/msg as names, fields in either order, unknown
  // fields ignored, whitespace around the object, and a bare array read by position as message,
  // then code.
  for (const char* body : {R"({"retCode":0,"retMsg":"OK","result":{"list":[1,{"a":[]}]},"retExtInfo":{},"time":1})",
                           R"({"code":0,"msg":""})", R"(["OK", 0])", " \n{\"retMsg\":\"x\",\"retCode\":0}\t"})
    EXPECT_EQ(check(body), std::nullopt) << body;
  EXPECT_EQ(check(load_reply("order_create_reply.json")), std::nullopt);
  EXPECT_EQ(ErrorHandlerBybit::check_error(response(R"({"retCode":0,"retMsg":"OK"})")), std::nullopt);
}

TEST(ErrorHandlerBybit, CodeTable) {
  struct Case {
    std::int64_t code;
    Kind kind;
  };
  // Codes are matched one by one, not by range: 110002 stays Unknown between 110001 and 110003.
  // The largest 64-bit value must still parse and be reported unchanged.
  const Case cases[] = {
      {10003, Kind::Authentication},  {10005, Kind::Authentication}, {10007, Kind::Authentication},
      {100028, Kind::Authentication}, {110007, Kind::InsufficientFunds},
      {110001, Kind::InvalidOrder},   {110003, Kind::InvalidOrder},  {110008, Kind::InvalidOrder},
      {110019, Kind::InvalidOrder},   {110032, Kind::InvalidOrder},  {111010, Kind::InvalidOrder},
      {110002, Kind::Unknown},        {10004, Kind::Unknown},        {-1, Kind::Unknown},
      {9223372036854775807, Kind::Unknown},
  };
  for (const auto& c : cases) {
    // The message holds escaped quotes, so the expected text also proves that it is unescaped.
    const std::string body = R"({"retCode":)" + std::to_string(c.code) + R"(,"retMsg":"why \"not\"","result":{}})";
    EXPECT_EQ(check(body), (ExchangeError{c.kind, "why \"not\"", c.code})) << c.code;
  }
  EXPECT_EQ(check(load_reply("insufficient_balance_legacy.json")),
            (ExchangeError{Kind::InsufficientFunds, "ab not enough for new order", 110007}));
}

TEST(ErrorHandlerBybit, RateLimitWaitsForTheResetHeader) {
  const std::string body = load_reply("rate_limited.json");
  // Header names match in any case.
  EXPECT_EQ(check(body, {{"x-bapi-limit-reset-timestamp", "1700000002000"}}),
            (ExchangeError{ExchangeErrorType::rate_limit(RetryDuration::from_secs(2)), "Too many visits!", 10006}));
  // 10018 differs from 10006 in being marked address_wide. The wait keeps its milliseconds:
  // 1700000000250 is 250 ms after kNow.
  EXPECT_EQ(check(R"({"retCode":10018,"retMsg":"ip limit"})", {{"X-Bapi-Limit-Reset-Timestamp", "1700000000250"}}),
            (ExchangeError{ExchangeErrorType::rate_limit(RetryDuration::from_millis(250)), "ip limit", 10018, false,
                           /*address_wide=*/true}));
  // A reset already passed: retry at once.
  EXPECT_EQ(check(body, {{"X-Bapi-Limit-Reset-Timestamp", "1699999999000"}}),
            (ExchangeError{ExchangeErrorType::rate_limit(RetryDuration{}), "Too many visits!", 10006}));

  // Without a reset time that reads it is still a rate limit, of no wait
  // of its own.
  const ExchangeError no_wait{ExchangeErrorType::rate_limit(), "Too many visits!", 10006};
  EXPECT_EQ(check(body), no_wait);
  EXPECT_EQ(check(body, {{"X-Bapi-Limit-Reset-Timestamp", "soon"}}), no_wait);
  // Starts with digits but ends in a control character; the whole value must be a number, so no
  // partial reading is used.
  EXPECT_EQ(check(body, {{"X-Bapi-Limit-Reset-Timestamp", "17000\x01"}}), no_wait);

  // The real clock: about two seconds from now.
  const auto now_ms = static_cast<std::int64_t>(lx_core::client::rest::system_now_nanos() / 1'000'000);
  // now_ms is taken before the check runs, so the wait can't exceed 2 s. The lower bound of 1 s
  // leaves a second of slack for a slow machine.
  auto live = ErrorHandlerBybit::check_error(
      response(body, {{"X-Bapi-Limit-Reset-Timestamp", std::to_string(now_ms + 2000)}}));
  ASSERT_TRUE(live && live->error_type.retry_after());
  EXPECT_LE(live->error_type.retry_after()->secs(), 2u);
  EXPECT_GE(live->error_type.retry_after()->to_chrono(), std::chrono::milliseconds(1000));
}

TEST(ErrorHandlerBybit, UnreadableBodiesAreParsingErrors) {
  struct Case {
    std::string body;
    const char* reason;
  };
  // Errors name the field `code` or `msg` even when the body says retCode or retMsg, and the two
  // spellings count as one field, hence the duplicate. A missing field is noticed only at the
  // closing brace: column 13 is the end of {"retCode":0}.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"retCode":0})", "missing field `msg` at line 1 column 13"},
      {R"({"retMsg":"OK"})", "missing field `code` at line 1 column 15"},
      {R"({"retCode":0,"code":0,"retMsg":"OK"})", "duplicate field `code` at line 1 column 19"},
      {R"({"retCode":"0","retMsg":"OK"})", "invalid type: string \"0\", expected i64 at line 1 column 14"},
      {R"({"retCode":0.5,"retMsg":"OK"})", "invalid type: floating point `0.5`, expected i64 at line 1 column 14"},
      {R"({"retCode":0,"retMsg":null})", "invalid type: null, expected a string at line 1 column 26"},
      {R"({"retCode":0,"retMsg":"OK"} x)", "trailing characters at line 1 column 29"},
      {R"(["OK"])", "invalid length 1, expected struct Error with 2 elements at line 1 column 6"},
      {"null", "invalid type: null, expected struct Error at line 1 column 4"},
  };
  // The body is kept after a newline in the message, and the code is empty because none could be
  // read.
  for (const auto& c : cases) {
    EXPECT_EQ(check(c.body),
              (ExchangeError{Kind::ParsingError, "Unable to parse response.content: " + std::string(c.reason) + "\n" + c.body,
                             std::nullopt}))
        << c.body;
  }
  const std::string html = load_reply("gateway_error.html");
  auto e = check(html);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->error_type, ExchangeErrorType(Kind::ParsingError));
  // Checks only the start and the end of the message, so the page's full text need not be repeated
  // here.
  EXPECT_EQ(e->message.rfind("Unable to parse response.content: expected value at line 1 column 1\n", 0), 0u);
  EXPECT_TRUE(e->message.ends_with(html));
}

}  // namespace
}  // namespace lx_exchanges::bybit::error
