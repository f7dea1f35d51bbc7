// Binance's spot exchange information: read, turned into the symbol
// information, and its cache text read back as it was written. Each symbol
// taken holds what its element of "symbols" holds (Boost.JSON and the
// documented keys, the reply's and the cache text's), its filters those of
// the element's "filters" in turn; the symbols taken and skipped are the
// list.

#include <variant>

#include "harness.hpp"
#include "independent.hpp"
#include "lx_exchanges/binance/spot/exchange_info.hpp"

ORVANE_FUZZ_QUIET_START

namespace {

namespace models = lx_exchanges::binance::spot::models;
using fuzz::independent::Fields;

// The lot size and the market lot size, of one form.
template <class Lot>
void compare_lot(std::string_view type, const Lot& l, Fields& f) {
  f.text({"filterType"}, type).decimal({"minQty"}, l.min_qty).decimal({"maxQty"}, l.max_qty).decimal({"stepSize"}, l.step_size);
}

// A filter against its element: the kinds the trading rules are read from,
// field by field; any other kind by its "filterType" alone.
void compare_filter(const models::SymbolFilters& filter, Fields& f) {
  if (const auto* p = std::get_if<models::PriceFilter>(&filter)) {
    f.text({"filterType"}, "PRICE_FILTER")
        .decimal({"minPrice"}, p->min_price)
        .decimal({"maxPrice"}, p->max_price)
        .decimal({"tickSize"}, p->tick_size);
  } else if (const auto* l = std::get_if<models::LotSize>(&filter)) {
    compare_lot("LOT_SIZE", *l, f);
  } else if (const auto* m = std::get_if<models::MarketLotSize>(&filter)) {
    compare_lot("MARKET_LOT_SIZE", *m, f);
  } else if (const auto* n = std::get_if<models::Notional>(&filter)) {
    f.text({"filterType"}, "NOTIONAL")
        .decimal({"minNotional"}, n->min_notional)
        .boolean({"applyMinToMarket"}, n->apply_min_to_market)
        .decimal({"maxNotional"}, n->max_notional)
        .boolean({"applyMaxToMarket"}, n->apply_max_to_market)
        .integer({"avgPriceMins"}, n->avg_price_mins);
  } else if (const auto* o = std::get_if<models::MinNotional>(&filter)) {
    f.text({"filterType"}, "MIN_NOTIONAL")
        .decimal({"minNotional"}, o->min_notional)
        .boolean({"applyToMarket"}, o->apply_to_market)
        .integer({"avgPriceMins"}, o->avg_price_mins);
  } else if (const auto* u = std::get_if<models::UnknownFilter>(&filter)) {
    f.text({"filterType"}, u->filter_type);
  }
}

void compare(const models::SymbolData& s, Fields& f) {
  f.text({"symbol"}, s.symbol)
      .text({"status"}, s.status)
      .text({"baseAsset", "base_asset"}, s.base_asset)
      .integer({"baseAssetPrecision", "base_asset_precision"}, s.base_asset_precision)
      .text({"quoteAsset", "quote_asset"}, s.quote_asset)
      .integer({"quotePrecision", "quote_precision"}, s.quote_precision)
      .integer({"quoteAssetPrecision", "quote_asset_precision"}, s.quote_asset_precision)
      .boolean({"isSpotTradingAllowed", "is_spot_trading_allowed"}, s.is_spot_trading_allowed)
      .boolean({"isMarginTradingAllowed", "is_margin_trading_allowed"}, s.is_margin_trading_allowed);
  bool several = false;
  const auto* filters = f.find({"filters", "symbol_filters"}, several);
  if (!f.ok() || several) return;
  if (filters == nullptr || !filters->is_array() || filters->get_array().size() != s.symbol_filters.size()) {
    f.text({"filters", "symbol_filters"}, std::to_string(s.symbol_filters.size()) + " filters");
    return;
  }
  for (std::size_t i = 0; i < s.symbol_filters.size() && f.ok(); ++i) {
    Fields one(filters->get_array()[i]);
    compare_filter(s.symbol_filters[i], one);
    if (!one.ok()) f.text({"filters", "symbol_filters"}, "filter " + std::to_string(i + 1) + " otherwise: " + one.difference());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Info = models::SymbolInfoResult;
  const std::string_view text = fuzz::text_of(data, size);
  auto info = Info::parse(text);
  if (!info) return 0;
  if (fuzz::independent::decidable(text)) {
    const auto bytes = fuzz::independent::parse(text);
    fuzz::check(bytes.has_value(), "a reply read that is not strict JSON");
    const auto* symbols = fuzz::independent::member(*bytes, "symbols");
    fuzz::check(symbols != nullptr && symbols->is_array(), "a reply read without a list of symbols");
    fuzz::independent::taken_in_order("symbols", info->symbols, info->symbols.skipped, symbols->get_array(), compare);
  }
  (void)models::into_unified(*info, models::Exchange::BinanceSpot);
  fuzz::round_trip(
      *info, [](const std::string& text) { return Info::parse(text); }, [](const Info& i) { return i.to_cache_text(); });
  return 0;
}
