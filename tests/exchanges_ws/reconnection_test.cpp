// The private streams against the fake exchange under the faults that must
// neither make a client hammer the exchange nor lose its orders: logins (for
// Binance, subscriptions) refused again and again, each refusal a failed
// attempt of the growing, capped back-off; and a connection that goes silent,
// replaced by the exchange's keep-alive rule with the owner told as after any
// reconnection. Waits are scaled down through the connector's timings.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "exchanges_ws/lib.hpp"
#include "lx_core/client/rest/http.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "lx_core/runtime/runtime.hpp"
#include "lx_exchanges/testing/env_guard.hpp"
#include "subscription_harness.hpp"
#include "testing/log_capture.hpp"

namespace exchanges_ws {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::eventually;
using testing::sole_connection;
using testing_support::LogCapture;

constexpr const char* kKey = "fault-key-1";
constexpr const char* kSecret = "fault-secret-9b2";
constexpr const char* kPassphrase = "fault-pass-4";

connector::ConnectionOptions options(std::string topic) {
  return connector::ConnectionOptions{kKey, kSecret, kPassphrase, {std::move(topic)}, false};
}

Client okx() { return okx::client::OkxClient{options("orders")}; }
Client bybit() { return bybit::client::BybitClient{options("order.linear")}; }
Client zoomex() { return zoomex::client::ZoomexClient{options("order.linear")}; }
Client bitget() { return bitget::client::BitgetClient{options("order.linear")}; }
Client binance() {
  return binance::client::BinanceClient{options("ORDER_TRADE_UPDATE"), lx_core::client::rest::create_client(), {}};
}

std::shared_ptr<const connector::ClientSpec> spec_of(const Client& client) {
  return std::visit([](const auto& c) { return spec(c); }, client);
}

bool member_is(const json::object& frame, std::string_view key, std::string_view value) {
  const auto* v = frame.if_contains(key);
  return v != nullptr && v->is_string() && v->as_string() == value;
}
bool op_login(const json::object& f) { return member_is(f, "op", "login"); }
bool op_auth(const json::object& f) { return member_is(f, "op", "auth"); }
bool subscribe_method(const json::object& f) { return member_is(f, "method", "SUBSCRIBE"); }

// One exchange's private stream as the fake speaks it.
struct Venue {
  const char* protocol;  // the fake's name for it
  const char* ws_env;
  Exchange exchange;
  const char* name;      // in the log texts
  const char* announce;  // the start of the back-off announcement
  const char* fixture;   // the fake's order record...
  const char* client_id;  // ...and its client order id member
  Client (*client)();
  // A frame the client sent that is its login (Binance: its subscription).
  bool (*is_login)(const json::object&);
};

const Venue kBybit{"bybit",  "ORVANE_BYBIT_WS_URL", Exchange::BybitLinear, "Bybit", "Attempting reconnection in ",
                   "bybit_order", "orderLinkId", &bybit, &op_auth};
const Venue kZoomex{"zoomex", "ORVANE_ZOOMEX_WS_URL", Exchange::ZoomexLinear, "Zoomex", "Attempting reconnection in ",
                    "bybit_order", "orderLinkId", &zoomex, &op_auth};
const Venue kOkx{"okx", "ORVANE_OKX_WS_URL", Exchange::OkxLinear, "OKX", "Attempting reconnect in ",
                 "okx_order", "clOrdId", &okx, &op_login};
const Venue kBinance{"binance", "ORVANE_BINANCE_WS_URL", Exchange::BinanceLinear, "Binance",
                     "Attempting reconnection in ", "binance_order", "c", &binance, &subscribe_method};
const Venue kBitget{"bitget", "ORVANE_BITGET_WS_URL", Exchange::BitgetLinear, "Bitget", "Attempting reconnection in ",
                    "bitget_order", "clientOid", &bitget, &op_login};

class StreamFaults : public ::testing::TestWithParam<Venue> {
 protected:
  StreamFaults()
      : fake({{kKey, kSecret, kPassphrase}}),
        ws{GetParam().ws_env, fake.ws_url()},
        rest{"ORVANE_BINANCE_REST_URL", fake.rest_url()} {}

  testing::Subscription subscription() const {
    return testing::Subscription(GetParam().client(), GetParam().exchange, testing::eth_symbols());
  }

