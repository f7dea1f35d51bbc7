// The Binance user-data stream against the fake exchange: the listen key
// asked for with the account's key, pushed orders delivered as updates, a
// new key after expiry or a refused subscription, failing key requests
// retried as failed attempts, and no keep-alive once the account is removed.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "exchanges_ws/lib.hpp"
#include "lx_core/client/rest/http.hpp"
#include "lx_exchanges/testing/env_guard.hpp"
#include "subscription_harness.hpp"
#include "testing/log_capture.hpp"

namespace exchanges_ws {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using lx_core::domain::exchanges::entities::CurrencyPair;
using lx_core::domain::exchanges::entities::OrderStatus;
using testing::eventually;
using testing::sole_connection;
using testing_support::LogCapture;

// Both strings go to the fake as its registered account and to the client as its credentials, so a
// request signed or labelled with anything else would not match.
constexpr const char* kKey = "bn-stream-key";
constexpr const char* kSecret = "bn-stream-secret";

// Fixture for the tests in which the exchange knows the account from the start. It starts the
// fake, points the client's REST and WebSocket addresses at it through the environment, and offers
// helpers that read back what the fake received. Each test makes its own, so request counts begin
// at zero.
struct BinanceFake {
  BinanceFake()
      : fake({{kKey, kSecret, ""}}),
        rest{"ORVANE_BINANCE_REST_URL", fake.rest_url()},
        ws{"ORVANE_BINANCE_WS_URL", fake.ws_url()} {}

  // The default refresh of 3300 seconds is far longer than a test runs, so no keep-alive shows up
  // among the key requests unless a test passes a short period, as the last one does with 50ms.
  Client client(std::chrono::milliseconds refresh = 3300s) const {
    binance::client::BinanceClient c{
        connector::ConnectionOptions{kKey, kSecret, "", {"ORDER_TRADE_UPDATE"}, false},
        lx_core::client::rest::create_client(), {}};
    // The period is a setting of the client's listen key, so it has to be overwritten before the
    // client is handed to a subscription.
    c.listen_key.refresh_period = refresh;
    return c;
  }

  // (method, X-MBX-APIKEY) of every listen-key request.
  std::vector<std::pair<std::string, std::string>> key_requests() const {
    // The list is fetched anew on each call, so a caller can poll it. A request that lacks the
    // header is kept with an empty key instead of throwing, which makes it visible in a comparison
    // of the whole list.
    std::vector<std::pair<std::string, std::string>> out;
    const auto requests = testing::admin_get(fake, "requests?path=/fapi/v1/listenKey");
    for (const auto& r : requests.as_array()) {
      const auto* key = r.at("headers").as_object().if_contains("X-MBX-APIKEY");
      out.emplace_back(std::string(r.at("method").as_string()), key ? std::string(key->as_string()) : "");
    }
    return out;
  }
  // Counts the requests of one method that also carried the account's key. A POST with a wrong or
  // absent key adds nothing, so an expected count checks the header as well.
  std::size_t count(const std::string& method) const {
    std::size_t n = 0;
    for (const auto& [m, k] : key_requests()) n += m == method && k == kKey;
    return n;
  }

  // Sends one ETHUSDT sell order of 0.5 at 3000 through the fake, varying only the client id,
  // status and filled size. The result is true only when the fake reports exactly one delivery;
  // with no client connected, or two, it is false. Callers therefore wait for the sole connection
  // first.
  bool push(const std::string& client_id, const std::string& status = "NEW", const std::string& filled = "0") const {
    json::object o = json::parse(R"({"s":"ETHUSDT","c":"","S":"SELL","o":"LIMIT","f":"GTC","q":"0.5","p":"3000",
      "ap":"0","sp":"0","x":"NEW","X":"NEW","i":77,"l":"0","z":"0","L":"0","N":"USDT","n":"0","T":1717200000000,
      "t":0,"b":"0","a":"0","m":false,"R":true,"wt":"CONTRACT_PRICE","ot":"LIMIT","ps":"SHORT","cp":false,"rp":"0",
      "pP":false,"si":0,"ss":0,"V":"NONE","pm":"NONE","gtd":0})").as_object();
    o["c"] = client_id;
    o["X"] = status;
    o["z"] = filled;
    // An average price goes in only with a fill. A push filled 0.2 must come out at 3001.5 and an
    // unfilled one at 3000, so the update's price tells which of the two members was used.
    if (filled != "0") o["ap"] = "3001.5";
    json::object body{{"protocol", "binance"}, {"orders", json::array{o}}};
    auto answer = fake.admin("push", json::serialize(body));
    return answer && json::parse(*answer).at("sent").as_int64() == 1;
  }

