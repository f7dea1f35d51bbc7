/*
 * Checks the in-memory cache against its capacity bound, first from one thread and then under
 * eight. The single-threaded tests go through checked helpers that turn a failed call into a test
 * failure, and cover replacement, zero capacity, sharding and eviction order. The stress tests
 * call the cache directly from their workers while a watcher thread samples its size, then join
 * all threads before comparing the reported size with the entries that can still be read.
 */
#include "lx_core/cache/cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace lx_core::cache {
namespace {

using TextCache = InMemoryCache<std::string, std::string>;

// Two layers are unwrapped here: the outer result says whether the call worked, the inner optional
// whether the key was found. A failed call is reported and then reads as a miss, so the test goes
// on.
std::optional<std::string> get(const Cache<std::string, std::string>& c, const std::string& k) {
  auto r = c.get(k);
  EXPECT_TRUE(r.has_value()) << "the in-memory cache never fails";
  return r.has_value() ? r.value() : std::nullopt;
}

void put(Cache<std::string, std::string>& c, std::string k, std::string v) {
  auto r = c.insert(std::move(k), std::move(v));
  EXPECT_TRUE(r.has_value()) << "the in-memory cache never fails";
}

// Counts entries by looking up prefix0 to prefix(n-1), independently of size(), so that a drifting
// size counter shows up as a mismatch.
std::size_t readable(const TextCache& c, const std::string& prefix, int n) {
  std::size_t found = 0;
  for (int i = 0; i < n; ++i) found += get(c, prefix + std::to_string(i)).has_value();
  return found;
}

TEST(InMemoryCache, GetInsertReplaceThroughTheSharedInterface) {
  SharedCache cache = make_in_memory_cache(10);
  EXPECT_EQ(get(*cache, "k"), std::nullopt);

  put(*cache, "k", "a");
  put(*cache, "k", "b");
  EXPECT_EQ(get(*cache, "k"), "b");
  EXPECT_EQ(static_cast<TextCache&>(*cache).size(), 1u);

  // The value handed out must be the caller's own: appending to it may not alter the stored entry.
  auto copy = get(*cache, "k");
  copy->append("-changed");
  EXPECT_EQ(get(*cache, "k"), "b");
}

// The insert must still report success, as put() checks, although the entry is not kept.
TEST(InMemoryCache, CapacityZeroKeepsNothing) {
  TextCache cache(0);
  put(cache, "k", "v");
  EXPECT_EQ(get(cache, "k"), std::nullopt);
  EXPECT_EQ(cache.size(), 0u);
}

// The bound is over the whole cache: up to `capacity` keys nothing is evicted,
// however the keys fall on the shards; past it the size stays at the bound.
TEST(InMemoryCache, HoldsExactlyCapacityWhateverTheSharding) {
  // 50 does not divide evenly by 7, and 64 shards outnumber the entries, so a capacity split per
  // shard would evict too early or exceed the total.
  for (std::size_t shards : {1u, 7u, 64u}) {
    SCOPED_TRACE("shards " + std::to_string(shards));
    TextCache cache(50, shards);
    for (int i = 0; i < 50; ++i) put(cache, "k" + std::to_string(i), "v");
    EXPECT_EQ(readable(cache, "k", 50), 50u);
    EXPECT_EQ(cache.size(), 50u);

    for (int i = 50; i < 1000; ++i) {
      put(cache, "k" + std::to_string(i), "v" + std::to_string(i));
      ASSERT_LE(cache.size(), 50u);
    }
    EXPECT_EQ(cache.size(), 50u);
    EXPECT_EQ(readable(cache, "k", 1000), 50u) << "size and entries disagree";
    EXPECT_EQ(get(cache, "k999"), "v999") << "the newest key must survive";
  }
}

TEST(InMemoryCache, ReplacingAKeyEvictsNothing) {
  TextCache cache(5, 3);
  for (int i = 0; i < 5; ++i) put(cache, "k" + std::to_string(i), "old");
  // The cache is already full, so a replacement counted as a new entry would push out one of the
  // other four keys.
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 5; ++i) put(cache, "k" + std::to_string(i), "new");
  EXPECT_EQ(cache.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get(cache, "k" + std::to_string(i)), "new");
}

TEST(InMemoryCache, RecentlyReadEntryOutlivesUnreadOnes) {
  TextCache cache(3, 1);
  put(cache, "a", "1");
  put(cache, "b", "2");
  put(cache, "c", "3");
  // This read makes "b" the least recently used entry, so inserting "d" into the full cache must
  // evict "b" and not the older "a".
  EXPECT_EQ(get(cache, "a"), "1");
  put(cache, "d", "4");
  EXPECT_EQ(get(cache, "a"), "1");
  EXPECT_EQ(get(cache, "b"), std::nullopt);
  EXPECT_EQ(get(cache, "c"), "3");
  EXPECT_EQ(get(cache, "d"), "4");
}

