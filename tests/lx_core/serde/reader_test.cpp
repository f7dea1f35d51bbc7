// Syntax errors, their texts and positions, and number classification.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <boost/json/parse.hpp>

#include "lx_core/serde/read.hpp"

namespace lx_core::serde {
namespace {

// Feeds short JSON texts to the reader and compares what comes back, down to the error wording and
// column. The syntax tests go through err_text, which folds a parse into one string, "<ok>" or the
// error with its position, so a text that is wrongly accepted shows up as a plain mismatch. The
// number tests drive a Reader directly to see how a literal is classified before any target type
// is involved. The string tests check decoding, first on one fixed text and then on seeded random
// ones against Boost.JSON.
template <class T>
std::string err_text(std::string_view text) {
  auto r = from_str<T>(text);
  if (r) return "<ok>";
  return r.error().to_string();
}

struct SyntaxCase {
  std::string_view text;
  std::string_view expected;
};

TEST(JsonSyntax, ErrorTextsAndPositions) {
  using Any = boost::json::value;
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n  ", "EOF while parsing a value at line 2 column 2"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[x]", "expected value at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"a\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[\n  1,\n  2,\n]", "trailing comma at line 4 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(err_text<Any>(c.text), c.expected) << c.text;
}

TEST(JsonSyntax, NestingLimit) {
  // 127 open arrays are accepted; the 128th bracket is the one refused, so the column equals the
  // depth.
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(from_str<boost::json::value>(ok));
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(err_text<boost::json::value>(deep), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonNumbers, Classification) {
  auto num = [](std::string_view t) {
    Reader r(t);
    Number n;
    EXPECT_TRUE(r.parse_number(n)) << t;
    return n;
  };
  // 2^64-1 is the last value kept as U64. One more no longer fits any integer kind and falls back
  // to F64 instead of failing; the same happens just below -2^63.
  EXPECT_EQ(num("18446744073709551615").kind, Number::Kind::U64);
  EXPECT_EQ(num("18446744073709551616").kind, Number::Kind::F64);
  EXPECT_EQ(num("-9223372036854775808").kind, Number::Kind::I64);
  EXPECT_EQ(num("-9223372036854775808").i, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(num("-9223372036854775809").kind, Number::Kind::F64);
  // An integer cannot hold a negative zero, so "-0" becomes F64 to keep its sign.
  EXPECT_EQ(num("-0").kind, Number::Kind::F64);
  EXPECT_TRUE(std::signbit(num("-0").f));
  // A fraction or an exponent makes the literal F64 even when its value is whole.
  EXPECT_EQ(num("5.0").kind, Number::Kind::F64);
  EXPECT_EQ(num("1e3").kind, Number::Kind::F64);
  // Underflow rounds to zero without an error, unlike the overflow of 1e400 above.
  EXPECT_EQ(num("1e-400").f, 0.0);
  EXPECT_EQ(num("0e99999999999").f, 0.0);
  // Correctly rounded, however many digits.
  EXPECT_EQ(num("0.1000000000000000055511151231257827021181583404541015625").f, 0.1);
  // This is 2^53+1, which a double cannot represent, so a detour through floating point would
  // change it.
  EXPECT_EQ(num("9007199254740993").u, 9007199254740993u);
  EXPECT_EQ(num("2.2250738585072011e-308").f, 2.2250738585072011e-308);
}

TEST(JsonStrings, EscapesAndUnicode) {
  auto s = from_str<std::string>(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00z")");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s, "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80z");
}

// Strings of plain runs, escapes, multi-byte and broken UTF-8 and raw control
// characters at every offset (seeded): each reads as the JSON library reads
// it, and a control character is reported just after itself.
TEST(JsonStrings, RandomStringsReadAsTheJsonLibraryReadsThem) {
  const std::vector<std::string> pieces = {"a",      "bcdefgh", "0123456789abcdef", "\\\"", "\\\\", "\\n",
                                           "\\u00e9", "\xc3\xa9", "\xe2\x82\xac",     "\x7f",   " ",    "\xff",
                                           "\xc3",    "\x01",     "\x1f",               "\t"};
  // The fixed seed makes a failing round repeat on the next run with the same standard library.
  std::mt19937 rng(84);
  auto pick = [&rng](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 4000; ++round) {
    std::string text = "\"";
    for (std::size_t k = pick(14); k > 0; --k) text += pieces[pick(pieces.size())];
    // About one text in eight stays unterminated, so the end of input is met after every sort of
    // piece.
    if (pick(8) != 0) text += "\"";
    SCOPED_TRACE(text);
    const auto ours = from_str<std::string>(text);
    boost::system::error_code ec;
    const auto theirs = boost::json::parse(text, ec);
    // Only acceptance is compared, since the two libraries word their errors differently.
    ASSERT_EQ(static_cast<bool>(ours), !ec) << (ours ? std::string("<ok>") : ours.error().to_string());
    if (ours) {
      EXPECT_EQ(*ours, std::string(theirs.as_string()));
      continue;
    }
    // The first raw control character decides the error, even if broken UTF-8 stands before it or
    // the closing quote is absent. No piece holds a raw newline, so the line stays 1 and the
    // column is the index plus one.
    const auto control = std::find_if(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
    if (control != text.end()) {
      EXPECT_EQ(ours.error().to_string(),
                "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                    std::to_string(control - text.begin() + 1));
    }
  }
}

}  // namespace
}  // namespace lx_core::serde
