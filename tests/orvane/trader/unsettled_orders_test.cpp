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

// A path in the tests' folder of this process's own: suites run at once on
// one machine (in other checkouts) never share a file.
std::string temp_path(const std::string& name) {
  return ::testing::TempDir() + std::to_string(::getpid()) + "-" + name;
}

std::vector<UnsettledOrder> sample() {
  UnsettledOrder a{entities::Exchange::BybitLinear, entities::CurrencyPair::from_text("BTC/USDT").value(), "cid-1",
                   "9f1c", 0.01, 0.0};
  UnsettledOrder b{entities::Exchange::BinanceLinear, entities::CurrencyPair::from_text("ETH/USDT").value(), "cid-2",
                   "", 1.5, std::nullopt};
  return {a, b};
}

// The client order ids of `orders`, in their order.
std::vector<std::string> ids_of(const std::vector<UnsettledOrder>& orders) {
  std::vector<std::string> out;
  for (const auto& o : orders) out.push_back(o.client_order_id);
  return out;
}

// An entry that does not read is skipped, named with its reason, and takes
// no other entry with it; a text that is not a whole JSON list is read
// entry by entry.
TEST(UnsettledOrders, AnEntryThatDoesNotReadIsSkippedWithItsReasonAndTheOthersAreTaken) {
  {
    const auto read = parse_unsettled(unsettled_text(sample()));
    EXPECT_EQ(read.orders, sample());
    EXPECT_TRUE(read.skipped.empty());
  }
  auto owned = sample();
  owned[0].owner = "0123456789abcdef";
  ASSERT_EQ(parse_unsettled(unsettled_text(owned)).orders, owned);
  ASSERT_TRUE(parse_unsettled("[]").orders.empty());
  ASSERT_TRUE(parse_unsettled("[]").skipped.empty());
  const std::string good = R"({"market":"bybit_linear","pair":"BTC/USDT","client_order_id":"c","exchange_order_id":"e","size":1)";
  const std::string first = R"({"market":"bybit_linear","pair":"BTC/USDT","client_order_id":"a","exchange_order_id":"","size":1})";
  const std::string last = R"({"market":"bybit_linear","pair":"ETH/USDT","client_order_id":"z","exchange_order_id":"","size":2})";
  struct Case {
    std::string entry;
    std::string says;
  };
  const std::vector<Case> cases{
      {"1", "entry 2: not an object"},
      {good + R"(,"market":"nowhere"})", "unknown market"},
      {good + R"(,"market":7})", "\"market\" is not a text"},
      {good + R"(,"pair":"BTCUSDT"})", "the pair does not read"},
      {good + R"(,"client_order_id":""})", "\"client_order_id\" is empty"},
      {good + R"(,"client_order_id":")" + std::string(kMaxUnsettledText + 1, 'x') + R"("})", "too long"},
      {good + R"(,"exchange_order_id":")" + std::string(300, '7') + R"("})", "\"exchange_order_id\" is too long"},
      {good + R"(,"size":-1})", "not a finite quantity"},
      {good + R"(,"size":"1"})", "\"size\" is not a number"},
      {good + R"(,"size":null})", "entry 2: \"size\""},
      {good + R"(,"end_filled":true})", "\"end_filled\" is not a number"},
      {good + R"(,"owner":"../keys"})", "\"owner\" is not an owner id"},
      {good + R"(,"owner":""})", "\"owner\" is not an owner id"},
      {good + R"(,"owner":7})", "\"owner\" is not an owner id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const auto read = parse_unsettled("[" + first + "," + c.entry + "," + last + "]");
    EXPECT_EQ(ids_of(read.orders), (std::vector<std::string>{"a", "z"}));
    ASSERT_EQ(read.skipped.size(), 1u);
    EXPECT_NE(read.skipped[0].find(c.says), std::string::npos) << read.skipped[0];
  }
  // Not a whole list: what reads of it is taken, and what does not is named.
  struct Whole {
    std::string text;
    std::vector<std::string> ids;
    std::string says;
  };
  const std::string list = "[" + first + "," + last + "]";
  const std::vector<Whole> wholes{
      {"", {}, "not JSON"},
      {"{", {}, "not JSON"},
      {"{}", {}, "entry 1"},
      {list.substr(0, list.size() / 2), {"a"}, "not JSON"},
      {list.substr(0, list.size() - 1), {"a", "z"}, "not JSON"},
      {"[" + first + ",\x01garbage," + last + "]", {"a", "z"}, "bytes " + std::to_string(first.size() + 1) + " to " + std::to_string(first.size() + 11)},
      {first, {"a"}, "not a list"},
  };
  for (const auto& w : wholes) {
    SCOPED_TRACE(w.text);
    const auto read = parse_unsettled(w.text);
    EXPECT_EQ(ids_of(read.orders), w.ids);
    ASSERT_FALSE(read.skipped.empty());
    EXPECT_NE(read.skipped[0].find(w.says), std::string::npos) << read.skipped[0];
  }
  std::string many = "[";
  for (std::size_t i = 0; i <= kMaxUnsettled; ++i)
    many += (i ? "," : "") + good + R"(,"client_order_id":"c)" + std::to_string(i) + "\"}";
  const auto read = parse_unsettled(many + "]");
  EXPECT_EQ(read.orders.size(), kMaxUnsettled);
  ASSERT_EQ(read.skipped.size(), 1u);
  EXPECT_NE(read.skipped[0].find("past the"), std::string::npos) << read.skipped[0];
}

UnsettledOrder numbered(int writer, int i);

// Cut, spliced and byte-flipped texts never crash the reader; a byte
// changed loses at most the entry it is in, and a cut the entry it cuts
// (and those after it).
TEST(UnsettledOrders, DamagedTextLosesOnlyItsDamagedEntriesNeverACrash) {
  std::vector<UnsettledOrder> orders;
  for (int i = 0; i < 12; ++i) {
    orders.push_back(numbered(0, i));
    if (i % 3 == 0) orders.back().end_filled = 0.005;
    if (i % 4 == 0) orders.back().owner = "abc123";
  }
  const std::string text = unsettled_text(orders);
  // Where each entry ends in the text (each is one JSON object).
  std::vector<std::size_t> ends;
  for (std::size_t at = text.find('}'); at != std::string::npos; at = text.find('}', at + 1)) ends.push_back(at + 1);
  ASSERT_EQ(ends.size(), orders.size());
  std::mt19937_64 rng(20260101);
  for (int round = 0; round < 4000; ++round) {
    std::string t = text;
    const int kind = static_cast<int>(rng() % 3);
    std::size_t at = rng() % t.size();
    if (kind == 0) {
      t[at] = static_cast<char>(t[at] ^ static_cast<char>(1 + rng() % 255));
    } else if (kind == 1) {
      t.resize(at);
    } else {
      for (int e = 0, edits = 1 + static_cast<int>(rng() % 4); e < edits && !t.empty(); ++e) {
        const std::size_t where = rng() % t.size();
        if (rng() % 2 == 0)
          t.erase(where, 1 + rng() % 8);
        else
          t.insert(where, t.substr(rng() % t.size(), rng() % 16));
      }
    }
    const auto read = parse_unsettled(t);
    for (const auto& o : read.orders) EXPECT_FALSE(o.client_order_id.empty());
    if (kind == 2) continue;
    // The entry the change is in (the one it cuts), and every entry after a
    // cut, may be lost; every other is read as it was.
    const std::size_t hit = static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), at) - ends.begin());
    const auto read_ids = ids_of(read.orders);
    const std::set<std::string> there(read_ids.begin(), read_ids.end());
    for (std::size_t i = 0; i < orders.size(); ++i) {
      if (i == hit || (kind == 1 && i > hit)) continue;
      EXPECT_TRUE(there.contains(orders[i].client_order_id))
          << (kind == 0 ? "a byte changed at " : "cut at ") << at << ": entry " << i + 1 << " lost";
    }
    for (const auto& o : read.orders) {
      const auto same = std::find(orders.begin(), orders.end(), o);
      // Only an entry a byte changed in may read otherwise than it was.
      if (same == orders.end()) {
        EXPECT_EQ(kind, 0) << o.client_order_id;
      }
    }
    if (kind == 1) {
      EXPECT_EQ(read.skipped.empty(), t == text) << t;
    }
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
  const std::string keys = temp_path("unsettled-store-keys.json");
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

