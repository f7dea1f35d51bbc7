// Binance's user data stream: a frame read as a message, and an order
// change turned into an update as the stream turns it.

#include "exchanges_ws/binance/models.hpp"
#include "harness.hpp"

ORVANE_FUZZ_QUIET_START

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace models = exchanges_ws::binance::models;
  auto message = models::read_message(fuzz::text_of(data, size));
  if (!message) return 0;
  auto* response = std::get_if<models::Response>(&*message);
  if (response == nullptr) return 0;
  if (auto* order = std::get_if<models::Order>(response); order != nullptr && order->order.value)
    (void)models::into_unified(*order->order.value, order->event_time);
  return 0;
}
