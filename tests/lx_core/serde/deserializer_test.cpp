// Lenient field readers, read as record fields from JSON text and from parsed values.

#include "lx_core/serde/deserializer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "lx_core/serde/read.hpp"
#include "lx_core/utils/plain_number.hpp"

namespace lx_core::utils::deserializer {
namespace {

// A record with the single field `v`. The hook is a template argument, so each pair of value type
// and reader makes a distinct type, and one Describe specialisation can bind the reader at compile
// time.
template <class T, auto Hook>
struct Holder {
  T v{};
};

}  // namespace
}  // namespace lx_core::utils::deserializer

// Specialised at global scope, which is why the inner namespaces are closed above and reopened
// below. It has to come before read(), whose from_str and from_json_value calls work on Holder.
template <class T, auto Hook>
struct lx_core::serde::Describe<lx_core::utils::deserializer::Holder<T, Hook>> {
  using H = lx_core::utils::deserializer::Holder<T, Hook>;
  static constexpr std::string_view name = "Holder";
  // Sends `v` through Hook instead of the default reader for T. The key must stay the same as the
  // one read() writes into its JSON text.
  static constexpr auto fields = std::make_tuple(field<&H::v>("v").template read_with<Hook>());
};

namespace lx_core::utils::deserializer {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Reads {"v": <json>} with the hook; returns the value or the error message.
template <class T, auto Hook>
Result<T, std::string> read(std::string_view json) {
  // `json` is spliced in raw, so a case carries its own quotes: R"("7")" yields {"v":"7"}, a text,
  // while "7" yields {"v":7}, a number. The readers treat the two differently.
  const std::string text = std::string("{\"v\":") + std::string(json) + "}";
  auto r = serde::from_str<Holder<T, Hook>>(text);
  // The same reader must behave alike on a value that was parsed already.
  auto parsed = serde::from_str<boost::json::value>(text);
  // A value that is not well-formed JSON fails here, and *parsed below needs a value. Syntax
  // errors are therefore tested by calling from_str directly.
  EXPECT_TRUE(parsed) << text;
  auto again = serde::from_json_value<Holder<T, Hook>>(*parsed);
  // Both routes must agree on success or failure, so each case in the tables below checks the
  // reader twice.
  EXPECT_EQ(bool(r), bool(again)) << text;
  if (!r) {
    if (!again) {
      // Compares the bare messages and not to_string(), which for the text route also carries a
      // line and column.
      EXPECT_EQ(r.error().message, again.error().message) << text;
    }
    // The position is dropped here, so the expected messages in the tables hold the reader's own
    // wording. Positions have a test of their own further down.
    return Err<std::string>{r.error().message};
  }
  return std::move(r).value().v;
}

// The readers' addresses as constants, so that they can be passed as the `auto Hook` argument of
// read().
constexpr auto kFloat = &string_or_float::deserialize;
constexpr auto kFloatOpt = &string_or_float_opt::deserialize;
constexpr auto kI64 = &string_or_i64::deserialize;
constexpr auto kU64 = &string_or_u64::deserialize;
constexpr auto kU64Opt = &string_or_u64_opt::deserialize;
constexpr auto kBool = &string_or_bool::deserialize;

// An accepted case: raw JSON for the field, quotes included where it is a text, and the value it
// must give. The views point at string literals, which outlive the tables.
template <class T>
struct Ok {
  std::string_view json;
  T value;
};
// A refused case; `message` is compared whole, without a position.
struct Bad {
  std::string_view json;
  std::string_view message;
};

// Commas are dropped before the number is read, wherever they stand: "1,2,3" gives 123, and ",,"
// is left empty and fails. Blanks are not trimmed. A text that is no number and a JSON value of
// the wrong kind give different messages.
TEST(LenientReaders, StringOrFloat) {
  // Out-of-range texts are accepted: 1e400 becomes infinity and 1e-400 becomes zero.
  const Ok<double> ok[] = {{R"("1,234.5")", 1234.5}, {R"("1,2,3")", 123}, {R"("1e3")", 1000},
                           {R"("+.5")", 0.5},        {R"("5.")", 5},     {R"("05.50")", 5.5},
                           {R"("INF")", kInf},       {R"("inf")", kInf}, {R"("Infinity")", kInf},
                           {R"("-inf")", -kInf},     {"7", 7.0},         {"-2.5e-3", -0.0025},
                           {R"("1e400")", kInf},     {R"("1e-400")", 0}};
  for (const auto& c : ok) {
    auto r = read<double, kFloat>(c.json);
    // Stops the test before *r is read from a failed result.
    ASSERT_TRUE(r) << c.json << ": " << r.error();
    // Exact equality, not a tolerance; it holds for the infinities too.
    EXPECT_EQ(*r, c.value) << c.json;
  }
  // NaN compares unequal to itself, so it cannot sit in the table above.
  auto nan = read<double, kFloat>(R"("NaN")");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
  const Bad bad[] = {
      {R"("")", "error while parsing a float"},     {R"(",,")", "error while parsing a float"},
      {R"(" 1.5")", "error while parsing a float"}, {R"("1.5 ")", "error while parsing a float"},
      {R"("1e")", "error while parsing a float"},   {R"("1_000")", "error while parsing a float"},
      {R"(".")", "error while parsing a float"},    {R"("0x10")", "error while parsing a float"},
      {"null", "data did not match any variant of untagged enum StringOrFloat"},
      {"[1]", "data did not match any variant of untagged enum StringOrFloat"},
  };
  for (const auto& c : bad) {
    auto r = read<double, kFloat>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.message) << c.json;
  }
}

