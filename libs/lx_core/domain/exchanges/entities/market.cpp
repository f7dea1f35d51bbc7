#include "lx_core/domain/exchanges/entities/market.hpp"

namespace lx_core::domain::exchanges::entities {

UnifiedLevel UnifiedLevel::from_price_quantity(double price, double quantity) noexcept {
  // NaN compares false, so it removes the level like zero does.
  return UnifiedLevel{price, quantity, quantity > 0.0 ? LevelAction::Update : LevelAction::Remove};
}

}  // namespace lx_core::domain::exchanges::entities
