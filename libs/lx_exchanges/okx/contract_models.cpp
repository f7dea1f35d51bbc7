#include "lx_exchanges/okx/contract_models.hpp"

#include "lx_core/utils/precision.hpp"
#include "lx_exchanges/common/decimal_places.hpp"

namespace lx_exchanges::okx::models {

lx_core::Res<SymbolInfoMap> linear_into_unified(const SymbolInfoResponse& reply) {
  using lx_core::utils::precision::Decimal;
  SymbolInfoMap out;
  out.reserve(reply.result.size());
  for (const SymbolInfoResult& s : reply.result) {
    const double ct_val = s.contract_value.value_or(1.0);
    const double max_market = s.max_market_size.value_or(s.max_limit_size);
    // The quantity step in the base: one lot of contracts times their value,
    // as decimals (1 × 0.01 has two places, not the binary product's).
    auto lot = Decimal::from_double(s.lot_size);
    auto value = Decimal::from_double(ct_val);
    if (!lot || !value) return lx_core::fail("cannot take the quantity step of symbol " + s.instrument_id);
    auto step = lot->mul(value.value());
    if (!step) return lx_core::fail("cannot take the quantity step of symbol " + s.instrument_id);
    auto qty_places = common::decimal_places(step->to_double(), "quantity step", s.instrument_id);
    if (!qty_places) return lx_core::Err<lx_core::Error>{std::move(qty_places).error()};
    auto price_places = common::decimal_places(s.tick_size, "tick size", s.instrument_id);
    if (!price_places) return lx_core::Err<lx_core::Error>{std::move(price_places).error()};
    lx_core::domain::exchanges::entities::UnifiedSymbolInfo info;
    info.symbol = lx_core::domain::exchanges::entities::CurrencyPair(s.contract_value_currency, s.settle_currency);
    info.quantity_precision = qty_places.value();
    info.price_precision = price_places.value();
    info.exchange = Exchange::OkxLinear;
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

}  // namespace lx_exchanges::okx::models