// Here "", a text of commas alone, "UNKNOWN" and null mean no value, where the plain reader
// refuses "", ",," and null. "INF" is still infinity, not an absent value.
TEST(LenientReaders, StringOrFloatOpt) {
  const Ok<std::optional<double>> ok[] = {{R"("")", std::nullopt},   {R"(",,")", std::nullopt},
                                          {R"("UNKNOWN")", std::nullopt}, {"null", std::nullopt},
                                          {R"("INF")", kInf},        {R"("0.25")", 0.25},
                                          {"3", 3.0}};
  for (const auto& c : ok) {
    auto r = read<std::optional<double>, kFloatOpt>(c.json);
    ASSERT_TRUE(r) << c.json << ": " << r.error();
    EXPECT_EQ(*r, c.value) << c.json;
  }
  // The parentheses around the read call keep the comma between its template arguments from
  // splitting the macro's arguments.
  EXPECT_EQ((read<std::optional<double>, kFloatOpt>("true").error()),
            "data did not match any variant of untagged enum StringOrFloatOpt");
  // Text that is none of the special forms and no number gives no value.
  EXPECT_EQ((read<std::optional<double>, kFloatOpt>(R"("abc")").error()), "error while parsing a float");
}

// "INF" stands for the largest value of the target type. Commas are not dropped here, unlike in
// the float readers, so "1,000" is an invalid digit. A number out of range is "too large" or "too
// small" as a text, but matches no variant as a bare JSON number.
TEST(LenientReaders, StringOrIntegers) {
  constexpr auto kMaxI = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMaxU = std::numeric_limits<std::uint64_t>::max();
  const Ok<std::int64_t> ok_i[] = {{R"("INF")", kMaxI}, {R"("+42")", 42}, {"42", 42}, {R"("-7")", -7},
                                   {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()}};
  // value_or(0) turns a failure into 0, which no case in the table expects, so a failed read
  // cannot pass unnoticed.
  for (const auto& c : ok_i) EXPECT_EQ((read<std::int64_t, kI64>(c.json).value_or(0)), c.value) << c.json;
  // The twenty nines followed by x overflow before the x is reached, so size is what gets
  // reported. 42.0 and 1e3 are whole numbers but written as floats, and are refused.
  const Bad bad_i[] = {
      {R"("1,000")", "invalid digit found in string"},
      {R"("")", "cannot parse integer from empty string"},
      {R"("-")", "invalid digit found in string"},
      {R"("9223372036854775808")", "number too large to fit in target type"},
      {R"("-9223372036854775809")", "number too small to fit in target type"},
      {R"("99999999999999999999x")", "number too large to fit in target type"},
      {"42.0", "data did not match any variant of untagged enum StringOrI64"},
      {"1e3", "data did not match any variant of untagged enum StringOrI64"},
      {"9223372036854775808", "data did not match any variant of untagged enum StringOrI64"},
  };
  for (const auto& c : bad_i) EXPECT_EQ((read<std::int64_t, kI64>(c.json).error()), c.message) << c.json;

  const Ok<std::uint64_t> ok_u[] = {{R"("INF")", kMaxU}, {R"("+5")", 5}, {"18446744073709551615", kMaxU}};
  for (const auto& c : ok_u) EXPECT_EQ((read<std::uint64_t, kU64>(c.json).value_or(0)), c.value) << c.json;
  // For an unsigned target the minus sign is itself the invalid digit, so even "-0" is refused,
  // while a leading plus is accepted above.
  const Bad bad_u[] = {
      {R"("-5")", "invalid digit found in string"},
      {R"("-0")", "invalid digit found in string"},
      {R"("18446744073709551616")", "number too large to fit in target type"},
      {"-1", "data did not match any variant of untagged enum StringOrU64"},
      {"null", "data did not match any variant of untagged enum StringOrU64"},
  };
  for (const auto& c : bad_u) EXPECT_EQ((read<std::uint64_t, kU64>(c.json).error()), c.message) << c.json;

  // Like the optional float reader, with "INF" giving the largest value rather than none.
  const Ok<std::optional<std::uint64_t>> ok_uo[] = {
      {R"("")", std::nullopt}, {R"("UNKNOWN")", std::nullopt}, {"null", std::nullopt}, {R"("INF")", kMaxU}, {"9", 9}};
  for (const auto& c : ok_uo) {
    auto r = read<std::optional<std::uint64_t>, kU64Opt>(c.json);
    ASSERT_TRUE(r) << c.json;
    EXPECT_EQ(*r, c.value) << c.json;
  }
  EXPECT_EQ((read<std::optional<std::uint64_t>, kU64Opt>("1.5").error()),
            "data did not match any variant of untagged enum StringOrU64Opt");
  // Being optional does not excuse a bad text: outside the special forms it must still be a
  // number.
  EXPECT_EQ((read<std::optional<std::uint64_t>, kU64Opt>(R"("x")").error()), "invalid digit found in string");
}

