#pragma once
// The enumerations of the data model. A member's integer value is its
// position in the declaration; its JSON name is its text (str() and the
// records' texts): snake case of a name of words ("one_way_long"), a name
// the exchanges write as it stands as such ("GTC", "PostOnly").

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nanobind/nanobind.h>

namespace orvane::bindings::models {

enum class Exchange : std::uint8_t {
  BinanceSpot, BinanceLinear, BinanceInverse, BybitSpot, BybitLinear, BybitInverse,
  OkxSpot, OkxLinear, OkxInverse, KucoinSpot, KucoinLinear, KucoinInverse,
  GateIoSpot, GateIoLinear, GateIoInverse, ZoomexLinear, ZoomexInverse, BitgetLinear,
};
enum class Environment : std::uint8_t { Testnet, Demo, Mainnet };
enum class OrderSide : std::uint8_t { Buy, Sell };
enum class OrderType : std::uint8_t { Market, Limit };
enum class OrderStatus : std::uint8_t {
  Created, PartiallyFilled, PartiallyFilledCancelled, Filled, Cancelled, Rejected,
  CancelRejected, Untriggered, Triggered, Deactivated, Active, Updated, ReplaceRejected,
};
enum class TimeInForce : std::uint8_t { GTC, IOC, FOK, PostOnly };
enum class PositionSide : std::uint8_t { Closed, OneWayLong, OneWayShort, HedgeLong, HedgeShort };
enum class PositionMargin : std::uint8_t { Cross, Isolated };
enum class Interval : std::uint8_t {
  OneMinute, ThreeMinute, FiveMinute, TenMinute, FifteenMinute, ThirtyMinute, OneHour,
  TwoHour, FourHour, SixHour, TwelveHour, OneDay, ThreeDay, OneWeek, OneMonth,
};
enum class Direction : std::uint8_t { Up, Down };
enum class RuntimeMode : std::uint8_t { Backtest, Paper, Live, LiveTestnet };
enum class OrderSizeUnit : std::uint8_t { Base, Quote, Percentage };
enum class LevelAction : std::uint8_t { Add, Remove, Update };

struct EnumMember {
  const char* name;  // attribute name and diagnostic text
  const char* json;  // JSON name
};

// Everything the Python side needs of one enumeration. `type` and
// `instances` (its members in value order) are filled when the class is made.
struct EnumDescr {
  const char* name;
  const char* doc;  // the class's one-line docstring
  const EnumMember* members;
  std::size_t count;
  bool hashable;
  PyTypeObject* type = nullptr;
  PyObject** instances = nullptr;
};

template <class E>
struct EnumSpec;

#define ORVANE_MODELS_ENUM(E, hashable_, doc_, ...)                                  \
  template <>                                                                        \
  struct EnumSpec<E> {                                                               \
    static constexpr EnumMember members[] = {__VA_ARGS__};                           \
    static inline EnumDescr descr{#E, doc_, members, std::size(members), hashable_}; \
  };

ORVANE_MODELS_ENUM(Exchange, false,
                   "An exchange market a strategy can trade on: an exchange and its spot, linear or inverse market.",
                   {"BinanceSpot", "binance_spot"},
                   {"BinanceLinear", "binance_linear"}, {"BinanceInverse", "binance_inverse"},
                   {"BybitSpot", "bybit_spot"}, {"BybitLinear", "bybit_linear"},
                   {"BybitInverse", "bybit_inverse"}, {"OkxSpot", "okx_spot"},
                   {"OkxLinear", "okx_linear"}, {"OkxInverse", "okx_inverse"},
                   {"KucoinSpot", "kucoin_spot"}, {"KucoinLinear", "kucoin_linear"},
                   {"KucoinInverse", "kucoin_inverse"}, {"GateIoSpot", "gate_io_spot"},
                   {"GateIoLinear", "gate_io_linear"}, {"GateIoInverse", "gate_io_inverse"},
                   {"ZoomexLinear", "zoomex_linear"}, {"ZoomexInverse", "zoomex_inverse"},
                   {"BitgetLinear", "bitget_linear"})
ORVANE_MODELS_ENUM(Environment, false,
                   "The environment of an exchange account: Testnet, Demo or Mainnet (a keys-file entry's `environment`; RuntimeMode.Live takes Mainnet, LiveTestnet the other two).",
                   {"Testnet", "testnet"}, {"Demo", "demo"},
                   {"Mainnet", "mainnet"})
ORVANE_MODELS_ENUM(OrderSide, false,
                   "The side of an order or a trade: Buy or Sell.",
                   {"Buy", "buy"}, {"Sell", "sell"})
ORVANE_MODELS_ENUM(OrderType, false,
                   "The type of an order: Market or Limit (a stop order is one of these with a trigger).",
                   {"Market", "market"}, {"Limit", "limit"})
ORVANE_MODELS_ENUM(OrderStatus, false,
                   "The state an order update reports: Created, PartiallyFilled, Untriggered, Triggered, and at the end Filled, "
                   "Cancelled or PartiallyFilledCancelled; the other members name an exchange's own states.",
                   {"Created", "created"},
                   {"PartiallyFilled", "partially_filled"},
                   {"PartiallyFilledCancelled", "partially_filled_cancelled"},
                   {"Filled", "filled"}, {"Cancelled", "cancelled"}, {"Rejected", "rejected"},
                   {"CancelRejected", "cancel_rejected"}, {"Untriggered", "untriggered"},
                   {"Triggered", "triggered"}, {"Deactivated", "deactivated"},
                   {"Active", "active"}, {"Updated", "updated"},
                   {"ReplaceRejected", "replace_rejected"})
ORVANE_MODELS_ENUM(TimeInForce, false,
                   "How long an order stays open: GTC (good till cancelled), IOC (immediate or cancel), "
                   "FOK (fill or kill) or PostOnly.",
                   {"GTC", "GTC"}, {"IOC", "IOC"}, {"FOK", "FOK"},
                   {"PostOnly", "PostOnly"})
ORVANE_MODELS_ENUM(PositionSide, false,
                   "The side of a position: Closed, one-way long or short, or hedge-mode long or short (ExchangePosition.position_side).",
                   {"Closed", "closed"}, {"OneWayLong", "one_way_long"},
                   {"OneWayShort", "one_way_short"}, {"HedgeLong", "hedge_long"},
                   {"HedgeShort", "hedge_short"})
ORVANE_MODELS_ENUM(PositionMargin, false,
                   "The margin mode of a position: Cross or Isolated (ExchangePosition.margin).",
                   {"Cross", "cross"}, {"Isolated", "isolated"})
ORVANE_MODELS_ENUM(Interval, true,
                   "The interval of a candle, from one minute to one month (Candle.interval; a topic names its interval as text, 1m to 1M).",
                   {"OneMinute", "1m"}, {"ThreeMinute", "3m"},
                   {"FiveMinute", "5m"}, {"TenMinute", "10m"}, {"FifteenMinute", "15m"},
                   {"ThirtyMinute", "30m"}, {"OneHour", "1h"}, {"TwoHour", "2h"},
                   {"FourHour", "4h"}, {"SixHour", "6h"}, {"TwelveHour", "12h"},
                   {"OneDay", "1d"}, {"ThreeDay", "3d"}, {"OneWeek", "1W"},
                   {"OneMonth", "1M"})
ORVANE_MODELS_ENUM(Direction, false,
                   "The direction in which the price crosses a stop order's trigger: Up or Down.",
                   {"Up", "up"}, {"Down", "down"})
ORVANE_MODELS_ENUM(RuntimeMode, false,
                   "The mode of a run: Backtest, Live (mainnet accounts), LiveTestnet (testnet and demo accounts), or Paper, which "
                   "RuntimeConfig refuses.",
                   {"Backtest", "backtest"}, {"Paper", "paper"},
                   {"Live", "live"}, {"LiveTestnet", "live_testnet"})
ORVANE_MODELS_ENUM(OrderSizeUnit, false,
                   "The unit of an order size: the base currency, the quote currency or a percentage (OrderSize.unit).",
                   {"Base", "base"}, {"Quote", "quote"},
                   {"Percentage", "percentage"})
ORVANE_MODELS_ENUM(LevelAction, false,
                   "What an order-book update does to a price level: Add, Remove or Update (Level.price_action).",
                   {"Add", "add"}, {"Remove", "remove"},
                   {"Update", "update"})

#undef ORVANE_MODELS_ENUM

template <class E>
constexpr std::string_view json_name(E e) noexcept {
  return EnumSpec<E>::members[static_cast<std::size_t>(e)].json;
}
// The member's name, e.g. "LiveTestnet"; the diagnostic text of a member.
template <class E>
constexpr std::string_view member_name(E e) noexcept {
  return EnumSpec<E>::members[static_cast<std::size_t>(e)].name;
}

// With the lock held: completes the class nanobind made for `descr`
// (nanobind::enum_, an enum.Enum whose members have the values 0, 1, ...):
// str() and format() give a member's text, int() its value; == and != take
// an integer for its value; the hash is the value's. False with a Python
// error set on failure.
bool finish_enum_class(EnumDescr& descr, nanobind::handle cls);
// The member of `descr` of `value` (a new reference); nullptr with a Python
// error set when the class is not made yet.
PyObject* enum_member(const EnumDescr& descr, long value);
// The value of `o` when it is a member of `descr`, else -1.
long enum_value(const EnumDescr& descr, PyObject* o) noexcept;

}  // namespace orvane::bindings::models
