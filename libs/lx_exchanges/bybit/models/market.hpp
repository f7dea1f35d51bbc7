/*
 * Describes the JSON shape of Bybit tickers and order-book snapshots and offers into_unified for
 * both. The Describe specialisations at the end tie each member to its key and reader, while a
 * price level, being an array and not an object, has its own Codec. After parsing, the
 * into_unified templates look up the currency pair by the exchange's symbol and pass it to an
 * ordinary function in market.cpp, so only the lookup depends on the map type.
 */
#pragma once
// Bybit market data: tickers (GET /v5/market/tickers), read for the funding
// rate of perpetual contracts, and order-book snapshots
// (GET /v5/market/orderbook).

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/domain/exchanges/entities/market.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/serde/skipping_list.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/serde/deserializer.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/bybit/models.hpp"
#include "lx_exchanges/bybit/models/convert.hpp"

namespace lx_core::fmt {
class DebugWriter;
}

namespace lx_exchanges::bybit::models {

// One ticker. Numbers arrive as JSON numbers or strings; the delivery and
// basis fields are texts kept as sent. Every key is required.
struct RecentFundingRate {
  // The exchange's symbol text, used as the key for the pair lookup and named in the error when
  // that finds nothing.
  std::string symbol;
  // Members here are spelled exactly like the JSON keys, so the field list below needs no key()
  // calls; renaming a member means adding one.
  double lastPrice = 0.0;
  double indexPrice = 0.0;
  double markPrice = 0.0;
  double prevPrice24h = 0.0;
  double price24hPcnt = 0.0;
  double highPrice24h = 0.0;
  double lowPrice24h = 0.0;
  double prevPrice1h = 0.0;
  double openInterest = 0.0;
  double openInterestValue = 0.0;
  double turnover24h = 0.0;
  double volume24h = 0.0;
  double fundingRate = 0.0;
  // Unlike deliveryTime below, this is parsed to an integer, because the unified funding rate
  // needs it as a date-time.
  std::uint64_t nextFundingTime = 0;  // milliseconds since the epoch
  // This and the next four members have no numeric reader, so an empty text is accepted and kept.
  std::string predictedDeliveryPrice;
  std::string basisRate;
  std::string deliveryFeeRate;
  std::string deliveryTime;
  std::string basis;
  double ask1Size = 0.0;
  double bid1Price = 0.0;
  double ask1Price = 0.0;
  double bid1Size = 0.0;

  // Compares member by member; a NaN in any number makes a record unequal even to itself.
  friend bool operator==(const RecentFundingRate&, const RecentFundingRate&) = default;
};

// The ticker result as a whole; into_unified takes one ticker at a time, so the caller walks the
// list.
struct GetFundingRateResult {
  std::string category;
  lx_core::serde::SkippingList<RecentFundingRate> list;

  friend bool operator==(const GetFundingRateResult&, const GetFundingRateResult&) = default;
};

// One price level: a JSON array of exactly two number strings, price then
// quantity. Prints as Level(price, quantity).
struct Level {
  // Both numbers are given as strings in the array, and their position, not a key, tells them
  // apart.
  double price = 0.0;
  double quantity = 0.0;

  friend bool operator==(const Level&, const Level&) = default;
};
void debug_fmt(lx_core::fmt::DebugWriter& w, const Level& level);

// The one-letter member names are the exchange's own JSON keys.
struct OrderBookSnapShotData {
  std::string s;          // symbol
  std::vector<Level> b;   // bids, as received
  std::vector<Level> a;   // asks, as received
  std::uint64_t ts = 0;   // milliseconds since the epoch
  std::uint64_t u = 0;    // update identifier