TEST(LenientReaders, StringOrBool) {
  // The fallback is the opposite of the expected value in these three checks, so a failed read
  // shows up as a mismatch.
  EXPECT_EQ((read<bool, kBool>(R"("true")").value_or(false)), true);
  EXPECT_EQ((read<bool, kBool>(R"("false")").value_or(true)), false);
  EXPECT_EQ((read<bool, kBool>("true").value_or(false)), true);
  // The match is exact: case counts, and neither an empty text nor "1" is taken for a boolean.
  for (std::string_view bad : {R"("True")", R"("")", R"("1")"})
    EXPECT_EQ((read<bool, kBool>(bad).error()), "provided string was not `true` or `false`") << bad;
  EXPECT_FALSE((read<bool, kBool>("1")));
}

// The strict readers take strings alone: a bare 5 is refused even for a double, and a comma is an
// invalid character instead of being dropped. Integer limits are those of the target type, seen
// here with the narrow std::int8_t.
TEST(LenientReaders, DeStr) {
  EXPECT_EQ((read<double, &de_str<double>>(R"("")").error()), "cannot parse float from empty string");
  EXPECT_EQ((read<double, &de_str<double>>(R"("1,5")").error()), "invalid float literal");
  EXPECT_EQ((read<double, &de_str<double>>(R"("2.5")").value_or(0)), 2.5);
  EXPECT_FALSE((read<bool, &de_str<bool>>(R"("TRUE")")));
  EXPECT_EQ((read<std::int8_t, &de_str<std::int8_t>>(R"("127")").value_or(0)), 127);
  EXPECT_EQ((read<std::int8_t, &de_str<std::int8_t>>(R"("-128")").value_or(0)), -128);
  EXPECT_EQ((read<std::int8_t, &de_str<std::int8_t>>(R"("128")").error()), "number too large to fit in target type");
  EXPECT_EQ((read<std::int8_t, &de_str<std::int8_t>>(R"("-129")").error()), "number too small to fit in target type");
  // Overflow is found before a later bad character.
  EXPECT_EQ((read<std::int8_t, &de_str<std::int8_t>>(R"("300x")").error()), "number too large to fit in target type");
  // The counterpart of "300x": 12 fits in the type, so the x is reached and reported.
  EXPECT_EQ((read<std::int8_t, &de_str<std::int8_t>>(R"("12x")").error()), "invalid digit found in string");
  EXPECT_EQ((read<std::uint32_t, &de_str<std::uint32_t>>(R"("4294967296")").error()),
            "number too large to fit in target type");
  EXPECT_EQ((read<std::uint64_t, &de_str<std::uint64_t>>("5").error()), "invalid type: integer `5`, expected a string");
  EXPECT_EQ((read<double, &de_str<double>>("5").error()), "invalid type: integer `5`, expected a string");

  using O = std::optional<double>;
  // Only the empty text counts as blank. "0" is a value, " " is passed on to the number reader and
  // fails, and null is refused because it is not a string.
  EXPECT_EQ((read<O, &de_str_accept_blank<double>>(R"("")").value()), std::nullopt);
  EXPECT_EQ((read<O, &de_str_accept_blank<double>>(R"("0")").value()), 0.0);
  EXPECT_EQ((read<O, &de_str_accept_blank<double>>(R"(" ")").error()), "invalid float literal");
  using OU = std::optional<std::uint64_t>;
  EXPECT_EQ((read<OU, &de_str_accept_blank<std::uint64_t>>(R"("")").value()), std::nullopt);
  EXPECT_EQ((read<OU, &de_str_accept_blank<std::uint64_t>>(R"(" ")").error()), "invalid digit found in string");
  EXPECT_EQ((read<OU, &de_str_accept_blank<std::uint64_t>>("null").error()), "invalid type: null, expected a string");
}

