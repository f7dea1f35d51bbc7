#pragma once
// The balance of one coin in one account, as the market clients report it.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/describe/describe.hpp"

namespace lx_core::domain::exchanges::entities {

// Figures the exchange does not give are absent (or zero); wallet and
// available balances are zero when missing.
struct UnifiedBalance {
  // As the exchange names it, e.g. "USDT".
  std::string coin;
  double wallet_balance = 0.0;
  // Free for new orders or withdrawal: the figure a strategy asks for.
  double available_balance = 0.0;
  std::optional<double> initial_margin;
  std::optional<double> margin_balance;
  std::optional<double> maintenance_margin;
  std::optional<double> unrealised_pnl;
  std::optional<double> equity;
  Exchange exchange = Exchange::BinanceSpot;
};

// The first balance of `coin` (compared exactly), or nullptr.
const UnifiedBalance* find_balance(std::span<const UnifiedBalance> balances, std::string_view coin) noexcept;

}  // namespace lx_core::domain::exchanges::entities

template <>
struct lx_core::serde::Describe<lx_core::domain::exchanges::entities::UnifiedBalance> {
  using T = lx_core::domain::exchanges::entities::UnifiedBalance;
  static constexpr std::string_view name = "UnifiedBalance";
  static constexpr auto fields = std::make_tuple(
      field<&T::coin>("coin"), field<&T::wallet_balance>("wallet_balance"),
      field<&T::available_balance>("available_balance"), field<&T::initial_margin>("initial_margin"),
      field<&T::margin_balance>("margin_balance"), field<&T::maintenance_margin>("maintenance_margin"),
      field<&T::unrealised_pnl>("unrealised_pnl"), field<&T::equity>("equity"), field<&T::exchange>("exchange"));
};
