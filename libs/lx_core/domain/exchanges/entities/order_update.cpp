/*
 * Renders an order update as debug text by handing it to the generic formatter.
 */
#include "lx_core/domain/exchanges/entities/order_update.hpp"

#include "lx_core/fmt/debug.hpp"

namespace lx_core::domain::exchanges::entities {

std::string debug_string(const UnifiedOrderUpdate& update, bool pretty) {
  return fmt::debug_string(update, pretty);
}

}  // namespace lx_core::domain::exchanges::entities
