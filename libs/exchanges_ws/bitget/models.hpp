#pragma once
// Messages of Bitget's private stream of USDT-margined futures orders: the
// login and subscription replies, error events and "snapshot" order pushes,
// read through the JSON toolkit's field tables.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "exchanges_ws/common/error.hpp"
#include "lx_core/domain/exchanges/entities/order_update.hpp"
#include "lx_core/serde/json_error.hpp"
#include "lx_core/serde/skipping_list.hpp"
#include "lx_core/utils/result.hpp"

namespace exchanges_ws::bitget::models {

using lx_core::domain::exchanges::entities::UnifiedOrderUpdate;

struct SubscriptionArg {
  std::string inst_type;
  std::string channel;
  std::string inst_id;
  friend bool operator==(const SubscriptionArg&, const SubscriptionArg&) = default;
};

struct Authentication {
  std::int32_t code = 0;  // 0: logged in
  friend bool operator==(const Authentication&, const Authentication&) = default;
};
struct Subscription {
  SubscriptionArg arg;
  friend bool operator==(const Subscription&, const Subscription&) = default;
};
// The exchange refusing a request (a login, a subscription).
struct ErrorEvent {
  boost::json::value code;
  std::string msg;
  friend bool operator==(const ErrorEvent&, const ErrorEvent&) = default;
};
// A reply, tagged by "event".
using Operation = std::variant<Authentication, Subscription, ErrorEvent>;

struct FeeDetail {
  std::string fee_coin;
  std::string fee;
  friend bool operator==(const FeeDetail&, const FeeDetail&) = default;
};

// One order of an "orders" push. Numbers arrive as texts.
struct BitgetOrder {
  double acc_base_volume = 0.0;
  std::optional<double> base_volume;
  std::int64_t c_time = 0;  // ms
  std::string client_oid;
  std::string enter_point_source;
  std::vector<FeeDetail> fee_detail;
  std::string force;
  std::string inst_id;
  std::string leverage;
  std::string margin_coin;
  std::string margin_mode;
  std::string notional_usd;
  std::string order_id;
  std::string order_type;
  std::string pos_mode;
  std::string pos_side;
  std::optional<double> price;      // "" for a market order
  std::optional<double> price_avg;  // "" or "0" before a fill
  std::string reduce_only;
  std::string side;
  double size = 0.0;
  std::string status;
  std::string trade_side;
  std::optional<std::int64_t> u_time;  // ms
  friend bool operator==(const BitgetOrder&, const BitgetOrder&) = default;
};

// An order push. Records of "data" that do not read are skipped (counted,
// with one warning for the push); the others are delivered.
struct Order {
  SubscriptionArg arg;
  lx_core::serde::SkippingList<BitgetOrder> data;
  std::int64_t ts = 0;
};
// A push, tagged by "action".
using Response = std::variant<Order>;

// A reply, tried first, or a push.
using Message = std::variant<Operation, Response>;

// Reads one frame's text (or binary payload) as a message.
lx_core::Result<Message, lx_core::serde::JsonError> read_message(std::string_view text);
// Reads one order entry on its own (the object or the array form).
lx_core::Result<BitgetOrder, lx_core::serde::JsonError> read_order(std::string_view text);

// "BitgetOrder { acc_base_volume: 0.0, .. }"
std::string debug_string(const BitgetOrder& order);

// The order as an update of the Bitget linear market. A text outside the
// exchange's documented values, a symbol without "USDT" or a time out of
// range is an error.
lx_core::Result<UnifiedOrderUpdate, error::Error> into_unified(BitgetOrder order);

}  // namespace exchanges_ws::bitget::models
