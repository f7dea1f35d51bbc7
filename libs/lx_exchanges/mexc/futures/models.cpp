#include "lx_exchanges/mexc/futures/models.hpp"

#include <limits>

#include "lx_exchanges/common/decimal_places.hpp"

namespace lx_exchanges::mexc::futures::models {

using lx_core::domain::exchanges::entities::CurrencyPair;
using lx_core::domain::exchanges::entities::UnifiedSymbolInfo;

lx_core::Res<SymbolInfoMap> into_unified(const ContractList& contracts, Exchange exchange) {
  const bool inverse = exchange == Exchange::MexcInverse;
  SymbolInfoMap out;
  for (const SymbolInfoResult& c : contracts.data) {
    auto qty_places = common::decimal_places(c.contract_size, "contract_size", c.symbol);
    if (!qty_places) return lx_core::Err<lx_core::Error>{std::move(qty_places).error()};
    auto price_places = common::decimal_places(c.price_unit, "price_unit", c.symbol);
    if (!price_places) return lx_core::Err<lx_core::Error>{std::move(price_places).error()};
    UnifiedSymbolInfo u;
    u.symbol = CurrencyPair(c.base_asset, c.quote_asset);
    u.quantity_precision = qty_places.value();
    u.price_precision = price_places.value();
    u.tick_size = c.price_unit;
    u.max_qty = inverse ? c.max_vol : std::numeric_limits<double>::max();
    u.min_qty = inverse ? c.min_vol : c.contract_size;
    u.max_amount = c.max_vol;
    u.min_amount = c.min_vol;
    if (inverse) u.quanto_multiplier = c.contract_size;
    u.exchange = exchange;
    out.insert_or_assign(c.symbol, std::move(u));
  }
  return out;
}

bool optional_threshold::deserialize(lx_core::serde::Reader& r, std::optional<double>& out) {
  return lx_core::utils::deserializer::string_or_float_opt::deserialize(r, out);
}

void optional_threshold::serialize(lx_core::serde::Writer& w, const std::optional<double>& v) {
  if (!v) {
    w.null();
    return;
  }
  common::serialize_as_string::serialize(w, *v);
}

}  // namespace lx_exchanges::mexc::futures::models
