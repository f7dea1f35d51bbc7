/*
 * Turns a queued request value into one engine call and the engine's result into a reply value.
 * serve_request dispatches on the alternative the request holds to the matching serve overload,
 * which moves the request's fields into the call, awaits it where the operation is asynchronous,
 * and hands the result to answer. There to_outcome flattens a success or error into the reply's
 * outcome, so a failed operation still yields a response rather than an empty optional. Nothing is
 * kept between requests, and exceptions are not caught here: they pass to whoever awaits
 * serve_request.
 */
#include "orvane/strategy/strategy.hpp"

#include <type_traits>
#include <utility>

namespace orvane::strategy {

namespace {

// Moves the value out on success, so large results such as order lists are not copied. On failure
// only the error's text survives; its type and any structure are lost to the receiver.
template <class T>
Outcome<T> to_outcome(lx_core::Res<T> r) {
  if (r) return std::move(r).value();
  return lx_core::err(r.error().to_string());
}

// ReplyT is named by the caller while T is deduced from the engine's result, so pairing an
// operation with a reply of an incompatible payload does not compile. For example, a Res<double>
// holding 42.5 with GetCurrentPriceReply gives that reply with the request's id and 42.5. The
// braces fill the reply by position: id first, outcome second.
template <class ReplyT, class T>
std::optional<StrategyResponse> answer(const Uuid& id, lx_core::Res<T> r) {
  return StrategyResponse(ReplyT{id, to_outcome(std::move(r))});
}

boost::asio::awaitable<std::optional<StrategyResponse>> serve(StatefulStrategy& e, request::Update r) {
  auto out = co_await e.update(std::move(r.update), r.exchange, std::move(r.symbol));
  co_return answer<UpdateReply>(r.id, std::move(out));
}
// The engine takes this update by const reference, which stays valid across its suspensions
// because r lives in this coroutine's frame until the await completes.
boost::asio::awaitable<std::optional<StrategyResponse>> serve(StatefulStrategy& e, request::HandleOrderUpdate r) {
  auto out = co_await e.handle_order_update(r.id, r.update);
  co_return answer<HandleOrderUpdateReply>(r.id, std::move(out));
}
// Copies field by field without validating or defaulting: an absent limit, take_profit, stop_loss
// or client_order_id reaches the engine as an empty optional, and it is for the engine to
// interpret.
boost::asio::awaitable<std::optional<StrategyResponse>> serve(StatefulStrategy& e, request::Open r) {
  OpenArgs args;
  args.exchange = r.exchange;
  args.symbol = std::move(r.symbol);
  args.side = r.side;
  args.quantity = r.quantity;
  args.client_order_id = std::move(r.client_order_id);
  args.time_in_force = r.time_in_force;
  args.is_hedge_mode = r.is_hedge_mode;
  args.is_post_only = r.is_post_only;
  args.limit = r.limit;
  args.take_profit = r.take_profit;
  args.stop_loss = r.stop_loss;
  auto out = co_await e.open(std::move(args));
  co_return answer<OpenReply>(r.id, std::move(out));
}
boost::asio::awaitable<std::optional<StrategyResponse>> serve(StatefulStrategy& e, request::Order r) {
  auto out = co_await e.order(std::move(r.params));
  co_return answer<OrderReply>(r.id, std::move(out));
}
// The request's order_id goes in as the client order id that cancel looks up, so an id assigned by
// the exchange does not belong in it.
boost::asio::awaitable<std::optional<StrategyResponse>> serve(StatefulStrategy& e, request::Cancel r) {
  auto out = co_await e.cancel(r.exchange, std::move(r.symbol), std::move(r.order_id));
  co_return answer<CancelReply>(r.id, std::move(out));
}
// The side is passed on unchanged, not inverted: a request with order_side Buy reaches close as
// Buy.
boost::asio::awaitable<std::optional<StrategyResponse>> serve(StatefulStrategy& e, request::Close r) {
  CloseArgs args;
  args.exchange = r.exchange;
  args.symbol = std::move(r.symbol);
  args.side = r.order_side;
  args.quantity = r.quantity;
  args.time_in_force = r.time_in_force;
  args.is_hedge_mode = r.is_hedge_mode;
  auto out = co_await e.close(std::move(args));
  co_return answer<CloseReply>(r.id, std::move(out));
}
boost::asio::awaitable<std::optional<StrategyResponse>> serve(StatefulStrategy& e,
                                                              request::GetCurrentAvailableBalance r) {
  auto out = co_await e.get_current_available_balance(r.exchange, std::move(r.symbol));
  co_return answer<GetCurrentAvailableBalanceReply>(r.id, std::move(out));
}
boost::asio::awaitable<std::optional<StrategyResponse>> serve(StatefulStrategy& e, request::GetBalanceData r) {
  auto out = co_await e.get_balance_data(r.exchange, std::move(r.symbol));
  co_return answer<GetBalanceDataReply>(r.id, std::move(out));
}
boost::asio::awaitable<std::optional<StrategyResponse>> serve(StatefulStrategy& e, request::GetCurrentPrice r) {
  auto out = co_await e.get_current_price(r.exchange, std::move(r.symbol));
  co_return answer<GetCurrentPriceReply>(r.id, std::move(out));
}
boost::asio::awaitable<std::optional<StrategyResponse>> serve(StatefulStrategy& e, request::GetOpenOrders r) {
  auto out = co_await e.get_open_orders(r.exchange, std::move(r.symbol));
  co_return answer<GetOpenOrdersReply>(r.id, std::move(out));
}
boost::asio::awaitable<std::optional<StrategyResponse>> serve(StatefulStrategy& e, request::GetOrderBook r) {
  auto out = co_await e.get_order_book(r.exchange, std::move(r.symbol));
  co_return answer<GetOrderBookReply>(r.id, std::move(out));
}
boost::asio::awaitable<std::optional<StrategyResponse>> serve(StatefulStrategy& e, request::Position r) {
  auto out = co_await e.position(r.exchange, std::move(r.symbol));
  co_return answer<PositionReply>(r.id, std::move(out));
}
boost::asio::awaitable<std::optional<StrategyResponse>> serve(StatefulStrategy& e, request::AllPosition r) {
  auto out = co_await e.all_position(r.exchange);
  co_return answer<AllPositionReply>(r.id, std::move(out));
}
boost::asio::awaitable<std::optional<StrategyResponse>> serve(StatefulStrategy& e, request::SymbolInfo r) {
  auto out = co_await e.get_symbol_info(r.exchange, std::move(r.symbol));
  co_return answer<SymbolInfoReply>(r.id, std::move(out));
}
// This operation is synchronous, so nothing is awaited and the engine call runs to its end before
// the coroutine can yield; initialize_symbol_info below works the same way.
boost::asio::awaitable<std::optional<StrategyResponse>> serve(StatefulStrategy& e, request::WriteBacktestResult r) {
  co_return answer<WriteBacktestResultReply>(r.id, e.write_backtest_result());
}
boost::asio::awaitable<std::optional<StrategyResponse>> serve(StatefulStrategy& e, request::InitializeSymbolInfo r) {
  co_return answer<InitializeSymbolInfoReply>(r.id, e.initialize_symbol_info(r.symbol_info));
}
// The empty optional means that no reply is due, which a caller must tell apart from a failure,
// since failures arrive as filled responses.
boost::asio::awaitable<std::optional<StrategyResponse>> serve(StatefulStrategy&, request::Shutdown) {
  co_return std::nullopt;
}
boost::asio::awaitable<std::optional<StrategyResponse>> serve(StatefulStrategy& e, request::OrderDetail r) {
  auto out = co_await e.get_order_detail(r.exchange, std::move(r.symbol), std::move(r.client_order_id));
  co_return answer<OrderDetailReply>(r.id, std::move(out));
}
boost::asio::awaitable<std::optional<StrategyResponse>> serve(StatefulStrategy& e, request::GetConfig r) {
  auto out = co_await e.get_config();
  co_return answer<GetConfigReply>(r.id, std::move(out));
}
// Unit{} reports plain success under the request's id, so this reply by itself says nothing about
// whether any data was fetched.
boost::asio::awaitable<std::optional<StrategyResponse>> serve(StatefulStrategy&, request::ResyncDataMap r) {
  co_return StrategyResponse(ResyncDataMapReply{r.id, Unit{}});
}

}  // namespace

// The engine is held by reference and must outlive the awaited operation; the request is taken by
// value and so belongs to this coroutine.
boost::asio::awaitable<std::optional<StrategyResponse>> serve_request(StatefulStrategy& engine,
                                                                      StrategyRequest request) {
  auto out = co_await std::visit(
      [&engine](auto& r) -> boost::asio::awaitable<std::optional<StrategyResponse>> {
        // The lambda is not itself a coroutine: it only creates the awaitable, so its capture need
        // not outlive the visit. Moving r into serve's by-value parameter puts the data in that
        // coroutine's own frame. A new request alternative needs its own serve overload, or this
        // call fails to compile.
        return serve(engine, std::move(r));
      },
      request);
  co_return out;
}

}  // namespace orvane::strategy