  // Pushes the fixture order under `client_id`; the connections reached.
  std::int64_t push(const std::string& client_id) const {
    auto order = testing::fixture_record(GetParam().fixture);
    order[GetParam().client_id] = client_id;
    json::object body{{"protocol", GetParam().protocol}, {"orders", json::array{order}}};
    auto answer = fake.admin("push", json::serialize(body));
    return answer ? json::parse(*answer).at("sent").as_int64() : -1;
  }

  static std::vector<std::string> client_ids(testing::Subscription& sub) {
    std::vector<std::string> out;
    for (const auto& u : sub.updates()) out.push_back(u.client_order_id);
    return out;
  }

  std::vector<json::object> logins() const {
    std::vector<json::object> out;
    for (auto& f : testing::frames_in(fake, GetParam().protocol))
      if (GetParam().is_login(f)) out.push_back(std::move(f));
    return out;
  }

  std::vector<std::string> announcements(const LogCapture& logs) const {
    std::vector<std::string> out;
    for (const auto& r : logs.records())
      if (r.message.rfind(GetParam().announce, 0) == 0) out.push_back(r.message);
    return out;
  }

  testing_support::FakeExchange fake;
  lx_exchanges::test::EnvGuard ws;
  lx_exchanges::test::EnvGuard rest;
};

TEST_P(StreamFaults, TwentyRefusedLoginsWaitOutTheGrowingCappedBackOffOneRecordEach) {
  ASSERT_TRUE(fake.ready()) << "the fake exchange did not start";
  constexpr int kRefused = 20;
  constexpr auto kUnit = 2ms;
  constexpr std::int64_t kCap = 16;
  ASSERT_TRUE(fake.admin("refuse_logins", R"({"count":20})"));
  LogCapture logs(lx_core::log::Level::Info);
  auto sub = subscription();
  connector::Timings t = testing::fast();
  t.backoff_unit = kUnit;
  t.backoff_cap = kCap;
  sub.start(t);
  ASSERT_TRUE(eventually([&] { return sub.notices >= kRefused; }, 30s)) << sub.notices;
  ASSERT_TRUE(sole_connection(fake));
  ASSERT_EQ(push("after-refusals"), 1);
  ASSERT_TRUE(eventually([&] { return !sub.updates().empty(); }));
  ASSERT_TRUE(sub.stop());
  EXPECT_EQ(client_ids(sub), std::vector<std::string>{"after-refusals"});
  EXPECT_EQ(sub.notices.load(), kRefused);

  // One login per connection, each after the wait its refused predecessor
  // earned: 1, 2, 4, 8, 16, 16, ... units.
  const auto sent = logins();
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kRefused + 1));
  std::vector<std::string> expected;
  std::int64_t wait = 1;
  for (std::size_t k = 0; k < kRefused; ++k) {
    EXPECT_NE(sent[k + 1].at("__conn"), sent[k].at("__conn"));
    const std::chrono::nanoseconds gap(sent[k + 1].at("__mono_ns").as_int64() - sent[k].at("__mono_ns").as_int64());
    EXPECT_GE(gap, wait * kUnit) << "after refusal " << k + 1;
    expected.push_back(GetParam().announce + std::to_string(wait) + " seconds");
    wait = std::min(wait * 2, kCap);
  }
  EXPECT_EQ(announcements(logs), expected);
  std::size_t refusals = 0;
  for (const auto& r : logs.records())
    refusals += r.message.rfind(std::string(GetParam().name) + " refused the connection: ", 0) == 0;
  EXPECT_EQ(refusals, static_cast<std::size_t>(kRefused));
  if (GetParam().exchange == Exchange::BinanceLinear) {
    // A listen key per connection, asked for after the wait.
    const auto requests = testing::admin_get(fake, "requests?path=/fapi/v1/listenKey");
    std::size_t posts = 0;
    for (const auto& r : requests.as_array()) posts += r.at("method") == "POST";
    EXPECT_EQ(posts, static_cast<std::size_t>(kRefused + 1));
  }
}