TEST(LenientReaders, FailuresArePositionedByTheEnclosingRecord) {
  // A reader's own failure points after the field's value, where the record stopped.
  auto r = serde::from_str<Holder<double, kFloat>>("{\"v\": \"abc\" , \"w\": 1}");
  ASSERT_FALSE(r);
  // "abc" with its quotes fills columns 7 to 11, so the error stands at 12, one past the value.
  // Below, true fills 7 to 10 and the error stands at 11.
  EXPECT_EQ(r.error().to_string(), "error while parsing a float at line 1 column 12");
  auto last = serde::from_str<Holder<double, kFloat>>(R"({"v": true})");
  EXPECT_EQ(last.error().to_string(), "data did not match any variant of untagged enum StringOrFloat at line 1 column 11");
  // Syntax errors inside the value keep their own position.
  auto syn = serde::from_str<Holder<double, kFloat>>(R"({"v": [1,]})");
  // Column 10 is the closing bracket after the comma, inside the value and not past its end.
  EXPECT_EQ(syn.error().to_string(), "trailing comma at line 1 column 10");
}

// --- Decimal texts -------------------------------------------------------------

// What a correctly rounding reader makes of a text of the form
// [+-]digits[.digits]: the value of the digits, signed.
double rounded(std::string_view text) {
  // The sign is taken off by hand because std::from_chars does not accept a leading plus. Negating
  // at the end changes no rounding and keeps the sign of zero, so "-0" gives -0.0.
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  double v = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops quietly at the first character it cannot use; reaching the end proves that
  // the whole text was read.
  EXPECT_EQ(res.ptr, text.data() + text.size()) << text;
  return negative ? -v : v;
}

