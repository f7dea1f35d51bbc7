#pragma once
// Exact decimal arithmetic on two doubles read as their shortest decimal
// text: what is left of 0.03 after 0.01 is 0.02, not the binary difference
// 0.019999999999999997, and 0.3 x 40000.1 is 12000.03, not
// 12000.029999999999.

#include <optional>

namespace lx_core::utils::decimal {

// a - b computed on the decimals, read back as the nearest double. Absent
// when either value is not finite or the result needs more than 28 digits.
std::optional<double> sub(double a, double b);

// a - b on the decimals where it can be, else the binary difference.
inline double difference(double a, double b) { return sub(a, b).value_or(a - b); }

// Amounts (prices, quantities, what they cost): a x b, a / b and a + b
// computed on the decimals of two numbers of at most 15 significant digits
// and 8 decimals, read back as the nearest double (a quotient exact, then
// correctly rounded). Absent for other numbers, whose binary result is as
// near as any, and for a zero divisor. Cheap: no text is written.
std::optional<double> mul(double a, double b);
std::optional<double> div(double a, double b);
std::optional<double> add(double a, double b);

inline double product(double a, double b) { return mul(a, b).value_or(a * b); }
inline double quotient(double a, double b) { return div(a, b).value_or(a / b); }
inline double sum(double a, double b) { return add(a, b).value_or(a + b); }

}  // namespace lx_core::utils::decimal