TEST_P(StreamFaults, ASilentConnectionIsReplacedAndTheOwnerTold) {
  ASSERT_TRUE(fake.ready()) << "the fake exchange did not start";
  LogCapture logs(lx_core::log::Level::Info);
  auto sub = subscription();
  connector::Timings t = testing::fast();
  t.heartbeat = 50ms;
  t.liveness_tick = 100ms;
  const auto limit = connector::silence_limit(*spec_of(GetParam().client()), t);
  ASSERT_EQ(limit, 200ms);
  sub.start(t);
  const auto first = sole_connection(fake);
  ASSERT_TRUE(first);
  ASSERT_EQ(push("before"), 1);
  ASSERT_TRUE(eventually([&] { return sub.updates().size() == 1; }));
  // The exchange's answers to the keep-alive hold the connection over many
  // limits without data.
  std::this_thread::sleep_for(4 * limit);
  EXPECT_EQ(sub.notices.load(), 0);

  // The connection goes dead: no pong, no data, no close. The fill pushed
  // meanwhile is lost with it; only the owner's refresh after the
  // reconnection can report it.
  ASSERT_TRUE(fake.admin("silence", std::string(R"({"protocol":")") + GetParam().protocol + "\"}"));
  EXPECT_EQ(push("while-silent"), 0);
  ASSERT_TRUE(eventually([&] { return sub.notices >= 1; }));
  const auto second = sole_connection(fake);
  ASSERT_TRUE(second);
  EXPECT_NE(second->first, first->first);
  ASSERT_EQ(push("after"), 1);
  ASSERT_TRUE(eventually([&] { return sub.updates().size() == 2; }));
  ASSERT_TRUE(sub.stop());
  EXPECT_EQ(client_ids(sub), (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(sub.notices.load(), 1);

  // Replaced no sooner than the limit after the last frame the exchange
  // sent on it, and not long after.
  const auto old_frames = testing::admin_get(fake, "frames?conn=" + std::to_string(first->first));
  const auto new_frames = testing::admin_get(fake, "frames?conn=" + std::to_string(second->first));
  std::int64_t last_out = 0;
  for (const auto& f : old_frames.as_array())
    if (f.at("dir") == "out") last_out = std::max(last_out, f.at("mono_ns").as_int64());
  std::int64_t next_in = 0;
  for (const auto& f : new_frames.as_array())
    if (f.at("dir") == "in" && next_in == 0) next_in = f.at("mono_ns").as_int64();
  ASSERT_GT(last_out, 0);
  ASSERT_GT(next_in, 0);
  const std::chrono::nanoseconds replaced_after(next_in - last_out);
  EXPECT_GE(replaced_after, limit);
  EXPECT_LT(replaced_after, limit + 2s);
  std::size_t silent = 0;
  for (const auto& r : logs.records())
    silent += r.level == lx_core::log::Level::Warn &&
              r.message.rfind(std::string(GetParam().name) + " WS has been silent for ", 0) == 0;
  EXPECT_EQ(silent, 1U);
}

// Orders placed before the exchange confirmed the subscription had no stream
// to report them, so the owner is told when it is (where the exchange
// confirms nothing: once the connection is open, which takes the account's
// events from then on); once per connection, and never as a reconnection.
TEST_P(StreamFaults, EachConfirmedSubscriptionIsToldOnceAndNotAsAReconnection) {
  ASSERT_TRUE(fake.ready()) << "the fake exchange did not start";
  const bool confirms = static_cast<bool>(spec_of(GetParam().client())->subscribed);
  EXPECT_EQ(confirms, GetParam().exchange != Exchange::BinanceLinear);
  ASSERT_TRUE(fake.admin("hold_subscriptions", R"({"on":true})"));
  auto sub = subscription();
  sub.start();
  const auto held = [&] {
    for (const auto& f : testing::frames_in(fake, GetParam().protocol))
      if (member_is(f, "op", "subscribe") || subscribe_method(f)) return true;
    return false;
  };
  ASSERT_TRUE(eventually(held));
  std::this_thread::sleep_for(200ms);  // the login's answer, where there is one, has been read
  EXPECT_EQ(sub.subscriptions.load(), confirms ? 0 : 1);
  EXPECT_EQ(push("before"), confirms ? 0 : 1);

  ASSERT_TRUE(fake.admin("hold_subscriptions", R"({"on":false})"));
  ASSERT_TRUE(eventually([&] { return sub.subscriptions == 1; }));
  ASSERT_TRUE(sole_connection(fake));
  EXPECT_EQ(sub.notices.load(), 0);

  // A reconnection is told as one, and its subscription once confirmed.
  ASSERT_TRUE(fake.admin("drop", R"({"mode":"abort"})"));
  ASSERT_TRUE(eventually([&] { return sub.notices == 1 && sub.subscriptions == 2; }));
  ASSERT_TRUE(sole_connection(fake));
  ASSERT_EQ(push("after"), 1);
  ASSERT_TRUE(eventually([&] { return !client_ids(sub).empty() && client_ids(sub).back() == "after"; }));

  // The owner letting the stream go is no fault of the connection.
  LogCapture logs(lx_core::log::Level::Warn);
  ASSERT_TRUE(sub.stop());
  EXPECT_EQ(sub.subscriptions.load(), 2);
  EXPECT_EQ(sub.notices.load(), 1);
  std::this_thread::sleep_for(200ms);  // the reader's last word comes after the stream has ended
  for (const auto& r : logs.records()) EXPECT_EQ(r.message.rfind("Connection closed", 0), std::string::npos) << r.message;
}

INSTANTIATE_TEST_SUITE_P(Venues, StreamFaults, ::testing::Values(kBybit, kZoomex, kOkx, kBinance, kBitget),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A confirmation the client never reads (the exchange's answer withheld,
// or in a form the client does not know) still ends in the notice, once the
// connection has been up for the wait, with a warning.
TEST(FirstSubscription, WithoutAReadableConfirmationIsTakenAsMadeAfterTheWait) {
  testing_support::FakeExchange fake({{kKey, kSecret, kPassphrase}});
  ASSERT_TRUE(fake.ready()) << "the fake exchange did not start";
  lx_exchanges::test::EnvGuard ws{"ORVANE_OKX_WS_URL", fake.ws_url()};
  LogCapture logs(lx_core::log::Level::Info);
  ASSERT_TRUE(fake.admin("hold_subscriptions", R"({"on":true})"));
  connector::Timings t = testing::fast();
  t.liveness_tick = 100ms;
  t.confirmation_wait = 600ms;
  testing::Subscription sub(okx(), Exchange::OkxLinear, testing::eth_symbols());
  const auto started = std::chrono::steady_clock::now();
  sub.start(t);
  ASSERT_TRUE(eventually([&] { return sub.subscriptions == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, t.confirmation_wait);
  ASSERT_TRUE(sub.stop());
  EXPECT_EQ(sub.subscriptions.load(), 1);
  EXPECT_EQ(sub.notices.load(), 0);
  std::size_t warned = 0;
  for (const auto& r : logs.records())
    warned += r.level == lx_core::log::Level::Warn &&
              r.message.rfind("OKX WS gave no subscription confirmation within ", 0) == 0;
  EXPECT_EQ(warned, 1U);
}

// Only a connection that stayed up without refusal for a while earns a new
// start of the back-off; a connection dropped at once does not.
TEST(BackOff, StartsOverOnlyAfterAConnectionHasStayedUp) {
  testing_support::FakeExchange fake({{kKey, kSecret, kPassphrase}});
  ASSERT_TRUE(fake.ready()) << "the fake exchange did not start";
  lx_exchanges::test::EnvGuard ws{"ORVANE_BYBIT_WS_URL", fake.ws_url()};
  LogCapture logs(lx_core::log::Level::Info);
  connector::Timings t = testing::fast();
  t.backoff_unit = 2ms;
  t.healthy_after = 1500ms;
  testing::Subscription sub(bybit(), Exchange::BybitLinear);
  ASSERT_TRUE(fake.admin("refuse_logins", R"({"count":3})"));
  sub.start(t);
  ASSERT_TRUE(eventually([&] { return sub.notices == 3; }));
  ASSERT_TRUE(sole_connection(fake));
  // Dropped at once, then refused: the sequence goes on.
  ASSERT_TRUE(fake.admin("refuse_logins", R"({"count":1})"));
  ASSERT_TRUE(fake.admin("drop", R"({"mode":"abort"})"));
  ASSERT_TRUE(eventually([&] { return sub.notices == 5; }));
  ASSERT_TRUE(sole_connection(fake));
  // Up for longer than `healthy_after`, then dropped and refused: it starts over.
  std::this_thread::sleep_for(t.healthy_after + 300ms);
  ASSERT_TRUE(fake.admin("refuse_logins", R"({"count":1})"));
  ASSERT_TRUE(fake.admin("drop", R"({"mode":"abort"})"));
  ASSERT_TRUE(eventually([&] { return sub.notices == 7; }));
  ASSERT_TRUE(sole_connection(fake));
  ASSERT_TRUE(sub.stop());
  std::vector<std::string> announced;
  for (const auto& r : logs.records())
    if (r.message.rfind("Attempting reconnection in ", 0) == 0) announced.push_back(r.message);
  EXPECT_EQ(announced, (std::vector<std::string>{"Attempting reconnection in 1 seconds",
                                                 "Attempting reconnection in 2 seconds",
                                                 "Attempting reconnection in 4 seconds",
                                                 "Attempting reconnection in 8 seconds",
                                                 "Attempting reconnection in 1 seconds"}));
}

// A reader that fell behind has not heard silence: a consumer that paused
// for several limits, with liveness ticks queued ahead of a backlog, gets
// every frame of it from the same connection.
TEST(Liveness, AConsumerThatFellBehindGetsItsBacklogFromTheSameConnection) {
  testing_support::FakeExchange fake({{kKey, kSecret, kPassphrase}});
  ASSERT_TRUE(fake.ready()) << "the fake exchange did not start";
  lx_exchanges::test::EnvGuard ws{"ORVANE_OKX_WS_URL", fake.ws_url()};
  // No pongs: only the pushes show that the connection lives.
  ASSERT_TRUE(fake.admin("keepalives", R"({"answer":false})"));
  connector::Timings t = testing::fast();
  t.heartbeat = 50ms;
  t.liveness_tick = 100ms;
  std::atomic<int> notices{0};
  auto opened = lx_core::runtime::block_on(
      connector::persistent_conn(okx::client::spec(okx::client::OkxClient{options("orders")}), [&] { ++notices; }, t));
  ASSERT_TRUE(opened) << opened.error().debug();
  auto& stream = **opened;
  auto next = [&stream] {
    auto taken = boost::asio::co_spawn(boost::asio::make_strand(lx_core::runtime::executor()), stream.next(),
                                       boost::asio::use_future);
    return taken.wait_for(5s) == std::future_status::ready ? std::optional<Item>(taken.get()) : std::nullopt;
  };
  // The login and subscription replies are taken; then nothing more.
  for (int replies = 0; replies < 2;) {
    auto item = next();
    ASSERT_TRUE(item);
    replies += *item && std::holds_alternative<okx::models::Operation>(std::get<okx::models::Message>(**item));
  }
  std::this_thread::sleep_for(t.liveness_tick);  // ticks queue up
  constexpr int kPushes = 40;
  ASSERT_TRUE(fake.admin("push_series", R"({"protocol":"okx","count":40,"interval_ms":0,"sequence_field":"ordId"})"));
  ASSERT_TRUE(eventually([&] { return testing::admin_get(fake, "pushes?protocol=okx").as_array().size() == kPushes; }));
  std::this_thread::sleep_for(1s);  // five limits without a single read

  std::vector<std::string> orders;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (orders.size() < static_cast<std::size_t>(kPushes) && notices == 0 && std::chrono::steady_clock::now() < end) {
    auto item = next();
    ASSERT_TRUE(item) << orders.size();
    if (!*item) continue;
    const auto* push = std::get_if<okx::models::Response>(&std::get<okx::models::Message>(**item));
    if (push != nullptr)
      for (const auto& o : push->data) orders.push_back(o.ord_id);
  }
  EXPECT_EQ(notices.load(), 0);
  ASSERT_EQ(orders.size(), static_cast<std::size_t>(kPushes));
  const std::string base(testing::fixture_record("okx_order").at("ordId").as_string());
  for (int i = 0; i < kPushes; ++i) EXPECT_EQ(orders[static_cast<std::size_t>(i)], base + std::to_string(i));
}

// At the exchanges' own periods, every stream checks liveness and replaces a
// silent connection within a minute, while one answered keep-alive per
// period (late by up to a tick) keeps a live connection.
TEST(Liveness, EveryStreamReplacesASilentConnectionWithinAMinute) {
  const connector::Timings defaults;
  for (const auto& make : {&okx, &bybit, &zoomex, &binance, &bitget}) {
    const auto spec = spec_of(make());
    SCOPED_TRACE(spec->name);
    EXPECT_TRUE(spec->liveness_check);
    const auto limit = connector::silence_limit(*spec, defaults);
    EXPECT_LE(limit + defaults.liveness_tick / 4, 60s);
    EXPECT_GE(limit, spec->heartbeat_period + defaults.liveness_tick);
  }
}

}  // namespace
}  // namespace exchanges_ws
