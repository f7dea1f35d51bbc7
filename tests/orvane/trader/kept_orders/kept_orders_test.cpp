#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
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
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "lx_core/runtime/fork.hpp"
#include "orvane/trader/kept_orders/kept_orders.hpp"
#include "orvane/trader/kept_orders/kept_orders_db.hpp"
#include "orvane/trader/kept_orders/kept_orders_shared.hpp"
#include "orvane/trader/kept_orders/legacy_writer.hpp"
#include "orvane/trader/kept_orders/sqlite_faults.hpp"
#include "testing/log_capture.hpp"
#include "testing/threads.hpp"

namespace orvane::trader::exchange_trader {
namespace {

namespace entities = lx_core::domain::exchanges::entities;
using namespace std::chrono_literals;

// A folder of this test's own, in the tests' folder of this process: suites
// run at once on one machine never share a file.
std::string temp_dir(const std::string& name) {
  const std::string dir = ::testing::TempDir() + std::to_string(::getpid()) + "-" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

KeptOrder numbered(int writer, int i, double size = 0.01) {
  return {entities::Exchange::BybitLinear, entities::CurrencyPair::from_text("BTC/USDT").value(),
          "w" + std::to_string(writer) + "-" + std::to_string(1000 + i), "e" + std::to_string(i), size, std::nullopt};
}

std::vector<KeptOrder> sorted(std::vector<KeptOrder> orders) {
  for (auto& o : orders) o.owner.clear();
  std::sort(orders.begin(), orders.end(), [](const KeptOrder& a, const KeptOrder& b) {
    return std::tie(a.client_order_id, a.exchange) < std::tie(b.client_order_id, b.exchange);
  });
  return orders;
}

// The rows the database at `path` holds, as the next process reads them.
std::vector<KeptOrder> in_db(const std::string& path) {
  auto read = read_kept_orders(path);
  EXPECT_TRUE(read) << read.error().to_string();
  return read ? sorted(*read) : std::vector<KeptOrder>{};
}

// Generous bounds: the writer runs on a thread of its own, and the machine
// may be busy.
constexpr auto kWritten = std::chrono::seconds(60);

bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds within = kWritten) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::vector<std::string> logged(const testing_support::LogCapture& cap, lx_core::log::Level level,
                                const std::string& containing) {
  std::vector<std::string> out;
  for (const auto& r : cap.records())
    if (r.level == level && r.message.find(containing) != std::string::npos) out.push_back(r.message);
  return out;
}
std::vector<std::string> warnings(const testing_support::LogCapture& cap, const std::string& containing) {
  return logged(cap, lx_core::log::Level::Warn, containing);
}

KeptOrders::Owner fresh_owner(bool stopped = false) { return std::make_shared<std::atomic<bool>>(stopped); }

KeptOrdersOptions faulty() {
  KeptOrdersOptions options;
  options.vfs = faulty_vfs();
  return options;
}

unsigned mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// What a run keeps, tells and settles is committed as the values it holds
// (a size or fill that is no short decimal's nearest double among them),
// read back exactly by the next run, the database and its -wal and -shm
// files readable by their owner only; a stopped run's orders are anyone's,
// a going run's are its own.
TEST(KeptOrders, WhatIsKeptIsCommittedExactlyAndTheNextRunTakesIt) {
  const std::string db = temp_dir("kept") + "/keys.json.unsettled.db";
  std::vector<KeptOrder> orders;
  double fill = 0.0;
  for (int i = 0; i < 50; ++i) {
    fill += 0.001 * (1 + i % 7);
    orders.push_back(numbered(1, i, 0.1 * (3 + i % 11)));
    orders.back().end_filled = i % 2 ? std::optional<double>(fill) : std::nullopt;
  }
  ASSERT_EQ(orders[1].end_filled, 0.003);  // a sum of fills: not the nearest double of 0.003
  const auto stopped = fresh_owner(true);
  {
    KeptOrders store(db);
    for (const auto& o : orders) {
      KeptOrder kept = o;
      kept.end_filled.reset();
      store.keep(stopped, kept);
      if (o.end_filled) store.told_end(o.exchange, o.client_order_id, *o.end_filled);
    }
    KeptOrder gone = numbered(1, 99);
    store.keep(stopped, gone);
    store.settle(gone.exchange, gone.client_order_id);
    ASSERT_TRUE(store.flush(kWritten));
    EXPECT_EQ(in_db(db), sorted(orders));
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(db + suffix), 0600u) << suffix;
  }
  KeptOrders next(db);
  EXPECT_EQ(sorted(next.adopt(fresh_owner())), sorted(orders));
  ASSERT_TRUE(next.flush(kWritten));
  // Taken by a going run: its process's, not another's.
  KeptOrders other(db);
  EXPECT_TRUE(other.adopt(fresh_owner()).empty());
  auto read = read_kept_orders(db);
  ASSERT_TRUE(read);
  for (const auto& o : *read) EXPECT_EQ(o.owner, next.owner_id());
  next.close();
  EXPECT_EQ(sorted(other.adopt(fresh_owner(true))), sorted(orders));
}

// Two stores on one database (processes, or stores of one process): what
// one settled stays settled, and what one kept the other finds.
TEST(KeptOrders, StoresOnOneDatabaseKeepWhatTheOtherKeptAndSettled) {
  const std::string db = temp_dir("shared") + "/keys.json.unsettled.db";
  KeptOrders first(db), second(db);
  const auto first_stopped = fresh_owner(true);
  first.keep(first_stopped, numbered(1, 0));
  ASSERT_TRUE(first.flush(kWritten));
  EXPECT_EQ(sorted(second.adopt(fresh_owner(true))), sorted({numbered(1, 0)}));
  first.keep(first_stopped, numbered(1, 1));
  second.settle(entities::Exchange::BybitLinear, numbered(1, 0).client_order_id);
  ASSERT_TRUE(second.flush(kWritten));
  ASSERT_TRUE(first.flush(kWritten));
  // The first store's stopped run still holds order 0: its retag does not
  // bring back what the second settled.
  first.mark_run(first_stopped);
  ASSERT_TRUE(first.flush(kWritten));
  EXPECT_EQ(in_db(db), sorted({numbered(1, 1)}));
  EXPECT_EQ(sorted(first.adopt(fresh_owner())), sorted({numbered(1, 1)}));
}

// The earlier version's file and journal are carried over in one
// transaction, each order once and exactly (its sizes and fills among
// those the earlier reader refused), whether a kill left the journal with
// a record cut short or a clean stop folded it; the old files are set
// aside with one line and never read again, even where one is back under
// its name.
TEST(KeptOrders, TheEarlierFileAndJournalAreCarriedOverOnce) {
  std::vector<KeptOrder> orders;
  double filled = 0.0;
  for (int i = 0; i < 40; ++i) {
    filled += 0.1;  // 0.30000000000000004, ...
    orders.push_back(numbered(2, i, 0.409 + 1e-7 * i));
    if (i % 4 == 1) orders.back().end_filled = filled;
  }
  struct Case {
    const char* name;
    bool journal;
  };
  for (const Case c : {Case{"after a kill", true}, Case{"after a clean stop", false}}) {
    SCOPED_TRACE(c.name);
    const std::string dir = temp_dir(std::string("carried-") + (c.journal ? "kill" : "stop"));
    const std::string legacy = dir + "/keys.json.unsettled.json", db = dir + "/keys.json.unsettled.db";
    std::vector<KeptOrder> expected = orders;
    if (c.journal) {
      // The file holds the first 30; the journal adds the rest, settles
      // order 0 and ends in a record cut short.
      std::ofstream(legacy) << legacy_file_text(std::vector<KeptOrder>(orders.begin(), orders.begin() + 30));
      std::vector<LegacyChange> changes;
      for (int i = 30; i < 40; ++i) changes.push_back({orders[static_cast<std::size_t>(i)], false});
      changes.push_back({orders[0], true});
      const std::string tail = legacy_journal_text({{numbered(2, 77), false}});
      std::ofstream(legacy + ".journal") << legacy_journal_text(changes) + tail.substr(0, tail.size() - 9);
      expected.erase(expected.begin());
    } else {
      std::ofstream(legacy) << legacy_file_text(orders);
    }
    testing_support::LogCapture cap;
    {
      KeptOrders store(db);
      EXPECT_EQ(sorted(store.adopt(fresh_owner(true))), sorted(expected));
      EXPECT_EQ(in_db(db), sorted(expected));
      store.settle(expected[0].exchange, expected[0].client_order_id);
      ASSERT_TRUE(store.flush(kWritten));
    }
    EXPECT_FALSE(std::filesystem::exists(legacy));
    EXPECT_FALSE(std::filesystem::exists(legacy + ".journal"));
    ASSERT_TRUE(std::filesystem::exists(legacy + ".carried-over"));
    EXPECT_EQ(c.journal, std::filesystem::exists(legacy + ".journal.carried-over"));
    const auto said = logged(cap, lx_core::log::Level::Info, "carried over into " + db);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("The " + std::to_string(expected.size()) + " order(s) an earlier version kept in " + legacy),
              std::string::npos)
        << said[0];
    EXPECT_TRUE(warnings(cap, "").empty()) << warnings(cap, "")[0];
    // The old file back under its name (a restore by hand) is not read
    // again: the order settled since stays settled.
    std::filesystem::rename(legacy + ".carried-over", legacy);
    KeptOrders next(db);
    expected.erase(expected.begin());
    EXPECT_EQ(sorted(next.adopt(fresh_owner(true))), sorted(expected));
    EXPECT_EQ(logged(cap, lx_core::log::Level::Info, "carried over").size(), 1u);
  }
}