// Size sampled by a watcher thread while writers run; never above the bound.
class SizeWatcher {
 public:
  SizeWatcher(const TextCache& cache) : cache_(cache), thread_([this] { run(); }) {}
  ~SizeWatcher() { stop(); }
  std::size_t stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return max_seen_;
  }

 private:
  void run() {
    while (!done_) {
      auto n = cache_.size();
      if (n > max_seen_) max_seen_ = n;
    }
  }
  const TextCache& cache_;
  std::atomic<bool> done_{false};
  std::size_t max_seen_ = 0;
  // Declared last because members are initialised in declaration order: the thread starts running
  // at once and uses the flag and the maximum. The maximum needs no atomic, as stop() reads it
  // only after the join.
  std::thread thread_;
};

TEST(InMemoryCacheStress, NoInsertLostWithinCapacity) {
  constexpr int kThreads = 8, kOwnKeys = 400, kHotKeys = 16, kRounds = 50;
  // Room for exactly the distinct keys written, 8 * 400 + 16 = 3216, so no eviction is due and a
  // missing key means a lost insert.
  TextCache cache(kThreads * kOwnKeys + kHotKeys);
  SizeWatcher watcher(cache);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string me = "t" + std::to_string(t) + "-";
      for (int i = 0; i < kOwnKeys; ++i) {
        std::string key = me + std::to_string(i);
        if (!cache.insert(key, key + "=v").has_value()) ++failures;
        auto back = cache.get(key);
        if (!back.has_value() || back.value() != key + "=v") ++failures;
        // Hot keys are written and read by every thread.
        std::string hot = "hot" + std::to_string(i % kHotKeys);
        // For example, i = 37 writes round 2 to "hot5", since 37 % 16 = 5 and 37 / 16 = 2.
        if (!cache.insert(hot, me + std::to_string(i / kHotKeys % kRounds)).has_value()) ++failures;
        if (!cache.get(hot).has_value()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(watcher.stop(), cache.capacity());
  EXPECT_EQ(failures.load(), 0);

  for (int t = 0; t < kThreads; ++t) {
    const std::string me = "t" + std::to_string(t) + "-";
    for (int i = 0; i < kOwnKeys; ++i)
      ASSERT_EQ(get(cache, me + std::to_string(i)), me + std::to_string(i) + "=v");
  }
  // Each hot key holds the last value some thread wrote to it.
  std::set<std::string> last_writes;
  // 400 is a multiple of 16, so each thread's final pass (i = 384 to 399) writes every hot key
  // once with round 399 / 16 = 24. Whichever thread came last, the value must be one of "t0-24" to
  // "t7-24".
  for (int t = 0; t < kThreads; ++t)
    last_writes.insert("t" + std::to_string(t) + "-" + std::to_string((kOwnKeys - 1) / kHotKeys % kRounds));
  for (int h = 0; h < kHotKeys; ++h) {
    auto v = get(cache, "hot" + std::to_string(h));
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(last_writes.count(*v)) << *v;
  }
  EXPECT_EQ(cache.size(), static_cast<std::size_t>(kThreads * kOwnKeys + kHotKeys));
}

TEST(InMemoryCacheStress, SizeStaysBoundedUnderChurn) {
  // 40000 distinct keys compete for 64 places, so nearly every insert has to evict while other
  // threads insert and read.
  constexpr int kThreads = 8, kKeys = 5000;
  constexpr std::size_t kCapacity = 64;
  for (std::size_t shards : {1u, 16u}) {
    SCOPED_TRACE("shards " + std::to_string(shards));
    TextCache cache(kCapacity, shards);
    SizeWatcher watcher(cache);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kKeys; ++i) {
          std::string key = std::to_string(t) + ":" + std::to_string(i);
          (void)cache.insert(key, key);
          (void)cache.get(std::to_string((t + 1) % kThreads) + ":" + std::to_string(i));
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_LE(watcher.stop(), kCapacity);
    EXPECT_EQ(cache.size(), kCapacity);

    std::size_t found = 0;
    for (int t = 0; t < kThreads; ++t)
      for (int i = 0; i < kKeys; ++i) {
        std::string key = std::to_string(t) + ":" + std::to_string(i);
        // Each value equals its key, so an entry stored under the wrong key would be noticed.
        if (auto v = get(cache, key)) {
          ++found;
          EXPECT_EQ(*v, key);
        }
      }
    EXPECT_EQ(found, kCapacity) << "size and entries disagree";
  }
}

}  // namespace
}  // namespace lx_core::cache
