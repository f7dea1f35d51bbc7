// Bitget's private order stream: a frame read as a message, and each order
// of a push turned into an update as the stream turns it.

#include "exchanges_ws/bitget/models.hpp"
#include "harness.hpp"

ORVANE_FUZZ_QUIET_START

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace models = exchanges_ws::bitget::models;
  auto message = models::read_message(fuzz::text_of(data, size));
  if (!message) return 0;
  auto* response = std::get_if<models::Response>(&*message);
  if (response == nullptr) return 0;
  for (auto& order : std::get<models::Order>(*response).data) (void)models::into_unified(order);
  return 0;
}
