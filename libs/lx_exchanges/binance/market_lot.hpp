#pragma once
// The quantity rule Binance's MARKET_LOT_SIZE filter adds, on spot, USD-M and
// COIN-M alike: it bounds market orders only (LOT_SIZE bounds every order),
// and only where a market gives it. Spot gives it with "0.00000000" for most
// minimums, so each bound counts only where it is not 0.

namespace lx_exchanges::binance {

// Whether a market order of `quantity` keeps within `market_lot` (null when
// the symbol has none). A quantity that is not a number keeps within no bound.
template <class MarketLot>
bool within_market_lot(double quantity, const MarketLot* market_lot) {
  if (market_lot == nullptr) return true;
  if (market_lot->min_qty > 0.0 && !(quantity >= market_lot->min_qty)) return false;
  if (market_lot->max_qty > 0.0 && !(quantity <= market_lot->max_qty)) return false;
  return true;
}

}  // namespace lx_exchanges::binance