// Every order the store keeps reads back from the file and the journal as
// it was kept: an exchange order id longer than an entry holds is left
// out (with one warning; the order is asked for by its client order id),
// and an order whose client order id or pair cannot be written is this
// process's alone (with one warning naming it); texts as long as they may
// be, every byte escaped in JSON, read back whole.
TEST(UnsettledOrders, EveryEntryTheStoreWritesReadsBack) {
  const std::string file = temp_path("unsettled-bounds.json.unsettled.json");
  for (const char* end : {"", ".journal", ".lock", ".damaged", ".damaged.journal"}) std::filesystem::remove(file + end);
  auto widest = numbered(0, 1);
  widest.client_order_id = std::string(kMaxUnsettledText, '\x01');
  widest.exchange_order_id = std::string(kMaxUnsettledText / 2, '"') + std::string(kMaxUnsettledText / 2, '\\');
  widest.symbol = entities::CurrencyPair(std::string(kMaxUnsettledText - 6, '\x1f'), "USDT");
  widest.end_filled = 0.1 + 0.2;
  widest.size = 1.7976931348623157e308;
  auto long_exchange_id = numbered(0, 2);
  long_exchange_id.exchange_order_id = std::string(300, '9');
  auto long_client_id = numbered(0, 3);
  long_client_id.client_order_id = std::string(300, 'c');
  auto bad_pair = numbered(0, 4);
  bad_pair.symbol = entities::CurrencyPair("BTC/X", "USDT");
  auto not_text = numbered(0, 5);
  not_text.exchange_order_id = "\xff\xfe";
  const auto plain = numbered(0, 6);
  const std::string record = journal_text({{widest, false}});
  EXPECT_LE(record.size(), kMaxJournalRecord);

  testing_support::LogCapture cap;
  auto left_out = [](UnsettledOrder o) {
    o.exchange_order_id.clear();
    return o;
  };
  const std::vector<UnsettledOrder> written{widest, left_out(long_exchange_id), left_out(not_text), plain};
  {
    UnsettledOrders store(file);
    const UnsettledOrders::Owner going(fresh_owner());
    for (const auto& o : {widest, long_exchange_id, long_client_id, bad_pair, not_text, plain}) store.keep(going, o);
    ASSERT_TRUE(store.flush(kWritten));
    EXPECT_EQ(in_file(file), written);
    EXPECT_TRUE(parse_journal(text_of(file + ".journal")).damage.empty());
    // This process holds them all.
    EXPECT_EQ(store.list().size(), 6u);
    EXPECT_TRUE(store.holds(long_client_id.exchange, long_client_id.client_order_id));
  }
  // Folded as the store closed: the file alone reads the same.
  const auto alone = parse_unsettled(text_of(file));
  EXPECT_TRUE(alone.skipped.empty()) << ::testing::PrintToString(alone.skipped);
  auto orders = alone.orders;
  for (auto& o : orders) o.owner.clear();
  EXPECT_EQ(orders, written);
  const auto told = warnings(cap, "");
  ASSERT_EQ(told.size(), 4u) << ::testing::PrintToString(told);
  EXPECT_NE(told[0].find("is kept in " + file + " without its exchange order id (its exchange order id is 300 bytes"),
            std::string::npos)
      << told[0];
  EXPECT_NE(told[1].find("Order " + std::string(64, 'c') + "... (300 bytes) on bybit_linear cannot be kept in " + file +
                         " (its client order id is 300 bytes"),
            std::string::npos)
      << told[1];
  EXPECT_NE(told[2].find("(its pair BTC/X/USDT does not read back): this process asks for it, a later one does not"),
            std::string::npos)
      << told[2];
  EXPECT_NE(told[3].find("its exchange order id is not UTF-8 text"), std::string::npos) << told[3];
  UnsettledOrders next(file);
  const auto adopted = next.adopt(fresh_owner(true));
  EXPECT_EQ(adopted, written);
  for (const auto& o : adopted) next.settle(o.exchange, o.client_order_id);
  ASSERT_TRUE(next.flush(kWritten));
  EXPECT_FALSE(std::filesystem::exists(file));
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
    const std::string file = temp_path("unsettled-writers.json.unsettled.json");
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
  const std::string file = temp_path("unsettled-going.json.unsettled.json");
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

// The step an order of numbered() was kept at.
int step_of(const std::string& id) { return std::stoi(id.substr(id.find('-') + 1)) - 1000; }

// A process of its own for the test below: at each step it keeps an order
// (it settles every third two steps later), and goes on until it is killed.
// Each time its store has made records durable (its journal synced) it
// says which: "durable put <step>" for an order kept, "durable settle
// <step>" for one settled. It folds its journal into the file as soon as
// it passes 2 KiB.
TEST(UnsettledOrders, DISABLED_KeepsUntilKilled) {
  const char* file = std::getenv("UNSETTLED_KILLED_FILE");
  const char* writer = std::getenv("UNSETTLED_WRITER");
  if (file == nullptr || writer == nullptr) GTEST_SKIP() << "run by ProcessesKilledLoseOnlyTheirLastMoment";
  std::mutex mu;
  std::vector<UnsettledChange> appended;  // not synced yet
  UnsettledFileIo io;
  io.fold_floor = 2048;
  io.append = [&](const std::string& journal, const std::string& records) {
    const auto ec = append_unsettled_journal(journal, records);
    if (!ec) {
      std::lock_guard g(mu);
      for (auto& c : parse_journal(records).changes) appended.push_back(std::move(c));
    }
    return ec;
  };
  io.sync = [&](const std::string& journal) {
    const auto ec = sync_unsettled_journal(journal);
    if (!ec) {
      std::lock_guard g(mu);
      for (const auto& c : std::exchange(appended, {}))
        std::printf("durable %s %d\n", c.settled ? "settle" : "put", step_of(c.order.client_order_id));
      std::fflush(stdout);
    }
    return ec;
  };
  UnsettledOrders store(file, io);
  const UnsettledOrders::Owner going(fresh_owner());
  const int w = std::atoi(writer);
  for (int i = 0;; ++i) {
    store.keep(going, numbered(w, i));
    if (i >= 2 && (i - 2) % 3 == 0) store.settle(numbered(w, i - 2).exchange, numbered(w, i - 2).client_order_id);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Three processes on one file keep and settle orders, each folding the
// journal now and then, and are killed outright together: whatever a
// store had made durable is in the file and its journal (every order it
// kept and did not settle, none it settled), and the next store adopts
// exactly what is there. Each store keeps up: well over a hundred of its
// changes are durable before the kill.
TEST(UnsettledOrders, ProcessesKilledLoseOnlyTheirLastMoment) {
  const std::string file = temp_path("unsettled-killed.json.unsettled.json");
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
  // What each child's store said was durable, read as it comes.
  std::vector<std::set<int>> puts(kWriters), settles(kWriters);
  std::mutex mu;
  std::vector<std::thread> readers;
  for (int w = 0; w < kWriters; ++w)
    readers.emplace_back([&, w] {
      char line[256], kind[16];
      int i;
      while (std::fgets(line, sizeof line, outs[w]) != nullptr)
        if (std::sscanf(line, "durable %15s %d", kind, &i) == 2) {
          std::lock_guard g(mu);
          (std::string(kind) == "put" ? puts : settles)[w].insert(i);
        }
    });
  // Until each store has made a good many changes durable.
  const auto enough = [&] {
    std::lock_guard g(mu);
    return std::all_of(puts.begin(), puts.end(), [](const auto& p) { return p.size() > 150; }) &&
           std::all_of(settles.begin(), settles.end(), [](const auto& p) { return p.size() > 30; });
  };
  const bool kept_up = eventually(enough);
  for (const pid_t pid : children) ::kill(pid, SIGKILL);
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  }
  for (auto& r : readers) r.join();
  for (FILE* f : outs) std::fclose(f);
  ASSERT_TRUE(kept_up);

  const auto in = in_file(file);
  std::set<std::string> there;
  for (const auto& o : in) there.insert(o.client_order_id);
  for (int w = 0; w < kWriters; ++w) {
    SCOPED_TRACE("writer " + std::to_string(w));
    for (const int i : puts[w]) {
      const std::string id = numbered(w, i).client_order_id;
      // An order settled later, but not durably so, may be either way.
      if (i % 3 != 0) {
        EXPECT_TRUE(there.contains(id)) << id << " was durable";
      }
    }
    for (const int i : settles[w]) {
      const std::string id = numbered(w, i).client_order_id;
      EXPECT_FALSE(there.contains(id)) << id << "'s settling was durable";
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
  const std::string file = temp_path("unsettled-burst.json.unsettled.json");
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
  const std::string file = temp_path("unsettled-two.json.unsettled.json");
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

// Only a read under the lock tells that another process settled an order
// this one holds: read without it (the lock held elsewhere past the
// moment a run starting waits), the order is followed again and the file
// left as it is; once the lock is had, it is taken as settled.
TEST(UnsettledOrders, AReadWithoutTheLockTakesNoHeldOrderAsSettled) {
  const std::string file = temp_path("unsettled-unlocked.json.unsettled.json");
  remove_files(file);
  const auto order = sample()[0];
  UnsettledOrders first(file), second(file);
  first.keep(UnsettledOrders::Owner(std::make_shared<std::atomic<bool>>(true)), order);
  ASSERT_TRUE(first.flush(kWritten));
  EXPECT_EQ(second.adopt(fresh_owner(true)), std::vector<UnsettledOrder>{order});
  second.settle(order.exchange, order.client_order_id);
  ASSERT_TRUE(second.flush(kWritten));
  ASSERT_FALSE(std::filesystem::exists(file));

  const int held = ::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  EXPECT_EQ(first.adopt(fresh_owner()), std::vector<UnsettledOrder>{order});
  ASSERT_TRUE(first.flush(kWritten));
  EXPECT_FALSE(std::filesystem::exists(file));
  ::close(held);

  EXPECT_TRUE(first.adopt(fresh_owner()).empty());
  EXPECT_TRUE(first.list().empty());
  ASSERT_TRUE(first.flush(kWritten));
  EXPECT_FALSE(std::filesystem::exists(file));
}

// Another process holds the lock and does not let go (stopped): every call
// returns at once, the store's trader finds what it kept, and one warning
// names the lock file; once it is let go the file gets every change, and a
// second warning says so.
TEST(UnsettledOrders, ALockHeldElsewhereStopsNoCallAndTheChangesFollowWhenItIsLetGo) {
  const std::string file = temp_path("unsettled-held.json.unsettled.json");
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
    const std::string file = temp_path("unsettled-fault.json.unsettled.json");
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
    EXPECT_FALSE(store.flush(std::chrono::milliseconds(50)));
    const std::string unwritten = store.unwritten();
    EXPECT_NE(unwritten.find("1 order(s) whose end is not confirmed (" + mine.client_order_id +
                             " on bybit_linear) could not be written to " + file + " ("),
              std::string::npos)
        << unwritten;
    EXPECT_NE(unwritten.find(std::make_error_code(c.error).message() + ")"), std::string::npos) << unwritten;
    EXPECT_EQ(sorted(in_file(file)), sorted({a, b}));
    EXPECT_FALSE(std::filesystem::exists(file + ".damaged"));

    other.settle(a.exchange, a.client_order_id);
    ASSERT_TRUE(other.flush(kWritten));
    faulty = false;
    ASSERT_TRUE(store.flush(kWritten));
    EXPECT_EQ(store.unwritten(), "");
    EXPECT_EQ(sorted(in_file(file)), sorted({b, mine}));
    EXPECT_EQ(warnings(cap, file).size(), 2u);
    for (const auto& o : {b, mine}) store.settle(o.exchange, o.client_order_id);
    ASSERT_TRUE(store.flush(kWritten));
  }
}

// A flush to the disk that fails is a write that failed: flush() says so,
// the orders not written are named, and once writes go through again the
// file is written whole (a flush that failed once may report the next one
// done without the data on the disk). A store that closes while it cannot
// write says which orders it leaves unwritten, and where they would have
// gone.
TEST(UnsettledOrders, AFailedFlushIsAFailedWriteAndAClosingStoreNamesWhatItCouldNotWrite) {
  const std::string file = temp_path("unsettled-sync.json.unsettled.json");
  remove_files(file);
  std::atomic<bool> failing{false}, full{false};
  std::atomic<int> failed_syncs{0}, writes{0};
  UnsettledFileIo io;
  io.append = [&](const std::string& journal, const std::string& records) {
    if (full) return std::make_error_code(std::errc::no_space_on_device);
    return append_unsettled_journal(journal, records);
  };
  io.sync = [&](const std::string& journal) {
    if (failing) return ++failed_syncs, std::make_error_code(std::errc::io_error);
    return sync_unsettled_journal(journal);
  };
  io.write = [&](const std::string& f, const std::string& text) {
    if (full) return std::make_error_code(std::errc::no_space_on_device);
    if (failing) return std::make_error_code(std::errc::io_error);
    ++writes;
    return write_unsettled_file(f, text);
  };
  const auto a = numbered(5, 1), b = numbered(5, 2), c = numbered(5, 3), d = numbered(5, 4);
  testing_support::LogCapture cap;
  {
    UnsettledOrders store(file, io);
    const UnsettledOrders::Owner going(fresh_owner());
    store.keep(going, a);
    ASSERT_TRUE(store.flush(kWritten));
    failing = true;
    store.keep(going, b);
    ASSERT_TRUE(eventually([&] { return failed_syncs >= 1; }));
    EXPECT_FALSE(store.flush(std::chrono::milliseconds(50)));
    EXPECT_NE(store.unwritten().find("(" + b.client_order_id + " on bybit_linear) could not be written to " + file),
              std::string::npos)
        << store.unwritten();
    const auto told = warnings(cap, "to the disk");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("Cannot write " + file + ".journal to the disk (" +
                           std::make_error_code(std::errc::io_error).message() + ")"),
              std::string::npos)
        << told[0];
    const int before = writes;
    failing = false;
    ASSERT_TRUE(store.flush(kWritten));
    EXPECT_GT(writes.load(), before);
    EXPECT_EQ(in_file(file), (std::vector<UnsettledOrder>{a, b}));

    failing = full = true;
    store.keep(going, c);
    store.keep(going, d);
    store.settle(a.exchange, a.client_order_id);
    EXPECT_FALSE(store.flush(std::chrono::milliseconds(100)));
  }
  const auto lost = warnings(cap, "As the process ends");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_NE(lost[0].find("2 order(s) whose end is not confirmed (" + c.client_order_id + " on bybit_linear, " +
                         d.client_order_id + " on bybit_linear) and the settling of 1 order(s) whose end was told (" +
                         a.client_order_id + " on bybit_linear; a later run tells it again) could not be written to " +
                         file + " (" + file + ": " +
                         std::make_error_code(std::errc::no_space_on_device).message() +
                         "); a later process does not know of them"),
            std::string::npos)
      << lost[0];
  EXPECT_EQ(in_file(file), (std::vector<UnsettledOrder>{a, b}));
  UnsettledOrders next(file);
  for (const auto& o : next.adopt(fresh_owner(true))) next.settle(o.exchange, o.client_order_id);
  ASSERT_TRUE(next.flush(kWritten));
}

// What the disk lacks is told of the orders whose keeping reached it: the
// settling of an order that was never written is not named (there is
// nothing of it to tell again), also where the file cannot be read to
// tell; an order kept before the fault is on the disk, one kept during it
// is not.
TEST(UnsettledOrders, TheSettlingOfAnOrderNeverWrittenIsNotNamedAsLacking) {
  const std::string file = temp_path("unsettled-never.json.unsettled.json");
  remove_files(file);
  std::atomic<bool> broken{false};
  const auto fault = [&] { return std::make_error_code(std::errc::io_error); };
  UnsettledFileIo io;
  io.read = [&](const std::string& f, std::optional<std::string>& text) {
    return broken ? fault() : read_unsettled_file(f, text);
  };
  io.write = [&](const std::string& f, const std::string& text) {
    return broken ? fault() : write_unsettled_file(f, text);
  };
  io.append = [&](const std::string& journal, const std::string& records) {
    return broken ? fault() : append_unsettled_journal(journal, records);
  };
  const auto a = numbered(7, 1), b = numbered(7, 2), c = numbered(7, 3), d = numbered(7, 4);
  UnsettledOrders store(file, io);
  const UnsettledOrders::Owner going(fresh_owner());
  store.keep(going, a);
  store.keep(going, d);
  ASSERT_TRUE(store.flush(kWritten));
  broken = true;
  store.keep(going, b);
  store.settle(b.exchange, b.client_order_id);
  store.settle(a.exchange, a.client_order_id);
  store.keep(going, c);
  EXPECT_FALSE(store.flush(std::chrono::milliseconds(100)));
  const std::string lacking = store.unwritten();
  EXPECT_NE(lacking.find("1 order(s) whose end is not confirmed (" + c.client_order_id +
                         " on bybit_linear) and the settling of 1 order(s) whose end was told (" + a.client_order_id +
                         " on bybit_linear; a later run tells it again) could not be written to " + file),
            std::string::npos)
      << lacking;
  EXPECT_EQ(lacking.find(b.client_order_id), std::string::npos) << lacking;
  EXPECT_EQ(store.not_on_disk({c, d}), 1u);
  broken = false;
  ASSERT_TRUE(store.flush(kWritten));
  EXPECT_EQ(store.not_on_disk({c, d}), 0u);
  EXPECT_EQ(sorted(in_file(file)), sorted({c, d}));
  for (const auto& o : {c, d}) store.settle(o.exchange, o.client_order_id);
  ASSERT_TRUE(store.flush(kWritten));
}

// A trader reading the file as its run starts holds up no other: keeping
// and settling orders go on while the read waits on the disk.
TEST(UnsettledOrders, ASlowReadOfTheFileHoldsUpNoKeepOrSettle) {
  const std::string file = temp_path("unsettled-slow.json.unsettled.json");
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

// A name that is not a file in the lock file's place (a folder) is set
// aside with one warning, as one in the file's place is, and the file is
// written. A lock file that cannot be opened (no permission to, where the
// test is not run as the superuser) is one warning naming it; nothing is
// written without the lock meanwhile, and all is once it opens.
TEST(UnsettledOrders, ALockFileThatIsNotAFileIsSetAsideAndOneThatCannotBeOpenedIsToldOnce) {
  const std::string file = temp_path("unsettled-nolock.json.unsettled.json");
  const std::string lock_file = file + ".lock";
  remove_files(file);
  std::filesystem::remove_all(lock_file);
  std::filesystem::remove_all(file + ".damaged.lock");
  std::filesystem::create_directory(lock_file);
  testing_support::LogCapture cap;
  {
    UnsettledOrders store(file);
    store.keep(fresh_owner(), sample()[0]);
    ASSERT_TRUE(store.flush(kWritten));
    const auto told = warnings(cap, lock_file);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], lock_file + " is a folder, not a file; it is set aside as " + file +
                           ".damaged.lock and a lock file is made in its place");
    EXPECT_TRUE(std::filesystem::is_directory(file + ".damaged.lock"));
    EXPECT_EQ(in_file(file), std::vector<UnsettledOrder>{sample()[0]});
    store.settle(sample()[0].exchange, sample()[0].client_order_id);
    ASSERT_TRUE(store.flush(kWritten));
  }
  std::filesystem::remove_all(file + ".damaged.lock");
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser opens a file without permission to";
  { std::ofstream(lock_file) << ""; }
  std::filesystem::permissions(lock_file, std::filesystem::perms::none);
  UnsettledOrders store(file);
  store.keep(fresh_owner(), sample()[0]);
  ASSERT_TRUE(eventually([&] { return repeated(cap, lock_file + " ("); }));
  const auto told = warnings(cap, "Cannot open the lock file " + lock_file);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(store.list(), std::vector<UnsettledOrder>{sample()[0]});

  std::filesystem::permissions(lock_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_TRUE(store.flush(kWritten));
  EXPECT_EQ(in_file(file), std::vector<UnsettledOrder>{sample()[0]});
  EXPECT_EQ(warnings(cap, "The lock file " + lock_file + " opens again").size(), 1u);
  store.settle(sample()[0].exchange, sample()[0].client_order_id);
  ASSERT_TRUE(store.flush(kWritten));
}

// A file that does not read is told once, whatever the number of traders
// that look; the next write sets it aside and starts a new file. A second
// damaged file is set aside beside the first, never over it.
TEST(UnsettledOrders, AFileThatDoesNotReadIsToldOnceAndSetAsideByTheNextWrite) {
  const std::string file = temp_path("unsettled-damaged.json.unsettled.json");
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
  EXPECT_NE(warned[0].find(file + ", do not all read"), std::string::npos) << warned[0];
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

TEST(UnsettledOrders, TheJournalReadsBackAndSkipsOnlyTheRecordsThatDoNotRead) {
  const auto changes = journal_sample();
  const std::string head = journal_head("0123456789abcdef");
  const std::string text = head + journal_text(changes);
  {
    const auto read = parse_journal(text);
    EXPECT_EQ(read.changes, changes);
    EXPECT_EQ(read.id, "0123456789abcdef");
    EXPECT_EQ(read.good, text.size());
    EXPECT_TRUE(read.damage.empty()) << ::testing::PrintToString(read.damage);
    EXPECT_FALSE(read.cut);
    // A journal of an earlier version has no head; a head past the start
    // names nothing and changes nothing.
    EXPECT_EQ(parse_journal(journal_text(changes)).changes, changes);
    EXPECT_EQ(parse_journal(journal_text(changes)).id, "");
    const auto later = parse_journal(journal_text(changes) + head);
    EXPECT_EQ(later.changes, changes);
    EXPECT_EQ(later.id, "");
    EXPECT_TRUE(later.damage.empty());
  }
  // Where each record begins (the head's end first).
  std::vector<std::size_t> starts{head.size()};
  for (const auto& c : changes) starts.push_back(starts.back() + journal_text({c}).size());
  const auto but = [&](std::initializer_list<std::size_t> lost) {
    std::vector<UnsettledChange> out;
    for (std::size_t i = 0; i < changes.size(); ++i)
      if (std::find(lost.begin(), lost.end(), i) == lost.end()) out.push_back(changes[i]);
    return out;
  };
  const auto changed = [&](std::size_t at, char c) {
    std::string t = text;
    t[at] = c;
    return t;
  };
  struct Case {
    const char* name;
    std::string text;
    std::vector<UnsettledChange> read;
    bool cut;
    std::string says;  // in the first stretch named (none: nothing named)
  };
  const std::vector<Case> cases{
      {"cut in a record's head", text.substr(0, starts[1] + 10), but({1, 2, 3}), true, ""},
      {"cut in a record's JSON", text.substr(0, text.size() - 5), but({3}), true, ""},
      {"cut before its newline", text.substr(0, text.size() - 1), but({3}), true, ""},
      {"a byte changed", changed(starts[1] + 30, 'X'), but({1}), false,
       "bytes " + std::to_string(starts[1]) + " to " + std::to_string(starts[2]) + " (its checksum does not match)"},
      {"a head that does not read", changed(starts[1] + 3, 'x'), but({1}), false, "(its head does not read)"},
      {"a newline lost", changed(starts[2] - 1, ' '), but({1}), false, "its checksum does not match"},
      {"8 bytes spliced into a record", text.substr(0, starts[2] + 20) + "AAAAAAAA" + text.substr(starts[2] + 20),
       but({2}), false, "bytes " + std::to_string(starts[2])},
      {"a length past a record's bound",
       text.substr(0, starts[1]) + "00100000 00000000 {}\n" + text.substr(starts[1]), changes, false,
       "longer than a record can be"},
      {"a whole record that is not a change", text.substr(0, starts[1]) + framed(R"({"x":1})") + text.substr(starts[1]),
       changes, false, "record 3 (bytes " + std::to_string(starts[1])},
      {"a whole record that is not JSON", framed("{not json") + journal_text(changes), changes, false, "not JSON"},
      {"a settle of an unknown market", text + framed(R"({"settle":{"market":"nowhere","client_order_id":"c"}})"),
       changes, false, "unknown market"},
      {"a put of an entry that does not read",
       text + framed(R"({"put":{"market":"bybit_linear","pair":"BTC/USDT","client_order_id":"c"}})"), changes, false,
       "exchange_order_id"},
      {"garbage after the records", text + "\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n", changes, false,
       "head does not read"},
      {"garbage between records", text.substr(0, starts[2]) + "garbage\n" + text.substr(starts[2]), changes, false,
       "bytes " + std::to_string(starts[2]) + " to " + std::to_string(starts[2] + 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = parse_journal(c.text);
    EXPECT_EQ(read.changes, c.read);
    EXPECT_EQ(read.cut, c.cut);
    if (c.says.empty()) {
      EXPECT_TRUE(read.damage.empty()) << ::testing::PrintToString(read.damage);
      // A cut record is read again by a later look, from where it begins.
      EXPECT_EQ(read.good, journal_text(read.changes).size() + head.size());
    } else {
      ASSERT_EQ(read.damage.size(), 1u) << ::testing::PrintToString(read.damage);
      EXPECT_NE(read.damage[0].find(c.says), std::string::npos) << read.damage[0];
    }
  }
}

// Cut, spliced and byte-flipped journals never crash the reader. A cut
// loses the record it cuts (and what follows); bytes changed in records
// lose those records alone, whichever they are. Nothing past the journal's
// bound is read.
TEST(UnsettledOrders, DamagedJournalsLoseOnlyTheirDamagedRecordsNeverACrash) {
  std::mt19937_64 rng(20261218);
  for (int round = 0; round < 3000; ++round) {
    std::vector<UnsettledChange> changes;
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      auto o = numbered(static_cast<int>(rng() % 3), static_cast<int>(rng() % 50));
      if (rng() % 3 == 0) o.end_filled = 0.001 * static_cast<double>(rng() % 10);
      if (rng() % 4 == 0) o.owner = "abc";
      const bool settled = rng() % 4 == 0;
      if (settled) o = UnsettledOrder{o.exchange, {}, o.client_order_id, "", 0.0, std::nullopt, ""};
      changes.push_back({o, settled});
    }
    const bool headed = rng() % 2 == 0;
    const std::string head = headed ? journal_head("feed" + std::to_string(round % 10)) : std::string();
    const std::string text = head + journal_text(changes);
    std::vector<std::size_t> ends;  // where each record ends
    for (int i = 1; i <= n; ++i) ends.push_back(head.size() + journal_text({changes.begin(), changes.begin() + i}).size());
    const auto record_at = [&](std::size_t at) {
      return static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), at) - ends.begin());
    };
    std::string t = text;
    std::set<std::size_t> lost;  // records expected lost, where the damage is known
    const int kind = static_cast<int>(rng() % 3);
    if (kind == 0) {
      const std::size_t at = head.size() + rng() % (t.size() - head.size() + 1);
      t.resize(at);
      for (std::size_t r = record_at(at); r < changes.size(); ++r) lost.insert(r);
    } else if (kind == 1) {
      // Bytes changed in up to three records, any of them.
      for (int e = 0, edits = 1 + static_cast<int>(rng() % 3); e < edits; ++e) {
        const std::size_t at = head.size() + rng() % (t.size() - head.size());
        t[at] = static_cast<char>(t[at] ^ static_cast<char>(1 + rng() % 255));
        lost.insert(record_at(at));
      }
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
    for (const auto& c : read.changes) EXPECT_FALSE(c.order.client_order_id.empty());
    if (kind == 2) continue;
    SCOPED_TRACE(kind == 0 ? "cut" : "bytes changed");
    std::vector<UnsettledChange> expected;
    for (std::size_t r = 0; r < changes.size(); ++r)
      if (!lost.contains(r)) expected.push_back(changes[r]);
    EXPECT_EQ(read.changes, expected);
    EXPECT_EQ(read.id, headed ? "feed" + std::to_string(round % 10) : "");
    if (kind == 0) {
      EXPECT_TRUE(read.damage.empty()) << ::testing::PrintToString(read.damage);
      EXPECT_EQ(read.cut, read.good < t.size());
    } else {
      EXPECT_FALSE(read.damage.empty());
    }
  }
  // Whole records past kMaxJournalBytes.
  const std::string one = journal_text({{numbered(0, 1), false}});
  std::string big;
  while (big.size() <= kMaxJournalBytes) big += one;
  const auto read = parse_journal(big);
  EXPECT_EQ(read.good, kMaxJournalBytes / one.size() * one.size());
  EXPECT_FALSE(read.cut);
  ASSERT_FALSE(read.damage.empty());
  EXPECT_NE(read.damage.back().find("largest size"), std::string::npos) << read.damage.back();
}

// A journal an earlier version wrote (no record names it) reads as it did;
// the next write folds it into the file and begins the journal anew, named.
TEST(UnsettledOrders, AJournalOfAnEarlierVersionReadsAndIsFoldedByTheNextWrite) {
  const std::string file = temp_path("unsettled-earlier.json.unsettled.json");
  const std::string journal = file + ".journal";
  remove_files(file);
  const auto a = numbered(8, 1), b = numbered(8, 2), c = numbered(8, 3);
  ASSERT_FALSE(write_unsettled_file(file, unsettled_text({a, b})));
  ASSERT_FALSE(append_unsettled_journal(journal, journal_text({{c, false}, {a, true}})));
  EXPECT_EQ(in_file(file), (std::vector<UnsettledOrder>{b, c}));
  UnsettledOrders store(file);
  EXPECT_EQ(store.adopt(fresh_owner(true)), (std::vector<UnsettledOrder>{b, c}));
  const auto d = numbered(8, 4);
  store.keep(fresh_owner(true), d);
  ASSERT_TRUE(store.flush(kWritten));
  EXPECT_EQ(in_file(file), (std::vector<UnsettledOrder>{b, c, d}));
  const auto read = parse_journal(text_of(journal));
  EXPECT_FALSE(read.id.empty());
  EXPECT_TRUE(read.changes.empty());
  for (const auto& o : {b, c, d}) store.settle(o.exchange, o.client_order_id);
  ASSERT_TRUE(store.flush(kWritten));
  EXPECT_FALSE(std::filesystem::exists(file));
}

// Forty resting orders, one in the file and 39 in its journal. A kill in
// the middle of an append leaves the journal's last record cut short: a
// reader takes the records before it and says nothing (it may be an append
// still being made); the next writer, which holds the lock, cuts it off
// before it appends, with one warning. A record damaged in the journal's
// middle (a byte changed, bytes spliced in or cut out) is skipped with one
// warning, every other record taken; the next writer writes the file whole
// and sets the journal aside whole, never cutting what reads, and the run
// after reads every other order.
TEST(UnsettledOrders, AJournalsDamageLosesNoOtherRecordAndIsCutOnlyWhereAKillCutIt) {
  struct Case {
    const char* name;
    std::function<std::string(std::string)> damage;  // of the 20th record
    bool at_end;                                       // the damaged record is the journal's last
  };
  const std::vector<Case> cases{
      {"a record cut short by a kill", [](std::string r) { return r.substr(0, r.size() / 2); }, true},
      {"a byte changed", [](std::string r) { return r[30] ^= 1, r; }, false},
      {"8 bytes spliced in", [](std::string r) { return r.insert(40, "AAAAAAAA"), r; }, false},
      {"8 bytes cut out", [](std::string r) { return r.erase(40, 8), r; }, false},
  };
  const std::string file = temp_path("unsettled-torn.json.unsettled.json");
  const std::string journal = file + ".journal";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remove_files(file);
    for (const char* end : {".damaged", ".damaged.journal"}) std::filesystem::remove(file + end);
    std::vector<UnsettledOrder> orders;
    for (int i = 0; i < 40; ++i) orders.push_back(numbered(6, i));
    const int hit = c.at_end ? 39 : 20;
    ASSERT_FALSE(write_unsettled_file(file, unsettled_text({orders[0]})));
    std::string records = journal_head("00aa");
    std::size_t damaged_at = 0, damaged_size = 0;
    for (int i = 1; i < 40; ++i) {
      std::string record = journal_text({{orders[i], false}});
      if (i == hit) {
        damaged_at = records.size();
        record = c.damage(record);
        damaged_size = record.size();
      }
      records += record;
    }
    ASSERT_FALSE(append_unsettled_journal(journal, records));
    std::vector<UnsettledOrder> read = orders;
    read.erase(read.begin() + hit);

    testing_support::LogCapture cap;
    EXPECT_EQ(in_file(file), read);
    UnsettledOrders store(file);
    EXPECT_EQ(store.adopt(fresh_owner(true)), read);
    EXPECT_EQ(store.adopt(fresh_owner(true)), read);
    auto told = warnings(cap, journal);
    if (c.at_end) {
      EXPECT_TRUE(told.empty()) << ::testing::PrintToString(told);
    } else {
      ASSERT_EQ(told.size(), 1u);
      EXPECT_NE(told[0].find(journal + ", does not all read (bytes " + std::to_string(damaged_at) + " to " +
                             std::to_string(damaged_at + damaged_size) + " ("),
                std::string::npos)
          << told[0];
    }
    const auto mine = numbered(7, 1);
    store.keep(fresh_owner(true), mine);
    ASSERT_TRUE(store.flush(kWritten));
    auto expected = read;
    expected.push_back(mine);
    EXPECT_EQ(in_file(file), expected);
    EXPECT_TRUE(parse_journal(text_of(journal)).damage.empty()) << text_of(journal);
    told = warnings(cap, journal);
    ASSERT_EQ(told.size(), c.at_end ? 1u : 2u) << ::testing::PrintToString(told);
    if (c.at_end) {
      EXPECT_NE(told[0].find("ends in a record cut short at byte " + std::to_string(damaged_at) +
                             " (an append a kill ended): it is cut off"),
                std::string::npos)
          << told[0];
    } else {
      EXPECT_NE(told[1].find("it is set aside as " + file + ".damaged.journal, and the orders that read from it are in " +
                             file),
                std::string::npos)
          << told[1];
      EXPECT_EQ(text_of(file + ".damaged.journal"), records);
    }
    // The run after reads them all.
    UnsettledOrders next(file);
    EXPECT_EQ(next.adopt(fresh_owner(true)), expected);
    for (const auto& o : expected) next.settle(o.exchange, o.client_order_id);
    ASSERT_TRUE(next.flush(kWritten));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(journal));
  }
  std::filesystem::remove(file + ".damaged.journal");
}

// Forty resting orders, one in the file and 39 in its journal, the file
// damaged (as a disk or a hand leaves it): every order that reads is asked
// for, one warning names what does not, and the next write sets the file
// and its journal aside whole and writes every order that read in a new
// file, which the run after reads whole.
TEST(UnsettledOrders, AFileThatDoesNotAllReadLosesOnlyWhatDoesNotRead) {
  const std::string file = temp_path("unsettled-forty.json.unsettled.json");
  const std::string journal = file + ".journal";
  std::vector<UnsettledOrder> orders;
  for (int i = 0; i < 40; ++i) orders.push_back(numbered(3, i));
  const std::vector<UnsettledOrder> journal_orders(orders.begin() + 1, orders.end());
  const std::string good = unsettled_text({orders[0]});
  struct Case {
    const char* name;
    std::string text;
    bool first_reads;
    bool journal_damaged = false;  // its 20th record a byte changed
  };
  std::string flipped = good;
  flipped[good.find("\"size\"") + 2] ^= 0x40;
  const std::string negative = R"([{"market":"bybit_linear","pair":"BTC/USDT","client_order_id":")" +
                               orders[0].client_order_id + R"(","exchange_order_id":"e0","size":-1}])";
  const std::vector<Case> cases{
      {"zero length", "", false},
      {"a flipped byte", flipped, false},
      {"an entry with size -1", negative, false},
      {"cut in half", good.substr(0, good.size() / 2), false},
      {"its list's end cut off", good.substr(0, good.size() - 1), true},
      {"an entry with size -1, and a journal record damaged", negative, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remove_files(file);
    for (const char* end : {".damaged", ".damaged.journal"}) std::filesystem::remove(file + end);
    std::string records = journal_head("40");
    std::vector<UnsettledOrder> read;
    if (c.first_reads) read.push_back(orders[0]);
    for (std::size_t i = 0; i < journal_orders.size(); ++i) {
      std::string record = journal_text({{journal_orders[i], false}});
      if (c.journal_damaged && i == 19)
        record[30] ^= 1;
      else
        read.push_back(journal_orders[i]);
      records += record;
    }
    { std::ofstream(file) << c.text; }
    ASSERT_FALSE(append_unsettled_journal(journal, records));

    testing_support::LogCapture cap;
    UnsettledOrders store(file);
    const UnsettledOrders::Owner owner(fresh_owner(true));
    EXPECT_EQ(sorted(store.adopt(owner)), sorted(read));
    EXPECT_EQ(warnings(cap, journal + ", does not all read").size(), c.journal_damaged ? 1u : 0u);
    auto told = warnings(cap, file + ", do not all read");
    ASSERT_EQ(told.size(), 1u) << ::testing::PrintToString(told);
    EXPECT_NE(told[0].find(file + ", do not all read ("), std::string::npos) << told[0];
    EXPECT_NE(told[0].find("the " + std::to_string(read.size()) + " that do are asked for"), std::string::npos)
        << told[0];
    // The store's own change takes the next write, which sets the file aside.
    const auto mine = numbered(4, 1);
    store.keep(owner, mine);
    ASSERT_TRUE(store.flush(kWritten));
    told = warnings(cap, "set aside as");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("the file is set aside as " + file + ".damaged and a new one holds the " +
                           std::to_string(read.size()) + " orders that read"),
              std::string::npos)
        << told[0];
    EXPECT_EQ(text_of(file + ".damaged"), c.text);
    EXPECT_EQ(text_of(file + ".damaged.journal"), records);
    read.push_back(mine);
    EXPECT_EQ(sorted(in_file(file)), sorted(read));
    UnsettledOrders next(file);
    EXPECT_EQ(sorted(next.adopt(fresh_owner(true))), sorted(read));
    for (const auto& o : read) next.settle(o.exchange, o.client_order_id);
    ASSERT_TRUE(next.flush(kWritten));
    EXPECT_FALSE(std::filesystem::exists(file));
  }
  for (const char* end : {".damaged", ".damaged.journal"}) std::filesystem::remove(file + end);
}

