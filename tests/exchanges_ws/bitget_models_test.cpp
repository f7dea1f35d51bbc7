// The Bitget private stream's messages: login and subscription, replies and
// pushes, the order record and its conversion into an order update.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exchanges_ws/clients/bitget.hpp"
#include "exchanges_ws/bitget/models.hpp"
#include "lx_core/utils/time.hpp"
#include "support.hpp"

namespace exchanges_ws::bitget {
namespace {

using lx_core::domain::exchanges::entities::CurrencyPair;
using lx_core::domain::exchanges::entities::Exchange;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderStatus;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::TimeInForce;
using lx_core::domain::exchanges::entities::UnifiedOrderUpdate;
using testing::Edits;

// Checks the login text against a signature worked out independently, so an error in the signing
// code cannot confirm itself.
TEST(BitgetMessages, LoginFollowsThePublishedRecipe) {
  // The quote in the key and the backslash in the passphrase show that values are escaped as JSON.
  // The topic `ignored` must not turn up in the subscription below, whose text is fixed.
  connector::ConnectionOptions o{"key\"1", "bg-secret", "pass\\word", {"ignored"}, false};
  // Base64(HMAC-SHA256("bg-secret", "1700000000" + "GET/user/verify")), worked
  // out apart from this code base.
  const std::string sign = "Py/KztAj3VwX3JFLZPVuzh5mvbURXWNRQ5EgNghpRzI=";
  const std::string login = client::login_message(o, 1700000000);
  EXPECT_EQ(login, R"({"args":[{"apiKey":"key\"1","passphrase":"pass\\word","sign":")" + sign +
                       R"(","timestamp":"1700000000"}],"op":"login"})");
  // The secret is used only to compute the signature and must not travel in the message.
  EXPECT_EQ(login.find("bg-secret"), std::string::npos);
  // One second later gives another text, so a login cannot be built once and kept.
  EXPECT_NE(client::login_message(o, 1700000001), login);
  EXPECT_EQ(client::make_subscription_message(),
            R"({"args":[{"channel":"orders","instId":"default","instType":"USDT-FUTURES"}],"op":"subscribe"})");

  // The login of the current time carries whole seconds.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // This variant reads the clock itself, whereas the one above is given its time and can be
  // compared exactly.
  const std::string now = client::make_authentication_message(o);
  // 13 is the length of the searched text `"timestamp":"`, so `at` is the first digit of the
  // stamp; the value then runs to the next quote.
  const auto at = now.find(R"("timestamp":")") + 13;
  const auto stamp = std::stoll(now.substr(at, now.find('"', at) - at));
  EXPECT_GE(stamp, before);
  // One second of slack covers a clock that ticks over between the two readings. A stamp in
  // milliseconds would be about a thousand times too large and fail here.
  EXPECT_LE(stamp, before + 1);
}

// Asking for the test network must give an error and not fall back to the main address, where an
// account meant for testing would otherwise log in.
TEST(BitgetMessages, TheTestNetworkHasNoAddress) {
  auto refused = client::endpoint(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, error::Error::Kind::Unsupported);
  EXPECT_EQ(refused.error().to_string(), "Bitget does not support testnet");
  EXPECT_EQ(client::endpoint(false).value_or(""), std::string(client::kMainAddress));
}

