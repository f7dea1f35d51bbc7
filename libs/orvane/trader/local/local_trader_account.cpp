// What the backtest trader answers of its one account: the balance, the
// positions and the waiting orders on the market named, and the refusals
// of what a backtest does not answer.

#include "orvane/trader/local/local_trader.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "orvane/trader/local/local_books.hpp"
#include "orvane/trader/local/local_names.hpp"

namespace orvane::trader::local_trader {

// Starts from the newest entry of available_balances and the wallet balance, then adds each open
// book at its market's last price. It reads back() with no check of its own, so available_balances
// must not be empty: callers test that first.
AccountTally LocalTrader::tally() const {
  // The one account over every pair and every market it trades on.
  AccountTally tally(state_.available_balances.back().value, state_.wallet_balance);
  // The per-pair tables hold a pair's first market only, and its other markets' books are in
  // markets_. A pair on three markets thus adds up to three positions: one from the tables and two
  // from `further`.
  for (const auto& pair : state_.symbols) {
    const auto position = state_.position.find(pair);
    const auto market = state_.market.find(pair);
    if (position != state_.position.end() && market != state_.market.end())
      tally.add_position(position->second, market->second.last_price);
    if (const auto further = markets_.find(pair); further != markets_.end())
      for (const auto& b : further->second.further) tally.add_position(b->position, b->market.last_price);
  }
  return tally;
}

Task<double> LocalTrader::get_current_available_balance(Exchange exchange, CurrencyPair symbol) {
  (void)exchange;
  (void)symbol;
  // The conditional evaluates only the branch it picks, so tally() runs only when there is a
  // balance to read. The answer is the tally's can_pay() over the whole account, not the last
  // recorded balance as it stands.
  lx_core::Res<double> v = state_.available_balances.empty()
                               ? lx_core::Res<double>(lx_core::err(fail("Get current available balance must be called after `init`")))
                               : lx_core::Res<double>(tally().can_pay());
  co_return v;
}

Task<entities::UnifiedBalance> LocalTrader::get_balance_data(Exchange exchange, CurrencyPair symbol) {
  (void)symbol;
  if (state_.available_balances.empty()) {
    lx_core::Res<entities::UnifiedBalance> e =
        lx_core::err(fail("Get current available balance must be called after 'init'"));
    co_return e;
  }
  lx_core::Res<entities::UnifiedBalance> r = tally().balance(exchange);
  co_return r;
}

namespace {
// The sign of the quantity picks the side and the other side is left as Position makes it. A trade
// of -2 at 100 becomes a short of 2 at 100, since sizes are reported unsigned.
Position to_position(const CurrencyPair& symbol, const Trade& t) {
  Position p;
  p.symbol = symbol;
  // A closed trade may still carry its old entry price, so a quantity of 0.0 reports a price of 0.
  // signbit looks at the sign bit alone, which puts +0.0 on the long side.
  if (!std::signbit(t.quantity)) p.long_ = PositionData{t.quantity, t.quantity == 0.0 ? 0.0 : t.entry_price};
  else p.short_ = PositionData{std::fabs(t.quantity), t.entry_price};
  p.updated_time = t.entry_time;
  return p;
}
}  // namespace

Position flat_position(const CurrencyPair& symbol) {
  return to_position(symbol, Trade{0.0, OrderSide::Buy, 0.0, 0, TradeType::Open});
}

// The positions of every pair on the market named: a pair not traded there
// has none there.
Task<std::vector<Position>> LocalTrader::all_position(Exchange exchange) {
  std::vector<Position> out;
  for (const auto& symbol : state_.symbols) {
    // Three outcomes: refused leaves the pair out, `further` points to the books of a later
    // market, and neither means the first market, whose position is in state_.
    const Located at = locate(named(exchange), symbol);
    if (at.refused) continue;
    if (at.further) {
      out.push_back(to_position(symbol, *at.further->position));
      continue;
    }
    const auto it = state_.position.find(symbol);
    if (it != state_.position.end()) out.push_back(to_position(symbol, it->second));
  }
  lx_core::Res<std::vector<Position>> r = std::move(out);
  co_return r;
}

Task<Position> LocalTrader::position(Exchange exchange, CurrencyPair symbol) {
  // Looked up before the market is considered, so that a pair outside the run is an error while a
  // traded pair on a market it lacks is merely flat.
  const auto it = state_.position.find(symbol);
  if (it == state_.position.end()) {
    lx_core::Res<Position> e = lx_core::err(fail("Symbol " + pair_text(symbol) + " is not traded by this backtest"));
    co_return e;
  }
  // A market the pair is not traded on holds nothing of it.
  const Located at = locate(named(exchange), symbol);
  // `refused` has to be tested before `further`: a null `further` by itself means the first
  // market, whose position would otherwise be given for a market the pair is not on.
  lx_core::Res<Position> r = at.refused ? flat_position(symbol)
                                        : to_position(symbol, at.further ? *at.further->position : it->second);
  co_return r;
}

Task<std::vector<ActiveOrder>> LocalTrader::get_open_orders(Exchange exchange, CurrencyPair symbol) {
  const auto pool = order_pools_.find(symbol);
  if (pool == order_pools_.end()) {
    lx_core::Res<std::vector<ActiveOrder>> e =
        lx_core::err(fail("Symbol " + pair_text(symbol) + " is not traded by this backtest"));
    co_return e;
  }
  // A market the pair is not traded on holds no order of it.
  const Located at = locate(named(exchange), symbol);
  std::vector<ActiveOrder> out;
  if (at.refused) {
    lx_core::Res<std::vector<ActiveOrder>> none = std::move(out);
    co_return none;
  }
  const OrderPool& orders = at.further ? *at.further->pool : pool->second;
  // Orders are labelled with the market whose books hold them, which need not be the `exchange`
  // passed in: a MarketScope may have redirected the call.
  const Exchange placed_on = market_of_books(symbol, at.further);
  for (auto it = orders.begin(); it != orders.end(); ++it) {
    // A filled order can still be in the pool, so being there does not make it open.
    if (strategy::is_filled(it->second)) continue;
    out.push_back(open_order(symbol, orders, it, placed_on));
  }
  lx_core::Res<std::vector<ActiveOrder>> r = std::move(out);
  co_return r;
}

// Fails without looking at its arguments, so even a pair outside the run gets this same refusal;
// the two calls below do likewise.
Task<entities::UnifiedOrderBook> LocalTrader::get_order_book(Exchange, CurrencyPair) {
  lx_core::Res<entities::UnifiedOrderBook> e = lx_core::err(fail(std::string(kNoOrderBook)));
  co_return e;
}

Task<entities::UnifiedOrderUpdate> LocalTrader::get_order_details(Exchange, CurrencyPair, std::string) {
  lx_core::Res<entities::UnifiedOrderUpdate> e = lx_core::err(fail(std::string(kNoOrderDetails)));
  co_return e;
}

Task<entities::UnifiedSymbolInfo> LocalTrader::get_symbol_info(Exchange, CurrencyPair) {
  lx_core::Res<entities::UnifiedSymbolInfo> e = lx_core::err(fail(std::string(kNoSymbolInfo)));
  co_return e;
}

}  // namespace orvane::trader::local_trader
