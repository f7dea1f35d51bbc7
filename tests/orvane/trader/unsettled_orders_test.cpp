#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <tuple>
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
  auto owned = sample();
  owned[0].owner = "0123456789abcdef";
  ASSERT_EQ(parse_unsettled(unsettled_text(owned)).value(), owned);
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
      {"[" + good + R"(,"owner":"../keys"}])", "\"owner\" is not an owner id"},
      {"[" + good + R"(,"owner":""}])", "\"owner\" is not an owner id"},
      {"[" + good + R"(,"owner":7}])", "\"owner\" is not an owner id"},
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

std::string text_of(const std::string& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The orders in the file as they were kept, whoever follows them.
std::vector<UnsettledOrder> in_file(const std::string& file) {
  auto read = parse_unsettled(text_of(file));
  EXPECT_TRUE(read) << read.error().to_string();
  if (!read) return {};
  for (auto& o : *read) o.owner.clear();
  return *read;
}

// The owner of each order in the file, in its order.
std::vector<std::string> owners_in(const std::string& file) {
  auto read = parse_unsettled(text_of(file));
  EXPECT_TRUE(read) << read.error().to_string();
  std::vector<std::string> out;
  if (read)
    for (const auto& o : *read) out.push_back(o.owner);
  return out;
}

std::vector<UnsettledOrder> sorted(std::vector<UnsettledOrder> orders) {
  std::sort(orders.begin(), orders.end(), [](const UnsettledOrder& a, const UnsettledOrder& b) {
    return std::tie(a.client_order_id, a.exchange) < std::tie(b.client_order_id, b.exchange);
  });
  return orders;
}

// Generous bounds: the writer runs on a thread of its own, and the machine
// may be busy.
constexpr auto kWritten = std::chrono::seconds(60);

bool eventually(const std::function<bool()>& holds) {
  const auto until = std::chrono::steady_clock::now() + kWritten;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::vector<std::string> warnings(const testing_support::LogCapture& cap, const std::string& containing) {
  std::vector<std::string> out;
  for (const auto& r : cap.records())
    if (r.level == lx_core::log::Level::Warn && r.message.find(containing) != std::string::npos)
      out.push_back(r.message);
  return out;
}

// Whether a record below a warning says `containing`: a fault met again.
bool repeated(const testing_support::LogCapture& cap, const std::string& containing) {
  for (const auto& r : cap.records())
    if (r.level == lx_core::log::Level::Debug && r.message.find(containing) != std::string::npos) return true;
  return false;
}

UnsettledOrders::Owner fresh_owner(bool stopped = false) { return std::make_shared<std::atomic<bool>>(stopped); }

// The store keeps what a run could not settle in the file beside the keys
// file, hands it to the next trader once the keeping one's run has stopped,
// and removes the file once all is settled. One id on two markets is two
// orders throughout.
TEST(UnsettledOrders, TheFileHoldsWhatIsUnsettledUntilTheNextRunSettlesIt) {
  const std::string keys = ::testing::TempDir() + "unsettled-store-keys.json";
  const std::string file = keys + ".unsettled.json";
  std::filesystem::remove(file);
  auto store = UnsettledOrders::beside(keys);
  ASSERT_EQ(store, UnsettledOrders::beside(keys));
  EXPECT_EQ(std::filesystem::absolute(store->file()), std::filesystem::absolute(file));

  auto first_stopped = std::make_shared<std::atomic<bool>>(false);
  const UnsettledOrders::Owner first(first_stopped);
  auto twin = sample()[1];
  twin.exchange = entities::Exchange::BybitLinear;  // cid-2 on a second market
  for (const auto& o : sample()) store->keep(first, o);
  store->keep(first, twin);
  store->told_end(entities::Exchange::BinanceLinear, "cid-2", 0.5);
  auto expected = sample();
  expected[1].end_filled = 0.5;
  expected.push_back(twin);
  ASSERT_TRUE(store->flush(kWritten));
  ASSERT_EQ(in_file(file), expected);
  // The going run's orders are this process's: a store read from the file
  // alone (another process) takes none over.
  EXPECT_EQ(owners_in(file), std::vector<std::string>(3, store->owner_id()));
  UnsettledOrders other(file);
  EXPECT_TRUE(other.adopt(fresh_owner()).empty());

  // Not while the first run goes on; then the next trader's, and, once the
  // stopped run's orders are no one's, another process's too.
  auto next_stopped = std::make_shared<std::atomic<bool>>(false);
  const UnsettledOrders::Owner next(next_stopped);
  EXPECT_TRUE(store->adopt(next).empty());
  first_stopped->store(true);
  store->mark_run(first);
  ASSERT_TRUE(store->flush(kWritten));
  EXPECT_EQ(owners_in(file), std::vector<std::string>(3));
  EXPECT_EQ(other.adopt(fresh_owner(true)), expected);
  EXPECT_EQ(store->adopt(next), expected);
  EXPECT_TRUE(store->adopt(first).empty());

  store->settle(entities::Exchange::BinanceLinear, "cid-2");
  ASSERT_TRUE(store->flush(kWritten));
  EXPECT_EQ(in_file(file), (std::vector<UnsettledOrder>{expected[0], twin}));
  store->settle(expected[0].exchange, "cid-1");
  store->settle(entities::Exchange::BybitLinear, "cid-2");
  ASSERT_TRUE(store->flush(kWritten));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(store->list().empty());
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
  const UnsettledOrders::Owner owner(fresh_owner());
  for (int i = 0; i < kPerWriter; ++i) {
    const auto o = numbered(writer, i);
    store.keep(owner, o);
    if (i % 3 == 1) store.told_end(o.exchange, o.client_order_id, 0.005);
    if (i % 3 == 0 && i > 0) store.settle(o.exchange, numbered(writer, i - 3).client_order_id);
    // Now and then the change is written before the next is made.
    if (i % 7 == 0) {
      EXPECT_TRUE(store.flush(kWritten));
    }
  }
  EXPECT_TRUE(store.flush(kWritten));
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

// This test program run anew in a process of its own for the disabled test
// `name`, with `env` added to the environment (and its output on `out`
// where given): a child that only forked would start a store's thread in a
// copy of a process with threads running. Its pid, or -1.
pid_t run_apart(const std::string& name, std::vector<std::string> env, int out = -1) {
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", filter = "--gtest_filter=UnsettledOrders.DISABLED_" + name,
              disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (out >= 0) ::dup2(out, STDOUT_FILENO);
    ::execve(self.c_str(), argv, envp.data());
    ::_exit(127);
  }
  return pid;
}

// The writer of a process of its own for the test below.
TEST(UnsettledOrders, DISABLED_OneWriter) {
  const char* file = std::getenv("UNSETTLED_WRITER_FILE");
  const char* writer = std::getenv("UNSETTLED_WRITER");
  if (file == nullptr || writer == nullptr) GTEST_SKIP() << "run by WritersOnOneFileKeepEveryOrderAnyOfThemLeft";
  write_orders(file, std::atoi(writer));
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
      // Each writer is this test program run anew (run_apart).
      std::vector<pid_t> children;
      for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = run_apart("OneWriter", {"UNSETTLED_WRITER_FILE=" + file, "UNSETTLED_WRITER=" + std::to_string(w)});
        ASSERT_GE(pid, 0);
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
    EXPECT_EQ(sorted(in_file(file)), left_by(kWriters));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
    EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));

    UnsettledOrders next(file);
    const auto adopted = next.adopt(fresh_owner());
    EXPECT_EQ(sorted(adopted), left_by(kWriters));
    for (const auto& o : adopted) next.settle(o.exchange, o.client_order_id);
    ASSERT_TRUE(next.flush(kWritten));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(file + ".lock"));
  }
}

