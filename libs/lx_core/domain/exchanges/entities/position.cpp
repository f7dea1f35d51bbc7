/*
 * Derives a one-way position side from a quantity's sign.
 */
#include "lx_core/domain/exchanges/entities/position.hpp"

namespace lx_core::domain::exchanges::entities {

PositionSide one_way_position_side(double signed_quantity) noexcept {
  if (signed_quantity > 0.0) return PositionSide::OneWayLong;
  if (signed_quantity < 0.0) return PositionSide::OneWayShort;
  // NaN fails both comparisons above, so it lands here with zero.
  return PositionSide::Closed;
}

}  // namespace lx_core::domain::exchanges::entities