// Stricter than ==, which holds 0.0 and -0.0 equal; a lost sign on zero is caught here.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(ParseFloatText, PlainDecimalsReadAsTheCorrectlyRoundedValue) {
  // Digit counts on both sides of the point around the limits of exact
  // reading (15 significant digits, 22 after the point), with leading and
  // trailing zeros and signs.
  std::mt19937_64 gen(20261214);
  // Gives 0 to n - 1. The seed is fixed and the engine's sequence is set by the standard, so a
  // failing text comes back on the next run.
  const auto pick = [&gen](int n) { return static_cast<int>(gen() % static_cast<std::uint64_t>(n)); };
  const auto digits = [&](int n) {
    std::string d;
    for (int i = 0; i < n; ++i) d.push_back(static_cast<char>('0' + pick(10)));
    return d;
  };
  for (int i = 0; i < 200000; ++i) {
    std::string text;
    // Values 0 and 3 add no sign, so about half the texts are unsigned.
    const int sign = pick(4);
    if (sign == 1) text.push_back('-');
    if (sign == 2) text.push_back('+');
    text.append(pick(4) == 0 ? std::string(static_cast<std::size_t>(pick(4)), '0') : "");
    // One to eighteen digits, so the whole part is never empty; a lone leading or trailing point
    // is left to the edge cases below.
    text.append(digits(1 + pick(18)));
    if (pick(4) != 0) {
      text.push_back('.');
      // Up to 21 zeros, then up to 24 digits, which carries the fraction well past 22 places and
      // puts small values under test.
      text.append(pick(3) == 0 ? std::string(static_cast<std::size_t>(pick(22)), '0') : "");
      text.append(digits(1 + pick(24)));
    }
    auto v = parse_float_text(text);
    ASSERT_TRUE(v) << text;
    ASSERT_TRUE(same_bits(*v, rounded(text))) << text << " read as " << *v;
  }
}

TEST(ParseSignedText, DigitRunsOfEveryLengthReadAsTheirValue) {
  std::mt19937_64 gen(1214);
  const std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  const std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  for (int i = 0; i < 100000; ++i) {
    std::string text = gen() % 3 == 0 ? "-" : "";
    // Up to 20 digits, one more than the largest std::int64_t has, so overflow occurs in both
    // directions.
    const std::size_t n = 1 + gen() % 20;
    for (std::size_t k = 0; k < n; ++k) text.push_back(static_cast<char>('0' + gen() % 10));
    // Spoils about a quarter of the texts in one place, the minus sign included. '/' and ':' are
    // the neighbours of '0' and '9' in ASCII, so a digit check that is off by one shows.
    if (gen() % 4 == 0) text[gen() % text.size()] = "x:/ "[gen() % 4];
    std::int64_t expected = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), expected);
    auto v = parse_signed_text(text, lo, hi);
    // Both conditions are needed: for "12x" from_chars succeeds with 12 and merely stops at the x,
    // while parse_signed_text must refuse the whole text.
    if (res.ec == std::errc() && res.ptr == text.data() + text.size()) {
      ASSERT_TRUE(v) << text;
      EXPECT_EQ(*v, expected) << text;
    } else {
      ASSERT_FALSE(v) << text;
    }
  }
  EXPECT_EQ(parse_signed_text("1704064800000", lo, hi).value(), 1704064800000);
  EXPECT_EQ(parse_signed_text("-9223372036854775808", lo, hi).value(), lo);
  EXPECT_EQ(parse_signed_text("9223372036854775808", lo, hi).error(), "number too large to fit in target type");
  EXPECT_EQ(parse_signed_text("1234567x", lo, hi).error(), "invalid digit found in string");
  // The bounds are the caller's: this number fits in 64 bits but exceeds 99.
  EXPECT_EQ(parse_signed_text("12345678901234567", 0, 99).error(), "number too large to fit in target type");
}

