/*
 * Converts strategy JSON to records and back, and derives symbol information from the records.
 * Parsing and cache writing share one field description, so cached text can be parsed again.
 * symbol_info_of runs into_unified on each strategy and handles three outcomes: a record enters
 * the map, an empty optional is skipped, and an error ends the run.
 */
#include "lx_exchanges/paradigm/models.hpp"

#include <limits>

#include "lx_core/log/log.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/serde/write.hpp"
#include "lx_exchanges/common/decimal_places.hpp"

namespace lx_exchanges::paradigm::models {

using lx_core::domain::exchanges::entities::CurrencyPair;
using lx_core::domain::exchanges::entities::Exchange;

lx_core::Result<Strategies, lx_core::serde::JsonError> Strategies::parse(std::string_view text) {
  return lx_core::serde::from_str<Strategies>(text);
}

std::string Strategies::to_cache_text() const { return lx_core::serde::to_json(*this); }

lx_core::Res<std::optional<UnifiedSymbolInfo>> into_unified(const StrategiesResult& strategy) {
  // Must come before front() below, which is undefined on an empty vector. The empty optional is a
  // success value, so the caller can tell it from a failure.
  if (strategy.legs.empty()) return std::optional<UnifiedSymbolInfo>{};
  auto qty_places = common::decimal_places(strategy.min_order_size_decimal, "minOrderSizeDecimal", strategy.name);
  if (!qty_places) return lx_core::Err<lx_core::Error>{std::move(qty_places).error()};
  auto price_places = common::decimal_places(strategy.min_tick_size, "minTickSize", strategy.name);
  if (!price_places) return lx_core::Err<lx_core::Error>{std::move(price_places).error()};
  const Leg& first = strategy.legs.front();
  UnifiedSymbolInfo u;
  u.symbol = CurrencyPair(first.base_currency, first.quote_currency);
  u.quantity_precision = qty_places.value();
  u.price_precision = price_places.value();
  u.exchange = Exchange::ParadigmFutureSpreadDashboard;
  u.tick_size = strategy.min_tick_size;
  u.max_qty = std::numeric_limits<double>::max();
  // The block size sets the minimum, while the order size sets only the precision: with 0.1 and
  // 25, min_qty is 25.
  u.min_qty = strategy.min_block_size_decimal;
  u.max_amount = std::numeric_limits<double>::max();
  u.min_amount = 1.0;
  return std::optional<UnifiedSymbolInfo>(std::move(u));
}

lx_core::Res<SymbolInfoMap> symbol_info_of(const Strategies& strategies, std::string_view log_target) {
  SymbolInfoMap out;
  for (const StrategiesResult& strategy : strategies.results) {
    auto converted = into_unified(strategy);
    // One strategy with an unusable tick or size fails the whole map, and the entries gathered so
    // far are dropped.
    if (!converted) return lx_core::Err<lx_core::Error>{std::move(converted).error()};
    auto& unified = converted.value();
    if (!unified) {
      LX_WARN(log_target, "Strategy " + strategy.name + " (" + strategy.id +
                              ") has no legs; it has no symbol information");
      continue;
    }
    out.insert_or_assign(strategy.name, std::move(*unified));
  }
  return out;
}

}  // namespace lx_exchanges::paradigm::models
