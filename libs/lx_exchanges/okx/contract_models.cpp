#include "lx_exchanges/okx/contract_models.hpp"

#include "lx_core/fmt/debug.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/utils/precision.hpp"
#include "lx_exchanges/common/decimal_places.hpp"

namespace lx_exchanges::okx::models {

std::optional<lx_core::domain::exchanges::entities::CurrencyPair> swap_pair(std::string_view inst_id) {
  const auto first = inst_id.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = inst_id.find('-', first + 1);
  if (second == std::string_view::npos || inst_id.substr(second + 1) != "SWAP") return std::nullopt;
  const std::string_view base = inst_id.substr(0, first);
  const std::string_view quote = inst_id.substr(first + 1, second - first - 1);
  if (base.empty() || quote.empty()) return std::nullopt;
  return lx_core::domain::exchanges::entities::CurrencyPair(std::string(base), std::string(quote));
}

namespace {

constexpr std::string_view kLogTarget = "lx_exchanges::okx::contract_models";

lx_core::Res<SymbolInfoMap> contract_into_unified(const SymbolInfoResponse& reply, Exchange exchange) {
  using lx_core::utils::precision::Decimal;
  const bool inverse = exchange == Exchange::OkxInverse;
  const std::string_view kind = inverse ? kInverseSwaps : kLinearSwaps;
  SymbolInfoMap out;
  out.reserve(reply.result.size());
  for (const SymbolInfoResult& s : reply.result) {
    if (!is_swap_of(s, kind)) continue;
    auto pair = swap_pair(s.instrument_id);
    if (!pair) {
      LX_WARN(kLogTarget, "Skipping the swap " + lx_core::fmt::debug_string(s.instrument_id) +
                              ": its id is not BASE-QUOTE-SWAP");
      continue;
    }
    const double ct_val = s.contract_value.value_or(1.0);
    const double max_market = s.max_market_size.value_or(s.max_limit_size);
    // The quantity step in the base: one lot of contracts times their value,
    // as decimals (1 × 0.01 has two places, not the binary product's).
    auto lot = Decimal::from_double(s.lot_size);
    auto value = Decimal::from_double(ct_val);
    if (!lot || !value) return lx_core::fail("cannot take the quantity step of symbol " + s.instrument_id);
    // Inverse quantities step by one contract's value.
    auto step = inverse ? lx_core::Res<Decimal>(value.value()) : lot->mul(value.value());
    if (!step) return lx_core::fail("cannot take the quantity step of symbol " + s.instrument_id);
    auto qty_places = common::decimal_places(step->to_double(), "quantity step", s.instrument_id);
    if (!qty_places) return lx_core::Err<lx_core::Error>{std::move(qty_places).error()};
    auto price_places = common::decimal_places(s.tick_size, "tick size", s.instrument_id);
    if (!price_places) return lx_core::Err<lx_core::Error>{std::move(price_places).error()};
    lx_core::domain::exchanges::entities::UnifiedSymbolInfo info;
    info.symbol = std::move(*pair);
    info.quantity_precision = qty_places.value();
    info.price_precision = price_places.value();
    info.exchange = exchange;
    info.tick_size = s.tick_size;
    info.max_qty = ct_val * max_market;
    info.min_qty = ct_val * s.min_size;
    info.max_amount = max_market;
    info.min_amount = 1.0;
    info.quanto_multiplier = ct_val;
    out.insert_or_assign(s.instrument_id, std::move(info));
  }
  return out;
}

}  // namespace

lx_core::Res<SymbolInfoMap> linear_into_unified(const SymbolInfoResponse& reply) {
  return contract_into_unified(reply, Exchange::OkxLinear);
}

lx_core::Res<SymbolInfoMap> inverse_into_unified(const SymbolInfoResponse& reply) {
  return contract_into_unified(reply, Exchange::OkxInverse);
}

}  // namespace lx_exchanges::okx::models
