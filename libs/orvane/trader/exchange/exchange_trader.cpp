// The exchange trader's calls: the placement and cancel of orders, the
// queries of orders, positions and balances, and the handling of order
// events. Its construction is in exchange_trader_make.cpp, its active-order
// tasks in exchange_trader_ticks.cpp; what it has reported of each order is
// in order_reports.cpp, its failures that span orders in order_faults.cpp, a
// run's stop and restart of its streams in order_streams.cpp.

#include "orvane/trader/exchange/exchange_trader.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "lx_core/domain/exchanges/common/error.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/fmt/number.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/utils/time.hpp"
#include "lx_exchanges/client.hpp"
#include "lx_exchanges/client_id_rules.hpp"
#include "lx_exchanges/common/signing.hpp"
#include "lx_exchanges/factory/venues.hpp"
#include "orvane/trader/orders/common.hpp"
#include "orvane/trader/exchange/exchange_shared.hpp"
#include "orvane/trader/orders/market_rounding.hpp"
#include "orvane/trader/exchange/order_end.hpp"
#include "orvane/trader/exchange/order_refresh.hpp"

namespace orvane::trader::exchange_trader {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using entities::OrderStatus;
using entities::OrderType;
using lx_core::Unit;
using Kind = entities::OrderType::Kind;
using lx_exchanges::client::venue_name;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTarget = "orvane::trader::exchange_trader";
constexpr const char* kUtilsTarget = "orvane::utils";

template <class T>
lx_core::Res<T> failure(std::string text) {
  return lx_core::fail(std::move(text));
}

// "order query for BTC/USDT on bybit_linear": a request (`what`), its pair
// when it has one, and its market.
std::string request_subject(std::string_view what, Exchange exchange, const CurrencyPair* pair) {
  std::string text(what);
  if (pair != nullptr) text += " for " + pair->to_string();
  text += " on ";
  text += entities::to_string(exchange);
  return text;
}


}  // namespace

bool lacks_operation(const lx_core::Error& e) {
  if (e.downcast<lx_core::domain::exchanges::common::ExchangeError>() != nullptr) return false;
  const std::string& m = e.message();
  return m.rfind("not yet implemented", 0) == 0 || m.rfind("not implemented", 0) == 0 ||
         m.find(" has yet to implement ") != std::string::npos;
}

lx_core::Error request_error(Exchange exchange, std::string_view what, const CurrencyPair* pair,
                             const lx_core::domain::exchanges::UnifiedRestClientError& e, bool checked_before_sending) {
  using lx_core::domain::exchanges::common::ExchangeError;
  using lx_core::domain::exchanges::common::ExchangeErrorKind;
  const std::string subject = request_subject(what, exchange, pair);
  const lx_core::Error* inner = e.exchange_error();
  const auto* stated = inner != nullptr ? inner->downcast<ExchangeError>() : nullptr;
  const auto with_code = [&](std::string text) {
    if (stated->code) text += " (code " + std::to_string(*stated->code) + ")";
    return text;
  };
  // A request held back by a pause the exchange asked for never left: its
  // text says so once, with the pause's own words.
  if (stated != nullptr && stated->held_back) {
    std::string_view words = stated->message;
    if (words.starts_with(ExchangeError::kHeldBackPrefix)) words.remove_prefix(ExchangeError::kHeldBackPrefix.size());
    return lx_core::Error(with_code("The " + subject + " was not sent: " + std::string(words)));
  }
  if (stated != nullptr && !stated->outcome_unknown && !stated->error_type.is(ExchangeErrorKind::Send) &&
      !stated->error_type.is(ExchangeErrorKind::ParsingError) && (!stated->message.empty() || stated->code)) {
    const std::string text = with_code(std::string(venue_name(exchange)) + " refused the " + subject + ": " +
                                       (stated->message.empty() ? std::string("no reason given") : stated->message));
    return lx_core::Error(text + " | " + e.to_string());
  }
  if (inner != nullptr && stated == nullptr) {
    if (lacks_operation(*inner)) {
      // "not implemented: Bybit copy trade does not have order book" keeps its reason.
      const std::string& m = inner->message();
      const auto reason = m.find(": ");
      return lx_core::Error("The " + subject + " is not available in this engine" +
                            (reason == std::string::npos ? std::string() : " (" + m.substr(reason + 2) + ")"));
    }
    if (checked_before_sending) return lx_core::Error("The " + subject + " was not sent: " + inner->message());
    return lx_core::Error("The " + subject + " failed: " + inner->message());
  }
  return lx_core::Error("The " + subject + " failed: " + e.to_string());
}