// A message is a variant of variants: an operation (login or subscription reply) or a response
// that holds orders. `std::get` throws on the wrong alternative, so each access below also checks
// how the text was classified.
TEST(BitgetMessage, RepliesPushesAndNoMatch) {
  auto login = models::read_message(R"({"event":"login","code":0,"msg":""})");
  ASSERT_TRUE(login);
  EXPECT_EQ(std::get<models::Authentication>(std::get<models::Operation>(*login)).code, 0);
  // `refusal` yields a text only when the exchange turned the client down; code 0 is success and
  // gives nothing.
  EXPECT_FALSE(client::refusal(*login));

  auto sub = models::read_message(
      R"({"event":"subscribe","arg":{"instType":"USDT-FUTURES","channel":"orders","instId":"default"}})");
  ASSERT_TRUE(sub);
  EXPECT_EQ(std::get<models::Subscription>(std::get<models::Operation>(*sub)).arg,
            (models::SubscriptionArg{"USDT-FUTURES", "orders", "default"}));
  EXPECT_FALSE(client::refusal(*sub));

  auto failed_login = models::read_message(R"({"event":"login","code":30005,"msg":"Login failed"})");
  ASSERT_TRUE(failed_login);
  // A failed login is reported by its code alone, while an error event also carries the exchange's
  // message.
  EXPECT_EQ(client::refusal(*failed_login), "login refused with code 30005");
  auto error = models::read_message(R"({"event":"error","code":30015,"msg":"Invalid sign"})");
  ASSERT_TRUE(error);
  EXPECT_EQ(client::refusal(*error), "error 30015: Invalid sign");

  auto empty = models::read_message(
      R"({"action":"snapshot","arg":{"instType":"USDT-FUTURES","channel":"orders","instId":"default"},"data":[],"ts":1})");
  ASSERT_TRUE(empty);
  // A push with no orders is a valid message with an empty list, neither a refusal nor a reading
  // error.
  EXPECT_TRUE(std::get<models::Order>(std::get<models::Response>(*empty)).data.empty());
  EXPECT_FALSE(client::refusal(*empty));

  // Each text breaks one thing: the code as a string, no code, an action other than `snapshot`,
  // `ts` as a string, and an `arg` without `instId`. Types are matched strictly, so a string of
  // digits does not pass for a number.
  const char* no_match[] = {
      R"({"event":"login","code":"0"})",
      R"({"event":"login"})",
      R"({"action":"update","arg":{"instType":"a","channel":"b","instId":"c"},"data":[],"ts":1})",
      R"({"action":"snapshot","arg":{"instType":"a","channel":"b","instId":"c"},"data":[],"ts":"1"})",
      R"({"action":"snapshot","arg":{"instType":"a","channel":"b"},"data":[],"ts":1})",
  };
  for (const char* text : no_match) {
    auto m = models::read_message(text);
    ASSERT_FALSE(m) << text;
    EXPECT_EQ(m.error().to_string(), "data did not match any variant of untagged enum Message") << text;
  }
  EXPECT_FALSE(models::read_message("pong"));
  // Two complete values in one text are refused too; reading must not stop after the first and
  // drop the rest unnoticed.
  EXPECT_FALSE(models::read_message(R"({"event":"login","code":0} {"event":"login","code":0})"));
}

// The base record from which the order tests start, as member names with their raw JSON text.
// Quotes belong to the text, so an edit can change a value's type and not only its content. With
// 0.4 of 1 filled and no average price, it converts to 0.6 remaining at the order's own price of
// 25000.5. Changing a value here changes what many cases below expect.
const std::vector<std::pair<std::string, std::string>>& members() {
  static const std::vector<std::pair<std::string, std::string>> m = {
      {"accBaseVolume", R"("0.4")"}, {"baseVolume", R"("")"}, {"cTime", R"("1700000000000")"},
      {"clientOid", R"("cl-1")"}, {"enterPointSource", R"("API")"}, {"feeDetail", R"([{"feeCoin":"USDT","fee":"0"}])"},
      {"force", R"("gtc")"}, {"instId", R"("BTCUSDT")"}, {"leverage", R"("10")"}, {"marginCoin", R"("USDT")"},
      {"marginMode", R"("crossed")"}, {"notionalUsd", R"("250")"}, {"orderId", R"("1182848157946953728")"},
      {"orderType", R"("limit")"}, {"posMode", R"("one_way_mode")"}, {"posSide", R"("net")"},
      {"price", R"("25000.5")"}, {"priceAvg", R"("")"}, {"reduceOnly", R"("no")"}, {"side", R"("buy")"},
      {"size", R"("1")"}, {"status", R"("partially_filled")"}, {"tradeSide", R"("open")"},
      {"uTime", R"("1700000001000")"}};
  return m;
}

// Applies edits to the base record: a text replaces the member's value, `std::nullopt` leaves the
// member out, and a name not in the record adds a member.
std::string order_json(const Edits& edits = {}) { return testing::object_json(members(), edits); }

