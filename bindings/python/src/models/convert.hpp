#pragma once
// Conversions from the engine's records into the model records.
//
// The `engine` namespace below holds stand-ins with the shape of the
// engine's own records (order update, order response, active order,
// position, performance and their enumerations). The converters take them
// by value and never fail on data: a value that has no counterpart in the
// model (a market outside `Exchange`, an order type, time in force or status
// the model does not know) is returned as an error naming that value, so the
// caller can raise it or skip the record.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/utils/error.hpp"
#include "models/types.hpp"

namespace orvane::bindings::models {

namespace engine {

using Exchange = lx_core::domain::exchanges::entities::Exchange;

struct CurrencyPair {
  std::string base;
  std::string quote;
  friend auto operator<=>(const CurrencyPair&, const CurrencyPair&) = default;
};

enum class OrderSide : std::uint8_t { Buy, Sell };
enum class Direction : std::uint8_t { Up, Down };

struct OrderType {
  enum class Kind : std::uint8_t {
    Market, Limit, StopMarket, StopLimit, LimitMaker, BlockTrade, BlockTradeLimit,
    TakeProfit, TakeProfitMarket, BinanceStopLimit, BinanceStopMarket,
  };
  Kind kind = Kind::Market;
  // Set for StopMarket and StopLimit only.
  Direction trigger_direction = Direction::Up;
  double trigger_price = 0;
};

enum class OrderStatus : std::uint8_t {
  Created, PartiallyFilled, PartiallyFilledCancelled, Filled, Cancelled, Untriggered, Triggered,
  Deactivated, Active, Rejected, Updated, CancelRejected, ReplaceRejected, UselessStatus,
};

enum class TimeInForce : std::uint8_t { GTC, IOC, FOK, PostOnly, UNKNOWN };

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

struct UnifiedOrderUpdate {
  CurrencyPair symbol;
  OrderType order_type;
  OrderSide side = OrderSide::Buy;
  TimeInForce time_in_force = TimeInForce::GTC;
  std::string exchange_order_id;
  Instant order_time{};
  Instant updated_time{};
  double size = 0, filled_size = 0, remain_size = 0, price = 0;
  std::string client_order_id;
  OrderStatus status = OrderStatus::Created;
  Exchange exchange = Exchange::BinanceSpot;
  bool is_reduce_only = false;
  bool is_hedge_mode = false;
};

struct OrderResponse {
  Exchange exchange = Exchange::BinanceSpot;
  std::string exchange_order_id;
  std::string client_order_id;
  std::string orig;  // the exchange's raw answer (JSON text); not carried over
};

struct ActiveOrderParams {
  double quantity = 0;
  std::optional<double> take_profit;
  std::optional<double> stop_loss;
  OrderSide side = OrderSide::Buy;
  bool reduce_only = false;
  double price = 0;
};

struct ActiveOrder {
  ActiveOrderParams params;
  CurrencyPair symbol;
  std::string client_order_id;
  std::string exchange_order_id;
  std::int64_t created_time = 0;
  std::int64_t updated_time = 0;
  Exchange exchange = Exchange::BinanceSpot;
};

struct PositionData {
  double quantity = 0;
  double avg_price = 0;
};

struct Position {
  CurrencyPair symbol;
  PositionData long_side;
  PositionData short_side;
  std::int64_t updated_time = 0;
};

enum class TradeType : std::uint8_t { Open, Close };

struct Trade {
  double quantity = 0;
  OrderSide side = OrderSide::Buy;
  double entry_price = 0;
  std::int64_t entry_time = 0;
  TradeType trade_type = TradeType::Open;
};

struct Performance {
  std::map<CurrencyPair, std::vector<Trade>> trades;
};

// Member name ("BitmartSpot") and snake-case text ("bitmart_spot") of a market.
std::string_view exchange_name(Exchange e) noexcept;
std::string exchange_text(Exchange e);
std::optional<Exchange> exchange_from_name(std::string_view name) noexcept;

// The structured debug text of a performance record; `pretty` writes one
// item per line, indented by four spaces per level.
std::string debug_text(const Performance& p, bool pretty);

}  // namespace engine

// Market conversions. The engine's 24 markets outside the model's 18 have
// no member: the error names the market.
lx_core::Res<Exchange> exchange_from_engine(engine::Exchange e);
engine::Exchange exchange_to_engine(Exchange e) noexcept;

Symbol symbol_from_pair(engine::CurrencyPair pair);
engine::CurrencyPair pair_from_symbol(const Symbol& symbol);

lx_core::Res<OrderResponse> order_response_from_engine(engine::OrderResponse response);
lx_core::Res<OrderUpdate> order_update_from_engine(engine::UnifiedOrderUpdate update);
lx_core::Res<ActiveOrder> active_order_from_engine(engine::ActiveOrder order);
Position position_from_engine(engine::Position position);

// Keys are base and quote joined ("BTCUSDT"). When two pairs join to the
// same key the later list replaces the earlier one and a warning is logged
// under "orvane::models".
Performance performance_from_engine(engine::Performance performance);

}  // namespace orvane::bindings::models
