#include "lx_core/serde/reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

#include "lx_core/fmt/escape.hpp"
#include "lx_core/fmt/number.hpp"

namespace lx_core::serde {

namespace {

constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kInvalidNumber = "invalid number";

bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends one code point as one to four bytes. The caller must exclude surrogates and values above
// 0x10FFFF, as nothing is checked here. For example 0x20AC takes the three-byte branch and gives
// E2 82 AC.
void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool valid_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The lead byte fixes the sequence length and supplies the top bits of cp; each continuation
    // byte then adds six more. A continuation byte or 0xF8 and above in lead position is refused.
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the input is invalid, and this test also keeps the loop
    // below within s.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Bit patterns alone are not enough: overlong forms, surrogates and values past 0x10FFFF must
    // be refused too. C0 80, for instance, decodes to 0 with len 2, which is below 0x80 and so
    // fails.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

}  // namespace

// Words a number for the "unexpected" part of an error message, such as: integer `5`. Each case
// opens the backquote and the shared tail closes it. Infinities and NaN are spelled out here
// because JSON has no notation for them.
std::string describe_number(const Number& n) {
  std::string out;
  switch (n.kind) {
    case Number::Kind::U64:
      out = "integer `";
      out += std::to_string(n.u);
      break;
    case Number::Kind::I64:
      out = "integer `";
      out += std::to_string(n.i);
      break;
    case Number::Kind::F64:
      out = "floating point `";
      if (std::isfinite(n.f)) {
        fmt::append_f64_json(out, n.f);
      } else {
        out += std::isnan(n.f) ? "NaN" : (n.f < 0 ? "-inf" : "inf");
      }
      break;
  }
  out += '`';
  return out;
}

// ---------------------------------------------------------------- errors

void Reader::set_error(std::string message, std::size_t at, bool positioned) {
  failed_ = true;
  error_.message = std::move(message);
  error_.line = 0;
  error_.column = 0;
  if (!positioned || mode_ != ReadMode::Text) return;
  std::size_t line = 1, column = 0;
  // `at` may lie past the end, since fail_peek() adds one to pos_ even at end of input.
  const std::size_t end = at < text_.size() ? at : text_.size();
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  error_.line = line;
  error_.column = column;
}

// For errors found after the offending byte was consumed: the column then counts that byte.
bool Reader::fail_here(std::string message) {
  set_error(std::move(message), pos_, true);
  return false;
}

// For errors found by peeking: the offending byte is still unread, so one is added to make the
// column include it, as fail_here() does for a consumed byte.
bool Reader::fail_peek(std::string message) {
  set_error(std::move(message), pos_ + 1, true);
  return false;
}

bool Reader::fail_custom(std::string message) {
  set_error(std::move(message), 0, false);
  return false;
}

// Keeps only the message of `e`; its position is dropped, so that fix_position() can set one from
// this reader's cursor.
bool Reader::fail_with(JsonError e) {
  set_error(std::move(e.message), 0, false);
  return false;
}

// Unlike fail_with(), keeps the position already in `e`, except outside text mode, where positions
// stay zero.
bool Reader::raise(JsonError e) {
  failed_ = true;
  error_ = std::move(e);
  if (mode_ != ReadMode::Text) error_.line = error_.column = 0;
  return false;
}

// Gives a pending error the current cursor position. An error that already has a line is left
// alone, so the innermost position wins and repeated calls are harmless.
void Reader::fix_position() {
  if (failed_ && error_.line == 0 && mode_ == ReadMode::Text) {
    std::string m = std::move(error_.message);
    set_error(std::move(m), pos_, true);
  }
}

bool Reader::invalid_type(std::string_view unexpected, std::string_view expected) {
  std::string m = "invalid type: ";
  m += unexpected;
  m += ", expected ";
  m += expected;
  return fail_custom(std::move(m));
}

bool Reader::invalid_value(std::string_view unexpected, std::string_view expected) {
  std::string m = "invalid value: ";
  m += unexpected;
  m += ", expected ";
  m += expected;
  return fail_custom(std::move(m));
}

bool Reader::invalid_length(std::size_t len, std::string_view expected) {
  std::string m = "invalid length ";
  m += std::to_string(len);
  m += ", expected ";
  m += expected;
  return fail_custom(std::move(m));
}

// ---------------------------------------------------------------- scalars

bool Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return fail_here(kEofValue);
    const char c = text_[pos_++];
    if (c != expected) return fail_here("expected ident");
  }
  return true;
}