// A run starting whose first opens of the database fail (an I/O error, no
// descriptor left) tries again, and asks for the orders an earlier run kept.
TEST(KeptOrders, AFailedFirstOpenAtARestartIsTriedAgain) {
  const std::string db = temp_dir("reopen") + "/keys.json.unsettled.db";
  {
    KeptOrders earlier(db);
    earlier.keep(fresh_owner(true), numbered(3, 1));
    ASSERT_TRUE(earlier.flush(kWritten));
  }
  sqlite_faults().reset();
  sqlite_faults().failed_opens = 3;
  testing_support::LogCapture cap;
  KeptOrders store(db, faulty());
  EXPECT_EQ(sorted(store.adopt(fresh_owner(true))), sorted({numbered(3, 1)}));
  EXPECT_EQ(sqlite_faults().failed_opens.load(), 0);
  EXPECT_TRUE(warnings(cap, "are not asked for").empty());
  sqlite_faults().reset();
}

// Commits fail (an I/O error on every write): one warning as the fault
// begins, one as it ends; the changes are kept in memory meanwhile, named
// by what the database lacks, and committed once it can be.
TEST(KeptOrders, ACommitThatFailsIsToldOnceAsItBeginsAndOnceAsItEnds) {
  const std::string db = temp_dir("faults") + "/keys.json.unsettled.db";
  sqlite_faults().reset();
  testing_support::LogCapture cap;
  KeptOrders store(db, faulty());
  const auto going = fresh_owner();
  EXPECT_TRUE(store.adopt(going).empty());
  sqlite_faults().failing_writes = true;
  for (int i = 0; i < 5; ++i) {
    store.keep(going, numbered(4, i));
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_FALSE(store.flush(300ms));
  ASSERT_TRUE(eventually([&] { return !warnings(cap, "Cannot write " + db).empty(); }));
  const std::string lack = store.unwritten();
  EXPECT_NE(lack.find("5 order(s) whose end is not confirmed (w4-1000 on bybit_linear, w4-1001"), std::string::npos)
      << lack;
  EXPECT_NE(lack.find("could not be written to " + db + " ("), std::string::npos) << lack;
  EXPECT_EQ(store.not_on_disk({numbered(4, 0), numbered(4, 9)}), 1u);
  sqlite_faults().failing_writes = false;
  ASSERT_TRUE(store.flush(kWritten));
  EXPECT_EQ(in_db(db).size(), 5u);
  EXPECT_EQ(warnings(cap, "Cannot write " + db).size(), 1u);
  EXPECT_EQ(warnings(cap, db + " is written again").size(), 1u);
  EXPECT_TRUE(store.unwritten().empty());
  sqlite_faults().reset();
}

// The database removed, replaced (by another file) or its folder moved
// under a running process: noticed within a second while the writer is
// idle, told once, and the orders the process holds written anew at the
// path, where the next process finds them.
TEST(KeptOrders, ADatabaseRemovedReplacedOrMovedIsWrittenAnew) {
  for (const std::string how : {"removed", "replaced", "moved"}) {
    SCOPED_TRACE(how);
    const std::string dir = temp_dir("moved-" + how);
    const std::string db = dir + "/keys.json.unsettled.db";
    testing_support::LogCapture cap;
    KeptOrders store(db);
    const auto going = fresh_owner();
    std::vector<KeptOrder> kept{numbered(5, 1), numbered(5, 2)};
    store.keep_all(going, kept);
    store.keep(going, numbered(5, 3));
    store.settle(entities::Exchange::BybitLinear, numbered(5, 3).client_order_id);
    ASSERT_TRUE(store.flush(kWritten));
    if (how == "removed") {
      for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db + suffix);
    } else if (how == "replaced") {
      for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db + suffix);
      {
        KeptOrdersDb other(db, {});
        ASSERT_TRUE(other.open(true).ok());
      }
    } else {
      std::filesystem::rename(dir, dir + "-elsewhere");
      // Until the folder is back, the path holds nothing: a stop names
      // every order as not written there.
      ASSERT_TRUE(eventually([&] { return !warnings(cap, "Cannot write " + db).empty(); }, 10s));
      // Told with its call, its file and its errno.
      const std::string said = warnings(cap, "Cannot write " + db)[0];
      EXPECT_NE(said.find("open of " + db), std::string::npos) << said;
      EXPECT_NE(said.find("No such file or directory (ENOENT)"), std::string::npos) << said;
      EXPECT_NE(store.unwritten().find("2 order(s) whose end is not confirmed"), std::string::npos)
          << store.unwritten();
      std::filesystem::create_directories(dir);
    }
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(db) && in_db(db) == sorted(kept); }, 10s));
    EXPECT_EQ(warnings(cap, "order(s) it holds are written to it anew").size(), 1u);
    // Its rows are a live process's: its owner file is at the path too.
    EXPECT_TRUE(std::filesystem::exists(db + ".owner-" + store.owner_id()));
    EXPECT_TRUE(store.unwritten().empty());
    std::filesystem::remove_all(dir + "-elsewhere");
  }
}

// A stop on a disk slow to flush (10 s a flush) returns once its wait has
// run out, and the store's close follows within a moment, naming what the
// database lacks; the commit still on its way is left to the process's end.
TEST(KeptOrders, AStopOnADiskSlowToFlushEndsWithinItsLimit) {
  const std::string db = temp_dir("slow") + "/keys.json.unsettled.db";
  sqlite_faults().reset();
  testing_support::LogCapture cap;
  auto store = std::make_unique<KeptOrders>(db, faulty());
  const auto going = fresh_owner();
  store->keep(going, numbered(6, 1));
  ASSERT_TRUE(store->flush(kWritten));
  sqlite_faults().sync_ms = 10000;
  store->keep(going, numbered(6, 2));
  const auto signal = std::chrono::steady_clock::now();
  EXPECT_FALSE(store->flush(1s));
  store->close();
  const auto took = std::chrono::steady_clock::now() - signal;
  EXPECT_LT(took, 4s);
  const auto said = warnings(cap, "As the process ends");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("1 order(s) whose end is not confirmed (w6-1002 on bybit_linear) could not be written to " + db +
                          " (the store's flush of " + db + "-wal has not come back for "), std::string::npos)
      << said[0];
  sqlite_faults().release = true;
  store.reset();  // the writer's commit ends: it said nothing more
  EXPECT_EQ(warnings(cap, "As the process ends").size(), 1u);
  sqlite_faults().reset();
}

