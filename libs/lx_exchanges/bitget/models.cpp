/*
 * Converts the parsed contract list into unified symbol records and writes small integers as
 * quoted text for the cache. into_unified walks the contracts and asks price_tick for each tick
 * size; i8_as_string is named in the field table of FuturesSymbolInfo and runs when a list is
 * written.
 */
#include "lx_exchanges/bitget/models.hpp"

#include <cstdlib>
#include <limits>
#include <string>

#include "lx_core/fmt/number.hpp"

namespace lx_exchanges::bitget::models {

using lx_core::domain::exchanges::entities::CurrencyPair;
using lx_core::domain::exchanges::entities::Exchange;
using lx_core::domain::exchanges::entities::UnifiedSymbolInfo;

double price_tick(const FuturesSymbolInfo& contract) {
  // Written as a decimal and read back: 3 x 10^-1 is the double of "0.3",
  // where 3 * 0.1 would be 0.30000000000000004.
  const std::string text =
      std::to_string(static_cast<int>(contract.price_end_step)) + "e" + std::to_string(-static_cast<int>(contract.price_place));
  // An exponent and no decimal point keep the text independent of the locale: priceEndStep 1 and
  // pricePlace 2 give "1e-2", read as 0.01.
  return std::strtod(text.c_str(), nullptr);
}

SymbolInfoMap into_unified(const ContractList& contracts) {
  SymbolInfoMap out;
  out.reserve(contracts.data.size());
  for (const FuturesSymbolInfo& c : contracts.data) {
    UnifiedSymbolInfo u;
    u.symbol = CurrencyPair(c.base_coin, c.quote_coin);
    u.quantity_precision = static_cast<std::uint8_t>(c.volume_place);
    u.price_precision = static_cast<std::uint8_t>(c.price_place);
    u.exchange = Exchange::BitgetLinear;
    u.tick_size = price_tick(c);
    u.max_qty = c.max_position_num;
    u.min_qty = c.min_trade_num;
    u.max_amount = std::numeric_limits<double>::max();
    u.min_amount = c.min_trade_num;
    u.quanto_multiplier = c.size_multiplier;
    out.insert_or_assign(c.symbol, std::move(u));
  }
  return out;
}

namespace detail {

void i8_as_string::serialize(lx_core::serde::Writer& w, std::int8_t v) {
  auto& out = w.out();
  out += '"';
  // Widened to int because int8_t is a character type; 3 is written as "3".
  lx_core::fmt::append_int(out, static_cast<int>(v));
  out += '"';
}

}  // namespace detail

}  // namespace lx_exchanges::bitget::models