// Expects the cursor on the '-' or the first digit. Digits are accumulated as an integer while the
// grammar is checked; the text is converted to a double only if it has a fraction, an exponent or
// too many digits for 64 bits. Non-negative integers become U64 and negative ones I64 where they
// fit.
bool Reader::parse_number(Number& out) {
  const std::size_t start = pos_;
  bool positive = true;
  if (peek() == '-') {
    positive = false;
    eat();
  }
  if (pos_ >= text_.size()) return fail_here(kEofValue);
  const char first = text_[pos_++];
  std::uint64_t sig = 0;
  bool overflow = false;       // more integer digits than 64 bits hold
  bool nonzero = false;        // any non-zero digit in the significand
  std::size_t int_digits = 0;  // integer digits after leading zeros
  std::size_t lead_frac_zeros = 0;
  if (first == '0') {
    // A leading zero must stand alone, so 01 is rejected while 0, 0.5 and 0e1 go on.
    if (is_digit(peek())) return fail_peek(kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    sig = static_cast<std::uint64_t>(first - '0');
    nonzero = true;
    int_digits = 1;
    while (is_digit(peek())) {
      const auto d = static_cast<std::uint64_t>(text_[pos_] - '0');
      if (!overflow) {
        // Tests before multiplying, so sig cannot wrap. With sig = 1844674407370955161 a next
        // digit 5 still fits and gives the 64-bit maximum, while 6 lowers the limit to
        // 1844674407370955160 and sets overflow.
        if (sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
          overflow = true;
        else
          sig = sig * 10 + d;
      }
      ++int_digits;
      eat();
    }
  } else {
    return fail_here(kInvalidNumber);
  }

  bool is_float = overflow;
  if (peek() == '.') {
    eat();
    is_float = true;
    bool any = false;
    // Only zeros before the first non-zero digit of the whole number count, as they shift its
    // magnitude: 0.001 counts two, 1.001 none.
    bool counting_zeros = !nonzero;
    while (is_digit(peek())) {
      const char d = text_[pos_];
      if (d != '0') {
        nonzero = true;
        counting_zeros = false;
      } else if (counting_zeros) {
        ++lead_frac_zeros;
      }
      any = true;
      eat();
    }
    if (!any) return pos_ < text_.size() ? fail_peek(kInvalidNumber) : fail_peek(kEofValue);
  }
  std::int64_t exp = 0;
  if (peek() == 'e' || peek() == 'E') {
    eat();
    is_float = true;
    bool exp_positive = true;
    if (peek() == '+') {
      eat();
    } else if (peek() == '-') {
      exp_positive = false;
      eat();
    }
    if (pos_ >= text_.size()) return fail_here(kEofValue);
    const char c = text_[pos_++];
    if (!is_digit(c)) return fail_here(kInvalidNumber);
    std::int64_t e = c - '0';
    while (is_digit(peek())) {
      eat();
      e = e * 10 + (text_[pos_ - 1] - '0');
      // Checking after every digit keeps e far from the 64-bit limit however long the exponent is.
      if (e > std::numeric_limits<std::int32_t>::max()) {
        // The exponent does not fit: infinity is an error, zero is zero.
        if (nonzero && exp_positive) return fail_here("number out of range");
        while (is_digit(peek())) eat();
        out.kind = Number::Kind::F64;
        out.f = positive ? 0.0 : -0.0;
        return true;
      }
    }
    exp = exp_positive ? e : -e;
  }

  if (!is_float) {
    if (positive) {
      out.kind = Number::Kind::U64;
      // Two negative cases become doubles: -0, because an integer cannot keep the sign, and
      // anything below -2^63, such as -9223372036854775809, because I64 cannot hold it.
      out.u = sig;
    } else if (sig == 0 || sig > (std::uint64_t{1} << 63)) {
      out.kind = Number::Kind::F64;
      out.f = -static_cast<double>(sig);
    } else {
      out.kind = Number::Kind::I64;
      // Negates in unsigned arithmetic, so that sig = 2^63 yields the smallest I64 without signed
      // overflow.
      out.i = static_cast<std::int64_t>(~sig + 1);
    }
    return true;
  }

  double v = 0;
  const char* b = text_.data() + start;
  const char* e = text_.data() + pos_;
  // Converts the original text rather than sig, which stops growing on overflow and has no
  // fraction digits. from_chars accepts the leading minus and does not depend on the locale.
  auto res = std::from_chars(b, e, v);
  if (res.ec == std::errc::result_out_of_range || std::isinf(v)) {
    // Overflow when the decimal magnitude is positive, underflow otherwise.
    const std::int64_t magnitude =
        int_digits > 0 ? static_cast<std::int64_t>(int_digits) + exp
                       : exp - static_cast<std::int64_t>(lead_frac_zeros);
    if (nonzero && magnitude > 0) return fail_here("number out of range");
    v = positive ? 0.0 : -0.0;
  }
  out.kind = Number::Kind::F64;
  out.f = v;
  return true;
}

// Reads exactly four hex digits after the 'u'. If fewer than four bytes remain, the cursor moves
// to the end so that the error is reported there.
bool Reader::decode_hex_escape(std::uint32_t& out) {
  if (pos_ + 4 > text_.size()) {
    pos_ = text_.size();
    return fail_here(kEofString);
  }
  std::uint32_t n = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(text_[pos_++]);
    if (h < 0) return fail_here("invalid escape");
    n = (n << 4) | static_cast<std::uint32_t>(h);
  }
  out = n;
  return true;
}

bool Reader::parse_unicode_escape() {
  std::uint32_t n = 0;
  if (!decode_hex_escape(n)) return false;
  if (n >= 0xDC00 && n <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  if (n < 0xD800 || n > 0xDBFF) {
    push_utf8(scratch_, n);
    return true;
  }
  for (char expected : {'\\', 'u'}) {
    if (pos_ >= text_.size()) return fail_here(kEofString);
    if (text_[pos_++] != expected) return fail_here("unexpected end of hex escape");
  }
  std::uint32_t n2 = 0;
  if (!decode_hex_escape(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  // Each half carries ten bits, offset by 0x10000. D83D and DE00 give 0x3D << 10 | 0x200 = 0xF600,
  // hence 0x1F600.
  push_utf8(scratch_, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

// Handles what follows a backslash already consumed by parse_string(), appending the result to
// scratch_. The caller must have flushed the preceding plain text first, or the order of the
// output would be wrong.
bool Reader::parse_escape() {
  if (pos_ >= text_.size()) return fail_here(kEofString);
  const char c = text_[pos_++];
  switch (c) {
    case '"': scratch_ += '"'; break;
    case '\\': scratch_ += '\\'; break;
    case '/': scratch_ += '/'; break;
    case 'b': scratch_ += '\b'; break;
    case 'f': scratch_ += '\f'; break;
    case 'n': scratch_ += '\n'; break;
    case 'r': scratch_ += '\r'; break;
    case 't': scratch_ += '\t'; break;
    case 'u': return parse_unicode_escape();
    default: return fail_here("invalid escape");
  }
  return true;
}

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Whether any of the eight bytes of `w` is a quote, a backslash or a control
// character (below 0x20): the bytes that end a plain run of a string. Each
// test is exact for "any byte": a false mark can only follow a true one.
constexpr bool stops_plain_run(std::uint64_t w) noexcept {
  // XOR turns each byte equal to the wanted character into zero, which reduces the search to
  // finding a zero byte.
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  // Subtracting one from a zero byte borrows and sets its top bit; the `& ~quote` part discards
  // bytes whose top bit was set beforehand.
  const std::uint64_t zero_quote = (quote - kOnes) & ~quote;
  const std::uint64_t zero_backslash = (backslash - kOnes) & ~backslash;
  // The same borrow idea with 0x20: 0x1F - 0x20 sets the top bit, 0x20 - 0x20 does not. Masking
  // with ~w keeps bytes of 0x80 and above, part of non-ASCII text, from ending the run.
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w;
  return ((zero_quote | zero_backslash | below_space) & kHighBits) != 0;
}

}  // namespace

// Expects the cursor just after the opening quote. Without escapes `out` is a slice of text_ and
// nothing is copied; with the first escape the text moves to scratch_ and `out` views that
// instead. On success the cursor is past the closing quote.
bool Reader::parse_string(std::string_view& out) {
  std::size_t start = pos_;
  bool copied = false;
  unsigned char high = 0;
  const std::size_t n = text_.size();
  for (;;) {
    // Eight bytes at a time while none of them ends the plain run.
    std::uint64_t high8 = 0;
    while (n - pos_ >= 8) {
      std::uint64_t w = 0;
      // memcpy allows a load from an unaligned address. Byte order does not matter, since the test
      // only asks whether some byte in the word stops the run.
      std::memcpy(&w, text_.data() + pos_, 8);
      if (stops_plain_run(w)) break;
      high8 |= w;
      pos_ += 8;
    }
    // Folds the top bits of all eight lanes into one flag, so that non-ASCII bytes seen by the
    // fast loop also trigger the UTF-8 check.
    if ((high8 & kHighBits) != 0) high |= 0x80;
    // Finds the exact stopping byte within the word that broke the fast loop, and handles a tail
    // shorter than eight bytes.
    while (pos_ < n) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      high |= c;
      ++pos_;
    }
    if (pos_ == n) return fail_here(kEofString);
    const char c = text_[pos_];
    if (c == '"') {
      if (!copied) {
        out = text_.substr(start, pos_ - start);
      } else {
        scratch_.append(text_.data() + start, pos_ - start);
        out = scratch_;
      }
      ++pos_;
      // Pure ASCII needs no check. Decoded escapes do not set the flag, as push_utf8() output is
      // already well formed; raw bytes of 0x80 and above do, and then the whole result is
      // validated.
      if ((high & 0x80) != 0 && !valid_utf8(out)) return fail_here("invalid unicode code point");
      return true;
    }
    if (c == '\\') {
      // Cleared once per string, at its first escape; later escapes must add to what is already
      // there.
      if (!copied) {
        scratch_.clear();
        copied = true;
      }
      scratch_.append(text_.data() + start, pos_ - start);
      ++pos_;
      if (!parse_escape()) return false;
      // The next plain run begins after the escape, so its raw characters are not copied along
      // with the decoded ones.
      start = pos_;
      continue;
    }
    // Steps over the control character so that the reported column includes it.
    ++pos_;
    return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

// Builds the "invalid type" error for a value of the wrong kind. Scalars are consumed so that the
// message can quote them, and a syntax error inside one is reported instead. For '[' and '{' only
// the kind is named and the cursor stays put. The result is false on every path.
bool Reader::peek_invalid_type(std::string_view expected) {
  std::string what;
  const int c = peek();
  switch (c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      what = "null";
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      what = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      what = "boolean `false`";
      break;
    case '"': {
      eat();
      std::string_view s;
      if (!parse_string(s)) return false;
      what = "string ";
      fmt::append_debug_str(what, s);
      break;
    }
    case '[': what = "sequence"; break;
    case '{': what = "map"; break;
    default: {
      if (c == '-' || is_digit(c)) {
        Number num;
        if (!parse_number(num)) return false;
        what = describe_number(num);
        break;
      }
      return fail_peek("expected value");
    }
  }
  invalid_type(what, expected);
  // The error has no position yet; here it gets the cursor's, which is just after a consumed
  // scalar.
  fix_position();
  return false;
}

// ---------------------------------------------------------------- containers

bool Reader::enter() {
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return fail_peek("recursion limit exceeded");
  }
  eat();
  return true;
}

// Moves to the next element: 1 means a value should follow, 0 means ']' was seen and left for
// end_seq(), and -1 means failure. `first` must start as true for each sequence and is cleared
// here.
int Reader::next_element(bool& first) {
  int c = peek_ws();
  if (c == ']') return 0;
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c != kEof) {
    // A comma straight after '[' also lands in this branch: it is left unread and 1 is returned,
    // so the value parser is the one to reject it.
    if (!first) return fail_peek("expected `,` or `]`"), -1;
    first = false;
  } else {
    return fail_peek(kEofList), -1;
  }
  // Reached with ']' only after a comma, as an immediate ']' has already returned 0.
  if (c == ']') return fail_peek("trailing comma"), -1;
  if (c == kEof) return fail_peek(kEofValue), -1;
  return 1;
}

// The map counterpart of next_element(): on 1 the key has been read and parse_colon() must come
// next. `key` may view scratch_, so parsing the value can overwrite it. On 0 the '}' is left for
// end_map().
int Reader::next_key(bool& first, std::string_view& key) {
  int c = peek_ws();
  if (c == '}') return 0;
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c != kEof) {
    if (!first) return fail_peek("expected `,` or `}`"), -1;
    first = false;
  } else {
    return fail_peek(kEofObject), -1;
  }
  if (c == '"') {
    eat();
    return parse_string(key) ? 1 : -1;
  }
  if (c == '}') return fail_peek("trailing comma"), -1;
  if (c == kEof) return fail_peek(kEofValue), -1;
  return fail_peek("key must be a string"), -1;
}

bool Reader::parse_colon() {
  const int c = peek_ws();
  if (c == ':') {
    eat();
    return true;
  }
  if (c == kEof) return fail_peek(kEofObject);
  return fail_peek("expected `:`");
}

// Consumes the closing ']'. It can also be called before the sequence is exhausted: with ",2]"
// left it reports trailing characters, with ",]" a trailing comma.
bool Reader::end_seq() {
  const int c = peek_ws();
  if (c == ']') {
    eat();
    return true;
  }
  if (c == ',') {
    eat();
    return peek_ws() == ']' ? fail_peek("trailing comma") : fail_peek("trailing characters");
  }
  if (c == kEof) return fail_peek(kEofList);
  return fail_peek("expected `,` or `]`");
}

bool Reader::end_map() {
  const int c = peek_ws();
  if (c == '}') {
    eat();
    return true;
  }
  if (c == ',') return fail_peek("trailing comma");
  if (c == kEof) return fail_peek(kEofObject);
  return fail_peek("trailing characters");
}

// Positions an error raised without one inside a sequence. It first steps past the closing
// bracket, or past a comma to the next token, so the position reflects where the sequence reading
// stopped. Without such a pending error the cursor does not move.
void Reader::claim_after_seq() {
  if (!failed_ || error_.line != 0 || mode_ != ReadMode::Text) return;
  const int c = peek_ws();
  if (c == ']') {
    eat();
  } else if (c == ',') {
    eat();
    peek_ws();
  }
  fix_position();
}

void Reader::claim_after_map() {
  if (!failed_ || error_.line != 0 || mode_ != ReadMode::Text) return;
  if (peek_ws() == '}') eat();
  fix_position();
}

bool Reader::ignore_str() {
  const std::size_t n = text_.size();
  for (;;) {
    while (pos_ < n) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ == n) return fail_here(kEofString);
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c != '\\') return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    ++pos_;
    if (pos_ >= n) return fail_here(kEofString);
    const char e = text_[pos_++];
    switch (e) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
      case 'u': {
        std::uint32_t ignored = 0;
        if (!decode_hex_escape(ignored)) return false;
        break;
      }
      default: return fail_here("invalid escape");
    }
  }
}

