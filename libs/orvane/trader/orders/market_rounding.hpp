#pragma once
// An order as its market takes it: the quantity cut to the market's step and
// every price moved to the market's tick. The live run sends its orders so
// and a backtest fills its orders at these same prices, so the two rules
// cannot drift apart: both traders round through these functions.
//
// Steps and ticks are the market's decimals (the symbol information's
// quantity and price precisions); the cuts work on the decimal digits of a
// double (lx_core/precision/precision.hpp), never on its binary fraction.

#include <cstdint>
#include <optional>

#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/domain/exchanges/entities/order.hpp"
#include "lx_core/domain/exchanges/entities/order_request.hpp"
#include "lx_core/domain/exchanges/entities/unified.hpp"
#include "lx_core/utils/error.hpp"

namespace orvane::trader::market_rounding {

// A quantity cut toward zero to the market's step (0.0019 at 3 decimals:
// 0.001). What rounds to nothing is the caller's to refuse.
lx_core::Res<double> quantity(double value, std::uint32_t precision);

// A limit price (an order's own, a stop-limit's limit, a take-profit's)
// moved to the market's tick in its side's favour: a buy's down and a sell's
// up, so the order never pays more, nor sells for less, than the price set.
lx_core::Res<double> limit_price(double value, lx_core::domain::exchanges::entities::OrderSide side,
                                 std::uint32_t precision);

// A trigger price (a stop's, a stop-loss's) cut toward zero to the market's
// tick: a trigger is no limit, so it has no side to favour.
lx_core::Res<double> trigger_price(double value, std::uint32_t precision);

// The prices of `order` as they are sent: its price by its side (every kind:
// a market order's price is a reference no fill is held to), a stop's trigger
// by the trigger rule, and the take-profit and stop-loss attached to it in
// its extra parameters (the keys the linear markets take them under): the
// take-profit as a limit of the side that takes it, the opposite of the
// order's, the stop-loss as a trigger. An attached price that is not a
// number is left for the market's client to refuse. Fails, leaving `order`
// as it was, when a price cannot be held at the market's decimals, or when a
// price the market reads (a limit, a trigger, an attached price) is above 0
// and rounds to 0: "the limit price 0.01 rounds to 0 at the market's 1 price
// decimals".
lx_core::Res<lx_core::Unit> round_prices(lx_core::domain::exchanges::entities::OrderRequest& order,
                                         std::uint32_t precision);

// Everything `market` refuses before an order is sent, checked in this
// order, each refusal in the words the strategy gets:
//  - an order kind the market does not take;
//  - a post-only order without a limit price ("The post-only order for
//    BTC/USDT on bybit_linear was not sent: it has no limit price, ...");
//  - a take-profit or stop-loss on an entry where it takes none
//    (lx_exchanges::order_kinds: "BinanceLinear takes no stop orders: ...");
//  - a client order id outside its rule (lx_exchanges::client_id_rule);
//  - a positive quantity that rounds to 0 at its step ("The quantity is
//    invalid: 0.0001 BTC/USDT on bybit_linear rounds to 0 at the market's 3
//    decimals");
//  - the prices round_prices refuses ("The price is invalid for BTC/USDT on
//    bybit_linear: ...").
// Passed, the order leaves with its quantity cut to the step and its prices
// rounded as round_prices rounds them.
//
// Then, at those prices, what the exchange refuses as placed against the
// market, where `last_price` (the pair's last close) is known:
//  - a stop whose trigger the last price has passed in its direction ("The
//    stop order for BTC/USDT on bybit_linear would trigger immediately: it
//    fires when the price rises to 80 (Direction.Up), and the last price 100
//    is at or above it");
//  - an entry whose take-profit or stop-loss is on the wrong side of its
//    entry price (a limit's own price, a market order's the last price):
//    "The take-profit of the order for BTC/USDT on bybit_linear is on the
//    wrong side: a buy entered at 100 takes its profit above 100, not at 90".
// The live run checks every order so before sending it, at the exchange's
// price; a backtest at its last close. A backtest thus refuses what the
// market refuses, in the same words.
//
// `market_price_set_apart`: the caller sets the price of a market or
// stop-market order anew once it passed (a backtest fills it at the
// market's price), so such a price the decimals surely hold may be left
// unrounded; one they might not hold is checked as ever.
lx_core::Res<lx_core::Unit> check_order(lx_core::domain::exchanges::entities::Exchange market,
                                        const lx_core::domain::exchanges::entities::UnifiedSymbolInfo& info,
                                        lx_core::domain::exchanges::entities::OrderRequest& order,
                                        std::optional<double> last_price, bool market_price_set_apart = false);

// The cuts of check_order alone, for an order the market has already taken
// as part of another (the take-profit and stop-loss placed with an entry):
// its quantity to the step and its prices by round_prices, refused in
// check_order's words when they cannot be held.
lx_core::Res<lx_core::Unit> cut_order(lx_core::domain::exchanges::entities::Exchange market,
                                      const lx_core::domain::exchanges::entities::UnifiedSymbolInfo& info,
                                      lx_core::domain::exchanges::entities::OrderRequest& order);

}  // namespace orvane::trader::market_rounding
