#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "lx_core/cache/cache.hpp"
#include "lx_core/domain/exchanges/entities/symbol_info_cache.hpp"
#include "lx_core/domain/exchanges/entities/unified.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/serde/read.hpp"
#include "testing/log_capture.hpp"

namespace {

using namespace lx_core::domain::exchanges::entities;
using namespace std::chrono;

constexpr double kMax = std::numeric_limits<double>::max();

UnifiedSymbolInfo spot() {
  return UnifiedSymbolInfo{CurrencyPair("BTC", "USDT"), 5, 2, std::nullopt, Exchange::BinanceSpot, 0.01, kMax,
                           1e-5, 9000000.0, 5.0, std::nullopt};
}
UnifiedSymbolInfo option() {
  UnifiedSymbolInfo s = spot();
  s.exchange = Exchange::OkxOption;
  s.option_info = UnifiedOptionInfo{60000.0, "USDT", OptionType::Call,
                                    DateTimeUtc(sys_days(year(2024) / 6 / 28) + hours(8) + milliseconds(250))};
  s.quanto_multiplier = 0.01;
  return s;
}

TEST(SymbolInfoJson, WritesCompactSnakeCaseInDeclaredOrder) {
  EXPECT_EQ(to_json(spot()),
            "{\"symbol\":\"BTC/USDT\",\"quantity_precision\":5,\"price_precision\":2,\"option_info\":null,"
            "\"exchange\":\"binance_spot\",\"tick_size\":0.01,\"max_qty\":1.7976931348623157e308,"
            "\"min_qty\":0.00001,\"max_amount\":9000000.0,\"min_amount\":5.0,\"quanto_multiplier\":null}");
  const std::string opt = to_json(option());
  EXPECT_NE(opt.find("\"option_info\":{\"price\":60000.0,\"settle_coin\":\"USDT\",\"option_type\":\"Call\","
                     "\"delivery_time\":\"2024-06-28T08:00:00.250Z\"},\"exchange\":\"okx_option\""),
            std::string::npos)
      << opt;
  EXPECT_NE(opt.find("\"quanto_multiplier\":0.01}"), std::string::npos) << opt;
}

TEST(SymbolInfoJson, RoundTrips) {
  UnifiedSymbolInfo contract = spot();
  contract.exchange = Exchange::BybitLinear;
  contract.quanto_multiplier = 100.0;
  for (const auto& info : {spot(), contract, option()}) {
    auto back = symbol_info_from_json(to_json(info));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back.value(), info) << to_json(info);
  }
  // The array form of the eleven values reads the same record.
  auto arr = symbol_info_from_json(
      "[\"BTC-USDT\",5,2,null,\"BINANCE_SPOT\",0.01,1.7976931348623157e308,1e-5,9000000,5,null]");
  ASSERT_TRUE(arr) << arr.error().to_string();
  EXPECT_EQ(arr.value(), spot());

  SymbolInfoMap map{{"BTCUSDT", spot()}, {"BTC-USDT-240628-60000-C", option()}};
  auto map_back = symbol_info_map_from_json(symbol_info_map_to_json(map));
  ASSERT_TRUE(map_back);
  EXPECT_EQ(map_back.value(), map);
}

TEST(SymbolInfoJson, NonFiniteNumbersWriteNull) {
  UnifiedSymbolInfo s = spot();
  s.quanto_multiplier = std::nan("");
  auto back = symbol_info_from_json(to_json(s));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->quanto_multiplier.has_value());

  s.tick_size = std::numeric_limits<double>::infinity();
  const std::string text = to_json(s);
  EXPECT_NE(text.find("\"tick_size\":null"), std::string::npos);
  auto refused = symbol_info_from_json(text);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "invalid type: null, expected f64");
}

