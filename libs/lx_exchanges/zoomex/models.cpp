/*
 * Converts Zoomex reply records into the exchange-neutral entities, leaning on the Bybit
 * converters for symbol tables, sides, timestamps and order books. A copy-trading order update or
 * position is first copied into its linear counterpart and then run through the same conversion,
 * so a change to the linear rules reaches both. Functions returning Res can refuse a record; the
 * others always give a value. Position and order book conversion need a symbol map, such as the
 * symbol list overloads return.
 */
#include "lx_exchanges/zoomex/models.hpp"

#include <chrono>

#include "lx_core/serde/write.hpp"
#include "lx_core/utils/decimal.hpp"
#include "lx_exchanges/bybit/models/convert.hpp"
#include "lx_exchanges/bybit/models/futures_symbols.hpp"
#include "lx_exchanges/bybit/models/position.hpp"
#include "lx_exchanges/common/order_price.hpp"

namespace lx_exchanges::zoomex::models {

namespace entities = lx_core::domain::exchanges::entities;
using entities::CurrencyPair;

// Serializes a copy whose third field is empty, so whatever the reply carried there stays out of
// the cache text; the object itself is unchanged.
std::string GetFuturesSymbolResult::to_cache_text() const {
  GetFuturesSymbolResult copy{category, list, std::nullopt};
  return lx_core::serde::to_json(copy);
}

std::string GetFuturesCopySymbolResult::to_cache_text() const { return lx_core::serde::to_json(*this); }

lx_core::Res<SymbolInfoMap> into_unified(const GetFuturesSymbolResult& result) {
  return bybit::models::futures_symbol_info(result.list, kRecordExchange, [](const GetFuturesSymbolData& s) {
    return CurrencyPair(s.base_coin, s.quote_coin);
  });
}

lx_core::Res<SymbolInfoMap> into_unified(const GetFuturesCopySymbolResult& result) {
  return bybit::models::futures_symbol_info(result.list, kRecordExchange, [](const GetFuturesCopySymbolData& s) {
    return CurrencyPair(s.base_currency, s.quote_currency);
  });
}

lx_core::Res<entities::UnifiedPosition> position_into_unified(const PositionInfo& p, const std::string& lookup_key,
                                                              const SymbolInfoMap& symbols) {
  LX_TRY(const entities::PositionSide side, bybit::models::position_side(p.side, p.positionIndex));
  // Points into symbols, so the pair is copied into the result below. The search uses lookup_key,
  // while the error names the symbol as the exchange sent it.
  const CurrencyPair* pair = bybit::models::find_symbol_pair(symbols, lookup_key);
  if (pair == nullptr) return lx_core::err(bybit::models::missing_symbol_info(p.symbol));
  entities::UnifiedPosition out;
  out.symbol = *pair;
  out.quantity = p.size;
  out.value = p.positionBalance.value_or(0.0);
  out.entry_price = p.averageEntryPrice.value_or(0.0);
  out.unrealized_pnl = p.unrealisedPnl.value_or(0.0);
  out.liquidation_price = p.liquidationPrice.value_or(0.0);
  // A missing leverage counts as 1, which leaves the margin below at the full entry value: size 2
  // at entry 100 gives 200, while leverage 10 gives 20.
  out.leverage = p.leverage.value_or(1.0);
  out.initial_margin = out.quantity * out.entry_price / out.leverage;
  out.cumulative_realized_pnl = p.cumRealisedPnl;
  if (p.updatedTime) {
    LX_TRY(out.updated_time, bybit::models::datetime_from_millis(*p.updatedTime));
  }
  // Not read from the record: each position converted here is reported as isolated.
  out.margin = entities::PositionMargin::Isolated;
  out.position_side = side;
  out.exchange = kRecordExchange;
  return out;
}

std::vector<entities::UnifiedBalance> balances_into_unified(const GetBalanceResult& result) {
  std::vector<entities::UnifiedBalance> out;
  // Gives one entry per coin and account, so a coin held in two accounts appears twice and its
  // amounts are not summed.
  for (const auto& account : result.list) {
    for (const auto& c : account.coin) {
      entities::UnifiedBalance b;
      b.coin = c.coin;
      b.wallet_balance = c.walletBalance.value_or(0.0);
      b.available_balance = c.availableToWithdraw.value_or(0.0);
      b.initial_margin = c.totalPositionIM;
      // As on Bybit: the account's margin balance, else the coin's equity.
      b.margin_balance = account.totalMarginBalance ? account.totalMarginBalance : c.equity;
      b.maintenance_margin = c.totalPositionMM;
      b.equity = c.equity;
      b.unrealised_pnl = c.unrealisedPnl;
      b.exchange = kRecordExchange;
      out.push_back(std::move(b));
    }
  }
  return out;
}

lx_core::Res<entities::UnifiedOrderBook> into_unified(const Response<OrderBookSnapShotData>& reply,
                                                      const SymbolInfoMap& symbols) {
  const OrderBookSnapShotData& r = reply.result;
  // Repacked by position into the Bybit struct, so the order s, b, a, ts, u must match that
  // struct's declaration.
  const bybit::models::OrderBookSnapShotData book{r.s, r.b, r.a, r.ts, r.u};
  return bybit::models::order_book_into_unified(book, bybit::models::find_symbol_pair(symbols, r.s), kRecordExchange);
}

std::vector<entities::UnifiedOrder<GetOrderData>> into_unified(GetOrderResult result) {
  std::vector<entities::UnifiedOrder<GetOrderData>> out;
  out.reserve(result.list.size());
  for (auto& entry : result.list) {
    entities::UnifiedOrder<GetOrderData> order;
    order.exchange_order_id = entities::ExchangeOrderId(entry.OrderId);
    order.client_order_id = entities::ClientOrderId(entry.OrderLinkId);
    order.symbol = entry.Symbol;
    order.price = entry.Price;
    order.quantity = entry.Qty;
    order.side = entry.Side;
    order.order_type = entry.OrderType_;
    order.time_in_force = entry.TimeInForce_;
    order.reduce_only = entry.ReduceOnly;
    order.exchange = kRecordExchange;
    // Moved last: the fields above are copied from entry, and reading it after the move could find
    // its strings emptied.
    order.orig = std::move(entry);
    out.push_back(std::move(order));
  }
  return out;
}

entities::UnifiedOrderUpdate order_update_of(const GetOrderData& o) {
  // "BTCUSDT" gives the base "BTC"; whatever follows the base, such as "USDT-Perp", falls away.
  const auto usdt = o.Symbol.find("USDT");
  const std::string base = usdt == std::string::npos ? o.Symbol : o.Symbol.substr(0, usdt);
  const auto time_of = [](std::uint64_t millis) {
    // A timestamp that cannot be converted is replaced by the current time, so the update is still
    // returned.
    auto t = bybit::models::datetime_from_millis(millis);
    if (t) return t.value();
    return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  };
  entities::UnifiedOrderUpdate u;
  u.symbol = CurrencyPair(base, "USDT");
  u.order_type = o.OrderType_;
  u.side = o.Side;
  u.time_in_force = o.TimeInForce_;
  u.exchange_order_id = o.OrderId;
  u.order_time = time_of(o.CreatedTime);
  u.updated_time = time_of(o.UpdatedTime);
  u.size = o.Qty;
  u.filled_size = o.CumExecQty.value_or(0.0);
  // The exchange's remaining quantity wins; without it, size 5 with 2 filled gives 3.
  u.remain_size = o.LeavesQty ? *o.LeavesQty : lx_core::utils::decimal::difference(u.size, u.filled_size);
  u.price = common::reported_price(o.AvgPrice, u.filled_size, o.Price, o.TriggerPrice);
  u.client_order_id = o.OrderLinkId;
  // A cancelled order with a fill, say 2 of 5, becomes PartiallyFilledCancelled; a cancellation
  // without fills and the other statuses pass unchanged.
  u.status = o.OrderStatus_ == OrderStatus::Cancelled && u.filled_size != 0.0 ? OrderStatus::PartiallyFilledCancelled
                                                                               : o.OrderStatus_;
  u.exchange = kRecordExchange;
  u.is_reduce_only = o.ReduceOnly;
  u.is_hedge_mode = false;
  return u;
}

std::vector<entities::UnifiedOrder<GetCopyOrderData>> into_unified(GetCopyOrderResult result) {
  std::vector<entities::UnifiedOrder<GetCopyOrderData>> out;
  out.reserve(result.list.size());
  for (auto& entry : result.list) {
    entities::UnifiedOrder<GetCopyOrderData> order;
    order.exchange_order_id = entities::ExchangeOrderId(entry.orderId);
    order.client_order_id = entities::ClientOrderId(entry.orderLinkId);
    order.symbol = entry.symbol;
    order.price = entry.price;
    order.quantity = entry.qty;
    order.side = entry.side;
    order.order_type = OrderType(OrderType::Kind::Market);
    order.time_in_force = entry.timeInForce;
    order.exchange = kRecordExchange;
    order.orig = std::move(entry);
    out.push_back(std::move(order));
  }
  return out;
}

entities::UnifiedOrderUpdate order_update_of(const GetCopyOrderData& o) {
  // Filled in by hand so that the status, price and time rules of the linear overload serve both
  // record kinds. Fields not set here, such as AvgPrice and TriggerPrice, keep their defaults.
  GetOrderData linear;
  linear.OrderId = o.orderId;
  linear.OrderLinkId = o.orderLinkId;
  linear.Symbol = o.symbol;
  linear.Price = o.price;
  linear.Qty = o.qty;
  linear.Side = o.side;
  linear.OrderStatus_ = o.copyTradeOrderStatus;
  linear.TimeInForce_ = o.timeInForce;
  linear.OrderType_ = OrderType(OrderType::Kind::Market);
  // The fill is derived from what is left: quantity 5 with 2 left counts as 3 filled.
  linear.CumExecQty = o.qty - o.leavesQty.value_or(0.0);
  linear.LeavesQty = o.leavesQty.value_or(0.0);
  linear.CreatedTime = o.createdTime;
  linear.UpdatedTime = o.updatedTime;
  return order_update_of(linear);
}

lx_core::Res<entities::UnifiedPosition> position_into_unified(const CopyPositionInfo& p, const SymbolInfoMap& symbols) {
  PositionInfo linear;
  // The linear record gets index 0 and its side stays at the default, so the side derived from it
  // is a placeholder. The real one is worked out from p here and put over it at the end.
  linear.positionIndex = 0;
  LX_TRY(const entities::PositionSide side, bybit::models::position_side(p.side, p.positionIndex));
  linear.symbol = p.symbol;
  linear.size = p.size;
  linear.leverage = p.leverage;
  linear.averageEntryPrice = p.entryPrice;
  linear.positionBalance = p.positionValue;
  linear.unrealisedPnl = p.unrealisedPnl;
  linear.liquidationPrice = p.liquidationPrice;
  linear.cumRealisedPnl = p.cumRealisedPnl;
  linear.updatedTime = p.updatedTime;
  LX_TRY(entities::UnifiedPosition out, position_into_unified(linear, p.symbol, symbols));
  out.position_side = side;
  return out;
}

entities::UnifiedBalance balance_into_unified(const GetCopyBalanceResult& r) {
  // Text that does not parse becomes nullopt. Most amounts below turn that into zero, but equity,
  // and margin_balance copied from it, stay absent.
  const auto number = [](const std::string& text) -> std::optional<double> {
    auto v = lx_core::utils::deserializer::parse_float_text(text);
    if (!v) return std::nullopt;
    return v.value();
  };
  entities::UnifiedBalance b;
  b.coin = r.coin;
  b.wallet_balance = number(r.walletBalance).value_or(0.0);
  b.available_balance = number(r.availableBalance).value_or(0.0);
  // The record's single position margin is reported as both the initial and the maintenance
  // margin.
  const auto margin = number(r.positionMargin);
  b.initial_margin = margin.value_or(0.0);
  b.maintenance_margin = margin.value_or(0.0);
  b.unrealised_pnl = number(r.unrealisedPnl).value_or(0.0);
  // The wallet plus the unrealised profit, both as the account's equity.
  b.equity = number(r.equity);
  b.margin_balance = b.equity;
  b.exchange = kRecordExchange;
  return b;
}

}  // namespace lx_exchanges::zoomex::models
