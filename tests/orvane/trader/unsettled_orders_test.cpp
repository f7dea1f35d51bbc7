#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "orvane/trader/unsettled_orders.hpp"

namespace orvane::trader::exchange_trader {
namespace {

namespace entities = lx_core::domain::exchanges::entities;

std::vector<UnsettledOrder> sample() {
  UnsettledOrder a{entities::Exchange::BybitLinear, entities::CurrencyPair::from_text("BTC/USDT").value(), "cid-1",
                   "9f1c", 0.01, 0.0};
  UnsettledOrder b{entities::Exchange::BinanceLinear, entities::CurrencyPair::from_text("ETH/USDT").value(), "cid-2",
                   "", 1.5, std::nullopt};
  return {a, b};
}

TEST(UnsettledOrders, TheTextReadsBackAndBadTextIsRefusedWithItsReason) {
  ASSERT_EQ(parse_unsettled(unsettled_text(sample())).value(), sample());
  ASSERT_TRUE(parse_unsettled("[]").value().empty());
  const std::string good = R"({"market":"bybit_linear","pair":"BTC/USDT","client_order_id":"c","exchange_order_id":"e","size":1)";
  struct Case {
    std::string text;
    std::string says;
  };
  const std::vector<Case> cases{
      {"{", "not JSON"},
      {"{}", "not a list"},
      {"[1]", "entry 1: not an object"},
      {"[" + good + R"(,"market":"nowhere"}])", "unknown market"},
      {"[" + good + R"(,"market":7}])", "\"market\" is not a text"},
      {"[" + good + R"(,"pair":"BTCUSDT"}])", "the pair does not read"},
      {"[" + good + R"(,"client_order_id":""}])", "\"client_order_id\" is empty"},
      {"[" + good + R"(,"client_order_id":")" + std::string(300, 'x') + R"("}])", "too long"},
      {"[" + good + R"(,"size":-1}])", "not a finite quantity"},
      {"[" + good + R"(,"size":"1"}])", "\"size\" is not a number"},
      {"[" + good + R"(,"end_filled":true}])", "\"end_filled\" is not a number"},
      {"[" + good + "}," + good + R"(,"size":null}])", "entry 2: \"size\""},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_unsettled(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_NE(parsed.error().to_string().find(c.says), std::string::npos) << c.text << " -> " << parsed.error().to_string();
  }
  std::string many = "[";
  for (std::size_t i = 0; i <= kMaxUnsettled; ++i) many += (i ? "," : "") + good + "}";
  EXPECT_FALSE(parse_unsettled(many + "]"));
}

// Cut, spliced and byte-flipped texts never crash the reader: each reads or
// is refused.
TEST(UnsettledOrders, DamagedTextIsReadOrRefusedNeverACrash) {
  const std::string text = unsettled_text(sample());
  std::mt19937_64 rng(20260101);
  for (int round = 0; round < 4000; ++round) {
    std::string t = text;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !t.empty(); ++e) {
      const std::size_t at = rng() % t.size();
      switch (rng() % 3) {
        case 0:
          t[at] = static_cast<char>(rng() % 256);
          break;
        case 1:
          t.erase(at, 1 + rng() % 8);
          break;
        default:
          t.insert(at, t.substr(rng() % t.size(), rng() % 16));
      }
    }
    const auto parsed = parse_unsettled(t);
    if (!parsed) continue;
    for (const auto& o : *parsed) EXPECT_FALSE(o.client_order_id.empty());
  }
}

// The store keeps what a run could not settle in the file beside the keys
// file, hands it to the next trader once the keeping one's run has stopped,
// and removes the file once all is settled.
TEST(UnsettledOrders, TheFileHoldsWhatIsUnsettledUntilTheNextRunSettlesIt) {
  const std::string keys = ::testing::TempDir() + "unsettled-store-keys.json";
  const std::string file = keys + ".unsettled.json";
  std::filesystem::remove(file);
  auto store = UnsettledOrders::beside(keys);
  ASSERT_EQ(store, UnsettledOrders::beside(keys));
  EXPECT_EQ(std::filesystem::absolute(store->file()), std::filesystem::absolute(file));

  auto first_stopped = std::make_shared<std::atomic<bool>>(false);
  const UnsettledOrders::Owner first(first_stopped);
  for (const auto& o : sample()) store->keep(first, o);
  store->told_end("cid-2", 0.5);
  auto expected = sample();
  expected[1].end_filled = 0.5;
  std::ifstream in(file);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(parse_unsettled(written).value(), expected);
  // A store read from the file alone (another process) finds them.
  UnsettledOrders other(file);
  EXPECT_EQ(other.adopt(std::make_shared<std::atomic<bool>>(false)), expected);

  // Not while the first run goes on; then the next trader's.
  auto next_stopped = std::make_shared<std::atomic<bool>>(false);
  const UnsettledOrders::Owner next(next_stopped);
  EXPECT_TRUE(store->adopt(next).empty());
  first_stopped->store(true);
  EXPECT_EQ(store->adopt(next), expected);
  EXPECT_TRUE(store->adopt(first).empty());

  store->settle("cid-1");
  EXPECT_TRUE(std::filesystem::exists(file));
  store->settle("cid-2");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(store->list().empty());
}

}  // namespace
}  // namespace orvane::trader::exchange_trader