TEST(SymbolInfoJson, LenientReading) {
  const std::string base =
      "\"quantity_precision\":0,\"price_precision\":255,\"exchange\":\"okx_spot\",\"tick_size\":1,"
      "\"max_qty\":1e3,\"min_qty\":0.5,\"max_amount\":10";
  // Unknown keys of any value are skipped; optional keys may be missing.
  auto r = symbol_info_from_json("{\"extra\":{\"a\":[1,{\"b\":null}]},\"symbol\":\"ETH_USDC\"," + base +
                                 ",\"tickSize\":\"x\",\"min_amount\":2}");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->symbol, CurrencyPair("ETH", "USDC"));
  EXPECT_EQ(r->price_precision, 255);
  EXPECT_EQ(r->max_qty, 1000.0);
  EXPECT_FALSE(r->option_info.has_value());
  EXPECT_FALSE(r->quanto_multiplier.has_value());
  EXPECT_EQ(to_json(*r).substr(0, 20), "{\"symbol\":\"ETH/USDC\"");

  // Option types in any accepted spelling, and an offset converted to UTC.
  for (const char* type : {"\"CALL\"", "\"c\"", "{\"Call\":null}"}) {
    auto o = lx_core::serde::from_str<UnifiedOptionInfo>(
        std::string("{\"price\":1,\"settle_coin\":\"BTC\",\"option_type\":") + type +
        ",\"delivery_time\":\"2024-06-28T16:00:00+08:00\"}");
    ASSERT_TRUE(o) << type << ": " << o.error().to_string();
    EXPECT_EQ(o->option_type, OptionType::Call);
    EXPECT_EQ(format_rfc3339(o->delivery_time), "2024-06-28T08:00:00Z");
  }
}

struct Refusal {
  const char* json;
  const char* message;
};

TEST(SymbolInfoJson, Refusals) {
  const std::string tail =
      "\"exchange\":\"okx_spot\",\"tick_size\":1,\"max_qty\":1,\"min_qty\":1,\"max_amount\":1,\"min_amount\":1}";
  auto with_precision = [&](const std::string& p) {
    return "{\"symbol\":\"BTC/USDT\",\"quantity_precision\":" + p + ",\"price_precision\":1," + tail;
  };
  const std::string wp256 = with_precision("256"), wpneg = with_precision("-1"), wpfrac = with_precision("2.5");
  const std::string camel =
      "{\"symbol\":\"BTC/USDT\",\"quantityPrecision\":1,\"quantity_precision\":1,\"price_precision\":1,"
      "\"exchange\":\"okx_spot\",\"tickSize\":1,\"max_qty\":1,\"min_qty\":1,\"max_amount\":1,\"min_amount\":1}";
  const std::string no_min_amount =
      "{\"symbol\":\"BTC/USDT\",\"quantity_precision\":1,\"price_precision\":1,\"exchange\":\"okx_spot\","
      "\"tick_size\":1,\"max_qty\":1,\"min_qty\":1,\"max_amount\":1}";
  const std::string twice = with_precision("1").insert(1, "\"price_precision\":2,");
  const std::string string_qty = "{\"symbol\":\"BTC/USDT\",\"quantity_precision\":1,\"price_precision\":1," +
                                 std::string("\"exchange\":\"okx_spot\",\"tick_size\":\"0.1\"}");
  const std::string bad_pair = "{\"symbol\":\"BTCUSDT\"}";
  const std::string num_pair = "{\"symbol\":5}";
  const Refusal cases[] = {
      {wp256.c_str(), "invalid value: integer `256`, expected u8"},
      {wpneg.c_str(), "invalid value: integer `-1`, expected u8"},
      {wpfrac.c_str(), "invalid type: floating point `2.5`, expected u8"},
      {camel.c_str(), "missing field `tick_size`"},
      {no_min_amount.c_str(), "missing field `min_amount`"},
      {twice.c_str(), "duplicate field `price_precision`"},
      {string_qty.c_str(), "invalid type: string \"0.1\", expected f64"},
      {bad_pair.c_str(), "invalid value: string \"BTCUSDT\", expected symbol such as BTC/USD or BTC-USD or BTC_USD"},
      {num_pair.c_str(), "invalid type: integer `5`, expected string for CurrencyPair"},
      {"[\"BTC/USDT\",1,1,null,\"okx_spot\",1,1,1,1,1]",
       "invalid length 10, expected struct UnifiedSymbolInfo with 11 elements"},
      {"\"BTC/USDT\"", "invalid type: string \"BTC/USDT\", expected struct UnifiedSymbolInfo"},
  };
  for (const auto& c : cases) {
    auto r = symbol_info_from_json(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message, c.message) << c.json;
    EXPECT_TRUE(r.error().has_position()) << c.json;
  }

  const Refusal option_cases[] = {
      {"{\"price\":1,\"settle_coin\":\"BTC\",\"option_type\":\"Calls\",\"delivery_time\":\"2024-06-28T08:00:00Z\"}",
       "unknown variant `Calls`, expected one of `P`, `PUT`, `Put`, `p`, `put`, `C`, `CALL`, `Call`, `c`, `call`"},
      {"[1,\"BTC\",\"P\"]", "invalid length 3, expected struct UnifiedOptionInfo with 4 elements"},
      {"5", "invalid type: integer `5`, expected struct UnifiedOptionInfo"},
      {"{\"price\":1,\"settle_coin\":\"BTC\",\"option_type\":\"P\",\"delivery_time\":\"2024-02-30T08:00:00Z\"}",
       "input is out of range"},
      {"{\"price\":1,\"settle_coin\":\"BTC\",\"option_type\":\"P\",\"delivery_time\":\"2024-06-28\"}",
       "premature end of input"},
      {"{\"price\":1,\"settle_coin\":\"BTC\",\"option_type\":\"P\"}", "missing field `delivery_time`"},
  };
  for (const auto& c : option_cases) {
    auto r = lx_core::serde::from_str<UnifiedOptionInfo>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message, c.message) << c.json;
  }
  auto calls = lx_core::serde::from_str<OptionType>("\"CALLS\"");
  ASSERT_FALSE(calls);
}

