#include "lx_exchanges/common/held_positions.hpp"

#include "lx_core/log/log.hpp"

namespace lx_exchanges::common {

void log_skipped_position(std::string_view symbol, std::string_view log_target) {
  LX_DEBUG(log_target, "Skipping the position of " + std::string(symbol) + ": not a symbol of this client");
}

}  // namespace lx_exchanges::common
