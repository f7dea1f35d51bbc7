// Bybit's private order stream: a frame read the quick way (read_message)
// gives what reading it in full gives, whatever the bytes: the same orders,
// the same error, the same warnings. Each order of a push holds what its
// element of "data" holds, read by Boost.JSON under the documented keys;
// the orders taken and skipped are the elements. Each order then goes
// through the stream's conversion, as Bybit's and as Zoomex's (one format),
// which keeps its fill (orders.hpp).

#include <optional>
#include <string>
#include <variant>

#include "exchanges_ws/bybit/message_text.hpp"
#include "exchanges_ws/clients/bybit.hpp"
#include "exchanges_ws/bybit/models.hpp"
#include "harness.hpp"
#include "independent.hpp"
#include "orders.hpp"

namespace {

namespace models = exchanges_ws::bybit::models;
using Read = lx_core::Result<models::Message, lx_core::serde::JsonError>;

std::string shown(const Read& m) { return m ? models::debug_string(*m) : "error: " + m.error().to_string(); }

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

using fuzz::independent::Fields;

void compare(const models::BybitOrder& o, Fields& f) {
  f.text({"category"}, o.category)
      .text({"orderId"}, o.order_id)
      .text({"orderLinkId"}, o.order_link_id)
      .text_or_none({"isLeverage"}, o.is_leverage)
      .text({"symbol"}, o.symbol)
      .decimal({"price"}, o.price)
      .decimal({"qty"}, o.quantity)
      .named({"side"}, o.side)
      .integer({"positionIdx"}, o.position_index)
      .named({"orderStatus"}, o.order_status)
      .text({"cancelType"}, o.cancel_type)
      .text({"rejectReason"}, o.reject_reason)
      .decimal_or_none({"avgPrice"}, o.average_price)
      .decimal_or_none({"leavesQty"}, o.leaves_quantity)
      .decimal_or_none({"leavesValue"}, o.leaves_value)
      .decimal({"cumExecQty"}, o.cumulative_executed_quantity)
      .decimal({"cumExecValue"}, o.cumulative_executed_value)
      .decimal_or_none({"cumExecFee"}, o.cumulative_executed_fee)
      .named({"timeInForce"}, o.time_in_force)
      .named({"orderType"}, o.order_type)
      .decimal_or_none({"triggerPrice"}, o.trigger_price)
      .decimal_or_none({"takeProfit"}, o.take_profit)
      .decimal_or_none({"stopLoss"}, o.stop_loss)
      .boolean({"reduceOnly"}, o.reduce_only)
      .boolean({"closeOnTrigger"}, o.close_on_trigger)
      .integer({"createdTime"}, o.created_time)
      .integer_or_none({"updatedTime"}, o.updated_time);
}

// A push's orders against its bytes, and through the conversion.
void holds_its_bytes(std::string_view text, const Read& read) {
  const auto* response = read ? std::get_if<models::Response>(&*read) : nullptr;
  if (response == nullptr) return;
  const auto& push = std::get<models::Order>(*response);
  if (fuzz::independent::decidable(text)) {
    fuzz::independent::list_holds_its_bytes(text, "data", push.data, compare);
    Fields(*fuzz::independent::parse(text), "the push")
        .text({"id"}, push.id)
        .integer({"creationTime"}, push.creation_time)
        .check();
  }
  using lx_core::domain::exchanges::entities::Exchange;
  for (const auto& order : push.data)
    for (const auto market : {Exchange::BybitLinear, Exchange::ZoomexLinear})
      if (auto u = exchanges_ws::bybit::client::into_unified(order, market)) fuzz::keeps_fill(*u);
}

}  // namespace

ORVANE_FUZZ_QUIET_START

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  std::optional<Read> quick;
  std::optional<Read> full;
  const auto quick_warnings = fuzz::warnings_of([&] { quick.emplace(models::read_message(text)); });
  const auto full_warnings = fuzz::warnings_of([&] { full.emplace(models::read_message_in_full(text)); });
  fuzz::same(shown(*quick), shown(*full), "the quick path and the full reading read a push otherwise");
  fuzz::same(joined(quick_warnings), joined(full_warnings), "the quick path and the full reading warn otherwise");
  holds_its_bytes(text, *full);
  return 0;
}
