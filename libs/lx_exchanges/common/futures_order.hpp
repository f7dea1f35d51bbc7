#pragma once
// Order records of the futures markets that speak Binance's order vocabulary
// (Binance USD-M and COIN-M, and the MEXC and Bitmart futures that copy it):
// the field helpers their record tables are made of, the order-type reader
// and the fields every one of their order records carries.
//
// Every field is read under the exchange's camelCase key and under its own
// snake_case name, and written under the snake_case name; prices and
// quantities that become numbers read from a JSON number or a numeric string
// and are written back as strings.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "lx_core/domain/exchanges/entities/order.hpp"
#include "lx_core/domain/exchanges/entities/order_serde.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/serde/deserializer.hpp"
#include "lx_exchanges/common/serialize_as_string.hpp"

namespace lx_exchanges::common {

using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::TimeInForce;

// The order type of a futures order record: "STOP", the text a stop-limit
// order is sent and reported as, is BinanceStopLimit; every other value is
// read by the shared OrderType reader.
struct futures_order_type {
  static bool deserialize(lx_core::serde::Reader& r, OrderType& out);
};

// What every placement, cancellation, amendment and open-order record of
// these markets says of its order. A market's record derives from it and
// declares only its own fields (the cumulated amount, the average price,
// the status, ...), its table joining this one's with its own:
//
//   struct CreateOrderResult : FuturesOrderFields { std::string status; ... };
//   fields = std::tuple_cat(Describe<FuturesOrderFields>::fields, std::make_tuple(LX_FO1(T, status), ...));
//
// Each such record declares its own operator== so that two of them never
// compare by these fields alone.
struct FuturesOrderFields {
  std::string client_order_id;
  std::string executed_qty;
  std::uint64_t order_id = 0;
  double orig_qty = 0;
  std::string orig_type;
  double price = 0;
  bool reduce_only = false;
  OrderSide side{};
  std::string position_side;
  std::string stop_price;
  bool close_position = false;
  std::string symbol;
  TimeInForce time_in_force{};
  OrderType order_type{};
  std::uint64_t update_time = 0;
  std::string working_type;
  bool price_protect = false;
  friend bool operator==(const FuturesOrderFields&, const FuturesOrderFields&) = default;
};

}  // namespace lx_exchanges::common

namespace lx_core::serde::futures_order_detail {
using Dec = lx_core::utils::deserializer::string_or_float;
using DecText = lx_exchanges::common::serialize_as_string;
using Type = lx_exchanges::common::futures_order_type;
}  // namespace lx_core::serde::futures_order_detail

// A field under its snake_case name and the exchange's camelCase key.
#define LX_FO(T, m_, camel_) field<&T::m_>(#m_).alias(camel_)
// A field whose exchange key is its name.
#define LX_FO1(T, m_) field<&T::m_>(#m_)
// A price or quantity: lenient number, written as a string.
#define LX_FO_NUM(T, m_, camel_) \
  LX_FO(T, m_, camel_).read_with<futures_order_detail::Dec>().write_with<futures_order_detail::DecText>()
#define LX_FO_PRICE(T) \
  LX_FO1(T, price).read_with<futures_order_detail::Dec>().write_with<futures_order_detail::DecText>()
#define LX_FO_TYPE(T) LX_FO(T, order_type, "type").read_with<futures_order_detail::Type>()

template <>
struct lx_core::serde::Describe<lx_exchanges::common::FuturesOrderFields> {
  using T = lx_exchanges::common::FuturesOrderFields;
  static constexpr std::string_view name = "FuturesOrderFields";
  static constexpr auto fields = std::make_tuple(
      LX_FO(T, client_order_id, "clientOrderId"), LX_FO(T, executed_qty, "executedQty"), LX_FO(T, order_id, "orderId"),
      LX_FO_NUM(T, orig_qty, "origQty"), LX_FO(T, orig_type, "origType"), LX_FO_PRICE(T),
      LX_FO(T, reduce_only, "reduceOnly"), LX_FO1(T, side), LX_FO(T, position_side, "positionSide"),
      LX_FO(T, stop_price, "stopPrice"), LX_FO(T, close_position, "closePosition"), LX_FO1(T, symbol),
      LX_FO(T, time_in_force, "timeInForce"), LX_FO_TYPE(T), LX_FO(T, update_time, "updateTime"),
      LX_FO(T, working_type, "workingType"), LX_FO(T, price_protect, "priceProtect"));
};
