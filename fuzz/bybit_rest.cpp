// Bybit's instrument list reply: read, turned into the symbol information,
// and its cache text read back as it was written.

#include "harness.hpp"
#include "lx_exchanges/bybit/models.hpp"
#include "lx_exchanges/bybit/models/instrument_futures.hpp"

ORVANE_FUZZ_QUIET_START

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace models = lx_exchanges::bybit::models;
  using Result = models::GetFuturesSymbolResult;
  auto reply = models::Response<Result>::parse(fuzz::text_of(data, size));
  if (!reply) return 0;
  (void)into_unified(reply->result);
  fuzz::round_trip(
      reply->result, [](const std::string& text) { return Result::parse(text); },
      [](const Result& r) { return r.to_cache_text(); });
  return 0;
}
