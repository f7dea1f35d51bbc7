// OKX's private order stream: a frame read as a message, and each order of
// a push read again on its own as the stream's record reader reads it.

#include "exchanges_ws/okx/models.hpp"
#include "harness.hpp"

ORVANE_FUZZ_QUIET_START

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace models = exchanges_ws::okx::models;
  (void)models::read_message(fuzz::text_of(data, size));
  (void)models::read_order(fuzz::text_of(data, size));
  return 0;
}