// The going run of a process of its own, for the test below: it keeps the
// sample orders, says so once they are written, and waits to be killed.
TEST(UnsettledOrders, DISABLED_GoingRun) {
  const char* file = std::getenv("UNSETTLED_RUN_FILE");
  if (file == nullptr) GTEST_SKIP() << "run by AGoingRunsOrdersAreItsProcesssUntilItEnds";
  UnsettledOrders store(file);
  const UnsettledOrders::Owner going(fresh_owner());
  for (const auto& o : sample()) store.keep(going, o);
  ASSERT_TRUE(store.flush(kWritten));
  std::printf("written\n");
  std::fflush(stdout);
  ::pause();
}

// A going run's orders are its process's while the process lives: another
// store neither takes them over nor settles or changes them, whatever its
// own record says. Once the process is killed they are anyone's: adopted
// by the next store, which writes them as its own, and the killed
// process's owner file is removed.
TEST(UnsettledOrders, AGoingRunsOrdersAreItsProcesssUntilItEnds) {
  const std::string file = ::testing::TempDir() + "unsettled-going.json.unsettled.json";
  std::filesystem::remove(file);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = run_apart("GoingRun", {"UNSETTLED_RUN_FILE=" + file}, out[1]);
  ASSERT_GE(pid, 0);
  ::close(out[1]);
  std::string said;
  char c;
  while (said.find("written\n") == std::string::npos && ::read(out[0], &c, 1) == 1) said += c;
  ASSERT_NE(said.find("written\n"), std::string::npos) << said;
  const auto owners = owners_in(file);
  ASSERT_EQ(owners.size(), 2u);
  EXPECT_FALSE(owners[0].empty());
  EXPECT_EQ(owners[0], owners[1]);
  const std::string owner_file = file + ".owner-" + owners[0];
  EXPECT_TRUE(std::filesystem::exists(owner_file));

  {
    UnsettledOrders other(file);
    EXPECT_TRUE(other.adopt(fresh_owner()).empty());
    // A record of its own of the same orders (an earlier run's) changes
    // nothing of the going run's.
    other.keep(fresh_owner(true), sample()[0]);
    other.told_end(sample()[0].exchange, sample()[0].client_order_id, 0.5);
    other.settle(sample()[1].exchange, sample()[1].client_order_id);
    ASSERT_TRUE(other.flush(kWritten));
    EXPECT_EQ(in_file(file), sample());
    EXPECT_EQ(owners_in(file), owners);
  }

  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(out[0]);
  UnsettledOrders next(file);
  const UnsettledOrders::Owner following(fresh_owner());
  EXPECT_EQ(next.adopt(following), sample());
  ASSERT_TRUE(next.flush(kWritten));
  EXPECT_EQ(in_file(file), sample());
  EXPECT_EQ(owners_in(file), std::vector<std::string>(2, next.owner_id()));
  EXPECT_FALSE(std::filesystem::exists(owner_file));
  for (const auto& o : sample()) next.settle(o.exchange, o.client_order_id);
  ASSERT_TRUE(next.flush(kWritten));
  EXPECT_FALSE(std::filesystem::exists(file));
}

