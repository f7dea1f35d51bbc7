/*
 * Converts GMEX spot records to the exchange-neutral unified form and moves the market list to and
 * from its cache text. MarketList::parse and to_cache_text are a pair: what one writes the other
 * has to read back, through the field descriptions in models.hpp. Markets and open orders go
 * through their own into_unified overloads, the list overload calling the single-market one for
 * each entry. Failures come back as values, so no half-converted result reaches the caller.
 */
#include "lx_exchanges/gmex/spot/rest/models.hpp"

#include <limits>

#include "lx_core/serde/read.hpp"
#include "lx_core/serde/write.hpp"

namespace lx_exchanges::gmex::spot::rest::models {

using lx_core::domain::exchanges::entities::CurrencyPair;
using lx_core::domain::exchanges::entities::Exchange;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderType;

lx_core::Result<MarketList, lx_core::serde::JsonError> MarketList::parse(std::string_view text) {
  auto read = lx_core::serde::from_str<lx_core::serde::SkippingList<SymbolInfoResult>>(text);
  if (!read) return lx_core::Err<lx_core::serde::JsonError>{std::move(read).error()};
  return MarketList{std::move(read).value()};
}

std::string MarketList::to_cache_text() const { return lx_core::serde::to_json(markets); }

lx_core::Res<UnifiedSymbolInfo> into_unified(const SymbolInfoResult& market) {
  auto pair = CurrencyPair::construct(market.pair_name, {U'/'});
  if (!pair) return lx_core::Err<lx_core::Error>{std::move(pair).error()};
  UnifiedSymbolInfo u;
  u.symbol = std::move(pair).value();
  u.quantity_precision = static_cast<std::uint8_t>(market.qty_decimals & 0xff);
  u.price_precision = static_cast<std::uint8_t>(market.price_decimals & 0xff);
  u.exchange = Exchange::GmexSpot;
  u.tick_size = market.tick_size;
  // No upper limit is taken from the record: the largest finite double stands for "unbounded", and
  // any finite quantity passes a maximum check.
  u.max_qty = std::numeric_limits<double>::max();
  u.min_qty = market.min_qty;
  u.max_amount = std::numeric_limits<double>::max();
  // A last price of 50000 and a smallest quantity of 0.0001 give a smallest amount of 5; the
  // figure is as old as the price in the record.
  u.min_amount = market.last_price * market.min_qty;
  return u;
}

lx_core::Res<SymbolInfoMap> into_unified(const MarketList& list) {
  SymbolInfoMap out;
  for (const SymbolInfoResult& market : list.markets) {
    auto unified = into_unified(market);
    // One pair name that does not convert ends the whole conversion with its error; no partial map
    // is returned.
    if (!unified) return lx_core::Err<lx_core::Error>{std::move(unified).error()};
    out.insert_or_assign(market.pair_name, std::move(unified).value());
  }
  return out;
}

lx_core::Res<UnifiedOrder<OpenOrderDataResult>> into_unified(const OpenOrderDataResult& order) {
  UnifiedOrder<OpenOrderDataResult> out;
  switch (order.entrust_type) {
    case 1: out.side = OrderSide::Buy; break;
    case 2: out.side = OrderSide::Sell; break;
    default:
      return lx_core::fail("Invalid order side from gmex-wsserver: " + std::to_string(order.entrust_type));
  }
  switch (order.type) {
    case 1:
    case 3:
    case 4: out.order_type = OrderType(OrderType::Kind::Limit); break;
    case 2: out.order_type = OrderType(OrderType::Kind::Market); break;
    default:
      return lx_core::fail("Invalid order type from gmex-wsserver: " + std::to_string(order.type));
  }
  out.exchange_order_id = lx_core::domain::exchanges::entities::ExchangeOrderId(std::to_string(order.id));
  out.client_order_id = lx_core::domain::exchanges::entities::ClientOrderId(order.client_order_id);
  out.symbol = order.symbol;
  out.price = order.entrust_price;
  out.quantity = order.amount;
  out.exchange = Exchange::GmexSpot;
  // The complete record travels along, so values not copied above, such as the traded amount, stay
  // reachable.
  out.orig = order;
  return out;
}

}  // namespace lx_exchanges::gmex::spot::rest::models