// Checks number grammar without computing a value, so 1e999 passes here while parse_number()
// rejects it. The caller has consumed any minus sign. At end of input 0 stands in for the byte and
// fails as an invalid number.
bool Reader::ignore_number() {
  const int first = pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_++]) : 0;
  if (first == '0') {
    if (is_digit(peek())) return fail_peek(kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    while (is_digit(peek())) eat();
  } else {
    return fail_here(kInvalidNumber);
  }
  if (peek() == '.') {
    eat();
    bool any = false;
    while (is_digit(peek())) {
      eat();
      any = true;
    }
    if (!any) return fail_peek(kInvalidNumber);
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    const int c = pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_++]) : 0;
    if (!is_digit(c)) return fail_here(kInvalidNumber);
    while (is_digit(peek())) eat();
  }
  return true;
}

bool Reader::skip_ignored() {
  // Iterative: values skipped this way have no nesting limit.
  frames_.clear();
  // Holds the innermost open container while its value is being read; frames_ holds only the ones
  // outside it. A single level of nesting therefore never pushes. For [{"a":1}] the '[' is pushed
  // when '{' opens and popped after '}'.
  int enclosing = 0;
  for (;;) {
    const int peeked = peek_ws();
    int frame = 0;
    switch (peeked) {
      case kEof: return fail_peek(kEofValue);
      case 'n': eat(); if (!parse_ident("ull")) return false; break;
      case 't': eat(); if (!parse_ident("rue")) return false; break;
      case 'f': eat(); if (!parse_ident("alse")) return false; break;
      case '-': eat(); if (!ignore_number()) return false; break;
      case '"': eat(); if (!ignore_str()) return false; break;
      case '[':
      case '{':
        if (enclosing != 0) frames_.push_back(static_cast<char>(enclosing));
        enclosing = 0;
        eat();
        frame = peeked;
        break;
      default:
        if (is_digit(peeked)) {
          if (!ignore_number()) return false;
          break;
        }
        return fail_peek("expected value");
    }
    bool accept_comma;
    if (frame != 0) {
      // Straight after an opening bracket a close is allowed but a comma is not; after a finished
      // value both are.
      accept_comma = false;
    } else if (enclosing != 0) {
      frame = enclosing;
      enclosing = 0;
      accept_comma = true;
    } else if (!frames_.empty()) {
      frame = frames_.back();
      frames_.pop_back();
      accept_comma = true;
    } else {
      return true;
    }
    // One finished value can close several containers in a row, as in 1]]], so this loops until a
    // comma or a new member is due.
    for (;;) {
      const int c = peek_ws();
      if (c == ',' && accept_comma) {
        eat();
        break;
      }
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        eat();
        // frames_ excludes the container just closed, so empty means the outermost one has ended
        // and the whole value is skipped.
        if (frames_.empty()) return true;
        frame = frames_.back();
        frames_.pop_back();
        accept_comma = true;
        continue;
      }
      if (c == kEof) return fail_peek(frame == '[' ? kEofList : kEofObject);
      if (accept_comma)
        return fail_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      break;
    }
    // Consumes the key and colon here, so that the outer loop starts at a value for maps and
    // sequences alike.
    if (frame == '{') {
      const int c = peek_ws();
      if (c == '"') {
        eat();
      } else if (c == kEof) {
        return fail_peek(kEofObject);
      } else {
        return fail_peek("key must be a string");
      }
      if (!ignore_str()) return false;
      const int colon = peek_ws();
      if (colon == ':') {
        eat();
      } else if (colon == kEof) {
        return fail_peek(kEofObject);
      } else {
        return fail_peek("expected `:`");
      }
    }
    enclosing = frame;
  }
}

