#include "exchanges_ws/bybit/models.hpp"

#include <optional>

#include "lx_core/fmt/debug.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/serde/deserializer.hpp"

namespace lx_core::serde {

using lx_core::utils::deserializer::de_str;
using lx_core::utils::deserializer::de_str_accept_blank;

template <>
struct Describe<exchanges_ws::bybit::models::BybitOrder> {
  using T = exchanges_ws::bybit::models::BybitOrder;
  static constexpr auto number = &de_str<double>;
  static constexpr auto blank = &de_str_accept_blank<double>;
  static constexpr std::string_view name = "BybitOrder";
  static constexpr auto fields = std::make_tuple(
      field<&T::category>("category"),
      field<&T::order_id>("order_id").key("orderId"),
      field<&T::order_link_id>("order_link_id").key("orderLinkId"),
      field<&T::is_leverage>("is_leverage").key("isLeverage"),
      field<&T::block_trade_id>("block_trade_id").key("blockTradeId"),
      field<&T::symbol>("symbol"),
      field<&T::price>("price").read_with<number>(),
      field<&T::quantity>("quantity").key("qty").read_with<number>(),
      field<&T::side>("side"),
      field<&T::position_index>("position_index").key("positionIdx"),
      field<&T::order_status>("order_status").key("orderStatus"),
      field<&T::cancel_type>("cancel_type").key("cancelType"),
      field<&T::reject_reason>("reject_reason").key("rejectReason"),
      field<&T::average_price>("average_price").key("avgPrice").read_with<blank>().default_(),
      field<&T::leaves_quantity>("leaves_quantity").key("leavesQty").read_with<blank>().default_(),
      field<&T::leaves_value>("leaves_value").key("leavesValue").read_with<blank>().default_(),
      field<&T::cumulative_executed_quantity>("cumulative_executed_quantity").key("cumExecQty").read_with<number>(),
      field<&T::cumulative_executed_value>("cumulative_executed_value").key("cumExecValue").read_with<number>(),
      field<&T::cumulative_executed_fee>("cumulative_executed_fee").key("cumExecFee").read_with<blank>().default_(),
      field<&T::time_in_force>("time_in_force").key("timeInForce"),
      field<&T::order_type>("order_type").key("orderType"),
      field<&T::stop_order_type>("stop_order_type").key("stopOrderType"),
      field<&T::order_volatility>("order_volatility").key("orderIv"),
      field<&T::trigger_price>("trigger_price").key("triggerPrice").read_with<blank>().default_(),
      field<&T::take_profit>("take_profit").key("takeProfit").read_with<blank>().default_(),
      field<&T::stop_loss>("stop_loss").key("stopLoss").read_with<blank>().default_(),
      field<&T::take_profit_trigger_by>("take_profit_trigger_by").key("tpTriggerBy"),
      field<&T::stop_loss_trigger_by>("stop_loss_trigger_by").key("slTriggerBy"),
      field<&T::trigger_direction>("trigger_direction").key("triggerDirection"),
      field<&T::trigger_by>("trigger_by").key("triggerBy"),
      field<&T::last_price_on_created>("last_price_on_created").key("lastPriceOnCreated").read_with<blank>().default_(),
      field<&T::reduce_only>("reduce_only").key("reduceOnly"),
      field<&T::close_on_trigger>("close_on_trigger").key("closeOnTrigger"),
      field<&T::smp_type>("smp_type").key("smpType"),
      field<&T::smp_group>("smp_group").key("smpGroup"),
      field<&T::smp_order_id>("smp_order_id").key("smpOrderId"),
      field<&T::created_time>("created_time").key("createdTime").read_with<&de_str<std::uint64_t>>(),
      field<&T::updated_time>("updated_time").key("updatedTime").read_with<&de_str_accept_blank<std::uint64_t>>().default_());
};

template <>
struct Describe<exchanges_ws::bybit::models::Order> {
  using T = exchanges_ws::bybit::models::Order;
  static constexpr std::string_view name = "Order";
  static constexpr auto fields = std::make_tuple(
      field<&T::id>("id"), field<&T::creation_time>("creation_time").key("creationTime"), field<&T::data>("data"));
};

template <>
struct Describe<exchanges_ws::bybit::models::Response> {
  static constexpr std::string_view name = "Response";
  static constexpr auto choice = internally_tagged(
      "topic", tag_texts({{"Order", 0},
                          {"order", 0},
                          {"order.spot", 0},
                          {"order.linear", 0},
                          {"order.option", 0},
                          {"order.inverse", 0}}));
};

template <>
struct Describe<exchanges_ws::bybit::models::Message> {
  static constexpr std::string_view name = "Message";
  static constexpr auto choice = untagged();
};

}  // namespace lx_core::serde