// A burst of keeps, however large, is written in two passes at most (the
// one it woke, and one for the rest), never one each.
TEST(UnsettledOrders, ABurstOfKeepsCostsOneWriteOrTwo) {
  const std::string file = ::testing::TempDir() + "unsettled-burst.json.unsettled.json";
  std::filesystem::remove(file);
  std::atomic<int> writes{0};
  std::promise<void> kept;
  std::shared_future<void> all_kept = kept.get_future().share();
  UnsettledFileIo io;
  io.read = [&](const std::string& f, std::optional<std::string>& text) {
    all_kept.wait();
    return read_unsettled_file(f, text);
  };
  io.write = [&](const std::string& f, const std::string& text) {
    ++writes;
    return write_unsettled_file(f, text);
  };
  UnsettledOrders store(file, io);
  const UnsettledOrders::Owner going(fresh_owner());
  std::vector<UnsettledOrder> burst;
  for (int i = 0; i < 500; ++i) {
    burst.push_back(numbered(0, i));
    store.keep(going, burst.back());
  }
  kept.set_value();
  ASSERT_TRUE(store.flush(kWritten));
  EXPECT_LE(writes.load(), 2);
  EXPECT_EQ(in_file(file), burst);
  for (const auto& o : burst) store.settle(o.exchange, o.client_order_id);
  ASSERT_TRUE(store.flush(kWritten));
  EXPECT_FALSE(std::filesystem::exists(file));
}

