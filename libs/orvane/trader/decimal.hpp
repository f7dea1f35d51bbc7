#pragma once
// Exact decimal subtraction of two doubles read as their shortest decimal
// text (28 significant digits at most).

#include <optional>

namespace orvane::trader::decimal {

// a - b computed on the decimals, read back as the nearest double. Absent
// when either value is not finite or the result needs more than 28 digits.
std::optional<double> sub(double a, double b);

}  // namespace orvane::trader::decimal
