// The OKX private order stream against the fake exchange in a child process:
// the fake checks every login's signature and time stamp, refuses and drops
// on request, and logs every frame and push it wrote, which the tests hold
// against what the stream delivered.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "exchanges_ws/lib.hpp"
#include "lx_core/runtime/runtime.hpp"
#include "lx_core/sync/broadcast.hpp"
#include "lx_exchanges/testing/env_guard.hpp"
#include "testing/fake_exchange.hpp"
#include "support.hpp"
#include "testing/log_capture.hpp"

namespace exchanges_ws {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using lx_core::domain::exchanges::entities::Exchange;
using testing::admin_get;
using testing::eth_symbols;
using testing::fast;
using testing::eventually;
using testing_support::LogCapture;

constexpr const char* kKey = "okx-key-7";
constexpr const char* kSecret = "okx-secret-7f3a";
constexpr const char* kPassphrase = "okx-pass-91c";

// The fixture order of the fake with its own order id.
json::object fixture_order(const std::string& ord_id) {
  auto order = testing::fixture_record("okx_order");
  order["ordId"] = ord_id;
  return order;
}

bool push_order(const testing_support::FakeExchange& fake, const std::string& ord_id) {
  json::array orders;
  orders.emplace_back(fixture_order(ord_id));
  json::object body;
  body["protocol"] = "okx";
  body["orders"] = std::move(orders);
  auto answer = fake.admin("push", json::serialize(body));
  return answer && json::parse(*answer).at("sent").as_int64() == 1;
}

// One account's subscription running against the fake, its updates on a
// broadcast channel as the trader receives them.
struct Subscription {
  explicit Subscription(std::vector<std::string> fake_args = {})
      : fake({{kKey, kSecret, kPassphrase}}, std::move(fake_args)), env{"ORVANE_OKX_WS_URL", fake.ws_url()} {}
  // A test that stopped early still ends the subscription here: it calls
  // back into this object and must not outlive it.
  ~Subscription() {
    if (done.valid() && done.wait_for(0s) != std::future_status::ready) {
      removal->send(Exchange::OkxLinear);
      done.wait();
    }
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  void start(connector::Timings timings = fast()) {
    auto [tx, rx] = lx_core::sync::broadcast_channel<UnifiedOrderUpdate>(4096);
    receiver = std::make_unique<lx_core::sync::BroadcastReceiver<UnifiedOrderUpdate>>(std::move(rx));
    auto [removal_tx, removal_rx] = removal_channel();
    removal = std::make_unique<RemovalSender>(std::move(removal_tx));
    connector::ConnectionOptions options{kKey, kSecret, kPassphrase, {"orders"}, false};
    done = boost::asio::co_spawn(boost::asio::make_strand(lx_core::runtime::executor()),
        handle_stream(okx::client::OkxClient{options},
                      [tx = std::move(tx)](const UnifiedOrderUpdate& u) { return tx.send(u).has_value(); },
                      std::move(removal_rx), eth_symbols(), [this] { ++notices; }, timings),
        boost::asio::use_future);
  }

  // Removes the account and waits for the subscription to end.
  bool stop() {
    removal->send(Exchange::OkxLinear);
    return done.wait_for(10s) == std::future_status::ready;
  }

  const std::vector<UnifiedOrderUpdate>& updates() {
    for (auto r = receiver->try_recv(); r; r = receiver->try_recv()) received.push_back(std::move(r).value());
    return received;
  }

  // Once one connection, and only one, takes pushes; its id.
  std::optional<std::int64_t> sole_subscribed_connection() const {
    std::optional<std::int64_t> id;
    const bool one = eventually([&] {
      auto conns = admin_get(fake, "connections");
      if (!conns.is_array() || conns.as_array().size() != 1) return false;
      const auto& c = conns.as_array()[0].as_object();
      if (!c.at("subscribed").as_bool() || !c.at("open").as_bool()) return false;
      id = c.at("id").as_int64();
      return true;
    });
    return one ? id : std::nullopt;
  }

  testing_support::FakeExchange fake;
  lx_exchanges::test::EnvGuard env;
  std::unique_ptr<lx_core::sync::BroadcastReceiver<UnifiedOrderUpdate>> receiver;
  std::unique_ptr<RemovalSender> removal;
  std::future<void> done;
  std::atomic<int> notices{0};
  std::vector<UnifiedOrderUpdate> received;
};

std::vector<json::object> login_frames(const testing_support::FakeExchange& fake) {
  std::vector<json::object> out;
  const auto frames = admin_get(fake, "frames?protocol=okx");
  for (const auto& f : frames.as_array()) {
    const auto& o = f.as_object();
    if (o.at("dir").as_string() != "in") continue;
    boost::system::error_code ec;
    auto data = json::parse(o.at("data").as_string(), ec);
    if (!data.is_object() || !data.as_object().contains("op") || data.at("op").as_string() != "login") continue;
    auto entry = data.at("args").as_array()[0].as_object();
    entry["conn"] = o.at("conn");
    out.push_back(std::move(entry));
  }
  return out;
}

TEST(OkxAgainstFakeExchange, EveryAttemptLogsInAfreshAndARefusedLoginLeadsToAReconnection) {
  // Time stamps more than two seconds off are refused: a login kept from an
  // earlier attempt (over three seconds old) would never be accepted again. Stamps are
  // whole seconds, so a fresh one may already look up to a second old: a
  // tighter window would refuse fresh logins on a busy machine.
  Subscription sub({"--login-max-age", "2"});
  ASSERT_TRUE(sub.fake.ready()) << "the fake exchange did not start";
  LogCapture logs(lx_core::log::Level::Trace);
  sub.start();
  const auto first = sub.sole_subscribed_connection();
  ASSERT_TRUE(first);
  std::this_thread::sleep_for(3200ms);
  ASSERT_TRUE(sub.fake.admin("drop", R"({"mode":"abort"})"));
  const auto second = sub.sole_subscribed_connection();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);

