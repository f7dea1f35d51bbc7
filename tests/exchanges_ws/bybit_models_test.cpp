// Bybit's private stream messages and order record: login and subscription
// texts, what reads as which message, and the conversion of pushed orders.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "exchanges_ws/clients/bybit.hpp"
#include "exchanges_ws/bybit/message_text.hpp"
#include "exchanges_ws/bybit/models.hpp"
#include "exchanges_ws/lib.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_exchanges/testing/env_guard.hpp"
#include "support.hpp"

namespace exchanges_ws::bybit {
namespace {

using lx_core::domain::exchanges::entities::Exchange;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderStatus;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::TimeInForce;
using lx_core::domain::exchanges::entities::CurrencyPair;
using testing::Edits;
using testing::bybit_documented_signature;

// The key holds a quote and a backslash, which must come out escaped in the JSON text. The expiry
// is the given time plus 10,000 ms, so 1717200000123 becomes 1717200010123, and the signature
// covers that expiry rather than the current time.
TEST(BybitStreamMessages, LoginAndSubscriptionTexts) {
  const connector::ConnectionOptions options{"key\"\\1", "secret-9", "", {"order.linear"}, false};
  const std::int64_t now = 1717200000123;
  EXPECT_EQ(client::login_message(options, now), R"({"args":["key\"\\1",1717200010123,")" +
                                                     bybit_documented_signature("secret-9", 1717200010123) +
                                                     R"("],"op":"auth"})");

  const auto sub = client::make_subscription_message(options);
  EXPECT_EQ(sub, R"({"args":["order.linear"],"op":"subscribe"})");
  EXPECT_EQ(sub.size(), 42U);
  // Without topics the list is still present, as an empty array.
  EXPECT_EQ(client::make_subscription_message({"k", "s", "", {}, false}), R"({"args":[],"op":"subscribe"})");

  // The clock: an expiry 10 s ahead of now, signed as documented.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The array is copied out, because the parsed value it belongs to is a temporary that ends with
  // this statement.
  const auto args = boost::json::parse(client::make_authentication_message(options)).at("args").as_array();
  const std::int64_t expires = args[1].as_int64();
  // The clock was read before the message was made, so the expiry cannot be less than 10 s past
  // that reading. The upper bound leaves one second for the time between the two.
  EXPECT_GE(expires, before + 10000);
  EXPECT_LE(expires, before + 11000);
  EXPECT_EQ(args[2].as_string(), bybit_documented_signature("secret-9", expires));
}

// Without an override the network flag picks the host, and both hosts share one path. An override
// replaces the host for either network while the path is still appended. Each guard stays in force
// to the end of the test, so the later ones build on the earlier.
TEST(BybitStreamMessages, AddressFollowsTheNetworkAndTheOverride) {
  lx_exchanges::test::EnvGuard clear{"ORVANE_BYBIT_WS_URL", std::nullopt};
  const auto main = client::endpoint(client::kBybit, false);
  const auto test = client::endpoint(client::kBybit, true);
  ASSERT_TRUE(main && test);
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test.
  EXPECT_EQ(main->rfind("wss://", 0), 0U);
  EXPECT_TRUE(main->ends_with("/v5/private") && test->ends_with("/v5/private"));
  EXPECT_NE(*main, *test);
  lx_exchanges::test::EnvGuard local{"ORVANE_BYBIT_WS_URL", "ws://127.0.0.1:4321"};
  // The testnet flag is set here and the local address is still used: the override wins over the
  // network.
  EXPECT_EQ(*client::endpoint(client::kBybit, true), "ws://127.0.0.1:4321/v5/private");
  lx_exchanges::test::EnvGuard bad{"ORVANE_BYBIT_WS_URL", "ftp://x"};
  // An override with a scheme that is not accepted gives an error, not a quiet return to the
  // built-in address, so a mistyped setting cannot lead to the real exchange.
  EXPECT_FALSE(client::endpoint(client::kBybit, false));
}

// The same endpoint function serves both venues. Only the venue description passed in differs, and
// with it the variable that is read and the path, /v3/private instead of /v5/private.
TEST(BybitStreamMessages, ZoomexSpeaksItOnItsOwnPath) {
  lx_exchanges::test::EnvGuard clear{"ORVANE_ZOOMEX_WS_URL", std::nullopt};
  const auto main = client::endpoint(zoomex::client::kZoomex, false);
  const auto test = client::endpoint(zoomex::client::kZoomex, true);
  ASSERT_TRUE(main && test);
  EXPECT_TRUE(main->ends_with("/v3/private") && test->ends_with("/v3/private"));
  EXPECT_NE(*main, *test);
  lx_exchanges::test::EnvGuard local{"ORVANE_ZOOMEX_WS_URL", "ws://127.0.0.1:4321"};
  EXPECT_EQ(*client::endpoint(zoomex::client::kZoomex, false), "ws://127.0.0.1:4321/v3/private");
}

