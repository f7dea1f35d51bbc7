// The private streams against the fake exchange: how a connection starts
// (the subscription right behind the login's acceptance) and the faults that
// must neither make a client hammer the exchange nor lose its orders: logins
// (for Binance, subscriptions) refused again and again and connections that
// end at once, each a failed attempt of the growing, capped back-off, which
// starts over only after a connection that stayed subscribed; a connection
// that goes silent, replaced by the exchange's keep-alive rule with the
// owner told as after any reconnection; and a subscription left unanswered,
// replaced as a failed attempt. Waits are scaled down through the
// connector's timings, and measured between the engine's own records (see
// LogCapture): the times the fake exchange received frames at carry its own
// scheduling, which on a busy machine can make a wait look shorter than the
// engine made it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <set>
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
using testing::record_from;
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

void PrintTo(const Venue& venue, std::ostream* os) { *os << venue.name; }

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

  // Timings under which a connection not yet subscribed is looked at after 400 ms.
  static connector::Timings short_confirmation_wait() {
    connector::Timings t = testing::fast();
    t.liveness_tick = 100ms;
    t.confirmation_wait = 400ms;
    return t;
  }

  // Whether the client has sent its subscription.
  bool subscription_sent() const {
    for (const auto& f : testing::frames_in(fake, GetParam().protocol))
      if (member_is(f, "op", "subscribe") || subscribe_method(f)) return true;
    return false;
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

TEST_P(StreamFaults, TwentyRefusedLoginsWaitOutTheGrowingCappedBackOffAndAreToldOnce) {
  ASSERT_TRUE(fake.ready()) << "the fake exchange did not start";
  constexpr int kRefused = 20;
  constexpr auto kUnit = 2ms;
  constexpr std::int64_t kCap = 16;
  ASSERT_TRUE(fake.admin("refuse_logins", R"({"count":20})"));
  LogCapture logs(lx_core::log::Level::Debug);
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
  // earned: 1, 2, 4, 8, 16, 16, ... units, from the wait's announcement to
  // the next connection attempt.
  const auto sent = logins();
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kRefused + 1));
  for (std::size_t k = 0; k < kRefused; ++k) EXPECT_NE(sent[k + 1].at("__conn"), sent[k].at("__conn"));
  const auto records = logs.records();
  std::vector<std::string> expected;
  std::int64_t wait = 1;
  std::size_t at = 0;
  for (std::size_t k = 0; k < kRefused; ++k) {
    at = record_from(records, GetParam().announce, at);
    ASSERT_LT(at, records.size()) << "after refusal " << k + 1;
    const std::size_t attempt = record_from(records, "Connecting to ", at);
    ASSERT_LT(attempt, records.size()) << "after refusal " << k + 1;
    EXPECT_GE(records[attempt].at - records[at].at, wait * kUnit) << "after refusal " << k + 1;
    expected.push_back(GetParam().announce + std::to_string(wait) + " seconds");
    wait = std::min(wait * 2, kCap);
    at = attempt;
  }
  EXPECT_EQ(announcements(logs), expected);
  // The refusal is told once as it begins, with the exchange's words and
  // the market, and once as it ends; the attempts between are debug records.
  const std::string market(lx_core::domain::exchanges::entities::debug_name(GetParam().exchange));
  std::vector<std::pair<lx_core::log::Level, std::string>> told;
  std::size_t refusals = 0;
  for (const auto& r : logs.records()) {
    if (r.level <= lx_core::log::Level::Warn) told.emplace_back(r.level, r.message);
    refusals += r.message.rfind(std::string(GetParam().name) + " refused the connection: ", 0) == 0;
  }
  EXPECT_EQ(refusals, static_cast<std::size_t>(kRefused));
  ASSERT_EQ(told.size(), 2U) << ::testing::PrintToString(told);
  EXPECT_EQ(told[0].first, lx_core::log::Level::Error);
  EXPECT_EQ(told[0].second.rfind(std::string(GetParam().name) + " refused the connection: ", 0), 0U) << told[0].second;
  EXPECT_TRUE(told[0].second.ends_with(" (" + market + ")")) << told[0].second;
  EXPECT_EQ(told[1], std::make_pair(lx_core::log::Level::Warn,
                                    std::string(GetParam().name) + " accepted the connection again (" + market + ")"));
  // Quietly: nothing at info either between the two.
  std::vector<std::string> between;
  bool refused = false;
  for (const auto& r : logs.records()) {
    if (r.level <= lx_core::log::Level::Warn) {
      if (refused) break;
      refused = true;
    } else if (refused && r.level == lx_core::log::Level::Info) {
      between.push_back(r.message);
    }
  }
  EXPECT_TRUE(between.empty()) << ::testing::PrintToString(between);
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
  // Debug: the records of the frames received.
  LogCapture logs(lx_core::log::Level::Debug);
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

  // Replaced no sooner than the limit after the last frame the client
  // received on it, and not long after: from the record of that frame to
  // the record of the next connection attempt.
  const auto records = logs.records();
  const std::size_t warned = record_from(records, std::string(GetParam().name) + " WS has been silent for ");
  ASSERT_LT(warned, records.size());
  std::optional<std::size_t> last_in;
  for (std::size_t i = 0; i < warned; ++i)
    for (const char* received : {"Received message: ", "Received PING frame: ", "Received PONG frame: "})
      if (records[i].message.starts_with(received)) last_in = i;
  ASSERT_TRUE(last_in);
  const std::size_t attempt = record_from(records, "Connecting to ", warned);
  ASSERT_LT(attempt, records.size());
  const auto replaced_after = records[attempt].at - records[*last_in].at;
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
  ASSERT_TRUE(eventually([&] { return subscription_sent(); }));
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