TEST(ParseFloatText, EdgeTextsKeepTheirValuesAndErrors) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    std::optional<double> value;  // none: the error below
    const char* error = "";
  };
  // Covers what the random texts leave out: lone points, exponents, special names and malformed
  // input. Powers of ten up to 10^22 are exact in a double, so the texts with 22 and 23 places
  // stand on either side of that limit.
  const Case cases[] = {
      {"0", 0.0},
      {"-0", -0.0},
      {"+0.000", 0.0},
      {"-0.0", -0.0},
      {"007.50", 7.5},
      {"1.", 1.0},
      {".5", 0.5},
      {"-.25", -0.25},
      {"123456789012345", 123456789012345.0},
      {"9007199254740993", 9007199254740992.0},   // 2^53 + 1: past exact reading, rounds to even
      {"0.1000000000000000055511151231257827", 0.1},
      {"0.0000000000000000000001", 1e-22},
      {"0.00000000000000000000001", 1e-23},
      {"1e5", 1e5},
      {"-1E-3", -1e-3},
      {"2.5e+2", 250.0},
      {"1e400", inf},
      {"1e-400", 0.0},
      {"inf", inf},
      {"-Infinity", -inf},
      {"", std::nullopt, "cannot parse float from empty string"},
      {"+", std::nullopt, "invalid float literal"},
      {"-", std::nullopt, "invalid float literal"},
      {".", std::nullopt, "invalid float literal"},
      {" 1", std::nullopt, "invalid float literal"},
      {"1 ", std::nullopt, "invalid float literal"},
      {"1.2.3", std::nullopt, "invalid float literal"},
      {"1e", std::nullopt, "invalid float literal"},
      {"0x10", std::nullopt, "invalid float literal"},
      {"--1", std::nullopt, "invalid float literal"},
      {"12a", std::nullopt, "invalid float literal"},
  };
  for (const auto& c : cases) {
    auto v = parse_float_text(c.text);
    if (c.value) {
      ASSERT_TRUE(v) << c.text << ": " << v.error();
      // By bits, so that "-0" must give -0.0 and not merely zero.
      EXPECT_TRUE(same_bits(*v, *c.value)) << c.text << " read as " << *v;
    } else {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error(), c.error) << c.text;
    }
  }
  auto nan = parse_float_text("NaN");
  ASSERT_TRUE(nan);
  // Tested apart because a NaN has many bit patterns, so same_bits would ask too much.
  EXPECT_TRUE(std::isnan(*nan));
}

