// The Binance user-data stream's messages, its order record and the record's
// conversion into an order update.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exchanges_ws/clients/binance.hpp"
#include "exchanges_ws/binance/models.hpp"
#include "lx_core/utils/time.hpp"
#include "support.hpp"

namespace exchanges_ws::binance {
namespace {

using lx_core::domain::exchanges::entities::CurrencyPair;
using lx_core::domain::exchanges::entities::Exchange;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderStatus;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::TimeInForce;
using lx_core::domain::exchanges::entities::UnifiedOrderUpdate;
using testing::Edits;

// Values are raw JSON text: strings bring their own quotes, numbers and booleans stand bare, so a
// test can also put in a value of the wrong type. The record is a valid unfilled buy of 0.010 at
// 35000.5, and the tests below change only the members they are about.
const std::vector<std::pair<std::string, std::string>>& members() {
  static const std::vector<std::pair<std::string, std::string>> m = {
      {"s", R"("BTCUSDT")"}, {"S", R"("BUY")"},  {"o", R"("LIMIT")"},   {"T", "5000"},       {"f", R"("GTC")"},
      {"ps", R"("BOTH")"},   {"i", "42"},        {"c", R"("abc")"},     {"q", R"("0.010")"}, {"p", R"("35000.5")"},
      {"ap", R"("0")"},      {"L", R"("0")"},    {"X", R"("NEW")"},     {"z", R"("0")"},     {"R", "false"}};
  return m;
}

// An edit with text replaces or adds a member, and one with nullopt leaves it out.
std::string order_json(const Edits& edits = {}) { return testing::object_json(members(), edits); }

// Takes a record through both stages, reading and then conversion. event_time is that of the
// enclosing event and becomes the update time, while the record's own "T" becomes the order time.
UnifiedOrderUpdate convert(const Edits& edits, std::uint64_t event_time = 6000) {
  auto o = models::read_order(order_json(edits));
  EXPECT_TRUE(o) << o.error().to_string();
  auto u = models::into_unified(std::move(*o), event_time);
  EXPECT_TRUE(u) << u.error().debug();
  return *u;
}

TEST(BinanceOrder, TheDocumentedRecordConvertsFieldByField) {
  const auto u = convert({});
  EXPECT_EQ(u.symbol, CurrencyPair("BTC", "USDT"));
  EXPECT_EQ(u.order_type, OrderType(OrderType::Kind::Limit));
  EXPECT_EQ(u.side, OrderSide::Buy);
  EXPECT_EQ(u.time_in_force, TimeInForce::GTC);
  EXPECT_EQ(u.exchange_order_id, "42");
  EXPECT_EQ(u.order_time, *lx_core::utils::time::get_datetime_from_millis(5000));
  EXPECT_EQ(u.updated_time, *lx_core::utils::time::get_datetime_from_millis(6000));
  EXPECT_EQ(u.size, 0.01);
  EXPECT_EQ(u.filled_size, 0.0);
  EXPECT_EQ(u.remain_size, 0.01);
  EXPECT_EQ(u.price, 35000.5);  // no fills: the order's price
  EXPECT_EQ(u.client_order_id, "abc");
  EXPECT_EQ(u.status, OrderStatus::Created);
  EXPECT_EQ(u.exchange, Exchange::BinanceLinear);
  EXPECT_FALSE(u.is_reduce_only);
  EXPECT_FALSE(u.is_hedge_mode);
}

TEST(BinanceOrder, StatusesSidesPricesAndModes) {
  // A case lists only what it changes in the base record; the rest keeps its base value, so the
  // expected price is 35000.5 unless an average counts.
  struct Case {
    const char* what;
    Edits edits;
    OrderStatus status;
    double price;
    bool hedge;
    bool reduce_only;
    double remain;
  };
  // The average counts only when it is not zero and something has filled: "ap" 35001 with "z"
  // 0.004 gives 35001, but with "z" 0 the order's own 35000.5 stays. A cancelled or expired order
  // is judged by its fill too: PartiallyFilledCancelled with 0.004 filled, Cancelled with none.
  // The remainder is "q" minus "z" and is not held at zero: 0.010 - 0.015 gives -0.005, while the
  // status still follows "X".
  const std::vector<Case> cases = {
      {"average price wins", {{"ap", R"("35001")"}, {"X", R"("PARTIALLY_FILLED")"}, {"z", R"("0.004")"}},
       OrderStatus::PartiallyFilled, 35001, false, false, 0.006},
      {"an average with nothing filled is no price", {{"ap", R"("35001")"}}, OrderStatus::Created, 35000.5, false,
       false, 0.01},
      {"cancelled after a fill", {{"X", R"("CANCELED")"}, {"z", R"("0.004")"}, {"ap", R"("35000")"}},
       OrderStatus::PartiallyFilledCancelled, 35000, false, false, 0.006},
      {"cancelled unfilled", {{"X", R"("CANCELED")"}}, OrderStatus::Cancelled, 35000.5, false, false, 0.01},
      {"expired after a fill", {{"X", R"("EXPIRED")"}, {"z", R"("0.004")"}}, OrderStatus::PartiallyFilledCancelled,
       35000.5, false, false, 0.006},
      {"expired unfilled", {{"X", R"("EXPIRED")"}}, OrderStatus::Cancelled, 35000.5, false, false, 0.01},
      // Expired by self-trade prevention: ended like a cancellation.
      {"expired in match after a fill", {{"X", R"("EXPIRED_IN_MATCH")"}, {"z", R"("0.004")"}},
       OrderStatus::PartiallyFilledCancelled, 35000.5, false, false, 0.006},
      {"expired in match unfilled", {{"X", R"("EXPIRED_IN_MATCH")"}}, OrderStatus::Cancelled, 35000.5, false, false,
       0.01},
      {"partial fill", {{"X", R"("PARTIALLY_FILLED")"}, {"z", R"("0.004")"}}, OrderStatus::PartiallyFilled, 35000.5,
       false, false, 0.006},
      {"filled", {{"X", R"("FILLED")"}, {"z", R"("0.010")"}}, OrderStatus::Filled, 35000.5, false, false, 0.0},
      {"long side is hedge mode", {{"ps", R"("LONG")"}}, OrderStatus::Created, 35000.5, true, false, 0.01},
      // A hedge order that closes its side is reduce-only, though Binance
      // says false beside a position side.
      {"a buy of the short side closes it", {{"ps", R"("SHORT")"}}, OrderStatus::Created, 35000.5, true, true, 0.01},
      {"a sell of the long side closes it", {{"ps", R"("LONG")"}, {"S", R"("SELL")"}}, OrderStatus::Created, 35000.5,
       true, true, 0.01},
      {"a sell of the short side opens it", {{"ps", R"("SHORT")"}, {"S", R"("SELL")"}}, OrderStatus::Created, 35000.5,
       true, false, 0.01},
      {"a one-way sell is as it says", {{"S", R"("SELL")"}}, OrderStatus::Created, 35000.5, false, false, 0.01},
      {"reduce only", {{"R", "true"}}, OrderStatus::Created, 35000.5, false, true, 0.01},
      {"over-filled", {{"z", R"("0.015")"}}, OrderStatus::Created, 35000.5, false, false, -0.005},
  };
  for (const auto& c : cases) {
    const auto u = convert(c.edits);
    EXPECT_EQ(u.status, c.status) << c.what;
    EXPECT_EQ(u.price, c.price) << c.what;
    EXPECT_EQ(u.is_hedge_mode, c.hedge) << c.what;
    EXPECT_EQ(u.is_reduce_only, c.reduce_only) << c.what;
    // The remainder comes from a subtraction of doubles, and 0.010 - 0.004 need not be exactly the
    // double nearest 0.006; prices are taken over unchanged and can be compared exactly.
    EXPECT_NEAR(u.remain_size, c.remain, 1e-12) << c.what;
  }
  // Taking a single USDT off the end of ABCUSDTUSDT would leave ABCUSDT as the base, but the
  // expected base is ABC. GTX is the exchange's name for a post-only order.
  const auto sell = convert({{"S", R"("SELL")"}, {"o", R"("MARKET")"}, {"f", R"("GTX")"}, {"s", R"("ABCUSDTUSDT")"}});
  EXPECT_EQ(sell.side, OrderSide::Sell);
  EXPECT_EQ(sell.order_type, OrderType(OrderType::Kind::Market));
  EXPECT_EQ(sell.time_in_force, TimeInForce::PostOnly);
  EXPECT_EQ(sell.symbol, CurrencyPair("ABC", "USDT"));
}

// Seeded: the price members that may hold no value made "", "0" or left out,
// with or without a fill: the record reads, and its price is the fills'
// average once something filled, else the order's own.
TEST(BinanceOrder, MembersWithoutValueNeverDropTheRecord) {
  // "ap", "L" and the order's own price all differ (35010, 35020 and 35000.5), so a price taken
  // from the wrong member cannot pass.
  const Edits base = {{"ap", R"("35010")"}, {"L", R"("35020")"}, {"X", R"("PARTIALLY_FILLED")"}, {"z", R"("0.004")"}};
  for (const auto& round : testing::no_value_rounds({"ap", "L"}, "z", 88, base)) {
    auto o = models::read_order(order_json(round.edits));
    ASSERT_TRUE(o) << order_json(round.edits) << ": " << o.error().to_string();
    auto u = models::into_unified(std::move(o).value(), 6000);
    ASSERT_TRUE(u) << u.error().debug();
    // The condition groups as (something filled and "ap" kept) ? average : own price. A round that
    // takes the value from "ap" thus expects 35000.5 even with 0.004 filled.
    EXPECT_EQ(u->price, !round.nothing_filled && round.kept("ap") ? 35010.0 : 35000.5) << order_json(round.edits);
  }
}

TEST(BinanceOrder, RecordsThatDoNotReadOrConvert) {
  // Each row spoils one member and gives a part of the error expected. Amounts must be JSON
  // strings and times JSON numbers, so a bare 0.01 for "q" and a quoted 5000 for "T" both fail;
  // the position side must match in case.
  const std::vector<std::pair<Edits, const char*>> unreadable = {
      {{{"ps", R"("long")"}}, "unknown variant `long`"},
      {{{"q", "0.01"}}, "expected a string"},
      {{{"R", std::nullopt}}, "missing field `R`"},
      {{{"q", std::nullopt}}, "missing field `q`"},
      {{{"T", R"("5000")"}}, "invalid type"},
      {{{"X", R"("NOPE")"}}, "unknown variant `NOPE`"},
      {{{"z", R"("")"}}, ""},
  };
  for (const auto& [edits, error] : unreadable) {
    auto o = models::read_order(order_json(edits));
    ASSERT_FALSE(o) << error;
    EXPECT_NE(o.error().to_string().find(error), std::string::npos) << o.error().to_string();
  }
  const auto dup = order_json();
  // Cutting the closing brace lets a second "s" be added at the end. Its value is a well-formed
  // symbol, so only the repetition can make the read fail.
  auto twice = models::read_order(dup.substr(0, dup.size() - 1) + R"(,"s":"ETHUSDT"})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().to_string().find("duplicate field `s`"), std::string::npos);
  // Keys are case-sensitive and others are skipped; "l" is not "L".
  EXPECT_TRUE(models::read_order(order_json({{"l", R"("1")"}, {"extra", R"({"a":[1]})"}})));

  // Reading does not check the quote currency; only conversion asks for USDT, so BTCBUSD passes
  // the first stage and fails the second.
  auto no_usdt = models::read_order(order_json({{"s", R"("BTCBUSD")"}}));
  ASSERT_TRUE(no_usdt);
  auto u = models::into_unified(std::move(*no_usdt), 6000);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().detail, "Linear will have USDT: BTCBUSD");
}

TEST(BinanceMessage, RepliesEventsAndNoMatch) {
  auto ok = models::read_message(R"({"result":null,"id":"subscribe"})");
  ASSERT_TRUE(ok);
  // A message is a variant within a variant: operation or response, then the concrete kind.
  // std::get throws on the wrong alternative, so such a line also checks how the text was classed.
  const auto& reply = std::get<models::UserDataSubscription>(std::get<models::Operation>(*ok));
  EXPECT_EQ(reply, (models::UserDataSubscription{std::nullopt, std::nullopt}));
  EXPECT_FALSE(client::refusal(*ok));

  auto refused = models::read_message(R"({"code":2,"msg":"bad","id":"subscribe"})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(std::get<models::UserDataSubscription>(std::get<models::Operation>(*refused)),
            (models::UserDataSubscription{"bad", 2}));
  EXPECT_EQ(client::refusal(*refused), "subscription refused with code 2: bad");

  // Here "E" is a string, while order events carry a number; a numeric "E" on this event is among
  // the texts below that match nothing.
  auto expired = models::read_message(R"({"e":"listenKeyExpired","E":"123","listenKey":"K"})");
  ASSERT_TRUE(expired);
  EXPECT_EQ(std::get<models::Expiration>(std::get<models::Response>(*expired)), (models::Expiration{"123", "K"}));
  EXPECT_EQ(client::refusal(*expired), "the listen key expired");

  auto event = models::read_message(R"({"e":"ORDER_TRADE_UPDATE","E":1,"T":2,"o":)" + order_json() + "}");
  ASSERT_TRUE(event) << event.error().to_string();
  const auto& order = std::get<models::Order>(std::get<models::Response>(*event));
  EXPECT_EQ(order.event_time, 1U);
  EXPECT_EQ(order.transaction_time, 2U);
  ASSERT_TRUE(order.order.value);
  EXPECT_EQ(order.order.value->exchange_order_id, 42U);
  EXPECT_FALSE(client::refusal(*event));

  // An order that does not read leaves the event readable, with its error.
  auto bad_order = models::read_message(R"({"e":"ORDER_TRADE_UPDATE","E":1,"T":2,"o":)" +
                                        order_json({{"X", R"("NOPE")"}}) + "}");
  ASSERT_TRUE(bad_order);
  const auto& kept = std::get<models::Order>(std::get<models::Response>(*bad_order)).order;
  EXPECT_FALSE(kept.value);
  ASSERT_TRUE(kept.error);
  EXPECT_NE(kept.error->to_string().find("unknown variant `NOPE`"), std::string::npos);

  // The reasons in turn: a numeric id, a numeric "E", a missing "T", an event name that is not
  // known, and a repeated "code".
  const std::vector<std::string> no_match = {
      R"({"result":null,"id":1})",
      R"({"e":"listenKeyExpired","E":123,"listenKey":"K"})",
      R"({"e":"ORDER_TRADE_UPDATE","E":1,"o":)" + order_json() + "}",
      R"({"e":"ACCOUNT_UPDATE","E":1,"T":2})",
      R"({"code":2,"msg":"bad","id":"subscribe","code":3})",
  };
  for (const auto& text : no_match) {
    auto m = models::read_message(text);
    ASSERT_FALSE(m) << text;
    // The particular cause is not reported: whatever is wrong with these texts, the error is the
    // same general one.
    EXPECT_EQ(m.error().to_string(), "data did not match any variant of untagged enum Message") << text;
  }
  // The first object alone is accepted above, so it is the second value behind it that makes the
  // read fail.
  EXPECT_FALSE(models::read_message(R"({"result":null,"id":"subscribe"} {})"));
}

TEST(BinanceMessage, SubscriptionCarriesTheTopicsInOrder) {
  connector::ConnectionOptions o{"k", "s", "", {"A", "B"}, false};
  // Comparing the whole text fixes the order of the members and shows that "k" and "s" from the
  // options stay out of the message.
  EXPECT_EQ(client::make_subscription_message(o), R"({"id":"subscribe","method":"SUBSCRIBE","params":["A","B"]})");
  o.topics = {"ORDER_TRADE_UPDATE"};
  EXPECT_EQ(client::make_subscription_message(o),
            R"({"id":"subscribe","method":"SUBSCRIBE","params":["ORDER_TRADE_UPDATE"]})");
}

}  // namespace
}  // namespace exchanges_ws::binance
