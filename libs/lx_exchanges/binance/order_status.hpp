#pragma once
// The status of the Binance order records that read it as the unified
// status (the USD-M order query and the user-data stream's "X"; the spot and
// COIN-M records keep Binance's text). Binance's texts are those of the
// shared OrderStatus reader and one of its own: "EXPIRED_IN_MATCH", an order
// that self-trade prevention expired, which ends the order like "EXPIRED" and
// so reads as Cancelled.

#include "lx_core/domain/exchanges/entities/order.hpp"
#include "lx_core/serde/reader.hpp"

namespace lx_exchanges::binance {

struct order_status {
  static bool deserialize(lx_core::serde::Reader& r, lx_core::domain::exchanges::entities::OrderStatus& out);
};

}  // namespace lx_exchanges::binance