// The journal is folded into the file once it outgrows it (and its floor),
// and as the store closes: the file alone then holds every order. A kill
// between a fold's two steps (the file replaced, the journal not emptied
// yet) leaves a journal whose records, read again over the new file,
// change nothing.
TEST(UnsettledOrders, TheJournalIsFoldedIntoTheFileOnceItOutgrowsIt) {
  const std::string file = temp_path("unsettled-fold.json.unsettled.json");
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
  // Closed: all of it is in the file, the journal bears its name alone.
  EXPECT_TRUE(parse_journal(text_of(journal)).changes.empty());
  EXPECT_FALSE(parse_journal(text_of(journal)).id.empty());
  auto alone = parse_unsettled(text_of(file)).orders;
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
    const std::string file = temp_path("unsettled-lag.json.unsettled.json");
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

// The file's successor is on the disk before the file leaves its name: a
// damaged file whose new file cannot be written (its temporary name taken,
// as a full disk or an input/output error does) stays where it is, with
// its journal, so a process killed then, or stopped, leaves every order
// that read to the next; nothing is set aside half, and no warning says it
// was. Once the new file can be written, the old one and its journal are
// set aside whole and the new one holds every order.
TEST(UnsettledOrders, ADamagedFileLeavesItsNameOnlyOnceItsSuccessorIsOnTheDisk) {
  const std::string file = temp_path("unsettled-successor.json.unsettled.json");
  const std::string journal = file + ".journal";
  const auto a = numbered(7, 1), b = numbered(7, 2), mine = numbered(7, 3);
  const std::string unknown_market =
      R"({"market":"nowhere","pair":"BTC/USDT","client_order_id":"x","exchange_order_id":"","size":1})";
  std::string text = unsettled_text({a});
  text.insert(text.size() - 1, "," + unknown_market);
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "killed");
    remove_files(file);
    std::filesystem::remove_all(file + ".tmp");
    for (const char* end : {".damaged", ".damaged.journal"}) std::filesystem::remove(file + end);
    { std::ofstream(file) << text; }
    const std::string records = journal_head("1234") + journal_text({{b, false}});
    ASSERT_FALSE(append_unsettled_journal(journal, records));
    std::filesystem::create_directory(file + ".tmp");

    testing_support::LogCapture cap;
    {
      UnsettledOrders store(file);
      const UnsettledOrders::Owner owner(fresh_owner(true));
      EXPECT_EQ(sorted(store.adopt(owner)), sorted({a, b}));
      store.keep(owner, mine);
      ASSERT_TRUE(eventually([&] { return !warnings(cap, "cannot be set aside").empty(); }));
      EXPECT_NE(warnings(cap, "cannot be set aside")[0].find(
                    "cannot be set aside (its temporary name is taken by something that is not a file)"),
                std::string::npos)
          << warnings(cap, "cannot be set aside")[0];
      EXPECT_FALSE(store.flush(std::chrono::milliseconds(20)));
      // As a process killed now leaves it.
      EXPECT_EQ(text_of(file), text);
      EXPECT_EQ(text_of(journal), records);
      EXPECT_EQ(sorted(in_file(file)), sorted({a, b}));
      EXPECT_FALSE(std::filesystem::exists(file + ".damaged"));
      EXPECT_FALSE(std::filesystem::exists(file + ".damaged.journal"));
      EXPECT_TRUE(warnings(cap, "set aside as").empty());
      if (stopped) {
        store.close();
        const auto lost = warnings(cap, "As the process ends");
        ASSERT_EQ(lost.size(), 1u);
        EXPECT_NE(lost[0].find("1 order(s) whose end is not confirmed (" + mine.client_order_id + " on bybit_linear)"),
                  std::string::npos)
            << lost[0];
      }
    }
    EXPECT_EQ(sorted(in_file(file)), sorted({a, b}));

    std::filesystem::remove(file + ".tmp");
    UnsettledOrders next(file);
    const UnsettledOrders::Owner owner(fresh_owner(true));
    EXPECT_EQ(sorted(next.adopt(owner)), sorted({a, b}));
    next.keep(owner, mine);
    ASSERT_TRUE(next.flush(kWritten));
    const auto told = warnings(cap, "set aside as");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("the file is set aside as " + file + ".damaged and a new one holds the 2 orders that read"),
              std::string::npos)
        << told[0];
    EXPECT_EQ(text_of(file + ".damaged"), text);
    EXPECT_EQ(text_of(file + ".damaged.journal"), records);
    EXPECT_FALSE(std::filesystem::exists(journal));
    EXPECT_EQ(sorted(in_file(file)), sorted({a, b, mine}));
    for (const auto& o : {a, b, mine}) next.settle(o.exchange, o.client_order_id);
    ASSERT_TRUE(next.flush(kWritten));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(file + ".lock"));
  }
  for (const char* end : {".damaged", ".damaged.journal"}) std::filesystem::remove(file + end);
}

