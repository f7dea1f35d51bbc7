#pragma once
// Write hook for instrument records cached as text: numbers that the readers
// take leniently are written as JSON strings in plain decimal ("0.00000001",
// "100", "inf"), so a written record reads back into an equal one.

#include <cstdint>

#include "lx_core/serde/write.hpp"

namespace lx_exchanges::common {

// A number as a JSON string of its plain text. Integers as their decimal
// digits; floats as the shortest digits that read back to the same value,
// never in exponent form, whole values without a point.
struct serialize_as_string {
  static void serialize(lx_core::serde::Writer& w, double v);
  static void serialize(lx_core::serde::Writer& w, std::uint64_t v);
};

}  // namespace lx_exchanges::common
