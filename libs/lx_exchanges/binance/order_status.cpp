/*
 * Reads one order status from JSON, mapping the single text peculiar to Binance itself and leaving
 * the others to the shared reader.
 */
#include "lx_exchanges/binance/order_status.hpp"

#include <string>

#include "lx_core/domain/exchanges/entities/order_serde.hpp"
#include "lx_core/serde/read.hpp"

namespace lx_exchanges::binance {

bool order_status::deserialize(lx_core::serde::Reader& r, lx_core::domain::exchanges::entities::OrderStatus& out) {
  using lx_core::domain::exchanges::entities::OrderStatus;
  if (r.peek_ws() != '"') return lx_core::serde::read_value(r, out);
  std::string_view raw;
  if (!r.capture_any(raw)) return false;
  lx_core::serde::Reader text_reader(raw, r.mode());
  std::string text;
  if (lx_core::serde::read_value(text_reader, text) && text == "EXPIRED_IN_MATCH") {
    out = OrderStatus::Cancelled;
    return true;
  }
  // The same text is read afresh, since text_reader has already consumed it; a failure is then
  // handed to the caller's reader.
  lx_core::serde::Reader sub(raw, r.mode());
  if (lx_core::serde::read_value(sub, out)) return true;
  r.fail_with(sub.take_error());
  r.fix_position();
  return false;
}

}  // namespace lx_exchanges::binance
