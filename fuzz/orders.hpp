#pragma once
// What a stream's order conversion promises, whatever the exchange: an order
// the exchange cancelled after part of it filled is told as a cancel with
// a fill, never as a plain cancel, and its fill is the pushed one.

#include <string>
#include <vector>

#include "harness.hpp"
#include "lx_core/domain/exchanges/entities/order_update.hpp"

namespace fuzz {

inline void keeps_fill(const lx_core::domain::exchanges::entities::UnifiedOrderUpdate& u) {
  using lx_core::domain::exchanges::entities::OrderStatus;
  check(!(u.status == OrderStatus::Cancelled && u.filled_size > 0.0),
        "an order cancelled after a fill is told as a plain cancel", debug_string(u));
  check(!(u.status == OrderStatus::PartiallyFilledCancelled && !(u.filled_size > 0.0)),
        "an order cancelled without a fill is told as a cancel with a fill", debug_string(u));
}

inline std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace fuzz
