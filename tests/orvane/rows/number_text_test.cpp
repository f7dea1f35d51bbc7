// Numbers' texts held in eight bytes: every text taken comes back byte for
// byte, every text that could not is refused.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "lx_core/utils/plain_number.hpp"
#include "orvane/rows/number_text.hpp"

namespace orvane::rows::number_text {
namespace {

TEST(NumberText, TakesTheFormsDataServicesWriteAndGivesThemBack) {
  const std::vector<std::string> taken = {
      "0",      "7",        "42",          "-7",     "-0",       "0.5",     "0.50",     "-0.000",
      "43250.5", "1700000000000", "72057594037927935", "+42", "+0.5", "-.25", ".5", ".05", "",
      "1e-05",  "1.5e+16",  "-2.25e-100",  "1e-5",   "1e5",      "2.5e-7",  "1e-7",     "1.5e+21",
      "1E-05",  "2.5E+10",  "0.000000000000001", "123456789.123456"};
  for (const auto& t : taken) {
    const auto cell = encode(t);
    ASSERT_TRUE(cell.has_value()) << '"' << t << '"';
    EXPECT_EQ(text(*cell), t);
  }
  EXPECT_EQ(kind(*encode("+42")), 1u);
  EXPECT_EQ(kind(*encode("1e-05")), 4u);
  EXPECT_EQ(kind(*encode("1e-5")), 5u);
  EXPECT_EQ(kind(*encode("1e+7")), 6u);
  EXPECT_EQ(kind(*encode("1E+21")), 7u);
}

TEST(NumberText, RefusesWhatItCouldNotGiveBackExactly) {
  const std::vector<std::string> refused = {
      "007",  "00.5",  "-00",   "5.",    ".",     "-",     "+",     "+-1",   "--1",   "1..2",  "1.2.3",
      "e5",   "1e",    "1e+",   "1e005", "1e-005", "1E5",  "1e+5e", "+1e5",  "+.5",   " 1",    "1 ",
      "0x10", "inf",   "nan",   "NaN",   "1,5",   "true",  "1.0000000000000000",  // 16 fraction digits
      "72057594037927936",                                                      // 2^56
      "123456789012345678",                                                     // 18 digits
      "281474976710656e1",                                                      // 2^48 with an exponent
      "1e128", "1e-129", std::string(40, '1'), std::string("1\0", 2), "\xff"};
  for (const auto& t : refused) EXPECT_FALSE(encode(t).has_value()) << '"' << t << '"';
}

// A seeded mix of the forms: digits of every length, leading zeros,
// fraction digits, signs, points and exponents of every style, and stray
// characters. Whatever is taken comes back exactly; the texts built in a
// form a cell holds are all taken; the quick reader's value is the cell's.
TEST(NumberText, SeededTextsOfEveryFormComeBackExactlyOrAreRefused) {
  std::mt19937_64 rnd(20270101);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rnd() % n); };
  const auto digits = [&](std::size_t n, bool lead) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + (i == 0 && lead ? 1 + pick(9) : pick(10))));
    return s;
  };
  std::size_t taken = 0, built = 0, exponents = 0;
  for (int round = 0; round < 200000; ++round) {
    std::string t;
    bool canonical = true;  // built as a cell holds it
    const std::size_t sign = pick(6);
    if (sign == 0) t += '-';
    if (sign == 1) t += '+';
    const bool bare = pick(8) == 0;
    const std::size_t whole = bare ? 0 : 1 + pick(17);
    if (!bare) {
      const std::string w = pick(4) == 0 ? std::string("0") : digits(whole, pick(10) != 0);
      if (w.size() > 1 && w[0] == '0') canonical = false;  // a leading zero
      t += w;
    }
    std::size_t frac = 0;
    if (bare || pick(2) == 0) {
      frac = 1 + pick(16);
      t += '.';
      t += digits(frac, false);
    }
    bool with_exponent = false;
    const std::size_t exp_style = pick(5);  // 0-3: an exponent
    if (exp_style < 4) {
      t += exp_style == 3 ? 'E' : 'e';
      const std::size_t exp_sign = pick(3);
      if (exp_sign == 0) t += '-';
      if (exp_sign == 1) t += '+';
      t += digits(1 + pick(3), pick(3) != 0);
      canonical = false;  // whether a style holds it is for the round trip to say
      with_exponent = true;
    }
    if (pick(40) == 0) {
      t.insert(pick(t.size() + 1), 1, "x .-+e0"[pick(7)]);
      canonical = false;
    }
    // Within a cell's limits: up to 17 digits below 2^56, 15 fraction digits.
    std::size_t significant = 0;
    for (const char c : t.substr(0, t.find_first_of("eE"))) significant += c >= '0' && c <= '9';
    if (sign == 1 && bare) canonical = false;
    if (frac > 15 || significant > 16) canonical = false;

    const auto cell = encode(t);
    if (canonical) {
      ++built;
      ASSERT_TRUE(cell.has_value()) << '"' << t << '"';
    }
    if (!cell) continue;
    ++taken;
    if (with_exponent) ++exponents;
    ASSERT_EQ(text(*cell), t);
    double quick = 0.0;
    if (lx_core::utils::plain_number::short_decimal(t, quick)) {
      ASSERT_EQ(kind(*cell), 0u) << t;
      ASSERT_EQ(plain_value(*cell), quick) << t;
    }
  }
  EXPECT_GT(built, 20000u);
  EXPECT_GT(taken, built);
  EXPECT_GT(exponents, 10000u);
}

// Every text of up to eight bytes of digits, points and a stray byte: taken
// exactly when it is plain (a whole part "0" or without a leading zero, a
// point between digits or none) or a bare fraction (".5"), and then given
// back as it stands.
TEST(NumberText, EveryShortTextIsTakenExactlyWhenPlain) {
  const std::string alphabet = "019.x";
  std::size_t taken = 0;
  for (std::size_t n = 1; n <= 8; ++n) {
    std::vector<std::size_t> at(n, 0);
    for (;;) {
      std::string t;
      for (const std::size_t k : at) t += alphabet[k];
      const auto point = t.find('.');
      const std::string whole = t.substr(0, point);
      const bool digits_only = t.find_first_not_of("019.") == std::string::npos;
      const bool form = digits_only && std::count(t.begin(), t.end(), '.') <= 1 &&
                        (point == std::string::npos || point + 1 < t.size());
      const bool plain = form && !whole.empty() && (whole == "0" || whole[0] != '0');
      const bool bare = form && whole.empty();
      const auto cell = encode(t);
      ASSERT_EQ(cell.has_value(), plain || bare) << '"' << t << '"';
      if (cell) {
        ++taken;
        ASSERT_EQ(text(*cell), t);
        ASSERT_EQ(kind(*cell), plain ? 0u : 2u) << t;
      }
      std::size_t i = 0;
      while (i < n && ++at[i] == alphabet.size()) at[i++] = 0;
      if (i == n) break;
    }
  }
  EXPECT_GT(taken, 10000u);
}

TEST(NumberText, AnyEightBytesGiveABoundedTextThatReadsBackTheSame) {
  std::mt19937_64 rnd(7);
  for (int round = 0; round < 100000; ++round) {
    const Cell cell = rnd();
    char out[kLongestText + 8];
    const std::size_t n = decode(cell, out);
    ASSERT_LE(n, kLongestText);
    const auto again = encode(std::string_view(out, n));
    if (again) {
      ASSERT_EQ(text(*again), std::string(out, n));
    }
  }
}

}  // namespace
}  // namespace orvane::rows::number_text
