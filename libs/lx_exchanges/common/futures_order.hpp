#pragma once
// Order records of the futures markets that speak Binance's order vocabulary
// (Binance USD-M and COIN-M, and the MEXC and Bitmart futures that copy it):
// the field helpers their record tables are made of and the order-type reader
// they share.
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