// A database that does not pass SQLite's check (a page of it overwritten)
// is set aside once its successor, holding every row that reads from it
// and this process's orders, has committed; the successor passes.
TEST(KeptOrders, ADamagedDatabaseIsSetAsideOnceItsSuccessorHoldsWhatReads) {
  const std::string db = temp_dir("damaged") + "/keys.json.unsettled.db";
  std::vector<KeptOrder> written;
  {
    KeptOrders earlier(db);
    for (int i = 0; i < 400; ++i) written.push_back(numbered(7, i));
    earlier.keep_all(fresh_owner(true), written);
    ASSERT_TRUE(earlier.flush(kWritten));
  }
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }
  ASSERT_GT(std::filesystem::file_size(db), 5u * 4096);
  {
    // The last page's head overwritten.
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(std::filesystem::file_size(db) - 4096));
    const std::string junk(16, '\xee');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  testing_support::LogCapture cap;
  KeptOrders store(db);
  const auto mine = numbered(8, 1);
  store.keep(fresh_owner(true), mine);
  const auto adopted = sorted(store.adopt(fresh_owner(true)));
  ASSERT_TRUE(store.flush(kWritten));
  const auto said = warnings(cap, "does not pass SQLite's check");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("it is set aside as " + db + ".damaged and a new one holds the "), std::string::npos)
      << said[0];
  EXPECT_TRUE(std::filesystem::exists(db + ".damaged"));
  EXPECT_GT(adopted.size(), 100u);
  for (const auto& o : adopted)
    EXPECT_TRUE(o == mine || std::find(written.begin(), written.end(), o) != written.end()) << o.client_order_id;
  EXPECT_TRUE(std::find(adopted.begin(), adopted.end(), mine) != adopted.end());
  EXPECT_EQ(in_db(db), adopted);
  KeptOrdersDb check(db, {});
  ASSERT_TRUE(check.open(false).ok());
  EXPECT_TRUE(check.quick_check().ok());
}

// The names in `dir` that hold `part`.
std::vector<std::string> named_in(const std::string& dir, const std::string& part) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().find(part) != std::string::npos) out.push_back(e.path().filename());
  return out;
}

// A held place for the stand-ins' folder: faults strike files under it alone.
struct FaultsUnder {
  explicit FaultsUnder(std::string dir) : dir_(std::move(dir)) {
    sqlite_faults().reset();
    sqlite_faults().under = dir_.c_str();
  }
  ~FaultsUnder() { sqlite_faults().reset(); }
  std::string dir_;
};

std::chrono::milliseconds since(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - at);
}

// A pass whose statement does not prepare (after one that did, in the same
// pass) commits nothing and is tried again: once the statement prepares,
// every change of the pass is committed.
TEST(KeptOrders, APassWhoseStatementDoesNotPrepareCommitsNothingAndIsTriedAgain) {
  const std::string dir = temp_dir("unprepared");
  const std::string db = dir + "/keys.json.unsettled.db";
  FaultsUnder faults(dir);
  KeptOrders store(db);
  const auto going = fresh_owner();
  store.keep(going, numbered(11, 0));
  ASSERT_TRUE(store.flush(kWritten));
  sqlite_faults().deny_updates = true;
  // One pass: a put (prepared before), then an update (its first).
  {
    KeptOrder next = numbered(11, 1);
    store.keep(going, next);
    store.told_end(entities::Exchange::BybitLinear, numbered(11, 0).client_order_id, 0.5);
  }
  EXPECT_FALSE(store.flush(300ms));
  EXPECT_EQ(in_db(db), sorted({numbered(11, 0)}));
  sqlite_faults().deny_updates = false;
  ASSERT_TRUE(store.flush(kWritten));
  auto told = numbered(11, 0);
  told.end_filled = 0.5;
  EXPECT_EQ(in_db(db), sorted({told, numbered(11, 1)}));
}

// Of stores starting together on rows a process that has ended left (its
// owner lock gone), each row is taken by exactly one, and each store asks
// for the rows it took alone.
TEST(KeptOrders, RunsStartingTogetherTakeEachRowOfAnEndedProcessOnce) {
  const std::string db = temp_dir("together") + "/keys.json.unsettled.db";
  std::vector<KeptOrder> left;
  {
    KeptOrdersDb raw(db, {});
    ASSERT_TRUE(raw.open(true).ok());
    ASSERT_TRUE(raw.ready_to_write().ok());
    std::vector<DbChange> puts;
    for (int i = 0; i < 60; ++i) {
      left.push_back(numbered(12, i));
      KeptOrder o = left.back();
      o.owner = i % 2 ? "00000000deadbeef" : "";  // an ended process's, and a stopped run's
      puts.push_back(DbChange{DbChange::Put, o});
    }
    ASSERT_TRUE(raw.apply(puts).ok());
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<KeptOrders>> stores;
    for (int i = 0; i < 3; ++i) stores.push_back(std::make_unique<KeptOrders>(db));
    // Each has its owner lock (a live process) before any starts a run.
    for (auto& s : stores) {
      s->keep(fresh_owner(true), numbered(13, static_cast<int>(&s - &stores[0])));
      ASSERT_TRUE(s->flush(kWritten));
      s->settle(entities::Exchange::BybitLinear, numbered(13, static_cast<int>(&s - &stores[0])).client_order_id);
      ASSERT_TRUE(s->flush(kWritten));
    }
    std::vector<std::vector<KeptOrder>> taken(stores.size());
    std::vector<KeptOrders::Owner> runs;
    for (std::size_t i = 0; i < stores.size(); ++i) runs.push_back(fresh_owner());
    {
      std::vector<std::thread> starting;
      for (std::size_t i = 0; i < stores.size(); ++i)
        starting.emplace_back([&, i] { taken[i] = stores[i]->adopt(runs[i]); });
      for (auto& t : starting) t.join();
    }
    std::vector<KeptOrder> all;
    for (const auto& t : taken) all.insert(all.end(), t.begin(), t.end());
    EXPECT_EQ(sorted(all), sorted(left));
    // The stores end (their runs stopped): the next round's take them again.
    for (std::size_t i = 0; i < stores.size(); ++i) {
      stores[i]->mark_run(runs[i]);
      ASSERT_TRUE(stores[i]->flush(kWritten));
    }
  }
}

// A child forked after the store has run drops what it inherited: it keeps
// its own orders under an id of its own, as a fresh process does, and ends
// at once, closing its store (no owner file left); the parent's store goes
// on untouched.
TEST(KeptOrders, AChildForkedAfterARunKeepsItsOwnOrdersAndEndsAtOnce) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer starts no thread in a child forked from a process with threads";
#endif
  const std::string dir = temp_dir("forked");
  const std::string keys = dir + "/keys.json", db = keys + ".unsettled.db";
  const auto store = KeptOrders::beside(keys);
  const auto going = fresh_owner();
  (void)store->adopt(going);
  store->keep(going, numbered(14, 0));
  ASSERT_TRUE(store->flush(kWritten));
  const std::string parent_id = store->owner_id();
  const auto forked = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const auto mine = fresh_owner();
    const auto taken = store->adopt(mine);  // the parent's going run's order is not this child's
    store->keep(mine, numbered(14, 1));
    const bool ok = taken.empty() && store->owner_id() != parent_id && store->holds(numbered(14, 1).exchange, numbered(14, 1).client_order_id) &&
                    !store->holds(numbered(14, 0).exchange, numbered(14, 0).client_order_id) && store->flush(10s);
    std::exit(ok ? 0 : 3);  // the store closes as the process ends
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_LT(since(forked), 10s);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child's order is there, no one's now (its process has ended); the
  // parent's is still its own.
  auto read = read_kept_orders(db);
  ASSERT_TRUE(read);
  std::map<std::string, std::string> owners;
  for (const auto& o : *read) owners[o.client_order_id] = o.owner;
  EXPECT_EQ(owners[numbered(14, 0).client_order_id], parent_id);
  ASSERT_TRUE(owners.contains(numbered(14, 1).client_order_id));
  std::vector<std::string> owner_files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().find(".owner-") != std::string::npos) owner_files.push_back(e.path().filename());
  EXPECT_EQ(owner_files, std::vector<std::string>{"keys.json.unsettled.db.owner-" + parent_id});
  store->keep(going, numbered(14, 2));
  ASSERT_TRUE(store->flush(kWritten));
  EXPECT_EQ(in_db(db).size(), 3u);
  store->settle(entities::Exchange::BybitLinear, numbered(14, 0).client_order_id);
  store->settle(entities::Exchange::BybitLinear, numbered(14, 2).client_order_id);
  ASSERT_TRUE(store->flush(kWritten));
}