// Reads and converts an edited record. Reading is expected to succeed, so an error in the result
// belongs to the conversion; records that should fail in reading are given to `read_order`
// directly. The order is moved from and cannot be used afterwards.
lx_core::Result<UnifiedOrderUpdate, error::Error> convert(const Edits& edits) {
  auto o = models::read_order(order_json(edits));
  EXPECT_TRUE(o) << o.error().to_string();
  return models::into_unified(std::move(*o));
}

// Converts the record without edits, so that each case in the table below differs from a known
// result by its edits alone.
TEST(BitgetOrder, ConvertsEveryField) {
  const auto u = convert({});
  ASSERT_TRUE(u) << u.error().debug();
  EXPECT_EQ(u->symbol, CurrencyPair("BTC", "USDT"));
  EXPECT_EQ(u->order_type, OrderType(OrderType::Kind::Limit));
  EXPECT_EQ(u->side, OrderSide::Buy);
  EXPECT_EQ(u->time_in_force, TimeInForce::GTC);
  EXPECT_EQ(u->exchange_order_id, "1182848157946953728");
  EXPECT_EQ(u->order_time, *lx_core::utils::time::get_datetime_from_millis(1700000000000));
  EXPECT_EQ(u->updated_time, *lx_core::utils::time::get_datetime_from_millis(1700000001000));
  EXPECT_EQ(u->size, 1.0);
  EXPECT_EQ(u->filled_size, 0.4);
  // Derived and not read: the size of 1 less the 0.4 filled.
  EXPECT_EQ(u->remain_size, 0.6);
  EXPECT_EQ(u->price, 25000.5);
  EXPECT_EQ(u->client_order_id, "cl-1");
  EXPECT_EQ(u->status, OrderStatus::PartiallyFilled);
  EXPECT_EQ(u->exchange, Exchange::BitgetLinear);
  EXPECT_FALSE(u->is_reduce_only);
  EXPECT_FALSE(u->is_hedge_mode);
}