// Goes from the credentials' JSON to the finished client. The demo environment sets the same
// testnet flag as testnet does, and the copy-trade exchange shares the client of the linear one.
TEST(BybitStreamMessages, WhichAccountsGetWhichClient) {
  struct Case {
    const char* exchange;
    const char* environment;
    std::size_t client;  // the member of Client
    bool testnet;
  };
  const std::vector<Case> cases = {
      {"bybit_linear", "mainnet", 1, false},
      {"bybit_linear", "demo", 1, true},
      {"zoomex_linear", "testnet", 2, true},
      {"zoomex_copy_trade", "mainnet", 2, false},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(R"({"exchange":")") + c.exchange + R"(","api_key":"k","api_secret":"s",)" +
                             R"("environment":")" + c.environment + "\"}";
    auto credentials = lx_core::serde::from_str<lx_core::domain::exchanges::entities::ExchangeCredentials>(text);
    ASSERT_TRUE(credentials) << text;
    const auto made = client_from_credentials(*credentials);
    ASSERT_TRUE(made) << text;
    // The variant's index identifies the client type, so reordering the alternatives of Client
    // means changing the numbers in the table.
    EXPECT_EQ(made->index(), c.client) << text;
    // The alternatives are different types that all have an options member, so one generic visitor
    // can check whichever was made.
    std::visit(
        [&](const auto& stream_client) {
          EXPECT_EQ(stream_client.options.testnet, c.testnet) << text;
          EXPECT_EQ(stream_client.options.topics, std::vector<std::string>{"order.linear"}) << text;
          EXPECT_EQ(stream_client.options.api_key, "k");
        },
        *made);
  }
}

// One order as the "order.linear" topic pushes it, every documented key present.
const std::vector<std::pair<std::string, std::string>>& order_members() {
  // The values are raw JSON text, so the quotes inside them matter: price is the string "25000"
  // while positionIdx is the bare number 0. The reading rules tell the two apart, and an edit has
  // to supply its value in the same raw form.
  static const std::vector<std::pair<std::string, std::string>> members = {
      {"category", R"("linear")"}, {"orderId", R"("o-1")"}, {"orderLinkId", R"("cl-1")"}, {"isLeverage", R"("")"},
      {"blockTradeId", R"("")"}, {"symbol", R"("BTCUSDT")"}, {"price", R"("25000")"}, {"qty", R"("1")"},
      {"side", R"("Buy")"}, {"positionIdx", "0"}, {"orderStatus", R"("New")"}, {"cancelType", R"("UNKNOWN")"},
      {"rejectReason", R"("EC_NoError")"}, {"avgPrice", R"("")"}, {"leavesQty", R"("1")"},
      {"leavesValue", R"("25000")"}, {"cumExecQty", R"("0")"}, {"cumExecValue", R"("0")"}, {"cumExecFee", R"("0")"},
      {"timeInForce", R"("GTC")"}, {"orderType", R"("Limit")"}, {"stopOrderType", R"("")"}, {"orderIv", R"("")"},
      {"triggerPrice", R"("0")"}, {"takeProfit", R"("")"}, {"stopLoss", R"("")"}, {"tpTriggerBy", R"("")"},
      {"slTriggerBy", R"("")"}, {"triggerDirection", "0"}, {"triggerBy", R"("")"},
      {"lastPriceOnCreated", R"("25001")"}, {"reduceOnly", "false"}, {"closeOnTrigger", "false"},
      {"smpType", R"("None")"}, {"smpGroup", "0"}, {"smpOrderId", R"("")"}, {"createdTime", R"("1700000000000")"},
      {"updatedTime", R"("1700000001000")"}};
  return members;
}

// Builds the record above with some members changed. An edit replaces a member's value, leaves the
// member out when it is nullopt, or adds a key the record does not have.
std::string order_json(const Edits& edits = {}) { return testing::object_json(order_members(), edits); }

// The data argument is one record or several already joined by commas; the brackets around them
// are added here.
std::string push_json(const std::string& data, const std::string& topic = "order.linear") {
  return R"({"id":"p1","topic":")" + topic + R"(","creationTime":1717200000000,"data":[)" + data + "]}";
}

