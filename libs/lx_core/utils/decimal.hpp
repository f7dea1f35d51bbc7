#pragma once
// Exact decimal subtraction of two doubles read as their shortest decimal
// text (28 significant digits at most): what is left of 0.03 after 0.01 is
// 0.02, not the binary difference 0.019999999999999997.

#include <optional>

namespace lx_core::utils::decimal {

// a - b computed on the decimals, read back as the nearest double. Absent
// when either value is not finite or the result needs more than 28 digits.
std::optional<double> sub(double a, double b);

// a - b on the decimals where it can be, else the binary difference.
inline double difference(double a, double b) { return sub(a, b).value_or(a - b); }

}  // namespace lx_core::utils::decimal
