#pragma once
// The execution pass of a backtest: what the candle a pair's market holds
// does to the pair's waiting orders there. It fires the stops the candle
// reached, fills the orders it reached, and reports each on the order-update
// channel, in the order the orders were placed.
//
// What a candle may fill follows the rules of fill_rules: an order meets the
// prices of the candles that began at or after its placement, each price
// once (a moment's candles test it finest first). A limit order meets its
// limit or better: one placed at or through the last price takes the next
// candle's open when that is within its limit, then rests; a stop fires when
// a candle's range reaches its trigger and a stop-market fills at the
// trigger, or at the open of a candle that opened past it.

#include <memory>
#include <set>
#include <string>

#include "lx_core/log/log.hpp"
#include "lx_core/utils/error.hpp"
#include "orvane/trader/local/local_names.hpp"
#include "orvane/trader/orders/mod.hpp"
#include "orvane/trader/local/order_booking.hpp"

namespace orvane::trader::local_trader {

// One pass over `symbol`'s `tables` (its first market's when none are
// given), reporting on `tx` as orders of `exchange`.
lx_core::Res<lx_core::Unit> run_fill_pass(const CurrencyPair& symbol, LocalTraderState& local,
                                          const std::shared_ptr<OrderUpdateSender>& tx, Exchange exchange,
                                          const PairTables& tables);
lx_core::Res<lx_core::Unit> run_fill_pass(const CurrencyPair& symbol, LocalTraderState& local,
                                          const std::shared_ptr<OrderUpdateSender>& tx, Exchange exchange);

// What an execution pass over a pair with an empty pool and stop table
// does: it writes the log lines of a full pass and forgets the fills listed
// since the last clean-up and the marketable orders (none of them can still
// be in the empty pool). The usual candle of a backtest comes this way.
void log_quiet_pass(const StopOrders& stops, const OrderPools& pools);
// Records the market's candle among those that met the pair's orders, though
// none waited: a coarser candle closing later tells from them which of its
// prices came in minutes no finer candle showed (fill_rules::TestedCandles),
// whenever its orders were placed.
void note_quiet_candle(PairBook& book, MarketData& market);
inline void quiet_pass(const StopOrders& stops, const OrderPools& pools, PairBook* book,
                       std::set<std::string>* marketable) {
  if (marketable && !marketable->empty()) marketable->clear();
  if (lx_core::log::enabled(lx_core::log::Level::Debug, kTarget)) log_quiet_pass(stops, pools);
  if (book) {
    book->swept_at = fills_without_book();
    book->filled_count = 0;
  }
}

}  // namespace orvane::trader::local_trader