TEST(BitgetOrder, TablesOfTextsAndFallbacks) {
  // One row of the table: a label for failure output, the changes to the base record, and a check
  // of the field those changes should affect.
  struct Case {
    const char* what;
    Edits edits;
    std::function<void(const UnifiedOrderUpdate&)> check;
  };
  // Rows that show a rule: `canceled` becomes Cancelled with 0 filled but PartiallyFilledCancelled
  // with 0.001 filled; 1.5 filled of 1 leaves -0.5, which is not cut off at zero; an average of
  // 25010 replaces the order's 25000.5 because the base record has a fill. The symbol is split at
  // `USDT`, so `ETHUSDT_UMCBL` gives ETH and USDT.
  const std::vector<Case> cases = {
      {"live", {{"status", R"("live")"}}, [](auto& u) { EXPECT_EQ(u.status, OrderStatus::Created); }},
      {"filled", {{"status", R"("filled")"}}, [](auto& u) { EXPECT_EQ(u.status, OrderStatus::Filled); }},
      {"canceled unfilled", {{"status", R"("canceled")"}, {"accBaseVolume", R"("0")"}},
       [](auto& u) { EXPECT_EQ(u.status, OrderStatus::Cancelled); }},
      {"canceled after a fill", {{"status", R"("canceled")"}, {"accBaseVolume", R"("0.001")"}},
       [](auto& u) { EXPECT_EQ(u.status, OrderStatus::PartiallyFilledCancelled); }},
      {"over-filled", {{"accBaseVolume", R"("1.5")"}}, [](auto& u) { EXPECT_EQ(u.remain_size, -0.5); }},
      {"average price wins", {{"priceAvg", R"("25010")"}}, [](auto& u) { EXPECT_EQ(u.price, 25010.0); }},
      // An average with nothing filled is no price: the order's own.
      {"live with an average of 0", {{"status", R"("live")"}, {"accBaseVolume", R"("0")"}, {"priceAvg", R"("0")"}},
       [](auto& u) {
         // The average here is a readable 0, so a conversion that took whatever average is present
         // would report a price of 0 for a resting order.
         EXPECT_EQ(u.status, OrderStatus::Created);
         EXPECT_EQ(u.price, 25000.5);
       }},
      {"canceled with an average of 0", {{"status", R"("canceled")"}, {"accBaseVolume", R"("0")"}, {"priceAvg", R"("0")"}},
       [](auto& u) { EXPECT_EQ(u.price, 25000.5); }},
      {"market order before its fill", {{"orderType", R"("market")"}, {"price", R"("")"}, {"accBaseVolume", R"("0")"}},
       [](auto& u) { EXPECT_EQ(u.price, 0.0); }},
      {"market sell", {{"orderType", R"("market")"}, {"side", R"("sell")"}},
       [](auto& u) {
         EXPECT_EQ(u.order_type, OrderType(OrderType::Kind::Market));
         EXPECT_EQ(u.side, OrderSide::Sell);
       }},
      {"ioc", {{"force", R"("ioc")"}}, [](auto& u) { EXPECT_EQ(u.time_in_force, TimeInForce::IOC); }},
      {"fok", {{"force", R"("fok")"}}, [](auto& u) { EXPECT_EQ(u.time_in_force, TimeInForce::FOK); }},
      {"post only", {{"force", R"("post_only")"}}, [](auto& u) { EXPECT_EQ(u.time_in_force, TimeInForce::PostOnly); }},
      {"reduce only", {{"reduceOnly", R"("yes")"}}, [](auto& u) { EXPECT_TRUE(u.is_reduce_only); }},
      {"hedge mode", {{"posMode", R"("hedge_mode")"}}, [](auto& u) { EXPECT_TRUE(u.is_hedge_mode); }},
      {"other position mode", {{"posMode", R"("Hedge_Mode")"}}, [](auto& u) { EXPECT_FALSE(u.is_hedge_mode); }},
      {"suffix dropped", {{"instId", R"("ETHUSDT_UMCBL")"}}, [](auto& u) { EXPECT_EQ(u.symbol, CurrencyPair("ETH", "USDT")); }},
      {"empty base", {{"instId", R"("USDTX")"}}, [](auto& u) { EXPECT_EQ(u.symbol, CurrencyPair("", "USDT")); }},
      {"update time", {{"uTime", R"("1000")"}},
       [](auto& u) { EXPECT_EQ(u.updated_time, *lx_core::utils::time::get_datetime_from_millis(1000)); }},
  };
  for (const auto& c : cases) {
    // Names the row in the output of a failure, since all rows share the same lines of code.
    SCOPED_TRACE(c.what);
    auto u = convert(c.edits);
    ASSERT_TRUE(u) << u.error().debug();
    c.check(*u);
  }
  // Without an update time the conversion's own time stands in.
  for (const auto& absent : {Edits{{"uTime", R"("")"}}, Edits{{"uTime", std::nullopt}}}) {
    // Taken a millisecond early, so that a time cut down to whole milliseconds still falls within
    // the bounds.
    const auto before = std::chrono::system_clock::now() - std::chrono::milliseconds(1);
    auto u = convert(absent);
    ASSERT_TRUE(u);
    EXPECT_GE(u->updated_time, before);
    EXPECT_LE(u->updated_time, std::chrono::system_clock::now());
  }
}

