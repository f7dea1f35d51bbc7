#include "lx_core/domain/exchanges/entities/order_update.hpp"

#include <gtest/gtest.h>

#include <string>

#include "lx_core/fmt/debug.hpp"

namespace lx_core::domain::exchanges::entities {
namespace {

using namespace std::chrono_literals;

UnifiedOrderUpdate sample() {
  UnifiedOrderUpdate u;
  u.symbol = CurrencyPair("BTC", "USDT");
  u.order_type = OrderType::stop_limit(Direction::Down, 27000.5);
  u.side = OrderSide::Sell;
  u.time_in_force = TimeInForce::PostOnly;
  u.exchange_order_id = "123456789";
  u.order_time = utils::time::UtcDateTime(1'700'000'000'000ms);
  u.updated_time = utils::time::UtcDateTime(1'700'000'000'250ms);
  u.size = 2.0;
  u.filled_size = 0.5;
  u.remain_size = 1.5;
  u.price = 27000.0;
  u.client_order_id = "cl\"1";
  u.status = OrderStatus::PartiallyFilled;
  u.exchange = Exchange::BinanceLinear;
  u.is_reduce_only = true;
  u.is_hedge_mode = false;
  return u;
}

TEST(UnifiedOrderUpdate, CompactDebugFormListsEveryFieldInOrder) {
  EXPECT_EQ(debug_string(sample()),
            "UnifiedOrderUpdate { symbol: CurrencyPair { base: \"BTC\", quote: \"USDT\" }, "
            "order_type: StopLimit { trigger_direction: Down, trigger_price: 27000.5 }, side: Sell, "
            "time_in_force: PostOnly, exchange_order_id: \"123456789\", order_time: 2023-11-14T22:13:20Z, "
            "updated_time: 2023-11-14T22:13:20.250Z, size: 2.0, filled_size: 0.5, remain_size: 1.5, "
            "price: 27000.0, client_order_id: \"cl\\\"1\", status: PartiallyFilled, exchange: BinanceLinear, "
            "is_reduce_only: true, is_hedge_mode: false }");
}

TEST(UnifiedOrderUpdate, PrettyDebugFormIndentsNestedRecords) {
  auto u = sample();
  u.order_type = OrderType(OrderType::Kind::Limit);
  EXPECT_EQ(debug_string(u, true),
            "UnifiedOrderUpdate {\n"
            "    symbol: CurrencyPair {\n"
            "        base: \"BTC\",\n"
            "        quote: \"USDT\",\n"
            "    },\n"
            "    order_type: Limit,\n"
            "    side: Sell,\n"
            "    time_in_force: PostOnly,\n"
            "    exchange_order_id: \"123456789\",\n"
            "    order_time: 2023-11-14T22:13:20Z,\n"
            "    updated_time: 2023-11-14T22:13:20.250Z,\n"
            "    size: 2.0,\n"
            "    filled_size: 0.5,\n"
            "    remain_size: 1.5,\n"
            "    price: 27000.0,\n"
            "    client_order_id: \"cl\\\"1\",\n"
            "    status: PartiallyFilled,\n"
            "    exchange: BinanceLinear,\n"
            "    is_reduce_only: true,\n"
            "    is_hedge_mode: false,\n"
            "}");
  u.order_type = OrderType::stop_market(Direction::Up, 1.0);
  const std::string pretty = debug_string(u, true);
  EXPECT_NE(pretty.find("    order_type: StopMarket {\n"
                        "        trigger_direction: Up,\n"
                        "        trigger_price: 1.0,\n"
                        "    },\n"),
            std::string::npos)
      << pretty;
}

TEST(UnifiedOrderUpdate, CopyIsIndependentOfItsSource) {
  const auto original = sample();
  auto copy = original;
  copy.client_order_id = "changed";
  copy.exchange_order_id += "-x";
  copy.symbol.base = "ETH";
  EXPECT_EQ(original.client_order_id, "cl\"1");
  EXPECT_EQ(original.exchange_order_id, "123456789");
  EXPECT_EQ(original.symbol.base, "BTC");
  EXPECT_EQ(debug_string(original), debug_string(sample()));
}

TEST(EmbeddedDebugForms, AgreeWithTheTypesOwnDebugTexts) {
  for (const auto& pair : {CurrencyPair("BTC", "USDT"), CurrencyPair("a\"b", ""), CurrencyPair()})
    EXPECT_EQ(fmt::debug_string(pair), pair.debug_string());
  for (const auto& type : {OrderType(OrderType::Kind::BinanceStopLimit), OrderType::stop_market(Direction::Down, -0.0),
                           OrderType::stop_limit(Direction::Up, 1e21)}) {
    EXPECT_EQ(fmt::debug_string(type), type.debug_string(false));
    EXPECT_EQ(fmt::debug_string(type, true), type.debug_string(true));
  }
}

TEST(DateTimeDebugForm, ShowsFractionOnlyWhenNotZero) {
  struct Case {
    std::int64_t millis;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1, "1970-01-01T00:00:00.001Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {1'719'561'600'500, "2024-06-28T08:00:00.500Z"},
      {253'402'300'799'000, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(datetime_debug_string(utils::time::UtcDateTime(std::chrono::milliseconds(c.millis))), c.text)
        << c.millis;
}

}  // namespace
}  // namespace lx_core::domain::exchanges::entities
