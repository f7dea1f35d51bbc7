/*
 * Maps a market to the display name of its exchange through a constant table indexed by the
 * enumerator's value. A compile-time check ties each row's position to its market, which lets
 * venue_name index directly instead of searching.
 */
#include "lx_exchanges/factory/venues.hpp"

#include <array>
#include <cstddef>

namespace lx_exchanges::client {

namespace {

using lx_core::domain::exchanges::entities::Exchange;
using lx_core::domain::exchanges::entities::kExchangeCount;
using E = Exchange;

// One table row; `market` serves the order check, while the lookup returns only `exchange`.
struct Venue {
  Exchange market;
  std::string_view exchange;
};

// In the enumeration's order (checked below).
constexpr std::array<Venue, kExchangeCount> kVenues{{
    {E::BinanceSpot, "Binance"},
    {E::BinanceLinear, "Binance"},
    {E::BinanceInverse, "Binance"},
    {E::BinanceOption, "Binance"},
    {E::BybitSpot, "Bybit"},
    {E::BybitLinear, "Bybit"},
    {E::BybitOption, "Bybit"},
    {E::BybitCopyTrade, "Bybit"},
    {E::BybitInverse, "Bybit"},
    {E::ZoomexLinear, "Zoomex"},
    {E::ZoomexCopyTrade, "Zoomex"},
    {E::ZoomexInverse, "Zoomex"},
    {E::ZoomexSpot, "Zoomex"},
    {E::OkxSpot, "OKX"},
    {E::OkxLinear, "OKX"},
    {E::OkxInverse, "OKX"},
    {E::OkxOption, "OKX"},
    {E::KucoinSpot, "KuCoin"},
    {E::KucoinLinear, "KuCoin"},
    {E::KucoinInverse, "KuCoin"},
    {E::GateIoSpot, "Gate.io"},
    {E::GateIoLinear, "Gate.io"},
    {E::GateIoInverse, "Gate.io"},
    {E::GateIoOption, "Gate.io"},
    {E::ParadigmFutureSpreadDashboard, "Paradigm"},
    {E::BinanceSpotMargin, "Binance"},
    {E::BybitSpotMargin, "Bybit"},
    {E::OkxSpotMargin, "OKX"},
    {E::GateIoSpotMargin, "Gate.io"},
    {E::KucoinSpotMargin, "KuCoin"},
    {E::BitmartSpot, "BitMart"},
    {E::BitmartSpotMargin, "BitMart"},
    {E::BitmartLinear, "BitMart"},
    {E::BitmartInverse, "BitMart"},
    {E::MexcSpot, "MEXC"},
    {E::MexcLinear, "MEXC"},
    {E::MexcInverse, "MEXC"},
    {E::GmexSpot, "GMEX"},
    {E::ApexProLinear, "ApeX Pro"},
    {E::BitgetSpot, "Bitget"},
    {E::BitgetLinear, "Bitget"},
    {E::BitgetInverse, "Bitget"},
}};

// An enumerator without a row leaves a zero-filled row at the end of the array, and its empty name
// fails this check.
constexpr bool in_order() {
  for (std::size_t i = 0; i < kVenues.size(); ++i) {
    // OkxSpot, for example, sits at index 13, so its enumerator must have the value 13.
    if (static_cast<std::size_t>(kVenues[i].market) != i || kVenues[i].exchange.empty()) return false;
  }
  return true;
}
static_assert(in_order(), "one row per market, in the enumeration's order");

}  // namespace

std::string_view venue_name(Exchange market) noexcept {
  const auto i = static_cast<std::size_t>(market);
  // A negative value cast to size_t becomes huge, so this one comparison covers both ends. The
  // view returned points at a string literal and stays valid for the whole run.
  if (i < kVenues.size()) return kVenues[i].exchange;
  return lx_core::domain::exchanges::entities::debug_name(market);
}

}  // namespace lx_exchanges::client