namespace exchanges_ws::bybit::models {

namespace {

bool push_topic(std::string_view value) {
  return value == "order.linear" || value == "order" || value == "Order" || value == "order.spot" ||
         value == "order.option" || value == "order.inverse";
}

// The list of orders of a push, read as the record's own reading reads it
// (a record that does not read is set aside), with its warning left to
// `report` for the caller to give once the whole push has read.
bool read_orders(lx_core::serde::Reader& r, lx_core::serde::SkippingList<BybitOrder>& out,
                 lx_core::serde::detail::SkipReport& report, std::size_t& total) {
  if (r.peek_ws() != '[' || !r.enter()) return false;
  bool first = true;
  for (;; ++total) {
    const int k = r.next_element(first);
    if (k < 0) return false;
    if (k == 0) break;
    std::string_view raw;
    if (!r.capture_any(raw)) return false;
    auto one = lx_core::serde::from_str<BybitOrder>(raw);
    if (one)
      out.push_back(std::move(one).value());
    else
      report.add(total, raw, one.error());
  }
  r.leave();
  if (!r.end_seq()) return false;
  out.skipped = report.count();
  return true;
}

// An order push read in one pass, where that gives exactly what the full
// reading of a message gives: an object without "op" (no reply can match it
// first), with one "topic" of a push and "id" and "creationTime" once each
// before "data", its last key (so the push can fail only before its list
// has been read and warned about), and nothing after it; its other members
// are read, not only passed over, as the full reading reads them. Nothing
// for any other text, which the full reading then tries shape by shape.
std::optional<Order> plain_push(std::string_view text) {
  lx_core::serde::Reader r(text);
  if (r.peek_ws() != '{' || !r.enter()) return std::nullopt;
  Order push;
  lx_core::serde::detail::SkipReport report;
  std::size_t total = 0;
  bool first = true;
  std::string_view key;
  int topic = 0;
  int id = 0;
  int created = 0;
  bool data = false;
  for (;;) {
    const int k = r.next_key(first, key);
    if (k < 0) return std::nullopt;
    if (k == 0) break;
    if (data || key == "op" || !r.parse_colon()) return std::nullopt;
    if (key == "topic") {
      if (++topic > 1 || r.peek_ws() != '"') return std::nullopt;
      r.eat();
      std::string_view value;
      if (!r.parse_string(value) || !push_topic(value)) return std::nullopt;
      continue;
    }
    bool ok = true;
    if (key == "id") {
      ok = ++id == 1 && lx_core::serde::read_value(r, push.id);
    } else if (key == "creationTime") {
      ok = ++created == 1 && lx_core::serde::read_value(r, push.creation_time);
    } else if (key == "data") {
      data = true;
      ok = id == 1 && created == 1 && read_orders(r, push.data, report, total);
    } else {
      // Read as the full reading reads it (text checked as UTF-8, escapes,
      // numbers' range, nesting), so that what it refuses is refused here.
      ok = r.skip_any();
    }
    if (!ok) return std::nullopt;
  }
  r.leave();
  if (!data || topic != 1 || !r.end_map() || !r.end()) return std::nullopt;
  report.finish(total);
  return push;
}

}  // namespace

lx_core::Result<Message, lx_core::serde::JsonError> read_message(std::string_view text) {
  if (auto push = plain_push(text)) return Message(Response(std::move(*push)));
  return read_message_in_full(text);
}

lx_core::Result<Message, lx_core::serde::JsonError> read_message_in_full(std::string_view text) {
  return lx_core::serde::from_str<Message>(text);
}

lx_core::Result<BybitOrder, lx_core::serde::JsonError> read_order(std::string_view text) {
  return lx_core::serde::from_str<BybitOrder>(text);
}

std::string debug_string(const BybitOrder& order) { return lx_core::fmt::debug_string(order); }

}  // namespace exchanges_ws::bybit::models
