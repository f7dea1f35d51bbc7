// Bitget's private order stream: a frame read as a message, and each order
// of a push read again on its own (its text found in the frame): the
// frame's orders are the elements that read alone, in order, and it skipped
// the others; each order holds what its element of "data" holds, read by
// Boost.JSON under the documented keys. Each order then goes through the stream's conversion, which
// keeps its fill (orders.hpp).

#include <string>
#include <variant>
#include <vector>

#include "elements.hpp"
#include "exchanges_ws/bitget/models.hpp"
#include "harness.hpp"
#include "independent.hpp"
#include "orders.hpp"

namespace {

namespace models = exchanges_ws::bitget::models;

void compare(const models::BitgetOrder& o, fuzz::independent::Fields& f) {
  f.decimal({"accBaseVolume"}, o.acc_base_volume)
      .text({"clientOid"}, o.client_oid)
      .text({"instId"}, o.inst_id)
      .text({"orderId"}, o.order_id)
      .text({"orderType"}, o.order_type)
      .text({"posSide"}, o.pos_side)
      .decimal_or_none({"price"}, o.price)
      .decimal_or_none({"priceAvg"}, o.price_avg)
      .text({"reduceOnly"}, o.reduce_only)
      .text({"side"}, o.side)
      .decimal({"size"}, o.size)
      .text({"status"}, o.status)
      .text({"tradeSide"}, o.trade_side)
      .signed_integer({"cTime"}, o.c_time);
  if (o.u_time) f.signed_integer({"uTime"}, *o.u_time);
}

}  // namespace

ORVANE_FUZZ_QUIET_START

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  auto message = models::read_message(text);
  if (!message) return 0;
  auto* response = std::get_if<models::Response>(&*message);
  if (response == nullptr) return 0;
  auto& push = std::get<models::Order>(*response);
  fuzz::frame_reads_as_its_elements(
      text, push.data, [](std::string_view element) { return models::read_order(element); },
      [](const auto& order) { return models::debug_string(order); });
  fuzz::independent::list_holds_its_bytes(text, "data", push.data, compare);
  for (auto& order : push.data)
    if (auto u = models::into_unified(order)) fuzz::keeps_fill(*u);
  return 0;
}
