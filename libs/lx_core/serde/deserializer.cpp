/*
 * Turns JSON fields that may hold either text or a native value into one C++ value. A reader has
 * scan classify the next value as a Token and then goes by its kind: text is handed to the parse
 * functions, a native number or boolean is taken from the token, and a kind the reader does not
 * accept ends in a mismatch error. The parse functions know nothing of the reader and return their
 * error as text, which the readers pass to fail_custom. Token text is a view into the reader's
 * storage, so it is used up before anything else is read.
 */
#include "lx_core/serde/deserializer.hpp"

#include "lx_core/utils/plain_number.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <limits>
#include <system_error>

namespace lx_core::utils::deserializer {

namespace {

using serde::Number;

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Only `a` is folded, so `lower` must already be in lower case. The folding covers ASCII letters
// alone and does not depend on the locale.
bool iequals(std::string_view a, std::string_view lower) noexcept {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// A plain decimal text, digits with an optional '.' between digits, of at
// most 15 significant digits and at most 22 after the point: an exact integer
// over an exact power of ten, so one division gives the correctly rounded
// value. False for any other text (the general reading decides).
bool exact_decimal(std::string_view body, double& out) noexcept {
  const char* p = body.data();
  const char* const end = p + body.size();
  std::uint64_t m = 0;
  // Reads digits into m up to the first other character (more than 19 may
  // wrap m around, but then the text has too many to be read here).
  const auto digits = [&p, end, &m]() noexcept {
    for (; p != end; ++p) {
      // Unsigned arithmetic makes one test enough: a character below '0' wraps to a huge value, so
      // '.' (46 - 48) fails `d > 9` just as a letter does.
      const unsigned d = static_cast<unsigned char>(*p) - unsigned{'0'};
      if (d > 9) return;
      m = m * 10 + d;
    }
  };
  const auto zeros = [&p, end]() noexcept {
    while (p != end && *p == '0') ++p;
  };
  // Leading zeros add nothing; after them every digit counts.
  const char* const int_begin = p;
  zeros();
  const char* significant_begin = p;
  digits();
  // At least one digit must stand before the point, so ".5" is left to the general reading; "0.5"
  // passes because its zero moved p.
  if (p == int_begin) return false;
  std::size_t significant = static_cast<std::size_t>(p - significant_begin);
  std::size_t frac = 0;
  if (p != end) {
    if (*p != '.') return false;
    const char* const frac_begin = ++p;
    // The check bounds the index into kExactPow10. 10^22 is the largest power of ten that a double
    // holds exactly, so a longer fraction would lose the single-rounding guarantee.
    if (end - p > 22) return false;
    // With a zero integer part, the zeros after the point are not significant either: "0.00123"
    // gives m = 123, three significant digits and frac = 5. In "1.001" they must count, so they
    // are not skipped.
    if (m == 0) zeros();
    significant_begin = p;
    digits();
    // Refuses "1." and everything with a tail, such as the exponent in "1.5e3"; the general
    // reading handles both.
    if (p != end || p == frac_begin) return false;
    significant += static_cast<std::size_t>(p - significant_begin);
    frac = static_cast<std::size_t>(p - frac_begin);
  }
  // Fifteen digits stay below 2^53, so m converts to double without rounding. A text long enough
  // to wrap m is dropped here too, before m is used.
  if (significant > 15) return false;
  // Example: "12.50" has m = 1250 and frac = 2, so the result is 1250 / 100 = 12.5.
  out = static_cast<double>(m) / plain_number::kExactPow10[frac];
  return true;
}

// One JSON value, classified for the either-readers. Strings are views valid
// until the next string is read; arrays, objects and booleans are read past.
struct Token {
  enum class Kind { String, Number, Null, Bool, Other } kind = Kind::Other;
  std::string_view text;
  Number number;
  bool boolean = false;
};

// Consumes one whole value and fills the token field that belongs to its kind; the other fields
// keep their defaults. For a word the first letter is eaten here and parse_ident checks the rest,
// hence "ull", "rue" and "alse".
bool scan(Reader& r, Token& t) {
  const int c = r.peek_ws();
  if (c == '"') {
    r.eat();
    t.kind = Token::Kind::String;
    return r.parse_string(t.text);
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    t.kind = Token::Kind::Number;
    return r.parse_number(t.number);
  }
  if (c == 'n') {
    r.eat();
    t.kind = Token::Kind::Null;
    return r.parse_ident("ull");
  }
  if (c == 't' || c == 'f') {
    r.eat();
    t.kind = Token::Kind::Bool;
    t.boolean = c == 't';
    return r.parse_ident(c == 't' ? "rue" : "alse");
  }
  // End of input and stray characters also come this way, so it is skip_any that has to tell a
  // real array or object from bad input.
  t.kind = Token::Kind::Other;
  return r.skip_any();
}

// Returns the result of fail_custom, so a reader can return it directly as its own failure.
bool mismatch(Reader& r, std::string_view name) {
  std::string m = "data did not match any variant of untagged enum ";
  m += name;
  return r.fail_custom(std::move(m));
}

// The text with every ',' removed; `buf` holds it when a copy was needed.
std::string_view without_commas(std::string_view s, std::string& buf) {
  // Without a comma the caller's own view comes back uncopied. Otherwise the result points into
  // buf, which must therefore outlive it: "1,234.5" becomes "1234.5".
  if (s.find(',') == std::string_view::npos) return s;
  buf.clear();
  for (char c : s)
    if (c != ',') buf += c;
  return buf;
}

bool float_from_text(Reader& r, std::string_view text, double& out) {
  std::string buf;
  const std::string_view s = without_commas(text, buf);
  if (s == "INF") {
    out = std::numeric_limits<double>::infinity();
    return true;
  }
  auto v = parse_float_text(s);
  // The specific message of parse_float_text is dropped here in favour of one fixed text, unlike
  // the integer and boolean readers, which pass theirs on.
  if (!v) return r.fail_custom("error while parsing a float");
  out = *v;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- grammars

Result<double, std::string> parse_float_text(std::string_view text) {
  // Whatever short_decimal accepts is returned at once, so it must agree with the grammar below on
  // the value of those texts.
  if (double plain = 0; plain_number::short_decimal(text, plain)) return plain;
  if (text.empty()) return Err<std::string>{"cannot parse float from empty string"};
  const auto invalid = [] { return Err<std::string>{"invalid float literal"}; };
  std::size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  const std::string_view body = text.substr(i);
  // The sign is applied after the division, so a zero body behind '-' yields -0.0 and not 0.0.
  if (double exact = 0; exact_decimal(body, exact)) return negative ? -exact : exact;
  // Words are compared only when the body cannot start a number. A sign before "nan" is accepted
  // and has no effect.
  if (!body.empty() && !is_digit(body[0]) && body[0] != '.') {
    if (iequals(body, "inf") || iequals(body, "infinity"))
      return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  }

  // This pass checks the whole grammar and also counts what is needed if the value is out of
  // range. lead_zeros covers zeros before the first nonzero digit on both sides of the point:
  // "0.0012" has int_digits = 1 and lead_zeros = 3.
  std::size_t int_digits = 0, frac_digits = 0, lead_zeros = 0;
  bool nonzero = false;
  std::size_t p = 0;
  while (p < body.size() && is_digit(body[p])) {
    if (body[p] != '0') nonzero = true;
    else if (!nonzero) ++lead_zeros;
    ++int_digits;
    ++p;
  }
  if (p < body.size() && body[p] == '.') {
    ++p;
    while (p < body.size() && is_digit(body[p])) {
      if (body[p] != '0') nonzero = true;
      else if (!nonzero) ++lead_zeros;
      ++frac_digits;
      ++p;
    }
  }
  // One digit on either side is enough: "5." and ".5" pass, while "." and a lone sign do not.
  if (int_digits + frac_digits == 0) return invalid();
  std::int64_t exp = 0;
  if (p < body.size() && (body[p] == 'e' || body[p] == 'E')) {
    ++p;
    bool exp_negative = false;
    if (p < body.size() && (body[p] == '+' || body[p] == '-')) {
      exp_negative = body[p] == '-';
      ++p;
    }
    // Catches "1e" and "1e+". An exponent mark followed by some other character, as in "1ex", is
    // caught by the check that the whole body was used.
    if (p >= body.size()) return invalid();
    while (p < body.size() && is_digit(body[p])) {
      // The exponent stops growing once it reaches 65536, so it cannot overflow however many
      // digits follow: "1e999999999" keeps 99999. That is still far enough out to settle the
      // range, and the remaining digits are only checked to be digits.
      if (exp < 0x10000) exp = exp * 10 + (body[p] - '0');
      ++p;
    }
    if (exp_negative) exp = -exp;
  }
  if (p != body.size()) return invalid();
  // Zero leaves here, so the out-of-range case below can rely on a nonzero digit. "0e99999" is
  // therefore plain zero.
  if (!nonzero) return negative ? -0.0 : 0.0;

  double v = 0;
  // from_chars does not accept a leading '+', which is why it is given the body without its sign;
  // the sign is put back in the last line.
  const auto res = std::from_chars(body.data(), body.data() + body.size(), v);
  // from_chars reports overflow and underflow with the same code and leaves v alone, so the counts
  // taken above have to tell them apart.
  if (res.ec == std::errc::result_out_of_range || std::isinf(v)) {
    // Decimal magnitude of the first significant digit decides: too large or too small.
    const std::int64_t magnitude = static_cast<std::int64_t>(int_digits) - static_cast<std::int64_t>(lead_zeros) + exp;
    // Examples: "1e400" has magnitude 1 - 0 + 400 = 401 and becomes infinity; "1e-400" has 1 - 0 -
    // 400 = -399 and becomes zero.
    v = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (res.ec != std::errc() || res.ptr != body.data() + body.size()) {
    return invalid();
  }
  return negative ? -v : v;
}

// Takes an optional '+' and then digits only; a '-' is an invalid digit even in "-0". `max` must
// be at least 9, or `max - d` below would wrap.
Result<std::uint64_t, std::string> parse_unsigned_text(std::string_view text, std::uint64_t max) {
  if (text.empty()) return Err<std::string>{"cannot parse integer from empty string"};
  std::size_t i = text[0] == '+' ? 1 : 0;
  if (i == text.size()) return Err<std::string>{"invalid digit found in string"};
  std::uint64_t v = 0;
  for (; i < text.size(); ++i) {
    if (!is_digit(text[i])) return Err<std::string>{"invalid digit found in string"};
    const auto d = static_cast<std::uint64_t>(text[i] - '0');
    // Tests before multiplying, so v never overflows. With max = 255 and v = 25, the digit 5 gives
    // (255 - 5) / 10 = 25 and passes, while 6 gives 249 / 10 = 24 and is refused.
    if (v > (max - d) / 10) return Err<std::string>{"number too large to fit in target type"};
    v = v * 10 + d;
  }
  return v;
}

Result<std::int64_t, std::string> parse_signed_text(std::string_view text, std::int64_t min, std::int64_t max) {
  if (text.empty()) return Err<std::string>{"cannot parse integer from empty string"};
  std::size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return Err<std::string>{"invalid digit found in string"};
  // Up to 18 digits cannot overflow 64 bits: read them at once, then check
  // the bounds (the error is the one the digit-by-digit reading gives).
  if (std::int64_t v = 0; plain_number::unsigned_digits(text.substr(i), v)) {
    if (negative) v = -v;
    if (v < min) return Err<std::string>{"number too small to fit in target type"};
    if (v > max) return Err<std::string>{"number too large to fit in target type"};
    return v;
  }
  std::int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (!is_digit(text[i])) return Err<std::string>{"invalid digit found in string"};
    const int d = text[i] - '0';
    if (negative) {
      // Negative text is built downwards from zero, so min itself can be reached without negating
      // a value that does not fit. With min = -128 and v = -12, the digit 8 gives -120 / 10 = -12
      // and passes; 9 gives -119 / 10 = -11 and is refused.
      if (v < (min + d) / 10) return Err<std::string>{"number too small to fit in target type"};
      v = v * 10 - d;
    } else {
      if (v > (max - d) / 10) return Err<std::string>{"number too large to fit in target type"};
      v = v * 10 + d;
    }
  }
  return v;
}

Result<bool, std::string> parse_bool_text(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return Err<std::string>{"provided string was not `true` or `false`"};
}

// Any value but a string is refused after a peek only, with the cursor still at its first
// character.
bool read_str(Reader& r, std::string_view& out) {
  const int c = r.peek_ws();
  if (c == '"') {
    r.eat();
    return r.parse_string(out);
  }
  if (c == Reader::kEof) return r.fail_peek("EOF while parsing a value");
  return r.peek_invalid_type("a string");
}

// ---------------------------------------------------------------- readers

bool string_or_float::deserialize(Reader& r, double& out) {
  Token t;
  if (!scan(r, t)) return false;
  if (t.kind == Token::Kind::String) return float_from_text(r, t.text, out);
  if (t.kind == Token::Kind::Number) {
    out = t.number.as_f64();
    return true;
  }
  // Null, booleans, arrays and objects end here; the optional form below is the one that takes
  // null.
  return mismatch(r, "StringOrFloat");
}

bool string_or_float_opt::deserialize(Reader& r, std::optional<double>& out) {
  Token t;
  if (!scan(r, t)) return false;
  switch (t.kind) {
    case Token::Kind::String: {
      std::string buf;
      // Commas go before the test for a blank, so a text of commas alone is absent as well.
      // float_from_text then finds none left and works on the same view.
      const std::string_view s = without_commas(t.text, buf);
      if (s.empty() || s == "UNKNOWN") {
        out.reset();
        return true;
      }
      double v = 0;
      if (!float_from_text(r, s, v)) return false;
      out = v;
      return true;
    }
    case Token::Kind::Number: out = t.number.as_f64(); return true;
    case Token::Kind::Null: out.reset(); return true;
    default: return mismatch(r, "StringOrFloatOpt");
  }
}

bool string_or_i64::deserialize(Reader& r, std::int64_t& out) {
  Token t;
  if (!scan(r, t)) return false;
  if (t.kind == Token::Kind::String) {
    // Commas are not removed for integers, so "1,000" fails with an invalid digit.
    if (t.text == "INF") {
      out = std::numeric_limits<std::int64_t>::max();
      return true;
    }
    auto v = parse_signed_text(t.text, std::numeric_limits<std::int64_t>::min(),
                               std::numeric_limits<std::int64_t>::max());
    if (!v) return r.fail_custom(std::move(v).error());
    out = *v;
    return true;
  }
  if (t.kind == Token::Kind::Number) {
    if (t.number.kind == Number::Kind::I64) {
      out = t.number.i;
      return true;
    }
    // An unsigned number is taken only if it fits: 9223372036854775807 passes and
    // 9223372036854775808 is a mismatch, as is a number of kind F64.
    if (t.number.kind == Number::Kind::U64 &&
        t.number.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(t.number.u);
      return true;
    }
  }
  return mismatch(r, "StringOrI64");
}

namespace {

// The shared text and number paths of the two unsigned readers; returns
// 1 with a value, 0 for absent (optional form only), -1 on failure.
int unsigned_either(Reader& r, const Token& t, bool optional, std::uint64_t& out, std::string_view name) {
  if (t.kind == Token::Kind::String) {
    // The blank test has to come before parsing, since parse_unsigned_text treats the empty text
    // as an error.
    if (optional && (t.text.empty() || t.text == "UNKNOWN")) return 0;
    if (t.text == "INF") {
      out = std::numeric_limits<std::uint64_t>::max();
      return 1;
    }
    auto v = parse_unsigned_text(t.text, std::numeric_limits<std::uint64_t>::max());
    if (!v) return r.fail_custom(std::move(v).error()), -1;
    out = *v;
    return 1;
  }
  // Only the U64 kind is accepted, so an I64 or F64 number falls through to the mismatch.
  if (t.kind == Token::Kind::Number && t.number.kind == Number::Kind::U64) {
    out = t.number.u;
    return 1;
  }
  if (optional && t.kind == Token::Kind::Null) return 0;
  return mismatch(r, name), -1;
}

}  // namespace

bool string_or_u64::deserialize(Reader& r, std::uint64_t& out) {
  Token t;
  if (!scan(r, t)) return false;
  // With `optional` false the helper cannot return 0, so the comparison separates a value from a
  // failure.
  return unsigned_either(r, t, false, out, "StringOrU64") > 0;
}

bool string_or_u64_opt::deserialize(Reader& r, std::optional<std::uint64_t>& out) {
  Token t;
  if (!scan(r, t)) return false;
  // The value goes through a local, so `out` stays as it was when reading fails.
  std::uint64_t v = 0;
  const int got = unsigned_either(r, t, true, v, "StringOrU64Opt");
  if (got < 0) return false;
  if (got == 0)
    out.reset();
  else
    out = v;
  return true;
}

bool string_or_bool::deserialize(Reader& r, bool& out) {
  Token t;
  if (!scan(r, t)) return false;
  if (t.kind == Token::Kind::String) {
    // The text must match exactly: "True" and "1" are errors.
    auto v = parse_bool_text(t.text);
    if (!v) return r.fail_custom(std::move(v).error());
    out = *v;
    return true;
  }
  if (t.kind == Token::Kind::Bool) {
    out = t.boolean;
    return true;
  }
  return mismatch(r, "StringOrBool");
}

}  // namespace lx_core::utils::deserializer
