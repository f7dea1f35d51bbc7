// The backtest trader's cancels: of one waiting order, on the market named,
// and of every waiting order of a pair.

#include "orvane/trader/local/local_trader.hpp"

#include <string>
#include <utility>

#include "lx_core/log/log.hpp"
#include "lx_exchanges/client_id_rules.hpp"
#include "orvane/trader/local/fill_pass.hpp"
#include "orvane/trader/local/local_books.hpp"
#include "orvane/trader/local/local_names.hpp"

namespace orvane::trader::local_trader {

Res<OrderResponse> LocalTrader::cancel_on(std::optional<Exchange> market, entities::CancelOrderRequest request) {
  const std::string id = request.order_id.is_client() ? request.order_id.client_order_id()->str()
                                                     : request.order_id.exchange_order_id()->str();
  LX_DEBUG(kTarget, "[ORDER_POOL] " + lx_core::fmt::debug_string(order_pools_));
  if (!request.currency_pair) return lx_core::err(fail("Cancelling order " + id + " needs its currency pair"));
  const CurrencyPair& symbol = *request.currency_pair;
  const auto pool = order_pools_.find(symbol);
  if (pool == order_pools_.end())
    return lx_core::err(fail("Symbol " + pair_text(symbol) + " is not traded by this backtest"));
  // The order is looked for on the named market only, as that market's
  // exchange would: a market the pair's candles do not come from takes no
  // cancel, as it takes no order. A cancel naming no market, of a pair on
  // several, looks on each.
  const Located at = locate(market, symbol);
  if (at.refused && market) return lx_core::err(not_located(market, symbol));
  auto first = first_tables(symbol);
  if (!first) return lx_core::err(std::move(first).error());
  PairTables on = at.further ? *at.further : *first;
  if (at.refused) {
    for (const PairTables& t : tables_by_preference(std::nullopt, symbol)) {
      if (t.pool->contains(id)) {
        on = t;
        break;
      }
    }
  }
  const Exchange placed_on = market_of_books(symbol, &on);
  // An id the market's rule refuses names no order it could hold: refused
  // as order() refuses it, not looked for.
  if (request.order_id.is_client())
    if (auto refused = lx_exchanges::check_client_order_id(placed_on, id); !refused)
      return lx_core::err(std::move(refused).error());
  const auto it = on.pool->find(id);
  if (it == on.pool->end()) {
    // An ended order is known only to the market it was placed on: another
    // answers as for an order it never had. A cancel naming no market looks
    // on each of the pair's.
    const OrderStatus* ended = nullptr;
    if (at.refused) {
      for (const PairTables& t : tables_by_preference(std::nullopt, symbol))
        if ((ended = ended_orders_.find(market_of_books(symbol, &t), id))) break;
    } else {
      ended = ended_orders_.find(market_of_books(symbol, &on), id);
    }
    if (ended == nullptr)
      return lx_core::err(fail("Failed to find order with " + client_id_debug(id) + " in the order pool"));
    return lx_core::err(fail("Order with " + client_id_debug(id) + " has already been " +
                             (*ended == OrderStatus::Filled ? "filled" : "cancelled")));
  }
  if (strategy::is_filled(it->second))
    return lx_core::err(fail("Order with " + client_id_debug(id) + " has already been filled"));
  auto exchange_order_id = entities::ExchangeOrderId(on.pool->exchange_id(id));
  auto local = local_states();
  auto ended = end_order(local, on, it, *order_update_tx_, placed_on);
  if (!ended) return lx_core::err(std::move(ended).error());
  OrderResponse response;
  response.exchange = placed_on;
  response.exchange_order_id = std::move(exchange_order_id);
  response.client_order_id = ClientOrderId(id);
  return response;
}

Task<OrderResponse> LocalTrader::cancel_order(Exchange exchange, entities::CancelOrderRequest request) {
  auto res = cancel_on(named(exchange), std::move(request));
  co_return res;
}

Res<OrderResponse> LocalTrader::cancel_order_now(entities::CancelOrderRequest request) {
  return cancel_on(call_market_, std::move(request));
}

Res<Unit> LocalTrader::end_orders(const CurrencyPair& symbol) {
  auto found = scoped_tables(symbol);
  if (!found) return lx_core::err(std::move(found).error());
  const PairTables& tables = *found;
  auto local = local_states();
  OrderPool& orders = *tables.pool;
  const Exchange placed_on = market_of_books(symbol, &tables);
  forget_filled(orders, &ended_orders_, tables.book, placed_on);
  while (!orders.empty()) {
    auto ended = end_order(local, tables, orders.begin(), *order_update_tx_, placed_on);
    if (!ended) return ended;
  }
  return Unit{};
}

}  // namespace orvane::trader::local_trader