// An order one process settles leaves the file without taking what another
// kept meanwhile, and is not brought back by the process that first kept
// it; a store reads the file afresh for each trader it hands orders to.
TEST(UnsettledOrders, WhatAnotherProcessSettledStaysSettledAndWhatItKeptIsFound) {
  const std::string file = ::testing::TempDir() + "unsettled-two.json.unsettled.json";
  std::filesystem::remove(file);
  const auto orders = sample();
  UnsettledOrders first(file), second(file);
  // Kept by a stopped run: anyone's.
  auto first_stopped = std::make_shared<std::atomic<bool>>(true);
  first.keep(UnsettledOrders::Owner(first_stopped), orders[0]);
  ASSERT_TRUE(first.flush(kWritten));
  EXPECT_EQ(second.adopt(fresh_owner(true)), std::vector<UnsettledOrder>{orders[0]});
  first.keep(UnsettledOrders::Owner(first_stopped), orders[1]);
  ASSERT_TRUE(first.flush(kWritten));
  second.settle(orders[0].exchange, orders[0].client_order_id);
  ASSERT_TRUE(second.flush(kWritten));
  EXPECT_EQ(in_file(file), std::vector<UnsettledOrder>{orders[1]});

  EXPECT_EQ(first.adopt(fresh_owner()), std::vector<UnsettledOrder>{orders[1]});
  EXPECT_EQ(first.list(), std::vector<UnsettledOrder>{orders[1]});
  first.settle(orders[1].exchange, orders[1].client_order_id);
  ASSERT_TRUE(first.flush(kWritten));
  EXPECT_FALSE(std::filesystem::exists(file));
}

