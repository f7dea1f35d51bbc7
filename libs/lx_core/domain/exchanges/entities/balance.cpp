#include "lx_core/domain/exchanges/entities/balance.hpp"

namespace lx_core::domain::exchanges::entities {

const UnifiedBalance* find_balance(std::span<const UnifiedBalance> balances, std::string_view coin) noexcept {
  for (const auto& b : balances)
    if (b.coin == coin) return &b;
  return nullptr;
}

}  // namespace lx_core::domain::exchanges::entities