// Covers which kind a text reads as, and what makes it read as none. The op name must match in
// case and every member of a reply must be present, while the topic is accepted as "order",
// "Order" or "order.linear". A text with both an op and a topic reads as the reply.
TEST(BybitStreamMessages, WhatReadsAsWhich) {
  // The first four values double as indices into the Operation variant and are compared with it
  // below, so they must keep the order of its alternatives: Auth is 0, Pong 1, Sub 2 and Unsub 3.
  enum Kind { Auth, Pong, Sub, Unsub, Push, None };
  struct Case {
    const char* text;
    Kind kind;
  };
  // The members of a reply may come in any order. creationTime must be a number that is not
  // negative, a repeated key is refused, and after the closing brace only white space such as a
  // line break may follow.
  const std::vector<Case> cases = {
      {R"({"op":"auth","success":true,"ret_msg":"","conn_id":"c1","req_id":"r"})", Auth},
      {R"({"success":false,"ret_msg":"Invalid sign","op":"auth","conn_id":"c1"})", Auth},
      {R"({"op":"auth","success":true,"ret_msg":""})", None},
      {R"({"op":"pong","args":["1"],"conn_id":"c"})", Pong},
      {R"({"op":"pong","conn_id":"c"})", None},
      {R"({"op":"subscribe","success":true,"ret_msg":"","conn_id":"c"})", Sub},
      {R"({"op":"unsubscribe","success":true,"ret_msg":"","conn_id":"c"})", Unsub},
      {R"({"op":"Auth","success":true,"ret_msg":"","conn_id":"c"})", None},
      {R"({"op":"auth","success":"true","ret_msg":"","conn_id":"c"})", None},
      {R"({"op":"auth","success":true,"ret_msg":"","conn_id":"c","topic":"order","id":"a","creationTime":1,"data":[]})",
       Auth},
      {R"({"topic":"order.linear","id":"a","creationTime":1,"data":[]})", Push},
      {R"({"topic":"order","id":"a","creationTime":1,"data":[]})", Push},
      {R"({"topic":"Order","id":"a","creationTime":1,"data":[]})", Push},
      {R"({"topic":"execution","id":"a","creationTime":1,"data":[]})", None},
      {R"({"topic":"order","id":"a","creationTime":"1","data":[]})", None},
      {R"({"topic":"order","id":"a","creationTime":-1,"data":[]})", None},
      {R"({"topic":"order","id":"a","id":"b","creationTime":1,"data":[]})", None},
      {R"({"topic":"order","id":"a","creationTime":1,"data":[]}x)", None},
      {"{\"topic\":\"order\",\"id\":\"a\",\"creationTime\":1,\"data\":[]}\r\n", Push},
      {"not json", None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = models::read_message(c.text);
    if (c.kind == None) {
      EXPECT_FALSE(m);
      continue;
    }
    ASSERT_TRUE(m) << m.error().to_string();
    if (c.kind == Push) {
      // Index 1 of a message is a push and index 0 a reply. The data list is empty in all these
      // pushes, which is valid.
      ASSERT_EQ(m->index(), 1U);
      EXPECT_TRUE(std::get<models::Order>(std::get<models::Response>(*m)).data.empty());
    } else {
      ASSERT_EQ(m->index(), 0U);
      EXPECT_EQ(std::get<models::Operation>(*m).index(), static_cast<std::size_t>(c.kind));
    }
  }
}

using Read = lx_core::Result<models::Message, lx_core::serde::JsonError>;

// What a reading gave: the error's text, the reply's kind, or the push's
// orders in full.
std::string shown(const Read& m) { return m ? models::debug_string(*m) : "error: " + m.error().to_string(); }

// read_message gives what the full reading gives: the same orders, the same
// error, the same warnings.
void expect_read_as_in_full(const std::string& text) {
  // Puts the text into any failure message, which matters most for the random texts, as they
  // appear nowhere in the source.
  SCOPED_TRACE(text);
  std::optional<Read> full;
  std::optional<Read> read;
  // The result is stored from inside the callable, so the warnings collected are those of this one
  // reading. The two readings run one after the other, each with its own collection.
  const auto full_warnings = testing::warnings_of([&] { full.emplace(models::read_message_in_full(text)); });
  const auto warnings = testing::warnings_of([&] { read.emplace(models::read_message(text)); });
  // Compared as text, so two errors must agree in their wording and two pushes in every member
  // that is printed, not merely in whether they succeeded.
  EXPECT_EQ(shown(*read), shown(*full));
  EXPECT_EQ(warnings, full_warnings);
}

// Pushes are read the short way where that gives exactly what reading a
// message in full gives: the same orders, the same error, the same warnings.
TEST(BybitStreamMessages, APushReadsAsAMessageReadInFullReadsIt) {
  // A price given as a JSON number makes this record unreadable on its own. It is skipped with a
  // warning, so the texts that contain it compare the warnings as well as the orders.
  const std::string bad = order_json({{"price", "25000.5"}});
  const std::string orders = order_json() + "," + bad;
  const std::vector<std::string> texts = {
      push_json(orders),
      push_json(orders, "order"),
      R"({"topic":"order.linear","id":"a","creationTime":1,"data":[)" + orders + "]}",
      R"({"id":"a","creationTime":1,"data":[)" + orders + R"(],"topic":"order"})",  // not last
      R"({"topic":"order","creationTime":1,"data":[)" + bad + "]}",                 // no id
      R"({"topic":"order","id":"a","creationTime":1,"data":[)" + bad + R"(],"id":"b"})",
      R"({"topic":"order","id":"a","creationTime":1,"data":[)" + bad + "]} x",
      R"({"topic":"order","id":5,"creationTime":1,"data":[)" + bad + "]}",
      R"({"topic":"order","topic":"order","id":"a","creationTime":1,"data":[]})",
      R"({"topic":"execution","id":"a","creationTime":1,"data":[]})",
      R"({"top\u0069c":"order","id":"a","creationTime":1,"data":[)" + orders + "]}",
      R"({"\u006fp":"auth","success":true,"ret_msg":"","conn_id":"c","topic":"order","id":"a","creationTime":1,)"
      R"("data":[]})",
      R"(["order","a",1,[]])",
  };
  for (const auto& text : texts) expect_read_as_in_full(text);
}

// A member the push does not use is still read as the full reading reads
// it: what that reading refuses there refuses the push, whichever way it is
// read, and no order of it is delivered.
TEST(BybitStreamMessages, AMemberThePushDoesNotUseIsReadAsInFull) {
  // The unused member stands before the data, and the data holds a readable order. A reading that
  // skipped the member without checking it would therefore deliver that order.
  const std::string head = R"({"topic":"order.linear","id":"a","creationTime":1,"note":)";
  const std::string tail = R"(,"data":[)" + order_json() + "]}";
  // Each value is broken in a way that needs more than finding its end: bytes that are not valid
  // UTF-8, half of a surrogate pair, or a number too large for a double, whose range ends near
  // 1.8e308. The 127 brackets stand inside the message object and so make 128 levels; the 126
  // compared further down make 127.
  const std::vector<std::string> values = {
      "\"caf\xe9\"",                          // not UTF-8
      "\"\xed\xa0\x80\"",                   // an encoded surrogate
      "\"\xc0\xaf\"",                        // an overlong form
      R"("\ud800")",                          // a lone surrogate escaped
      R"("\udc00x")",
      "1e400",                                 // out of range
      "-1e400",
      std::string(127, '[') + std::string(127, ']'),  // past the nesting limit
      R"({"a":[1,"\ud83d"]})",
  };
  for (const auto& value : values) {
    const std::string text = head + value + tail;
    SCOPED_TRACE(text);
    // The full reading is checked to refuse the text first. Agreement alone would also hold if
    // both readings accepted it.
    EXPECT_FALSE(models::read_message_in_full(text));
    expect_read_as_in_full(text);
  }
  // Within the limits the member is skipped as before.
  expect_read_as_in_full(head + std::string(126, '[') + std::string(126, ']') + tail);
  // An escaped surrogate pair that is complete is valid text, so the push reads.
  EXPECT_TRUE(models::read_message(head + R"("caf\u00e9 \ud83d\ude00")" + tail));
}

// Pushes and replies mutated at random (seeded): bytes dropped, replaced,
// inserted or cut off, keys moved or repeated. Every text reads as the full
// reading reads it, whether a push, a reply or an error.
TEST(BybitStreamMessages, MutatedTextsReadAsInFull) {
  // Keeps an unreadable record between two good ones, so that edits also fall on texts that
  // produce warnings.
  const std::string bad = order_json({{"price", "25000.5"}});
  const std::string orders = order_json() + "," + bad + "," + order_json({{"orderId", R"("o-3")"}});
  // Long and short pushes, a reply, and a text with a reply's members and a topic but no op.
  // Inserting an op into that last one can turn it from a push into a reply.
  const std::vector<std::string> bases = {
      push_json(orders),
      push_json(order_json(), "order"),
      R"({"topic":"order","id":"a","creationTime":1,"data":[]})",
      R"({"op":"auth","success":true,"ret_msg":"","conn_id":"c"})",
      R"({"success":true,"ret_msg":"","conn_id":"c","topic":"order","id":"a","creationTime":1,"data":[]})",
  };
  // Mostly characters with a meaning in JSON, such as brackets, quotes, the backslash, digits and
  // letters of the literals, so that a single edit often changes the structure and not just a
  // value.
  const std::string alphabet = R"({}[]":,\ 0-9.eEtrufalsn"xu)";
  // The fixed seed makes a failing run repeatable with the same standard library. The
  // distribution's results are left to the implementation, so another library may produce other
  // texts.
  std::mt19937 rng(84);
  // Returns an index from 0 to n - 1. n must not be 0, because the subtraction would wrap around
  // to the largest value.
  auto pick = [&rng](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 3000; ++round) {
    std::string text = bases[pick(bases.size())];
    const int edits = 1 + static_cast<int>(pick(3));
    // Cutting the text off at position 0 leaves it empty, and there is then no position left to
    // pick, so the edits end there.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = pick(text.size());
      switch (pick(6)) {
        case 0: text.erase(at, 1); break;
        case 1: text[at] = alphabet[pick(alphabet.size())]; break;
        case 2: text.insert(at, 1, alphabet[pick(alphabet.size())]); break;
        case 3: text.resize(at); break;
        case 4: {  // a key and its value moved to the start or the end, or repeated there
          const char* keys[] = {R"("topic":"order",)", R"("id":"p1",)", R"("creationTime":1717200000000,)",
                                R"("op":"auth",)"};
          std::string member = keys[pick(4)];
          // When the exact member is present it is removed half of the time, which makes the
          // insertion below a move. Otherwise the insertion gives the key a second time, or adds
          // it to a text that lacked it.
          if (const auto found = text.find(member); found != std::string::npos && pick(2) == 0)
            text.erase(found, member.size());
          if (pick(2) == 0) {
            if (const auto start = text.find('{'); start != std::string::npos) text.insert(start + 1, member);
          } else if (const auto end = text.rfind('}'); end != std::string::npos) {
            // The member is written with a comma after it, which suits the start of an object. At
            // the end the comma has to come first, so "id":"p1", goes in as ,"id":"p1" before the
            // last brace.
            member.pop_back();
            text.insert(end, "," + member);
          }
          break;
        }
        // A space after the end is still a valid message, while a letter there is not.
        default: text.append(pick(2) == 0 ? " " : "x"); break;
      }
    }
    expect_read_as_in_full(text);
    // Stops at the first text that differs, so the output shows one failure instead of possibly
    // thousands.
    if (::testing::Test::HasFailure()) break;
  }
}