// A stop names what the disk lacks, and only that: orders whose keeping is
// in the file or its journal are not named because a later write failed
// (the stop's marking of them as no one's, say), and the next run finds
// them all. A write that fails with no file there leaves no lock file.
TEST(UnsettledOrders, AStopNamesOnlyWhatTheDiskLacks) {
  const std::string file = temp_path("unsettled-lacks.json.unsettled.json");
  remove_files(file);
  std::atomic<bool> full{false};
  UnsettledFileIo io;
  io.append = [&](const std::string& journal, const std::string& records) {
    if (full) return std::make_error_code(std::errc::no_space_on_device);
    return append_unsettled_journal(journal, records);
  };
  io.write = [&](const std::string& f, const std::string& text) {
    if (full) return std::make_error_code(std::errc::no_space_on_device);
    return write_unsettled_file(f, text);
  };
  std::vector<UnsettledOrder> kept;
  for (int i = 0; i < 4; ++i) kept.push_back(numbered(8, i));
  const auto late = numbered(8, 9);
  testing_support::LogCapture cap;
  {
    UnsettledOrders store(file, io);
    const auto stop = std::make_shared<std::atomic<bool>>(false);
    const UnsettledOrders::Owner going(stop);
    for (const auto& o : kept) store.keep(going, o);
    ASSERT_TRUE(store.flush(kWritten));
    store.told_end(kept[0].exchange, kept[0].client_order_id, 0.0);
    ASSERT_TRUE(store.flush(kWritten));
    full = true;
    store.keep(going, late);
    store.told_end(kept[1].exchange, kept[1].client_order_id, 0.005);
    store.settle(kept[2].exchange, kept[2].client_order_id);
    stop->store(true);
    store.mark_run(going);
    EXPECT_FALSE(store.flush(std::chrono::milliseconds(50)));
    const std::string unwritten = store.unwritten();
    EXPECT_EQ(unwritten, "1 order(s) whose end is not confirmed (" + late.client_order_id +
                             " on bybit_linear), the end told of 1 order(s) kept (" + kept[1].client_order_id +
                             " on bybit_linear; a later run may tell it again) and the settling of 1 order(s) whose "
                             "end was told (" + kept[2].client_order_id +
                             " on bybit_linear; a later run tells it again) could not be written to " + file + " (" +
                             file + ": " + std::make_error_code(std::errc::no_space_on_device).message() + ")");
  }
  const auto lost = warnings(cap, "As the process ends");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_NE(lost[0].find("1 order(s) whose end is not confirmed (" + late.client_order_id + " on bybit_linear), "),
            std::string::npos)
      << lost[0];
  UnsettledOrders next(file);
  auto disk_held = kept;
  disk_held[0].end_filled = 0.0;
  EXPECT_EQ(sorted(next.adopt(fresh_owner(true))), sorted(disk_held));
  for (const auto& o : kept) next.settle(o.exchange, o.client_order_id);
  ASSERT_TRUE(next.flush(kWritten));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(file + ".lock"));

  // Nothing on the disk, and the first write fails: no lock file is left.
  {
    UnsettledOrders store(file, io);
    store.keep(fresh_owner(), late);
    EXPECT_FALSE(store.flush(std::chrono::milliseconds(50)));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(file + ".lock"));
  }
}

