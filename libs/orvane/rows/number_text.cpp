// Numbers' texts in eight bytes and back.
#include "orvane/rows/number_text.hpp"

#include <bit>
#include <cstring>

#include "lx_core/utils/plain_number.hpp"

namespace orvane::rows::number_text {

namespace {

constexpr unsigned kPlain = 0, kPlus = 1, kBareFraction = 2, kEmpty = 3, kExpPython = 4, kExpMinusOnly = 5,
                   kExpSigned = 6, kExpUpper = 7;
constexpr std::uint64_t kPlainLimit = std::uint64_t{1} << 56;
constexpr std::uint64_t kExpLimit = std::uint64_t{1} << 48;
constexpr unsigned kMostFraction = 15;
constexpr unsigned kMostDigits = 17;  // below 10^17 < 2^57: never overflows while read

// Writes `v` with at least `width` digits (leading zeros) and returns the
// count written.
std::size_t put_digits(std::uint64_t v, unsigned width, char* out) noexcept {
  char tmp[24];
  std::size_t n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < width && n < sizeof tmp) tmp[n++] = '0';
  for (std::size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  return n;
}

// The digits `m` with `frac` of them after a point; `bare`: nothing before
// the point when they all fit after it.
std::size_t put_decimal(std::uint64_t m, unsigned frac, bool bare, char* out) noexcept {
  if (frac == 0) return put_digits(m, 1, out);
  char digits[24];
  const std::size_t n = put_digits(m, bare ? frac : frac + 1, digits);
  const std::size_t whole = n - frac;
  std::size_t at = 0;
  std::memcpy(out, digits, whole);
  at += whole;
  out[at++] = '.';
  std::memcpy(out + at, digits + whole, frac);
  return at + frac;
}

Cell make(unsigned kind, bool neg, unsigned frac, std::uint64_t m, int exp) noexcept {
  const Cell form = (static_cast<Cell>(kind) << 5) | (neg ? 16u : 0u) | frac;
  if (kind >= kExpPython) return form | (static_cast<Cell>(static_cast<std::uint8_t>(exp)) << 8) | (m << 16);
  return form | (m << 8);
}

}  // namespace

std::size_t decode(Cell cell, char* out) noexcept {
  const unsigned k = kind(cell);
  if (k == kEmpty) return 0;
  const unsigned frac = fraction_digits(cell);
  const std::uint64_t m = digits(cell);
  std::size_t at = 0;
  if (negative(cell)) out[at++] = '-';
  else if (k == kPlus) out[at++] = '+';
  // A bare fraction whose digits do not fit after the point is written plain.
  const bool bare = k == kBareFraction && frac > 0 && m < lx_core::utils::plain_number::kPow10u[frac];
  at += put_decimal(m, frac, bare, out + at);
  if (k < kExpPython) return at;
  const int exp = static_cast<std::int8_t>(static_cast<std::uint8_t>(cell >> 8));
  out[at++] = k == kExpUpper ? 'E' : 'e';
  if (exp < 0) out[at++] = '-';
  else if (k != kExpMinusOnly) out[at++] = '+';
  const unsigned magnitude = static_cast<unsigned>(exp < 0 ? -exp : exp);
  at += put_digits(magnitude, k == kExpPython || k == kExpUpper ? 2 : 1, out + at);
  return at;
}

namespace {

// The plain form of a text of 1-8 bytes (prices and sizes as services write
// them), all its bytes at once: the digits with the point taken out read
// as one eight-digit number, in `out`. False when it is not of that form.
static_assert(std::endian::native == std::endian::little, "the first byte of a word is its lowest");
bool plain_digits_short(std::string_view text, Cell& out) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  const auto first_bytes = [](std::size_t k) {  // the lanes of the first k bytes
    return k >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * k)) - 1;
  };
  const std::size_t n = text.size();
  std::uint64_t w = 0;
  std::memcpy(&w, text.data(), n);
  const std::uint64_t lanes = first_bytes(n);
  // Per byte, never carrying into the next: the high bit set where the byte
  // is not a digit, and where it is a point.
  const std::uint64_t x = w ^ (kOnes * '0');
  const std::uint64_t not_digit = ((((x & ~kHighs) + kOnes * (0x80 - 10)) | x) & kHighs) & lanes;
  const std::uint64_t y = x ^ (kOnes * ('.' ^ '0'));
  const std::uint64_t point = ~(((y & ~kHighs) + ~kHighs) | y) & kHighs & lanes;
  if (not_digit != point || (point & (point - 1)) != 0) return false;
  std::size_t count = n, frac = 0, at = n;  // at: where the point is; n: none
  std::uint64_t digits = w;
  if (point != 0) {
    at = static_cast<std::size_t>(std::countr_zero(point)) / 8;
    if (at == 0 || at + 1 == n) return false;
    const std::uint64_t before = first_bytes(at);
    digits = (w & before) | ((w >> 8) & ~before);
    count = n - 1;
    frac = n - 1 - at;
  }
  // A leading zero is the whole part "0" alone, or the text "0".
  if (text[0] == '0' && n > 1 && at != 1) return false;
  // The digits after as many zeros as make eight (a digit at least: the
  // text is not empty), read as one word.
  namespace plain = lx_core::utils::plain_number;
  const unsigned pad = static_cast<unsigned>(8 - count) * 8;
  const std::uint64_t padded = (digits << pad) | (plain::kZeros & ((std::uint64_t{1} << pad) - 1));
  std::uint64_t v = 0;
  if (!plain::eight_digits(padded, v)) return false;
  out = make(kPlain, false, static_cast<unsigned>(frac), v, 0);
  return true;
}

