#include "lx_exchanges/okx/contract_models.hpp"

#include "lx_core/fmt/debug.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/precision/precision.hpp"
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
  using lx_core::precision::Decimal;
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
    const double max_market = s.max_market_size.value_or(s.max_limit_size);
    // One contract's worth in the unit orders are placed in: ctVal × ctMult
    // in the base, ctVal (in the contract-value currency) on inverse swaps.
    // Products as decimals (0.1 × 0.01 is 0.001, not the binary product's).
    auto value = Decimal::from_double(s.contract_value.value_or(1.0));
    auto mult = Decimal::from_double(inverse ? 1.0 : s.contract_multiplier.value_or(1.0));
    auto unit = value && mult ? value->mul(mult.value()) : value;
    if (!unit) return lx_core::fail("cannot take the contract value of symbol " + s.instrument_id);
    const auto times_unit = [&](double contracts) -> lx_core::Res<double> {
      LX_TRY(Decimal n, Decimal::from_double(contracts));
      LX_TRY(Decimal product, n.mul(unit.value()));
      return product.to_double();
    };
    // The quantity step: one lot of contracts (a fraction of one where OKX
    // sizes so).
    auto step = times_unit(s.lot_size);
    auto min_qty = times_unit(s.min_size);
    auto max_qty = times_unit(max_market);
    if (!step || !min_qty || !max_qty) return lx_core::fail("cannot take the quantity step of symbol " + s.instrument_id);
    auto qty_places = common::decimal_places(step.value(), "quantity step", s.instrument_id);
    if (!qty_places) return lx_core::Err<lx_core::Error>{std::move(qty_places).error()};
    auto price_places = common::decimal_places(s.tick_size, "tick size", s.instrument_id);
    if (!price_places) return lx_core::Err<lx_core::Error>{std::move(price_places).error()};
    lx_core::domain::exchanges::entities::UnifiedSymbolInfo info;
    info.symbol = std::move(*pair);
    info.quantity_precision = qty_places.value();
    info.price_precision = price_places.value();
    info.exchange = exchange;
    info.tick_size = s.tick_size;
    info.max_qty = max_qty.value();
    info.min_qty = min_qty.value();
    info.max_amount = max_market;
    info.min_amount = 1.0;
    // The factor from contracts to the order unit (the order streams use it).
    info.quanto_multiplier = unit->to_double();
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