  // The fake has to stay declared ahead of the two guards: members are initialised in declaration
  // order, and both guards take their address from the running fake. On destruction the guards go
  // first, while the fake still exists.
  testing_support::FakeExchange fake;
  lx_exchanges::test::EnvGuard rest;
  lx_exchanges::test::EnvGuard ws;
};

// Follows one healthy connection from key request to stop, then searches the log for what must not
// be there.
TEST(BinanceAgainstFakeExchange, KeyFlowSubscriptionAndExactUpdates) {
  BinanceFake f;
  ASSERT_TRUE(f.fake.ready()) << "the fake exchange did not start";
  // Captured from Trace up, so that the search for the listen key at the end also covers the most
  // detailed messages.
  LogCapture logs(lx_core::log::Level::Trace);
  testing::Subscription sub(f.client(), Exchange::BinanceLinear);
  sub.start();
  const auto conn = sole_connection(f.fake);
  ASSERT_TRUE(conn);
  EXPECT_EQ(f.key_requests(), (std::vector<std::pair<std::string, std::string>>{{"POST", kKey}}));
  // The connection is visible to the fake before the subscription frame has to be, hence the wait.
  // The text is then compared byte for byte, member order included.
  ASSERT_TRUE(eventually([&] { return testing::frames_in(f.fake, "binance").size() == 1; }));
  EXPECT_EQ(std::string(testing::frames_in(f.fake, "binance")[0].at("__text").as_string()),
            R"({"id":"subscribe","method":"SUBSCRIBE","params":["ORDER_TRADE_UPDATE"]})");

  ASSERT_TRUE(f.push("first"));
  // 0.2 of 0.5 filled and then cancelled: the update must show 0.3 remaining, the average price
  // and the status for a partly filled cancellation.
  ASSERT_TRUE(f.push("second", "CANCELED", "0.2"));
  ASSERT_TRUE(eventually([&] { return sub.updates().size() == 2; }));
  const auto pushes = testing::admin_get(f.fake, "pushes?protocol=binance");
  ASSERT_EQ(pushes.as_array().size(), 2U);
  // The fake writes the event time itself, so the expected update time is taken from the message
  // it sent, while the order time comes from the fixed `T` in the template.
  const auto event_time = json::parse(pushes.as_array()[0].at("data").as_string()).at("E").as_int64();
  const auto& u = sub.updates()[0];
  EXPECT_EQ(u.symbol, CurrencyPair("ETH", "USDT"));
  EXPECT_EQ(u.side, lx_core::domain::exchanges::entities::OrderSide::Sell);
  EXPECT_EQ(u.exchange_order_id, "77");
  EXPECT_EQ(u.client_order_id, "first");
  EXPECT_EQ(u.order_time, *lx_core::utils::time::get_datetime_from_millis(1717200000000));
  EXPECT_EQ(u.updated_time, *lx_core::utils::time::get_datetime_from_millis(event_time));
  EXPECT_EQ(u.size, 0.5);
  EXPECT_EQ(u.remain_size, 0.5);
  EXPECT_EQ(u.price, 3000.0);
  EXPECT_EQ(u.status, OrderStatus::Created);
  EXPECT_TRUE(u.is_reduce_only);
  EXPECT_TRUE(u.is_hedge_mode);
  EXPECT_EQ(u.exchange, Exchange::BinanceLinear);
  const auto& cancelled = sub.updates()[1];
  EXPECT_EQ(cancelled.status, OrderStatus::PartiallyFilledCancelled);
  EXPECT_EQ(cancelled.price, 3001.5);
  EXPECT_EQ(cancelled.filled_size, 0.2);
  EXPECT_EQ(cancelled.remain_size, 0.3);

  // An order that does not read is skipped with a warning; the stream goes on.
  ASSERT_TRUE(f.fake.admin("push", R"({"protocol":"binance","orders":[{"s":"ETHUSDT"}]})"));
  // A good order sent behind the broken one proves that the broken one was dealt with: the third
  // update is this order, and nothing was delivered in between.
  ASSERT_TRUE(f.push("third"));
  ASSERT_TRUE(eventually([&] { return sub.updates().size() == 3; }));
  EXPECT_EQ(sub.updates()[2].client_order_id, "third");
  ASSERT_TRUE(sub.stop());
  // No notice means that the connection was never replaced, not even over the unreadable order.
  EXPECT_EQ(sub.notices.load(), 0);

  // The connection's path is `/ws/` followed by the listen key. Whoever holds that key can read
  // the stream, so it must not appear in a log message.
  const std::string key = conn->second.substr(std::string("/ws/").size());
  bool skipped = false;
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.message.find(key), std::string::npos) << r.message;
    skipped |= r.level == lx_core::log::Level::Warn &&
               r.message.rfind("Skipped a Binance order that could not be read: missing field `S`", 0) == 0;
  }
  EXPECT_TRUE(skipped);
}

