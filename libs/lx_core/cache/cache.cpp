/*
 * Computes the keyed 64-bit hash behind the cache's key lookup and shard choice, draws the random
 * key for it, and sizes the shard array. None of these functions keeps state between calls, so
 * threads may hash at the same time.
 */
#include "lx_core/cache/cache.hpp"

#include <bit>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

namespace lx_core::cache::detail {

namespace {

// b must lie between 1 and 63, because a count of 0 would shift right by 64, which is undefined.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// memcpy allows p to be unaligned, and the swap gives the same word on either byte order.
inline std::uint64_t load_le(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

}  // namespace

std::uint64_t keyed_hash(const HashKey& key, const void* data, std::size_t len) noexcept {
  SipState s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
             key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL};
  const auto* p = static_cast<const unsigned char*>(data);
  std::size_t whole = len & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) s.absorb(load_le(p + i));
  // The last word carries the low byte of the length on top and the 0 to 7 leftover bytes below
  // it. With len 11, one whole word is absorbed, then bytes 8 to 10 at shifts 0, 8 and 16, with 11
  // at shift 56.
  std::uint64_t last = static_cast<std::uint64_t>(len & 0xff) << 56;
  for (std::size_t i = 0; i < (len & 7); ++i)
    last |= static_cast<std::uint64_t>(p[whole + i]) << (8 * i);
  s.absorb(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

HashKey random_hash_key() {
  HashKey k;
  try {
    std::random_device rd;
    k.k0 = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    k.k1 = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  } catch (...) {
    // No entropy source: fall back to the clock and an address, which still
    // differ between runs.
    auto t = static_cast<std::uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    k.k0 = t * 0x9e3779b97f4a7c15ULL;
    k.k1 = reinterpret_cast<std::uintptr_t>(&k) ^ rotl(t, 29);
  }
  return k;
}

// With 6 threads, 24 rounds up to 32 shards; a capacity of 100 then halves that to 8, since 16 * 8
// still exceeds 100.
std::size_t default_shard_count(std::size_t capacity) {
  std::size_t threads = std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;
  std::size_t shards = std::bit_ceil(threads * 4);
  if (shards > 256) shards = 256;
  // Keep a few entries' worth of capacity per shard.
  while (shards > 1 && shards * 8 > capacity) shards /= 2;
  return shards;
}

}  // namespace lx_core::cache::detail
