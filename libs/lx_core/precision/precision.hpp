#pragma once
// Cutting prices and quantities to a market's decimals.
//
// The functions read a double as a decimal of 15 or 16 significant digits
// (integral doubles exactly), so 0.29 is the decimal 0.29 and 0.1 + 0.2 is 0.3,
// not the binary fractions near them, and work on that decimal exactly. The decimal has an unsigned mantissa below
// 2^96 and at most 28 decimals: magnitudes of 2^96 (about 7.9e28) or more,
// not-a-number and infinities cannot be represented, and digits beyond the
// 28th decimal are rounded half up away. Such failures are logged at error
// level (target "lx_core::precision") and returned as errors.

#include <cstdint>

#include "lx_core/utils/error.hpp"

namespace lx_core::precision {

// The decimal the functions below work on: sign, an unsigned mantissa below
// 2^96 and a scale of at most 28 decimals. Arithmetic is exact where the
// result fits; a quotient is cut to 28 decimals (rounded half up); a result of
// 2^96 or more is refused ("decimal overflow").
class Decimal {
 public:
  Decimal() = default;
  static Decimal from_int(std::int64_t v);
  // A double read as its decimal of 15 or 16 significant digits; refused for
  // not-a-number, infinities and magnitudes of 2^96 or more.
  static Res<Decimal> from_double(double value);
  double to_double() const;

  Res<Decimal> mul(const Decimal& other) const;
  Res<Decimal> div(const Decimal& other) const;  // refused by zero
  // Toward zero to a whole number.
  Decimal trunc() const;
  bool is_zero() const noexcept { return mantissa_ == 0; }

 private:
  __extension__ typedef unsigned __int128 U128;
  static Res<Decimal> normalized(bool negative, U128 mantissa, std::int32_t scale);
  bool negative_ = false;
  U128 mantissa_ = 0;
  std::uint32_t scale_ = 0;
};

// The most decimals the decimal type holds.
inline constexpr std::uint32_t kMaxPrecision = 28;

// `value` cut toward zero to `precision` decimals (-1.239, 2 -> -1.23), read
// back as the nearest double. A zero result is positive zero. Refused when
// `value` cannot be represented, when `precision` exceeds kMaxPrecision, or
// when `value` times 10^precision reaches 2^96.
Res<double> round_with_precision(double value, std::uint32_t precision);

// `value` moved up (toward plus infinity) to `precision` decimals (1.231, 2
// -> 1.24; -1.239, 2 -> -1.23): the smallest such decimal at or above the
// decimal reading of `value`. Refused as round_with_precision refuses.
Res<double> round_up_with_precision(double value, std::uint32_t precision);

// The number of decimals of `value` (0.001 -> 3, 12.5 -> 1, 100.0 -> 0),
// trailing zeros not counted, sign ignored. A value that is zero as a decimal
// (a magnitude that rounds away at the 28th decimal, such as 1e-29) has 0
// decimals. Refused when `value` cannot be represented.
Res<std::uint32_t> get_decimal_place(double value);

}  // namespace lx_core::precision
