// The Bybit private order stream (and Zoomex's, which speaks the same
// protocol) against the fake exchange in a child process: the fake checks
// every login's expiry and signature, refuses and drops on request and logs
// every frame and push, which the tests hold against what was delivered.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "exchanges_ws/lib.hpp"
#include "lx_core/runtime/runtime.hpp"
#include "lx_core/sync/broadcast.hpp"
#include "lx_exchanges/testing/env_guard.hpp"
#include "support.hpp"
#include "testing/fake_exchange.hpp"
#include "testing/log_capture.hpp"
#include "testing/process_memory.hpp"

namespace exchanges_ws {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using lx_core::domain::exchanges::entities::Exchange;
using lx_core::domain::exchanges::entities::OrderStatus;
using testing::admin_get;
using testing::eventually;
using testing::fast;
using testing_support::LogCapture;

// The same pair registers the account with the fake and fills the client's options, so a login is
// accepted only while both sides use these constants.
constexpr const char* kKey = "bybit-key-3";
// The first test also searches each captured log message for this text, so it has to stay
// distinctive enough not to turn up in ordinary log lines.
constexpr const char* kSecret = "bybit-secret-c0ffee";

// One exchange speaking Bybit's stream protocol.
struct Venue {
  const char* protocol;  // the fake's name for it
  const char* env;       // the address override
  // Used twice: as the start of the expected refusal message in the log, and as the suffix of the
  // generated test names. GoogleTest accepts only letters, digits and underscores there.
  const char* name;
  // The key sent through the removal channel to end the stream, and the exchange each delivered
  // update must carry.
  Exchange exchange;
  // Wraps the venue's own client type in the Client variant, so the fixture can start either
  // stream with the same code.
  Client (*client)(connector::ConnectionOptions);
};

// The fake's fixture order with some members replaced.
json::object fixture_order(const json::object& changes) {
  auto order = testing::fixture_record("bybit_order");
  // Assignment through the index operator also inserts, so a change may name a member the fixture
  // order does not have.
  for (const auto& [k, v] : changes) order[k] = v;
  return order;
}

// Each test gets its own fake process and its own stream. start() runs handle_stream on the
// runtime's executor and lets it send into a broadcast channel; updates() drains that channel on
// the test thread, and the removal channel ends the stream. Tests call start(), then subscribed(),
// then push(), because an order pushed before the subscription has no stream to go to.
class BybitProtocolAgainstFakeExchange : public ::testing::TestWithParam<Venue> {
 protected:
  // The override takes its address from the fake, so it relies on fake being declared before env.
  // It is in place before start() creates a client.
  BybitProtocolAgainstFakeExchange() : fake({{kKey, kSecret, ""}}), env{GetParam().env, fake.ws_url()} {}
  // A test that stopped early still ends the stream here: it calls back into
  // the fixture and must not outlive it.
  ~BybitProtocolAgainstFakeExchange() override {
    // The future is invalid until start() has run, and removal is null until then too, so the
    // validity check must come first. The zero wait only polls: after a successful stop() there is
    // nothing left to end.
    if (done.valid() && done.wait_for(0s) != std::future_status::ready) {
      removal->send(GetParam().exchange);
      done.wait();
    }
  }

  void start() {
    auto [tx, rx] = lx_core::sync::broadcast_channel<UnifiedOrderUpdate>(4096);
    receiver = std::make_unique<lx_core::sync::BroadcastReceiver<UnifiedOrderUpdate>>(std::move(rx));
    auto [removal_tx, removal_rx] = removal_channel();
    removal = std::make_unique<RemovalSender>(std::move(removal_tx));
    // The values are key, secret, an empty third credential, the topics to subscribe to and the
    // testnet flag.
    connector::ConnectionOptions options{kKey, kSecret, "", {"order.linear"}, false};
    // The stream runs on a strand of the shared runtime, away from the test thread. Its callbacks
    // capture the fixture by pointer, and the future is what lets stop() and the destructor know
    // that they can no longer run.
    done = boost::asio::co_spawn(boost::asio::make_strand(lx_core::runtime::executor()),
        handle_stream(GetParam().client(options),
                      [tx = std::move(tx)](const UnifiedOrderUpdate& u) { return tx.send(u).has_value(); },
                      std::move(removal_rx), nullptr, [this] { ++notices; }, fast()),
        boost::asio::use_future);
  }

