#pragma once
// The performance record of a run: the fills per pair, as the traders
// fill it in.

#include <unordered_map>
#include <vector>

#include "lx_core/domain/exchanges/entities/currency_pair.hpp"
#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/fmt/debug.hpp"
#include "orvane/trader/orders/trade.hpp"

namespace orvane::statistics {

// The fills of a pair on one market.
struct MarketTrades {
  lx_core::domain::exchanges::entities::CurrencyPair pair;
  lx_core::domain::exchanges::entities::Exchange exchange{};
  std::vector<orvane::trader::Trade> trades;

  friend bool operator==(const MarketTrades&, const MarketTrades&) = default;
};

struct Performance {
  std::unordered_map<lx_core::domain::exchanges::entities::CurrencyPair, std::vector<orvane::trader::Trade>> trades;
  // A pair traded on several markets (a backtest with candles of one pair
  // from more than one market) has its fills here, one entry per market in
  // the order a moment plays their candles (the finest interval first, then
  // by source), and no entry in `trades`.
  std::vector<MarketTrades> market_trades;
};

// "Performance { trades: {..} }", and ", market_trades: [..]" when there are
// any.
inline void debug_fmt(lx_core::fmt::DebugWriter& w, const Performance& p) {
  auto s = w.struct_("Performance");
  s.field("trades", p.trades);
  if (!p.market_trades.empty()) s.field("market_trades", p.market_trades);
  s.finish();
}

}  // namespace orvane::statistics

template <>
struct lx_core::serde::Describe<orvane::statistics::MarketTrades> {
  using T = orvane::statistics::MarketTrades;
  static constexpr std::string_view name = "MarketTrades";
  static constexpr auto fields =
      std::make_tuple(field<&T::pair>("pair"), field<&T::exchange>("exchange"), field<&T::trades>("trades"));
};

template <>
struct lx_core::serde::Describe<orvane::statistics::Performance> {
  using T = orvane::statistics::Performance;
  static constexpr std::string_view name = "Performance";
  static constexpr auto fields =
      std::make_tuple(field<&T::trades>("trades"), field<&T::market_trades>("market_trades").default_());
};
