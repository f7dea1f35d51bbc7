// The Bitget private stream against the fake exchange: the fake checks every
// login's signature, passphrase and time stamp; pushes become exact updates;
// a refused login leads to a reconnection with a fresh login; an account on
// the test network is refused before anything is connected.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "exchanges_ws/lib.hpp"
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

// Key, secret and passphrase are all registered with the fake, and the last two are also searched
// for in the log, where they must not occur.
constexpr const char* kKey = "bg-key-5";
constexpr const char* kSecret = "bg-secret-5e1";
constexpr const char* kPassphrase = "bg-pass-77";

// The topic given here does not decide what is subscribed to: the frame checked below names the
// `orders` channel whatever is passed. Only the test-network flag varies between the tests.
Client bitget_client(bool testnet = false) {
  return bitget::client::BitgetClient{
      connector::ConnectionOptions{kKey, kSecret, kPassphrase, {"order.linear"}, testnet}};
}

// Pushes one order of 0.1 ETHUSDT at 3000, with id, status and filled size set by the caller. True
// means that the fake sent it exactly once, so a push with no client connected fails at the call
// and not later in a wait for an update.
bool push(const testing_support::FakeExchange& fake, const std::string& order_id,
          const std::string& status = "live", const std::string& filled = "0") {
  json::object o = json::parse(R"({"accBaseVolume":"0","baseVolume":"","cTime":"1717200000000",
    "clientOid":"bg-cl","enterPointSource":"API","feeDetail":[{"feeCoin":"USDT","fee":"0"}],"force":"post_only",
    "instId":"ETHUSDT","leverage":"10","marginCoin":"USDT","marginMode":"crossed","notionalUsd":"300",
    "orderId":"","orderType":"limit","posMode":"hedge_mode","posSide":"long","price":"3000","priceAvg":"",
    "reduceOnly":"yes","side":"sell","size":"0.1","status":"live","tradeSide":"close","uTime":"1717200000500"})")
                     .as_object();
  o["orderId"] = order_id;
  o["status"] = status;
  o["accBaseVolume"] = filled;
  // Any fill brings an average of 3001, distinct from the limit price, so an update's price shows
  // which one was taken.
  if (filled != "0") o["priceAvg"] = "3001";
  json::object body{{"protocol", "bitget"}, {"orders", json::array{o}}};
  auto answer = fake.admin("push", json::serialize(body));
  return answer && json::parse(*answer).at("sent").as_int64() == 1;
}

