// The Binance listen key against the fake exchange: the request, its
// failures and time limit, and a keep-alive that ends with its handle.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>

#include "exchanges_ws/binance/listen_key.hpp"
#include "exchanges_ws/stream/connector.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "lx_exchanges/testing/env_guard.hpp"
#include "support.hpp"
#include "testing/fake_exchange.hpp"
#include "testing/log_capture.hpp"
#include "testing/scripted_sender.hpp"

namespace exchanges_ws::binance {
namespace {

namespace json = boost::json;
namespace rest = lx_core::client::rest;
using namespace std::chrono_literals;
using lx_core::runtime::block_on;
using lx_exchanges::test::EnvGuard;
using testing::eventually;

constexpr const char* kKey = "bn-key-3";

// The listen-key requests the fake received: (method, X-MBX-APIKEY).
std::vector<std::pair<std::string, std::string>> listen_key_requests(const testing_support::FakeExchange& fake) {
  std::vector<std::pair<std::string, std::string>> out;
  // An admin query that yields nothing is read as an empty list, so the caller sees zero requests
  // instead of a parse error.
  const auto requests = json::parse(fake.admin_get("requests?path=/fapi/v1/listenKey").value_or("[]"));
  for (const auto& r : requests.as_array()) {
    const auto& headers = r.at("headers").as_object();
    // A request without the header is kept with an empty key, so it still counts but does not pass
    // for one sent under kKey.
    const auto* key = headers.if_contains("X-MBX-APIKEY");
    out.emplace_back(std::string(r.at("method").as_string()), key ? std::string(key->as_string()) : "");
  }
  return out;
}

TEST(BinanceListenKey, PrivateAddressCarriesAFreshKeyAndFailuresAreTold) {
  testing_support::FakeExchange fake({{kKey, "bn-secret", ""}});
  ASSERT_TRUE(fake.ready()) << "the fake exchange did not start";
  EnvGuard rest_url{"ORVANE_BINANCE_REST_URL", fake.rest_url()};
  EnvGuard ws_url{"ORVANE_BINANCE_WS_URL", fake.ws_url()};
  auto http = rest::create_client();

  auto address = block_on(make_private_url(http, kKey, false));
  ASSERT_TRUE(address) << address.error().debug();
  const std::string prefix = fake.ws_url() + "/ws/";
  // rfind with start position 0 can match only at the very beginning, so this is a starts-with
  // check; the next line then demands a key behind the prefix.
  ASSERT_EQ(address->rfind(prefix, 0), 0U) << *address;
  EXPECT_GT(address->size(), prefix.size());
  const auto requests = listen_key_requests(fake);
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0], std::make_pair(std::string("POST"), std::string(kKey)));

  // A server error fails; the refusal of an unknown account's key is told
  // as such, in the exchange's words.
  ASSERT_TRUE(fake.admin("fail_listen_key", R"({"count":1})"));
  // The count of 1 is used up by this request, so the one after it gets as far as the check of its
  // key.
  auto failed = block_on(make_private_url(http, kKey, false));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, error::Error::Kind::HttpClientError);
  auto refused = block_on(make_private_url(http, "unknown-key", false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), error::Error::login_refused("listen key refused with code -2015: Invalid API-key, IP, "
                                                          "or permissions for action."));
}

TEST(BinanceListenKey, AnAnswerWithAnErrorStatusGivesNoKeyWhateverItHolds) {
  EnvGuard rest_url{"ORVANE_BINANCE_REST_URL", "http://127.0.0.1:9"};
  // One body serves both the error statuses and the 200 at the end, so the status alone decides
  // whether the key is taken.
  const std::string holding_a_key = R"({"listenKey":"k-1"})";
  for (const std::uint16_t status : {400, 403, 429, 500, 503}) {
    SCOPED_TRACE(status);
    auto http = std::make_shared<testing_support::ScriptedSender>();
    http->push(testing_support::ScriptedReply::respond(status, holding_a_key));
    auto r = block_on(request_listen_key(http, kKey, false));
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error().kind, error::Error::Kind::HttpClientError);
  }
  auto http = std::make_shared<testing_support::ScriptedSender>();
  http->push(testing_support::ScriptedReply::respond(200, holding_a_key));
  auto r = block_on(request_listen_key(http, kKey, false));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(*r, "k-1");
}

TEST(BinanceListenKey, ARequestLeftUnansweredEndsAtItsLimit) {
  boost::asio::io_context io;
  // The acceptor listens but never accepts: the system still completes the TCP connection from its
  // backlog, so the request waits for an answer that does not come. Port 0 takes a free port,
  // which is read back for the address below.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  EnvGuard rest_url{"ORVANE_BINANCE_REST_URL",
                    "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port())};
  ListenKeyTimings timings;
  timings.request_limit = 200ms;
  auto r = block_on(request_listen_key(rest::create_client(), kKey, false, timings));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, error::Error::Kind::HttpClientError);
  // An error status ends in the same error kind, so it is the detail that shows the time limit
  // struck.
  EXPECT_EQ(r.error().detail, "the listen-key request timed out");
}