// refusal() turns a reply with success false into the reason for giving up the connection, with
// the server's ret_msg after a prefix naming the step that failed. A successful reply or a push
// gives no value, which lets the stream carry on.
TEST(BybitStreamMessages, RefusedLoginsAndSubscriptionsAreRecognised) {
  // The result is dereferenced without a check, so a text passed here must be one that reads.
  auto refusal_of = [](const char* text) { return client::refusal(*models::read_message(text)); };
  EXPECT_EQ(refusal_of(R"({"op":"auth","success":false,"ret_msg":"Invalid sign","conn_id":"c"})"),
            "login refused: Invalid sign");
  EXPECT_EQ(refusal_of(R"({"op":"subscribe","success":false,"ret_msg":"Invalid topic","conn_id":"c"})"),
            "subscription refused: Invalid topic");
  EXPECT_EQ(refusal_of(R"({"op":"auth","success":true,"ret_msg":"","conn_id":"c"})"), std::nullopt);
  EXPECT_EQ(refusal_of(R"({"topic":"order","id":"a","creationTime":1,"data":[]})"), std::nullopt);
}

TEST(BybitOrder, ReadsEachEntryOnItsOwn) {
  // One bad entry is set aside; the others of the push still read.
  const std::string frame =
      push_json(order_json() + "," + order_json({{"price", "25000.5"}}) + "," + order_json({{"orderId", R"("o-3")"}}));
  // Held in an optional so that it can be filled inside the callable whose warnings are collected.
  std::optional<lx_core::Result<models::Message, lx_core::serde::JsonError>> m;
  const auto warned = testing::warnings_of([&] { m.emplace(models::read_message(frame)); });
  ASSERT_TRUE(*m) << m->error().to_string();
  const auto& push = std::get<models::Order>(std::get<models::Response>(**m));
  EXPECT_EQ(push.id, "p1");
  EXPECT_EQ(push.creation_time, 1717200000000U);
  // Three records went in. The one with the numeric price is only counted in skipped, so "o-3"
  // moves up to index 1.
  ASSERT_EQ(push.data.size(), 2U);
  EXPECT_EQ(push.data[1].order_id, "o-3");
  EXPECT_EQ(push.data.skipped, 1U);
  EXPECT_EQ(warned.size(), 1U);

  const auto o = models::read_order(order_json());
  ASSERT_TRUE(o) << o.error().to_string();
  // The prefix shows that an empty isLeverage is kept as a present but empty string, which is not
  // the same as a member left out.
  const std::string text = models::debug_string(*o);
  EXPECT_EQ(text.rfind(R"(BybitOrder { category: "linear", order_id: "o-1", order_link_id: "cl-1", is_leverage: Some(""))", 0),
            0U)
      << text;
}

