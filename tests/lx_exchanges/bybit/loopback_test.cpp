// A Bybit client's transport against the loopback service, reached through
// the REST address override: signed requests arrive as signed, and replies
// pass the Bybit error handler and the envelope reader.

#include <gtest/gtest.h>

#include "lx_core/client/rest/exchange_client.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "lx_exchanges/bybit/error.hpp"
#include "lx_exchanges/bybit/headers_builder.hpp"
#include "lx_exchanges/bybit/mod.hpp"
#include "lx_exchanges/bybit/models.hpp"
#include "lx_exchanges/testing/env_guard.hpp"
#include "lx_exchanges/testing/print.hpp"
#include "testing/fake_http_server.hpp"

namespace lx_exchanges::bybit {
namespace {

using namespace lx_core::client::rest;
using lx_core::domain::exchanges::common::ExchangeError;
using lx_core::domain::exchanges::common::ExchangeErrorHandler;
using lx_core::domain::exchanges::common::ExchangeErrorKind;
using testing_support::FakeHttpServer;
using testing_support::Reply;

using Client = ExchangeClient<ErrorHandlerBybit, HeadersBuilderBybit>;

// One client sends a GET that succeeds and a POST that the exchange refuses, then both requests
// are checked as the server received them.
TEST(BybitLoopback, SignedRequestsAndJudgedReplies) {
  FakeHttpServer server;
  // The slash added here must be dropped again by rest_base_url, or the joined targets would start
  // with two slashes.
  test::EnvGuard env("ORVANE_BYBIT_REST_URL", server.base_url() + "/");
  const auto base = rest_base_url(API::LinearV5, Environment::Mainnet);
  ASSERT_TRUE(base) << base.error().to_string();
  EXPECT_EQ(base.value(), server.base_url());

  Client client(ExchangeErrorHandler<ErrorHandlerBybit>("acct", false, lx_core::domain::exchanges::entities::Exchange::BybitLinear),
                HeadersBuilderBybit(API::LinearV5, "loop-key-0001", "loop-secret", headers_builder::kDefaultRecvWindow),
                create_client());
  // The window is written out as 15000 while the client takes the default constant, so a changed
  // default shows up as a signature mismatch.
  const HeadersBuilderBybit check(API::LinearV5, "loop-key-0001", "loop-secret", 15000);

  server.push(Reply::respond(200, R"({"retCode":0,"retMsg":"OK","result":{"list":[]},"retExtInfo":{},"time":1700000000000})"));
  // There is no body, so the query is what gets signed.
  auto ok = lx_core::runtime::block_on(
      client.get(boost::urls::url(base.value() + "/v5/order/realtime?category=linear&symbol=BTCUSDT"),
                 std::optional<NoParams>{}, std::nullopt, "Get open orders", "get_open_orders"));
  ASSERT_TRUE(ok.has_value()) << ok.error().debug();
  auto envelope = models::RawResponse::parse(ok->content);
  ASSERT_TRUE(envelope) << envelope.error().to_string();
  EXPECT_EQ(envelope->time, 1700000000000u);

  // The HTTP status is 200 and the refusal sits in retCode alone. The error handler has to read
  // the envelope to turn 110007 into InsufficientFunds, keeping message and code.
  server.push(Reply::respond(200, R"({"retCode":110007,"retMsg":"insufficient balance","result":{},"retExtInfo":{},"time":1})"));
  auto refused = lx_core::runtime::block_on(client.post(boost::urls::url(base.value() + "/v5/order/create"),
                                                        std::optional(std::map<std::string, std::string>{
                                                            {"symbol", "BTCUSDT"}, {"category", "linear"}}),
                                                        std::nullopt, "Place order", "place_order"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (ExchangeError{ExchangeErrorKind::InsufficientFunds, "insufficient balance", 110007}));

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/v5/order/realtime?category=linear&symbol=BTCUSDT");
  EXPECT_EQ(reqs[1].body, R"({"category":"linear","symbol":"BTCUSDT"})");
  // What each request signs, in sending order: the query for the GET, the body as received for the
  // POST. The signature is thus checked against the bytes that arrived, not against the map passed
  // in.
  const std::string payloads[] = {"category=linear&symbol=BTCUSDT", reqs[1].body};
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    // The client runs on its real clock, so the time cannot be known beforehand and is taken from
    // the received header.
    const auto ts = reqs[i].header("X-BAPI-TIMESTAMP");
    ASSERT_TRUE(ts);
    EXPECT_EQ(reqs[i].header("X-BAPI-SIGN"), check.sign(*ts + "loop-key-0001" + "15000" + payloads[i]));
    EXPECT_EQ(reqs[i].header("X-BAPI-API-KEY"), "loop-key-0001");
    EXPECT_EQ(reqs[i].header("X-BAPI-RECV-WINDOW"), "15000");
    EXPECT_EQ(reqs[i].header("Content-Type"), "application/json");
    // Neither call passed extra headers, so no broker code may appear.
    EXPECT_EQ(reqs[i].header("Referer"), std::nullopt);
  }
}

}  // namespace
}  // namespace lx_exchanges::bybit