// Two ways for a key to become useless while the client runs. Each must end in a connection made
// with a freshly requested key, so the POST count rises along with the notices.
TEST(BinanceAgainstFakeExchange, ExpiryAndARefusedSubscriptionReconnectWithANewKey) {
  BinanceFake f;
  ASSERT_TRUE(f.fake.ready()) << "the fake exchange did not start";
  LogCapture logs(lx_core::log::Level::Info);
  testing::Subscription sub(f.client(), Exchange::BinanceLinear);
  sub.start();
  const auto first = sole_connection(f.fake);
  ASSERT_TRUE(first);

  ASSERT_TRUE(f.fake.admin("expire_listen_key", "{}"));
  ASSERT_TRUE(eventually([&] { return sub.notices == 1; }));
  const auto second = sole_connection(f.fake);
  ASSERT_TRUE(second);
  // The second member of the pair is the path, which contains the key; different paths mean that
  // the old key was not used again.
  EXPECT_NE(second->second, first->second);  // a new key
  EXPECT_EQ(f.count("POST"), 2U);
  ASSERT_TRUE(f.push("after-expiry"));
  ASSERT_TRUE(eventually([&] { return sub.updates().size() == 1; }));

  // The next subscription is refused: the connection is replaced, the key
  // asked for again.
  ASSERT_TRUE(f.fake.admin("refuse_logins", R"({"count":1})"));
  // The refusal is armed before the connection is dropped. In the opposite order the client could
  // be subscribed again before the fake starts refusing.
  ASSERT_TRUE(f.fake.admin("drop", R"({"mode":"close"})"));
  // One notice came from the expiry, one from the drop and one from the refused subscription.
  ASSERT_TRUE(eventually([&] { return sub.notices == 3; }));
  // Start, expiry, drop and refusal each asked for a key, which gives four.
  EXPECT_EQ(f.count("POST"), 4U);
  ASSERT_TRUE(sole_connection(f.fake));
  ASSERT_TRUE(f.push("after-refusal"));
  ASSERT_TRUE(eventually([&] { return sub.updates().size() == 2; }));
  EXPECT_EQ(sub.updates()[1].client_order_id, "after-refusal");
  ASSERT_TRUE(sub.stop());

  std::size_t expired = 0;
  std::size_t refused = 0;
  for (const auto& r : logs.records()) {
    expired += r.message == "Binance refused the connection: the listen key expired (BinanceLinear)";
    refused += r.message == "Binance refused the connection: subscription refused with code -2015: Invalid listen key (BinanceLinear)";
  }
  EXPECT_EQ(expired, 1U);
  EXPECT_EQ(refused, 1U);
}

// A key request that fails while reconnecting must lengthen the delay like any other failed
// attempt, and must not count as a reconnection.
TEST(BinanceAgainstFakeExchange, FailedKeyRequestsDuringAReconnectionAreFailedAttempts) {
  BinanceFake f;
  ASSERT_TRUE(f.fake.ready()) << "the fake exchange did not start";
  LogCapture logs(lx_core::log::Level::Info);
  testing::Subscription sub(f.client(), Exchange::BinanceLinear);
  // A connection that served a while: the first attempt after its loss goes at once.
  connector::Timings t = testing::fast();
  t.healthy_after = 200ms;
  sub.start(t);
  ASSERT_TRUE(sole_connection(f.fake));
  // Waits 300ms in all, past the 200ms after which the connection counts as healthy.
  std::this_thread::sleep_for(t.healthy_after + 100ms);
  ASSERT_TRUE(f.fake.admin("fail_listen_key", R"({"count":2})"));
  ASSERT_TRUE(f.fake.admin("drop", R"({"mode":"abort"})"));
  // Still a single notice after two failed attempts, since only the connection that succeeds is
  // announced.
  ASSERT_TRUE(eventually([&] { return sub.notices == 1; }));
  ASSERT_TRUE(sole_connection(f.fake));
  ASSERT_TRUE(f.push("after-failures"));
  ASSERT_TRUE(eventually([&] { return sub.updates().size() == 1; }));
  ASSERT_TRUE(sub.stop());
  // One POST at the start, two that the fake failed, and one that was answered.
  EXPECT_EQ(f.count("POST"), 4U);

  std::vector<std::string> episode;
  for (const auto& r : logs.records()) {
    if (r.target == binance::kTarget) episode.push_back(r.message);
  }
  // No `Attempting reconnection` line stands before the first failure, because that attempt went
  // out without a delay. The announced delay then grows from 1 to 2 seconds.
  const std::vector<std::string> expected = {
      "Establishing connection to Binance WS",
      "Binance WS has been disconnected, reconnecting... (BinanceLinear: Connection closed unexpectedly)",
      "Failed to reconnect to Binance WS: HTTP client failed (BinanceLinear); next attempt in 1 seconds",
      "Attempting reconnection in 1 seconds",
      "Failed to reconnect to Binance WS: HTTP client failed (BinanceLinear); next attempt in 2 seconds",
      "Attempting reconnection in 2 seconds",
      "Reconnected to Binance WS",
  };
  EXPECT_EQ(episode, expected);
}