// What a single record must look like to be read at all, before any conversion. Each case changes
// the valid record in one respect, so the result can be put down to that one rule.
TEST(BybitOrder, FieldRules) {
  struct Case {
    const char* what;
    Edits edits;
    bool reads;
  };
  // Amounts and times must be strings and flags and indices must not. Blank is allowed only for
  // numbers that may hold no value, so qty may not be "" while cumExecFee may. isLeverage can be
  // null or absent, but rejectReason cannot be null. Position indices up to 255 read here,
  // although conversion refuses 3.
  const std::vector<Case> cases = {
      {"price as a JSON number", {{"price", "25000.5"}}, false},
      {"blank required number", {{"qty", R"("")"}}, false},
      {"blank optional number", {{"cumExecFee", R"("")"}}, true},
      // Numbers that may hold no value may also be left out.
      {"average price left out", {{"avgPrice", std::nullopt}}, true},
      {"updated time left out", {{"updatedTime", std::nullopt}}, true},
      {"blank updated time", {{"updatedTime", R"("")"}}, true},
      {"blank created time", {{"createdTime", R"("")"}}, false},
      {"created time as a number", {{"createdTime", "1700000000000"}}, false},
      {"created time with a plus", {{"createdTime", R"("+1000")"}}, true},
      {"negative created time", {{"createdTime", R"("-1")"}}, false},
      {"position index as a string", {{"positionIdx", R"("0")"}}, false},
      {"position index above 255", {{"positionIdx", "256"}}, false},
      {"leverage left out", {{"isLeverage", std::nullopt}}, true},
      {"leverage null", {{"isLeverage", "null"}}, true},
      {"reject reason null", {{"rejectReason", "null"}}, false},
      {"reduce-only as a string", {{"reduceOnly", R"("true")"}}, false},
      {"unknown status", {{"orderStatus", R"("Nope")"}}, false},
      {"unknown keys skipped", {{"extra", R"({"a":[1]})"}}, true},
      {"key case counts", {{"symbol", std::nullopt}, {"Symbol", R"("BTCUSDT")"}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(models::read_order(order_json(c.edits))), c.reads) << c.what;
  }
  // A key given twice.
  EXPECT_FALSE(models::read_order(R"({"category":"linear",)" + order_json().substr(1)));
}

// Reads the edited record and converts it. The edits must leave it readable, since reading is only
// a step here; a refusal by the conversion is returned for the caller to check.
lx_core::Result<client::UnifiedOrderUpdate, connector::Error> convert(const Edits& edits,
                                                                      Exchange exchange = Exchange::BybitLinear) {
  auto o = models::read_order(order_json(edits));
  EXPECT_TRUE(o) << o.error().to_string();
  return client::into_unified(std::move(o).value(), exchange);
}

// Every edited member differs from the base record, so a value taken from the wrong member or left
// at a default would show.
TEST(BybitOrder, ConvertsToTheUnifiedUpdate) {
  auto u = convert({{"side", R"("Sell")"}, {"timeInForce", R"("PostOnly")"}, {"reduceOnly", "true"},
                    {"positionIdx", "2"}, {"cumExecQty", R"("0.4")"}, {"orderStatus", R"("PartiallyFilled")"},
                    {"avgPrice", R"("24990.5")"}, {"symbol", R"("1000PEPEUSDT")"}});
  ASSERT_TRUE(u) << u.error().debug();
  // The pair is split where USDT begins, so the digits at the front stay part of the base
  // currency.
  EXPECT_EQ(u->symbol, CurrencyPair("1000PEPE", "USDT"));
  EXPECT_EQ(u->order_type, OrderType(OrderType::Kind::Limit));
  EXPECT_EQ(u->side, OrderSide::Sell);
  EXPECT_EQ(u->time_in_force, TimeInForce::PostOnly);
  EXPECT_EQ(u->exchange_order_id, "o-1");
  EXPECT_EQ(u->client_order_id, "cl-1");
  EXPECT_EQ(u->order_time.time_since_epoch().count(), 1700000000000);
  EXPECT_EQ(u->updated_time.time_since_epoch().count(), 1700000001000);
  EXPECT_EQ(u->size, 1.0);
  EXPECT_EQ(u->filled_size, 0.4);
  EXPECT_EQ(u->remain_size, 1.0 - 0.4);
  // 0.4 has been executed, so the average of 24990.5 is the price and not the order's own 25000.
  EXPECT_EQ(u->price, 24990.5);
  EXPECT_EQ(u->status, OrderStatus::PartiallyFilled);
  EXPECT_EQ(u->exchange, Exchange::BybitLinear);
  EXPECT_TRUE(u->is_reduce_only);
  // Position indices 1 and 2 mean hedge mode, and 0 does not.
  EXPECT_TRUE(u->is_hedge_mode);
  // The exchange comes from the caller and not from the record, which is how one conversion serves
  // both venues.
  EXPECT_EQ(convert({}, Exchange::ZoomexLinear)->exchange, Exchange::ZoomexLinear);
}

// Status, price and hedge mode each depend on more than one value or member, so every case states
// all three. After the table come the remaining size, the update time, the symbol split and the
// records that conversion refuses.
TEST(BybitOrder, ConversionRules) {
  struct Case {
    const char* what;
    Edits edits;
    OrderStatus status;
    double price;
    bool hedge;
  };
  // The price is the average if something was executed and the average is not blank or zero, then
  // the order's own price, then the trigger price when that price is 0. With price 0 and trigger
  // 38500, a waiting stop gives 38500, and once 1 is executed at 38400 it gives 38400. Cancelled
  // becomes PartiallyFilledCancelled when an amount was executed, as with 0.5 of 1.
  const std::vector<Case> cases = {
      {"no fill: the order's price", {}, OrderStatus::Created, 25000, false},
      {"zero average: the order's price", {{"avgPrice", R"("0")"}}, OrderStatus::Created, 25000, false},
      {"cancelled unfilled", {{"orderStatus", R"("Cancelled")"}}, OrderStatus::Cancelled, 25000, false},
      {"cancelled after a fill",
       {{"orderStatus", R"("Cancelled")"}, {"cumExecQty", R"("0.5")"}, {"avgPrice", R"("25010")"}},
       OrderStatus::PartiallyFilledCancelled, 25010, false},
      {"Bybit's own partial cancel", {{"orderStatus", R"("PartiallyFilledCanceled")"}},
       OrderStatus::PartiallyFilledCancelled, 25000, false},
      {"filled", {{"orderStatus", R"("Filled")"}, {"cumExecQty", R"("1")"}}, OrderStatus::Filled, 25000, false},
      {"hedge long", {{"positionIdx", "1"}}, OrderStatus::Created, 25000, true},
      {"rejected", {{"orderStatus", R"("Rejected")"}}, OrderStatus::Rejected, 25000, false},
      {"untriggered", {{"orderStatus", R"("Untriggered")"}}, OrderStatus::Untriggered, 25000, false},
      // A stop-market order: its trigger price while it waits and as it
      // fires, the price it filled at after.
      {"stop-market waiting",
       {{"orderType", R"("Market")"}, {"stopOrderType", R"("Stop")"}, {"price", R"("0")"},
        {"triggerPrice", R"("38500")"}, {"orderStatus", R"("Untriggered")"}},
       OrderStatus::Untriggered, 38500, false},
      {"stop-market fired",
       {{"orderType", R"("Market")"}, {"stopOrderType", R"("Stop")"}, {"price", R"("0")"},
        {"triggerPrice", R"("38500")"}, {"orderStatus", R"("Triggered")"}, {"avgPrice", R"("0")"}},
       OrderStatus::Triggered, 38500, false},
      {"stop-market filled",
       {{"orderType", R"("Market")"}, {"stopOrderType", R"("Stop")"}, {"price", R"("0")"},
        {"triggerPrice", R"("38500")"}, {"orderStatus", R"("Filled")"}, {"avgPrice", R"("38400")"},
        {"cumExecQty", R"("1")"}},
       OrderStatus::Filled, 38400, false},
      {"an average with nothing filled is no price", {{"avgPrice", R"("25010")"}}, OrderStatus::Created, 25000, false},
      {"take-profit's closing market order",
       {{"orderType", R"("Market")"}, {"stopOrderType", R"("TakeProfit")"}, {"price", R"("0")"},
        {"triggerPrice", R"("42000")"}, {"orderStatus", R"("Untriggered")"}, {"orderLinkId", R"("")"}},
       OrderStatus::Untriggered, 42000, false},
  };
  for (const auto& c : cases) {
    auto u = convert(c.edits);
    ASSERT_TRUE(u) << c.what << ": " << u.error().debug();
    EXPECT_EQ(u->status, c.status) << c.what;
    EXPECT_EQ(u->price, c.price) << c.what;
    EXPECT_EQ(u->is_hedge_mode, c.hedge) << c.what;
  }
  // Over-filled: not clamped.
  EXPECT_EQ(convert({{"cumExecQty", R"("1.5")"}})->remain_size, -0.5);
  // What is left is the decimal difference, not the binary one
  // (0.03 - 0.01 is 0.019999999999999997 in doubles).
  EXPECT_EQ(convert({{"qty", R"("0.03")"}, {"cumExecQty", R"("0.01")"}})->remain_size, 0.02);
  // No update time yet: the time of conversion.
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
  // The bound was taken one second early, so rounding the clock to whole milliseconds cannot make
  // the update look older than it.
  EXPECT_GE(convert({{"updatedTime", R"("")"}})->updated_time, before);
  // USDT is found at position 0 here, so the base is empty, and the C after it belongs to neither
  // side.
  EXPECT_EQ(convert({{"symbol", R"("USDTC")"}})->symbol, CurrencyPair("", "USDT"));

  struct Refusal {
    Edits edits;
    const char* text;
  };
  // Each of these records reads, and it is the conversion that refuses it. The symbol is checked
  // before the category, so BTCUSD with category "spot" reports the symbol. The last time is the
  // largest unsigned 64-bit number: it can be read, but it does not fit a signed count of
  // milliseconds.
  const std::vector<Refusal> refusals = {
      {{{"category", R"("spot")"}}, "Receive unsupported category data (Non-Linear)"},
      {{{"category", R"("inverse")"}}, "Receive unsupported category data (Non-Linear)"},
      {{{"category", R"("option")"}}, "Receive unsupported category data (Non-Linear)"},
      {{{"category", R"("futures")"}}, "Unknown category: \"futures\""},
      {{{"symbol", R"("BTCUSD")"}, {"category", R"("spot")"}}, "Linear will have USDT: BTCUSD"},
      {{{"positionIdx", "3"}}, "Unknown position index: 3"},
      {{{"createdTime", R"("18446744073709551615")"}}, "order time out of range: 18446744073709551615"},
  };
  for (const auto& r : refusals) {
    auto u = convert(r.edits);
    ASSERT_FALSE(u) << r.text;
    // The error is compared as a whole, kind and text, so rewording a message means changing this
    // table too.
    EXPECT_EQ(u.error(), connector::Error::exchange_response(r.text));
  }
}

// Seeded: the number members that may hold no value made "", "0" or left
// out, with or without a fill: the record reads, and its price is the fills'
// average once something filled, else the order's own.
TEST(BybitOrder, MembersWithoutValueNeverDropTheRecord) {
  // These members may hold no value. The executed quantity is not among them, because it decides
  // which price is right and is passed to the generator separately.
  const std::vector<std::string> blank = {"avgPrice",   "leavesQty", "leavesValue",        "cumExecFee",
                                          "triggerPrice", "takeProfit", "stopLoss", "lastPriceOnCreated",
                                          "updatedTime"};
  // The average and the order's own price differ, 25010 against 25000, so the result shows which
  // one was used.
  const Edits base = {{"avgPrice", R"("25010")"}, {"cumExecQty", R"("0.4")"}, {"orderStatus", R"("PartiallyFilled")"}};
  for (const auto& round : testing::no_value_rounds(blank, "cumExecQty", 88, base)) {
    auto o = models::read_order(order_json(round.edits));
    ASSERT_TRUE(o) << order_json(round.edits) << ": " << o.error().to_string();
    auto u = client::into_unified(std::move(o).value(), Exchange::BybitLinear);
    ASSERT_TRUE(u) << order_json(round.edits) << ": " << u.error().debug();
    // The average counts only if it was kept and something was executed. If either is missing, the
    // order's own 25000 is expected, whatever happened to the other members.
    EXPECT_EQ(u->price, !round.nothing_filled && round.kept("avgPrice") ? 25010.0 : 25000.0) << order_json(round.edits);
  }
}

}  // namespace
}  // namespace exchanges_ws::bybit
