// Bybit's instrument list reply: read, turned into the symbol information,
// and its cache text read back as it was written. Each contract taken
// holds what its element of the reply's "result"."list" holds (Boost.JSON
// and the documented keys), the contracts taken and skipped are the list.

#include "harness.hpp"
#include "independent.hpp"
#include "lx_exchanges/bybit/models.hpp"
#include "lx_exchanges/bybit/models/instrument_futures.hpp"

// Hands the input to the exchange's reply parser and, where that accepts it, holds the typed
// result against a second parse of the same bytes. The comparison of one contract with one JSON
// object is applied along the whole list, in order. The unified conversion's result is dropped, so
// that step is only exercised for crashes, and the cache text check runs last.
ORVANE_FUZZ_QUIET_START

namespace {

namespace models = lx_exchanges::bybit::models;
using fuzz::independent::Fields;

// Differences are only noted in f, without stopping the run, because taken_in_order tries a
// contract against successive elements and a mismatch may just mean that element was skipped.
// or_default() is not used, so a missing key counts as a difference.
void compare(const models::GetFuturesSymbolData& c, Fields& f) {
  f.text({"symbol"}, c.symbol)
      .text({"contractType"}, c.contract_type)
      .text({"status"}, c.status)
      .text({"baseCoin"}, c.base_coin)
      .text({"quoteCoin"}, c.quote_coin)
      .integer({"launchTime"}, c.launch_time)
      .decimal({"deliveryTime"}, c.delivery_time)
      .text({"deliveryFeeRate"}, c.delivery_fee_rate)
      .decimal({"priceScale"}, c.price_scale)
      .nested({"leverageFilter"},
              [&](Fields& l) {
                l.decimal({"minLeverage"}, c.leverage_filter.min_leverage)
                    .decimal({"maxLeverage"}, c.leverage_filter.max_leverage)
                    .decimal({"leverageStep"}, c.leverage_filter.leverage_step);
              })
      .nested({"priceFilter"},
              [&](Fields& p) {
                p.decimal({"minPrice"}, c.price_filter.min_price)
                    .decimal({"maxPrice"}, c.price_filter.max_price)
                    .decimal({"tickSize"}, c.price_filter.tick_size);
              })
      .nested({"lotSizeFilter"},
              [&](Fields& l) {
                l.decimal({"maxOrderQty"}, c.lot_size_filter.max_order_qty)
                    .decimal({"minOrderQty"}, c.lot_size_filter.min_order_qty)
                    .decimal({"qtyStep"}, c.lot_size_filter.qty_step)
                    .decimal({"postOnlyMaxOrderQty"}, c.lot_size_filter.post_only_max_order_qty);
              })
      .boolean({"unifiedMarginTrade"}, c.unified_margin_trade)
      .integer({"fundingInterval"}, c.funding_interval)
      .text({"settleCoin"}, c.settle_coin);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Result = models::GetFuturesSymbolResult;
  const std::string_view text = fuzz::text_of(data, size);
  auto reply = models::Response<Result>::parse(text);
  if (!reply) return 0;
  // A repeated member or an exponent Boost.JSON cannot hold leaves no verdict, so only the
  // comparison is passed over.
  if (fuzz::independent::decidable(text)) {
    const auto bytes = fuzz::independent::parse(text);
    fuzz::check(bytes.has_value(), "a reply read that is not strict JSON");
    const auto* result = fuzz::independent::member(*bytes, "result");
    const auto* list = result == nullptr ? nullptr : fuzz::independent::member(*result, "list");
    // Must come before the dereference of result below: list is null whenever result is.
    fuzz::check(list != nullptr && list->is_array(), "a reply read without a list of contracts");
    Fields(*result, "result").text({"category"}, reply->result.category).check();
    // With three elements of which one did not read, two taken and one skipped must add up to
    // three.
    fuzz::independent::taken_in_order("result.list", reply->result.list, reply->result.list.skipped,
                                      list->get_array(), compare);
  }
  (void)into_unified(reply->result);
  fuzz::round_trip(
      reply->result, [](const std::string& text) { return Result::parse(text); },
      [](const Result& r) { return r.to_cache_text(); });
  return 0;
}