  // Returns false if the stream has not ended within 10 seconds. Waiting does not consume the
  // future, so the destructor can still examine it afterwards.
  bool stop() {
    removal->send(GetParam().exchange);
    return done.wait_for(10s) == std::future_status::ready;
  }

  // Moves whatever has arrived into received and returns the whole history, so counts are totals
  // since start(). A later call may append and reallocate, so keep references to elements only
  // once no further update can come.
  const std::vector<UnifiedOrderUpdate>& updates() {
    for (auto r = receiver->try_recv(); r; r = receiver->try_recv()) received.push_back(std::move(r).value());
    return received;
  }

  bool subscribed() {
    return fake.admin("wait_subscribed", R"({"count":1,"protocol":")" + std::string(GetParam().protocol) + "\"}")
        .has_value();
  }

  // Returns the "sent" number the fake answers with, or 0 when the request fails. It does not
  // count orders: the first test pushes five in one call and expects 1.
  std::size_t push(const json::array& orders) {
    json::object body;
    body["protocol"] = GetParam().protocol;
    body["orders"] = orders;
    auto answer = fake.admin("push", json::serialize(body));
    return answer ? static_cast<std::size_t>(json::parse(*answer).at("sent").as_int64()) : 0;
  }

  // The frames the client sent but its keep-alives, in order, each with its
  // connection.
  std::vector<std::pair<std::int64_t, json::object>> sent_frames() {
    // The log holds each frame as text, so its data is parsed a second time here. Entries that are
    // not JSON objects are passed over.
    std::vector<std::pair<std::int64_t, json::object>> out;
    const auto frames = admin_get(fake, std::string("frames?protocol=") + GetParam().protocol);
    for (const auto& f : frames.as_array()) {
      const auto& o = f.as_object();
      if (o.at("dir").as_string() != "in") continue;
      boost::system::error_code ec;
      auto data = json::parse(o.at("data").as_string(), ec);
      if (ec || !data.is_object() || data.at("op") == "ping") continue;
      out.emplace_back(o.at("conn").as_int64(), data.as_object());
    }
    return out;
  }

  testing_support::FakeExchange fake;
  lx_exchanges::test::EnvGuard env;
  std::unique_ptr<lx_core::sync::BroadcastReceiver<UnifiedOrderUpdate>> receiver;
  std::unique_ptr<RemovalSender> removal;
  std::future<void> done;
  // Incremented from the stream's callback and read by the test thread, hence atomic.
  std::atomic<int> notices{0};
  std::vector<UnifiedOrderUpdate> received;
};

