#pragma once
// The exchange trader's refresh (internal): the take-over of the account's
// open orders, the questions about orders whose placement outcome is
// unknown, and the asking of every order the trader follows, so that no
// event the streams missed stays unreported.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "orvane/trader/exchange/exchange_shared.hpp"

namespace orvane::trader::exchange_trader {

// One refresh of the tracked orders after a stream reconnection.
boost::asio::awaitable<void> refresh_pass(const Handles& h);
// Asks again for what refresh passes could not ask about (their order
// queries or open-order lists failed), once: what the exchange answers is
// told as the pass would have told it (h.refresh_retries).
boost::asio::awaitable<void> retry_refresh(const Handles& h);
// Once per run and market with an order stream: the account's open orders
// of the run's pairs that the trader does not know are taken over (part of
// a refresh pass).
boost::asio::awaitable<void> take_over_open_orders(const Handles& h);

// Asks for each order taken over as listed whose record could not be read,
// until the exchange answers (the ticker's).
boost::asio::awaitable<void> ask_taken_over(const Handles& h);

// Whether a market with an order stream still has open orders to take
// over (its list could not be read yet) and no take-over is under way: the
// ticks try again.
boost::asio::awaitable<bool> take_over_pending(const Handles& h);

// A cancel whose outcome is unknown (its answer was lost) or that the
// exchange refused as too late (the order has ended): the order is asked
// for at the next tick (and by every refresh pass) until the exchange
// answers, and its end and any fill are reported once. False when the
// trader does not follow the order or its end was reported already.
boost::asio::awaitable<bool> question_order(const Handles& h, Exchange exchange, const std::string& id,
                                            const std::string& exchange_id);
// Asks the exchange for each order questioned so.
boost::asio::awaitable<void> ask_questions(const Handles& h);

// Asks the exchange for every order whose placement outcome is unknown and
// makes the found ones tracked orders.
boost::asio::awaitable<void> resolve_unknown_orders(const Handles& h);

// An order whose placement was answered after a refresh pass began: asked
// for as a refresh pass would, until the exchange answers (see
// order_refresh_pass.cpp).
boost::asio::awaitable<void> ask_late_placement(Handles h, OrderKey order);

// An active order that the trader does not follow (it was placed before it
// could be), as far as the record tells.
TrackedOrder listed_order(const ActiveOrder& o);

}  // namespace orvane::trader::exchange_trader
