#include "lx_exchanges/gateio/spot/rest/models.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include "lx_core/serde/read.hpp"

namespace lx_exchanges::gateio::spot::rest::models {

using lx_core::domain::exchanges::entities::UnifiedSymbolInfo;

namespace {

std::uint8_t saturate_u8(std::uint32_t v) { return v > 255 ? std::uint8_t{255} : static_cast<std::uint8_t>(v); }

// 10^-places in double: no integer power that could overflow.
double tenth_power(std::uint32_t places) { return 1.0 / std::pow(10.0, static_cast<double>(places)); }

}  // namespace

UnifiedSymbolInfo into_unified(const SymbolInfoResult& pair, Exchange exchange) {
  UnifiedSymbolInfo info;
  info.symbol = CurrencyPair(pair.base, pair.quote);
  info.quantity_precision = saturate_u8(pair.amount_precision);
  info.price_precision = saturate_u8(pair.precision);
  info.tick_size = tenth_power(pair.precision);
  info.max_qty = std::numeric_limits<double>::max();
  info.max_amount = std::numeric_limits<double>::max();
  info.min_qty = pair.min_base_amount.value_or(0.0);
  info.min_amount = pair.min_quote_amount.value_or(1.0);
  info.exchange = exchange;
  return info;
}

SymbolInfoMap into_unified(const std::vector<SymbolInfoResult>& pairs, Exchange exchange) {
  SymbolInfoMap out;
  out.reserve(pairs.size());
  for (const SymbolInfoResult& pair : pairs) {
    UnifiedSymbolInfo info = into_unified(pair, exchange);
    std::string key = info.symbol.symbol(U'_');
    out.insert_or_assign(std::move(key), std::move(info));
  }
  return out;
}

template <class R>
lx_core::Res<UnifiedOrder<R>> into_unified(const R& record, const SymbolInfoMap& symbols, Exchange exchange) {
  const auto it = symbols.find(record.currency_pair);
  if (it == symbols.end()) {
    std::string m = "Cannot find symbol info for ";
    m += record.currency_pair;
    m += " in exchange ";
    m += lx_core::domain::exchanges::entities::to_string(exchange);
    return lx_core::fail(std::move(m));
  }
  UnifiedOrder<R> out;
  out.exchange_order_id = lx_core::domain::exchanges::entities::ExchangeOrderId(record.id);
  out.client_order_id = lx_core::domain::exchanges::entities::ClientOrderId(record.text);
  out.symbol = it->second.symbol.symbol(U'_');
  out.price = record.price;
  const bool market_buy = record.order_type.kind() == OrderType::Kind::Market && record.side == OrderSide::Buy;
  // A market buy is sized in the quote currency; with no price there is no
  // base quantity to tell.
  out.quantity = market_buy ? (record.price == 0.0 ? 0.0 : std::abs(record.amount / record.price)) : record.amount;
  const bool resting = record.time_in_force == TimeInForce::GTC || record.time_in_force == TimeInForce::PostOnly;
  out.order_type = OrderType(resting ? OrderType::Kind::Limit : OrderType::Kind::Market);
  out.side = record.side;
  out.time_in_force = record.time_in_force;
  out.exchange = exchange;
  out.orig = record;
  return out;
}

template lx_core::Res<UnifiedOrder<CreateOrderResult>> into_unified(const CreateOrderResult&, const SymbolInfoMap&,
                                                                    Exchange);
template lx_core::Res<UnifiedOrder<GetOrderResult>> into_unified(const GetOrderResult&, const SymbolInfoMap&,
                                                                 Exchange);
template lx_core::Res<UnifiedOrder<CancelOrderResult>> into_unified(const CancelOrderResult&, const SymbolInfoMap&,
                                                                    Exchange);

lx_core::domain::exchanges::entities::UnifiedOrderBook book_into_unified(const OrderBookSnapshot& book,
                                                                         CurrencyPair pair, Exchange exchange) {
  using lx_core::domain::exchanges::entities::LevelAction;
  using lx_core::domain::exchanges::entities::UnifiedLevel;
  lx_core::domain::exchanges::entities::UnifiedOrderBook out;
  out.symbol = std::move(pair);
  out.last_update_id = book.id;
  out.bids.reserve(book.bids.size());
  for (const Level& l : book.bids) out.bids.push_back(UnifiedLevel{l.price, l.amount, LevelAction::Update});
  out.asks.reserve(book.asks.size());
  for (const Level& l : book.asks) out.asks.push_back(UnifiedLevel{l.price, l.amount, LevelAction::Update});
  out.last_update_time =
      std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  out.book_kind = 0;
  out.exchange = exchange;
  return out;
}

namespace detail {

bool only_false::deserialize(lx_core::serde::Reader& r, bool& out) {
  if (!lx_core::serde::detail::read_bool(r, out)) return false;
  if (out) return r.fail_custom("a placed order is no refusal");
  return true;
}

}  // namespace detail

}  // namespace lx_exchanges::gateio::spot::rest::models