// A name that is not a file where the file or its journal goes (a named
// pipe, say) is never waited on: it is set aside with one warning, and the
// orders are written in its place.
TEST(UnsettledOrders, ANameThatIsNotAFileInItsPlaceIsSetAsideNeverWaitedOn) {
  for (const char* place : {"", ".journal"}) {
    SCOPED_TRACE(std::string("at the file") + place);
    const std::string file = temp_path("unsettled-pipe.json.unsettled.json");
    remove_files(file);
    for (const char* end : {".damaged", ".damaged.journal"}) std::filesystem::remove(file + end);
    ASSERT_EQ(::mkfifo((file + place).c_str(), 0600), 0);
    if (*place != '\0') { std::ofstream(file) << unsettled_text({sample()[0]}); }
    testing_support::LogCapture cap;
    UnsettledOrders store(file);
    const UnsettledOrders::Owner owner(fresh_owner(true));
    auto adopted = std::async(std::launch::async, [&] { return store.adopt(owner); });
    ASSERT_EQ(adopted.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const std::string aside = file + ".damaged" + place;
    EXPECT_EQ(adopted.get(), *place != '\0' ? std::vector<UnsettledOrder>{sample()[0]} : std::vector<UnsettledOrder>{});
    const auto told = warnings(cap, "not a file");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], file + place + " is a named pipe, not a file; it is set aside as " + aside +
                           " and the orders to ask for after a run are written in its place");
    struct stat st {};
    ASSERT_EQ(::lstat(aside.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    store.keep(owner, sample()[1]);
    ASSERT_TRUE(store.flush(kWritten));
    EXPECT_EQ(sorted(in_file(file)), sorted(*place != '\0' ? sample() : std::vector<UnsettledOrder>{sample()[1]}));
    for (const auto& o : sample()) store.settle(o.exchange, o.client_order_id);
    ASSERT_TRUE(store.flush(kWritten));
    std::filesystem::remove(aside);
  }
  // Nor where the owner file an entry names goes: no store locks a name
  // that is not a file, so its process has ended and the order is anyone's.
  const std::string file = temp_path("unsettled-pipe-owner.json.unsettled.json");
  remove_files(file);
  auto owned = sample()[0];
  owned.owner = "0123456789abcdef";
  { std::ofstream(file) << unsettled_text({owned}); }
  const std::string owner_file = file + ".owner-" + owned.owner;
  std::filesystem::remove(owner_file);
  ASSERT_EQ(::mkfifo(owner_file.c_str(), 0600), 0);
  // Whether `call` ends within 20 s; where it waits on the pipe, a writer
  // opening it lets it go.
  const auto ends = [&](auto& call) {
    if (call.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return true;
    ::close(::open(owner_file.c_str(), O_WRONLY | O_NONBLOCK));
    return false;
  };
  UnsettledOrders store(file);
  const UnsettledOrders::Owner owner(fresh_owner(true));
  auto adopted = std::async(std::launch::async, [&] { return store.adopt(owner); });
  ASSERT_TRUE(ends(adopted));
  EXPECT_EQ(adopted.get(), std::vector<UnsettledOrder>{sample()[0]});
  store.settle(owned.exchange, owned.client_order_id);
  auto settled = std::async(std::launch::async, [&] { return store.flush(kWritten); });
  ASSERT_TRUE(ends(settled));
  EXPECT_TRUE(settled.get());
  EXPECT_FALSE(std::filesystem::exists(file));
  std::filesystem::remove(owner_file);
}

// A changed byte in an entry of the file (its pair, its client order id,
// its size) is found by the entry's checksum: that entry is skipped with a
// warning naming it, every other read. A file written before entries had
// a checksum reads as it did.
TEST(UnsettledOrders, AChangedByteInAnEntryIsFoundByItsChecksum) {
  const std::vector<UnsettledOrder> orders{numbered(9, 10), numbered(9, 11), numbered(9, 12)};
  const std::string text = unsettled_text(orders);
  ASSERT_EQ(parse_unsettled(text).orders, orders);
  struct Case {
    const char* name;
    std::string from, to;
    std::size_t entry;
    std::size_t nth;  // which of the places `from` stands at
  };
  const std::vector<Case> cases{
      {"pair", "BTC/USDT", "BTC/WSDT", 0, 0},
      {"client order id", "w9-1011", "w9-1O11", 1, 0},
      {"size", "\"size\":1E-2", "\"size\":2E-2", 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string changed = text;
    std::size_t at = 0;
    for (std::size_t i = 0; i <= c.nth; ++i) at = changed.find(c.from, i == 0 ? 0 : at + 1);
    ASSERT_NE(at, std::string::npos);
    changed.replace(at, c.from.size(), c.to);
    const UnsettledRead read = parse_unsettled(changed);
    std::vector<UnsettledOrder> rest = orders;
    rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(c.entry));
    EXPECT_EQ(read.orders, rest);
    ASSERT_EQ(read.skipped.size(), 1u);
    EXPECT_EQ(read.skipped[0],
              "entry " + std::to_string(c.entry + 1) + ": its checksum does not match (a byte of it changed)");
  }
  // Without checksums, as an earlier version wrote it.
  std::string older = text;
  for (std::size_t at; (at = older.find(",\"check\":\"")) != std::string::npos;) older.erase(at, 19);
  EXPECT_EQ(older.find("check"), std::string::npos);
  EXPECT_EQ(parse_unsettled(older).orders, orders);
  EXPECT_TRUE(parse_unsettled(older).skipped.empty());
}

// A journal cut short or removed under a running process (by hand, or a
// tool) loses none of that process's orders: its next pass finds the
// journal shorter than it left it, or gone, and writes its orders that were
// in the lost part again, so a process killed after that leaves every order
// it holds. Where the process writes nothing more, its writer finds the cut
// within moments all the same.
TEST(UnsettledOrders, AJournalCutUnderARunningProcessIsWrittenAgain) {
  const std::string file = temp_path("unsettled-cut.json.unsettled.json");
  const std::string journal = file + ".journal";
  struct Case {
    const char* name;
    int records_left;  // of its head and seven records; -1: the journal removed
    bool mid_record;   // cut in the middle of the record after those
    bool keeps_after;  // the process keeps one more order after the cut
    std::string told;
  };
  const std::vector<Case> cases{
      {"cut after its third record", 4, false, true, "the 4 order(s) of this process it lost are written again"},
      {"cut in a record", 4, true, true, "the 4 order(s) of this process it lost are written again"},
      {"emptied", 0, false, true, "is 0 bytes long, shorter than the "},
      {"removed", -1, false, true, "is gone, though this process left "},
      {"cut, nothing kept after", 4, false, false, "the 4 order(s) of this process it lost are written again"},
      {"removed, nothing kept after", -1, false, false, "the 7 order(s) of this process it lost are written again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remove_files(file);
    std::vector<UnsettledOrder> kept;
    for (int i = 0; i < 8; ++i) kept.push_back(numbered(10, i));
    testing_support::LogCapture cap;
    UnsettledOrders store(file);
    const UnsettledOrders::Owner owner(fresh_owner(true));
    store.keep(owner, kept[0]);
    ASSERT_TRUE(store.flush(kWritten));  // the file begun
    for (std::size_t i = 1; i < kept.size(); ++i) {
      store.keep(owner, kept[i]);
      ASSERT_TRUE(store.flush(kWritten));
    }
    const std::string whole = text_of(journal);
    ASSERT_EQ(parse_journal(whole).changes.size(), kept.size() - 1);
    if (c.records_left < 0) {
      std::filesystem::remove(journal);
    } else {
      std::size_t at = 0;
      for (int i = 0; i < c.records_left; ++i) at = whole.find('\n', at) + 1;
      std::filesystem::resize_file(journal, at + (c.mid_record ? 40 : 0));
    }
    auto all = kept;
    if (c.keeps_after) {
      all.push_back(numbered(10, 99));
      store.keep(owner, all.back());
      ASSERT_TRUE(store.flush(kWritten));
    }
    // As a kill now leaves it.
    ASSERT_TRUE(eventually([&] { return !warnings(cap, "this process left").empty(); }));
    ASSERT_TRUE(store.flush(kWritten));
    EXPECT_EQ(sorted(in_file(file)), sorted(all));
    const auto told = warnings(cap, "this process left");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find(c.told), std::string::npos) << told[0];
    EXPECT_EQ(warnings(cap, "ends in a record cut short").size(), c.mid_record ? 1u : 0u);
    for (const auto& o : all) store.settle(o.exchange, o.client_order_id);
    ASSERT_TRUE(store.flush(kWritten));
  }
}

// An exchange order id too long for an entry is told as the placement's
// answer brings it, once, and not again as the run stops and keeps the
// order with it.
TEST(UnsettledOrders, AnExchangeOrderIdTooLongIsToldWhenItComes) {
  const std::string file = temp_path("unsettled-longid.json.unsettled.json");
  remove_files(file);
  testing_support::LogCapture cap;
  UnsettledOrders store(file);
  const UnsettledOrders::Owner owner(fresh_owner());
  auto order = numbered(11, 1);
  order.exchange_order_id.clear();
  ASSERT_TRUE(store.keep_new(owner, order));
  EXPECT_TRUE(warnings(cap, "without its exchange order id").empty());
  const std::string long_id(300, 'x');
  store.placed(order.exchange, order.client_order_id, long_id);
  auto told = warnings(cap, "without its exchange order id");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("(its exchange order id is 300 bytes long, more than the 256 an entry holds)"),
            std::string::npos)
      << told[0];
  auto at_stop = order;
  at_stop.exchange_order_id = long_id;
  store.keep_all(owner, {at_stop});
  store.placed(order.exchange, order.client_order_id, long_id);
  EXPECT_EQ(warnings(cap, "without its exchange order id").size(), 1u);
  ASSERT_TRUE(store.flush(kWritten));
  EXPECT_EQ(in_file(file), std::vector<UnsettledOrder>{order});
  store.settle(order.exchange, order.client_order_id);
  ASSERT_TRUE(store.flush(kWritten));
}

}  // namespace
}  // namespace orvane::trader::exchange_trader