// Another process holds the lock and does not let go (stopped): every call
// returns at once, the store's trader finds what it kept, and one warning
// names the lock file; once it is let go the file gets every change, and a
// second warning says so.
TEST(UnsettledOrders, ALockHeldElsewhereStopsNoCallAndTheChangesFollowWhenItIsLetGo) {
  const std::string file = ::testing::TempDir() + "unsettled-held.json.unsettled.json";
  const std::string lock_file = file + ".lock";
  std::filesystem::remove(file);
  const auto orders = sample();
  {
    UnsettledOrders before(file);
    before.keep(fresh_owner(), orders[0]);
    ASSERT_TRUE(before.flush(kWritten));
  }
  // A lock of its own open file is another holder's to this store.
  const int held = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  testing_support::LogCapture cap;
  UnsettledFileIo io;
  io.lock_warn_after = std::chrono::milliseconds(50);
  UnsettledOrders store(file, io);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto calls = std::async(std::launch::async, [&] {
    EXPECT_EQ(store.adopt(fresh_owner(true)), std::vector<UnsettledOrder>{orders[0]});
    store.keep(stopped, orders[1]);
    store.told_end(orders[1].exchange, orders[1].client_order_id, 0.25);
    store.settle(orders[0].exchange, orders[0].client_order_id);
    EXPECT_FALSE(store.flush(std::chrono::milliseconds(100)));
    // A trader of this process finds what is not written yet.
    stopped->store(true);
    auto expected = orders[1];
    expected.end_filled = 0.25;
    EXPECT_EQ(store.adopt(fresh_owner()), std::vector<UnsettledOrder>{expected});
  });
  // Far more than the calls need, far less than a blocking lock would hold them.
  ASSERT_EQ(calls.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  calls.get();
  ASSERT_TRUE(eventually([&] { return repeated(cap, lock_file); }));
  EXPECT_EQ(warnings(cap, lock_file).size(), 1u);
  EXPECT_EQ(in_file(file), std::vector<UnsettledOrder>{orders[0]});

  ::close(held);
  ASSERT_TRUE(store.flush(kWritten));
  auto expected = orders[1];
  expected.end_filled = 0.25;
  EXPECT_EQ(in_file(file), std::vector<UnsettledOrder>{expected});
  const auto told = warnings(cap, lock_file);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_NE(told[0].find("held by another process"), std::string::npos) << told[0];
  EXPECT_NE(told[1].find("free again"), std::string::npos) << told[1];
  store.settle(expected.exchange, expected.client_order_id);
  ASSERT_TRUE(store.flush(kWritten));
}

// A read or write that fails for the system's reasons is no damage: the
// file stays, one warning tells the fault and one its end, the change waits
// in memory, and the write that follows merges with the file as it stands
// then (an order another process settled meanwhile is not put back).
TEST(UnsettledOrders, ASystemFaultKeepsTheChangeUntilItEndsAndDamagesNothing) {
  struct Case {
    const char* name;
    bool on_read;
    std::errc error;
    std::string says;
  };
  const std::vector<Case> cases{
      {"no file descriptor left", true, std::errc::too_many_files_open, "Cannot read"},
      {"input/output error", true, std::errc::io_error, "Cannot read"},
      {"disk full", false, std::errc::no_space_on_device, "Cannot write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = ::testing::TempDir() + "unsettled-fault.json.unsettled.json";
    std::filesystem::remove(file);
    std::filesystem::remove(file + ".damaged");
    auto a = numbered(0, 1), b = numbered(0, 2), mine = numbered(1, 1);
    UnsettledOrders other(file);
    other.keep(fresh_owner(true), a);
    other.keep(fresh_owner(true), b);
    ASSERT_TRUE(other.flush(kWritten));

    std::atomic<bool> faulty{false};
    std::atomic<int> met{0};
    UnsettledFileIo io;
    io.read = [&](const std::string& f, std::optional<std::string>& text) {
      if (c.on_read && faulty) return ++met, std::make_error_code(c.error);
      return read_unsettled_file(f, text);
    };
    io.write = [&](const std::string& f, const std::string& text) {
      if (!c.on_read && faulty) return ++met, std::make_error_code(c.error);
      return write_unsettled_file(f, text);
    };
    testing_support::LogCapture cap;
    UnsettledOrders store(file, io);
    EXPECT_EQ(sorted(store.adopt(fresh_owner(true))), sorted({a, b}));
    faulty = true;
    store.keep(fresh_owner(), mine);
    ASSERT_TRUE(eventually([&] { return met >= 3; }));
    EXPECT_EQ(warnings(cap, c.says + " " + file).size(), 1u);
    EXPECT_EQ(sorted(in_file(file)), sorted({a, b}));
    EXPECT_FALSE(std::filesystem::exists(file + ".damaged"));

    other.settle(a.exchange, a.client_order_id);
    ASSERT_TRUE(other.flush(kWritten));
    faulty = false;
    ASSERT_TRUE(store.flush(kWritten));
    EXPECT_EQ(sorted(in_file(file)), sorted({b, mine}));
    EXPECT_EQ(warnings(cap, file).size(), 2u);
    for (const auto& o : {b, mine}) store.settle(o.exchange, o.client_order_id);
    ASSERT_TRUE(store.flush(kWritten));
  }
}

// A trader reading the file as its run starts holds up no other: keeping
// and settling orders go on while the read waits on the disk.
TEST(UnsettledOrders, ASlowReadOfTheFileHoldsUpNoKeepOrSettle) {
  const std::string file = ::testing::TempDir() + "unsettled-slow.json.unsettled.json";
  std::filesystem::remove(file);
  auto a = numbered(0, 1), mine = numbered(1, 1);
  {
    UnsettledOrders other(file);
    other.keep(fresh_owner(), a);
    ASSERT_TRUE(other.flush(kWritten));
  }
  std::promise<void> reading, go_on;
  std::shared_future<void> let_go = go_on.get_future().share();
  std::atomic<bool> first{true};
  UnsettledFileIo io;
  io.read = [&](const std::string& f, std::optional<std::string>& text) {
    if (first.exchange(false)) {
      reading.set_value();
      let_go.wait();
    }
    return read_unsettled_file(f, text);
  };
  UnsettledOrders store(file, io);
  auto adopted = std::async(std::launch::async, [&] { return store.adopt(fresh_owner(true)); });
  reading.get_future().wait();
  auto kept = std::async(std::launch::async, [&] {
    store.keep(fresh_owner(), mine);
    store.settle(mine.exchange, mine.client_order_id);
  });
  const bool waited = kept.wait_for(std::chrono::seconds(5)) != std::future_status::ready;
  go_on.set_value();
  EXPECT_FALSE(waited);
  EXPECT_EQ(adopted.get(), std::vector<UnsettledOrder>{a});
  kept.get();
  store.settle(a.exchange, a.client_order_id);
  ASSERT_TRUE(store.flush(kWritten));
  EXPECT_FALSE(std::filesystem::exists(file));
}

// A lock file that cannot be opened is one warning naming it; nothing is
// written without the lock meanwhile, and all is once it opens.
TEST(UnsettledOrders, ALockFileThatCannotBeOpenedIsToldOnceAndNothingIsWrittenWithoutIt) {
  const std::string file = ::testing::TempDir() + "unsettled-nolock.json.unsettled.json";
  const std::string lock_file = file + ".lock";
  std::filesystem::remove(file);
  std::filesystem::remove_all(lock_file);
  std::filesystem::create_directory(lock_file);
  testing_support::LogCapture cap;
  UnsettledOrders store(file);
  store.keep(fresh_owner(), sample()[0]);
  ASSERT_TRUE(eventually([&] { return repeated(cap, lock_file); }));
  const auto told = warnings(cap, lock_file);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("Cannot open the lock file " + lock_file), std::string::npos) << told[0];
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(store.list(), std::vector<UnsettledOrder>{sample()[0]});

  std::filesystem::remove(lock_file);
  ASSERT_TRUE(store.flush(kWritten));
  EXPECT_EQ(in_file(file), std::vector<UnsettledOrder>{sample()[0]});
  EXPECT_EQ(warnings(cap, lock_file).size(), 2u);
  store.settle(sample()[0].exchange, sample()[0].client_order_id);
  ASSERT_TRUE(store.flush(kWritten));
}

// A file that does not read is told once, whatever the number of traders
// that look; the next write sets it aside and starts a new file. A second
// damaged file is set aside beside the first, never over it.
TEST(UnsettledOrders, AFileThatDoesNotReadIsToldOnceAndSetAsideByTheNextWrite) {
  const std::string file = ::testing::TempDir() + "unsettled-damaged.json.unsettled.json";
  for (const char* end : {"", ".damaged", ".damaged.2", ".damaged.3"}) std::filesystem::remove(file + end);
  const std::vector<std::string> damage{R"([{"market":"bybit_linear","pair":7)", "{not json"};
  { std::ofstream(file) << damage[0]; }
  testing_support::LogCapture cap;
  UnsettledOrders store(file);
  const UnsettledOrders::Owner owner(fresh_owner());
  EXPECT_TRUE(store.adopt(owner).empty());
  EXPECT_TRUE(store.adopt(owner).empty());
  store.keep(owner, sample()[0]);
  ASSERT_TRUE(store.flush(kWritten));
  auto warned = warnings(cap, "");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_NE(warned[0].find(file + ", do not read"), std::string::npos) << warned[0];
  EXPECT_NE(warned[1].find("set aside as " + file + ".damaged"), std::string::npos) << warned[1];
  EXPECT_EQ(in_file(file), std::vector<UnsettledOrder>{sample()[0]});

  { std::ofstream(file) << damage[1]; }
  store.keep(owner, sample()[1]);
  ASSERT_TRUE(store.flush(kWritten));
  warned = warnings(cap, "set aside");
  ASSERT_EQ(warned.size(), 2u) << ::testing::PrintToString(warned);
  EXPECT_NE(warned[1].find("set aside as " + file + ".damaged.2"), std::string::npos) << warned[1];
  EXPECT_EQ(text_of(file + ".damaged"), damage[0]);
  EXPECT_EQ(text_of(file + ".damaged.2"), damage[1]);
  // The new file holds what this process knows.
  EXPECT_EQ(in_file(file), sample());
  for (const auto& o : sample()) store.settle(o.exchange, o.client_order_id);
  ASSERT_TRUE(store.flush(kWritten));
  for (const char* end : {".damaged", ".damaged.2"}) std::filesystem::remove(file + end);
}

}  // namespace
}  // namespace orvane::trader::exchange_trader
