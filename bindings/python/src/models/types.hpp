/*
 * Defines the plain value structs that pass between C++ and Python, plus a small search for topics
 * listed twice. The records have no constructors and enforce nothing: numbers start at zero, enums
 * are value-initialised, and std::optional marks a value that may be absent. Larger records hold
 * smaller ones by value, so copying one copies all it contains. The macro at the end marks each
 * record type for the templates of models/record.hpp, which the binding code uses to reach the
 * value inside a Python object.
 */
#pragma once
// The record values of the data model. Each struct is the value one Python
// object of the class of the same name holds; the Python attribute of each
// member has the member's name (`long_side` and `short_side` are published
// as `long` and `short`).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "models/enums.hpp"
#include "models/record.hpp"
#include "models/text.hpp"

namespace orvane::bindings::models {

// For the pair BTC/USDT, base is BTC and quote is USDT. The backtest driver rewrites both members
// in place when it hands a Symbol object out again, so the two must stay assignable.
struct Symbol {
  std::string base;
  std::string quote;
};

struct ExchangeConfig {
  Exchange exchange{};
  Environment environment{};
};

struct OrderBookSubscriptionParams {
  std::uint64_t depth = 0;
  std::optional<std::uint64_t> speed;
  // An absent map and an empty one are different states.
  std::optional<std::map<std::string, std::string>> extra_params;  // ordered by key
};

struct Candle {
  DateTime start_time;
  DateTime end_time;
  double open = 0, high = 0, low = 0, close = 0, volume = 0;
  std::optional<std::uint64_t> trade_count;
  bool is_closed = false;
  Symbol symbol;
  Exchange exchange{};
  Interval interval{};
};

struct Trade {
  std::string id;
  double price = 0;
  double quantity = 0;
  OrderSide side{};
  std::optional<OrderType> order_type;
  Symbol symbol;
  Exchange exchange{};
  DateTime timestamp;
};

struct OrderResponse {
  Exchange exchange{};
  std::string exchange_order_id;
  std::string client_order_id;
};

struct OrderUpdate {
  Symbol symbol;
  OrderType order_type{};
  OrderSide side{};
  TimeInForce time_in_force{};
  std::string exchange_order_id;
  DateTime order_time;
  DateTime updated_time;
  double size = 0, filled_size = 0, remain_size = 0, price = 0;
  std::string client_order_id;
  OrderStatus status{};
  Exchange exchange{};
  bool is_reduce_only = false;
  bool is_hedge_mode = false;
};

struct PositionData {
  double quantity = 0;
  double avg_price = 0;
};

struct Position {
  Symbol symbol;
  // Both sides are present in each position; one that was never filled in reads as quantity 0 at
  // average price 0.
  PositionData long_side;
  PositionData short_side;
  std::int64_t updated_time = 0;
};

struct ExchangePosition {
  Symbol symbol;
  double quantity = 0, value = 0, entry_price = 0;
  std::optional<double> cumulative_realized_pnl;
  double unrealized_pnl = 0, liquidation_price = 0;
  PositionSide position_side{};
  std::optional<PositionMargin> margin;
  double initial_margin = 0, leverage = 0;
  Exchange exchange{};
};

struct Balance {
  Exchange exchange{};
  std::string coin;
  double wallet_balance = 0, available_balance = 0, initial_margin = 0, margin_balance = 0,
         maintenance_margin = 0, equity = 0, unrealised_pnl = 0;
};

struct Order {
  std::string exchange_order_id;
  std::string client_order_id;
  std::optional<std::string> symbol;
  std::optional<TimeInForce> time_in_force;
  std::optional<OrderSide> side;
  std::optional<OrderType> order_type;
  Exchange exchange{};
  double price = 0, quantity = 0;
  // Three states: unset, false and true. OrderUpdate holds its flag of this name as a plain bool,
  // so copying from here to there needs a choice for unset.
  std::optional<bool> is_reduce_only;
};

struct Level {
  double price = 0, quantity = 0;
  LevelAction price_action{};
};

struct LocalOrderBookUpdate {
  // The best prices and the spread are stored, not computed from the level lists. Code that
  // changes bids or asks must set them too, or the record disagrees with itself.
  double best_bid = 0;
  std::vector<Level> bids;
  double best_ask = 0;
  std::vector<Level> asks;
  double spread = 0;
  std::uint64_t depth = 0;
  Exchange exchange{};
};

struct OrderBookSnapshot {
  Symbol symbol;
  DateTime last_update_time;
  std::optional<std::uint64_t> last_update_id;
  std::vector<Level> bids;
  std::vector<Level> asks;
  Exchange exchange{};
};

struct OrderSize {
  OrderSizeUnit unit{};
  double value = 0;
};

struct RuntimeConfig {
  RuntimeMode mode{};
  std::vector<std::string> datasource_topics;
  double initial_capital = 10000.0;
  std::vector<std::string> candle_topics;
  std::uint64_t active_order_interval = 0;
  // "none" is ordinary text here, so a test for an empty string does not find an unset key;
  // exchange_keys below uses an empty optional instead.
  std::string api_key = "none";
  std::string api_secret = "none";
  bool periodic_resync = false;
  std::string permutation_id = "default_permutation";
  std::optional<std::string> exchange_keys;
  std::optional<DateTime> start_time;
  std::optional<DateTime> end_time;
  // Sixteen bits hold at most 65535; a wider count must be range-checked before it is stored, as a
  // plain conversion would wrap 65536 to 0.
  std::optional<std::uint16_t> data_count;
  std::optional<std::string> cache_path;
};

// The first topic a list holds again (`again`) and its earlier listing
// (`first`), or two nullptrs; two topics of one `key_of` are one topic. A
// topic listed twice would hand every one of its rows to the strategy twice.
struct RepeatedTopic {
  // Both point into the list that was searched and own nothing, so that list must outlive this
  // value and stay unmodified. Their order matters: repeated_topic fills them by position.
  const std::string* first = nullptr;
  const std::string* again = nullptr;
  explicit operator bool() const { return again != nullptr; }
  // " is listed twice", with both forms when they differ (" is listed twice,
  // as A and as B").
  std::string listed_twice() const {
    // Dereferences both pointers, so test the value with operator bool first.
    std::string text = *again + " is listed twice";
    // With a key that ignores case, "a" followed by "A" gives "A is listed twice, as a and as A".
    if (*first != *again) text += ", as " + *first + " and as " + *again;
    return text;
  }
};
template <class KeyOf = std::identity>
RepeatedTopic repeated_topic(const std::vector<std::string>& topics, KeyOf key_of = {}) {
  // Keys are computed once per topic and kept as strings of their own, so key_of may return a
  // temporary.
  std::vector<std::string> keys;
  keys.reserve(topics.size());
  for (const auto& topic : topics) keys.emplace_back(std::invoke(key_of, topic));
  // The outer loop stops at the earliest repeat, the inner one at its earliest listing: for x, y,
  // y, x the result is the two y's (j = 1, i = 2). An empty or single-entry list never enters the
  // loop. The cost grows with the square of the list's length.
  for (std::size_t i = 1; i < keys.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (keys[i] == keys[j]) return {&topics[j], &topics[i]};
  return {};
}

struct StopParams {
  double trigger_price = 0;
  Direction trigger_direction{};
};

struct OrderParams {
  OrderSide side{};
  double quantity = 0;
  // limit and stop are independent: the struct allows either, both or neither.
  std::optional<double> limit;
  std::optional<StopParams> stop;
  bool reduce = false;
  Symbol symbol;
  Exchange exchange{};
  std::optional<TimeInForce> time_in_force;
  std::optional<std::string> client_order_id;
  bool is_hedge_mode = false;
  bool is_post_only = false;
  std::optional<double> market_price;
};

struct OpenedTrade {
  double quantity = 0;
  OrderSide side{};
  double entry_price = 0;
  std::int64_t entry_time = 0;
};

struct FloatWithTime {
  double value = 0;
  DateTime timestamp;
};

struct Performance {
  // Iteration follows the sorted keys, while each vector keeps the order its trades were added in.
  std::map<std::string, std::vector<OpenedTrade>> trades;
};

struct ActiveOrderParams {
  double quantity = 0;
  std::optional<double> take_profit;
  std::optional<double> stop_loss;
  OrderSide side{};
  bool reduce_only = false;
  double price = 0;
};

struct ActiveOrder {
  ActiveOrderParams params;
  Symbol symbol;
  std::string client_order_id;
  std::string exchange_order_id;
  std::int64_t created_time = 0;
  std::int64_t updated_time = 0;
  Exchange exchange{};
};

struct ManagerRuntimeConfig {
  std::string exchange_keys_path;
  std::uint64_t active_order_interval = 0;
};

struct SymbolInfo {
  Symbol symbol;
  // An 8-bit integer prints as a character through iostreams; convert it to a wider type before
  // streaming it.
  std::uint8_t quantity_precision = 0;
  std::uint8_t price_precision = 0;
  Exchange exchange{};
  double tick_size = 0, max_qty = 0, min_qty = 0, max_amount = 0, min_amount = 0,
         quanto_multiplier = 0;
};

// #T turns the type's name into the record name, so renaming a struct renames its record as well.
// inline lets several source files include these definitions, and each specialisation must precede
// the first use of the templates with that type.
#define ORVANE_MODELS_RECORD(T)            \
  template <>                              \
  inline constexpr bool kIsRecord<T> = true; \
  template <>                              \
  inline constexpr const char* kRecordName<T> = #T;
// Expands to kIsRecord<Symbol> = true and kRecordName<Symbol> = "Symbol". A new record struct
// needs its own line in this list; RepeatedTopic is a C++ helper and has none.
ORVANE_MODELS_RECORD(Symbol)
ORVANE_MODELS_RECORD(ExchangeConfig)
ORVANE_MODELS_RECORD(OrderBookSubscriptionParams)
ORVANE_MODELS_RECORD(Candle)
ORVANE_MODELS_RECORD(Trade)
ORVANE_MODELS_RECORD(OrderResponse)
ORVANE_MODELS_RECORD(OrderUpdate)
ORVANE_MODELS_RECORD(PositionData)
ORVANE_MODELS_RECORD(Position)
ORVANE_MODELS_RECORD(ExchangePosition)
ORVANE_MODELS_RECORD(Balance)
ORVANE_MODELS_RECORD(Order)
ORVANE_MODELS_RECORD(Level)
ORVANE_MODELS_RECORD(LocalOrderBookUpdate)
ORVANE_MODELS_RECORD(OrderBookSnapshot)
ORVANE_MODELS_RECORD(OrderSize)
ORVANE_MODELS_RECORD(RuntimeConfig)
ORVANE_MODELS_RECORD(StopParams)
ORVANE_MODELS_RECORD(OrderParams)
ORVANE_MODELS_RECORD(OpenedTrade)
ORVANE_MODELS_RECORD(FloatWithTime)
ORVANE_MODELS_RECORD(Performance)
ORVANE_MODELS_RECORD(ActiveOrderParams)
ORVANE_MODELS_RECORD(ActiveOrder)
ORVANE_MODELS_RECORD(ManagerRuntimeConfig)
ORVANE_MODELS_RECORD(SymbolInfo)
#undef ORVANE_MODELS_RECORD

}  // namespace orvane::bindings::models