// The usual text, digits with a point between digits or none, taken without
// writing it back, in `out`: false when it is not of that form (the general
// way then decides). Its first digit is 1-9, or the whole part is "0" alone.
bool plain_digits(std::string_view text, Cell& out) noexcept {
  const std::size_t n = text.size();
  if (n <= 8) return plain_digits_short(text, out);
  if (n > kMostDigits + 1) return false;
  std::uint64_t m = 0;
  std::size_t point = n;  // n: none
  if (!lx_core::utils::plain_number::digits_and_point(text, m, point)) return false;
  // A leading zero is the whole part "0" alone, or the text "0".
  if (text[0] == '0' && n > 1 && point != 1) return false;
  const std::size_t frac = point == n ? 0 : n - 1 - point;
  const std::size_t count = point == n ? n : n - 1;
  if (frac > kMostFraction || count > kMostDigits || m >= kPlainLimit) return false;
  out = make(kPlain, false, static_cast<unsigned>(frac), m, 0);
  return true;
}

}  // namespace

std::optional<Cell> encode(std::string_view text) noexcept {
  if (text.empty()) return make(kEmpty, false, 0, 0, 0);
  if (text.size() > kLongestText) return std::nullopt;
  if (Cell cell = 0; plain_digits(text, cell)) return cell;
  const char* p = text.data();
  const char* const end = p + text.size();
  bool neg = false, plus = false;
  if (*p == '-') {
    neg = true;
    ++p;
  } else if (*p == '+') {
    plus = true;
    ++p;
  }
  std::uint64_t m = 0;
  unsigned significant = 0, frac = 0, whole = 0;
  const auto digit = [&](char c) {
    const unsigned d = static_cast<unsigned char>(c) - unsigned{'0'};
    if (d > 9) return false;
    if (m != 0 || d != 0) ++significant;
    m = m * 10 + d;
    return true;
  };
  for (; p != end && digit(*p); ++p) {
    ++whole;
    if (significant > kMostDigits) return std::nullopt;
  }
  if (p != end && *p == '.') {
    for (++p; p != end && digit(*p); ++p) {
      ++frac;
      if (significant > kMostDigits || frac > kMostFraction) return std::nullopt;
    }
    if (frac == 0) return std::nullopt;  // "5." is not a form a cell gives back
  }
  if (whole + frac == 0) return std::nullopt;
  int exp = 0;
  bool has_exp = false;
  if (p != end && (*p == 'e' || *p == 'E')) {
    has_exp = true;
    ++p;
    bool exp_neg = false;
    if (p != end && (*p == '-' || *p == '+')) exp_neg = *p++ == '-';
    unsigned count = 0;
    for (; p != end; ++p, ++count) {
      const unsigned d = static_cast<unsigned char>(*p) - unsigned{'0'};
      if (d > 9 || count == 3) return std::nullopt;
      exp = exp * 10 + static_cast<int>(d);
    }
    if (count == 0) return std::nullopt;
    exp = exp_neg ? -exp : exp;
    if (exp < -128 || exp > 127) return std::nullopt;
  }
  if (p != end) return std::nullopt;
  if (m >= (has_exp ? kExpLimit : kPlainLimit)) return std::nullopt;

  unsigned candidates[4];
  std::size_t count = 0;
  if (has_exp) {
    if (plus) return std::nullopt;
    for (const unsigned k : {kExpPython, kExpMinusOnly, kExpSigned, kExpUpper}) candidates[count++] = k;
  } else if (whole == 0) {
    if (plus) return std::nullopt;
    candidates[count++] = kBareFraction;
  } else {
    candidates[count++] = plus ? kPlus : kPlain;
  }
  // The cell is kept only when it gives the text back exactly: this alone
  // decides what is taken (leading zeros, a padded exponent and the like
  // are refused by it).
  for (std::size_t i = 0; i < count; ++i) {
    const Cell cell = make(candidates[i], neg, frac, m, exp);
    char back[kLongestText];
    const std::size_t n = decode(cell, back);
    if (n == text.size() && std::memcmp(back, text.data(), n) == 0) return cell;
  }
  return std::nullopt;
}

double plain_value(Cell cell) noexcept {
  return static_cast<double>(digits(cell)) / lx_core::utils::plain_number::kExactPow10[fraction_digits(cell)];
}

}  // namespace orvane::rows::number_text