std::int64_t now_ms() { return static_cast<std::int64_t>(lx_core::utils::time::get_current_milliseconds()); }

std::string market_text(Exchange e) { return std::string(entities::to_string(e)); }

// The client of a market, or null.
asio::awaitable<RestClient> client_of(const RestClients& rest, Exchange exchange) {
  auto g = co_await rest->read();
  const auto it = g->find(exchange);
  co_return it == g->end() ? RestClient{} : it->second;
}

using lx_core::domain::exchanges::UnifiedRestClientError;
using lx_core::domain::exchanges::common::ExchangeError;
using lx_core::domain::exchanges::common::ExchangeErrorKind;

using lx_core::domain::exchanges::UnifiedRestClientError;
using lx_core::domain::exchanges::common::ExchangeError;
using lx_core::domain::exchanges::common::ExchangeErrorKind;

bool says_missing(const UnifiedRestClientError& e) {
  const lx_core::Error* error = e.exchange_error();
  if (error == nullptr) return false;
  if (const auto* exchange = error->downcast<ExchangeError>())
    return exchange->error_type.is(ExchangeErrorKind::OrderNotFound);
  return error->message() == "Order does not exist";
}

bool no_order_query(const UnifiedRestClientError& e) {
  const lx_core::Error* error = e.exchange_error();
  return error != nullptr && error->downcast<ExchangeError>() == nullptr && !says_missing(e);
}

// --------------------------------------------------------------- orders