  ASSERT_TRUE(sub.fake.admin("refuse_logins", R"({"count":1})"));
  ASSERT_TRUE(sub.fake.admin("drop", R"({"mode":"close"})"));
  ASSERT_TRUE(eventually([&] { return sub.notices >= 3; }));
  const auto fourth = sub.sole_subscribed_connection();
  ASSERT_TRUE(fourth);
  ASSERT_TRUE(push_order(sub.fake, "after-refusal"));
  ASSERT_TRUE(eventually([&] { return !sub.updates().empty(); }));
  EXPECT_EQ(sub.updates().back().exchange_order_id, "after-refusal");
  EXPECT_EQ(sub.updates().back().size, 1.0);  // 10 contracts of 0.1 ETH
  ASSERT_TRUE(sub.stop());
  EXPECT_EQ(sub.notices.load(), 3);

  const auto logins = login_frames(sub.fake);
  ASSERT_EQ(logins.size(), 4U);
  for (std::size_t i = 1; i < logins.size(); ++i) {
    EXPECT_NE(logins[i].at("conn"), logins[i - 1].at("conn"));
  }
  EXPECT_GE(std::stoll(std::string(logins[1].at("timestamp").as_string())),
            std::stoll(std::string(logins[0].at("timestamp").as_string())) + 3);

  bool refusal_logged = false;
  for (const auto& r : logs.records()) {
    refusal_logged |= r.message == "OKX refused the connection: error 60009: Login failed. (OkxLinear)";
    EXPECT_EQ(r.message.find(kSecret), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find(kPassphrase), std::string::npos) << r.message;
    for (const auto& l : logins) {
      EXPECT_EQ(r.message.find(std::string(l.at("sign").as_string())), std::string::npos) << r.message;
    }
  }
  EXPECT_TRUE(refusal_logged);
}

TEST(OkxAgainstFakeExchange, EveryPushIsDeliveredOnceInOrderOverTwoHundredDrops) {
  Subscription sub;
  ASSERT_TRUE(sub.fake.ready()) << "the fake exchange did not start";
  LogCapture logs(lx_core::log::Level::Info);
  // Each connection ends soon after it opened, a failed attempt of a
  // growing back-off: its waits shrink to nothing here.
  connector::Timings t = fast();
  t.backoff_unit = 0ms;
  sub.start(t);
  constexpr int kDrops = 200;
  std::int64_t previous = -1;
  int pushed = 0;
  for (int cycle = 0; cycle <= kDrops; ++cycle) {
    const auto conn = sub.sole_subscribed_connection();
    ASSERT_TRUE(conn) << "cycle " << cycle;
    ASSERT_GT(*conn, previous) << "cycle " << cycle;
    previous = *conn;
    for (int k = 0; k < 2; ++k) ASSERT_TRUE(push_order(sub.fake, std::to_string(pushed++))) << "cycle " << cycle;
    if (cycle == kDrops) break;
    if (cycle % 2 == 0) {
      // The close frame follows the pushes at once: what came before it is
      // still delivered.
      ASSERT_TRUE(sub.fake.admin("drop", R"({"mode":"close"})"));
    } else {
      // An abrupt close may take unread data with it: the pushes are
      // received first.
      ASSERT_TRUE(eventually([&] { return sub.updates().size() == static_cast<std::size_t>(pushed); }))
          << "cycle " << cycle;
      ASSERT_TRUE(sub.fake.admin("drop", R"({"mode":"abort"})"));
    }
  }
  ASSERT_TRUE(eventually([&] { return sub.updates().size() >= static_cast<std::size_t>(pushed); }));
  ASSERT_TRUE(sub.stop());

  std::vector<std::string> sent;
  const auto pushes = admin_get(sub.fake, "pushes?protocol=okx");
  for (const auto& p : pushes.as_array()) {
    auto data = json::parse(p.at("data").as_string());
    sent.emplace_back(data.at("data").as_array()[0].at("ordId").as_string());
  }
  std::vector<std::string> delivered;
  for (const auto& u : sub.updates()) delivered.push_back(u.exchange_order_id);
  EXPECT_EQ(sent.size(), static_cast<std::size_t>(pushed));
  EXPECT_EQ(delivered, sent);
  EXPECT_EQ(sub.notices.load(), kDrops);
  std::size_t disconnects = 0;
  for (const auto& r : logs.records()) disconnects += r.message.rfind("Disconnected from OKX (OkxLinear: ", 0) == 0;
  EXPECT_EQ(disconnects, static_cast<std::size_t>(kDrops));
}

TEST(OkxAgainstFakeExchange, BadFramesAndRefusedHandshakesEndInAReconnection) {
  Subscription sub;
  ASSERT_TRUE(sub.fake.ready()) << "the fake exchange did not start";
  LogCapture logs(lx_core::log::Level::Info);
  sub.start();
  ASSERT_TRUE(sub.sole_subscribed_connection());
  // Garbage and binary junk are skipped; the connection stays.
  ASSERT_TRUE(sub.fake.admin("send_raw", R"({"text":"{not json"})"));
  ASSERT_TRUE(sub.fake.admin("send_raw", R"({"hex":"00ff10","binary":true})"));
  ASSERT_TRUE(push_order(sub.fake, "kept"));
  ASSERT_TRUE(eventually([&] { return sub.updates().size() == 1; }));
  EXPECT_EQ(sub.notices.load(), 0);
  // An oversized frame replaces the connection; two refused handshakes are
  // retried with the back-off.
  ASSERT_TRUE(sub.fake.admin("refuse_connections", R"({"count":2})"));
  ASSERT_TRUE(sub.fake.admin("send_oversized", "{}"));
  ASSERT_TRUE(eventually([&] { return sub.notices == 1; }));
  ASSERT_TRUE(sub.sole_subscribed_connection());
  ASSERT_TRUE(push_order(sub.fake, "after"));
  ASSERT_TRUE(eventually([&] { return sub.updates().size() == 2; }));
  ASSERT_TRUE(sub.stop());
  std::size_t failures = 0;
  bool too_large = false;
  for (const auto& r : logs.records()) {
    failures += r.message.rfind("Failed to reconnect to OKX WS: ", 0) == 0;
    too_large |= r.message.find("exceeded 4194304 bytes") != std::string::npos;
  }
  EXPECT_EQ(failures, 2U);
  EXPECT_TRUE(too_large);
}

}  // namespace
}  // namespace exchanges_ws