TEST(BinanceListenKey, RefreshRenewsTheKeyUntilItsHandleIsDropped) {
  testing_support::FakeExchange fake({{kKey, "bn-secret", ""}});
  ASSERT_TRUE(fake.ready()) << "the fake exchange did not start";
  EnvGuard rest_url{"ORVANE_BINANCE_REST_URL", fake.rest_url()};
  auto http = rest::create_client();
  ASSERT_TRUE(block_on(request_listen_key(http, kKey, false)));
  ListenKeyTimings timings;
  timings.refresh_period = 50ms;
  // Adding the bool counts 1 for a PUT under this key and 0 for anything else, so the POST that
  // created the key stays out.
  auto puts = [&] {
    std::size_t n = 0;
    for (const auto& [method, key] : listen_key_requests(fake)) n += method == "PUT" && key == kKey;
    return n;
  };
  {
    // The handle lives only to the end of this block. Waiting for three renewals, rather than one,
    // shows that the refresh repeats.
    auto refresh = ListenKeyRefresh::start(http, kKey, false, timings);
    ASSERT_TRUE(eventually([&] { return puts() >= 3; }));
  }
  std::this_thread::sleep_for(150ms);  // a renewal already under way may still land
  const auto after_drop = puts();
  // 300 ms is six refresh periods of 50 ms, so a refresh that outlived its handle would show up as
  // further PUTs.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(puts(), after_drop);
}

// A stand-in Binance stream on the connector: every episode asks for the
// listen key again, the key never reaches the log, and the key's keep-alive
// ends with the stream.
TEST(BinanceStandInStream, EachEpisodeAsksForTheKeyWhichIsNeverLoggedAndTheKeepAliveEndsWithTheStream) {
  testing_support::FakeExchange fake({{kKey, "bn-secret", ""}});
  ASSERT_TRUE(fake.ready()) << "the fake exchange did not start";
  EnvGuard rest_url{"ORVANE_BINANCE_REST_URL", fake.rest_url()};
  EnvGuard ws_url{"ORVANE_BINANCE_WS_URL", fake.ws_url()};
  // Capturing starts before anything connects, and at Trace level, so that the search for the key
  // at the end covers the detailed lines too.
  testing_support::LogCapture logs(lx_core::log::Level::Trace);
  auto http = rest::create_client();
  auto spec = std::make_shared<connector::ClientSpec>();
  spec->name = "Binance";
  spec->log_target = std::string(kTarget);
  spec->disconnected_text = "Binance WS has been disconnected, reconnecting...";
  spec->announce_prefix = "Attempting reconnection in ";
  spec->heartbeat_message = connector::Outgoing{connector::Outgoing::Kind::Ping, {}};
  spec->address_ends_in_key = true;
  // The test needs no decoded messages, so every incoming text is turned into an error.
  spec->decode = [](std::string_view) -> lx_core::Result<UnifiedMessage, std::string> {
    return lx_core::Err<std::string>{"stand-in"};
  };
  spec->connect_messages = [] {
    return std::vector<connector::QueueEntry>{
        {connector::Outgoing::text(R"({"id":"subscribe","method":"SUBSCRIBE","params":["ORDER_TRADE_UPDATE"]})"), false,
         false}};
  };
  // Each call sends one POST for a key. The captured client lives in the lambda object and not in
  // the coroutine frame, so that object must stay alive while the coroutine runs.
  spec->address = [http]() -> boost::asio::awaitable<lx_core::Result<std::string, Error>> {
    co_return co_await make_private_url(http, kKey, false);
  };
  ListenKeyTimings keep_alive;
  keep_alive.refresh_period = 50ms;
  // The returned pointer owns the refresh, so the keep-alive lasts until its last holder lets go.
  spec->start_companion = [http, keep_alive] {
    return std::make_shared<ListenKeyRefresh>(ListenKeyRefresh::start(http, kKey, false, keep_alive));
  };
  auto count = [&](const char* method) {
    std::size_t n = 0;
    for (const auto& [m, key] : listen_key_requests(fake)) n += m == method && key == kKey;
    return n;
  };
  connector::Timings t;
  t.backoff_unit = 10ms;
  std::atomic<int> notices{0};
  auto opened = block_on(connector::persistent_conn(spec, [&] { ++notices; }, t));
  ASSERT_TRUE(opened) << opened.error().debug();
  ASSERT_TRUE(eventually([&] { return count("PUT") >= 2; }));
  const auto conns = json::parse(fake.admin_get("connections").value_or("[]"));
  ASSERT_EQ(conns.as_array().size(), 1U);
  const std::string path(conns.as_array()[0].at("path").as_string());
  const std::string key = path.substr(std::string("/ws/").size());
  // The key must be longer than the four characters the log may show; an empty one would be found
  // in every message and fail the search below.
  ASSERT_GE(key.size(), 8U);

  ASSERT_TRUE(fake.admin("drop", R"({"mode":"abort"})"));
  while (notices == 0) (void)block_on((*opened)->next());
  // One POST opened the first episode and one the second; the loop above reads the stream until
  // the callback has counted a notice.
  EXPECT_EQ(count("POST"), 2U);
  opened->reset();  // the stream ends, and its keep-alive with it
  std::this_thread::sleep_for(150ms);
  const auto puts = count("PUT");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count("PUT"), puts);

  std::size_t connecting = 0;
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.message.find(key), std::string::npos) << r.message;
    // The key was taken from the first connection, so both episodes must log the same four leading
    // characters: "abcdefgh" would appear as "abcd***...".
    connecting += r.message == "Connecting to " + fake.ws_url() + "/ws/" + key.substr(0, 4) + "***...";
  }
  EXPECT_EQ(connecting, 2U);
}

}  // namespace
}  // namespace exchanges_ws::binance
