#pragma once
// An unsigned 128-bit JSON integer kept as its digits (Binance trade
// identifiers, KuCoin order times).

#include <string>

#include "lx_core/serde/read.hpp"

namespace lx_exchanges::common {

// A plain literal of decimal digits without leading zeros, at most
// 2^128 - 1: a leading minus or too many digits is "number out of range",
// anything else "invalid number".
struct u128_digits {
  static bool deserialize(lx_core::serde::Reader& r, std::string& out);
};

}  // namespace lx_exchanges::common
