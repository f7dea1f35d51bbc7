#include "lx_exchanges/bitmart/spot/models.hpp"

#include <limits>

#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_exchanges/common/decimal_places.hpp"

namespace lx_exchanges::bitmart::spot::rest::models {

using lx_core::domain::exchanges::entities::CurrencyPair;
using lx_core::domain::exchanges::entities::Exchange;
using lx_core::domain::exchanges::entities::UnifiedSymbolInfo;

lx_core::Res<SymbolInfoMap> into_unified(const SymbolListReply& reply) {
  SymbolInfoMap out;
  for (const SymbolInfoResult& s : reply.data.symbols) {
    auto qty_places = common::decimal_places(s.base_min_size, "base_min_size", s.symbol);
    if (!qty_places) return lx_core::Err<lx_core::Error>{std::move(qty_places).error()};
    auto price_places = common::decimal_places(s.quote_increment, "quote_increment", s.symbol);
    if (!price_places) return lx_core::Err<lx_core::Error>{std::move(price_places).error()};
    UnifiedSymbolInfo u;
    u.symbol = CurrencyPair(s.base_asset, s.quote_asset);
    u.quantity_precision = qty_places.value();
    u.price_precision = price_places.value();
    u.tick_size = s.quote_increment;
    u.max_qty = std::numeric_limits<double>::max();
    u.min_qty = s.base_min_size;
    u.max_amount = std::numeric_limits<double>::max();
    u.min_amount = s.min_buy_amount;
    u.exchange = Exchange::BitmartSpot;
    out.insert_or_assign(s.symbol, std::move(u));
  }
  return out;
}

}  // namespace lx_exchanges::bitmart::spot::rest::models