// A database set aside as damaged is byte for byte what was found (nothing,
// the switch to WAL among it, wrote to it first).
TEST(KeptOrders, ADamagedDatabaseIsSetAsideAsItWasFound) {
  const std::string db = temp_dir("damaged-as-found") + "/keys.json.unsettled.db";
  {
    KeptOrders earlier(db);
    std::vector<KeptOrder> many;
    for (int i = 0; i < 400; ++i) many.push_back(numbered(15, i));
    earlier.keep_all(fresh_owner(true), many);
    ASSERT_TRUE(earlier.flush(kWritten));
  }
  {
    // In rollback-journal mode, as another program may leave it.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(std::filesystem::file_size(db) - 4096));
    const std::string junk(16, '\xee');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  const auto bytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string found = bytes(db);
  KeptOrders store(db);
  (void)store.adopt(fresh_owner(true));
  ASSERT_TRUE(std::filesystem::exists(db + ".damaged"));
  EXPECT_TRUE(bytes(db + ".damaged") == found);
}

// Each system error of a step is told as what it is: a lock call failing
// for the system's reasons (no other process there) as that error, an open
// and a flush with their errno (a full disk called so), a call interrupted
// for good given up; and once it ends, the changes are written.
TEST(KeptOrders, EachSystemErrorIsToldAsWhatFailed) {
  struct Case {
    const char* name;
    std::function<void(SqliteFaults&)> strike;
    std::vector<std::string> told;
    bool faulty_vfs;
  };
  const std::vector<Case> cases = {
      {"every lock ENOLCK", [](SqliteFaults& f) { f.lock_errno = ENOLCK; }, {"No locks available (ENOLCK)"}, false},
      {"every lock EINTR", [](SqliteFaults& f) { f.lock_errno = EINTR; }, {"lock of", "interrupted (EINTR)"}, false},
      {"open EIO", [](SqliteFaults& f) { f.open_errno = EIO; }, {"Input/output error (EIO)"}, false},
      {"open ENOSPC", [](SqliteFaults& f) { f.open_errno = ENOSPC; }, {"the disk is full: No space left on device"}, false},
      {"open EDQUOT", [](SqliteFaults& f) { f.open_errno = EDQUOT; }, {"the disk quota is used up"}, false},
      {"flush EIO", [](SqliteFaults& f) { f.sync_errno = EIO; f.failing_syncs = true; }, {"flush of", "Input/output error (EIO)"}, true},
      {"flush ENOSPC", [](SqliteFaults& f) { f.sync_errno = ENOSPC; f.failing_syncs = true; }, {"flush of", "the disk is full"}, true},
      {"write EINTR for good", [](SqliteFaults& f) { f.eintr_write = true; }, {"interrupted (EINTR)", "given up"}, false},
      {"open EINTR for good", [](SqliteFaults& f) { f.eintr_open = true; }, {"interrupted (EINTR)", "given up"}, false},
      {"-shm write at open EIO", [](SqliteFaults& f) { f.shm_write_errno = EIO; }, {"write of ", "-shm: Input/output error (EIO)"}, false},
      {"-wal open EACCES", [](SqliteFaults& f) { f.wal_open_errno = EACCES; }, {"open of ", "-wal: Permission denied (EACCES)"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = temp_dir(std::string("errors-") + std::to_string(&c - &cases[0]));
    const std::string db = dir + "/keys.json.unsettled.db";
    FaultsUnder faults(dir);
    testing_support::LogCapture cap;
    KeptOrders store(db, c.faulty_vfs ? faulty() : KeptOrdersOptions{});
    const auto going = fresh_owner();
    // Opened first where the fault is not at the open.
    const bool at_open = std::string(c.name).find("open") != std::string::npos;
    if (!at_open) {
      store.keep(going, numbered(16, 0));
      ASSERT_TRUE(store.flush(kWritten));
    }
    c.strike(sqlite_faults());
    store.keep(going, numbered(16, 1));
    EXPECT_FALSE(store.flush(1500ms));
    ASSERT_TRUE(eventually([&] { return !warnings(cap, "Cannot write " + db).empty(); }));
    const std::string said = warnings(cap, "Cannot write " + db)[0];
    for (const auto& part : c.told) EXPECT_NE(said.find(part), std::string::npos) << said;
    EXPECT_EQ(said.find("another process"), std::string::npos) << said;
    EXPECT_TRUE(warnings(cap, "another process").empty()) << warnings(cap, "another process")[0];
    // (A flush that failed may leave the commit readable at the path.)
    const std::string lack = store.unwritten();
    if (!c.faulty_vfs) {
      EXPECT_NE(lack.find("1 order(s) whose end is not confirmed (w16-1001 on bybit_linear)"), std::string::npos) << lack;
    }
    // No file a step made for itself is left.
    EXPECT_TRUE(named_in(dir, ".new").empty()) << named_in(dir, ".new")[0];
    sqlite_faults().reset();
    ASSERT_TRUE(store.flush(kWritten));
    EXPECT_NE(in_db(db), std::vector<KeptOrder>{});
    EXPECT_EQ(warnings(cap, db + " is written again").size(), 1u);
  }
}

// Every lock call refused with ENOLCK (an NFS mount whose lock service went
// away) from the 30th on, with one store on the database and with two: a
// fault of that call, told once as it begins and once as it ends, never a
// damaged database set aside; once the locks work, each store writes its
// orders and the next run takes the 5 a stopped run left.
TEST(KeptOrders, ALockRefusedByTheSystemIsAFaultOfTheCallNotDamage) {
  for (const int stores : {1, 2}) {
    SCOPED_TRACE(std::to_string(stores) + " store(s)");
    const std::string dir = temp_dir("enolck-" + std::to_string(stores));
    const std::string db = dir + "/keys.json.unsettled.db";
    std::vector<KeptOrder> left;
    {
      KeptOrders stopped(db);
      for (int i = 0; i < 5; ++i) left.push_back(numbered(40, i));
      stopped.keep_all(fresh_owner(true), left);
      ASSERT_TRUE(stopped.flush(kWritten));
    }
    FaultsUnder faults(dir);
    sqlite_faults().lock_errno = ENOLCK;
    sqlite_faults().lock_errno_from = 30;
    testing_support::LogCapture cap;
    std::vector<std::unique_ptr<KeptOrders>> going;
    const auto run = fresh_owner();
    for (int s = 0; s < stores; ++s) going.push_back(std::make_unique<KeptOrders>(db));
    for (int i = 0; i < 20; ++i) {
      for (int s = 0; s < stores; ++s) going[static_cast<std::size_t>(s)]->keep(run, numbered(41 + s, i));
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(eventually([&] { return warnings(cap, "Cannot write " + db).size() >= static_cast<std::size_t>(stores); }));
    // Tried again meanwhile, as any fault is.
    std::this_thread::sleep_for(1500ms);
    const auto said = warnings(cap, "Cannot write " + db);
    ASSERT_FALSE(said.empty());
    EXPECT_NE(said[0].find("lock of " + db), std::string::npos) << said[0];
    EXPECT_NE(said[0].find("No locks available (ENOLCK)"), std::string::npos) << said[0];
    EXPECT_EQ(said.size(), static_cast<std::size_t>(stores)) << said[0] << "\n" << said.back();
    EXPECT_TRUE(warnings(cap, "does not pass SQLite's check").empty()) << warnings(cap, "does not pass")[0];
    EXPECT_TRUE(named_in(dir, ".damaged").empty());
    sqlite_faults().lock_errno = 0;
    for (auto& store : going) ASSERT_TRUE(store->flush(kWritten));
    EXPECT_EQ(warnings(cap, db + " is written again").size(), static_cast<std::size_t>(stores));
    EXPECT_EQ(in_db(db).size(), 5u + 20u * static_cast<std::size_t>(stores));
    KeptOrders next(db);
    EXPECT_EQ(sorted(next.adopt(fresh_owner())), sorted(left));
  }
}

// Reads interrupted for good as a run starts: given up, told, and the
// earlier run's orders asked for once the reads come back.
TEST(KeptOrders, ReadsInterruptedForGoodAreGivenUpAndTold) {
  const std::string dir = temp_dir("eintr-read");
  const std::string db = dir + "/keys.json.unsettled.db";
  {
    KeptOrders earlier(db);
    earlier.keep(fresh_owner(true), numbered(17, 0));
    ASSERT_TRUE(earlier.flush(kWritten));
  }
  FaultsUnder faults(dir);
  sqlite_faults().eintr_read = true;
  testing_support::LogCapture cap;
  KeptOrders store(db);
  EXPECT_TRUE(store.adopt(fresh_owner(true)).empty());
  ASSERT_TRUE(eventually([&] { return !warnings(cap, "Cannot read " + db).empty(); }));
  const auto said = warnings(cap, "Cannot read " + db);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("interrupted (EINTR)"), std::string::npos) << said[0];
  sqlite_faults().reset();
  EXPECT_EQ(sorted(store.adopt(fresh_owner(true))), sorted({numbered(17, 0)}));
}

// A stop while the writer's calls do not come back (each one-byte write
// that grows the -shm taking 2 s; a WAL write stuck): the stop's wait, its
// look at what the database lacks and the store's close end within their
// bounds, and say the order is not written.
TEST(KeptOrders, AStopWhoseWriterIsStuckEndsWithinItsBound) {
  struct Case {
    const char* name;
    std::function<void(SqliteFaults&)> strike;
  };
  for (const Case& c : {Case{"-shm writes of 2 s", [](SqliteFaults& f) { f.shm_write_ms = 2000; }},
                        Case{"a WAL write stuck", [](SqliteFaults& f) { f.stuck_wal_writes = true; }}}) {
    SCOPED_TRACE(c.name);
    const std::string dir = temp_dir(std::string("stuck-") + (c.name[0] == '-' ? "shm" : "wal"));
    const std::string db = dir + "/keys.json.unsettled.db";
    {
      KeptOrders earlier(db);
      earlier.keep(fresh_owner(true), numbered(18, 0));
      ASSERT_TRUE(earlier.flush(kWritten));
    }
    // The wal-index is made anew (grown a byte a page) by the next open.
    std::filesystem::remove(db + "-shm");
    FaultsUnder faults(dir);
    c.strike(sqlite_faults());
    testing_support::LogCapture cap;
    auto store = std::make_unique<KeptOrders>(db, faulty());
    const auto going = fresh_owner();
    store->keep(going, numbered(18, 1));
    const auto stop = std::chrono::steady_clock::now();
    EXPECT_FALSE(store->flush(1s));
    EXPECT_EQ(store->not_on_disk({numbered(18, 1)}), 1u);
    const std::string lack = store->unwritten();
    EXPECT_LT(since(stop), 1s + 2 * KeptOrders::kLookWait + 500ms);
    EXPECT_NE(lack.find("1 order(s) whose end is not confirmed (w18-1001 on bybit_linear)"), std::string::npos) << lack;
    const auto closing = std::chrono::steady_clock::now();
    store->close();
    EXPECT_LT(since(closing), 1s);
    const auto said = warnings(cap, "As the process ends");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("w18-1001 on bybit_linear"), std::string::npos) << said[0];
    EXPECT_NE(said[0].find("left to the process's end"), std::string::npos) << said[0];
    sqlite_faults().shm_write_ms = 0;
    sqlite_faults().release = true;
    store.reset();
  }
}

// A disk slow to write, not stuck (each flush 2 s from the placements on;
// each write 0.2 s with 200 orders): once a stop's wait is over, the store's
// close waits a moment only, whatever the writer still has to do.
TEST(KeptOrders, AfterAStopTheCloseKeepsItsBoundOnASlowDisk) {
  struct Case {
    const char* name;
    int orders;
    std::function<void(SqliteFaults&)> strike;
  };
  for (const Case& c : {Case{"2 s flushes", 20, [](SqliteFaults& f) { f.sync_ms = 2000; }},
                        Case{"0.2 s writes", 200, [](SqliteFaults& f) { f.write_ms = 200; }}}) {
    SCOPED_TRACE(c.name);
    const std::string db = temp_dir(std::string("slow-close-") + std::to_string(c.orders)) + "/keys.json.unsettled.db";
    sqlite_faults().reset();
    testing_support::LogCapture cap;
    auto store = std::make_unique<KeptOrders>(db, faulty());
    const auto going = fresh_owner();
    store->keep(going, numbered(59, 0));
    ASSERT_TRUE(store->flush(kWritten));
    c.strike(sqlite_faults());
    for (int i = 0; i < c.orders; ++i) store->keep(going, numbered(60, i));
    // The stop: its wait, then the ends its last delivery told.
    (void)store->flush(5s);
    for (int i = 0; i < c.orders; i += 2)
      store->settle(entities::Exchange::BybitLinear, numbered(60, i).client_order_id);
    const auto closing = std::chrono::steady_clock::now();
    store->close();
    EXPECT_LT(since(closing), 1500ms);
    sqlite_faults().release = true;
    store.reset();
    sqlite_faults().reset();
  }
}

// A disk whose every write and flush takes 80 ms, every order written by
// the stop: the close, left waiting on the writer's last calls, names the
// one under way and its time, however young.
TEST(KeptOrders, TheExitNamesTheStoresCallUnderWayHoweverYoung) {
  const std::string db = temp_dir("young-call") + "/keys.json.unsettled.db";
  sqlite_faults().reset();
  testing_support::LogCapture cap;
  auto store = std::make_unique<KeptOrders>(db, faulty());
  const auto going = fresh_owner();
  for (int i = 0; i < 2000; ++i) store->keep(going, numbered(62, i));
  ASSERT_TRUE(store->flush(kWritten));
  sqlite_faults().write_ms = 80;
  sqlite_faults().sync_ms = 80;
  store->close();
  const auto said = warnings(cap, "As the process ends");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].find("the store's last call"), std::string::npos) << said[0];
  const std::regex named("As the process ends, the store's (write|flush) of " + db +
                         "(-wal)? has not come back for 0(\\.0[0-9]*)? s, and the store's close has waited .*");
  EXPECT_TRUE(std::regex_match(said[0], named)) << said[0];
  sqlite_faults().release = true;
  store.reset();
  sqlite_faults().reset();
}

