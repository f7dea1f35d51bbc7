// The data service's stream frames: a text frame read as a data item, an
// error record or nothing.

#include "harness.hpp"
#include "orvane/datasource/stream.hpp"

ORVANE_FUZZ_QUIET_START

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)orvane::datasource::parse_text_frame(fuzz::text_of(data, size));
  return 0;
}
