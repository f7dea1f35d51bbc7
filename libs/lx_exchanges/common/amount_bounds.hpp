#pragma once
// The bounds of the unified symbol record where an exchange names none.

#include <limits>

namespace lx_exchanges::common {

// The order amount bounds of markets whose replies carry none.
inline constexpr double kNoMaxAmount = std::numeric_limits<double>::max();
inline constexpr double kNoMinAmount = 1.0;

// An upper bound for the unified record: "INF" (no bound) becomes the largest
// finite double, the unified form of "no maximum", which its JSON text can hold.
inline double upper_bound_of(double v) { return v > kNoMaxAmount ? kNoMaxAmount : v; }

}  // namespace lx_exchanges::common