// Separates the two stages of failure: a record with an unknown word still reads and fails in
// conversion, while one with a wrong type or a missing member fails in reading.
TEST(BitgetOrder, UnknownTextsAreErrorsAndUnreadableRecordsFail) {
  // Words are matched exactly: `BUY` is unknown although `buy` is not. The error quotes the
  // offending text, so the log shows which value the exchange sent.
  const std::vector<std::pair<Edits, const char*>> errors = {
      {{{"orderType", R"("stop")"}}, "Bitget order with unknown orderType `stop`"},
      {{{"side", R"("BUY")"}}, "Bitget order with unknown side `BUY`"},
      {{{"force", R"("gtx")"}}, "Bitget order with unknown force `gtx`"},
      {{{"status", R"("new")"}}, "Bitget order with unknown status `new`"},
      {{{"reduceOnly", R"("true")"}}, "Bitget order with unknown reduceOnly `true`"},
      {{{"instId", R"("BTCUSD")"}}, "Linear will have USDT: BTCUSD"},
  };
  for (const auto& [edits, text] : errors) {
    auto u = convert(edits);
    ASSERT_FALSE(u) << text;
    EXPECT_EQ(u.error().kind, error::Error::Kind::ExchangeResponseError);
    EXPECT_EQ(u.error().detail, text);
  }

  // The rules of reading: numbers must come as strings, a time must be plain digits and not `1e3`,
  // and `feeDetail` must be present with `fee` in each entry.
  const std::vector<std::pair<Edits, const char*>> unreadable = {
      {{{"price", "25000.5"}}, "expected a string"},
      {{{"cTime", R"("1e3")"}}, ""},
      {{{"feeDetail", std::nullopt}}, "missing field `feeDetail`"},
      {{{"feeDetail", R"([{"feeCoin":"USDT"}])"}}, "missing field `fee`"},
      {{{"size", R"("")"}}, ""},
  };
  for (const auto& [edits, text] : unreadable) {
    auto o = models::read_order(order_json(edits));
    ASSERT_FALSE(o) << text;
    EXPECT_NE(o.error().to_string().find(text), std::string::npos) << o.error().to_string();
  }
  // The fee list may be empty though not absent, and an unknown member is passed over even when it
  // is nested, so additions by the exchange do not stop the stream.
  EXPECT_TRUE(models::read_order(order_json({{"feeDetail", "[]"}, {"extra", R"({"a":{"b":[1]}})"}})));
  const auto full = order_json();
  // Cuts off the closing brace and appends a second `side`. A repeated member makes the record
  // fail, since it would be unclear whether the order buys or sells.
  EXPECT_FALSE(models::read_order(full.substr(0, full.size() - 1) + R"(,"side":"sell"})"));
}

// One bad record must cost only itself. The middle one of three has its price as a bare number.
TEST(BitgetMessage, AnUnreadableOrderIsSetAsideAndTheRestDelivered) {
  const std::string push = R"({"action":"snapshot","arg":{"instType":"USDT-FUTURES","channel":"orders","instId":"default"},"data":[)" +
                           order_json() + "," + order_json({{"price", "1"}}) + "," +
                           order_json({{"orderId", R"("3")"}}) + R"(],"ts":1700000000000})";
  // Optional because the result is made inside the callback and outlives it. Below, the first `*`
  // opens the optional and the second the result.
  std::optional<lx_core::Result<models::Message, lx_core::serde::JsonError>> m;
  const auto warned = testing::warnings_of([&] { m.emplace(models::read_message(push)); });
  ASSERT_TRUE(*m) << m->error().to_string();
  const auto& data = std::get<models::Order>(std::get<models::Response>(**m)).data;
  ASSERT_EQ(data.size(), 2U);
  // The record after the bad one moved up to index 1, so the order of the good ones is kept.
  EXPECT_EQ(data[1].order_id, "3");
  EXPECT_EQ(data.skipped, 1U);
  ASSERT_EQ(warned.size(), 1U);
  // Records are counted from 0 in the warning, so `record 1` is the middle one.
  EXPECT_NE(warned[0].find("record 1: "), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("expected a string"), std::string::npos) << warned[0];
}

// Seeded: the members that may hold no value made "", "0" or left out, with
// or without a fill: the record reads, and its price is the fills' average
// once something filled, else the order's own.
TEST(BitgetOrder, MembersWithoutValueNeverDropTheRecord) {
  // The extra edit gives the base record an average of 25010, distinct from its own price of
  // 25000.5, so the two sources cannot be confused.
  for (const auto& round :
       testing::no_value_rounds({"priceAvg", "baseVolume", "uTime"}, "accBaseVolume", 88, {{"priceAvg", R"("25010")"}})) {
    auto o = models::read_order(order_json(round.edits));
    // The record is printed on failure, so the combination that broke can be read from the output.
    ASSERT_TRUE(o) << order_json(round.edits) << ": " << o.error().to_string();
    auto u = models::into_unified(std::move(o).value());
    ASSERT_TRUE(u) << order_json(round.edits) << ": " << u.error().debug();
    // The average is expected only when something filled and the round left `priceAvg` alone; in
    // either other case the order's own price stands.
    EXPECT_EQ(u->price, !round.nothing_filled && round.kept("priceAvg") ? 25010.0 : 25000.5) << order_json(round.edits);
  }
}

}  // namespace
}  // namespace exchanges_ws::bitget