TEST(SymbolInfoJson, Rfc3339Forms) {
  const DateTimeUtc t = DateTimeUtc(sys_days(year(2024) / 6 / 28) + hours(8));
  EXPECT_EQ(format_rfc3339(t), "2024-06-28T08:00:00Z");
  EXPECT_EQ(format_rfc3339(t + microseconds(5)), "2024-06-28T08:00:00.000005Z");
  EXPECT_EQ(format_rfc3339(t + nanoseconds(7)), "2024-06-28T08:00:00.000000007Z");
  EXPECT_EQ(format_rfc3339(DateTimeUtc(sys_days(year(1969) / 12 / 31) + hours(23) + milliseconds(59999 + 3540000))),
            "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(parse_rfc3339("2024-06-28t08:00:00.1234567891z").value(), t + nanoseconds(123456789));
  EXPECT_EQ(parse_rfc3339("2024-06-28T00:30:00-01:00").value(), DateTimeUtc(sys_days(year(2024) / 6 / 28) + minutes(90)));
  EXPECT_EQ(parse_rfc3339("2024-06-28T08:00:00Zx").error().message(), "trailing input");
  EXPECT_EQ(parse_rfc3339("2024-06-28X08:00:00Z").error().message(), "input contains invalid characters");
  EXPECT_EQ(parse_rfc3339("9999-12-31T23:59:59Z").error().message(), "input is out of range");
}

TEST(SymbolInfoDebug, ShowsEveryField) {
  EXPECT_EQ(lx_core::fmt::debug_string(option()),
            "UnifiedSymbolInfo { symbol: CurrencyPair { base: \"BTC\", quote: \"USDT\" }, quantity_precision: 5, "
            "price_precision: 2, option_info: Some(UnifiedOptionInfo { price: 60000.0, settle_coin: \"USDT\", "
            "option_type: Call, delivery_time: 2024-06-28T08:00:00.250Z }), exchange: OkxOption, tick_size: 0.01, "
            "max_qty: 1.7976931348623157e308, min_qty: 1e-5, max_amount: 9000000.0, min_amount: 5.0, "
            "quanto_multiplier: Some(0.01) }");
}

TEST(SymbolInfoCache, UnreadableEntryIsAMiss) {
  lx_core::cache::InMemoryCache<std::string, std::string> cache(16);
  auto empty = load_cached_symbol_info(cache, "okx_spot");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());

  const SymbolInfoMap map{{"BTCUSDT", spot()}};
  ASSERT_TRUE(store_symbol_info(cache, "okx_spot", map));
  auto hit = load_cached_symbol_info(cache, "okx_spot");
  ASSERT_TRUE(hit && hit->has_value());
  EXPECT_EQ(**hit, map);

  ASSERT_TRUE(cache.insert("okx_spot", "{\"BTCUSDT\":{\"symbol\":\"BTC/USDT\"}}"));
  testing_support::LogCapture logs;
  auto miss = load_cached_symbol_info(cache, "okx_spot");
  ASSERT_TRUE(miss);
  EXPECT_FALSE(miss->has_value());
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, lx_core::log::Level::Warn);
  EXPECT_NE(records[0].message.find("missing field `quantity_precision`"), std::string::npos);
}

}  // namespace
