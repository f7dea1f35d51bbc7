// Reading the order enumerations from exchange JSON: from text (with error
// positions) and from values held in memory (without).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <boost/json/parse.hpp>

#include "lx_core/domain/exchanges/entities/order_serde.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/serde/write.hpp"

// A stream record holding order enumerations, as the exchange records do.
namespace order_json_test {
using namespace lx_core::domain::exchanges::entities;
struct OrderRecord {
  OrderSide side = OrderSide::Buy;
  OrderType order_type;
  std::optional<OrderStatus> status;
};
}  // namespace order_json_test

template <>
struct lx_core::serde::Describe<order_json_test::OrderRecord> {
  using R = order_json_test::OrderRecord;
  static constexpr std::string_view name = "OrderRecord";
  static constexpr auto fields =
      std::make_tuple(field<&R::side>("side"), field<&R::order_type>("type"), field<&R::status>("status"));
};

namespace {

using namespace order_json_test;
using lx_core::serde::from_json_value;
using lx_core::serde::from_str;
using K = OrderType::Kind;

// The error text of reading T from `json`, or "ok".
template <class T>
std::string text_error(std::string_view json) {
  auto r = from_str<T>(json);
  return r ? "ok" : r.error().to_string();
}
template <class T>
std::string held_error(std::string_view json) {
  auto r = from_json_value<T>(boost::json::parse(json));
  return r ? "ok" : r.error().to_string();
}

TEST(OrderTypeJson, AcceptedForms) {
  struct Case {
    const char* json;
    OrderType expect;
  };
  const Case cases[] = {
      {R"("LIMIT")", K::Limit},
      {R"("post_only")", K::LimitMaker},
      {R"("Block trade-Limit")", K::BlockTradeLimit},
      {R"("STOP_MARKET")", K::BinanceStopMarket},
      {R"({"Market":null})", K::Market},
      {R"( { "TAKE_PROFIT" : null } )", K::TakeProfit},
      {R"({"StopMarket":{"trigger_direction":"Down","trigger_price":27000.5}})",
       OrderType::stop_market(Direction::Down, 27000.5)},
      {R"({"stop_market":{"trigger_price":5,"junk":[1,{"a":2}],"trigger_direction":{"Up":null}}})",
       OrderType::stop_market(Direction::Up, 5.0)},
      {R"({"StopMarket":["Down",5]})", OrderType::stop_market(Direction::Down, 5.0)},
      {R"({"StopLimit":{}})", OrderType::stop_limit(Direction::Up, 0.0)},
      {R"({"stop_limit":[]})", OrderType::stop_limit(Direction::Up, 0.0)},
      {R"({"StopLimit":["Down"]})", OrderType::stop_limit(Direction::Down, 0.0)},
      {R"({"StopLimit":{"trigger_price":-1.5e-3}})", OrderType::stop_limit(Direction::Up, -0.0015)},
  };
  for (const auto& c : cases) {
    for (bool held : {false, true}) {
      auto r = held ? from_json_value<OrderType>(boost::json::parse(c.json)) : from_str<OrderType>(c.json);
      ASSERT_TRUE(r) << c.json << (held ? " (held): " : ": ") << r.error().to_string();
      EXPECT_EQ(*r, c.expect) << c.json << " read " << r->debug_string();
    }
  }
}

TEST(OrderTypeJson, TextErrors) {
  const std::pair<const char*, const char*> cases[] = {
      // A stop member needs its trigger.
      {R"("StopMarket")", "invalid type: unit variant, expected struct variant"},
      {R"("stop_limit")", "invalid type: unit variant, expected struct variant"},
      {R"("STOP")",
       "unknown variant `STOP`, expected one of `MARKET`, `Market`, `market`, `LIMIT`, `Limit`, `limit`, "
       "`StopMarket`, `stop_market`, `StopLimit`, `stop_limit`, `LIMIT_MAKER`, `LimitMaker`, `post_only`, "
       "`BlockTrade`, `Block trade-Limit`, `BlockTradeLimit`, `TAKE_PROFIT`, `TakeProfit`, `TAKE_PROFIT_MARKET`, "
       "`TakeProfitMarket`, `BinanceStopLimit`, `STOP_LIMIT`, `stop_limit`, `BinanceStopMarket`, `STOP_MARKET`, "
       "`stop_market` at line 1 column 6"},
      // Neither a string nor an object, an empty object, a second key.
      {"5", "expected value at line 1 column 1"},
      {"null", "expected value at line 1 column 1"},
      {"{}", "expected value at line 1 column 2"},
      {R"({"Market":null,"Limit":null})", "expected value at line 1 column 14"},
      {R"({"Market":5})", "invalid type: integer `5`, expected unit at line 1 column 11"},
      {R"({"Limit":{}})", "invalid type: map, expected unit at line 1 column 9"},
      {R"({"StopLimit":"Up"})", "invalid type: string \"Up\", expected struct variant OrderType::StopLimit at line "
                                "1 column 17"},
      {R"({"StopMarket":null})", "invalid type: null, expected struct variant OrderType::StopMarket at line 1 "
                                 "column 18"},
      // Trigger data.
      {R"({"StopMarket":{"trigger_price":5}})", "missing field `trigger_direction` at line 1 column 33"},
      {R"({"StopMarket":{"trigger_direction":"Up"}})", "missing field `trigger_price` at line 1 column 40"},
      {R"({"StopMarket":["Down"]})", "invalid length 1, expected struct variant OrderType::StopMarket with 2 "
                                     "elements at line 1 column 22"},
      {R"({"StopMarket":[]})", "invalid length 0, expected struct variant OrderType::StopMarket with 2 elements "
                               "at line 1 column 16"},
      {R"({"StopLimit":["Up",1,2]})", "trailing characters at line 1 column 22"},
      {R"({"StopLimit":{"trigger_price":1,"trigger_price":2}})",
       "duplicate field `trigger_price` at line 1 column 47"},
      {R"({"StopMarket":{"trigger_direction":"up","trigger_price":1}})",
       "unknown variant `up`, expected `Up` or `Down` at line 1 column 39"},
      {R"({"StopMarket":["Up","5"]})", "invalid type: string \"5\", expected f64 at line 1 column 23"},
      // Malformed text.
      {R"({"Market":null)", "EOF while parsing an object at line 1 column 14"},
      {R"("Market)", "EOF while parsing a string at line 1 column 7"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [json, expect] : cases) EXPECT_EQ(text_error<OrderType>(json), expect) << json;
}

TEST(OrderTypeJson, HeldValueErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("StopMarket")", "invalid type: unit variant, expected struct variant"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {"[1]", "invalid type: sequence, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"Market":null,"Limit":null})", "invalid value: map, expected map with a single key"},
      {R"({"Market":true})", "invalid type: boolean `true`, expected unit"},
      {R"({"StopLimit":1.5})", "invalid type: floating point `1.5`, expected struct variant"},
      {R"({"StopMarket":{"trigger_price":5}})", "missing field `trigger_direction`"},
      {R"({"StopMarket":["Down"]})",
       "invalid length 1, expected struct variant OrderType::StopMarket with 2 elements"},
      {R"({"StopLimit":["Up",1,2]})", "invalid length 3, expected fewer elements in array"},
  };
  for (const auto& [json, expect] : cases) EXPECT_EQ(held_error<OrderType>(json), expect) << json;
  EXPECT_EQ(held_error<OrderType>(R"({"Stop":null})").rfind("unknown variant `Stop`, expected one of `MARKET`", 0),
            0u);
}

