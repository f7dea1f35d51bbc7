#pragma once
// The interfaces through which the strategy runtime drives an engine
// (backtest, live or manager). The runtime owns its engine as a
// std::unique_ptr<StatefulStrategy> and calls one operation at a time.
//
// Every operation except the text form, initialize_symbol_info,
// write_backtest_result, trader and trader_mut is asynchronous; failures are
// returned as lx_core::Error values whose display text becomes the answer's
// error text.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "lx_core/domain/exchanges/entities/balance.hpp"
#include "lx_core/domain/exchanges/entities/currency_pair.hpp"
#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/domain/exchanges/entities/market.hpp"
#include "lx_core/domain/exchanges/entities/order.hpp"
#include "lx_core/domain/exchanges/entities/order_update.hpp"
#include "lx_core/domain/exchanges/entities/unified.hpp"
#include "lx_core/utils/error.hpp"
#include "orvane/strategy/order_params.hpp"
#include "orvane/strategy/request.hpp"
#include "orvane/strategy/trader_types.hpp"
#include "orvane/strategy/uuid_debug.hpp"

namespace orvane::strategy {

template <class T>
using Task = boost::asio::awaitable<lx_core::Res<T>>;
using lx_core::Unit;

class StrategyPrimitive {
 public:
  virtual ~StrategyPrimitive() = default;

  // The engine's structured debug text.
  virtual std::string debug_string() const = 0;

  virtual Task<Unit> init() = 0;
  // One row of market data for `symbol` on `exchange`.
  virtual Task<Unit> update(DataRow update, entities::Exchange exchange, entities::CurrencyPair symbol) = 0;
  virtual Task<Unit> handle_order_update(Uuid id, const entities::UnifiedOrderUpdate& update) = 0;

  // Validate, build and place one order with its take-profit and stop-loss
  // where the engine places them.
  virtual Task<OrderResponse> market_order(OrderParams params, std::optional<double> take_profit,
                                           std::optional<double> stop_loss) = 0;
  virtual Task<OrderResponse> limit_order(OrderParams params, std::optional<double> take_profit,
                                          std::optional<double> stop_loss) = 0;
  virtual Task<OrderResponse> stop_order(OrderParams params) = 0;
};

// The arguments of `open`.
struct OpenArgs {
  entities::Exchange exchange = entities::Exchange::BybitLinear;
  entities::CurrencyPair symbol;
  entities::OrderSide side = entities::OrderSide::Buy;
  double quantity = 0.0;
  std::optional<std::string> client_order_id;
  entities::TimeInForce time_in_force = entities::TimeInForce::GTC;
  bool is_hedge_mode = false;
  bool is_post_only = false;
  std::optional<double> limit;
  std::optional<double> take_profit;
  std::optional<double> stop_loss;
};

// The arguments of `close`; `side` is the side of the position to close.
struct CloseArgs {
  entities::Exchange exchange = entities::Exchange::BybitLinear;
  entities::CurrencyPair symbol;
  entities::OrderSide side = entities::OrderSide::Buy;
  double quantity = 0.0;
  entities::TimeInForce time_in_force = entities::TimeInForce::GTC;
  bool is_hedge_mode = false;
};

class Strategy : public StrategyPrimitive {
 public:
  virtual Task<OrderResponse> open(OpenArgs args) = 0;
  virtual Task<OrderResponse> order(OrderParams params) = 0;
  // Cancels by client order id.
  virtual Task<OrderResponse> cancel(entities::Exchange exchange, entities::CurrencyPair symbol,
                                     std::string client_order_id) = 0;
  virtual Task<Unit> close(CloseArgs args) = 0;

  virtual Task<double> get_current_price(entities::Exchange exchange, entities::CurrencyPair symbol) = 0;
  virtual Task<double> get_current_available_balance(entities::Exchange exchange,
                                                     entities::CurrencyPair symbol) = 0;
  virtual Task<entities::UnifiedBalance> get_balance_data(entities::Exchange exchange,
                                                          entities::CurrencyPair symbol) = 0;
  virtual Task<Position> position(entities::Exchange exchange, entities::CurrencyPair symbol) = 0;
  virtual Task<std::vector<Position>> all_position(entities::Exchange exchange) = 0;
  virtual Task<std::vector<ActiveOrder>> get_open_orders(entities::Exchange exchange,
                                                         entities::CurrencyPair symbol) = 0;
  virtual Task<entities::UnifiedOrderBook> get_order_book(entities::Exchange exchange,
                                                          entities::CurrencyPair symbol) = 0;
  virtual Task<entities::UnifiedOrderUpdate> get_order_detail(entities::Exchange exchange,
                                                              entities::CurrencyPair symbol,
                                                              std::string client_order_id) = 0;
  virtual Task<entities::UnifiedSymbolInfo> get_symbol_info(entities::Exchange exchange,
                                                            entities::CurrencyPair symbol) = 0;
  // The user configuration.
  virtual Task<boost::json::value> get_config() = 0;

  // Installs the symbol information of a backtest: a JSON array of
  // [pair, symbol information] pairs.
  virtual lx_core::Res<Unit> initialize_symbol_info(const std::string& symbol_info) = 0;
  virtual lx_core::Res<Performance> write_backtest_result() = 0;
};

class StatefulStrategy : public Strategy {
 public:
  virtual const trader::StatefulTrader& trader() const = 0;
  virtual trader::StatefulTrader& trader_mut() = 0;
};

// Serves one request: calls the engine operation that answers it and wraps
// the outcome, an error as its display text, in the matching answer under the
// request's id. `Shutdown` gets no answer (nullopt); `ResyncDataMap` is
// answered without calling the engine (the runtime re-fetches the data
// itself before it answers).
boost::asio::awaitable<std::optional<StrategyResponse>> serve_request(StatefulStrategy& engine,
                                                                      StrategyRequest request);

}  // namespace orvane::strategy
