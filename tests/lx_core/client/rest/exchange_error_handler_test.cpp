#include "lx_core/client/rest/exchange_error_handler.hpp"

#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>

#include "testing/log_capture.hpp"

namespace lx_core::domain::exchanges::common {
namespace {

using client::rest::RestResponse;
using entities::Exchange;
using K = ExchangeErrorKind;
using lx_core::log::Level;

// A market check that reports {"code":N,...} with N != 0 and counts its calls.
struct CountingCheck {
  static inline int calls = 0;
  static std::optional<ExchangeError> check_error(const RestResponse& r) {
    ++calls;
    if (r.content.rfind("{\"code\":7", 0) == 0) return ExchangeError{K::InvalidOrder, "bad order", -7};
    if (r.content.rfind("{\"code\":5", 0) == 0) return ExchangeError{K::OrderNotFound, "gone", 5};
    if (r.content.empty()) return ExchangeError{K::ParsingError, "empty", std::nullopt};
    return std::nullopt;
  }
};

const client::rest::RequestId kId = boost::uuids::string_generator()("0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b");
constexpr std::string_view kIdText = "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";

std::int64_t fixed_clock() noexcept { return 1'700'000'000'123'456'789; }

ExchangeErrorHandler<CountingCheck> handler(Exchange e, bool accept_empty = false) {
  return ExchangeErrorHandler<CountingCheck>("acct-1", accept_empty, e, &fixed_clock);
}

RestResponse response(std::uint16_t status, std::string content) {
  RestResponse r{status, std::move(content), {}};
  r.header.append("Content-Type", "application/json");
  return r;
}

TEST(ExchangeErrorHandler, StatusRulesAndMarketCheck) {
  struct Case {
    std::uint16_t status;
    Exchange exchange;
    std::string body;
    std::optional<ExchangeError> expected;
    bool checked;
  };
  const ExchangeError bad_order{K::InvalidOrder, "bad order", -7};
  const Case cases[] = {
      {401, Exchange::OkxSpot, "{\"code\":7}", ExchangeError{K::Authentication, "{\"code\":7}", std::nullopt}, false},
      {401, Exchange::OkxSpot, "", ExchangeError{K::Authentication, "HTTP 401 Unauthorized", std::nullopt}, false},
      {403, Exchange::KucoinLinear, "{}",
       ExchangeError{ExchangeErrorType::rate_limit(), "The request is forbidden or Access limit breached in kucoin.",
                     std::nullopt},
       false},
      {403, Exchange::ZoomexInverse, "{}",
       ExchangeError{ExchangeErrorType::rate_limit(RetryDuration::from_secs(1800)),
                     "Your IP has been either temporarily banned by Zoomex.", std::nullopt, false,
                     /*address_wide=*/true},
       false},
      // Other markets of the same exchanges fall through to the check.
      {403, Exchange::KucoinSpotMargin, "{}", std::nullopt, true},
      {403, Exchange::ZoomexCopyTrade, "{\"code\":7}", bad_order, true},
      {403, Exchange::GateIoLinear, "{}", std::nullopt, true},
      // A rate-limit status carries the exchange's code and words.
      {418, Exchange::BinanceLinear, "{\"code\":7}",
       ExchangeError{ExchangeErrorType::rate_limit(), "IP banned by Binance: bad order", -7}, true},
      {418, Exchange::BinanceLinear, "<html>banned</html>",
       ExchangeError{ExchangeErrorType::rate_limit(), "IP banned by Binance", std::nullopt}, true},
      {418, Exchange::BinanceOption, "{}", std::nullopt, true},
      {418, Exchange::OkxLinear, "{\"code\":7}", bad_order, true},
      {429, Exchange::BybitLinear, "{\"code\":7}", ExchangeError{ExchangeErrorType::rate_limit(), "bad order", -7},
       true},
      {429, Exchange::BybitLinear, "slow down",
       ExchangeError{ExchangeErrorType::rate_limit(), "HTTP 429 Too Many Requests: slow down", std::nullopt}, true},
      {429, Exchange::BybitLinear, "", ExchangeError{ExchangeErrorType::rate_limit(), "", std::nullopt}, true},
      // A 5xx answer leaves the request's outcome unknown.
      {503, Exchange::GateIoSpot, "down",
       ExchangeError{K::ServiceUnavailable, "HTTP 503 Service Unavailable: down", std::nullopt, true}, false},
      {503, Exchange::GateIoSpot, "{\"msg\":\"busy\"}",
       ExchangeError{K::ServiceUnavailable, "{\"msg\":\"busy\"}", std::nullopt, true}, false},
      {504, Exchange::GateIoSpot, "", ExchangeError{K::ServiceUnavailable, "HTTP 504 Gateway Timeout", std::nullopt, true},
       false},
      {200, Exchange::BybitSpot, "{\"code\":7}", bad_order, true},
      {200, Exchange::BybitSpot, "{\"code\":0}", std::nullopt, true},
      // An error status with a body the check cannot read, or no JSON at
      // all, is told by its status.
      {500, Exchange::GmexSpot, "oops",
       ExchangeError{K::ServiceUnavailable, "HTTP 500 Internal Server Error: oops", std::nullopt, true}, true},
      {404, Exchange::GmexSpot, "", ExchangeError{K::Unknown, "HTTP 404 Not Found", std::nullopt}, true},
      {502, Exchange::GmexSpot, "{\"code\":5}", ExchangeError{K::OrderNotFound, "gone", 5, true}, true},
      {200, Exchange::GmexSpot, "", ExchangeError{K::ParsingError, "empty", std::nullopt, true}, true},
  };
  for (const auto& c : cases) {
    CountingCheck::calls = 0;
    auto got = handler(c.exchange).get_rest_error(response(c.status, c.body), "p", kId);
    EXPECT_EQ(got, c.expected) << c.status << " " << c.body;
    EXPECT_EQ(CountingCheck::calls, c.checked ? 1 : 0) << c.status << " " << c.body;
  }
}

TEST(ExchangeErrorHandler, RateLimitTakesTheWaitOfRetryAfter) {
  const auto with_retry_after = [](std::uint16_t status, std::string value) {
    RestResponse r = response(status, "{\"code\":7}");
    r.header.append("Retry-After", std::move(value));
    return handler(Exchange::BinanceLinear).get_rest_error(r, "p", kId);
  };
  EXPECT_EQ(with_retry_after(429, "2"),
            (ExchangeError{ExchangeErrorType::rate_limit(RetryDuration::from_secs(2)), "bad order", -7}));
  EXPECT_EQ(with_retry_after(418, "120"),
            (ExchangeError{ExchangeErrorType::rate_limit(RetryDuration::from_secs(120)),
                           "IP banned by Binance: bad order", -7}));
  // A date, a fraction, a sign or a huge number names no wait here.
  for (const char* value : {"Wed, 21 Oct 2015 07:28:00 GMT", "1.5", "-1", "+1", "", "99999999999999999999"})
    EXPECT_EQ(with_retry_after(429, value), (ExchangeError{ExchangeErrorType::rate_limit(), "bad order", -7}))
        << value;
}

TEST(ExchangeErrorHandler, EmptyBodyReachesTheCheckUnlessAccepted) {
  CountingCheck::calls = 0;
  EXPECT_EQ(handler(Exchange::BybitLinear).get_rest_error(response(200, ""), "p", kId)->error_type, K::ParsingError);
  EXPECT_EQ(CountingCheck::calls, 1);
  EXPECT_EQ(handler(Exchange::BybitLinear, true).get_rest_error(response(200, ""), "p", kId), std::nullopt);
  EXPECT_EQ(CountingCheck::calls, 1);
  // The flag never overrides a status rule, nor passes an error status.
  EXPECT_EQ(handler(Exchange::BybitLinear, true).get_rest_error(response(401, ""), "p", kId)->error_type,
            K::Authentication);
  EXPECT_EQ(handler(Exchange::BybitLinear, true).get_rest_error(response(500, ""), "p", kId),
            (ExchangeError{K::ServiceUnavailable, "HTTP 500 Internal Server Error", std::nullopt, true}));
}

TEST(ExchangeErrorHandler, ErrorPageNamesTheStatusAndTheStartOfItsBody) {
  const std::string page =
      "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad Gateway</h1></center>"
      "\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";
  const auto got = handler(Exchange::BybitLinear).get_rest_error(response(502, page), "p", kId);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->message,
            "HTTP 502 Bad Gateway: <html> <head><title>502 Bad Gateway</title></head> <body> <center><h1>502 Bad "
            "Gateway</h1></center> <hr><center>nginx</center> </body> </html>");
  EXPECT_EQ(got->to_string().find("ParsingError"), std::string::npos);