// A lock call stuck from the stop on, with every order written already: the
// stop's wait names the call, its file and how long, and the close says it
// left the call to the process's end.
TEST(KeptOrders, ALockStuckAtTheStopIsNamedAndLeftToTheProcesssEnd) {
  const std::string dir = temp_dir("stuck-lock");
  const std::string db = dir + "/keys.json.unsettled.db";
  FaultsUnder faults(dir);
  testing_support::LogCapture cap;
  auto store = std::make_unique<KeptOrders>(db);
  const auto going = std::make_shared<std::atomic<bool>>(false);
  store->keep(going, numbered(61, 0));
  ASSERT_TRUE(store->flush(kWritten));
  sqlite_faults().stuck_locks = true;
  going->store(true);
  (void)store->mark_run(going);  // the run's rows no one's: not written
  EXPECT_FALSE(store->flush(1s));
  EXPECT_TRUE(store->unwritten().empty()) << store->unwritten();
  const std::string stuck = store->stuck_call();
  EXPECT_NE(stuck.find("the store's lock of " + db), std::string::npos) << stuck;
  EXPECT_NE(stuck.find(" has not come back for "), std::string::npos) << stuck;
  const auto closing = std::chrono::steady_clock::now();
  store->close();
  EXPECT_LT(since(closing), 1500ms);
  const auto said = warnings(cap, "As the process ends");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("the store's lock of " + db), std::string::npos) << said[0];
  EXPECT_NE(said[0].find("it is left to the process's end"), std::string::npos) << said[0];
  sqlite_faults().release = true;
  store.reset();
}

