#pragma once
// A pull cursor over JSON text.
//
// Errors, their texts and their positions follow the conventions of the JSON
// reader whose messages the exchange connectors and the exchange-keys file
// document: an error raised after consuming a value points after it, an error
// found by peeking at the next byte points at (and includes) that byte, and
// errors raised outside the text proper (a field hook's own failure, a
// buffered value re-read for a choice) carry no position until the nearest
// enclosing array or object claims them, after its closing steps.
//
// The cursor keeps at most one error; every reading call returns false once it
// has set one, and the caller is expected to return at once.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lx_core/serde/json_error.hpp"

namespace lx_core::serde {

enum class ReadMode : std::uint8_t {
  Text,      // JSON text: errors carry positions
  Buffered,  // a buffered value re-read for a choice: no positions
  Value,     // an already-parsed JSON value: no positions
};

// A JSON number as classified by the reader: non-negative integers that fit
// are U64, negative integers that fit are I64, everything else is F64 (a
// fraction or an exponent, "-0", or an integer too large for 64 bits).
struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64 };
  Kind kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  double as_f64() const noexcept {
    switch (kind) {
      case Kind::U64: return static_cast<double>(u);
      case Kind::I64: return static_cast<double>(i);
      case Kind::F64: break;
    }
    return f;
  }
};

// "integer `5`", "floating point `1.5`".
std::string describe_number(const Number& n);

class Reader {
 public:
  static constexpr int kEof = -1;
  static constexpr int kMaxDepth = 128;

  explicit Reader(std::string_view text, ReadMode mode = ReadMode::Text) noexcept
      : text_(text), mode_(mode) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  ReadMode mode() const noexcept { return mode_; }
  bool buffered() const noexcept { return mode_ != ReadMode::Text; }
  std::string_view text() const noexcept { return text_; }
  std::size_t index() const noexcept { return pos_; }

  // ---- errors (each returns false) ----
  bool failed() const noexcept { return failed_; }
  const JsonError& error() const noexcept { return error_; }
  JsonError take_error() noexcept { return std::move(error_); }
  bool error_has_position() const noexcept { return error_.line != 0; }

  // Error at the position after the bytes consumed so far.
  bool fail_here(std::string message);
  // Error at the position including the next byte.
  bool fail_peek(std::string message);
  // Error without a position, claimed later by the enclosing container.
  bool fail_custom(std::string message);
  // Adopt an error of another cursor (a buffered re-read) without its position.
  bool fail_with(JsonError e);
  // Set an error as given, keeping its position (hooks returning an error that
  // the cursor produced, possibly taken with take_error()).
  bool raise(JsonError e);
  // Give a positionless error the current position (no-op when buffered).
  void fix_position();

  // "invalid type: <unexpected>, expected <expected>", and the like; no position.
  bool invalid_type(std::string_view unexpected, std::string_view expected);
  bool invalid_value(std::string_view unexpected, std::string_view expected);
  bool invalid_length(std::size_t len, std::string_view expected);

  // ---- bytes ----
  int peek() const noexcept {
    return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : kEof;
  }
  // Skips white space, then returns the next byte (not consumed) or kEof.
  int peek_ws() noexcept {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++pos_;
    }
    return kEof;
  }
  void eat() noexcept { ++pos_; }

  // ---- scalars; the caller has peeked the first byte ----
  // After the first letter of null/true/false has been eaten: the rest of it.
  bool parse_ident(std::string_view rest);
  // At '-' or a digit.
  bool parse_number(Number& out);
  // After the opening quote has been eaten. The view points into the text
  // when the string has no escapes, otherwise into a scratch buffer that the
  // next string overwrites.
  bool parse_string(std::string_view& out);

  // The value at the cursor (peeked, not a valid start of the expected type)
  // is read to name it: "invalid type: <what>, expected <expected>".
  bool peek_invalid_type(std::string_view expected);

  // ---- containers ----
  // At '[' or '{' (peeked): count one nesting level and eat the bracket.
  bool enter();
  void leave() noexcept { ++remaining_depth_; }
  // Next element of an array: 1 when one follows (cursor at it), 0 at the
  // closing bracket (not eaten), -1 on error. `first` starts true.
  int next_element(bool& first);
  // Next key of an object: 1 with the key read (colon not yet), 0 at the
  // closing brace (not eaten), -1 on error.
  int next_key(bool& first, std::string_view& key);
  bool parse_colon();
  // The closing bracket/brace after a container read in full.
  bool end_seq();
  bool end_map();
  // The closing steps of a container whose contents failed: an error without
  // a position takes the position reached after them.
  void claim_after_seq();
  void claim_after_map();

  // Reads past a value without keeping it (unknown keys).
  bool skip_ignored();
  // Reads past a value as a full read would (numbers, strings, nesting and
  // trailing commas checked), as done when a value is buffered.
  bool skip_any();
  // skip_any, returning the text of the value.
  bool capture_any(std::string_view& raw);

  // After the top-level value: only white space may follow.
  bool end();

 private:
  bool parse_escape();
  bool parse_unicode_escape();
  bool decode_hex_escape(std::uint32_t& out);
  bool ignore_str();
  bool ignore_number();
  void set_error(std::string message, std::size_t at, bool positioned);

  std::string_view text_;
  std::size_t pos_ = 0;
  ReadMode mode_;
  int remaining_depth_ = kMaxDepth;
  bool failed_ = false;
  JsonError error_;
  std::string scratch_;
  std::vector<char> frames_;
};

}  // namespace lx_core::serde