  // A long body is cut to its start, never inside a character; a status
  // without a reason is named alone.
  const std::string long_body = std::string(199, 'x') + "\xc3\xa9" + std::string(500, 'y');
  EXPECT_EQ(status_text(599, long_body), "HTTP 599: " + std::string(199, 'x') + "...");
  EXPECT_EQ(status_text(418, " \n "), "HTTP 418 I'm a teapot");
}

// The caller reports the error; the request and the answer behind it are
// debug records, never a warning or an error of their own.
TEST(ExchangeErrorHandler, LogsFoundErrorsAsDebugRecords) {
  {
    testing_support::LogCapture quiet(Level::Info);
    (void)handler(Exchange::BinanceSpot).get_rest_error(response(418, "banned"), "Place order", kId);
    (void)handler(Exchange::BybitLinear).get_rest_error(response(401, "{}"), "Place order", kId);
    EXPECT_TRUE(quiet.records().empty());
  }
  testing_support::LogCapture cap;
  const auto h = handler(Exchange::BinanceSpot);
  (void)h.get_rest_error(response(418, "banned"), "Place order", kId);
  (void)h.get_rest_error(response(200, "{\"code\":5}"), "Cancel", kId);
  (void)h.get_rest_error(response(200, "{\"code\":0}"), "Fine", kId);

  const auto recs = cap.records();
  ASSERT_EQ(recs.size(), 3u);
  const std::string resp418 = "status: 418, content: banned, header: {\"content-type\": \"application/json\"}";
  EXPECT_EQ(recs[0].level, Level::Debug);
  EXPECT_EQ(recs[0].target, "lx_core::domain::exchanges::common");
  EXPECT_EQ(recs[0].message, "Binance ip banned response " + resp418);
  EXPECT_EQ(recs[1].level, Level::Debug);
  EXPECT_EQ(recs[1].message,
            "Request_id: " + std::string(kIdText) + ". Message: Response has an error RateLimit(None), " +
                "on exchange_account_id acct-1, request_id: " + std::string(kIdText) +
                ": ExchangeError { error_type: RateLimit(None), message: \"IP banned by Binance\", code: None }" +
                ", params: Place order. Response: " + resp418);
  EXPECT_EQ(recs[2].level, Level::Debug);
  EXPECT_NE(recs[2].message.find("Response has an error OrderNotFound, on exchange_account_id acct-1"),
            std::string::npos);
  EXPECT_NE(recs[2].message.find("code: Some(5) }, params: Cancel. Response: status: 200"), std::string::npos);
}

TEST(ExchangeErrorHandler, RequestAndResponseLines) {
  testing_support::LogCapture cap;
  const auto h = handler(Exchange::OkxSpot);
  h.request_log("get_open_orders", kId, 1'700'000'000'000'000'000, "", "/api/v5/trade/orders-pending");
  h.response_log("get_open_orders", "Get all open order", response(200, "{}"), kId, 1'700'000'000'123'000'000);
  // A clock that went back prints a negative duration.
  h.response_log("x", "", response(200, ""), kId, fixed_clock() + 5);

  const auto recs = cap.records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].level, Level::Info);
  EXPECT_EQ(recs[0].message, "REQUEST: [get_open_orders] on acct-1, with body: , uri: /api/v5/trade/orders-pending, "
                             "request_id: " + std::string(kIdText) + " at 1700000000000000000");
  EXPECT_EQ(recs[1].message, "RESPONSE: [get_open_orders] on acct-1, status: 200, content: {}, header: "
                             "{\"content-type\": \"application/json\"}, | params Get all open order, request_id: " +
                                 std::string(kIdText) + " at 1700000000123456789 took 456789ns");
  EXPECT_NE(recs[2].message.find(" took -5ns"), std::string::npos);

  // Nothing at all below info.
  testing_support::LogCapture quiet(Level::Warn);
  h.request_log("a", kId, 0, "", "/");
  h.response_log("a", "", response(200, ""), kId, 0);
  EXPECT_TRUE(quiet.records().empty());
}

TEST(ExchangeErrorHandler, DebugFormHidesItsFields) {
  EXPECT_EQ(handler(Exchange::KucoinSpot).debug(), "ExchangeErrorHandler");
}

}  // namespace
}  // namespace lx_core::domain::exchanges::common
