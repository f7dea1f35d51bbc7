#include "lx_exchanges/common/held_positions.hpp"

#include "lx_core/log/log.hpp"

namespace lx_exchanges::common {

bool holds_position_symbol(const lx_core::domain::exchanges::entities::SymbolInfoMap& symbols,
                           const std::string& key, std::string_view symbol, std::string_view log_target) {
  if (symbols.contains(key)) return true;
  LX_DEBUG(log_target, "Skipping the position of " + std::string(symbol) + ": not a symbol of this client");
  return false;
}

}  // namespace lx_exchanges::common
