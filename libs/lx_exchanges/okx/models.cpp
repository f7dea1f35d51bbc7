/*
 * Converts OKX records into the engine's unified symbol map and order book, and supplies two write
 * hooks for the cache text. Both conversions return an error instead of a partial result: one
 * instrument or time that cannot be converted ends the whole call.
 */
#include "lx_exchanges/okx/models.hpp"

#include <limits>

#include "lx_core/utils/time.hpp"
#include "lx_exchanges/common/decimal_places.hpp"

namespace lx_exchanges::okx::models {

void code_as_string::serialize(lx_core::serde::Writer& w, std::int64_t v) {
  auto& out = w.out();
  // Quotes are appended directly, with no escaping, because the digits and a possible minus sign
  // need none: 0 is written as "0" in quotes.
  out += '"';
  out += std::to_string(v);
  out += '"';
}

void optional_number_as_string::serialize(lx_core::serde::Writer& w, const std::optional<double>& v) {
  if (v) {
    common::serialize_as_string::serialize(w, *v);
  } else {
    w.null();
  }
}

lx_core::Res<SymbolInfoMap> into_unified(const SymbolInfoResponse& reply, Exchange exchange) {
  SymbolInfoMap out;
  out.reserve(reply.result.size());
  for (const SymbolInfoResult& s : reply.result) {
    // The precision is the count of decimals in the step, so a lot size of 0.01 gives 2. The
    // instrument id is passed along with the size being converted.
    auto qty_places = common::decimal_places(s.lot_size, "lot size", s.instrument_id);
    if (!qty_places) return lx_core::Err<lx_core::Error>{std::move(qty_places).error()};
    auto price_places = common::decimal_places(s.tick_size, "tick size", s.instrument_id);
    if (!price_places) return lx_core::Err<lx_core::Error>{std::move(price_places).error()};
    lx_core::domain::exchanges::entities::UnifiedSymbolInfo info;
    info.symbol = lx_core::domain::exchanges::entities::CurrencyPair(s.base_currency, s.quote_currency);
    info.quantity_precision = qty_places.value();
    info.price_precision = price_places.value();
    info.exchange = exchange;
    info.tick_size = s.tick_size;
    // The limit maximum stands in only when the market maximum is absent; a market maximum of 0 is
    // present and is kept.
    info.max_qty = s.max_market_size.value_or(s.max_limit_size);
    info.min_qty = s.min_size;
    info.max_amount = info.max_qty;
    info.min_amount = 1.0;
    info.quanto_multiplier = s.contract_multiplier;
    out.insert_or_assign(s.instrument_id, std::move(info));
  }
  return out;
}

lx_core::Res<lx_core::domain::exchanges::entities::UnifiedOrderBook> book_into_unified(
    const OrderBookSnapShotData& book, lx_core::domain::exchanges::entities::CurrencyPair pair, Exchange exchange) {
  using lx_core::domain::exchanges::entities::LevelAction;
  using lx_core::domain::exchanges::entities::UnifiedLevel;
  lx_core::domain::exchanges::entities::UnifiedOrderBook out;
  out.symbol = std::move(pair);
  out.bids.reserve(book.bids.size());
  for (const auto& l : book.bids) out.bids.push_back(UnifiedLevel{l.price, l.size, LevelAction::Update});
  out.asks.reserve(book.asks.size());
  for (const auto& l : book.asks) out.asks.push_back(UnifiedLevel{l.price, l.size, LevelAction::Update});
  // Must come before the cast below: a value above the signed maximum would turn negative and
  // could read as a time before 1970.
  if (book.ts > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return lx_core::fail("The order book time " + std::to_string(book.ts) + " is out of range");
  }
  auto time = lx_core::utils::time::get_datetime_from_millis(static_cast<std::int64_t>(book.ts));
  if (!time) return lx_core::Err<lx_core::Error>{std::move(time).error()};
  out.last_update_time = time.value();
  out.book_kind = 0;
  out.exchange = exchange;
  return out;
}

}  // namespace lx_exchanges::okx::models
