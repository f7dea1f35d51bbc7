// OKX's instrument list reply as fetched: read record by record, turned
// into the symbol information, and its cache text read back (whole) as it
// was written. Each instrument taken holds what its element of the reply's
// "data" holds (Boost.JSON and the documented keys), the instruments taken
// and skipped are the list.

#include "harness.hpp"
#include "independent.hpp"
#include "lx_exchanges/okx/contract_models.hpp"
#include "lx_exchanges/okx/models.hpp"

// Feeds the input to the reply reader and holds the result against a second, independent parse of
// the same bytes. An input the reader refuses ends the run at once, with nothing compared. An
// accepted one is compared element by element where the independent parser can decide it, then
// converted and sent through its cache text in every case.
ORVANE_FUZZ_QUIET_START

namespace {

namespace models = lx_exchanges::okx::models;
using fuzz::independent::Fields;

// Handed to taken_in_order as the comparison for one instrument. Each call pairs the key spellings
// a field may come under with the field read from them, so a field added to the model goes
// unchecked until it gets a line here.
void compare(const models::SymbolInfoResult& i, Fields& f) {
  f.text({"instType", "instrument_type"}, i.instrument_type)
      .text({"instId", "instrument_id"}, i.instrument_id)
      .text({"uly", "underlying"}, i.underlying)
      .text({"instFamily", "instrument_family"}, i.instrument_family)
      .text({"category"}, i.category)
      .text({"baseCcy", "base_currency"}, i.base_currency)
      .text({"quoteCcy", "quote_currency"}, i.quote_currency)
      .text({"settleCcy", "settle_currency"}, i.settle_currency)
      .decimal_or_none({"ctVal", "contract_value"}, i.contract_value)
      .decimal_or_none({"ctMult", "contract_multiplier"}, i.contract_multiplier)
      .text({"ctValCcy", "contract_value_currency"}, i.contract_value_currency)
      .text({"optType", "option_type"}, i.option_type)
      .text({"stk", "strike_price"}, i.strike_price)
      .text({"listTime", "listing_time"}, i.listing_time)
      .text({"expTime", "expiry_time"}, i.expiry_time)
      .text({"lever", "leverage"}, i.leverage)
      .decimal({"tickSz", "tick_size"}, i.tick_size)
      .decimal({"lotSz", "lot_size"}, i.lot_size)
      .decimal({"minSz", "min_size"}, i.min_size)
      .text({"ctType", "contract_type"}, i.contract_type)
      .text({"alias"}, i.alias)
      .text({"state"}, i.state)
      .decimal({"maxLmtSz", "max_limit_size"}, i.max_limit_size)
      .decimal_or_none({"maxMktSz", "max_market_size"}, i.max_market_size)
      .text({"maxTwapSz", "max_twap_size"}, i.max_twap_size)
      .text({"maxIcebergSz", "max_iceberg_size"}, i.max_iceberg_size)
      .text({"maxTriggerSz", "max_trigger_size"}, i.max_trigger_size)
      .text({"maxStopSz", "max_stop_size"}, i.max_stop_size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Reply = models::SymbolInfoResponse;
  const std::string_view text = fuzz::text_of(data, size);
  auto reply = Reply::parse_reply(text);
  if (!reply) return 0;
  // Undecidable text skips only this comparison; the conversion and the round trip below still run
  // on it.
  if (fuzz::independent::decidable(text)) {
    const auto bytes = fuzz::independent::parse(text);
    fuzz::check(bytes.has_value(), "a reply read that is not strict JSON");
    bool several = false;
    const auto* list = Fields(*bytes).find({"data", "result"}, several);
    // The null test must come first, as it guards is_array here and get_array below.
    fuzz::check(list != nullptr && list->is_array(), "a reply read without a list of instruments");
    fuzz::independent::taken_in_order("data", reply->result, reply->result.skipped, list->get_array(), compare);
  }
  (void)models::into_unified(*reply, lx_core::domain::exchanges::entities::Exchange::OkxSpot);
  // The cache text is read back with parse, not with the parse_reply that took the exchange's
  // bytes, so this step exercises a separate entry point.
  fuzz::round_trip(
      *reply, [](const std::string& text) { return Reply::parse(text); }, [](const Reply& r) { return r.to_cache_text(); });
  return 0;
}
