#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include "exchanges_ws/lib.hpp"
#include "loopback_ws_server.hpp"
#include "lx_core/client/rest/http.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "lx_core/runtime/runtime.hpp"
#include "lx_core/sync/broadcast.hpp"
#include "lx_exchanges/testing/env_guard.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/log_capture.hpp"

namespace exchanges_ws {
namespace {

using namespace std::chrono_literals;
using connector::Timings;
using lx_core::runtime::block_on;
using testing::eth_symbols;
using testing::LoopbackWsServer;
using testing_support::LogCapture;

constexpr const char* kSecret = "s3cr3t-value";
constexpr const char* kPassphrase = "pa55phrase";

okx::client::OkxClient okx_client() {
  return okx::client::OkxClient{connector::ConnectionOptions{"key-123456", kSecret, kPassphrase, {"orders"}, false}};
}

Timings fast() {
  Timings t;
  t.connect_timeout = 300ms;
  t.pause = 50ms;
  t.backoff_unit = 20ms;
  t.heartbeat = 100ms;
  return t;
}

struct Env {
  explicit Env(const LoopbackWsServer& s) { setenv("ORVANE_OKX_WS_URL", s.url().c_str(), 1); }
  ~Env() { unsetenv("ORVANE_OKX_WS_URL"); }
};

std::vector<std::string> messages(const LogCapture& logs, std::string_view target = {}) {
  std::vector<std::string> out;
  for (const auto& r : logs.records())
    if (target.empty() || r.target == target) out.push_back(r.message);
  return out;
}

bool contains(const std::vector<std::string>& v, std::string_view s) {
  for (const auto& m : v)
    if (m.find(s) != std::string::npos) return true;
  return false;
}

void expect_no_secret(const LogCapture& logs) {
  for (const auto& m : messages(logs)) {
    EXPECT_EQ(m.find(kSecret), std::string::npos) << m;
    EXPECT_EQ(m.find(kPassphrase), std::string::npos) << m;
    EXPECT_EQ(m.find("\"sign\""), std::string::npos) << m;
  }
}

TEST(Connector, TimeOutAndRefusedHandshake) {
  LoopbackWsServer server;
  Env env(server);
  LogCapture logs(lx_core::log::Level::Info);
  server.mode = LoopbackWsServer::Mode::Silent;
  auto r = block_on(subscribe_order_update(okx_client(), {}, fast()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Elapsed Error");
  EXPECT_TRUE(contains(messages(logs), "Connecting to " + server.url() + "/ws/v5/private..."));
  EXPECT_FALSE(contains(messages(logs), "Connected to "));

  server.mode = LoopbackWsServer::Mode::Refuse403;
  r = block_on(subscribe_order_update(okx_client(), {}, fast()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, error::Error::Kind::WebSocketClientError);
  EXPECT_NE(r.error().detail.find("403"), std::string::npos) << r.error().detail;
  // The text that reaches the log names the answer's status.
  EXPECT_EQ(r.error().to_string(), "WebSocket client failed: handshake rejected with HTTP 403 Forbidden");
  EXPECT_EQ(r.error().status, 403);
}

// The subscription goes out once the exchange has accepted the login, not
// after the pause; the login's answer comes out as an item.
TEST(Connector, TheSubscriptionFollowsTheLoginsAcceptanceWithoutThePause) {
  LoopbackWsServer server;
  Env env(server);
  LogCapture logs(lx_core::log::Level::Debug);
  Timings t = fast();
  t.pause = 10s;
  auto stream = block_on(subscribe_order_update(okx_client(), {}, t));
  ASSERT_TRUE(stream);
  ASSERT_TRUE(LoopbackWsServer::eventually(
      [&] { return !server.received_starting(R"({"args":[{"channel")").empty(); }, 5s));
  const auto logins = server.received_starting(R"({"args":[{"apiKey")");
  const auto subs = server.received_starting(R"({"args":[{"channel":"orders")");
  ASSERT_EQ(logins.size(), 1U);
  ASSERT_EQ(subs.size(), 1U);
  EXPECT_LT(subs[0].at - logins[0].at, 2s);
  bool login_seen = false;
  for (int i = 0; i < 5 && !login_seen; ++i) {
    auto item = block_on((*stream)->next());
    login_seen = item && std::holds_alternative<okx::models::Operation>(std::get<okx::models::Message>(*item));
  }
  EXPECT_TRUE(login_seen);
  expect_no_secret(logs);
  EXPECT_TRUE(contains(messages(logs), "Sending websocket message: Text(<authentication message>)"));
}

// Without an answer to the login the subscription waits for the pause, and
// no longer; the heartbeat starts with the connection and keeps its period.
TEST(Connector, AnUnansweredLoginHoldsTheSubscriptionForThePauseAndHeartbeatsFromTheStart) {
  LoopbackWsServer server;
  Env env(server);
  // The waits are the engine's own, measured between its records: the
  // server's receipts carry its own scheduling.
  LogCapture logs(lx_core::log::Level::Debug);
  server.answer_logins = false;
  Timings t = fast();
  t.pause = 300ms;
  t.heartbeat = 400ms;  // longer than the pause
  auto stream = block_on(subscribe_order_update(okx_client(), {}, t));
  ASSERT_TRUE(stream);
  ASSERT_TRUE(LoopbackWsServer::eventually([&] {
    return server.received_starting("ping").size() >= 3 && !server.received_starting(R"({"args":[{"channel")").empty();
  }));
  const auto logins = server.received_starting(R"({"args":[{"apiKey")");
  const auto subs = server.received_starting(R"({"args":[{"channel":"orders")");
  const auto pings = server.received_starting("ping");
  ASSERT_EQ(logins.size(), 1U);
  ASSERT_EQ(subs.size(), 1U);
  // The first keep-alive goes at once: ahead of the subscription, which
  // waits out the pause, while a keep-alive held back for one period (longer
  // than the pause) would come after it.
  EXPECT_LT(pings[0].at, subs[0].at);
  // From the login written to the subscription's turn: the pause, and not
  // much more.
  const auto records = logs.records();
  const std::size_t login = testing::record_from(records, "Sending websocket message: Text(<authentication message>)");
  ASSERT_LT(login, records.size());
  const std::size_t written = testing::record_from(records, "Sent websocket message successfully", login);
  const std::size_t sub = testing::record_from(records, R"(Sending websocket message: Text("{\"args\":[{\"channel\")", login);
  ASSERT_LT(written, sub);
  ASSERT_LT(sub, records.size());
  EXPECT_GE(records[sub].at - records[written].at, t.pause);
  EXPECT_LT(records[sub].at - records[written].at, 2s);
  // Then one keep-alive per period from the connection on: the third is
  // queued two periods after it.
  const std::size_t connected = testing::record_from(records, "Connected to ");
  std::size_t ping = connected;
  for (int n = 0; n < 3; ++n) {
    ping = testing::record_from(records, R"(Sending websocket message: Text("ping"))", n == 0 ? ping : ping + 1);
    ASSERT_LT(ping, records.size()) << "keep-alive " << n + 1;
  }
  EXPECT_GE(records[ping].at - records[connected].at, 2 * *t.heartbeat);
}

TEST(Connector, ReconnectsWithGrowingCappedWaitsAndAFreshLogin) {
  LoopbackWsServer server;
  Env env(server);
  LogCapture logs(lx_core::log::Level::Info);
  std::atomic<int> notices{0};
  Timings t = fast();
  t.backoff_cap = 4;
  auto stream = block_on(subscribe_order_update(okx_client(), [&] { ++notices; }, t));
  ASSERT_TRUE(stream);
  // The server discards what arrives after its close frame: drop the first
  // connection only once its login and subscription are in.
  ASSERT_TRUE(LoopbackWsServer::eventually(
      [&] { return !server.received_starting(R"({"args":[{"channel")").empty(); }));
  server.mode = LoopbackWsServer::Mode::Refuse403;
  ASSERT_TRUE(server.drop(true));
  // Items already received (the login reply, pongs) come first.
  auto* raw = stream->get();
  auto until_reconnected = [raw, &notices]() -> boost::asio::awaitable<void> {
    while (notices == 0) (void)co_await raw->next();
  };
  auto next = boost::asio::co_spawn(lx_core::runtime::executor(), until_reconnected(), boost::asio::use_future);
  auto announcements = [&] {
    std::vector<std::string> out;
    for (const auto& m : messages(logs, "exchanges_ws::okx::client"))
      if (m.rfind("Attempting reconnect in ", 0) == 0) out.push_back(m);
    return out;
  };
  ASSERT_TRUE(LoopbackWsServer::eventually([&] { return announcements().size() >= 4; }));
  server.mode = LoopbackWsServer::Mode::Normal;
  ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(notices.load(), 1);
  const auto announced = announcements();
  ASSERT_GE(announced.size(), 4U);
  EXPECT_EQ(announced[0], "Attempting reconnect in 1 seconds");
  EXPECT_EQ(announced[1], "Attempting reconnect in 2 seconds");
  EXPECT_EQ(announced[2], "Attempting reconnect in 4 seconds");
  EXPECT_EQ(announced[3], "Attempting reconnect in 4 seconds");
  EXPECT_TRUE(contains(messages(logs), "Disconnected from OKX"));
  EXPECT_TRUE(contains(messages(logs), "Failed to reconnect to OKX WS: WebSocket client failed"));
  ASSERT_TRUE(LoopbackWsServer::eventually([&] { return server.received_starting(R"({"args":[{"apiKey")").size() >= 2; }))
      << server.received_starting(R"({"args":[{"apiKey")").size();

  // A refused login is a broken connection: one more reconnection follows.
  server.refuse_logins = 1;
  ASSERT_TRUE(server.drop(false));
  for (int i = 0; i < 1000 && notices < 3; ++i) (void)block_on((*stream)->next());
  EXPECT_EQ(notices.load(), 3);
  EXPECT_TRUE(contains(messages(logs), "OKX refused the connection: error 60009: Login failed."));
  expect_no_secret(logs);
}

// ---------------------------------------------------------------- subscription

std::string push(int id) {
  return R"({"arg":{"channel":"orders","instType":"SWAP"},"data":[{"instType":"SWAP","instId":"ETH-USDT-SWAP","tgtCcy":"","ccy":"","ordId":")" +
         std::to_string(id) +
         R"(","clOrdId":"c","algoClOrdId":"","algoId":"","tag":"","px":"2500","sz":"2","ordType":"limit","side":"sell","posSide":"net","tdMode":"cross","accFillSz":"0","avgPx":"0","state":"live","feeCcy":"","rebateCcy":"","category":"normal","uTime":"1700000000000","cTime":"1700000000000","source":"","cancelSource":"","quickMgnType":"","stpId":"","stpMode":"","attachAlgoClOrdId":"","slTriggerPx":"","slTriggerPxType":"","tpOrdPx":"","tpTriggerPx":"","tpTriggerPxType":"","slOrdPx":"","tradeId":"","fillFeeCcy":"","execType":"","fillPxVol":"","fillPxUsd":"","fillMarkVol":"","fillFwdPx":"","fillMarkPx":"","amendSource":"","reqId":"","amendResult":"","code":"0","msg":"","pxType":"","pxUsd":"","pxVol":"","linkedAlgoOrd":{"algoId":""},"attachAlgoOrds":[]}]})";
}

struct Received {
  std::mutex mu;
  std::vector<UnifiedOrderUpdate> updates;
  bool accept = true;
  std::size_t size() {
    std::lock_guard lock(mu);
    return updates.size();
  }
};

// The OKX stream's subscription on a strand, its updates kept in `received`.
std::future<void> collect(std::shared_ptr<Received> received, RemovalReceiver removal, std::atomic<int>& notices,
                          const Timings& t) {
  return boost::asio::co_spawn(boost::asio::make_strand(lx_core::runtime::executor()),
                               handle_stream(okx_client(),
                                             [received](const UnifiedOrderUpdate& u) {
                                               std::lock_guard lock(received->mu);
                                               received->updates.push_back(u);
                                               return true;
                                             },
                                             std::move(removal), eth_symbols(), [&notices] { ++notices; }, t),
                               boost::asio::use_future);
}

TEST(HandleStream, EveryPushIsDeliveredOnceInOrderAcrossForcedDrops) {
  LoopbackWsServer server;
  Env env(server);
  LogCapture logs(lx_core::log::Level::Info);
  auto received = std::make_shared<Received>();
  std::atomic<int> notices{0};
  auto [removal_tx, removal_rx] = removal_channel();
  Timings t = fast();
  t.pause = 1ms;
  // Each connection ends soon after it opened, a failed attempt of a
  // growing back-off: its waits shrink to nothing here.
  t.backoff_unit = 0ms;
  auto done = collect(received, std::move(removal_rx), notices, t);
  constexpr int kDrops = 200;
  for (int i = 0; i <= kDrops; ++i) {
    ASSERT_TRUE(LoopbackWsServer::eventually(
        [&] { return static_cast<int>(server.received_starting(R"({"args":[{"channel")").size()) == i + 1; }))
        << "cycle " << i;
    ASSERT_TRUE(server.push(push(2 * i)));
    ASSERT_TRUE(server.push(push(2 * i + 1)));
    ASSERT_TRUE(LoopbackWsServer::eventually([&] { return received->size() == static_cast<std::size_t>(2 * i + 2); }))
        << "cycle " << i;
    if (i < kDrops) {
      ASSERT_TRUE(server.drop(i % 2 == 0));
    }
  }
  removal_tx.send(lx_core::domain::exchanges::entities::Exchange::OkxLinear);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(received->size(), static_cast<std::size_t>(2 * kDrops + 2));
  for (int i = 0; i < 2 * kDrops + 2; ++i) EXPECT_EQ(received->updates[static_cast<std::size_t>(i)].exchange_order_id, std::to_string(i));
  EXPECT_EQ(received->updates[0].size, 0.2);
  EXPECT_EQ(notices.load(), kDrops);
  EXPECT_TRUE(contains(messages(logs, "exchanges_ws"), "Removing connection for Ok(OkxLinear)"));
  expect_no_secret(logs);
}

// Pushes that come in the same write as the handshake's answer, the
// connection ending right behind them (before the login could be queued):
// each is delivered once, in order, before the end counts as a lost
// connection.
TEST(HandleStream, PushesGluedToTheHandshakeOfAConnectionEndingAtOnceAreDeliveredOnce) {
  LoopbackWsServer server;
  Env env(server);
  constexpr int kConnections = 200;
  server.glued_frames = [](int n) { return std::vector<std::string>{push(2 * n), push(2 * n + 1)}; };
  server.glued_connections = kConnections;
  auto received = std::make_shared<Received>();
  std::atomic<int> notices{0};
  auto [removal_tx, removal_rx] = removal_channel();
  Timings t = fast();
  t.backoff_unit = 0ms;  // every connection is a failed attempt
  auto done = collect(received, std::move(removal_rx), notices, t);
  // Then a connection that lives: it logs in and subscribes.
  ASSERT_TRUE(LoopbackWsServer::eventually(
      [&] { return server.received_starting(R"({"args":[{"channel")").size() == 1; }, 30s));
  ASSERT_TRUE(LoopbackWsServer::eventually([&] { return received->size() >= 2 * kConnections; }));
  removal_tx.send(lx_core::domain::exchanges::entities::Exchange::OkxLinear);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(received->size(), static_cast<std::size_t>(2 * kConnections));
  for (int i = 0; i < 2 * kConnections; ++i)
    EXPECT_EQ(received->updates[static_cast<std::size_t>(i)].exchange_order_id, std::to_string(i));
  EXPECT_EQ(server.connections(), 1);  // the one upgraded the usual way
  EXPECT_EQ(notices.load(), kConnections);
}

TEST(HandleStream, NoReceiverIsLoggedAndADroppedRemovalSenderEndsIt) {
  LoopbackWsServer server;
  Env env(server);
  LogCapture logs(lx_core::log::Level::Info);
  std::atomic<int> offered{0};
  auto removal = std::make_unique<RemovalSender>(removal_channel().first);
  auto [tx, rx] = removal_channel();
  auto done = boost::asio::co_spawn(boost::asio::make_strand(lx_core::runtime::executor()),
      handle_stream(okx_client(),
                    [&](const UnifiedOrderUpdate&) {
                      ++offered;
                      return false;
                    },
                    std::move(rx), eth_symbols(), {}, fast()),
      boost::asio::use_future);
  ASSERT_TRUE(LoopbackWsServer::eventually([&] { return server.received_starting(R"({"args":[{"channel")").size() == 1; }));
  ASSERT_TRUE(server.push(push(1)));
  ASSERT_TRUE(server.push("garbage"));
  ASSERT_TRUE(server.push(push(2)));
  ASSERT_TRUE(LoopbackWsServer::eventually([&] { return offered == 2; }));
  EXPECT_TRUE(contains(messages(logs, "exchanges_ws"), "Failed to forward UnifiedOrderUpdate to channel err: "));
  { auto drop = std::move(tx); }
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(contains(messages(logs, "exchanges_ws"), "Removing connection for Err("));
}

// A receiver that takes nothing holds the stream back instead of losing
// updates, and the connection whose reader waits for room is not taken for
// a silent one; the receiver then gets every update in order, and a removal
// while the stream waits for room ends it at once, with no forwarding
// failure logged.
TEST(HandleStream, AFullReceiverHoldsTheStreamBackWithoutLossAndARemovalStillEndsIt) {
  LoopbackWsServer server;
  Env env(server);
  LogCapture logs(lx_core::log::Level::Info);
  auto [tx, rx] = lx_core::sync::broadcast_channel<UnifiedOrderUpdate>(4);
  rx.pace_senders();
  auto [removal_tx, removal_rx] = removal_channel();
  PacedSink sink = [tx = tx](const UnifiedOrderUpdate& u) -> boost::asio::awaitable<bool> {
    auto sent = co_await tx.send_waiting(u);
    co_return sent.has_value();
  };
  Timings t = fast();
  t.liveness_tick = 40ms;  // silent after 140 ms without a frame read
  auto done = boost::asio::co_spawn(boost::asio::make_strand(lx_core::runtime::executor()),
                                    handle_stream(okx_client(), std::move(sink), std::move(removal_rx), eth_symbols(),
                                                  {}, t),
                                    boost::asio::use_future);
  ASSERT_TRUE(LoopbackWsServer::eventually([&] { return server.received_starting(R"({"args":[{"channel")").size() == 1; }));
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(server.push(push(i)));
  std::this_thread::sleep_for(600ms);  // the stream has long filled the receiver
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_FALSE(contains(messages(logs), "has been silent"));
  std::vector<std::string> ids;
  while (ids.size() < 20) {
    auto got = block_on(rx.recv());
    ASSERT_TRUE(got) << got.error().to_string();
    ids.push_back(got->exchange_order_id);
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(ids[static_cast<std::size_t>(i)], std::to_string(i));
  // Ten more wait for room now.
  removal_tx.send(lx_core::domain::exchanges::entities::Exchange::OkxLinear);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  done.get();
  EXPECT_TRUE(contains(messages(logs, "exchanges_ws"), "Removing connection for Ok(OkxLinear)"));
  EXPECT_FALSE(contains(messages(logs, "exchanges_ws"), "Failed to forward"));
}

TEST(HandleStream, AFailingFirstConnectionIsRetriedUntilItComesUp) {
  LoopbackWsServer server;
  Env env(server);
  LogCapture logs(lx_core::log::Level::Info);
  server.mode = LoopbackWsServer::Mode::Refuse403;
  auto [tx, rx] = removal_channel();
  auto done = boost::asio::co_spawn(boost::asio::make_strand(lx_core::runtime::executor()),
                                    handle_stream(okx_client(), [](const UnifiedOrderUpdate&) { return true; },
                                                  std::move(rx), eth_symbols(), {}, fast()),
                                    boost::asio::use_future);
  ASSERT_TRUE(LoopbackWsServer::eventually([&] { return contains(messages(logs, "exchanges_ws"), "Failed to connect to OKX WS"); }));
  server.mode = LoopbackWsServer::Mode::Normal;
  ASSERT_TRUE(LoopbackWsServer::eventually([&] { return server.received_starting(R"({"args":[{"channel")").size() == 1; }));
  tx.send(lx_core::domain::exchanges::entities::Exchange::OkxLinear);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
}

// The stream's task raced against its owner's end, as the trader runs it.
boost::asio::awaitable<void> until_owner_ends(boost::asio::awaitable<void> stream, RemovalReceiver owner) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto ended = owner.wait();
  auto race = std::move(stream) || std::move(ended);
  (void)co_await std::move(race);
}

TEST(HandleStream, AReconnectingStreamStopsWhenItsAccountIsRemovedOrItsTaskCancelled) {
  // Each ending arrives while a reconnection attempt waits on a handshake
  // that is never answered and whose deadline is far away.
  for (const bool cancel_task : {false, true}) {
    SCOPED_TRACE(cancel_task ? "task cancelled" : "removal sender dropped");
    LoopbackWsServer server;
    Env env(server);
    LogCapture logs(lx_core::log::Level::Info);
    Timings t = fast();
    t.connect_timeout = 60s;
    auto [removal_tx, removal_rx] = removal_channel();
    auto [owner_tx, owner_rx] = removal_channel();
    auto stream = handle_stream(okx_client(), [](const UnifiedOrderUpdate&) { return true; }, std::move(removal_rx),
                                eth_symbols(), {}, t);
    auto done = boost::asio::co_spawn(boost::asio::make_strand(lx_core::runtime::executor()),
                                      until_owner_ends(std::move(stream), std::move(owner_rx)),
                                      boost::asio::use_future);
    ASSERT_TRUE(LoopbackWsServer::eventually([&] { return server.received_starting(R"({"args":[{"channel")").size() == 1; }));
    server.mode = LoopbackWsServer::Mode::Silent;
    ASSERT_TRUE(server.drop(false));
    ASSERT_TRUE(LoopbackWsServer::eventually([&] { return server.accepted() == 2; }));
    if (cancel_task) {
      owner_tx.send(lx_core::domain::exchanges::entities::Exchange::OkxLinear);
    } else {
      auto drop = std::move(removal_tx);
    }
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    done.get();
    std::this_thread::sleep_for(300ms);  // more than ten back-off waits
    EXPECT_EQ(server.accepted(), 2);
  }
}


// A removal ends the stream at once whatever the stream is doing: opening
// its first connection (the handshake never answered, its deadline far
// away), waiting out the back-off after a refused first connection,
// waiting for the login's acceptance, subscribed, waiting out the back-off
// of a reconnection, waiting for room in a receiver that takes nothing, or
// asking the exchange for its address (Binance's listen key: a REST request
// that is never answered). No connection is attempted after it.
TEST(HandleStream, ARemovalEndsTheStreamAtOnceWhateverItIsDoing) {
  using Exchange = lx_core::domain::exchanges::entities::Exchange;
  struct Case {
    const char* state;
    std::function<void(LoopbackWsServer&)> prepare;
    // Drives the stream into the state; false when it did not get there.
    std::function<bool(LoopbackWsServer&, const LogCapture&)> reach;
    bool binance = false;
  };
  const auto subscribed = [](LoopbackWsServer& s, const LogCapture&) {
    return LoopbackWsServer::eventually([&] { return s.received_starting(R"({"args":[{"channel")").size() == 1; });
  };
  const auto logged = [](const LogCapture& logs, std::string_view text) {
    return LoopbackWsServer::eventually([&] { return contains(messages(logs), text); });
  };
  std::atomic<bool> sink_waits{false};
  const std::vector<Case> cases = {
      {"opening the first connection", [](LoopbackWsServer& s) { s.mode = LoopbackWsServer::Mode::Silent; },
       [](LoopbackWsServer& s, const LogCapture&) { return LoopbackWsServer::eventually([&] { return s.accepted() == 1; }); }},
      {"backing off after a refused first connection",
       [](LoopbackWsServer& s) { s.mode = LoopbackWsServer::Mode::Refuse403; },
       [&](LoopbackWsServer&, const LogCapture& logs) { return logged(logs, "Failed to connect to OKX WS"); }},
      {"logging in", [](LoopbackWsServer& s) { s.answer_logins = false; },
       [](LoopbackWsServer& s, const LogCapture&) {
         return LoopbackWsServer::eventually([&] { return s.received_starting(R"({"args":[{"apiKey")").size() == 1; });
       }},
      {"subscribed", [](LoopbackWsServer&) {}, subscribed},
      {"backing off before a reconnection", [](LoopbackWsServer&) {},
       [&](LoopbackWsServer& s, const LogCapture& logs) {
         if (!subscribed(s, logs)) return false;
         s.mode = LoopbackWsServer::Mode::Refuse403;
         return s.drop(false) && logged(logs, "Attempting reconnect in ");
       }},
      {"waiting for room", [](LoopbackWsServer&) {},
       [&](LoopbackWsServer& s, const LogCapture& logs) {
         return subscribed(s, logs) && s.push(push(1)) && LoopbackWsServer::eventually([&] { return sink_waits.load(); });
       }},
      {"asking for its address", [](LoopbackWsServer&) {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    LoopbackWsServer server;
    Env env(server);
    testing_support::FakeHttpServer rest;
    rest.set_default(testing_support::Reply::hang());
    lx_exchanges::test::EnvGuard rest_url{"ORVANE_BINANCE_REST_URL", rest.base_url()};
    LogCapture logs(lx_core::log::Level::Info);
    c.prepare(server);
    sink_waits = false;
    Timings t = fast();
    t.connect_timeout = 60s;
    t.pause = 60s;
    t.backoff_unit = 10s;
    // Takes nothing: waits until its wait is cancelled.
    PacedSink sink = [&sink_waits](const UnifiedOrderUpdate&) -> boost::asio::awaitable<bool> {
      sink_waits = true;
      boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                      std::chrono::steady_clock::time_point::max());
      (void)co_await never.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      co_return false;
    };
    Client client = okx_client();
    if (c.binance)
      client = binance::client::BinanceClient{connector::ConnectionOptions{"key-123456", kSecret, "", {"ORDER_TRADE_UPDATE"}, false},
                                              lx_core::client::rest::create_client(), {}};
    auto [removal_tx, removal_rx] = removal_channel();
    auto done = boost::asio::co_spawn(boost::asio::make_strand(lx_core::runtime::executor()),
                                      handle_stream(std::move(client), std::move(sink), std::move(removal_rx),
                                                    eth_symbols(), {}, t),
                                      boost::asio::use_future);
    if (c.binance) {
      ASSERT_TRUE(rest.wait_for_requests(1, 5s));
    } else {
      ASSERT_TRUE(c.reach(server, logs));
    }
    const int accepted = server.accepted();
    removal_tx.send(c.binance ? Exchange::BinanceLinear : Exchange::OkxLinear);
    ASSERT_EQ(done.wait_for(1s), std::future_status::ready);
    done.get();
    EXPECT_TRUE(contains(messages(logs, "exchanges_ws"), "Removing connection for Ok("));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.accepted(), accepted);
  }
}

}  // namespace
}  // namespace exchanges_ws
