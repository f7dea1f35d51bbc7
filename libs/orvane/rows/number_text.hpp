#pragma once
// A number's text held in eight bytes, from which the very same text comes
// back: the digits as an integer and a form byte saying how they were
// written (fraction digits, sign, a point, an exponent). A text these eight
// bytes cannot give back byte for byte is refused; its row is then kept as
// text, so nothing a data service sent is ever altered.
//
// A cell (std::uint64_t):
//   bits 0-7   form: bits 0-3 the fraction digits (0-15), bit 4 a '-' in
//              front, bits 5-7 the kind below
//   bits 8-63  plain kinds: the digits as an integer (below 2^56)
//              exponent kinds: bits 8-15 the exponent (signed), bits 16-63
//              the digits (below 2^48)
// Kinds, by example:
//   0 plain            "0", "42", "-7", "0.50", "-0.000", "43250.5"
//   1 with a '+'        "+42", "+0.5"
//   2 bare fraction    ".5", "-.25" (no digit before the point)
//   3 empty            "" (fraction digits 0, no sign)
//   4 e, signed, 2+    "1e-05", "1.5e+16", "-2.25e-100" (Python's repr)
//   5 e, '-' only      "1e-5", "1e5", "2.5e-7"
//   6 e, signed        "1e-7", "1.5e+21" (JavaScript's)
//   7 E, signed, 2+    "1E-05", "2.5E+10"
// In every kind the digits before the point are "0" or start with 1-9.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::rows::number_text {

using Cell = std::uint64_t;

// The longest text a cell gives back: a sign, 17 digits, a point, a leading
// "0", and an exponent of "e-128".
inline constexpr std::size_t kLongestText = 32;

// The cell that gives back `text`, or none when no cell gives it back
// exactly. Never reads past the text; any bytes are taken.
std::optional<Cell> encode(std::string_view text) noexcept;

// Writes the text of `cell` at `out` (kLongestText bytes at least) and
// returns its length. A cell that encode did not make gives some text of at
// most kLongestText bytes, never undefined behaviour.
std::size_t decode(Cell cell, char* out) noexcept;

inline std::string text(Cell cell) {
  char buffer[kLongestText];
  return std::string(buffer, decode(cell, buffer));
}

// The parts of a cell.
inline constexpr unsigned kind(Cell cell) noexcept { return static_cast<unsigned>(cell >> 5) & 7u; }
inline constexpr unsigned fraction_digits(Cell cell) noexcept { return static_cast<unsigned>(cell) & 15u; }
inline constexpr bool negative(Cell cell) noexcept { return (cell & 16u) != 0; }
inline constexpr std::uint64_t digits(Cell cell) noexcept { return kind(cell) >= 4 ? cell >> 16 : cell >> 8; }

// The digits over the power of ten of the fraction digits, in one division:
// for a plain unsigned cell of at most 15 digits, the value the quick
// decimal reader (lx_core/utils/plain_number.hpp) reads from its text.
double plain_value(Cell cell) noexcept;

}  // namespace orvane::rows::number_text
