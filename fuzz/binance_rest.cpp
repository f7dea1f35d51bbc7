// Binance's spot exchange information: read, turned into the symbol
// information, and its cache text read back as it was written.

#include "harness.hpp"
#include "lx_exchanges/binance/spot/exchange_info.hpp"

ORVANE_FUZZ_QUIET_START

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace models = lx_exchanges::binance::spot::models;
  using Info = models::SymbolInfoResult;
  auto info = Info::parse(fuzz::text_of(data, size));
  if (!info) return 0;
  (void)models::into_unified(*info, models::Exchange::BinanceSpot);
  fuzz::round_trip(
      *info, [](const std::string& text) { return Info::parse(text); }, [](const Info& i) { return i.to_cache_text(); });
  return 0;
}
