#pragma once
// Quick readers of the plainest number texts, for paths that read many of
// them (a backtest reads a candle's start time, volume and close per candle).
// Each answers false for any text it does not take, without telling why: the
// caller then asks the general reader (deserializer.hpp), which gives the
// same value for every text taken here and the message for a bad one.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace lx_core::utils::plain_number {

inline constexpr std::uint64_t kZeros = 0x3030303030303030ULL;  // "00000000"

// Eight characters as a word, the first in the lowest byte.
inline std::uint64_t load8(const char* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The bytes of a word that are not digits: the high bit of each such byte set
// (the lowest one set is the first such byte; higher ones may be set by its borrow).
inline std::uint64_t non_digits(std::uint64_t v) noexcept {
  return ((v + 0x4646464646464646ULL) | (v - kZeros)) & 0x8080808080808080ULL;
}

// The value of eight digit characters in a word (the first in the lowest
// byte), or false when one is not a digit.
inline bool eight_digits(std::uint64_t v, std::uint64_t& out) noexcept {
  if (non_digits(v) != 0) return false;
  v -= kZeros;
  v = v * 10 + (v >> 8);  // pairs of digits
  v = (((v & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
       (((v >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
      32;
  out = static_cast<std::uint32_t>(v);
  return true;
}

// The value of the eight digits at p, or false when one is not a digit.
inline bool eight_digits(const char* p, std::uint64_t& out) noexcept {
  if constexpr (std::endian::native != std::endian::little) return false;
  else return eight_digits(load8(p), out);
}

inline constexpr std::uint64_t kPow10u[] = {1,         10,         100,         1000,         10000,
                                            100000,    1000000,    10000000,    100000000,    1000000000,
                                            10000000000ULL, 100000000000ULL, 1000000000000ULL,
                                            10000000000000ULL, 100000000000000ULL, 1000000000000000ULL};

// The value of the 9 to 16 digits at p, or false when one is not a digit:
// the first eight, then the last eight with the characters they share with
// the first taken as leading zeros.
[[gnu::always_inline]] inline bool nine_to_sixteen_digits(const char* p, std::size_t n, std::uint64_t& out) noexcept {
  const unsigned shared = static_cast<unsigned>(16 - n) * 8;  // bits
  const std::uint64_t shared_mask = (std::uint64_t{1} << shared) - 1;
  const std::uint64_t last = (load8(p + n - 8) & ~shared_mask) | (kZeros & shared_mask);
  std::uint64_t hi = 0, lo = 0;
  if (!eight_digits(load8(p), hi) || !eight_digits(last, lo)) return false;
  out = hi * kPow10u[n - 8] + lo;
  return true;
}

// unsigned_digits for any length, eight digits at a time.
[[gnu::noinline]] inline bool unsigned_digits_by_steps(std::string_view text, std::int64_t& out) noexcept {
  if (text.empty() || text.size() > 18) return false;
  const char* p = text.data();
  const char* const end = p + text.size();
  std::int64_t v = 0;
  for (std::uint64_t eight = 0; end - p >= 8 && eight_digits(p, eight); p += 8)
    v = v * 100000000 + static_cast<std::int64_t>(eight);
  for (; p != end; ++p) {
    const unsigned d = static_cast<unsigned char>(*p) - unsigned{'0'};
    if (d > 9) return false;
    v = v * 10 + static_cast<std::int64_t>(d);
  }
  out = v;
  return true;
}

// 1 to 18 digits, no sign: always within 64 bits.
[[gnu::always_inline]] inline bool unsigned_digits(std::string_view text, std::int64_t& out) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    const std::size_t n = text.size();
    if (n > 8 && n <= 16) {
      std::uint64_t v = 0;
      if (!nine_to_sixteen_digits(text.data(), n, v)) return false;
      out = static_cast<std::int64_t>(v);
      return true;
    }
  }
  return unsigned_digits_by_steps(text, out);
}

// 10^n as doubles, exact up to 10^22.
inline constexpr std::array<double, 23> kExactPow10 = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                       1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                       1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The short_decimal reading of a text of 4 to 8 characters, in one word.
[[gnu::always_inline]] inline bool short_decimal_word(const char* p, std::size_t n, double& out) noexcept {
  // Two overlapping 4-byte loads give the text in the low n bytes, zeros above.
  std::uint32_t head, tail;
  std::memcpy(&head, p, 4);
  std::memcpy(&tail, p + n - 4, 4);
  std::uint64_t w = head | (std::uint64_t{tail} << (8 * (n - 4)));
  const std::uint64_t used = ~std::uint64_t{0} >> (64 - 8 * n);
  const std::uint64_t odd = non_digits(w) & used;
  std::size_t digits = n, frac = 0;
  if (odd != 0) {
    // The first character that is not a digit must be a point with digits
    // on both sides; it is taken out, the rest must be digits.
    const unsigned point = static_cast<unsigned>(std::countr_zero(odd)) / 8;
    // point - 1 wraps around for a point in front.
    if (point - 1 >= n - 2 || ((w >> (8 * point)) & 0xFF) != '.') return false;
    const std::uint64_t whole = w & ((std::uint64_t{1} << (8 * point)) - 1);
    w = whole | ((w >> (8 * (point + 1))) << (8 * point));
    digits = n - 1;
    frac = n - 1 - point;
  }
  // The digits in the top bytes, leading zeros below.
  const unsigned pad = static_cast<unsigned>(8 - digits) * 8;
  w = (w << pad) | (kZeros & ((std::uint64_t{1} << pad) - 1));
  std::uint64_t m = 0;
  if (!eight_digits(w, m)) return false;
  out = static_cast<double>(m) / kExactPow10[frac];
  return true;
}

// The digits of `text` read as one integer, character by character, and
// where its point stands (text.size() when it has none): false unless it is
// digits with at most one point, a digit on each side of it. The caller
// bounds the length: 19 digits fit.
inline bool digits_and_point(std::string_view text, std::uint64_t& digits, std::size_t& point) noexcept {
  const std::size_t n = text.size();
  std::uint64_t m = 0;
  point = n;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned d = static_cast<unsigned char>(text[i]) - unsigned{'0'};
    if (d <= 9) {
      m = m * 10 + d;
    } else if (text[i] == '.' && point == n && i != 0 && i + 1 != n) {
      point = i;
    } else {
      return false;
    }
  }
  digits = m;
  return true;
}

// short_decimal for any length, character by character.
[[gnu::noinline]] inline bool short_decimal_by_steps(std::string_view text, double& out) noexcept {
  const std::size_t n = text.size();
  // Fifteen digits and a point at most.
  if (n == 0 || n > 16) return false;
  std::uint64_t m = 0;
  std::size_t point = n;
  if (!digits_and_point(text, m, point)) return false;
  if (point == n) {
    if (n > 15) return false;
    out = static_cast<double>(m);
  } else {
    out = static_cast<double>(m) / kExactPow10[n - 1 - point];
  }
  return true;
}

// Digits with at most one '.' between digits, no sign, at most 15 digits in
// all: an exact integer over an exact power of ten, so the one division is
// the correctly rounded value.
[[gnu::always_inline]] inline bool short_decimal(std::string_view text, double& out) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    const std::size_t n = text.size();
    if (n >= 4 && n <= 8) return short_decimal_word(text.data(), n, out);
  }
  return short_decimal_by_steps(text, out);
}

}  // namespace lx_core::utils::plain_number
