#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orvane/trader/unsettled_orders.hpp"
#include "testing/log_capture.hpp"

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

std::string text_of(const std::string& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<UnsettledOrder> sorted(std::vector<UnsettledOrder> orders) {
  std::sort(orders.begin(), orders.end(),
            [](const UnsettledOrder& a, const UnsettledOrder& b) { return a.client_order_id < b.client_order_id; });
  return orders;
}

UnsettledOrder numbered(int writer, int i) {
  return {entities::Exchange::BybitLinear, entities::CurrencyPair::from_text("BTC/USDT").value(),
          "w" + std::to_string(writer) + "-" + std::to_string(1000 + i), "e" + std::to_string(i), 0.01, std::nullopt};
}

constexpr int kPerWriter = 60;

// One writer's turn: it keeps its orders one by one in a store of its own,
// settles every third and tells an end of every third after it.
void write_orders(const std::string& file, int writer) {
  UnsettledOrders store(file);
  const UnsettledOrders::Owner owner(std::make_shared<std::atomic<bool>>(false));
  for (int i = 0; i < kPerWriter; ++i) {
    const auto o = numbered(writer, i);
    store.keep(owner, o);
    if (i % 3 == 1) store.told_end(o.client_order_id, 0.005);
    if (i % 3 == 0 && i > 0) store.settle(numbered(writer, i - 3).client_order_id);
  }
}

// What the writers leave: all but the settled ones, with the ends told.
std::vector<UnsettledOrder> left_by(int writers) {
  std::vector<UnsettledOrder> out;
  for (int w = 0; w < writers; ++w)
    for (int i = 0; i < kPerWriter; ++i) {
      if (i % 3 == 0 && i + 3 < kPerWriter) continue;
      auto o = numbered(w, i);
      if (i % 3 == 1) o.end_filled = 0.005;
      out.push_back(o);
    }
  return sorted(out);
}

// Writers on one file, each with a store of its own (other processes, or
// other stores in this one), interleave their changes: the file ends with
// every order any of them kept and did not settle, readable by its owner
// only, and goes (with its lock file) once a later run settles them all.
TEST(UnsettledOrders, WritersOnOneFileKeepEveryOrderAnyOfThemLeft) {
  for (const bool processes : {true, false}) {
    SCOPED_TRACE(processes ? "processes" : "threads");
    const std::string file = ::testing::TempDir() + "unsettled-writers.json.unsettled.json";
    std::filesystem::remove(file);
    constexpr int kWriters = 3;
    if (processes) {
      std::vector<pid_t> children;
      for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
          write_orders(file, w);
          ::_exit(0);
        }
        children.push_back(pid);
      }
      for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      }
    } else {
      std::vector<std::thread> threads;
      for (int w = 0; w < kWriters; ++w) threads.emplace_back(write_orders, file, w);
      for (auto& t : threads) t.join();
    }
    const auto read = parse_unsettled(text_of(file));
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(sorted(*read), left_by(kWriters));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
    EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));

    UnsettledOrders next(file);
    const UnsettledOrders::Owner owner(std::make_shared<std::atomic<bool>>(false));
    const auto adopted = next.adopt(owner);
    EXPECT_EQ(sorted(adopted), left_by(kWriters));
    for (const auto& o : adopted) next.settle(o.client_order_id);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(file + ".lock"));
  }
}

// An order one process settles leaves the file without taking what another
// kept meanwhile, and is not brought back by the process that first kept
// it; a store reads the file afresh for each trader it hands orders to.
TEST(UnsettledOrders, WhatAnotherProcessSettledStaysSettledAndWhatItKeptIsFound) {
  const std::string file = ::testing::TempDir() + "unsettled-two.json.unsettled.json";
  std::filesystem::remove(file);
  const auto orders = sample();
  UnsettledOrders first(file), second(file);
  auto first_stopped = std::make_shared<std::atomic<bool>>(false);
  first.keep(UnsettledOrders::Owner(first_stopped), orders[0]);
  EXPECT_EQ(second.adopt(std::make_shared<std::atomic<bool>>(true)), std::vector<UnsettledOrder>{orders[0]});
  first.keep(UnsettledOrders::Owner(first_stopped), orders[1]);
  second.settle(orders[0].client_order_id);
  EXPECT_EQ(parse_unsettled(text_of(file)).value(), std::vector<UnsettledOrder>{orders[1]});

  first_stopped->store(true);
  EXPECT_EQ(first.adopt(std::make_shared<std::atomic<bool>>(false)), std::vector<UnsettledOrder>{orders[1]});
  EXPECT_EQ(first.list(), std::vector<UnsettledOrder>{orders[1]});
  first.settle(orders[1].client_order_id);
  EXPECT_FALSE(std::filesystem::exists(file));
}

// A file that does not read is told once, whatever the number of traders
// that look; the next write sets it aside and starts a new file.
TEST(UnsettledOrders, AFileThatDoesNotReadIsToldOnceAndSetAsideByTheNextWrite) {
  const std::string file = ::testing::TempDir() + "unsettled-damaged.json.unsettled.json";
  std::filesystem::remove(file + ".damaged");
  { std::ofstream(file) << R"([{"market":"bybit_linear","pair":7)"; }
  testing_support::LogCapture cap;
  UnsettledOrders store(file);
  const UnsettledOrders::Owner owner(std::make_shared<std::atomic<bool>>(false));
  EXPECT_TRUE(store.adopt(owner).empty());
  EXPECT_TRUE(store.adopt(owner).empty());
  store.keep(owner, sample()[0]);
  std::vector<std::string> warned;
  for (const auto& r : cap.records())
    if (r.level == lx_core::log::Level::Warn) warned.push_back(r.message);
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_NE(warned[0].find(file + ", do not read"), std::string::npos) << warned[0];
  EXPECT_NE(warned[1].find("set aside as " + file + ".damaged"), std::string::npos) << warned[1];
  EXPECT_EQ(text_of(file + ".damaged"), R"([{"market":"bybit_linear","pair":7)");
  EXPECT_EQ(parse_unsettled(text_of(file)).value(), std::vector<UnsettledOrder>{sample()[0]});
  store.settle(sample()[0].client_order_id);
  std::filesystem::remove(file + ".damaged");
}

}  // namespace
}  // namespace orvane::trader::exchange_trader