// Five orders go out in one push and three must arrive. "unreadable" has a JSON number for its
// price and fails to read; "spot" reads but is refused at conversion. Neither may stop the orders
// after it.
TEST_P(BybitProtocolAgainstFakeExchange, LogsInSubscribesAndDeliversEveryReadableOrder) {
  ASSERT_TRUE(fake.ready()) << "the fake exchange did not start";
  LogCapture logs(lx_core::log::Level::Info);
  start();
  ASSERT_TRUE(subscribed());

  json::array orders;
  orders.emplace_back(fixture_order({{"orderId", "a"}}));
  orders.emplace_back(fixture_order({{"orderId", "unreadable"}, {"price", 39000.5}}));
  orders.emplace_back(fixture_order({{"orderId", "b"},
                                     {"orderStatus", "Cancelled"},
                                     {"cumExecQty", "0.004"},
                                     {"avgPrice", "38990.5"},
                                     {"positionIdx", 1},
                                     {"reduceOnly", true},
                                     {"side", "Sell"}}));
  orders.emplace_back(fixture_order({{"orderId", "spot"}, {"category", "spot"}}));
  orders.emplace_back(fixture_order({{"orderId", "c"}, {"updatedTime", "1717200005000"}}));
  ASSERT_EQ(push(orders), 1U);
  ASSERT_TRUE(eventually([&] { return updates().size() >= 3; }));
  ASSERT_TRUE(stop());
  // Checked again after the stream has ended, when nothing more can arrive, so a fourth update
  // would be noticed.
  ASSERT_EQ(updates().size(), 3U);

  const auto& a = updates()[0];
  EXPECT_EQ(a.exchange_order_id, "a");
  EXPECT_EQ(a.client_order_id, "bybit-order-1");
  EXPECT_EQ(a.symbol, CurrencyPair("BTC", "USDT"));
  EXPECT_EQ(a.status, OrderStatus::Created);
  EXPECT_EQ(a.price, 39000.0);
  EXPECT_EQ(a.size, 0.01);
  EXPECT_EQ(a.filled_size, 0.0);
  EXPECT_EQ(a.remain_size, 0.01);
  EXPECT_EQ(a.order_time.time_since_epoch().count(), 1717200000000);
  EXPECT_EQ(a.exchange, GetParam().exchange);
  EXPECT_FALSE(a.is_hedge_mode);
  EXPECT_FALSE(a.is_reduce_only);
  const auto& b = updates()[1];
  EXPECT_EQ(b.exchange_order_id, "b");
  // The record says Cancelled, but 0.004 of 0.01 was executed, which makes it a partly filled
  // cancellation priced at its average.
  EXPECT_EQ(b.status, OrderStatus::PartiallyFilledCancelled);
  EXPECT_EQ(b.price, 38990.5);
  EXPECT_EQ(b.remain_size, 0.01 - 0.004);
  EXPECT_TRUE(b.is_hedge_mode);
  EXPECT_TRUE(b.is_reduce_only);
  EXPECT_EQ(b.side, lx_core::domain::exchanges::entities::OrderSide::Sell);
  EXPECT_EQ(updates()[2].updated_time.time_since_epoch().count(), 1717200005000);

  // The login as Bybit documents it, then the subscription.
  const auto frames = sent_frames();
  ASSERT_GE(frames.size(), 2U);
  const auto& login = frames[0].second;
  EXPECT_EQ(login.at("op").as_string(), "auth");
  const auto& args = login.at("args").as_array();
  ASSERT_EQ(args.size(), 3U);
  EXPECT_EQ(args[0].as_string(), kKey);
  // The expiry comes from the client's clock, so the expected signature is computed from the value
  // actually sent.
  EXPECT_EQ(args[2].as_string(), testing::bybit_documented_signature(kSecret, args[1].as_int64()));
  EXPECT_EQ(json::serialize(frames[1].second), R"({"args":["order.linear"],"op":"subscribe"})");

  std::size_t unread = 0;
  std::size_t unconverted = 0;
  for (const auto& r : logs.records()) {
    unread += r.level == lx_core::log::Level::Warn &&
              r.message.find("records of a list that do not read: record ") != std::string::npos;
    unconverted += r.level == lx_core::log::Level::Error &&
                   r.message.find("Receive unsupported category data (Non-Linear)") != std::string::npos;
    EXPECT_EQ(r.message.find(kSecret), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find(std::string(args[2].as_string())), std::string::npos) << r.message;
  }
  EXPECT_EQ(unread, 1U);
  EXPECT_EQ(unconverted, 1U);
}

