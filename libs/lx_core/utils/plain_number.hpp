#pragma once
// Quick readers of the plainest number texts, for paths that read many of
// them (a backtest reads a candle's start time, volume and close per candle).
// Each answers false for any text it does not take, without telling why: the
// caller then asks the general reader (deserializer.hpp), which gives the
// same value for every text taken here and the message for a bad one.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace lx_core::utils::plain_number {

// The value of the eight digits at p, or false when one is not a digit.
inline bool eight_digits(const char* p, std::uint64_t& out) noexcept {
  if constexpr (std::endian::native != std::endian::little) {
    return false;
  } else {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    // A byte outside '0'..'9' sets its high bit in one of the two.
    if (((v + 0x4646464646464646ULL) | (v - 0x3030303030303030ULL)) & 0x8080808080808080ULL) return false;
    v -= 0x3030303030303030ULL;
    v = v * 10 + (v >> 8);  // pairs of digits
    v = (((v & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
         (((v >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
        32;
    out = static_cast<std::uint32_t>(v);
    return true;
  }
}

// 1 to 18 digits, no sign: always within 64 bits.
inline bool unsigned_digits(std::string_view text, std::int64_t& out) noexcept {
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

// Digits with at most one '.' between digits, no sign, at most 15 digits in
// all: an exact integer over an exact power of ten, so the one division is
// the correctly rounded value.
inline bool short_decimal(std::string_view text, double& out) noexcept {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const std::size_t n = text.size();
  // Fifteen digits and a point at most.
  if (n == 0 || n > 16) return false;
  std::uint64_t m = 0;
  std::size_t point = n;  // n: none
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
  if (point == n) {
    if (n > 15) return false;
    out = static_cast<double>(m);
  } else {
    out = static_cast<double>(m) / kPow10[n - 1 - point];
  }
  return true;
}

}  // namespace lx_core::utils::plain_number
