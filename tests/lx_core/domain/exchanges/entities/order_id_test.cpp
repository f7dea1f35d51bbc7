#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/string_generator.hpp>

#include "lx_core/domain/exchanges/entities/order_id.hpp"

namespace {

using namespace lx_core::domain::exchanges::entities;
using X = Exchange;

const boost::uuids::uuid kUuid = boost::uuids::string_generator()("67e55044-10b1-426f-9247-bb680e5fe0c8");

std::uint64_t wall_millis() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Words whose top six bits are the given numbers.
std::function<std::uint32_t()> words(std::vector<std::uint32_t> tops) {
  return [tops = std::move(tops), i = std::size_t{0}]() mutable {
    const std::uint32_t w = (tops.at(i) << 26) | 0x03FFFFFFu;  // low bits must not matter
    ++i;
    return w;
  };
}

TEST(ClientOrderIdConstruct, LayoutWithFixedTimeAndRandom) {
  // 0 -> 'A', 26 -> 'a', 61 -> '9'; 62 and 63 are discarded.
  const auto make = [](Exchange x) {
    return ClientOrderId::construct(kUuid, x, 1700000000123, words({0, 62, 26, 63, 61, 29, 25, 53, 35})).str();
  };
  EXPECT_EQ(make(X::BybitLinear), "0e5fe0c81700000000123Aa9dZ1j");
  EXPECT_EQ(make(X::GateIoLinear), "0e5fe0c81700000000123Aa9dZ1j");
}

TEST(ClientOrderIdConstruct, SameLayoutOnEveryMarket) {
  // 28 characters: what Gate.io takes after the "t-" its connectors add.
  for (std::size_t i = 0; i < kExchangeCount; ++i) {
    const auto x = static_cast<Exchange>(i);
    const std::uint64_t before = wall_millis();
    std::string id = ClientOrderId::construct(kUuid, x).str();
    const std::uint64_t after = wall_millis();

    ASSERT_EQ(id.size(), 28u) << id;
    EXPECT_EQ(id.substr(0, 8), "0e5fe0c8");
    const std::uint64_t millis = std::stoull(id.substr(8, 13));
    EXPECT_LE(before, millis);
    EXPECT_LE(millis, after);
    for (char c : id.substr(21)) EXPECT_TRUE(is_alnum(c)) << id;
  }
}

TEST(ClientOrderIdConstruct, SameUuidAndMillisecondDifferOnlyInRandomTail) {
  const auto a = ClientOrderId::construct(kUuid, X::GmexSpot, 1700000000000, words({1, 2, 3, 4, 5, 6, 7})).str();
  const auto b = ClientOrderId::construct(kUuid, X::GmexSpot, 1700000000000, words({1, 2, 3, 4, 5, 6, 8})).str();
  EXPECT_EQ(a.substr(0, 21), b.substr(0, 21));
  EXPECT_NE(a, b);

  // With the live generator, many identifiers from one UUID do not collide
  // (62^7 tails per millisecond), also across threads.
  std::vector<std::vector<std::string>> per_thread(4);
  std::vector<std::thread> threads;
  for (auto& out : per_thread)
    threads.emplace_back([&out] {
      for (int i = 0; i < 2000; ++i) out.push_back(ClientOrderId::construct(kUuid, X::BybitLinear).str());
    });
  for (auto& t : threads) t.join();
  std::unordered_set<std::string> all;
  for (const auto& v : per_thread) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), 8000u);
}

TEST(ClientOrderIdConstruct, RandomTailUsesWholeAlphabet) {
  std::set<char> seen;
  const auto uuid = boost::uuids::random_generator()();
  for (int i = 0; i < 400; ++i)
    for (char c : ClientOrderId::construct(uuid, X::BybitLinear).str().substr(21)) seen.insert(c);
  EXPECT_EQ(seen.size(), 62u);
}

TEST(ClientOrderIdBuilder, JoinsPrefixSeparatorId) {
  const auto id = ClientOrderIdBuilder<>().id("ID").separator("-sep-").prefix("pre").build();
  EXPECT_EQ(id.str(), "pre-sep-ID");
}

TEST(OrderIds, Construction) {
  EXPECT_EQ(ExchangeOrderId(std::uint64_t{0}).str(), "0");
  EXPECT_EQ(ExchangeOrderId(0).str(), "0");
  EXPECT_EQ(ExchangeOrderId(std::uint64_t{18446744073709551615u}).str(), "18446744073709551615");
  EXPECT_EQ(ExchangeOrderId("0042").str(), "0042");  // texts are kept unchanged
  EXPECT_EQ(ClientOrderId(std::uint64_t{77}).str(), "77");
  EXPECT_EQ(ClientOrderId("").to_string(), "");
  EXPECT_EQ(ClientOrderId(static_cast<const char*>(nullptr)).str(), "");

  const OrderId by_exchange = ExchangeOrderId("42");
  const OrderId by_client = ClientOrderId("42");
  EXPECT_TRUE(by_exchange.is_exchange());
  EXPECT_EQ(by_client.kind(), OrderId::Kind::Client);
  EXPECT_EQ(by_client.client_order_id()->str(), "42");
  EXPECT_EQ(by_client.exchange_order_id(), nullptr);
  EXPECT_NE(by_exchange, by_client);  // same text, different kind of identifier
  EXPECT_EQ(by_exchange, OrderId(ExchangeOrderId(std::uint64_t{42})));
}

TEST(OrderIds, DebugTexts) {
  struct Case {
    std::string debug, pretty, expect, expect_pretty;
  };
  const Case cases[] = {
      {ClientOrderId("abc").debug_string(), ClientOrderId("abc").debug_string(true), "ClientOrderId(\"abc\")",
       "ClientOrderId(\n    \"abc\",\n)"},
      {ClientOrderId("").debug_string(), ClientOrderId("").debug_string(true), "ClientOrderId(\"\")",
       "ClientOrderId(\n    \"\",\n)"},
      {ExchangeOrderId("42").debug_string(), ExchangeOrderId("42").debug_string(true), "ExchangeOrderId(\"42\")",
       "ExchangeOrderId(\n    \"42\",\n)"},
      {OrderId(ExchangeOrderId("42")).debug_string(), OrderId(ExchangeOrderId("42")).debug_string(true),
       "Exchange(ExchangeOrderId(\"42\"))", "Exchange(\n    ExchangeOrderId(\n        \"42\",\n    ),\n)"},
      {OrderId(ClientOrderId("abc")).debug_string(), OrderId(ClientOrderId("abc")).debug_string(true),
       "Client(ClientOrderId(\"abc\"))", "Client(\n    ClientOrderId(\n        \"abc\",\n    ),\n)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.debug, c.expect);
    EXPECT_EQ(c.pretty, c.expect_pretty);
  }
}

TEST(OrderIds, DebugEscapes) {
  const std::pair<std::string, const char*> cases[] = {
      {"a\"b", R"(ClientOrderId("a\"b"))"},
      {"a\\b", R"(ClientOrderId("a\\b"))"},
      {"l1\nl2\r\t", R"(ClientOrderId("l1\nl2\r\t"))"},
      {std::string("nul\0", 4), R"(ClientOrderId("nul\0"))"},
      {"\x01\x1f\x7f", R"(ClientOrderId("\u{1}\u{1f}\u{7f}"))"},
      {"\xc2\x85", R"(ClientOrderId("\u{85}"))"},
      {"caf\xc3\xa9 '", "ClientOrderId(\"caf\xc3\xa9 '\")"},
  };
  for (const auto& [text, expect] : cases) EXPECT_EQ(ClientOrderId(text).debug_string(), expect);
}

}  // namespace
