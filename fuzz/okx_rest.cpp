// OKX's instrument list reply as fetched: read record by record, turned
// into the symbol information, and its cache text read back (whole) as it
// was written.

#include "harness.hpp"
#include "lx_exchanges/okx/contract_models.hpp"
#include "lx_exchanges/okx/models.hpp"

ORVANE_FUZZ_QUIET_START

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace models = lx_exchanges::okx::models;
  using Reply = models::SymbolInfoResponse;
  auto reply = Reply::parse_reply(fuzz::text_of(data, size));
  if (!reply) return 0;
  (void)models::into_unified(*reply, lx_core::domain::exchanges::entities::Exchange::OkxSpot);
  fuzz::round_trip(
      *reply, [](const std::string& text) { return Reply::parse(text); }, [](const Reply& r) { return r.to_cache_text(); });
  return 0;
}
