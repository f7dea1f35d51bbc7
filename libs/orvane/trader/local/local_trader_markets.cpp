// Where the backtest trader keeps a pair's books on each market its
// candles come from: the first market's in the per-pair tables, each
// further one's in its MarketBooks; and the refusals of a market that
// holds none of the pair.

#include "orvane/trader/local/local_trader.hpp"

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orvane/trader/local/fill_pass.hpp"
#include "orvane/trader/local/local_names.hpp"

namespace orvane::trader::local_trader {

// Answers which set of books a pair and an optional market mean, and the lookups below build on
// it. An empty result sends the caller to the per-pair tables, `further` points at the tables of a
// further market, and `refused` means that no single set fits. An unknown pair also gets the empty
// result, so callers that must reject one check their own tables first. The reverse step, from
// tables back to their exchange, is market_of_books, and the two refusal texts close the path for
// orders.
LocalTrader::Located LocalTrader::locate(std::optional<Exchange> market, const CurrencyPair& symbol) const noexcept {
  // A shortcut only: with no further markets at all, an unnamed market would come out of the
  // lookups below with the same empty result.
  if (!market && markets_.empty()) return {};
  const auto first = pair_markets_.find(symbol);
  if (first == pair_markets_.end()) return {};  // no market known: any
  // An unnamed market never equals a stored one, so it goes on to the next check.
  if (market == first->second) return {};
  const auto it = markets_.find(symbol);
  // The pair has one market here: leaving the market unnamed is fine, naming a different one is
  // refused.
  if (it == markets_.end()) return {nullptr, market.has_value()};
  if (market)
    for (const auto& b : it->second.further)
      if (b->exchange == *market) return {&b->tables, false};
  // Reached by a named market that feeds no candles for the pair, and by an unnamed one when the
  // pair has several, since picking one would be a guess.
  return {nullptr, true};
}

lx_core::Error LocalTrader::not_located(std::optional<Exchange> market, const CurrencyPair& symbol) const {
  if (!market) return no_market_price(symbol);
  std::vector<Exchange> fed;
  if (const auto first = pair_markets_.find(symbol); first != pair_markets_.end()) fed.push_back(first->second);
  if (const auto it = markets_.find(symbol); it != markets_.end())
    for (const auto& b : it->second.further) fed.push_back(b->exchange);
  return no_market_data(*market, symbol, fed);
}

const MarketData* LocalTrader::find_market(std::optional<Exchange> market, const CurrencyPair& symbol) const noexcept {
  // The pair updated last answers without a search of the tables.
  if (caches(symbol, market)) return last_tables_->second.market;
  const Located at = locate(market, symbol);
  if (at.refused) return nullptr;
  if (at.further) return at.further->market;
  const auto found = state_.market.find(symbol);
  return found == state_.market.end() ? nullptr : &found->second;
}

// The market comes from call_market_, so the same pair can give another position depending on the
// market the current call is scoped to.
const Trade* LocalTrader::find_position(const CurrencyPair& symbol) const noexcept {
  const Located at = locate(call_market_, symbol);
  if (at.refused) return nullptr;
  if (at.further) return at.further->position;
  const auto found = state_.position.find(symbol);
  return found == state_.position.end() ? nullptr : &found->second;
}

Res<MarketData*> LocalTrader::market_of(Exchange exchange, const CurrencyPair& symbol) {
  if (PairTables* tables = cached_tables(symbol, exchange)) return tables->market;
  // Looked up before locate, which does not refuse an unknown pair; the record found also serves
  // as the first market's answer.
  const auto market = state_.market.find(symbol);
  if (market == state_.market.end())
    return lx_core::err(fail("Symbol " + pair_text(symbol) + " is not traded by this backtest"));
  const Located at = locate(exchange, symbol);
  if (at.refused)
    return lx_core::err(fail("Symbol " + pair_text(symbol) + " is not traded on " +
                             std::string(entities::debug_name(exchange)) + " by this backtest"));
  return at.further ? at.further->market : &market->second;
}

Res<PairTables> LocalTrader::first_tables(const CurrencyPair& symbol) {
  auto local = local_states();
  return find_tables(symbol, local, order_update_tx_ != nullptr);
}

// For books on A, B and C, asking for C gives C, A, B; asking for A, for none or for an unfed
// market keeps A, B, C. Nothing is refused, and a first market whose tables can't be found is left
// out.
std::vector<PairTables> LocalTrader::tables_by_preference(std::optional<Exchange> market,
                                                          const CurrencyPair& symbol) {
  std::vector<PairTables> out;
  auto first = first_tables(symbol);
  if (first) out.push_back(*first);
  const auto it = markets_.find(symbol);
  if (it == markets_.end()) return out;
  for (const auto& b : it->second.further) {
    if (market && b->exchange == *market)
      out.insert(out.begin(), b->tables);
    else
      out.push_back(b->tables);
  }
  return out;
}

void LocalTrader::split_by_market(orvane::statistics::Performance& result) const {
  for (const auto& pair : state_.symbols) {
    const auto it = markets_.find(pair);
    // A pair with one market keeps its trades in result.trades.
    if (it == markets_.end()) continue;
    const auto first = result.trades.find(pair);
    std::vector<Trade> first_trades;
    if (first != result.trades.end()) {
      // Moved out before the erase, which destroys the entry holding them.
      first_trades = std::move(first->second);
      result.trades.erase(first);
    }
    // Pushed even when the list is empty, so the pair's first market still shows up in the result.
    result.market_trades.push_back({pair, it->second.first, std::move(first_trades)});
    for (const auto& b : it->second.further) result.market_trades.push_back({pair, b->exchange, b->trades});
  }
}

// The result is a copy, but its members point at the books themselves: attach_legs writes to the
// pair's legs through it.
Res<PairTables> LocalTrader::scoped_tables(const CurrencyPair& symbol) {
  if (!order_pools_.contains(symbol))
    return lx_core::err(fail("Symbol " + pair_text(symbol) + " is not traded by this backtest"));
  const Located at = locate(call_market_, symbol);
  if (at.refused) return lx_core::err(not_located(call_market_, symbol));
  if (at.further) return *at.further;
  return first_tables(symbol);
}

Exchange LocalTrader::first_market(const CurrencyPair& symbol) const {
  const auto it = pair_markets_.find(symbol);
  return it == pair_markets_.end() ? kSimulatedExchange : it->second;
}

Exchange LocalTrader::market_of_books(const CurrencyPair& symbol, const PairTables* tables) const {
  // Null tables stand for the first market, as placing_of leaves them when locate names no further
  // one.
  return tables && !markets_.empty() ? further_market(symbol, tables) : first_market(symbol);
}

Exchange LocalTrader::further_market(const CurrencyPair& symbol, const PairTables* tables) const {
  if (const auto it = markets_.find(symbol); it != markets_.end())
    for (const auto& b : it->second.further)
      if (&b->tables == tables || b->tables.market == tables->market) return b->exchange;
  return first_market(symbol);
}

lx_core::Error no_market_price(const CurrencyPair& symbol) {
  return lx_core::Error("No market price for " + pair_text(symbol) + ": no candle received yet");
}

// `fed` is listed in the order given, first market first: with A and B fed, the text ends in the
// pair's name, "on A, B".
lx_core::Error no_market_data(Exchange market, const CurrencyPair& symbol, std::span<const Exchange> fed) {
  const std::string pair = pair_text(symbol);
  std::string text = "no market data for " + std::string(entities::debug_name(market)) + " " + pair +
                     " in this backtest: ";
  if (fed.empty()) return lx_core::Error(text + "no candle topic of the run names " + pair);
  text += "orders fill only on the markets its candle topics feed, " + pair + " on ";
  for (std::size_t i = 0; i < fed.size(); ++i) text += (i ? ", " : "") + std::string(entities::debug_name(fed[i]));
  return lx_core::Error(std::move(text));
}

}  // namespace orvane::trader::local_trader
