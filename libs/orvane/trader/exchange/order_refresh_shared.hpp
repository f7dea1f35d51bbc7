#pragma once
// What the stages of the exchange trader's refresh share (internal): the
// orders a pass asks for and their asking, the updates made of the
// exchange's listings and answers, and the telling of an open order's
// creation. The stages: order_refresh_unknown (placements of unknown
// outcome), order_refresh_ask (every order followed), order_refresh_take_over
// (the account's open orders), order_refresh_questions (after cancels) and
// order_refresh_pass (the pass itself).

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvane/trader/exchange/exchange_shared.hpp"
#include "orvane/trader/exchange/order_refresh.hpp"

namespace orvane::trader::exchange_trader::refresh {

// The names the stages' sources share (each is `using namespace refresh`).
namespace asio = boost::asio;
using entities::OrderStatus;
using entities::OrderType;
using Kind = entities::OrderType::Kind;
using lx_core::domain::exchanges::UnifiedRestClientError;

// An order the refresh asks for.
struct Asked {
  std::string client_order_id;
  Exchange exchange;
  CurrencyPair symbol;
  bool listed = false;  // among the active orders
};

// An order of the open-order list as an update stamped now (the list gives
// no creation time): nothing filled as far as the list tells, its kind
// `fallback` where the list names none.
entities::UnifiedOrderUpdate listed_update(const entities::UnifiedGetOrder& o, const CurrencyPair& symbol,
                                           Exchange exchange, entities::OrderSide side, entities::OrderType fallback);

// An open order of the list as an update: open, nothing filled as far as the
// list tells.
entities::UnifiedOrderUpdate open_order_update(const entities::UnifiedGetOrder& o, const ActiveOrder& kept);

// The creation of an order the exchange says is open, as the stream reports
// a new order of its kind: nothing filled and its whole size left, at the
// order's own price; a stop order not triggered yet rests as Untriggered.
entities::UnifiedOrderUpdate creation_of(const entities::UnifiedOrderUpdate& found, const TrackedOrder& order);

// The creation still to be told of an order the exchange says is open: one
// the trader follows of which nothing was reported (its pushes came before
// the stream could take them).
std::optional<entities::UnifiedOrderUpdate> untold_creation(const Handles& h,
                                                            const entities::UnifiedOrderUpdate& found);

// Reports the creation, unless something of its order was reported
// meanwhile; the status it went out with.
boost::asio::awaitable<std::optional<entities::OrderStatus>> tell_creation(const Handles& h,
                                                                           entities::UnifiedOrderUpdate creation);

// The end of a failure of the refresh's order queries on `market`.
void refresh_answered(Exchange market, const std::string& orders);

// Every active order whose placement outcome is known, then every other
// order the trader follows, once each.
boost::asio::awaitable<std::vector<Asked>> orders_to_ask(const Handles& h);

// What a round of order questions left: the orders settled (the exchange
// answered, or they are asked for no more) and those whose question failed
// in a way worth asking again (no answer came; not "no such order", nor a
// market without an order query).
struct Outcome {
  std::vector<OrderKey> settled;
  std::vector<OrderKey> again;
};

// Asks the exchange for each of `orders` on its own market, holding no lock
// while it waits. An order that has ended, or that the exchange refused or
// put out of effect (Rejected, Deactivated), is dropped; an active order
// still open with less left than the trader knows has its remaining size
// set, as a push would. Either answer goes out once on the order-update
// channel, so the strategy learns of an end or a fill whose event was
// missed; an answer with nothing new, or one a push has reported
// meanwhile, goes out not at all. An open order the trader follows of which
// nothing was reported has its creation go out first. Answers how many of
// the orders the exchange answered for. A failed question is warned, or
// handed to `failed`; `outcome` (when given) sorts the orders asked.
boost::asio::awaitable<std::size_t> ask_orders(const Handles& h, const std::vector<Asked>& orders,
                                               lx_core::domain::exchanges::UnifiedRestClientError* failed = nullptr,
                                               Outcome* outcome = nullptr);

// The exchange's closing orders among the active orders that its open
// orders no longer list (they fired or ended while the stream was down)
// leave the active orders; a list that could not be read is noted to be
// read again (RefreshRetries), warned of once as the market's listing
// begins to fail and once as it reads again.
boost::asio::awaitable<void> drop_ended_closing_orders(const Handles& h);


// An order an earlier run kept for this one (it had not seen it end), found
// open by its order query: this run follows it from now on as one it took
// over, its creation told unless it was; it stays in the kept-orders file
// until its end has reached the strategy.
boost::asio::awaitable<void> follow_carried(const Handles& h, const CurrencyPair& pair,
                                            entities::UnifiedOrderUpdate record);

}  // namespace orvane::trader::exchange_trader::refresh
