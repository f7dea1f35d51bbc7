#pragma once
// The order operations every engine shares, written once against the
// engine's StatefulStrategy interface and its trader's StatefulTrader
// interface. An engine's own operations hand themselves and their arguments
// to these.
//
// The primitives (market_order, limit_order, stop_order) check the order,
// build the unified request(s) its market needs and place them through the
// trader; open, order, cancel and close choose among the engine's own
// primitives and record what the order leaves behind.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvane/strategy/order_params.hpp"
#include "orvane/strategy/strategy.hpp"

namespace orvane::trader::local_trader {
class LocalTrader;
}

namespace orvane::strategy::common {

// A price as written into extra order parameters: the shortest decimal text
// that reads back as the same double, plain notation, whole numbers without a
// fractional part ("100", "0.1", "0.0000001", "NaN", "inf", "-inf").
std::string price_text(double price);

// The refusal of get_symbol_info by an engine that does not offer it:
// `refusal` ("symbol info inaccessible during live trade"), the pair and
// market asked for, and where it is answered.
lx_core::Error symbol_info_refused(std::string_view refusal, entities::Exchange exchange,
                                   const entities::CurrencyPair& symbol);

// The last close the engine's trader holds for `symbol` (local trader only).
// Fails for a pair the trader does not trade, and for one without a candle
// yet: no order is placed at a made-up price.
lx_core::Res<double> local_market_price(orvane::trader::StatefulTrader& trader, const entities::CurrencyPair& symbol);

// The price a live run places a stop order without a limit at: the last
// close of `symbol` on `exchange` in the exchange trader's live state. Fails
// as an order on a market without keys does (no state for it); with "No
// market price for <pair> on <market>: no candle topic feeds <market>
// (candle topics feed BinanceLinear, ...)" for a market whose candles no
// candle topic brings (candle_fed_markets); with "...: no candle topic of
// the run feeds <pair> (the run's candle topics feed <pairs>); ..." for a pair
// none of the run's candle topics brings; and with "...: no candle received
// yet" before the pair's first candle.
lx_core::Res<double> live_market_price(const orvane::trader::LiveStateMap& states, entities::Exchange exchange,
                                       const entities::CurrencyPair& symbol);

// Why a live run refuses every stop order on `exchange` before sending
// anything ("GateIoSpot takes no stop orders: <why>"); none where the market
// takes them.
std::optional<lx_core::Error> stop_orders_refused(entities::Exchange exchange);

// The unified requests an order primitive places for `params` (with no
// take-profit or stop-loss), `price` standing for the market's price: what
// `order` sends in a live run, without a trader. Fails as the primitives do, on an order
// its market does not take ("Limit orders are not supported on GateIoLinear").
lx_core::Res<std::vector<entities::OrderRequest>> order_requests(const OrderParams& params, double price);

Task<OrderResponse> market_order(StatefulStrategy& engine, OrderParams params, std::optional<double> take_profit,
                                 std::optional<double> stop_loss);
Task<OrderResponse> limit_order(StatefulStrategy& engine, OrderParams params, std::optional<double> take_profit,
                                std::optional<double> stop_loss);
Task<OrderResponse> stop_order(StatefulStrategy& engine, OrderParams params);

// A stop order when `stop` is given, else a market order without `limit`,
// else a limit order (recorded as an active order on an exchange trader
// unless reduce-only).
Task<OrderResponse> order(StatefulStrategy& engine, OrderParams params);
// The same on the engine's local trader, without waiting, as a backtest
// engine whose primitives take no take-profit or stop-loss places it.
lx_core::Res<OrderResponse> order_now(StatefulStrategy& engine, orvane::trader::local_trader::LocalTrader& trader,
                                      const OrderParams& params);

// Live and manager engines: one order carrying the take-profit and
// stop-loss; recorded as an active order on an exchange trader.
Task<OrderResponse> open(StatefulStrategy& engine, OpenArgs args);
// Backtest engine: the main order (carrying the take-profit and stop-loss,
// which the market's checks read), then a reduce-only limit take-profit and
// a reduce-only stop-loss as separate orders, their ids recorded as a pair.
// A refused main order places neither; those of a limit main order work
// from the candle after it fills (see LocalTrader::attach_legs).
Task<OrderResponse> backtest_open(StatefulStrategy& engine, OpenArgs args);

// Cancels by client order id.
Task<OrderResponse> cancel(StatefulStrategy& engine, entities::Exchange exchange, entities::CurrencyPair symbol,
                           std::string client_order_id);

// Closes (part of) a position with a reduce-only market order of the
// opposite side. On a local trader: refuses hedge mode, succeeds without an
// order when the position is flat, and after a full close clears the pair's
// waiting orders except reduce-only limit orders.
Task<Unit> close(StatefulStrategy& engine, CloseArgs args);

// The current price of a pair on a market: the last close the engine's
// trader holds for it (0.0 before the first candle of a traded pair). A live
// trader fails with the text of a market without credentials, or "No current
// price for <pair> on <market>: no candle topic of the run feeds <pair> ..."
// naming the pairs the run's candle topics feed.
Task<double> get_current_price(StatefulStrategy& engine, entities::Exchange exchange, entities::CurrencyPair symbol);

}  // namespace orvane::strategy::common