// One connection is used throughout: first the frames the client sent, then the updates from good
// pushes, then pushes that must not disturb the stream.
TEST(BitgetAgainstFakeExchange, LoginSubscriptionAndExactUpdates) {
  testing_support::FakeExchange fake({{kKey, kSecret, kPassphrase}});
  ASSERT_TRUE(fake.ready()) << "the fake exchange did not start";
  // Declared after the fake, whose address it needs, and before the subscription, so the address
  // is still set for as long as the subscription exists.
  lx_exchanges::test::EnvGuard env{"ORVANE_BITGET_WS_URL", fake.ws_url()};
  LogCapture logs(lx_core::log::Level::Trace);
  testing::Subscription sub(bitget_client(), Exchange::BitgetLinear);
  sub.start();
  ASSERT_TRUE(sole_connection(fake));
  const auto frames = testing::frames_in(fake, "bitget");
  ASSERT_GE(frames.size(), 2U);
  // The login has to come before the subscription, as private orders are only sent to a client
  // that is logged in.
  EXPECT_EQ(frames[0].at("op").as_string(), "login");
  EXPECT_EQ(std::string(frames[1].at("__text").as_string()),
            R"({"args":[{"channel":"orders","instId":"default","instType":"USDT-FUTURES"}],"op":"subscribe"})");

  ASSERT_TRUE(push(fake, "o-1"));
  // 0.04 of 0.1 filled before the cancellation, so the status must tell it apart from an order
  // cancelled untouched.
  ASSERT_TRUE(push(fake, "o-2", "canceled", "0.04"));
  ASSERT_TRUE(push(fake, "o-3", "filled", "0.1"));
  ASSERT_TRUE(eventually([&] { return sub.updates().size() == 3; }));
  const auto& u = sub.updates()[0];
  EXPECT_EQ(u.symbol, CurrencyPair("ETH", "USDT"));
  EXPECT_EQ(u.exchange_order_id, "o-1");
  EXPECT_EQ(u.client_order_id, "bg-cl");
  EXPECT_EQ(u.side, lx_core::domain::exchanges::entities::OrderSide::Sell);
  EXPECT_EQ(u.time_in_force, lx_core::domain::exchanges::entities::TimeInForce::PostOnly);
  EXPECT_EQ(u.order_time, *lx_core::utils::time::get_datetime_from_millis(1717200000000));
  EXPECT_EQ(u.updated_time, *lx_core::utils::time::get_datetime_from_millis(1717200000500));
  EXPECT_EQ(u.size, 0.1);
  EXPECT_EQ(u.price, 3000.0);
  EXPECT_EQ(u.status, OrderStatus::Created);
  EXPECT_TRUE(u.is_reduce_only);
  EXPECT_TRUE(u.is_hedge_mode);
  EXPECT_EQ(u.exchange, Exchange::BitgetLinear);
  EXPECT_EQ(sub.updates()[1].status, OrderStatus::PartiallyFilledCancelled);
  EXPECT_EQ(sub.updates()[1].price, 3001.0);
  EXPECT_EQ(sub.updates()[2].status, OrderStatus::Filled);
  // Size and filled size come from the same text `0.1`, so the difference is exactly zero and can
  // be compared without a tolerance.
  EXPECT_EQ(sub.updates()[2].remain_size, 0.0);

  // A push with an unreadable entry and one with an unknown status: the
  // other entries still arrive.
  ASSERT_TRUE(fake.admin("push", R"({"protocol":"bitget","orders":[{"orderId":"broken"}]})"));
  // This record reads well and fails only in conversion, so it is logged as an error, whereas the
  // broken record before it gives a warning.
  ASSERT_TRUE(push(fake, "o-odd", "triggered"));
  ASSERT_TRUE(push(fake, "o-4"));
  ASSERT_TRUE(eventually([&] { return sub.updates().size() == 4; }));
  // The fourth update is the last order pushed, so neither of the two before it was delivered in
  // any form.
  EXPECT_EQ(sub.updates()[3].exchange_order_id, "o-4");
  ASSERT_TRUE(sub.stop());
  EXPECT_EQ(sub.notices.load(), 0);

  bool unreadable = false;
  bool unknown = false;
  for (const auto& r : logs.records()) {
    // With capture from Trace up, this also covers messages that might quote a whole login frame.
    EXPECT_EQ(r.message.find(kSecret), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find(kPassphrase), std::string::npos) << r.message;
    unreadable |= r.level == lx_core::log::Level::Warn &&
                  r.message.find("records of a list that do not read: record ") != std::string::npos;
    unknown |= r.level == lx_core::log::Level::Error &&
               r.message.find("Bitget order with unknown status `triggered`") != std::string::npos;
  }
  EXPECT_TRUE(unreadable);
  EXPECT_TRUE(unknown);
}

