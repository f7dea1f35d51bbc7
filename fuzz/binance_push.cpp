// Binance's user data stream: a frame read as a message, and an order
// change's "o" read again on its own (its text found in the frame): it reads
// alone exactly when the frame kept it, and as the same order. The change
// then goes through the stream's conversion, which keeps its fill
// (orders.hpp).

#include <variant>

#include "elements.hpp"
#include "exchanges_ws/binance/models.hpp"
#include "harness.hpp"
#include "orders.hpp"

ORVANE_FUZZ_QUIET_START

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace models = exchanges_ws::binance::models;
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
  if (auto u = models::into_unified(*change->order.value, change->event_time)) fuzz::keeps_fill(*u);
  return 0;
}
