/*
 * Matches an order type against the caller's own texts first and leaves every other value to the
 * shared OrderType codec.
 */
#include "lx_exchanges/common/order_type_reader.hpp"

#include "lx_core/domain/exchanges/entities/order_serde.hpp"
#include "lx_core/serde/read.hpp"

namespace lx_exchanges::common {

bool read_order_type_with(
    lx_core::serde::Reader& r, lx_core::domain::exchanges::entities::OrderType& out,
    std::span<const std::pair<std::string_view, lx_core::domain::exchanges::entities::OrderType::Kind>> own) {
  using lx_core::domain::exchanges::entities::OrderType;
  // Only strings can match the table. Other values go to the codec while `r` has not consumed them
  // yet.
  if (r.peek_ws() != '"') return lx_core::serde::Codec<OrderType>::read(r, out);
  std::string_view raw;
  if (!r.capture_any(raw)) return false;
  for (const auto& [text, kind] : own) {
    if (raw == text) {
      out = OrderType(kind);
      return true;
    }
  }
  // `r` has already moved past the value, so the codec reads the captured text through a second
  // reader, whose error is handed back to `r`.
  lx_core::serde::Reader sub(raw, r.mode());
  if (lx_core::serde::Codec<OrderType>::read(sub, out)) return true;
  r.fail_with(sub.take_error());
  r.fix_position();
  return false;
}

}  // namespace lx_exchanges::common