// An end told after the store closed (the process ending) cannot be
// written: the next run tells it again, and a line names it.
TEST(KeptOrders, AnEndToldAfterTheCloseIsNamed) {
  const std::string db = temp_dir("after-close") + "/keys.json.unsettled.db";
  testing_support::LogCapture cap;
  KeptOrders store(db);
  const auto stopped = fresh_owner(true);
  store.keep_all(stopped, {numbered(65, 0), numbered(65, 1)});
  ASSERT_TRUE(store.flush(kWritten));
  store.close();
  store.settle(entities::Exchange::BybitLinear, numbered(65, 0).client_order_id);
  const auto said = warnings(cap, "After the store of " + db + " closed");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("the settling of w65-1000 on bybit_linear (a later run tells its end again)"), std::string::npos)
      << said[0];
  EXPECT_EQ(in_db(db).size(), 2u);
}

// Temporary databases a process left as it ended (killed while it made one,
// or while it made a damaged database's successor) are removed by the next
// store's open; another live process's is left alone.
TEST(KeptOrders, TemporaryDatabasesAnEndedProcessLeftAreRemoved) {
  const std::string dir = temp_dir("temporaries");
  const std::string db = dir + "/keys.json.unsettled.db";
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const std::string of_ended = db + ".new-" + std::to_string(ended) + "-0x5555deadbeef";
  const std::string of_live = db + ".new-" + std::to_string(::getppid()) + "-0x5555deadbeef";
  for (const std::string& name : {of_ended, of_ended + "-journal", db + ".new", db + ".new-journal", of_live})
    std::ofstream(name) << "left";
  KeptOrders store(db);
  store.keep(fresh_owner(true), numbered(62, 0));
  ASSERT_TRUE(store.flush(kWritten));
  EXPECT_EQ(named_in(dir, ".new"), std::vector<std::string>{std::filesystem::path(of_live).filename()});
}

// A child forked while the writer is in a slow pass (each flush 1.5 s): the
// fork waits for the pass to end, and the child's store commits an order of
// its own at once; the parent says the fork waited.
TEST(KeptOrders, AChildForkedInASlowPassCommitsOnceItEnds) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer starts no thread in a child forked from a process with threads";
#endif
  const std::string dir = temp_dir("forked-slow");
  const std::string keys = dir + "/keys.json", db = keys + ".unsettled.db";
  sqlite_faults().reset();
  testing_support::LogCapture cap;
  const auto store = KeptOrders::beside(keys, faulty());
  const auto going = fresh_owner();
  (void)store->adopt(going);
  store->keep(going, numbered(63, 0));
  ASSERT_TRUE(store->flush(kWritten));
  sqlite_faults().sync_ms = 1500;
  const int syncs = sqlite_faults().syncs.load();
  store->keep(going, numbered(63, 1));
  ASSERT_TRUE(eventually([&] { return sqlite_faults().syncs.load() > syncs; }));  // in the pass's flush
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    sqlite_faults().sync_ms = 0;
    const auto forked = std::chrono::steady_clock::now();
    const auto mine = fresh_owner();
    store->keep(mine, numbered(63, 2));
    const bool committed = store->flush(10s);
    std::_Exit(!committed ? 3 : since(forked) > 3s ? 4 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  sqlite_faults().sync_ms = 0;
  ASSERT_TRUE(store->flush(kWritten));
  EXPECT_EQ(in_db(db).size(), 3u);
  store->keep(going, numbered(63, 3));
  ASSERT_TRUE(store->flush(kWritten));
  const auto said = warnings(cap, "A fork of this process waited ");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("for the write to " + db + " in progress to end"), std::string::npos) << said[0];
  for (int i = 0; i < 4; ++i) store->settle(entities::Exchange::BybitLinear, numbered(63, i).client_order_id);
  ASSERT_TRUE(store->flush(kWritten));
  sqlite_faults().reset();
}

// The writers step aside for a fork with the engine's other threads (their
// threads, "orvane-kept", gone) and are made again in the parent at the
// come-back, not before: what is kept meanwhile waits for it, and is
// committed once it is back. One in a slow pass (each flush 1.5 s) outlasts
// the fork's grace, leaves once out of SQLite, and is joined as it comes back.
TEST(KeptOrders, AWriterStepsAsideForAForkAndComesBack) {
  using testing_support::threads_named;
  struct Case {
    const char* name;
    bool kept_meanwhile;
    int sync_ms;
  };
  for (const Case& c : {Case{"come-back", false, 0}, Case{"kept-meanwhile", true, 0}, Case{"slow-pass", false, 1500}}) {
    SCOPED_TRACE(c.name);
    const std::string dir = temp_dir(std::string("aside-") + c.name);
    const std::string keys = dir + "/keys.json", db = keys + ".unsettled.db";
    sqlite_faults().reset();
    const auto store = KeptOrders::beside(keys, faulty());
    const auto going = fresh_owner();
    (void)store->adopt(going);
    store->keep(going, numbered(71, 0));
    ASSERT_TRUE(store->flush(kWritten));
    const int writers = threads_named("orvane-kept");
    ASSERT_GE(writers, 1);
    if (c.sync_ms > 0) {
      sqlite_faults().sync_ms = c.sync_ms;
      const int syncs = sqlite_faults().syncs.load();
      store->keep(going, numbered(71, 1));
      ASSERT_TRUE(eventually([&] { return sqlite_faults().syncs.load() > syncs; }));  // in the pass's flush
    }
    const bool gone = lx_core::runtime::step_aside_for_fork(c.sync_ms > 0 ? 100ms : 10s);
    EXPECT_EQ(gone, c.sync_ms == 0);
    EXPECT_TRUE(eventually([] { return threads_named("orvane-kept") == 0; }));
    if (c.kept_meanwhile) {
      store->keep(going, numbered(71, 2));
      std::this_thread::sleep_for(100ms);  // time for a writer made to name itself
      EXPECT_EQ(threads_named("orvane-kept"), 0);
      lx_core::runtime::come_back_after_fork();
      EXPECT_TRUE(eventually([&] { return threads_named("orvane-kept") == writers; }));
    } else {
      lx_core::runtime::come_back_after_fork();
      EXPECT_TRUE(eventually([&] { return threads_named("orvane-kept") == writers; }));
      store->keep(going, numbered(71, 2));
    }
    sqlite_faults().sync_ms = 0;
    ASSERT_TRUE(store->flush(kWritten));
    EXPECT_EQ(in_db(db).size(), c.sync_ms > 0 ? 3u : 2u);
    EXPECT_TRUE(eventually([&] { return threads_named("orvane-kept") == writers; }));
    for (int i = 0; i < 3; ++i) store->settle(entities::Exchange::BybitLinear, numbered(71, i).client_order_id);
    ASSERT_TRUE(store->flush(kWritten));
  }
  sqlite_faults().reset();
}

