#include "lx_exchanges/common/futures_order.hpp"

#include "lx_core/serde/write.hpp"

namespace lx_exchanges::common {

bool futures_order_type::deserialize(lx_core::serde::Reader& r, OrderType& out) {
  if (r.peek_ws() != '"') return lx_core::serde::Codec<OrderType>::read(r, out);
  std::string_view raw;
  if (!r.capture_any(raw)) return false;
  if (raw == "\"STOP\"") {
    out = OrderType(OrderType::Kind::BinanceStopLimit);
    return true;
  }
  lx_core::serde::Reader sub(raw, r.mode());
  if (lx_core::serde::Codec<OrderType>::read(sub, out)) return true;
  r.fail_with(sub.take_error());
  r.fix_position();
  return false;
}

}  // namespace lx_exchanges::common