namespace {

// The broker code sent to Bybit as "Referer". None is built in.
constexpr std::string_view kBuiltInBrokerCode = "";

bool takes_broker_code(Exchange e) noexcept {
  switch (e) {
    case Exchange::BybitSpot:
    case Exchange::BybitLinear:
    case Exchange::BybitOption:
    case Exchange::BybitCopyTrade:
    case Exchange::BybitInverse:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string no_client_text(Exchange exchange) {
  return "No REST client for " + market_text(exchange) + ": the exchange-keys file has no credentials for it";
}

std::string missing_symbol_info_text(Exchange exchange, const CurrencyPair& pair, bool has_client) {
  const std::string market = market_text(exchange);
  return "failed to find symbol info for " + pair.to_string() + " on " + market + ": " +
         (has_client ? "the market's symbol information does not list the pair"
                     : "the exchange-keys file has no credentials for " + market +
                           ", so the market's symbol information was never read");
}

namespace {

// Whether the exchange may have created the order although the placement
// failed: the request may have reached it and no refusal came back, or its
// answer was read but could not be passed on.
bool outcome_unknown(const lx_core::domain::exchanges::UnifiedRestClientError& e) {
  const lx_core::Error* error = e.exchange_error();
  return error == nullptr || lx_core::domain::exchanges::common::outcome_unknown(*error);
}

// The order as the trader follows it, from the request as sent.
TrackedOrder tracked_order(Exchange exchange, const entities::OrderRequest& order, std::int64_t placed_ms) {
  TrackedOrder t;
  t.client_order_id = order.client_order_id ? order.client_order_id->str() : std::string();
  t.exchange = exchange;
  t.symbol = order.currency_pair;
  t.order_type = order.order_type;
  t.side = order.side;
  t.time_in_force = order.time_in_force;
  t.size = order.quantity;
  t.price = order.price;
  t.reduce_only = order.reduce_only;
  t.hedge_mode = order.hedge_mode;
  t.placed_ms = placed_ms;
  return t;
}

// The codes by which an exchange refuses a cancel because the order is open
// no more: Bybit's "order not exists or too late to cancel", Binance's
// "Unknown order sent." (its answer to a cancel of an order that has ended).
constexpr std::array<std::pair<Exchange, std::int64_t>, 4> kEndedOrderCancelCodes{{
    {Exchange::BybitLinear, 110001},
    {Exchange::BinanceLinear, -2011},
    {Exchange::BinanceInverse, -2011},
    {Exchange::BinanceSpot, -2011},
}};

// The exchange's refusal of a cancel because the order has ended.
bool too_late_to_cancel(Exchange exchange, const lx_core::domain::exchanges::UnifiedRestClientError& e) {
  const lx_core::Error* error = e.exchange_error();
  const auto* stated = error != nullptr ? error->downcast<ExchangeError>() : nullptr;
  if (stated == nullptr) return false;
  if (stated->code)
    for (const auto& [market, code] : kEndedOrderCancelCodes)
      if (market == exchange && code == *stated->code) return true;
  return stated->message.find("too late to cancel") != std::string::npos ||
         stated->message.find("not exist") != std::string::npos;
}

// Whether the active orders hold an open order of `key` (one whose
// placement's outcome is known).
asio::awaitable<bool> held_open(const Handles& h, const OrderKey& key) {
  auto g = co_await h.active_orders->read();
  co_return std::any_of(g->begin(), g->end(), [&](const ActiveOrder& o) { return !o.state_unknown && is_order(o, key); });
}

// Keeps an order whose placement outcome is unknown, to be asked for, and
// answers the placement's failure naming it.
Task<OrderResponse> keep_unknown_order(const Handles& h, ActiveOrder kept,
                                       const lx_core::domain::exchanges::UnifiedRestClientError& error) {
  const std::string id = kept.client_order_id;
  const std::string market = market_text(kept.exchange);
  kept.state_unknown = true;
  {
    auto g = co_await h.active_orders->write();
    g->push_back(std::move(kept));
  }
  // The placement's failure tells the strategy as much.
  LX_DEBUG(kTarget, "[PLACE_ORDER] Outcome of order " + id + " on " + market +
                        " is unknown; it is asked for by its client order id");
  co_return failure<OrderResponse>("Outcome of order " + id + " on " + market + " is unknown: " + error.to_string() +
                                   ". The order may exist on the exchange: the trader asks for it by its client order "
                                   "id and reports it as an order update once found");
}

// A placement that failed: the strategy gets the failure, the log keeps it
// at debug level only. A refused placement placed no order: it leaves the
// kept-orders store and fails in the exchange's words. One whose answer was
// lost is followed as an order of unknown state, unless an open order holds
// its id (the exchange refuses the placement as a duplicate, and the open
// order stays as it is, followed as before).
Task<OrderResponse> placement_failed(const Handles& h, const CurrencyPair& pair,
                                     const lx_core::domain::exchanges::UnifiedRestClientError& error,
                                     const ActiveOrder& kept, TrackedOrder followed, bool again, bool kept_here) {
  const Exchange exchange = kept.exchange;
  LX_DEBUG(kUtilsTarget, error.to_string());
  const bool unknown = outcome_unknown(error);
  if (kept_here && !unknown) h.kept_orders->settle(exchange, kept.client_order_id);
  if (!unknown) co_return lx_core::Err<lx_core::Error>{request_error(exchange, "order", &pair, error, true)};
  if (!again && co_await held_open(h, key_of(followed))) {
    if (kept_here) h.kept_orders->settle(exchange, kept.client_order_id);
    co_return failure<OrderResponse>("Order " + kept.client_order_id + " on " + market_text(exchange) +
                                     " was not placed: its answer was lost (" + error.to_string() +
                                     "), and an open order holds that client order id, so the exchange refuses "
                                     "it as a duplicate; the open order stays as it is");
  }
  h.reports->track(std::move(followed));
  co_return co_await keep_unknown_order(h, kept, error);
}

// What the trader knows of a pair it is to place an order of: the bot id
// its client order ids are made with and its symbol information.
struct Listing {
  boost::uuids::uuid bot_id{};
  entities::UnifiedSymbolInfo info;
};

// The pair's listing on the market; nothing when the market does not list
// it, a failure when the trader has no such market.
Task<std::optional<Listing>> listing_of(const Handles& h, Exchange exchange, const CurrencyPair& pair) {
  auto g = co_await h.state->read();
  const auto st = g->find(exchange);
  if (st == g->end()) co_return failure<std::optional<Listing>>(no_client_text(exchange));
  const auto in = st->second.symbol_info->find(pair);
  if (in == st->second.symbol_info->end()) co_return std::optional<Listing>();
  co_return std::optional<Listing>(Listing{st->second.bot_id, in->second});
}

// The request as it is sent: a client order id of the trader's when it has
// none, and the exchange's parameters alone.
void complete_request(entities::OrderRequest& order, Exchange exchange, const boost::uuids::uuid& bot_id) {
  if (!order.client_order_id) order.client_order_id = entities::ClientOrderId::construct(bot_id, exchange);
  if (!order.extra_params) order.extra_params.emplace();
  // The price a backtest fills a market order at: no exchange takes it.
  order.extra_params->erase("market_price");
  if (auto referer = broker_referer(exchange, std::getenv("ORVANE_BROKER_CODE"), kBuiltInBrokerCode))
    (*order.extra_params)["Referer"] = *referer;
}

// The order as the active orders hold it once placed. A stop market order
// waiting for its trigger is at its trigger's price.
ActiveOrder active_order_of(Exchange exchange, const entities::OrderRequest& order) {
  const double kept_price =
      order.order_type.has_trigger() && !(order.price > 0.0) ? order.order_type.trigger_price() : order.price;
  return ActiveOrder::new_(order.currency_pair, exchange, order.side, order.quantity, kept_price, std::nullopt,
                           std::nullopt, order.reduce_only, order.client_order_id->str(), "");
}

}  // namespace

std::optional<std::string> broker_referer(Exchange exchange, const char* env_value, std::string_view built_in) {
  if (env_value != nullptr || built_in.empty() || !takes_broker_code(exchange)) return std::nullopt;
  return std::string(built_in);
}

Task<OrderResponse> ExchangeTrader::place_order(Exchange exchange, entities::OrderRequest order) {
  const bool stop = order.order_type.has_trigger();
  LX_CO_TRY(const std::optional<Listing> listing, co_await listing_of(inner_->h, exchange, order.currency_pair));
  auto client = co_await client_of(inner_->h.rest, exchange);
  if (!listing)
    co_return failure<OrderResponse>(missing_symbol_info_text(exchange, order.currency_pair, client != nullptr));
  // What the market refuses never leaves; a backtest refuses the same orders
  // and fills at these same prices. The market's price is the exchange's to
  // know: the last candle close is up to a candle old, and a trigger or a
  // market entry's legs judged against it would refuse orders the exchange
  // takes. Only what the order itself shows is checked here (a limit entry's
  // take-profit and stop-loss against its price).
  if (auto checked = market_rounding::check_order(exchange, listing->info, order, std::nullopt); !checked)
    co_return lx_core::Err<lx_core::Error>{std::move(checked).error()};
  if (!client)
    co_return failure<OrderResponse>(
        stop ? "Attempted to create order on an exchange that had no api credentials passed in"
             : "Attempted to place order on exchange that had no api credentials passed in by exchange-keys.json");

  complete_request(order, exchange, listing->bot_id);
  const ActiveOrder kept = active_order_of(exchange, order);
  TrackedOrder followed = tracked_order(exchange, order, kept.created_time);
  const CurrencyPair pair = order.currency_pair;
  const bool again = inner_->h.reports->claim(key_of(followed));
  if (again) co_await start_afresh(inner_->h, key_of(followed));
  // In the kept-orders file from before it is sent, so that a process killed
  // with its answer lost leaves it to the next run (written by the store's
  // own thread: this costs the placement one short hold of its mutex).
  const bool kept_here = keep_followed(inner_->h, followed);
  const std::uint64_t passes = inner_->h.refresh_passes->load();
  auto placed = co_await client->unified_create_order(std::move(order));
  if (again) co_await placed_again(inner_->h, key_of(followed), !placed && !outcome_unknown(placed.error()));
  if (!placed) {
    // Built apart from the co_await: GCC 12 mishandles temporaries inside a
    // co_await expression.
    auto failing = placement_failed(inner_->h, pair, placed.error(), kept, std::move(followed), again, kept_here);
    co_return co_await std::move(failing);
  }
  followed.exchange_order_id = placed->exchange_order_id.str();
  if (kept_here) inner_->h.kept_orders->placed(exchange, kept.client_order_id, followed.exchange_order_id);
  OrderKey key = key_of(followed);
  inner_->h.reports->track(std::move(followed));
  // A refresh pass began while the placement was in flight (the stream
  // subscribed or reconnected): the pass may not have asked for it.
  if (inner_->h.refresh_passes->load() != passes)
    spawn_trader_task(inner_->stop_rx, ask_late_placement(inner_->h, std::move(key)));
  if (!stop && lx_core::log::enabled(lx_core::log::Level::Debug, kTarget))
    LX_DEBUG(kTarget, "[PLACE_ORDER] place order response: " + lx_core::fmt::debug_string(*placed));
  co_return std::move(placed).value();
}


Task<OrderResponse> ExchangeTrader::cancel_order(Exchange exchange, entities::CancelOrderRequest request) {
  auto client = co_await client_of(inner_->h.rest, exchange);
  if (!client)
    co_return failure<OrderResponse>(
        "Attempted to place order on exchange that had no api credentials passed in by exchange-keys.json");
  const auto* asked_client = request.order_id.client_order_id();
  const auto* asked_exchange = request.order_id.exchange_order_id();
  // An id no order of the market can have: asking would only bring the
  // exchange's refusal, or name another order.
  if (asked_client != nullptr) {
    if (auto refused = lx_exchanges::check_client_order_id(exchange, asked_client->str()); !refused)
      co_return lx_core::Err<lx_core::Error>{std::move(refused).error()};
  }
  std::string id = asked_client != nullptr ? asked_client->str() : std::string();
  std::string exchange_id = asked_exchange != nullptr ? asked_exchange->str() : std::string();
  const std::optional<CurrencyPair> pair = request.currency_pair;
  auto cancelled = co_await client->unified_cancel_order(std::move(request));
  if (!cancelled) {
    LX_DEBUG(kUtilsTarget, cancelled.error().to_string());
    // The cancel may have taken effect, or the order has ended already: the
    // exchange is asked what became of it.
    const bool unknown = outcome_unknown(cancelled.error());
    const bool questioned =
        (unknown || says_missing(cancelled.error()) || too_late_to_cancel(exchange, cancelled.error())) &&
        co_await question_order(inner_->h, exchange, id, exchange_id);
    if (unknown)
      co_return failure<OrderResponse>(
          "The outcome of the cancel of order " + (id.empty() ? exchange_id : id) + " on " + market_text(exchange) +
          " is unknown: " + cancelled.error().to_string() + ". The cancel may have taken effect" +
          (questioned ? ": the trader asks the exchange for the order at the next tick and reports its end, and any "
                        "fill, once known"
                      : ""));
    co_return lx_core::Err<lx_core::Error>{
        request_error(exchange, "cancel", pair ? &*pair : nullptr, cancelled.error())};
  }
  if (id.empty()) id = cancelled->client_order_id.str();
  if (exchange_id.empty()) exchange_id = cancelled->exchange_order_id.str();
  co_await end_cancelled(inner_->h, inner_->stop_rx, exchange, std::move(id), exchange_id, *cancelled);
  OrderResponse out{exchange, std::move(cancelled->exchange_order_id), std::move(cancelled->client_order_id),
                    boost::json::value(nullptr)};
  co_return out;
}

// --------------------------------------------------------------- queries

namespace {

std::int64_t millis_or_now(const std::optional<lx_core::utils::time::UtcDateTime>& t) {
  return t ? t->time_since_epoch().count() : now_ms();
}

entities::ExtraParams settle_usdt() { return entities::ParamMap{{"settleCoin", "USDT"}}; }

PositionData data_of(const entities::UnifiedPosition& p) { return PositionData{p.quantity, p.entry_price}; }

// One entry of the exchange's position list into the pair's position: a long
// entry gives the long side, a short entry the short side. A flat entry gives
// nothing: a hedge account lists one for a closed side beside the open one,
// which it must not hide. The position's time is its latest entry's.
void take_side(Position& out, const entities::UnifiedPosition& p) {
  using S = entities::PositionSide;
  switch (p.position_side) {
    case S::OneWayLong:
    case S::HedgeLong:
      out.long_ = data_of(p);
      break;
    case S::OneWayShort:
    case S::HedgeShort:
      out.short_ = data_of(p);
      break;
    case S::Closed:
      break;
  }
  out.updated_time = std::max(out.updated_time, millis_or_now(p.updated_time));
}

}  // namespace

Task<std::vector<ActiveOrder>> ExchangeTrader::get_open_orders(Exchange exchange, CurrencyPair symbol) {
  auto client = co_await client_of(inner_->h.rest, exchange);
  if (!client)
    co_return failure<std::vector<ActiveOrder>>(no_client_text(exchange));
  auto answer = co_await client->unified_get_open_orders(symbol, std::nullopt);
  if (!answer)
    co_return lx_core::Err<lx_core::Error>{request_error(exchange, "open orders query", &symbol, answer.error())};
  std::vector<ActiveOrder> out;
  for (const auto& o : *answer) {
    if (!o.side) co_return failure<std::vector<ActiveOrder>>("All Exchange's Order should contain an OrderSide");
    // Several exchanges never say whether an open order is reduce-only; such an order is not.
    out.push_back(ActiveOrder::new_(symbol, exchange, *o.side, o.quantity, o.price, o.take_profit, o.stop_loss,
                                    o.reduce_only.value_or(false), o.client_order_id.str(),
                                    o.exchange_order_id.str()));
  }
  // The exchange's list carries no times: an order this trader follows keeps
  // the times it holds of it (its placement, or the exchange's creation time
  // of an order taken over), not the moment of the query.
  {
    auto g = co_await inner_->h.active_orders->read();
    for (auto& listed : out) {
      const auto held = std::find_if(g->begin(), g->end(), [&](const ActiveOrder& a) {
        return a.exchange == exchange &&
               ((!listed.client_order_id.empty() && a.client_order_id == listed.client_order_id) ||
                (!listed.exchange_order_id.empty() && a.exchange_order_id == listed.exchange_order_id));
      });
      if (held == g->end()) continue;
      listed.created_time = held->created_time;
      listed.updated_time = held->updated_time;
    }
  }
  co_return out;
}

Task<entities::UnifiedSymbolInfo> ExchangeTrader::get_symbol_info(Exchange exchange, CurrencyPair symbol) {
  auto client = co_await client_of(inner_->h.rest, exchange);
  if (!client) co_return failure<entities::UnifiedSymbolInfo>(no_client_text(exchange));
  auto answer = co_await client->unified_symbol_info(symbol, std::nullopt);
  if (!answer)
    co_return lx_core::Err<lx_core::Error>{request_error(exchange, "symbol info query", &symbol, answer.error())};
  for (const auto& key : {symbol.symbol_by_exchange(exchange), symbol.symbol()}) {
    const auto it = answer->find(key);
    if (it != answer->end()) co_return it->second;
  }
  co_return failure<entities::UnifiedSymbolInfo>("No symbol info for " + symbol.to_string() + " on " +
                                                 market_text(exchange));
}

Task<entities::UnifiedOrderUpdate> ExchangeTrader::get_order_details(Exchange exchange, CurrencyPair symbol,
                                                                     std::string order_id) {
  auto client = co_await client_of(inner_->h.rest, exchange);
  if (!client) co_return failure<entities::UnifiedOrderUpdate>(no_client_text(exchange));
  auto answer = co_await client->unified_get_order(symbol, order_id);
  if (!answer) {
    const std::string what = "query of order " + order_id;
    if (no_order_query(answer.error()) && lacks_operation(*answer.error().exchange_error()))
      co_return failure<entities::UnifiedOrderUpdate>(
          "This engine has no order query for " + market_text(exchange) + ": it cannot ask for order " + order_id +
          " of " + symbol.to_string() + "; get_open_orders(exchange, symbol) lists the market's open orders");
    // The exchange's "no such order", in its words (and code), or the
    // empty answer its client read.
    if (says_missing(answer.error())) {
      const lx_core::Error& said = *answer.error().exchange_error();
      const auto* stated = said.downcast<ExchangeError>();
      std::string text = std::string(venue_name(exchange)) + " has no order " + order_id + " for " +
                         symbol.to_string() + " on " + market_text(exchange) + ": " +
                         (stated != nullptr ? stated->message : said.message());
      if (stated != nullptr && stated->code) text += " (code " + std::to_string(*stated->code) + ")";
      co_return failure<entities::UnifiedOrderUpdate>(std::move(text));
    }
    co_return lx_core::Err<lx_core::Error>{request_error(exchange, what, &symbol, answer.error())};
  }
  co_return std::move(answer).value();
}

Task<entities::UnifiedOrderBook> ExchangeTrader::get_order_book(Exchange exchange, CurrencyPair symbol) {
  auto client = co_await client_of(inner_->h.rest, exchange);
  if (!client) co_return failure<entities::UnifiedOrderBook>(no_client_text(exchange));
  auto answer = co_await client->unified_order_book_snapshot(symbol, std::nullopt);
  if (!answer)
    co_return lx_core::Err<lx_core::Error>{request_error(exchange, "order book query", &symbol, answer.error())};
  co_return std::move(answer).value();
}

Task<Position> ExchangeTrader::position(Exchange exchange, CurrencyPair symbol) {
  auto client = co_await client_of(inner_->h.rest, exchange);
  if (!client) co_return failure<Position>(no_client_text(exchange));
  const bool zoomex = exchange == Exchange::ZoomexLinear;
  std::optional<CurrencyPair> asked;
  entities::ExtraParams params;
  if (zoomex)
    params = settle_usdt();
  else
    asked = symbol;
  auto answer = co_await client->unified_get_open_positions(std::move(asked), std::move(params));
  if (!answer)
    co_return lx_core::Err<lx_core::Error>{request_error(exchange, "position query", &symbol, answer.error())};
  std::vector<entities::UnifiedPosition> positions = std::move(answer).value();
  if (zoomex)
    std::erase_if(positions, [&](const entities::UnifiedPosition& p) { return p.symbol.base != symbol.base; });
  Position out;
  out.symbol = symbol;
  out.updated_time = positions.empty() ? now_ms() : 0;
  for (const auto& p : positions) take_side(out, p);
  co_return out;
}

Task<std::vector<Position>> ExchangeTrader::all_position(Exchange exchange) {
  auto client = co_await client_of(inner_->h.rest, exchange);
  if (!client) co_return failure<std::vector<Position>>(no_client_text(exchange));
  entities::ExtraParams params = settle_usdt();
  auto answer = co_await client->unified_get_open_positions(std::nullopt, std::move(params));
  if (!answer)
    co_return lx_core::Err<lx_core::Error>{request_error(exchange, "positions query", nullptr, answer.error())};
  std::vector<Position> out;
  for (const auto& p : *answer) {
    auto it = std::find_if(out.begin(), out.end(), [&](const Position& e) { return e.symbol == p.symbol; });
    if (it == out.end()) {
      it = out.emplace(out.end());
      it->symbol = p.symbol;
    }
    take_side(*it, p);
  }
  co_return out;
}

namespace {

enum class CoinOf : std::uint8_t { Base, Quote, Invalid };

CoinOf coin_rule(Exchange e) noexcept {
  switch (e) {
    case Exchange::BinanceInverse:
    case Exchange::BybitInverse:
    case Exchange::ZoomexInverse:
    case Exchange::OkxInverse:
    case Exchange::KucoinInverse:
    case Exchange::GateIoInverse:
    case Exchange::BitmartInverse:
    case Exchange::MexcInverse:
    case Exchange::BitgetLinear:
      return CoinOf::Base;
    case Exchange::BinanceSpot:
    case Exchange::BinanceLinear:
    case Exchange::BybitSpot:
    case Exchange::BybitLinear:
    case Exchange::ZoomexLinear:
    case Exchange::ZoomexSpot:
    case Exchange::ZoomexCopyTrade:
    case Exchange::OkxSpot:
    case Exchange::OkxLinear:
    case Exchange::KucoinSpot:
    case Exchange::KucoinLinear:
    case Exchange::GateIoSpot:
    case Exchange::GateIoLinear:
    case Exchange::BitmartSpot:
    case Exchange::BitmartLinear:
    case Exchange::MexcSpot:
    case Exchange::MexcLinear:
    case Exchange::GmexSpot:
    case Exchange::BitgetSpot:
      return CoinOf::Quote;
    default:
      return CoinOf::Invalid;
  }
}

// The request parameters of a wallet-balance query; markets without a rule
// of their own are asked with none.
entities::ExtraParams balance_params(Exchange e) {
  switch (e) {
    case Exchange::BybitInverse:
      return entities::ParamMap{{"account_type", "CONTRACT"}};
    case Exchange::BybitSpot:
    case Exchange::BybitLinear:
      return entities::ParamMap{{"account_type", "UNIFIED"}};
    case Exchange::BitgetLinear:
      return entities::ParamMap{{"marginCoin", "USDT"}};
    default:
      return std::nullopt;
  }
}

}  // namespace

Task<entities::UnifiedBalance> get_wallet_balance(CurrencyPair symbol, RestClients rest, Exchange exchange) {
  const CoinOf rule = coin_rule(exchange);
  if (rule == CoinOf::Invalid)
    co_return failure<entities::UnifiedBalance>("Invalid exchange " + market_text(exchange) +
                                                " (cannot be inverse and spot/linear at the same time)");
  const std::string coin = rule == CoinOf::Base ? symbol.base : symbol.quote;
  auto client = co_await client_of(rest, exchange);
  if (!client) co_return failure<entities::UnifiedBalance>(no_client_text(exchange));
  std::vector<std::string> coins(1, coin);
  auto answer = co_await client->unified_get_wallet_balance(std::move(coins), balance_params(exchange));
  if (!answer)
    co_return lx_core::Err<lx_core::Error>{request_error(exchange, "balance query", &symbol, answer.error())};
  if (exchange == Exchange::BitgetLinear) {
    if (answer->empty()) co_return failure<entities::UnifiedBalance>("Failed to fetch usdt balance");
    co_return answer->back();
  }
  for (const auto& b : *answer)
    if (b.coin == coin) co_return b;
  co_return failure<entities::UnifiedBalance>("Failed to fetch " + coin + " balance");
}

Task<entities::UnifiedBalance> ExchangeTrader::get_balance_data(Exchange exchange, CurrencyPair symbol) {
  auto r = co_await get_wallet_balance(std::move(symbol), inner_->h.rest, exchange);
  co_return r;
}

Task<double> ExchangeTrader::get_current_available_balance(Exchange exchange, CurrencyPair symbol) {
  LX_CO_TRY(const auto balance, co_await get_wallet_balance(std::move(symbol), inner_->h.rest, exchange));
  co_return balance.available_balance;
}

// --------------------------------------------------------------- the rest

Task<Unit> ExchangeTrader::update(Exchange exchange, CandleData data, CurrencyPair symbol) {
  auto r = co_await common::update(*this, exchange, std::move(data), std::move(symbol));
  co_return r;
}

Task<OrderUpdateReceiver> ExchangeTrader::subscribe_order_update(SignalSender signal) {
  start_subscription(inner_->h, inner_->stop_rx, std::move(signal));
  co_return inner_->h.order_update_tx->subscribe();
}

OrderStreams ExchangeTrader::order_streams() const { return OrderStreams(inner_); }

bool keep_followed(const Handles& h, const TrackedOrder& order) {
  if (!h.kept_orders || order.client_order_id.empty()) return false;
  return h.kept_orders->keep_new(kept_owner(h), KeptOrder{order.exchange, order.symbol, order.client_order_id,
                                                                  order.exchange_order_id, order.size, std::nullopt});
}

void settle_told(const Handles& h, const OrderKey& order) {
  if (h.kept_orders) h.kept_orders->settle_told(order.exchange, order.id);
}

Task<ActiveOrderReceiver> ExchangeTrader::subscribe_active_order_interval() {
  co_return inner_->h.active_order_interval_tx->subscribe();
}

ActiveOrders ExchangeTrader::get_active_orders() { return inner_->h.active_orders; }
LiveState ExchangeTrader::live_state() { return inner_->h.state; }
RestClients ExchangeTrader::rest() const { return inner_->h.rest; }

LocalTraderState ExchangeTrader::local_states() {
  LX_ERROR(kTarget, "Exchange Trader does not maintain an order-pool nor does it maintain user's stop-orders.");
  std::abort();
}

std::string redacted_credentials(const ExchangeCredentials& c) { return lx_core::fmt::debug_string(c); }

std::string ExchangeTrader::debug_string(bool pretty) const {
  std::string rest = "[";
  if (auto g = inner_->h.rest->try_read()) {
    std::vector<Exchange> markets;
    for (const auto& [e, c] : **g) markets.push_back(e);
    std::sort(markets.begin(), markets.end());
    for (std::size_t i = 0; i < markets.size(); ++i) rest += (i ? ", " : "") + std::string(entities::debug_name(markets[i]));
  } else {
    rest += "<locked>";
  }
  rest += "]";
  std::string creds = "[";
  for (std::size_t i = 0; i < inner_->credential.size(); ++i)
    creds += (i ? ", " : "") + redacted_credentials(inner_->credential[i]);
  creds += "]";
  const std::string sep = pretty ? ",\n    " : ", ";
  const std::string open = pretty ? "ExchangeTrader {\n    " : "ExchangeTrader { ";
  const std::string close = pretty ? ",\n}" : " }";
  return open + "rest: " + rest + sep + "credential: " + creds + sep + "cache: SharedCache<String, String>" + sep +
         "state: \"TraderState\"" + close;
}

// --------------------------------------------------------------- order events

Task<Unit> ExchangeTrader::handle_order_update(entities::UnifiedOrderUpdate update, OrderUpdateContext ctx) {
  // The call's id, for the debug lines only.
  const auto id = [&ctx] { return boost::uuids::to_string(ctx.call_id); };
  if (ctx.active_orders && update.status == OrderStatus::Deactivated) {
    // A stop put out of effect before its trigger: open no more, though not
    // an end the engine handles.
    auto g = co_await (*ctx.active_orders)->write();
    std::erase_if(*g, [&](const ActiveOrder& o) { return common::same_order(o, update); });
  }
  if (ctx.active_orders && common::waiting_closing_order(update))
    co_await common::keep_closing_order(update, *ctx.active_orders);
  LX_DEBUG(kTarget, "Entering verify order update, " + id());
  LX_CO_TRY(auto verified, common::verify_order_update_now(update));
  (void)verified;
  LX_DEBUG(kTarget, "Completed verify order update, " + id());
  LX_DEBUG(kTarget, "Entering common handle, " + id());
  if (!ctx.active_orders) co_return failure<Unit>("Exchange trader will always pass active_orders");
  co_await common::handle_order_update(update, *ctx.active_orders);
  LX_DEBUG(kTarget, "Completed common handle, " + id());
  if (ctx.order_update_tx && *ctx.order_update_tx) {
    auto sent = (*ctx.order_update_tx)->send(std::move(update));
    if (!sent)
      LX_ERROR(kTarget, "[handle_order_update] The update of order " + update.client_order_id +
                            " reached no handler: nothing receives order updates (the run has not started or has "
                            "ended)");
  }
  LX_DEBUG(kTarget, "Returning from handle_order_update: " + id());
  co_return Unit{};
}

}  // namespace orvane::trader::exchange_trader