TEST(OrderTypeJson, ErrorsInsideRecordTakeItsPosition) {
  using R = OrderRecord;
  EXPECT_EQ(text_error<R>(R"({"side":"sell","type":"stop_market"})"),
            "invalid type: unit variant, expected struct variant at line 1 column 36");
  EXPECT_EQ(text_error<R>("{\"side\":\"buy\",\n\"type\":\"LIMIT\",\"status\":\"Canceled\"}").rfind(
                "unknown variant `Canceled`, expected one of `ACCEPTED`", 0),
            0u);
  EXPECT_NE(text_error<R>("{\"side\":\"buy\",\n\"type\":\"LIMIT\",\"status\":\"Canceled\"}")
                .find("`useless_status` at line 2 column 34"),
            std::string::npos);

  auto ok = from_str<R>(R"({"status":"PENDING_NEW","type":{"StopLimit":["Down",9.5]},"side":"SELL"})");
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->side, OrderSide::Sell);
  EXPECT_EQ(ok->order_type, OrderType::stop_limit(Direction::Down, 9.5));
  EXPECT_EQ(ok->status, OrderStatus::Rejected);
}

TEST(OrderTypeJson, WriterRoundTrips) {
  const OrderType values[] = {K::Market, K::BinanceStopLimit, K::LimitMaker,
                              OrderType::stop_market(Direction::Down, 27000.5),
                              OrderType::stop_limit(Direction::Up, 1e-7)};
  for (const auto& v : values) {
    const std::string text = lx_core::serde::to_json(v);
    auto back = from_str<OrderType>(text);
    ASSERT_TRUE(back) << text << ": " << back.error().to_string();
    EXPECT_EQ(*back, v) << text;
  }
  EXPECT_EQ(lx_core::serde::to_json(OrderType::stop_market(Direction::Down, 27000.5)),
            R"({"StopMarket":{"trigger_direction":"Down","trigger_price":27000.5}})");
  EXPECT_EQ(lx_core::serde::to_json(OrderType(K::BinanceStopLimit)), R"("BinanceStopLimit")");
}

// The other enumerations go through the generic reader with their tables.
TEST(OrderEnumsJson, TextsAndForms) {
  EXPECT_EQ(from_str<OrderStatus>(R"("PENDING_NEW")").value(), OrderStatus::Rejected);
  EXPECT_EQ(from_str<OrderStatus>(R"({"live":null})").value(), OrderStatus::Created);
  EXPECT_EQ(from_str<TimeInForce>(R"("poc")").value(), TimeInForce::PostOnly);
  EXPECT_EQ(from_str<TimeInForce>(R"("unknown")").value(), TimeInForce::UNKNOWN);
  EXPECT_EQ(from_str<OrderSide>(R"("sell")").value(), OrderSide::Sell);
  EXPECT_EQ(from_str<TriggerByType>(R"("IndexPrice")").value(), TriggerByType::IndexPrice);
  EXPECT_EQ(from_json_value<Direction>(boost::json::parse(R"({"Down":null})")).value(), Direction::Down);

  EXPECT_EQ(text_error<Direction>(R"("up")"), "unknown variant `up`, expected `Up` or `Down` at line 1 column 4");
  EXPECT_EQ(text_error<TriggerByType>(R"("unknown")"),
            "unknown variant `unknown`, expected one of `MarkPrice`, `IndexPrice`, `LastPrice`, `UNKNOWN` at line 1 "
            "column 9");
  EXPECT_EQ(held_error<OrderSide>("1"), "invalid type: integer `1`, expected string or map");
  EXPECT_EQ(held_error<TimeInForce>(R"({"GTC":1})"), "invalid type: integer `1`, expected unit");
  // Escapes are resolved before matching.
  EXPECT_EQ(from_str<OrderStatus>(R"("\u0064one")").value(), OrderStatus::Filled);
}

}  // namespace