// The quick readers take only texts whose value they get exactly right, and
// leave every other one (signs, exponents, lone points, too many digits,
// anything odd) to the general reader.
TEST(PlainNumber, QuickReadersTakeOnlyWhatTheyReadExactly) {
  std::mt19937_64 gen(1412);
  // The point is repeated to make second points and points at the ends more frequent. The others
  // include the ASCII neighbours of the digits and bytes above 0x7f, such as 0xb9, which is '9'
  // with its top bit set.
  const std::string odd = "0.....-+eE x/:\x7f\xb9\xba\xff";
  std::size_t floats = 0, integers = 0;
  for (int i = 0; i < 400000; ++i) {
    // Digit runs of every length up to 19, often with a point, sometimes
    // with one or two odd characters anywhere.
    std::string text;
    // Zero is possible and leaves the text empty. The characters put in below overwrite digits, so
    // the length stays n.
    const std::size_t n = gen() % 20;
    for (std::size_t k = 0; k < n; ++k) text.push_back(static_cast<char>('0' + gen() % 10));
    if (n != 0 && gen() % 2 == 0) text[gen() % n] = '.';
    // The count runs from -1 to 2: half the texts are left alone, a quarter get one odd character
    // and a quarter two, which may fall on the same place.
    for (int odd_ones = static_cast<int>(gen() % 4) - 1; n != 0 && odd_ones > 0; --odd_ones)
      text[gen() % n] = odd[gen() % odd.size()];
    const std::size_t points = static_cast<std::size_t>(std::count(text.begin(), text.end(), '.'));
    const bool digits_only = std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    // The rule short_decimal must follow, stated independently. The limit counts digits, leading
    // zeros included, and not the point: "12345678901234.5" has 15 and is taken,
    // "1.234567890123456" has 16 and is not. Fifteen digits stay below 2^53, so they are exact as
    // a double.
    const bool plain = !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos &&
                       points <= 1 && text.front() != '.' && text.back() != '.' && text.size() - points <= 15;
    double v = -1;
    const bool taken = plain_number::short_decimal(text, v);
    // Checked in both directions: refusing a plain text is a failure just as taking an odd one is.
    ASSERT_EQ(taken, plain) << text;
    if (taken) {
      ++floats;
      ASSERT_TRUE(same_bits(v, rounded(text))) << text << " read as " << v;
    }
    std::int64_t k = -1;
    // Eighteen digits cannot overflow std::int64_t, nineteen can. all_of is true for an empty
    // text, hence the separate test for emptiness.
    ASSERT_EQ(plain_number::unsigned_digits(text, k), digits_only && !text.empty() && text.size() <= 18) << text;
    if (digits_only && !text.empty() && text.size() <= 18) {
      ++integers;
      std::int64_t expected = 0;
      std::from_chars(text.data(), text.data() + text.size(), expected);
      ASSERT_EQ(k, expected) << text;
    }
  }
  // Makes sure the generator still produces enough accepted texts; otherwise the value checks
  // above could pass by hardly running.
  EXPECT_GT(floats, 100000u);
  EXPECT_GT(integers, 50000u);

  struct Case {
    const char* text;
    bool taken;
  };
  // Fixed cases around the 15-digit limit, with the point and the odd characters at various
  // places. The literal with \xff is split in two because a hex escape would otherwise take in the
  // digits after it.
  for (const Case c : {Case{"40123.45", true}, {"0.000", true}, {"007.50", true}, {"123456789012345", true},
                       {"12345678901234.5", true},
                       {"1.23456789012345", true}, {"00000000000000.1", true}, {"123456789.5", true},
                       {"12345678.", false}, {"1234567.8x", false}, {"12345678.9.1", false},
                       {"1234\xff" "5678", false}, {"9.9999999e5", false}, {"1234567890123456", false}, {"1.234567890123456", false},
                       {"1.", false}, {".5", false}, {"-1.5", false}, {"+1", false}, {"1e5", false},
                       {"inf", false}, {"nan", false}, {"", false}, {" 1", false}, {"1 ", false},
                       {"1.2.3", false}}) {
    double v = 0;
    EXPECT_EQ(plain_number::short_decimal(c.text, v), c.taken) << c.text;
  }
  std::int64_t k = 0;
  EXPECT_TRUE(plain_number::unsigned_digits("1704064800000", k));
  EXPECT_EQ(k, 1704064800000);
  EXPECT_TRUE(plain_number::unsigned_digits("999999999999999999", k));
  EXPECT_EQ(k, 999999999999999999);
  // 1000000000000000000 would fit in the type, but its 19 digits are over the limit, so it is
  // refused by length alone.
  for (const char* text : {"", "-1", "+1", "1234567x", "12345678x", "1000000000000000000", "1 "})
    EXPECT_FALSE(plain_number::unsigned_digits(text, k)) << text;
}

}  // namespace
}  // namespace lx_core::utils::deserializer
