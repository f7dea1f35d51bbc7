/*
 * Converts Bitmart's spot symbol list into the unified symbol map. Each record's smallest size and
 * price precision are validated before its unified record is filled, and the first bad one fails
 * the whole list, so callers never receive a partial map.
 */
#include "lx_exchanges/bitmart/spot/models.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/fmt/number.hpp"
#include "lx_exchanges/common/decimal_places.hpp"

namespace lx_exchanges::bitmart::spot::rest::models {

using lx_core::domain::exchanges::entities::CurrencyPair;
using lx_core::domain::exchanges::entities::Exchange;
using lx_core::domain::exchanges::entities::UnifiedSymbolInfo;

namespace {
// More decimal places than a double's digits hold is no price precision.
constexpr double kMaxPricePlaces = 17;
}  // namespace

lx_core::Res<SymbolInfoMap> into_unified(const SymbolListReply& reply) {
  SymbolInfoMap out;
  for (const SymbolInfoResult& s : reply.data.symbols) {
    auto qty_places = common::decimal_places(s.base_min_size, "base_min_size", s.symbol);
    if (!qty_places) return lx_core::Err<lx_core::Error>{std::move(qty_places).error()};
    // The price step is 10^-price_max_precision; "quote_increment" is the
    // quantity step, not the price's.
    const double places = s.price_max_precision;
    // Written as a negated conjunction so that NaN, which fails every comparison, is refused too.
    // What passes is a whole number from 0 to 17, so the cast to an 8-bit integer below is exact;
    // 2.5 fails the floor test and -1 the lower bound.
    if (!(places >= 0 && places <= kMaxPricePlaces && places == std::floor(places))) {
      return lx_core::fail("The price precision of " + s.symbol + " is no count of decimal places: " +
                           lx_core::fmt::f64_debug(places));
    }
    UnifiedSymbolInfo u;
    u.symbol = CurrencyPair(s.base_asset, s.quote_asset);
    u.quantity_precision = qty_places.value();
    u.price_precision = static_cast<std::uint8_t>(places);
    u.tick_size = std::pow(10.0, -places);
    // The largest double stands for no upper limit, on both quantity and amount.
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