// Wide frames: 40 pushes of 20,000 records that do not read (60 KB each).
// Each costs memory in proportion to its size, freed once it is handled,
// and one warning counting its records; the order pushed after them is
// delivered as usual.
TEST_P(BybitProtocolAgainstFakeExchange, WideFramesOfUnreadableRecordsCostOneWarningEachAndNoLastingMemory) {
  ASSERT_TRUE(fake.ready()) << "the fake exchange did not start";
  start();
  ASSERT_TRUE(subscribed());
  ASSERT_EQ(push(json::array{fixture_order({{"orderId", "first"}})}), 1U);  // the stream is warm
  ASSERT_TRUE(eventually([&] { return updates().size() == 1; }));
  // Builds 20,000 copies of an empty object, none of which has the members an order requires.
  const json::array wide(20'000, json::object{});
  LogCapture logs(lx_core::log::Level::Warn);
  const auto before = testing_support::resident_bytes();
  ASSERT_TRUE(before);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(push(wide), 1U);
  ASSERT_EQ(push(json::array{fixture_order({{"orderId", "after"}})}), 1U);
  // Frames are handled in order, so the arrival of "after" shows that the 40 wide ones are done
  // and memory can be measured.
  ASSERT_TRUE(eventually([&] { return updates().size() == 2; }, 30s));
  const auto after = testing_support::resident_bytes();
  ASSERT_TRUE(after);
  if (testing_support::kResidentIsTheProgramsOwn) {
    // The limit is 16 MiB for 800,000 records, so keeping even 21 bytes per record (16.8 million
    // in all) would exceed it.
    EXPECT_LT(*after - *before, std::int64_t{16} << 20) << "resident memory grew by " << (*after - *before);
  }
  EXPECT_EQ(updates()[1].exchange_order_id, "after");

  std::size_t counted = 0;
  for (const auto& r : logs.records()) {
    if (r.level != lx_core::log::Level::Warn) continue;
    EXPECT_NE(r.message.find("skipped 20000 of 20000 records"), std::string::npos) << r.message;
    ++counted;
  }
  EXPECT_EQ(counted, 40U);
}

TEST_P(BybitProtocolAgainstFakeExchange, ARefusedLoginLeadsToAReconnectionWithAFreshLogin) {
  ASSERT_TRUE(fake.ready()) << "the fake exchange did not start";
  LogCapture logs(lx_core::log::Level::Info);
  start();
  ASSERT_TRUE(subscribed());
  // The refusal is armed before the drop; otherwise the client could reconnect and log in before
  // the fake knew to refuse it.
  ASSERT_TRUE(fake.admin("refuse_logins", R"({"count":1})"));
  ASSERT_TRUE(fake.admin("drop", R"({"mode":"abort"})"));
  // A subscription already existed before the drop, so the test waits for two notices before it
  // asks about the subscription again.
  ASSERT_TRUE(eventually([&] { return notices >= 2; }));
  ASSERT_TRUE(subscribed());
  json::array orders;
  orders.emplace_back(fixture_order({{"orderId", "after-refusal"}}));
  ASSERT_EQ(push(orders), 1U);
  ASSERT_TRUE(eventually([&] { return !updates().empty(); }));
  EXPECT_EQ(updates().back().exchange_order_id, "after-refusal");
  ASSERT_TRUE(stop());

  std::vector<std::pair<std::int64_t, std::int64_t>> logins;  // connection, expiry
  for (const auto& [conn, frame] : sent_frames()) {
    if (frame.at("op").as_string() == "auth") logins.emplace_back(conn, frame.at("args").as_array()[1].as_int64());
  }
  // One login before the drop, one refused and one accepted make at least three.
  ASSERT_GE(logins.size(), 3U);
  for (std::size_t i = 1; i < logins.size(); ++i) {
    // Each login must come on a new connection with a later expiry, so a stored login message sent
    // again would fail here.
    EXPECT_NE(logins[i].first, logins[i - 1].first);
    EXPECT_GT(logins[i].second, logins[i - 1].second);
  }
  bool refusal_logged = false;
  for (const auto& r : logs.records()) {
    // The whole message is compared: the venue's name, the fake's reason after "login refused: ",
    // and the exchange in parentheses.
    refusal_logged |=
        r.message == std::string(GetParam().name) + " refused the connection: login refused: Request not authorized (" +
                         std::string(lx_core::domain::exchanges::entities::debug_name(GetParam().exchange)) + ")";
  }
  EXPECT_TRUE(refusal_logged);
}

Client bybit_client(connector::ConnectionOptions o) { return Client(bybit::client::BybitClient{std::move(o)}); }
Client zoomex_client(connector::ConnectionOptions o) { return Client(zoomex::client::ZoomexClient{std::move(o)}); }

INSTANTIATE_TEST_SUITE_P(Venues, BybitProtocolAgainstFakeExchange,
                         ::testing::Values(Venue{"bybit", "ORVANE_BYBIT_WS_URL", "Bybit", Exchange::BybitLinear,
                                                 &bybit_client},
                                           Venue{"zoomex", "ORVANE_ZOOMEX_WS_URL", "Zoomex", Exchange::ZoomexLinear,
                                                 &zoomex_client}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace exchanges_ws
