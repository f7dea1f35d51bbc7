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
#include <map>
#include <mutex>
#include <future>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/crc.hpp>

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

// The orders in the file and its journal as they were kept, whoever
// follows them.
std::vector<UnsettledOrder> in_file(const std::string& file) {
  auto read = read_unsettled(file);
  EXPECT_TRUE(read) << read.error().to_string();
  if (!read) return {};
  for (auto& o : *read) o.owner.clear();
  return *read;
}

// The owner of each order in the file and its journal, in their order.
std::vector<std::string> owners_in(const std::string& file) {
  auto read = read_unsettled(file);
  EXPECT_TRUE(read) << read.error().to_string();
  std::vector<std::string> out;
  if (read)
    for (const auto& o : *read) out.push_back(o.owner);
  return out;
}

// The file, its journal and its lock file gone (an earlier run's).
void remove_files(const std::string& file) {
  for (const char* end : {"", ".journal", ".lock"}) std::filesystem::remove(file + end);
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
  remove_files(file);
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
// settles every third and tells an end of every third after it. Every
// other writer folds its journal into the file as soon as it passes 1 KiB.
void write_orders(const std::string& file, int writer) {
  UnsettledFileIo io;
  if (writer % 2 == 1) io.fold_floor = 1024;
  UnsettledOrders store(file, io);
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
    remove_files(file);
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
  remove_files(file);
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

// A process of its own for the test below: at each step it keeps an order
// (it settles every third two steps later), says the step and its moment
// (CLOCK_MONOTONIC, ns), and goes on until it is killed. It folds its
// journal into the file as soon as it passes 2 KiB.
TEST(UnsettledOrders, DISABLED_KeepsUntilKilled) {
  const char* file = std::getenv("UNSETTLED_KILLED_FILE");
  const char* writer = std::getenv("UNSETTLED_WRITER");
  if (file == nullptr || writer == nullptr) GTEST_SKIP() << "run by ProcessesKilledLoseOnlyTheirLastMoment";
  UnsettledFileIo io;
  io.fold_floor = 2048;
  UnsettledOrders store(file, io);
  const UnsettledOrders::Owner going(fresh_owner());
  const int w = std::atoi(writer);
  for (int i = 0;; ++i) {
    store.keep(going, numbered(w, i));
    if (i >= 2 && (i - 2) % 3 == 0) store.settle(numbered(w, i - 2).exchange, numbered(w, i - 2).client_order_id);
    std::printf("step %d %lld\n", i,
                static_cast<long long>(std::chrono::steady_clock::now().time_since_epoch() / std::chrono::nanoseconds(1)));
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Three processes on one file keep and settle orders, each folding the
// journal now and then, and are killed outright together: what each of them
// did 100 ms or more before the kill is in the file and its journal (every
// order kept then and not settled, none of those settled then), and the
// next store adopts exactly what is there.
TEST(UnsettledOrders, ProcessesKilledLoseOnlyTheirLastMoment) {
  const std::string file = ::testing::TempDir() + "unsettled-killed.json.unsettled.json";
  remove_files(file);
  constexpr int kWriters = 3;
  std::vector<pid_t> children;
  std::vector<FILE*> outs;
  for (int w = 0; w < kWriters; ++w) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = run_apart("KeepsUntilKilled", {"UNSETTLED_KILLED_FILE=" + file, "UNSETTLED_WRITER=" + std::to_string(w)},
                                out[1]);
    ASSERT_GE(pid, 0);
    ::close(out[1]);
    children.push_back(pid);
    outs.push_back(::fdopen(out[0], "r"));
  }
  // Each child's steps and their moments, read as they come.
  std::vector<std::vector<long long>> steps(kWriters);
  std::vector<std::thread> readers;
  for (int w = 0; w < kWriters; ++w)
    readers.emplace_back([&, w] {
      char line[256];
      int i;
      long long at;
      while (std::fgets(line, sizeof line, outs[w]) != nullptr)
        if (std::sscanf(line, "step %d %lld", &i, &at) == 2) steps[w].push_back(at);
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const long long killed_at = std::chrono::steady_clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
  for (const pid_t pid : children) ::kill(pid, SIGKILL);
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  }
  for (auto& r : readers) r.join();
  for (FILE* f : outs) std::fclose(f);

  const auto in = in_file(file);
  std::set<std::string> there;
  for (const auto& o : in) there.insert(o.client_order_id);
  for (int w = 0; w < kWriters; ++w) {
    SCOPED_TRACE("writer " + std::to_string(w));
    // The last step made 100 ms or more before the kill.
    int last = -1;
    while (last + 1 < static_cast<int>(steps[w].size()) && killed_at - steps[w][last + 1] >= 100'000'000) ++last;
    ASSERT_GT(last, 20);
    for (int i = 0; i <= last; ++i) {
      const std::string id = numbered(w, i).client_order_id;
      if (i % 3 != 0) {
        EXPECT_TRUE(there.contains(id)) << id << " kept " << (killed_at - steps[w][i]) / 1e6 << " ms before the kill";
      } else if (i + 2 <= last) {
        EXPECT_FALSE(there.contains(id)) << id << " settled " << (killed_at - steps[w][i + 2]) / 1e6
                                         << " ms before the kill";
      }
    }
  }
  UnsettledOrders next(file);
  EXPECT_EQ(sorted(next.adopt(fresh_owner(true))), sorted(in));
  for (const auto& o : in) next.settle(o.exchange, o.client_order_id);
  ASSERT_TRUE(next.flush(kWritten));
  EXPECT_FALSE(std::filesystem::exists(file));
}

// A burst of keeps, however large, is written in two appends at most (the
// one it woke, and one for the rest), never one each.
TEST(UnsettledOrders, ABurstOfKeepsCostsOneWriteOrTwo) {
  const std::string file = ::testing::TempDir() + "unsettled-burst.json.unsettled.json";
  remove_files(file);
  std::atomic<int> writes{0};
  std::promise<void> kept;
  std::shared_future<void> all_kept = kept.get_future().share();
  UnsettledFileIo io;
  io.read = [&](const std::string& f, std::optional<std::string>& text) {
    all_kept.wait();
    return read_unsettled_file(f, text);
  };
  io.append = [&](const std::string& f, const std::string& text) {
    ++writes;
    return append_unsettled_journal(f, text);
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
  remove_files(file);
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
  remove_files(file);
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
    remove_files(file);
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
    io.append = [&](const std::string& f, const std::string& text) {
      if (!c.on_read && faulty) return ++met, std::make_error_code(c.error);
      return append_unsettled_journal(f, text);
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
  remove_files(file);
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
  remove_files(file);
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

// Changes of the journal, a put, an owned put with an end told, a settle.
std::vector<UnsettledChange> journal_sample() {
  auto owned = sample()[1];
  owned.owner = "0123456789abcdef";
  owned.end_filled = 0.5;
  UnsettledOrder settled;  // its market and id alone
  settled.exchange = sample()[0].exchange;
  settled.client_order_id = sample()[0].client_order_id;
  return {{sample()[0], false}, {owned, false}, {settled, true}, {numbered(2, 7), false}};
}

// A whole record of `payload`: its length and checksum true.
std::string framed(const std::string& payload) {
  boost::crc_32_type crc;
  crc.process_bytes(payload.data(), payload.size());
  char head[19];
  std::snprintf(head, sizeof head, "%08zx %08x ", payload.size(), static_cast<unsigned>(crc.checksum()));
  return std::string(head, 18) + payload + "\n";
}

TEST(UnsettledOrders, TheJournalReadsBackAndStopsAtItsFirstRecordThatDoesNotRead) {
  const auto changes = journal_sample();
  const std::string text = journal_text(changes);
  {
    const auto read = parse_journal(text);
    EXPECT_EQ(read.changes, changes);
    EXPECT_EQ(read.good, text.size());
    EXPECT_TRUE(read.damage.empty()) << read.damage;
  }
  const std::size_t first = journal_text({changes[0]}).size();
  struct Case {
    const char* name;
    std::string text;
    std::size_t records;  // read before the damage
    bool cut;
    std::string says;
  };
  std::string flipped = text;
  flipped[first + 30] ^= 0x20;
  std::string bad_head = text;
  bad_head[first + 3] = 'x';
  std::string no_newline = text;
  no_newline[first - 1] = ' ';
  const std::vector<Case> cases{
      {"cut in a record's head", text.substr(0, first + 10), 1, true, "cut short"},
      {"cut in a record's JSON", text.substr(0, text.size() - 5), 3, true, "cut short"},
      {"cut before its newline", text.substr(0, text.size() - 1), 3, true, "cut short"},
      {"a byte changed", flipped, 1, false, "checksum"},
      {"a head that does not read", bad_head, 1, false, "head does not read"},
      {"no newline after a record", no_newline, 0, false, "checksum"},
      {"a length past a record's bound", text.substr(0, first) + "00100000 00000000 {}", 1, false, "longer than"},
      {"a whole record that is not a change", text.substr(0, first) + framed(R"({"x":1})"), 1, false,
       "not a change"},
      {"a whole record that is not JSON", framed("{not json") + text, 0, false, "not JSON"},
      {"a settle of an unknown market", text + framed(R"({"settle":{"market":"nowhere","client_order_id":"c"}})"), 4,
       false, "unknown market"},
      {"a put of an entry that does not read",
       text + framed(R"({"put":{"market":"bybit_linear","pair":"BTC/USDT","client_order_id":"c"}})"), 4, false,
       "exchange_order_id"},
      {"garbage after the records", text + "\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n", 4, false, "head does not read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = parse_journal(c.text);
    EXPECT_EQ(read.changes, std::vector<UnsettledChange>(changes.begin(), changes.begin() + c.records));
    EXPECT_EQ(read.good, journal_text(read.changes).size());
    EXPECT_EQ(read.cut, c.cut);
    EXPECT_NE(read.damage.find(c.says), std::string::npos) << read.damage;
    EXPECT_NE(read.damage.find("record " + std::to_string(c.records + 1) + " (at byte " + std::to_string(read.good)),
              std::string::npos)
        << read.damage;
  }
}

// Cut, spliced and byte-flipped journals never crash the reader, which
// reads whole records up to the first that does not read: a journal cut
// anywhere reads as the records whole before the cut, one with a byte
// changed as those before the record it is in. Nothing past the journal's
// bound is read.
TEST(UnsettledOrders, DamagedJournalsReadAsFarAsTheirRecordsAreWholeNeverACrash) {
  std::mt19937_64 rng(20261218);
  for (int round = 0; round < 3000; ++round) {
    std::vector<UnsettledChange> changes;
    const int n = 1 + static_cast<int>(rng() % 10);
    for (int i = 0; i < n; ++i) {
      auto o = numbered(static_cast<int>(rng() % 3), static_cast<int>(rng() % 50));
      if (rng() % 3 == 0) o.end_filled = 0.001 * static_cast<double>(rng() % 10);
      if (rng() % 4 == 0) o.owner = "abc";
      const bool settled = rng() % 4 == 0;
      if (settled) o = UnsettledOrder{o.exchange, {}, o.client_order_id, "", 0.0, std::nullopt, ""};
      changes.push_back({o, settled});
    }
    const std::string text = journal_text(changes);
    std::vector<std::size_t> ends;  // where each record ends
    for (int i = 1; i <= n; ++i) ends.push_back(journal_text({changes.begin(), changes.begin() + i}).size());
    std::string t = text;
    std::size_t whole = 0;  // records expected whole, where the damage is known
    const int kind = static_cast<int>(rng() % 3);
    if (kind == 0) {
      const std::size_t at = rng() % (t.size() + 1);
      t.resize(at);
      whole = static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), at) - ends.begin());
    } else if (kind == 1) {
      const std::size_t at = rng() % t.size();
      t[at] = static_cast<char>(t[at] ^ static_cast<char>(1 + rng() % 255));
      whole = static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), at) - ends.begin());
    } else {
      for (int e = 0, edits = 1 + static_cast<int>(rng() % 4); e < edits && !t.empty(); ++e) {
        const std::size_t at = rng() % t.size();
        if (rng() % 2 == 0)
          t.erase(at, 1 + rng() % 40);
        else
          t.insert(at, t.substr(rng() % t.size(), rng() % 60));
      }
    }
    const auto read = parse_journal(t);
    ASSERT_LE(read.good, t.size());
    EXPECT_EQ(journal_text(read.changes).size(), read.good);
    EXPECT_EQ(read.damage.empty(), read.good == t.size());
    for (const auto& c : read.changes) EXPECT_FALSE(c.order.client_order_id.empty());
    if (kind == 2) continue;
    SCOPED_TRACE(kind == 0 ? "cut" : "a byte changed");
    EXPECT_EQ(read.changes, std::vector<UnsettledChange>(changes.begin(), changes.begin() + whole));
    if (kind == 0) {
      EXPECT_EQ(read.cut, !read.damage.empty());
    }
  }
  // Whole records past kMaxJournalBytes.
  const std::string one = journal_text({{numbered(0, 1), false}});
  std::string big;
  while (big.size() <= kMaxJournalBytes) big += one;
  const auto read = parse_journal(big);
  EXPECT_EQ(read.good, kMaxJournalBytes / one.size() * one.size());
  EXPECT_FALSE(read.cut);
  EXPECT_NE(read.damage.find("largest size"), std::string::npos) << read.damage;
}

// A kill in the middle of an append leaves a record cut short at the
// journal's end; a damaged record ends it too. A reader takes the records
// before it; the next writer cuts the journal there before it appends, and
// one warning tells it (a reader does not tell a record cut short: it may
// be an append still being made).
TEST(UnsettledOrders, AJournalsDamagedEndIsIgnoredToldOnceAndCutOffByTheNextWriter) {
  struct Case {
    const char* name;
    std::function<std::string(std::string)> damage;
    bool reader_tells;
  };
  const std::vector<Case> cases{
      {"a record cut short by a kill", [](std::string r) { return r.substr(0, r.size() / 2); }, false},
      {"a byte changed", [](std::string r) { return r[30] ^= 1, r; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = ::testing::TempDir() + "unsettled-torn.json.unsettled.json";
    const std::string journal = file + ".journal";
    remove_files(file);
    const auto a = numbered(0, 1), b = numbered(0, 2), lost = numbered(0, 3), d = numbered(0, 4);
    ASSERT_FALSE(write_unsettled_file(file, unsettled_text({a})));
    ASSERT_FALSE(append_unsettled_journal(journal, journal_text({{b, false}}) + c.damage(journal_text({{lost, false}}))));
    testing_support::LogCapture cap;
    EXPECT_EQ(in_file(file), (std::vector<UnsettledOrder>{a, b}));
    UnsettledOrders store(file);
    EXPECT_EQ(store.adopt(fresh_owner(true)), (std::vector<UnsettledOrder>{a, b}));
    EXPECT_EQ(warnings(cap, journal).size(), c.reader_tells ? 1u : 0u);
    store.keep(fresh_owner(true), d);
    ASSERT_TRUE(store.flush(kWritten));
    EXPECT_EQ(in_file(file), (std::vector<UnsettledOrder>{a, b, d}));
    EXPECT_TRUE(parse_journal(text_of(journal)).damage.empty()) << text_of(journal);
    const auto told = warnings(cap, journal);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("does not read from byte " + std::to_string(journal_text({{b, false}}).size())),
              std::string::npos)
        << told[0];
    for (const auto& o : {a, b, d}) store.settle(o.exchange, o.client_order_id);
    ASSERT_TRUE(store.flush(kWritten));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(journal));
  }
}

// The journal is folded into the file once it outgrows it (and its floor),
// and as the store closes: the file alone then holds every order. A kill
// between a fold's two steps (the file replaced, the journal not emptied
// yet) leaves a journal whose records, read again over the new file,
// change nothing.
TEST(UnsettledOrders, TheJournalIsFoldedIntoTheFileOnceItOutgrowsIt) {
  const std::string file = ::testing::TempDir() + "unsettled-fold.json.unsettled.json";
  const std::string journal = file + ".journal";
  remove_files(file);
  int folds = 0;
  std::string folded;  // the journal as the last fold began
  UnsettledFileIo io;
  io.fold_floor = 2048;
  io.write = [&](const std::string& f, const std::string& text) {
    ++folds;
    folded = text_of(journal);
    return write_unsettled_file(f, text);
  };
  std::vector<UnsettledOrder> left;
  {
    UnsettledOrders store(file, io);
    const UnsettledOrders::Owner going(fresh_owner());
    for (int i = 0; i < 60; ++i) {
      left.push_back(numbered(0, i));
      store.keep(going, left.back());
      if (i % 3 == 2) {
        store.settle(left[left.size() - 2].exchange, left[left.size() - 2].client_order_id);
        left.erase(left.end() - 2);
      }
      ASSERT_TRUE(store.flush(kWritten));
      // The first keep makes the file whole; the journal follows it.
      ASSERT_TRUE(std::filesystem::exists(file)) << i;
      const auto journal_size = std::filesystem::exists(journal) ? std::filesystem::file_size(journal) : 0;
      EXPECT_LE(journal_size, std::max<std::uintmax_t>(std::filesystem::file_size(file), 2048)) << i;
    }
    EXPECT_GE(folds, 3);
    EXPECT_EQ(in_file(file), left);
  }
  // Closed: all of it is in the file.
  EXPECT_EQ(std::filesystem::file_size(journal), 0u);
  auto alone = parse_unsettled(text_of(file)).value();
  for (auto& o : alone) o.owner.clear();
  EXPECT_EQ(alone, left);
  ASSERT_FALSE(folded.empty());
  ASSERT_FALSE(append_unsettled_journal(journal, folded));
  EXPECT_EQ(in_file(file), left);

  UnsettledOrders next(file);
  EXPECT_EQ(next.adopt(fresh_owner(true)), left);
  for (const auto& o : left) next.settle(o.exchange, o.client_order_id);
  ASSERT_TRUE(next.flush(kWritten));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(journal));
}

// A fact, printed: how long after keep() an order's record is durable in
// the journal (the store's own waits: its gather, its pass, the disk's
// flush), for orders kept 20 ms apart beside 1, 1,500 and 10,000 held, and
// how long the longest fold of the journal into the file took (changes
// made meanwhile wait for it). It does not grow with the orders held.
TEST(UnsettledOrders, FactAKeptOrderIsDurableWithinMomentsWhateverTheOrdersHeld) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> medians;
  for (const int held : {1, 1500, 10000}) {
    const std::string file = ::testing::TempDir() + "unsettled-lag.json.unsettled.json";
    remove_files(file);
    std::mutex mu;
    std::map<std::string, Clock::time_point> kept_at;
    std::vector<double> lags;
    double longest_fold = 0;
    UnsettledFileIo io;
    io.write = [&](const std::string& f, const std::string& text) {
      const auto began = Clock::now();
      const auto ec = write_unsettled_file(f, text);
      longest_fold = std::max(longest_fold, std::chrono::duration<double, std::milli>(Clock::now() - began).count());
      return ec;
    };
    std::vector<std::string> appended;  // not synced yet
    io.append = [&](const std::string& f, const std::string& text) {
      std::lock_guard g(mu);
      for (const auto& c : parse_journal(text).changes) appended.push_back(c.order.client_order_id);
      return append_unsettled_journal(f, text);
    };
    io.sync = [&](const std::string& f) {
      const auto ec = sync_unsettled_journal(f);
      const auto now = Clock::now();
      std::lock_guard g(mu);
      for (const auto& id : std::exchange(appended, {}))
        if (const auto it = kept_at.find(id); it != kept_at.end()) {
          lags.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
          kept_at.erase(it);
        }
      return ec;
    };
    UnsettledOrders store(file, io);
    const UnsettledOrders::Owner going(fresh_owner());
    std::vector<UnsettledOrder> many;
    for (int i = 0; i < held; ++i) many.push_back(numbered(9, i));
    store.keep_all(going, many);
    ASSERT_TRUE(store.flush(kWritten));
    for (int i = 0; i < 100; ++i) {
      auto o = numbered(8, i);
      {
        std::lock_guard g(mu);
        kept_at[o.client_order_id] = Clock::now();
      }
      store.keep(going, o);
      many.push_back(o);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(store.flush(kWritten));
    std::sort(lags.begin(), lags.end());
    ASSERT_EQ(lags.size(), 100u);
    const double median = lags[50], p90 = lags[90], most = lags.back();
    std::printf("[ fact ] %5d orders held: a keep is durable %.1f ms after it (median), %.1f ms (p90), %.1f ms (max); "
                "the longest fold took %.1f ms\n",
                held, median, p90, most, longest_fold);
    medians.push_back(median);
    EXPECT_LT(median, 100.0);
    for (const auto& o : many) store.settle(o.exchange, o.client_order_id);
    ASSERT_TRUE(store.flush(kWritten));
  }
  EXPECT_LT(medians[2], medians[0] + 50.0);
}

}  // namespace
}  // namespace orvane::trader::exchange_trader