  friend bool operator==(const OrderBookSnapShotData&, const OrderBookSnapShotData&) = default;
};

// The conversions once the symbol has been looked up (`pair` is null when
// the market has no symbol information for it).
lx_core::Res<lx_core::domain::exchanges::entities::UnifiedFundingRate> funding_rate_into_unified(
    const RecentFundingRate& ticker, const CurrencyPair* pair, lx_core::domain::exchanges::entities::Exchange exchange);
// The result's update time and identifier come from ts and u of the snapshot, and its symbol from
// the pair, not from the exchange's text.
lx_core::Res<lx_core::domain::exchanges::entities::UnifiedOrderBook> order_book_into_unified(
    const OrderBookSnapShotData& book, const CurrencyPair* pair, lx_core::domain::exchanges::entities::Exchange exchange);

// Accepts whatever map type satisfies SymbolInfoLookup. A symbol that is not found reaches the
// conversion as a null pair and comes back as an error, not as a record with an empty pair.
template <SymbolInfoLookup SymbolMap>
lx_core::Res<lx_core::domain::exchanges::entities::UnifiedFundingRate> into_unified(
    const RecentFundingRate& ticker, lx_core::domain::exchanges::entities::Exchange exchange,
    const SymbolMap& unified_symbol_info) {
  return funding_rate_into_unified(ticker, find_symbol_pair(unified_symbol_info, ticker.symbol), exchange);
}

// The envelope's code, message and time are not used.
template <SymbolInfoLookup SymbolMap>
lx_core::Res<lx_core::domain::exchanges::entities::UnifiedOrderBook> into_unified(
    const Response<OrderBookSnapShotData>& response, lx_core::domain::exchanges::entities::Exchange exchange,
    const SymbolMap& unified_symbol_info) {
  // The symbol is taken from inside the result, since the conversion has no other source for it.
  return order_book_into_unified(response.result, find_symbol_pair(unified_symbol_info, response.result.s),
                                 exchange);
}

}  // namespace lx_exchanges::bybit::models

// Must be declared before code that reads a Level is instantiated, which is why it stands in the
// header while the body is in market.cpp.
template <>
struct lx_core::serde::Codec<lx_exchanges::bybit::models::Level> {
  static bool read(Reader& r, lx_exchanges::bybit::models::Level& out);
};

template <>
struct lx_core::serde::Describe<lx_exchanges::bybit::models::RecentFundingRate> {
  using T = lx_exchanges::bybit::models::RecentFundingRate;
  using num = lx_core::utils::deserializer::string_or_float;
  static constexpr std::string_view name = "RecentFundingRate";
  // No field has default_(), so a missing key is an error. Numbers go through string_or_float, so
  // 0.0001 and "0.0001" both give the same funding rate; there are no write_with entries, as
  // opposed to the instrument lists, which are also written as cache text.
  static constexpr auto fields = std::make_tuple(
      field<&T::symbol>("symbol"), field<&T::lastPrice>("lastPrice").read_with<num>(),
      field<&T::indexPrice>("indexPrice").read_with<num>(), field<&T::markPrice>("markPrice").read_with<num>(),
      field<&T::prevPrice24h>("prevPrice24h").read_with<num>(),
      field<&T::price24hPcnt>("price24hPcnt").read_with<num>(),
      field<&T::highPrice24h>("highPrice24h").read_with<num>(),
      field<&T::lowPrice24h>("lowPrice24h").read_with<num>(),
      field<&T::prevPrice1h>("prevPrice1h").read_with<num>(),
      field<&T::openInterest>("openInterest").read_with<num>(),
      field<&T::openInterestValue>("openInterestValue").read_with<num>(),
      field<&T::turnover24h>("turnover24h").read_with<num>(), field<&T::volume24h>("volume24h").read_with<num>(),
      field<&T::fundingRate>("fundingRate").read_with<num>(),
      field<&T::nextFundingTime>("nextFundingTime").read_with<lx_core::utils::deserializer::string_or_u64>(),
      field<&T::predictedDeliveryPrice>("predictedDeliveryPrice"), field<&T::basisRate>("basisRate"),
      field<&T::deliveryFeeRate>("deliveryFeeRate"), field<&T::deliveryTime>("deliveryTime"),
      field<&T::basis>("basis"), field<&T::ask1Size>("ask1Size").read_with<num>(),
      field<&T::bid1Price>("bid1Price").read_with<num>(), field<&T::ask1Price>("ask1Price").read_with<num>(),
      field<&T::bid1Size>("bid1Size").read_with<num>());
};

template <>
struct lx_core::serde::Describe<lx_exchanges::bybit::models::GetFundingRateResult> {
  using T = lx_exchanges::bybit::models::GetFundingRateResult;
  static constexpr std::string_view name = "GetFundingRateResult";
  static constexpr auto fields = std::make_tuple(field<&T::category>("category"), field<&T::list>("list"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::bybit::models::OrderBookSnapShotData> {
  using T = lx_exchanges::bybit::models::OrderBookSnapShotData;
  static constexpr std::string_view name = "OrderBookSnapShotData";
  // The two integers have no lenient reader, unlike nextFundingTime above, so they are read as
  // plain JSON integers. The bids and asks go through the Level codec element by element.
  static constexpr auto fields = std::make_tuple(field<&T::s>("s"), field<&T::b>("b"), field<&T::a>("a"),
                                                 field<&T::ts>("ts"), field<&T::u>("u"));
};
