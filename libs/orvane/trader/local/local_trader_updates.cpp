// What reaches the backtest trader from its engine: the candles, stored for
// the market they name, and the order updates, each followed by the
// execution pass over its pair.

#include "orvane/trader/local/local_trader.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "orvane/trader/orders/common.hpp"
#include "orvane/trader/local/fill_pass.hpp"
#include "orvane/trader/local/local_books.hpp"
#include "orvane/trader/local/local_names.hpp"

namespace orvane::trader::local_trader {

Res<Unit> LocalTrader::execute(const CurrencyPair& symbol, std::optional<LocalTraderState> local_state,
                               const std::shared_ptr<OrderUpdateSender>& order_update_tx, Exchange exchange) {
  if (!local_state) return lx_core::err(fail("LocalTrader must pass 'local_state'"));
  return run_fill_pass(symbol, *local_state, order_update_tx, exchange);
}

Res<Unit> LocalTrader::process_order_update(UnifiedOrderUpdate update, std::optional<LocalTraderState> local_state,
                                            const std::shared_ptr<OrderUpdateSender>& order_update_tx) {
  if (!local_state) return lx_core::err(fail("LocalTrader must pass in LocalTraderState"));
  auto verified = common::verify_order_update_now(update);
  if (!verified) return verified;
  const auto pool = local_state->order_pools.find(update.symbol);
  if (pool == local_state->order_pools.end())
    return lx_core::err(fail("[Runtime: OrderExecution] Failed to retrieve order pool due to unrecognized symbol"));
  if (!order_update_tx) return lx_core::err(fail("LocalTrader's handle_order_execution must have order_update_tx"));
  const CurrencyPair symbol = update.symbol;
  const Exchange exchange = update.exchange;
  return apply_order_update(std::move(update), symbol, *local_state, pool->second, order_update_tx, nullptr, exchange);
}

Task<Unit> LocalTrader::handle_order_update(UnifiedOrderUpdate update, OrderUpdateContext ctx) {
  auto res = process_order_update(std::move(update), ctx.local_state,
                                  ctx.order_update_tx ? *ctx.order_update_tx : std::shared_ptr<OrderUpdateSender>());
  co_return res;
}

Task<Unit> LocalTrader::handle_order_execution(CurrencyPair symbol, std::optional<LocalTraderState> local_state,
                                               std::optional<std::shared_ptr<OrderUpdateSender>> order_update_tx,
                                               Exchange exchange) {
  auto res = execute(symbol, local_state, order_update_tx ? *order_update_tx : std::shared_ptr<OrderUpdateSender>(),
                     exchange);
  co_return res;
}

Task<Unit> LocalTrader::update(Exchange exchange, CandleData data, CurrencyPair symbol) {
  auto res = update_now(exchange, std::move(data), symbol);
  co_return res;
}

Res<Unit> LocalTrader::update_now(Exchange exchange, const CandleData& data, const CurrencyPair& symbol) {
  auto market = market_of(exchange, symbol);
  if (!market) return lx_core::err(std::move(market).error());
  return after_update((*market)->assign_update(data), exchange, symbol, *market);
}

Res<Unit> LocalTrader::after_update(Res<Unit>&& stored, Exchange exchange, const CurrencyPair& symbol,
                                    const MarketData* market) {
  if (!stored) return common::update_outcome(std::move(stored));
  // The records of the pairs never move: the same record is the same pair.
  if (last_tables_ && last_tables_->second.market == market) {
    const PairTables& tables = last_tables_->second;
    // Nothing waits (the usual candle): the pass reduces to its checks, its
    // log lines and the clean-up.
    if (tables.pool->empty() && tables.stops->empty() && (!tables.book || tables.book->in_sync(*tables.pool, *tables.stops)) &&
        !state_.available_balances.empty()) {
      // With a single interval no coarser candle ever asks what the finer
      // ones showed.
      if (tables.book && several_intervals_.contains(symbol) && market->candle)
        note_quiet_candle(*tables.book, *tables.market);
      quiet_pass(stop_orders_, order_pools_, tables.book, tables.marketable);
      return Unit{};
    }
    auto local = local_states();
    return run_fill_pass(symbol, local, order_update_tx_, exchange, tables);
  }
  auto local = local_states();
  const Located at = locate(exchange, symbol);
  if (at.further) {
    last_tables_.emplace(symbol, *at.further);
  } else {
    auto tables = find_tables(symbol, local, order_update_tx_ != nullptr);
    if (!tables) return lx_core::err(std::move(tables).error());
    last_tables_.emplace(symbol, *tables);
  }
  last_any_market_ = !pair_markets_.contains(symbol);
  last_one_market_ = !markets_.contains(symbol);
  last_market_ = exchange;
  return run_fill_pass(symbol, local, order_update_tx_, exchange, last_tables_->second);
}

Res<const LocalTrader::Feed*> LocalTrader::feed_of(Exchange exchange, const CurrencyPair& symbol) {
  for (const Feed& feed : feeds_)
    if (feed.exchange == exchange && feed.symbol == symbol) return &feed;
  // Refused as update_fields refuses the pair's candles.
  if (auto market = market_of(exchange, symbol); !market) return lx_core::err(std::move(market).error());
  Feed feed;
  feed.symbol = symbol;
  feed.exchange = exchange;
  feed.several = several_intervals_.contains(symbol);
  const Located at = locate(exchange, symbol);
  if (at.further) {
    feed.tables = *at.further;
  } else {
    auto local = local_states();
    auto tables = find_tables(symbol, local, order_update_tx_ != nullptr);
    if (!tables) return lx_core::err(std::move(tables).error());
    feed.tables = *tables;
  }
  return &feeds_.emplace_back(std::move(feed));
}

Res<Unit> LocalTrader::after_feed(Res<Unit>&& stored, const Feed& feed) {
  if (!stored) return common::update_outcome(std::move(stored));
  const PairTables& tables = feed.tables;
  // As after_update's pass over the pair updated last: nothing waits (the
  // usual candle), and the pass reduces to its checks, its log lines and the
  // clean-up; with a single interval no coarser candle ever asks what the
  // finer ones showed.
  if (tables.pool->empty() && tables.stops->empty() && (!tables.book || tables.book->in_sync(*tables.pool, *tables.stops)) &&
      !state_.available_balances.empty()) {
    if (tables.book && feed.several && tables.market->candle) note_quiet_candle(*tables.book, *tables.market);
    quiet_pass(stop_orders_, order_pools_, tables.book, tables.marketable);
    return Unit{};
  }
  auto local = local_states();
  return run_fill_pass(feed.symbol, local, order_update_tx_, feed.exchange, tables);
}

}  // namespace orvane::trader::local_trader