// Repeated refusals for the same reason must not fill the log: one error at the start, one warning
// when it is over.
TEST(BinanceAgainstFakeExchange, ARefusedListenKeyIsToldOnceUntilTheKeyIsTaken) {
  // The exchange does not know the account yet: every listen-key request is
  // refused (401, -2015) until it does.
  testing_support::FakeExchange fake({{"another-key", "another-secret", ""}});
  ASSERT_TRUE(fake.ready()) << "the fake exchange did not start";
  // The guards are set by hand here, since the shared fixture would register the account from the
  // beginning.
  lx_exchanges::test::EnvGuard rest{"ORVANE_BINANCE_REST_URL", fake.rest_url()};
  lx_exchanges::test::EnvGuard ws{"ORVANE_BINANCE_WS_URL", fake.ws_url()};
  LogCapture logs(lx_core::log::Level::Info);
  binance::client::BinanceClient client{connector::ConnectionOptions{kKey, kSecret, "", {"ORDER_TRADE_UPDATE"}, false},
                                        lx_core::client::rest::create_client(), {}};
  testing::Subscription sub(client, Exchange::BinanceLinear);
  sub.start();
  const auto posts = [&] {
    std::size_t n = 0;
    const auto requests = testing::admin_get(fake, "requests?path=/fapi/v1/listenKey");
    for (const auto& r : requests.as_array()) n += r.at("method") == "POST";
    return n;
  };
  // At least four refused requests go by before the account is added, so a client that logged each
  // refusal would fail the final comparison.
  ASSERT_TRUE(eventually([&] { return posts() >= 4; }));
  ASSERT_TRUE(fake.admin("account", json::serialize(json::object{{"api_key", kKey}, {"api_secret", kSecret}})));
  ASSERT_TRUE(sole_connection(fake));
  // The end of the refusal is told once the new connection is up, which may
  // come a little after the fake sees it.
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : logs.records())
      if (r.message.find("accepted the connection again") != std::string::npos) return true;
    return false;
  }));
  ASSERT_TRUE(sub.stop());

  std::vector<std::pair<lx_core::log::Level, std::string>> told;
  // Levels compare with the most severe lowest, so this keeps errors and warnings and drops the
  // informational lines about attempts.
  for (const auto& r : logs.records())
    if (r.level <= lx_core::log::Level::Warn) told.emplace_back(r.level, r.message);
  const std::vector<std::pair<lx_core::log::Level, std::string>> expected = {
      {lx_core::log::Level::Error,
       "Binance refused the connection: listen key refused with code -2015: Invalid API-key, IP, or permissions for "
       "action. (BinanceLinear)"},
      {lx_core::log::Level::Warn, "Binance accepted the connection again (BinanceLinear)"},
  };
  EXPECT_EQ(told, expected);
}

// Removing the account has to end the renewal as well as the connection, or the key would be kept
// alive with nobody listening.
TEST(BinanceAgainstFakeExchange, TheKeyIsKeptAliveUntilTheAccountIsRemoved) {
  BinanceFake f;
  ASSERT_TRUE(f.fake.ready()) << "the fake exchange did not start";
  testing::Subscription sub(f.client(50ms), Exchange::BinanceLinear);
  sub.start();
  ASSERT_TRUE(sole_connection(f.fake));
  ASSERT_TRUE(eventually([&] { return f.count("PUT") >= 3; }));
  ASSERT_TRUE(sub.stop());
  std::this_thread::sleep_for(150ms);  // a renewal already under way may still land
  const auto puts = f.count("PUT");
  // Six refresh periods of 50ms: a renewal still running would raise the count in that time.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(f.count("PUT"), puts);
  // Renewals extend the key that is already held, so the single POST from the start is the only
  // one.
  EXPECT_EQ(f.count("POST"), 1U);
}

}  // namespace
}  // namespace exchanges_ws
