#pragma once
// The texts of a row held as numbers, written back from its head and cells
// (packed_row.hpp) exactly as they were read: the store's own writers, and
// the playback's, which writes each field straight where it is handed on.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "orvane/rows/number_text.hpp"
#include "orvane/rows/packed_row.hpp"
#include "orvane/rows/row_store.hpp"

namespace orvane::rows::packed_text {

// The most a field that is a number or a time may touch at the place it is
// written: the longest text of a cell and the eight bytes past it that the
// writers store whole words into.
inline constexpr std::size_t kNumberRoom = number_text::kLongestText + 8;

// The count of decimal digits of `v` (1 for 0).
inline std::size_t digit_count(std::uint64_t v) noexcept {
  static constexpr std::uint64_t kPow10[20] = {1ULL,
                                               10ULL,
                                               100ULL,
                                               1000ULL,
                                               10000ULL,
                                               100000ULL,
                                               1000000ULL,
                                               10000000ULL,
                                               100000000ULL,
                                               1000000000ULL,
                                               10000000000ULL,
                                               100000000000ULL,
                                               1000000000000ULL,
                                               10000000000000ULL,
                                               100000000000000ULL,
                                               1000000000000000ULL,
                                               10000000000000000ULL,
                                               100000000000000000ULL,
                                               1000000000000000000ULL,
                                               10000000000000000000ULL};
  const unsigned bits = 64u - static_cast<unsigned>(std::countl_zero(v | 1));  // 1-64
  const unsigned t = (bits * 1233u) >> 12;  // log10 of 2^bits, rounded down: 0-19
  return t + ((v | 1) >= kPow10[t] ? 1u : 0u);  // v | 1: 0 has one digit (10^t is even)
}

// Writes the digits of `v` ending at `end` (two at a time).
inline void put_digits_back(std::uint64_t v, char* end) noexcept {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  while (v >= 100) {
    const std::uint64_t q = v / 100;
    const std::size_t r = static_cast<std::size_t>(v - q * 100) * 2;
    end -= 2;
    end[0] = kPairs[r];
    end[1] = kPairs[r + 1];
    v = q;
  }
  if (v >= 10) {
    end[-2] = kPairs[v * 2];
    end[-1] = kPairs[v * 2 + 1];
  } else {
    end[-1] = static_cast<char>('0' + v);
  }
}

// The eight digits of `x` (below 10^8, leading zeros) as a word, the first
// digit in the lowest byte: split in halves, then pairs, then digits, each
// step on all lanes at once.
inline std::uint64_t eight_digits(std::uint32_t x) noexcept {
  std::uint64_t v = (x / 10000) | (static_cast<std::uint64_t>(x % 10000) << 32);
  std::uint64_t q = ((v * 10486) >> 20) & 0x0000007F0000007FULL;  // each lane / 100 (lanes below 10^4)
  v = q | ((v - q * 100) << 16);
  q = ((v * 103) >> 10) & 0x000F000F000F000FULL;  // each lane / 10 (lanes below 100)
  v = q | ((v - q * 10) << 8);
  return v + 0x3030303030303030ULL;
}

// The `n` (1-8) last of the eight digits of `x` at `out`, with eight bytes
// of room there.
inline void put_last_digits(std::uint32_t x, std::size_t n, char* out) noexcept {
  const std::uint64_t w = eight_digits(x) >> (8 * (8 - n));
  std::memcpy(out, &w, 8);
}

// The digits of `v` at `out` (with 24 bytes of room); their count.
inline std::size_t put_digits(std::uint64_t v, char* out) noexcept {
  constexpr std::uint64_t kE8 = 100'000'000;
  if (v < kE8) {
    const std::size_t n = digit_count(v);
    put_last_digits(static_cast<std::uint32_t>(v), n, out);
    return n;
  }
  if (v < kE8 * kE8) {
    const auto hi = static_cast<std::uint32_t>(v / kE8);
    const std::size_t n = digit_count(hi);
    put_last_digits(hi, n, out);
    const std::uint64_t lo = eight_digits(static_cast<std::uint32_t>(v % kE8));
    std::memcpy(out + n, &lo, 8);
    return n + 8;
  }
  const std::size_t n = digit_count(v);
  put_digits_back(v, out + n);
  return n;
}

// A time's text at `out` (with 24 bytes of room); its length.
inline std::size_t put_time(std::int64_t ms, char* out) noexcept {
  if (ms < 0) return packed_time::write(ms, out);
  return put_digits(static_cast<std::uint64_t>(ms), out);
}

// A cell's text at `out` (with 40 bytes of room); its length. Plain cells,
// the usual ones, without the general writer.
inline std::size_t put_cell(number_text::Cell cell, char* out) noexcept {
  if ((cell & 0xF0u) != 0) return number_text::decode(cell, out);  // a sign or another kind
  const unsigned frac = number_text::fraction_digits(cell);
  const std::uint64_t m = number_text::digits(cell);
  if (frac == 0) return put_digits(m, out);
  // At least one digit before the point.
  const std::size_t digits = std::max<std::size_t>(digit_count(m), frac + 1);
  if (digits <= 8) {
    // The digits, then those after the point moved one on.
    const std::uint64_t w = eight_digits(static_cast<std::uint32_t>(m)) >> (8 * (8 - digits));
    const std::size_t whole = digits - frac;
    std::memcpy(out, &w, 8);
    const std::uint64_t after = w >> (8 * whole);
    out[whole] = '.';
    std::memcpy(out + whole + 1, &after, 8);
    return digits + 1;
  }
  return number_text::decode(cell, out);
}

// Writes the texts of a packed row one field after another, in the order of
// its layout's names.
class FieldWriter {
 public:
  FieldWriter(const RowShape& shape, const PackedHead* packed) noexcept
      : shape_(&shape), packed_(packed), cell_(packed_cells(packed)), text_end_(shape.text_ends.data()),
        start_(static_cast<std::size_t>(shape.layout->start_time)),
        end_(static_cast<std::size_t>(shape.layout->end_time)) {}

  // Whether the next field is one of the row's own texts (kept once for
  // every row of the shape), not a number or a time.
  bool text_next() const noexcept { return k_ != start_ && k_ != end_ && ((shape_->cells >> k_) & 1u) == 0; }

  // The next field, one of the shape's texts (text_next), and on past it.
  std::string_view take_text() noexcept {
    const std::uint32_t e = *text_end_++;
    const std::string_view text(shape_->texts.data() + text_begin_, e - text_begin_);
    text_begin_ = e;
    ++k_;
    return text;
  }

  // Writes the next field, a number or a time (not text_next), at `out`
  // (kNumberRoom bytes of room) and moves on; its length.
  std::size_t write_number(char* out) noexcept {
    const std::size_t k = k_++;
    if (k == start_) return put_time(packed_->start_ms, out);
    if (k == end_) return put_time(packed_->start_ms + static_cast<std::int64_t>(packed_->duration_ms), out);
    return put_cell(*cell_++, out);
  }

  // Writes the next field, whatever it is, at `out` (kNumberRoom bytes of
  // room, or the text's length when that is more); its length.
  std::size_t write(char* out) noexcept {
    if (!text_next()) return write_number(out);
    const std::string_view text = take_text();
    std::memcpy(out, text.data(), text.size());
    return text.size();
  }

 private:
  const RowShape* shape_;
  const PackedHead* packed_;
  const number_text::Cell* cell_;
  const std::uint32_t* text_end_;
  std::size_t start_;
  std::size_t end_;
  std::size_t k_ = 0;
  std::uint32_t text_begin_ = 0;
};

}  // namespace orvane::rows::packed_text
