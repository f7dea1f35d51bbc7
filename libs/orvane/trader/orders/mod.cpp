/*
 * Builds the starting state of an exchange account, orders the keys of waiting stops and writes
 * both as debug text. new_trader_state takes its state from blank_trader_state, asks the client
 * about one pair at a time and installs the gathered map only after the last answer, so a failure
 * returns an error and never a half-filled state. Both StopKey operators go through
 * compare_ordered, which keeps the order and the equality of keys in agreement.
 */
#include "orvane/trader/orders/mod.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include <boost/uuid/uuid_io.hpp>

#include "lx_core/domain/exchanges/rest_caller.hpp"
#include "lx_core/utils/random.hpp"

namespace orvane::trader {

namespace {
// Ordered floats: NaN equals NaN and sorts after every number.
int compare_ordered(double a, double b) noexcept {
  const bool an = std::isnan(a);
  const bool bn = std::isnan(b);
  // A plain < is false both ways against NaN, which would make NaN equivalent to every number and
  // break the strict ordering std::map relies on.
  if (an || bn) return an == bn ? 0 : (an ? 1 : -1);
  return a < b ? -1 : (b < a ? 1 : 0);
}
}  // namespace

bool operator<(const StopKey& a, const StopKey& b) noexcept {
  const int c = compare_ordered(a.entry_price, b.entry_price);
  if (c != 0) return c < 0;
  const int t = compare_ordered(a.trigger_price, b.trigger_price);
  if (t != 0) return t < 0;
  // An empty optional is less than any value, so (100, 95) sorts before (100, 95, Up).
  return a.direction < b.direction;
}

bool operator==(const StopKey& a, const StopKey& b) noexcept {
  return compare_ordered(a.entry_price, b.entry_price) == 0 &&
         compare_ordered(a.trigger_price, b.trigger_price) == 0 && a.direction == b.direction;
}

TraderState blank_trader_state(const std::vector<CurrencyPair>& symbols) {
  TraderState state;
  state.bot_id = lx_core::utils::random::random_uuid();
  const lx_core::utils::time::UtcDateTime now(
      std::chrono::milliseconds(static_cast<std::int64_t>(lx_core::utils::time::get_current_milliseconds())));
  const std::size_t room = std::max<std::size_t>(symbols.size(), 2);
  state.symbols.reserve(room);
  state.market.reserve(room);
  for (const auto& pair : symbols) {
    // A linear search keeps the first-seen order: A, B, A becomes A, B.
    if (std::find(state.symbols.begin(), state.symbols.end(), pair) == state.symbols.end())
      state.symbols.push_back(pair);
    if (!state.market.contains(pair)) state.market.emplace(pair, MarketData::blank(now));
  }
  return state;
}

Task<TraderState> new_trader_state(Exchange exchange, std::vector<CurrencyPair> symbols,
                                   const lx_core::domain::exchanges::UnifiedRestClient& client) {
  TraderState state = blank_trader_state(symbols);
  SymbolInfoMap infos;
  for (const auto& pair : state.symbols) {
    auto answer = co_await client.unified_symbol_info(pair, std::nullopt);
    if (!answer) {
      lx_core::Res<TraderState> e = lx_core::fail("Failed to retrieve symbol info for " + pair.to_string() + ": " +
                                                  answer.error().to_string());
      co_return e;
    }
    // The answer is keyed by the exchange's own symbol text, while the map built here is keyed by
    // pair.
    const auto it = answer->find(pair.symbol_by_exchange(exchange));
    if (it == answer->end()) {
      lx_core::Res<TraderState> e = lx_core::fail("Failed to retrieve symbol info for " + pair.to_string());
      co_return e;
    }
    infos.emplace(pair, it->second);
  }
  state.symbol_info = std::make_shared<const SymbolInfoMap>(std::move(infos));
  lx_core::Res<TraderState> out = std::move(state);
  co_return out;
}

void debug_fmt(lx_core::fmt::DebugWriter& w, const StopKey& k) {
  auto t = w.tuple("");
  t.field(k.entry_price).field(k.trigger_price);
  // Without a direction the tuple has two fields, not an empty third.
  if (k.direction) t.field(*k.direction);
  t.finish();
}

// Dereferences symbol_info, so it must never be null; a state without symbol information holds an
// empty map. The wallet balance and the clock are not written.
void debug_fmt(lx_core::fmt::DebugWriter& w, const TraderState& s) {
  w.struct_("TraderState")
      .field_with("bot_id", [&](lx_core::fmt::DebugWriter& d) { d.write(boost::uuids::to_string(s.bot_id)); })
      .field("symbol_info", *s.symbol_info)
      .field("symbols", s.symbols)
      .field("available_balances", s.available_balances)
      .field("trades", s.trades)
      .field("position", s.position)
      .field("market", s.market)
      .field("_tp_sl_orders", s._tp_sl_orders)
      .finish();
}

}  // namespace orvane::trader
