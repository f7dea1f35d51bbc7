/*
 * Computes the checksum by one of two routes with equal results, chosen at run time: the
 * processor's instruction on x86-64 that has it, otherwise table lookups. Both take eight bytes a
 * step, then the rest singly, and work on the inverted register, which the public function inverts
 * on the way in and out.
 */
#include "lx_core/utils/crc32c.hpp"

#include <array>
#include <bit>
#include <cstring>

namespace lx_core::utils {
namespace {

constexpr std::uint32_t kPolynomial = 0x82F63B78u;  // reflected

// Eight tables: eight bytes a step.
using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

// t[0][i] is the register after byte i, and t[k][i] the same followed by k zero bytes. For i =
// 128, seven shifts leave 1 and the eighth gives kPolynomial itself.
constexpr Tables make_tables() {
  Tables t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1u) != 0 ? (c >> 1) ^ kPolynomial : c >> 1;
    t[0][i] = c;
  }
  for (std::size_t i = 0; i < 256; ++i) {
    for (std::size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xffu];
  }
  return t;
}

constexpr Tables kTables = make_tables();

std::uint32_t by_table(const unsigned char* p, std::size_t n, std::uint32_t c) noexcept {
  while (n >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, 8);
    // The tables expect the first byte in memory as the lowest of the word.
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    word ^= c;
    // The first byte has seven more behind it in the step, hence table 7; the last has none, hence
    // table 0.
    c = kTables[7][word & 0xffu] ^ kTables[6][(word >> 8) & 0xffu] ^ kTables[5][(word >> 16) & 0xffu] ^
        kTables[4][(word >> 24) & 0xffu] ^ kTables[3][(word >> 32) & 0xffu] ^ kTables[2][(word >> 40) & 0xffu] ^
        kTables[1][(word >> 48) & 0xffu] ^ kTables[0][word >> 56];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) c = (c >> 8) ^ kTables[0][(c ^ *p++) & 0xffu];
  return c;
}

#if defined(__x86_64__)
// Call only after has_instruction() returned true; elsewhere the instruction is illegal.
__attribute__((target("sse4.2"))) std::uint32_t by_instruction(const unsigned char* p, std::size_t n,
                                                               std::uint32_t c) noexcept {
  std::uint64_t c64 = c;
  while (n >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, 8);
    c64 = __builtin_ia32_crc32di(c64, word);
    p += 8;
    n -= 8;
  }
  auto c32 = static_cast<std::uint32_t>(c64);
  while (n-- > 0) c32 = __builtin_ia32_crc32qi(c32, *p++);
  return c32;
}

bool has_instruction() noexcept {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2") != 0;
  }();
  return yes;
}
#endif

}  // namespace

std::uint32_t crc32c(std::string_view bytes, std::uint32_t crc) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // Undoes the final inversion of the previous call, so chunks chain; empty input returns `crc`
  // unchanged.
  const std::uint32_t c = ~crc;
#if defined(__x86_64__)
  if (has_instruction()) return ~by_instruction(p, bytes.size(), c);
#endif
  return ~by_table(p, bytes.size(), c);
}

}  // namespace lx_core::utils