// The subscription goes out as soon as the exchange has accepted the login,
// so the first push reaches the owner moments after the start; the pause,
// the limit where no answer comes, is far longer here. (Binance has no
// login: its subscription goes out at once.)
TEST_P(StreamFaults, TheSubscriptionFollowsTheLoginsAcceptanceAndTheFirstPushComesAtOnce) {
  ASSERT_TRUE(fake.ready()) << "the fake exchange did not start";
  auto sub = subscription();
  connector::Timings t = testing::fast();
  t.pause = 30s;
  const auto started = std::chrono::steady_clock::now();
  sub.start(t);
  ASSERT_TRUE(eventually([&] { return sub.subscriptions == 1; }));
  ASSERT_EQ(push("first"), 1);
  ASSERT_TRUE(eventually([&] { return !sub.updates().empty(); }));
  const auto first_push = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(sub.stop());
  EXPECT_EQ(client_ids(sub), std::vector<std::string>{"first"});
  RecordProperty("first_push_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(first_push).count()));
  EXPECT_LT(first_push, 2s);  // generous for a loaded machine, and far short of the pause

  // On the exchange's side: the login, its acceptance, then the subscription.
  std::int64_t login = 0;
  std::int64_t accepted = 0;
  std::int64_t subscription = 0;
  const auto frames = testing::admin_get(fake, std::string("frames?protocol=") + GetParam().protocol);
  for (const auto& f : frames.as_array()) {
    boost::system::error_code ec;
    const auto data = json::parse(f.at("data").as_string(), ec);
    if (ec || !data.is_object()) continue;
    const auto& o = data.as_object();
    const auto at = f.at("mono_ns").as_int64();
    const bool in = f.at("dir") == "in";
    if (in && login == 0 && (op_login(o) || op_auth(o))) login = at;
    if (!in && accepted == 0 && (member_is(o, "event", "login") || member_is(o, "op", "auth"))) accepted = at;
    if (in && subscription == 0 && (member_is(o, "op", "subscribe") || subscribe_method(o))) subscription = at;
  }
  ASSERT_GT(subscription, 0);
  if (GetParam().exchange == Exchange::BinanceLinear) return;
  ASSERT_GT(login, 0);
  ASSERT_GT(accepted, login);
  EXPECT_GE(subscription, accepted);
  EXPECT_LT(std::chrono::nanoseconds(subscription - accepted), 1s);
}

// An exchange that accepts the login and answers the keep-alive but never
// the subscription: each such connection is a failed attempt, replaced after
// the wait with the growing back-off and never told as subscribed. A fill
// meanwhile reaches no stream; the one notice, once a connection is
// subscribed, is what has it reported (the owner's refresh). Binance's
// listen-key stream takes the account's events from its opening on: it stays.
TEST_P(StreamFaults, AnUnansweredSubscriptionIsAFailedAttemptReplacedWithTheBackOff) {
  ASSERT_TRUE(fake.ready()) << "the fake exchange did not start";
  const bool confirms = static_cast<bool>(spec_of(GetParam().client())->subscribed);
  LogCapture logs(lx_core::log::Level::Info);
  ASSERT_TRUE(fake.admin("hold_subscriptions", R"({"on":true})"));
  auto sub = subscription();
  connector::Timings t = short_confirmation_wait();
  t.backoff_unit = 100ms;
  sub.start(t);
  if (!confirms) {
    ASSERT_TRUE(eventually([&] { return sub.subscriptions == 1; }));
    ASSERT_EQ(push("held"), 1);
    ASSERT_TRUE(eventually([&] { return !sub.updates().empty(); }));
    std::this_thread::sleep_for(3 * t.confirmation_wait);
    ASSERT_TRUE(sub.stop());
    EXPECT_EQ(sub.notices.load(), 0);
    EXPECT_EQ(sub.subscriptions.load(), 1);
    return;
  }
  ASSERT_TRUE(eventually([&] { return sub.notices >= 2; }));
  EXPECT_EQ(push("meanwhile"), 0);
  EXPECT_EQ(sub.subscriptions.load(), 0);
  ASSERT_TRUE(fake.admin("hold_subscriptions", R"({"on":false})"));
  ASSERT_TRUE(eventually([&] { return sub.subscriptions == 1; }));
  ASSERT_TRUE(sole_connection(fake));
  ASSERT_EQ(push("after"), 1);
  ASSERT_TRUE(eventually([&] { return !sub.updates().empty(); }));
  ASSERT_TRUE(sub.stop());
  EXPECT_EQ(client_ids(sub), std::vector<std::string>{"after"});
  EXPECT_EQ(sub.subscriptions.load(), 1);

  // One warning and one wait of the growing back-off per connection replaced.
  const auto replaced = static_cast<std::size_t>(sub.notices.load());
  std::vector<std::string> expected;
  for (std::size_t k = 0, wait = 1; k < replaced; ++k, wait *= 2)
    expected.push_back(GetParam().announce + std::to_string(wait) + " seconds");
  EXPECT_EQ(announcements(logs), expected);
  std::size_t unanswered = 0;
  for (const auto& r : logs.records())
    unanswered += r.message.rfind(std::string(GetParam().name) + " WS did not answer the subscription within ", 0) == 0;
  EXPECT_EQ(unanswered, replaced);
  // The first connection had the whole wait, and the next came after the
  // first step: from the record of the connection made to that of the next
  // attempt.
  const auto records = logs.records();
  const std::size_t connected = record_from(records, "Connected to ");
  ASSERT_LT(connected, records.size());
  const std::size_t attempt = record_from(records, "Connecting to ", connected);
  ASSERT_LT(attempt, records.size());
  EXPECT_GE(records[attempt].at - records[connected].at, t.confirmation_wait + t.backoff_unit);
}

// An answer the client cannot read as the confirmation (a frame in a form it
// does not know) is taken as the subscription once the wait has passed, with
// a warning; the connection stays.
TEST_P(StreamFaults, AnAnswerThatDoesNotReadIsTakenAsTheSubscriptionAfterTheWait) {
  ASSERT_TRUE(fake.ready()) << "the fake exchange did not start";
  if (!spec_of(GetParam().client())->subscribed) GTEST_SKIP() << "subscribed once open";
  LogCapture logs(lx_core::log::Level::Info);
  ASSERT_TRUE(fake.admin("hold_subscriptions", R"({"on":true})"));
  auto sub = subscription();
  const connector::Timings t = short_confirmation_wait();
  const auto started = std::chrono::steady_clock::now();
  sub.start(t);
  ASSERT_TRUE(eventually([&] { return subscription_sent(); }));
  ASSERT_TRUE(fake.admin("send_raw", R"({"text":"{\"event\":\"subscribed\",\"channel\":7}"})"));
  ASSERT_TRUE(eventually([&] { return sub.subscriptions == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, t.confirmation_wait);
  std::this_thread::sleep_for(2 * t.confirmation_wait);
  ASSERT_TRUE(sub.stop());
  EXPECT_EQ(sub.subscriptions.load(), 1);
  EXPECT_EQ(sub.notices.load(), 0);
  std::size_t warned = 0;
  for (const auto& r : logs.records())
    warned += r.level == lx_core::log::Level::Warn &&
              r.message.rfind(std::string(GetParam().name) + " WS gave no subscription confirmation within ", 0) == 0;
  EXPECT_EQ(warned, 1U);
}

// The back-off goes on across connections that end before they have stayed
// subscribed for a while (refused, or dropped at once), and starts over
// after one that did: its loss is retried at once, and a failed retry waits
// the first step.
TEST_P(StreamFaults, TheBackOffStartsOverOnlyAfterAConnectionStayedSubscribed) {
  ASSERT_TRUE(fake.ready()) << "the fake exchange did not start";
  // Debug: the waits while the login is refused are debug records.
  LogCapture logs(lx_core::log::Level::Debug);
  auto sub = subscription();
  connector::Timings t = testing::fast();
  t.backoff_unit = 2ms;
  t.healthy_after = 400ms;
  ASSERT_TRUE(fake.admin("refuse_logins", R"({"count":3})"));
  sub.start(t);
  ASSERT_TRUE(eventually([&] { return sub.notices == 3; }));
  ASSERT_TRUE(sole_connection(fake));
  ASSERT_TRUE(fake.admin("drop", R"({"mode":"abort"})"));
  ASSERT_TRUE(eventually([&] { return sub.notices == 4; }));
  ASSERT_TRUE(sole_connection(fake));
  std::this_thread::sleep_for(t.healthy_after + 200ms);
  ASSERT_TRUE(fake.admin("refuse_connections", R"({"count":2})"));
  ASSERT_TRUE(fake.admin("drop", R"({"mode":"abort"})"));
  ASSERT_TRUE(eventually([&] { return sub.notices == 5; }));
  ASSERT_TRUE(sole_connection(fake));
  ASSERT_TRUE(sub.stop());
  const std::string prefix = GetParam().announce;
  EXPECT_EQ(announcements(logs), (std::vector<std::string>{prefix + "1 seconds", prefix + "2 seconds",
                                                            prefix + "4 seconds", prefix + "8 seconds",
                                                            prefix + "1 seconds", prefix + "2 seconds"}));
  // After the healthy connection's loss: an attempt at once, then the waits.
  const auto spec = spec_of(GetParam().client());
  std::vector<std::string> episode;
  for (const auto& r : logs.records()) {
    if (r.target != spec->log_target || r.level > lx_core::log::Level::Info) continue;
    if (r.message.rfind(spec->disconnected_text, 0) == 0) episode.clear();
    episode.push_back(r.message);
  }
  ASSERT_GE(episode.size(), 3U);
  EXPECT_EQ(episode[1].rfind("Failed to reconnect to " + spec->name + " WS: ", 0), 0U) << episode[1];
  EXPECT_EQ(episode[2], prefix + "1 seconds");
}

// Fifty connections that each end right after their handshake: each is a
// failed attempt, so together they wait out the back-off's whole sequence,
// and the first one that lives delivers.
TEST_P(StreamFaults, FiftyConnectionsEndingAtOnceTakeTheBackOffsSumOfWaits) {
  ASSERT_TRUE(fake.ready()) << "the fake exchange did not start";
  constexpr int kEnding = 50;
  constexpr auto kUnit = 1ms;
  constexpr std::int64_t kCap = 8;
  LogCapture logs(lx_core::log::Level::Info);
  // A close frame for the first half (the first connection among them always
  // opens); the others are cut, some perhaps before their handshake is read.
  ASSERT_TRUE(fake.admin("drop_on_open", R"({"count":25,"mode":"close"})"));
  ASSERT_TRUE(fake.admin("drop_on_open", R"({"count":25,"mode":"abort"})"));
  auto sub = subscription();
  connector::Timings t = testing::fast();
  t.backoff_unit = kUnit;
  t.backoff_cap = kCap;
  const auto started = std::chrono::steady_clock::now();
  sub.start(t);
  ASSERT_TRUE(eventually([&] { return sub.subscriptions >= 1 && announcements(logs).size() >= kEnding; }, 30s));
  ASSERT_TRUE(sole_connection(fake));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(push("lives"), 1);
  ASSERT_TRUE(eventually([&] { return !sub.updates().empty(); }));
  ASSERT_TRUE(sub.stop());
  EXPECT_EQ(client_ids(sub), std::vector<std::string>{"lives"});

  std::vector<std::string> expected;
  std::int64_t wait = 1;
  std::int64_t sum = 0;
  for (int k = 0; k < kEnding; ++k) {
    expected.push_back(GetParam().announce + std::to_string(wait) + " seconds");
    sum += wait;
    wait = std::min(wait * 2, kCap);
  }
  EXPECT_EQ(announcements(logs), expected);
  EXPECT_GE(elapsed, sum * kUnit);
  // One connection per attempt, no more.
  std::set<std::int64_t> conns;
  const auto frames = testing::admin_get(fake, std::string("frames?protocol=") + GetParam().protocol);
  for (const auto& f : frames.as_array()) conns.insert(f.at("conn").as_int64());
  EXPECT_EQ(conns.size(), static_cast<std::size_t>(kEnding + 1));
}

INSTANTIATE_TEST_SUITE_P(Venues, StreamFaults, ::testing::Values(kBybit, kZoomex, kOkx, kBinance, kBitget),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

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