// A fork whose step aside gives up on a writer in a slow pass (each flush
// `sync_ms`), then waits for the pass to end: the wait it says is the fork's
// own, counted from its step aside, one of less than two seconds too.
TEST(KeptOrders, AForkSaysItsWaitFromItsStepAside) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer starts no thread in a child forked from a process with threads";
#endif
  for (const int sync_ms : {1500, 3000}) {
    SCOPED_TRACE(sync_ms);
    const std::string dir = temp_dir("fork-said-" + std::to_string(sync_ms));
    const std::string keys = dir + "/keys.json";
    sqlite_faults().reset();
    testing_support::LogCapture cap;
    const auto store = KeptOrders::beside(keys, faulty());
    const auto going = fresh_owner();
    (void)store->adopt(going);
    store->keep(going, numbered(72, 0));
    ASSERT_TRUE(store->flush(kWritten));
    sqlite_faults().sync_ms = sync_ms;
    const int syncs = sqlite_faults().syncs.load();
    store->keep(going, numbered(72, 1));
    ASSERT_TRUE(eventually([&] { return sqlite_faults().syncs.load() > syncs; }));  // in the pass's flush
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(lx_core::runtime::step_aside_for_fork(1s));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) std::_Exit(0);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    lx_core::runtime::come_back_after_fork();
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    sqlite_faults().sync_ms = 0;
    store->keep(going, numbered(72, 2));
    ASSERT_TRUE(store->flush(kWritten));
    const std::string prefix = "A fork of this process waited ";
    const auto said = warnings(cap, prefix);
    ASSERT_EQ(said.size(), 1u);
    const double figure = std::stod(said[0].substr(said[0].find(prefix) + prefix.size()));
    EXPECT_NEAR(figure, waited, 0.3) << said[0];
    for (int i = 0; i < 3; ++i) store->settle(entities::Exchange::BybitLinear, numbered(72, i).client_order_id);
    ASSERT_TRUE(store->flush(kWritten));
  }
  sqlite_faults().reset();
}

// The descriptors of this process open on `path` or a file beside it that
// starts so (its -wal, -shm, owner files).
std::size_t open_on(const std::string& path) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string().rfind(path, 0) == 0) ++n;
  }
  return n;
}

// The process's store for a keys file, once no trader holds it and the
// database holds all it knows, is let go of with its files: its owner file
// goes and no descriptor of the database stays open; a later store reads
// what it left. One still held, or with a change not written, stays.
TEST(KeptOrders, AStoreNoOneHoldsIsLetGoOfWithItsFiles) {
  const std::string dir = temp_dir("let-go");
  const std::string keys = dir + "/keys.json", db = keys + ".unsettled.db";
  auto store = KeptOrders::beside(keys);
  const auto going = std::make_shared<std::atomic<bool>>(false);
  store->keep(going, numbered(64, 0));
  ASSERT_TRUE(store->flush(kWritten));
  const std::string owner_file = db + ".owner-" + store->owner_id();
  ASSERT_TRUE(std::filesystem::exists(owner_file));
  EXPECT_FALSE(KeptOrders::let_go_unused(keys));  // held
  {
    // Another process's write holds the change of the run's stop.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    going->store(true);
    (void)store->mark_run(going);
    const std::weak_ptr<KeptOrders> held = store;
    store.reset();
    EXPECT_FALSE(KeptOrders::let_go_unused(keys));
    store = held.lock();
    ASSERT_TRUE(store);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
  }
  ASSERT_TRUE(store->flush(kWritten));
  const std::string id = store->owner_id();
  store.reset();
  EXPECT_TRUE(KeptOrders::let_go_unused(keys));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(owner_file) && open_on(db) == 0; })) << open_on(db);
  const auto next = KeptOrders::beside(keys);
  EXPECT_NE(next->owner_id(), id);
  EXPECT_EQ(sorted(next->adopt(fresh_owner(true))), sorted({numbered(64, 0)}));
  next->settle(entities::Exchange::BybitLinear, numbered(64, 0).client_order_id);
  ASSERT_TRUE(next->flush(kWritten));
}

// Stores made and let go of one after another leave nothing behind once
// closed: a process that makes traders anew (each with its store) keeps no
// memory of the earlier ones.
TEST(KeptOrders, StoresLetGoOfLeaveNothingBehindOnceClosed) {
  const std::string keys = temp_dir("let-go-many") + "/keys.json";
  auto& stores = kept_orders_shared::stores();
  const auto closing = [&] {
    std::lock_guard g(stores.mu);
    return stores.closing.size();
  };
  const std::size_t before = closing();
  for (int i = 0; i < 20; ++i) {
    std::weak_ptr<KeptOrders> made = KeptOrders::beside(keys);
    ASSERT_TRUE(KeptOrders::let_go_unused(keys));
    ASSERT_TRUE(eventually([&] { return made.expired(); }));
  }
  EXPECT_LE(closing(), before + 1);
}

// A reader holding a read of the database open through 3,000 passes keeps
// the WAL from being reused, told once as it grows past its mark; once the
// reader goes, the WAL's space is given back.
TEST(KeptOrders, TheWalIsGivenBackOnceAReaderGoes) {
  const std::string db = temp_dir("wal") + "/keys.json.unsettled.db";
  KeptOrdersOptions options;
  options.wal_warn_bytes = 2 << 20;
  testing_support::LogCapture cap;
  KeptOrders store(db, options);
  const auto going = fresh_owner();
  store.keep(going, numbered(19, 0));
  ASSERT_TRUE(store.flush(kWritten));
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM orders;", nullptr, nullptr, nullptr), SQLITE_OK);
  for (int i = 1; i <= 3000; ++i) {
    store.keep(going, numbered(19, i));
    if (i % 2 == 0) store.settle(entities::Exchange::BybitLinear, numbered(19, i - 1).client_order_id);
    ASSERT_TRUE(store.flush(kWritten));
  }
  const auto wal = [&] { return std::filesystem::exists(db + "-wal") ? std::filesystem::file_size(db + "-wal") : 0u; };
  EXPECT_GT(wal(), 4u << 20);
  const auto said = warnings(cap, db + "-wal has grown to ");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("end that read"), std::string::npos) << said[0];
  sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
  EXPECT_TRUE(eventually([&] { return wal() < (1u << 20); }, 30s)) << wal();
  EXPECT_EQ(in_db(db).size(), 1501u);
}

// The stop's lines with another's write lock held: what is not written
// named, with what becomes of it: orders not there unknown to a later
// process, settlings told again by the next run.
TEST(KeptOrders, TheStopsLinesSayWhatBecomesOfWhatIsNotWritten) {
  const std::string db = temp_dir("stop-lines") + "/keys.json.unsettled.db";
  KeptOrders store(db);
  const auto going = fresh_owner();
  store.keep(going, numbered(20, 0));
  ASSERT_TRUE(store.flush(kWritten));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  store.told_end(entities::Exchange::BybitLinear, numbered(20, 0).client_order_id, 0.01);
  store.settle_told(entities::Exchange::BybitLinear, numbered(20, 0).client_order_id);
  EXPECT_FALSE(store.flush(500ms));
  std::string lack = store.unwritten();
  EXPECT_NE(lack.find("the settling of 1 order(s) whose end was told (w20-1000 on bybit_linear; a later run tells it "
                      "again) could not be written to " + db + " (" + db + " is being written by another process"),
            std::string::npos)
      << lack;
  EXPECT_TRUE(lack.ends_with("; this process writes them as soon as it can")) << lack;
  store.keep(going, numbered(20, 1));
  EXPECT_FALSE(store.flush(500ms));
  lack = store.unwritten();
  EXPECT_TRUE(lack.ends_with("this process writes them as soon as it can, and a later process does not know of the 1 "
                             "order(s) whose end is not confirmed if this one ends first"))
      << lack;
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ASSERT_TRUE(store.flush(kWritten));
  EXPECT_EQ(in_db(db), sorted({numbered(20, 1)}));
}