// Skips one value by recursion, using the full parsers: strings are decoded and validated, number
// range is checked, and enter() limits the nesting. skip_ignored() checks less and has no such
// limit.
bool Reader::skip_any() {
  const int c = peek_ws();
  switch (c) {
    case kEof: return fail_peek(kEofValue);
    case 'n': eat(); return parse_ident("ull");
    case 't': eat(); return parse_ident("rue");
    case 'f': eat(); return parse_ident("alse");
    case '"': {
      eat();
      std::string_view s;
      return parse_string(s);
    }
    case '[': {
      if (!enter()) return false;
      bool first = true;
      for (;;) {
        const int k = next_element(first);
        if (k < 0) return false;
        if (k == 0) break;
        if (!skip_any()) return false;
      }
      leave();
      return end_seq();
    }
    case '{': {
      if (!enter()) return false;
      bool first = true;
      std::string_view key;
      for (;;) {
        const int k = next_key(first, key);
        if (k < 0) return false;
        if (k == 0) break;
        if (!parse_colon() || !skip_any()) return false;
      }
      leave();
      return end_map();
    }
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        return parse_number(n);
      }
      return fail_peek("expected value");
  }
}

// Returns the source text of one value, checked by skip_any(). Leading whitespace is passed before
// `start` is taken and trailing whitespace is not consumed, so " [1, 2] " yields "[1, 2]". `raw`
// points into text_ and is left unset on failure.
bool Reader::capture_any(std::string_view& raw) {
  peek_ws();
  const std::size_t start = pos_;
  if (!skip_any()) return false;
  raw = text_.substr(start, pos_ - start);
  return true;
}

// To be called after the top-level value: only whitespace may remain.
bool Reader::end() {
  if (peek_ws() != kEof) return fail_peek("trailing characters");
  return true;
}

}  // namespace lx_core::serde
