#pragma once
// Key-value cache shared between threads, and its bounded in-memory form.
//
// The engine creates one cache per run and hands it, shared, to the exchange
// client factory and the market clients, which keep each market's symbol
// information there as JSON text.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "lx_core/utils/error.hpp"

namespace lx_core::cache {

// A cache from Key to Val. Every implementation is safe to call from several
// threads at once. Either operation may fail in general; the in-memory cache
// never does.
template <class Key, class Val>
class Cache {
 public:
  virtual ~Cache() = default;
  // Stores `value` under `key`, replacing any value stored there before.
  virtual Res<void> insert(Key key, Val value) = 0;
  // A copy of the value stored under `key`, or nothing when it is absent.
  virtual Res<std::optional<Val>> get(const Key& key) const = 0;
};

// The form in which the engine shares its cache of text keys and text values.
using SharedCache = std::shared_ptr<Cache<std::string, std::string>>;

namespace detail {

// Keys of the keyed hash; drawn at random for every cache.
struct HashKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

HashKey random_hash_key();
// SipHash-1-3 of the bytes under the key.
std::uint64_t keyed_hash(const HashKey& key, const void* data, std::size_t len) noexcept;
// Shard count for a capacity: grows with the processor count, smaller for
// small capacities; a power of two, at least 1.
std::size_t default_shard_count(std::size_t capacity);

}  // namespace detail

// A bounded, sharded, thread-safe map kept in memory.
//
// At most `capacity` entries are held at any moment, counted over the whole
// cache rather than per shard, so no entry is evicted while fewer than
// `capacity` distinct keys are stored. When the cache is full, a new key takes
// the place of an entry chosen by a second-chance (clock) policy: the one of its
// own shard if that shard holds any, otherwise one of another shard. Every
// entry weighs the same whatever its size. A capacity of 0 keeps nothing.
//
// Each shard has its own reader-writer lock: `get` holds one shard's lock for
// reading and copies the value out under it; `insert` holds one shard's lock
// for writing. No operation holds two locks at once.
template <class Key, class Val>
class InMemoryCache final : public Cache<Key, Val> {
 public:
  explicit InMemoryCache(std::size_t capacity)
      : InMemoryCache(capacity, detail::default_shard_count(capacity)) {}

  InMemoryCache(std::size_t capacity, std::size_t shard_count)
      : capacity_(capacity),
        shard_count_(shard_count == 0 ? 1 : shard_count),
        hash_key_(detail::random_hash_key()),
        shards_(std::make_unique<Shard[]>(shard_count_)) {
    for (std::size_t i = 0; i < shard_count_; ++i) shards_[i].init(KeyHash{&hash_key_});
  }

  InMemoryCache(const InMemoryCache&) = delete;
  InMemoryCache& operator=(const InMemoryCache&) = delete;

  Res<void> insert(Key key, Val value) override {
    if (capacity_ == 0) return {};
    Shard& s = shard_for(key);
    for (;;) {
      {
        std::unique_lock lock(s.mu);
        if (auto it = s.index.find(key); it != s.index.end()) {
          it->second.value = std::move(value);
          it->second.referenced.store(true, std::memory_order_relaxed);
          return {};
        }
        if (try_reserve()) {
          s.add(std::move(key), std::move(value));
          return {};
        }
        if (!s.index.empty()) {
          // Full: the new entry takes the place of one of its own shard.
          s.evict_one();
          s.add(std::move(key), std::move(value));
          return {};
        }
      }
      // Full, and this shard holds nothing to give up: free a slot elsewhere,
      // then try again.
      evict_elsewhere();
    }
  }

  Res<std::optional<Val>> get(const Key& key) const override {
    const Shard& s = shard_for(key);
    std::shared_lock lock(s.mu);
    auto it = s.index.find(key);
    if (it == s.index.end()) return std::optional<Val>();
    auto& ref = it->second.referenced;
    if (!ref.load(std::memory_order_relaxed)) ref.store(true, std::memory_order_relaxed);
    return std::optional<Val>(it->second.value);
  }

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t shard_count() const noexcept { return shard_count_; }
  // Number of entries held; never more than the capacity.
  std::size_t size() const noexcept { return count_.load(std::memory_order_acquire); }

 private:
  struct KeyHash {
    const detail::HashKey* key = nullptr;
    std::size_t operator()(const Key& k) const noexcept {
      if constexpr (std::is_convertible_v<const Key&, std::string_view>) {
        std::string_view bytes(k);
        return static_cast<std::size_t>(detail::keyed_hash(*key, bytes.data(), bytes.size()));
      } else {
        std::size_t h = std::hash<Key>{}(k);
        return static_cast<std::size_t>(detail::keyed_hash(*key, &h, sizeof h));
      }
    }
  };

  struct Entry {
    explicit Entry(Val v) : value(std::move(v)) {}
    Val value;
    // Set by reads and replacements; gives the entry a second chance when
    // the clock hand passes it.
    mutable std::atomic<bool> referenced{false};
  };

  using Map = std::unordered_map<Key, Entry, KeyHash>;
  using Ring = std::list<typename Map::value_type*>;

  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    Map index;
    // Clock ring over the entries of `index`; `hand` is end() only when empty.
    Ring ring;
    typename Ring::iterator hand = ring.end();

    void init(KeyHash h) { index = Map(0, h); }

    void advance() {
      if (++hand == ring.end()) hand = ring.begin();
    }

    // New entries go just behind the hand, so they are examined last.
    void add(Key key, Val value) {
      auto [it, inserted] = index.try_emplace(std::move(key), std::move(value));
      (void)inserted;
      ring.insert(hand, &*it);
      if (hand == ring.end()) hand = ring.begin();
    }

    // Removes one entry; the shard must not be empty.
    void evict_one() {
      for (;;) {
        auto* node = *hand;
        if (node->second.referenced.exchange(false, std::memory_order_relaxed)) {
          advance();
          continue;
        }
        auto victim = hand;
        advance();
        if (hand == victim) hand = ring.end();  // the last entry goes
        ring.erase(victim);
        index.erase(index.find(node->first));
        return;
      }
    }
  };

  Shard& shard_for(const Key& key) const {
    auto h = static_cast<std::uint64_t>(KeyHash{&hash_key_}(key));
    return shards_[static_cast<std::size_t>(h >> 32) % shard_count_];
  }

  bool try_reserve() {
    std::size_t n = count_.load(std::memory_order_relaxed);
    while (n < capacity_) {
      if (count_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
    }
    return false;
  }

  void evict_elsewhere() {
    std::size_t start = cursor_.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t i = 0; i < shard_count_; ++i) {
      Shard& o = shards_[(start + i) % shard_count_];
      std::unique_lock lock(o.mu);
      if (o.index.empty()) continue;
      o.evict_one();
      count_.fetch_sub(1, std::memory_order_acq_rel);
      return;
    }
  }

  const std::size_t capacity_;
  const std::size_t shard_count_;
  const detail::HashKey hash_key_;
  std::unique_ptr<Shard[]> shards_;
  std::atomic<std::size_t> count_{0};
  std::atomic<std::size_t> cursor_{0};
};

// A new, empty in-memory cache of text keys and values, in its shared form.
inline SharedCache make_in_memory_cache(std::size_t capacity) {
  return std::make_shared<InMemoryCache<std::string, std::string>>(capacity);
}

}  // namespace lx_core::cache