// An empty file or a symbolic link where the database goes: the store makes
// its database there (the link set aside, never followed), and one warning
// says the orders a database there held are not asked for.
TEST(KeptOrders, AnEmptyFileOrALinkInTheDatabasesPlaceIsToldWithWhatItCosts) {
  for (const std::string what : {"an empty file", "a symbolic link"}) {
    SCOPED_TRACE(what);
    const std::string dir = temp_dir(what == "an empty file" ? "empty" : "link");
    const std::string db = dir + "/keys.json.unsettled.db";
    {
      KeptOrders earlier(db);
      earlier.keep(fresh_owner(true), numbered(21, 0));
      ASSERT_TRUE(earlier.flush(kWritten));
    }
    std::filesystem::rename(db, dir + "/elsewhere.db");
    for (const char* end : {"-wal", "-shm"}) std::filesystem::remove(db + end);
    if (what == "an empty file")
      std::ofstream{db};
    else
      std::filesystem::create_symlink(dir + "/elsewhere.db", db);
    testing_support::LogCapture cap;
    KeptOrders store(db);
    EXPECT_TRUE(store.adopt(fresh_owner(true)).empty());
    store.keep(fresh_owner(true), numbered(21, 1));
    ASSERT_TRUE(store.flush(kWritten));
    EXPECT_EQ(in_db(db), sorted({numbered(21, 1)}));
    const auto said = warnings(cap, db);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find(what == "an empty file" ? "are not there to ask for" : "are not asked for"), std::string::npos)
        << said[0];
    EXPECT_FALSE(std::filesystem::is_symlink(db));
  }
}

// The kill window: how long after a change (an order kept) its commit's
// flush to the disk has returned, with 1, 1,500 or 10,000 orders held, the
// writer idle before each change. Printed as `[ fact ]` lines.
TEST(KeptOrders, FactAKeptOrderIsDurableWithinMomentsWhateverTheOrdersHeld) {
  for (const int held : {1, 1500, 10000}) {
    const std::string db = temp_dir("fact-" + std::to_string(held)) + "/keys.json.unsettled.db";
    sqlite_faults().reset();
    KeptOrders store(db, faulty());
    const auto going = fresh_owner();
    std::vector<KeptOrder> many;
    for (int i = 0; i < held; ++i) many.push_back(numbered(9, i));
    store.keep_all(going, many);
    ASSERT_TRUE(store.flush(kWritten));
    std::vector<double> ms;
    for (int k = 0; k < 40; ++k) {
      std::this_thread::sleep_for(20ms);
      const auto at = std::chrono::steady_clock::now();
      const long long from = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
      store.keep(going, numbered(10, k));
      ASSERT_TRUE(eventually([&] { return sqlite_faults().synced_at_ns.load() > from; }));
      ms.push_back(static_cast<double>(sqlite_faults().synced_at_ns.load() - from) / 1e6);
      ASSERT_TRUE(store.flush(kWritten));
    }
    std::sort(ms.begin(), ms.end());
    std::printf("[ fact ] %d order(s) held: a kept order is durable %.1f ms after it at the median, %.1f ms at most\n",
                held, ms[ms.size() / 2], ms.back());
  }
  sqlite_faults().reset();
}

// This test program run anew in a process of its own for the disabled test
// `name`, with `env` added (and its output on `out`): a child that only
// forked would start a store's thread in a copy of a process with threads.
pid_t run_apart(const std::string& name, std::vector<std::string> env, int out) {
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", filter = "--gtest_filter=KeptOrders.DISABLED_" + name,
              disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out, STDOUT_FILENO);
    ::execve(self.c_str(), argv, envp.data());
    ::_exit(127);
  }
  return pid;
}

// The run of writer `w`: at step i it keeps order i, tells the end of
// order i - 1 and settles order i - 2 (every third step), as placements,
// fills and settles come; the orders it holds after step i are a function
// of i alone.
void step(KeptOrders& store, const KeptOrders::Owner& going, int w, int i) {
  store.keep(going, numbered(w, i, 0.001 * (i % 13 + 1)));
  if (i >= 1) store.told_end(entities::Exchange::BybitLinear, numbered(w, i - 1).client_order_id, 0.1 + 0.2 * i);
  if (i >= 2 && i % 3 == 0) store.settle(entities::Exchange::BybitLinear, numbered(w, i - 2).client_order_id);
}
std::map<std::string, KeptOrder> state_after(int w, int last) {
  std::map<std::string, KeptOrder> out;
  for (int i = 0; i <= last; ++i) {
    auto o = numbered(w, i, 0.001 * (i % 13 + 1));
    out[o.client_order_id] = o;
    if (i >= 1) out[numbered(w, i - 1).client_order_id].end_filled = 0.1 + 0.2 * i;
    if (i >= 2 && i % 3 == 0) out.erase(numbered(w, i - 2).client_order_id);
  }
  return out;
}

// Run by ProcessesKilledTogetherLoseNoCommittedChange: says "committed <i>"
// each time every change up to step i is committed.
TEST(KeptOrders, DISABLED_StepsUntilKilled) {
  const char* db = std::getenv("KEPT_ORDERS_DB");
  const char* writer = std::getenv("KEPT_ORDERS_WRITER");
  if (db == nullptr || writer == nullptr) GTEST_SKIP() << "run by ProcessesKilledTogetherLoseNoCommittedChange";
  KeptOrders store(db);
  const auto going = fresh_owner();
  (void)store.adopt(going);
  const int w = std::atoi(writer);
  for (int i = 0;; ++i) {
    step(store, going, w, i);
    if (i % 4 == 0 && store.flush(kWritten)) {
      std::printf("committed %d\n", i);
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(300 + 200 * w));
  }
}

// Three processes on one database keep, tell and settle orders and are
// killed outright together at a moment of the run's choosing: each
// writer's rows are its orders as they stood after one of its steps, no
// earlier than the last it knew committed; a next store takes exactly them.
TEST(KeptOrders, ProcessesKilledTogetherLoseNoCommittedChange) {
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string db = temp_dir("killed-" + std::to_string(round)) + "/keys.json.unsettled.db";
    constexpr int kWriters = 3;
    std::vector<pid_t> children;
    std::vector<FILE*> outs;
    for (int w = 0; w < kWriters; ++w) {
      int out[2];
      ASSERT_EQ(::pipe(out), 0);
      const pid_t pid =
          run_apart("StepsUntilKilled", {"KEPT_ORDERS_DB=" + db, "KEPT_ORDERS_WRITER=" + std::to_string(w)}, out[1]);
      ASSERT_GE(pid, 0);
      ::close(out[1]);
      children.push_back(pid);
      outs.push_back(::fdopen(out[0], "r"));
    }
    std::vector<int> committed(kWriters, -1);
    std::mutex mu;
    std::vector<std::thread> readers;
    for (int w = 0; w < kWriters; ++w)
      readers.emplace_back([&, w] {
        char line[256];
        int i;
        while (std::fgets(line, sizeof line, outs[static_cast<std::size_t>(w)]) != nullptr)
          if (std::sscanf(line, "committed %d", &i) == 1) {
            std::lock_guard g(mu);
            committed[static_cast<std::size_t>(w)] = i;
          }
      });
    const int enough = 40 + static_cast<int>(rng() % 200);
    const bool kept_up = eventually([&] {
      std::lock_guard g(mu);
      return std::all_of(committed.begin(), committed.end(), [&](int c) { return c > enough; });
    });
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    for (const pid_t pid : children) ::kill(pid, SIGKILL);
    for (const pid_t pid : children) ::waitpid(pid, nullptr, 0);
    for (auto& r : readers) r.join();
    for (FILE* f : outs) std::fclose(f);
    ASSERT_TRUE(kept_up);
    const auto rows = in_db(db);
    for (int w = 0; w < kWriters; ++w) {
      SCOPED_TRACE("writer " + std::to_string(w));
      std::map<std::string, KeptOrder> mine;
      for (const auto& o : rows)
        if (o.client_order_id.rfind("w" + std::to_string(w) + "-", 0) == 0) mine[o.client_order_id] = o;
      bool some_step = false;
      for (int last = committed[static_cast<std::size_t>(w)]; !some_step && last < committed[static_cast<std::size_t>(w)] + 400; ++last)
        some_step = state_after(w, last) == mine;
      EXPECT_TRUE(some_step) << mine.size() << " rows, none of its states after step "
                             << committed[static_cast<std::size_t>(w)];
    }
    KeptOrders next(db);
    EXPECT_EQ(sorted(next.adopt(fresh_owner(true))), rows);
  }
}

}  // namespace
}  // namespace orvane::trader::exchange_trader
