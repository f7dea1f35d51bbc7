#pragma once
// How the exchange trader learns the end of an order it cancelled (internal):
// what the cancel answer says of it, the end reported from it, and the
// asking of the exchange where the answer does not say what filled.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "orvane/trader/exchange/exchange_shared.hpp"

namespace orvane::trader::exchange_trader {

// What a market's cancel answer says of the order, where it says it: its
// status, filled quantity and the fills' average price. BinanceLinear
// answers with the cancelled order ("status", "executedQty", "cumQuote"; the
// average is "avgPrice" where present and not 0, else cumQuote over
// executedQty), read under the exchange's keys or the client record's
// ("executed_qty", "cum_quote"); the other markets (Bybit, OKX, Bitget,
// Zoomex) answer with its identifiers only, and an answer that does not read
// says nothing.
struct CancelAnswer {
  entities::OrderStatus status = entities::OrderStatus::Cancelled;
  double filled = 0.0;
  std::optional<double> average_price;
};
std::optional<CancelAnswer> cancel_answer(Exchange exchange, const boost::json::value& orig);

// A confirmed cancellation: the order leaves the active orders at once; its
// end is reported once the exchange's final fill is known, without holding
// up the caller. An answer that says what filled (BinanceLinear's) is that
// record: its end is admitted at once.
boost::asio::awaitable<void> end_cancelled(const Handles& h, const BroadcastReceiver<lx_core::Unit>& stop_rx,
                                           Exchange exchange, std::string id, const std::string& exchange_id,
                                           const OrderResponse& answer);

// An order placed with the client order id of an earlier order that is
// over (OrderReports::claim answered true), before it is sent: the earlier
// order's entries left in the active orders go.
boost::asio::awaitable<void> start_afresh(const Handles& h, const OrderKey& key);
// Its placement's outcome: once the exchange took it (or may have), an end
// of the earlier order not confirmed yet is asked for no more (the exchange
// now answers for the id with the new order): the end told stands but for
// what the exchange still pushes of that order by its own id (a larger fill
// corrects it), and the kept-orders file lets go of it. A refused one
// gives the id back to the earlier order (OrderReports::placed_again).
boost::asio::awaitable<void> placed_again(const Handles& h, const OrderKey& key, bool refused);

}  // namespace orvane::trader::exchange_trader
