#include "lx_exchanges/okx/option/rest/models.hpp"

#include <cctype>
#include <limits>

#include "lx_core/utils/time.hpp"
#include "lx_exchanges/common/decimal_places.hpp"

namespace lx_exchanges::okx::option::models {

using lx_core::domain::exchanges::entities::CurrencyPair;
using lx_core::domain::exchanges::entities::Exchange;
using lx_core::domain::exchanges::entities::OptionType;
using lx_core::domain::exchanges::entities::UnifiedOptionInfo;
using lx_core::domain::exchanges::entities::UnifiedSymbolInfo;

lx_core::Res<SymbolInfoMap> into_unified(const SymbolInfoResponse& reply) {
  SymbolInfoMap out;
  out.reserve(reply.result.size());
  for (const SymbolInfoResult& s : reply.result) {
    LX_TRY(CurrencyPair pair, CurrencyPair::construct(s.underlying, {U'-'}));
    LX_TRY(std::uint8_t qty_places, common::decimal_places(s.contract_multiplier, "contract multiplier",
                                                           s.instrument_id));
    LX_TRY(std::uint8_t price_places, common::decimal_places(s.tick_size, "tick size", s.instrument_id));
    if (s.expiry_time > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return lx_core::fail("The expiry time " + std::to_string(s.expiry_time) + " of " + s.instrument_id +
                           " is out of range");
    }
    LX_TRY(auto delivery, lx_core::utils::time::get_datetime_from_millis(static_cast<std::int64_t>(s.expiry_time)));
    UnifiedOptionInfo option;
    option.delivery_time = delivery;
    const bool call = s.option_type.size() == 1 && std::tolower(static_cast<unsigned char>(s.option_type[0])) == 'c';
    option.option_type = call ? OptionType::Call : OptionType::Put;
    option.price = s.strike_price;
    option.settle_coin = s.settle_currency;

    UnifiedSymbolInfo info;
    info.symbol = std::move(pair);
    info.quantity_precision = qty_places;
    info.price_precision = price_places;
    info.option_info = std::move(option);
    info.exchange = Exchange::OkxOption;
    info.tick_size = s.tick_size;
    info.max_qty = s.contract_multiplier * s.max_market_size;
    info.min_qty = s.contract_multiplier * s.min_size;
    info.max_amount = s.max_market_size;
    info.min_amount = 1.0;
    info.quanto_multiplier = s.contract_multiplier;
    out.insert_or_assign(s.instrument_id, std::move(info));
  }
  return out;
}

okx::models::SymbolInfoResult contract_terms(const SymbolInfoResult& o) {
  okx::models::SymbolInfoResult c;
  c.instrument_type = o.instrument_type;
  c.instrument_id = o.instrument_id;
  c.underlying = o.underlying;
  c.instrument_family = o.instrument_family;
  c.settle_currency = o.settle_currency;
  c.contract_value = o.contract_value;
  c.contract_multiplier = o.contract_multiplier;
  c.contract_value_currency = o.contract_value_currency;
  c.option_type = o.option_type;
  c.expiry_time = std::to_string(o.expiry_time);
  c.tick_size = o.tick_size;
  c.lot_size = o.lot_size;
  c.min_size = o.min_size;
  c.state = o.state;
  c.max_limit_size = o.max_limit_size;
  c.max_market_size = o.max_market_size;
  return c;
}

}  // namespace lx_exchanges::okx::option::models
