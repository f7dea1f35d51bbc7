// Binance's user data stream: a frame read as a message, and an order
// change's "o" read again on its own (its text found in the frame): it reads
// alone exactly when the frame kept it, and as the same order, which holds
// what the bytes of "o" hold, read by Boost.JSON under the documented keys.
// The change then goes through the stream's conversion, which keeps its fill
// (orders.hpp).

#include <variant>

#include "elements.hpp"
#include "exchanges_ws/binance/models.hpp"
#include "harness.hpp"
#include "independent.hpp"
#include "orders.hpp"

namespace {

namespace models = exchanges_ws::binance::models;
using lx_core::domain::exchanges::entities::OrderStatus;

void compare(const models::OrderChangesPayload& o, fuzz::independent::Fields& f) {
  f.text({"s"}, o.symbol)
      .named({"S"}, o.side)
      .integer({"T"}, o.timestamp)
      .named({"f"}, o.time_in_force)
      .integer({"i"}, o.exchange_order_id)
      .text({"c"}, o.client_order_id)
      .decimal({"q"}, o.original_quantity)
      .decimal({"p"}, o.original_price)
      .decimal_or_none({"ap"}, o.avg_price)
      .decimal_or_none({"L"}, o.last_filled_price)
      .decimal({"z"}, o.filled_size)
      .boolean({"R"}, o.is_reduce_only);
  // "EXPIRED_IN_MATCH" (the exchange's cancel of a self-trade) is a cancel.
  const auto* x = fuzz::independent::member(f.object(), "X");
  if (x != nullptr && x->is_string() && x->get_string() == "EXPIRED_IN_MATCH") {
    if (o.order_status != OrderStatus::Cancelled) f.text({"X"}, "a status other than a cancel");
  } else {
    f.named({"X"}, o.order_status);
  }
}

}  // namespace

ORVANE_FUZZ_QUIET_START

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  auto message = models::read_message(text);
  if (!message) return 0;
  auto* response = std::get_if<models::Response>(&*message);
  if (response == nullptr) return 0;
  auto* change = std::get_if<models::Order>(response);
  if (change == nullptr) return 0;
  const auto o = fuzz::member_text(text, "o");
  fuzz::check(o.has_value(), "an order change read has no \"o\"");
  auto alone = models::read_order(*o);
  fuzz::check(alone.has_value() == change->order.value.has_value(),
              "an order change's \"o\" reads otherwise alone than in its frame", std::string(*o));
  if (!alone) return 0;
  fuzz::same(models::debug_string(*change->order.value), models::debug_string(*alone),
             "an order change's \"o\" reads alone as another order");
  if (fuzz::independent::decidable(text)) {
    const auto bytes = fuzz::independent::parse(text);
    const auto* change_bytes = bytes ? fuzz::independent::member(*bytes, "o") : nullptr;
    fuzz::check(change_bytes != nullptr, "an event read that is not strict JSON with an \"o\"");
    fuzz::independent::Fields f(*change_bytes, "\"o\"");
    compare(*change->order.value, f);
    f.check();
  }
  if (auto u = models::into_unified(*change->order.value, change->event_time)) fuzz::keeps_fill(*u);
  return 0;
}