namespace exchanges_ws {
namespace {

// The liveness check of OKX's stream: keep-alive answers count as activity;
// only a silent spell past the limit replaces the connection, and what was
// received before is still delivered.
TEST(LivenessCheckAgainstFakeExchange, OnlyASilentConnectionIsReplacedAndNoReceivedFrameIsLost) {
  testing_support::FakeExchange fake({{kKey, kSecret, kPassphrase}});
  ASSERT_TRUE(fake.ready()) << "the fake exchange did not start";
  lx_exchanges::test::EnvGuard env{"ORVANE_OKX_WS_URL", fake.ws_url()};
  LogCapture logs(lx_core::log::Level::Info);
  auto spec = okx::client::spec(
      okx::client::OkxClient{connector::ConnectionOptions{kKey, kSecret, kPassphrase, {"orders"}, false}});
  connector::Timings t = fast();
  t.heartbeat = 30ms;
  t.liveness_tick = 100ms;
  std::atomic<int> notices{0};
  auto opened = lx_core::runtime::block_on(connector::persistent_conn(spec, [&] { ++notices; }, t));
  ASSERT_TRUE(opened) << opened.error().debug();
  auto& stream = **opened;
  std::vector<std::string> orders;
  auto read_for = [&](std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      // On a strand, as the trader reads its streams: the liveness check races the read.
      auto item = boost::asio::co_spawn(boost::asio::make_strand(lx_core::runtime::executor()), stream.next(),
                                        boost::asio::use_future)
                      .get();
      if (!item) continue;
      const auto* push = std::get_if<okx::models::Response>(&std::get<okx::models::Message>(*item));
      if (push != nullptr) {
        for (const auto& o : push->data) orders.push_back(o.ord_id);
      }
    }
  };
  ASSERT_TRUE(fake.admin("wait_subscribed", R"({"count":1,"protocol":"okx"})"));
  read_for(600ms);  // pongs keep it alive over six ticks
  EXPECT_EQ(notices.load(), 0);

  ASSERT_TRUE(push_order(fake, "before-silence"));
  ASSERT_TRUE(fake.admin("keepalives", R"({"answer":false})"));
  read_for(500ms);
  EXPECT_GE(notices.load(), 1);
  ASSERT_EQ(orders, std::vector<std::string>{"before-silence"});

  ASSERT_TRUE(fake.admin("keepalives", R"({"answer":true})"));
  read_for(300ms);  // a replacement under way may still finish
  const int settled = notices.load();
  read_for(600ms);
  EXPECT_EQ(notices.load(), settled);
  ASSERT_TRUE(fake.admin("wait_subscribed", R"({"count":1,"protocol":"okx"})"));
  ASSERT_TRUE(push_order(fake, "after-silence"));
  read_for(300ms);
  EXPECT_EQ(orders, (std::vector<std::string>{"before-silence", "after-silence"}));
}

}  // namespace
}  // namespace exchanges_ws