TEST(BitgetAgainstFakeExchange, ARefusedLoginLeadsToAReconnectionWithAFreshLogin) {
  // Time stamps more than two seconds off are refused: a login kept from an
  // earlier attempt (over three seconds old) would not be accepted again. Stamps are
  // whole seconds, so a fresh one may already look up to a second old: a
  // tighter window would refuse fresh logins on a busy machine.
  testing_support::FakeExchange fake({{kKey, kSecret, kPassphrase}}, {"--login-max-age", "2"});
  ASSERT_TRUE(fake.ready()) << "the fake exchange did not start";
  lx_exchanges::test::EnvGuard env{"ORVANE_BITGET_WS_URL", fake.ws_url()};
  LogCapture logs(lx_core::log::Level::Info);
  testing::Subscription sub(bitget_client(), Exchange::BitgetLinear);
  sub.start();
  const auto first = sole_connection(fake);
  ASSERT_TRUE(first);
  // Longer than the two seconds the fake accepts, so that a login repeated from the first
  // connection would be refused as too old.
  std::this_thread::sleep_for(3200ms);
  // Set before the drop, so that the very next login meets it; the one after that is accepted.
  ASSERT_TRUE(fake.admin("refuse_logins", R"({"count":1})"));
  ASSERT_TRUE(fake.admin("drop", R"({"mode":"close"})"));
  // One notice for the dropped connection and one for the refused login.
  ASSERT_TRUE(eventually([&] { return sub.notices == 2; }));
  const auto third = sole_connection(fake);
  ASSERT_TRUE(third);
  EXPECT_NE(third->first, first->first);
  ASSERT_TRUE(push(fake, "after-refusal"));
  ASSERT_TRUE(eventually([&] { return sub.updates().size() == 1; }));
  ASSERT_TRUE(sub.stop());

  // Each login is kept with its connection, to show that every attempt logged in anew and did not
  // send a second login over the old connection.
  std::vector<std::pair<json::value, std::int64_t>> logins;  // (connection, time stamp)
  for (const auto& f : testing::frames_in(fake, "bitget")) {
    if (f.at("op").as_string() != "login") continue;
    logins.emplace_back(f.at("__conn"), std::stoll(std::string(f.at("args").at(0).at("timestamp").as_string())));
  }
  // The first login, the refused one, and the one that was accepted.
  ASSERT_EQ(logins.size(), 3U);
  EXPECT_NE(logins[1].first, logins[0].first);
  EXPECT_NE(logins[2].first, logins[1].first);
  // Stamps are cut to whole seconds, yet two moments at least 3.2 seconds apart still differ by 3
  // or more: 10.9 and 14.1 give 10 and 14, 10.0 and 13.2 give 10 and 13.
  EXPECT_GE(logins[1].second, logins[0].second + 3);
  bool refused = false;
  for (const auto& r : logs.records()) refused |= r.message == "Bitget refused the connection: error 30005: Login failed (BitgetLinear)";
  EXPECT_TRUE(refused);
}

// An account that can never connect must be reported once and then left alone, while the
// subscription can still be stopped in the usual way.
TEST(BitgetAgainstFakeExchange, TheTestNetworkIsRefusedWithNothingConnected) {
  testing_support::FakeExchange fake({{kKey, kSecret, kPassphrase}});
  ASSERT_TRUE(fake.ready()) << "the fake exchange did not start";
  lx_exchanges::test::EnvGuard env{"ORVANE_BITGET_WS_URL", fake.ws_url()};
  LogCapture logs(lx_core::log::Level::Info);
  testing::Subscription sub(bitget_client(true), Exchange::BitgetLinear);
  sub.start();
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : logs.records())
      if (r.message == "No order stream for this BitgetLinear account: Bitget does not support testnet") return true;
    return false;
  }));
  // Leaves time for a connection or a second report to appear before their absence is checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(sub.ended());  // it waits for the account's removal, without retrying
  EXPECT_TRUE(testing::admin_get(fake, "connections").as_array().empty());
  EXPECT_TRUE(testing::admin_get(fake, "frames").as_array().empty());
  ASSERT_TRUE(sub.stop());
  std::size_t reported = 0;
  for (const auto& r : logs.records()) reported += r.message.find("Bitget does not support testnet") != std::string::npos;
  // Exactly one report in the whole run, stopping included; a client that retried would repeat it.
  EXPECT_EQ(reported, 1U);
}

}  // namespace
}  // namespace exchanges_ws
