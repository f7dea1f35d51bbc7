/*
 * Orders and compares StopKey values, and prints StopKey and TraderState for debugging. Both
 * StopKey operators go through compare_ordered, so they agree on equality even when a price is
 * NaN.
 */
#include "orvane/trader/mod.hpp"

#include <cmath>

#include <boost/uuid/uuid_io.hpp>

namespace orvane::trader {

namespace {
// Ordered floats: NaN equals NaN and sorts after every number.
int compare_ordered(double a, double b) noexcept {
  const bool an = std::isnan(a);
  const bool bn = std::isnan(b);
  // Plain < is false both ways for NaN, which would make it equivalent to every number and break
  // the strict ordering that sorted containers need.
  if (an || bn) return an == bn ? 0 : (an ? 1 : -1);
  return a < b ? -1 : (b < a ? 1 : 0);
}
}  // namespace

bool operator<(const StopKey& a, const StopKey& b) noexcept {
  const int c = compare_ordered(a.entry_price, b.entry_price);
  // The trigger price decides only between equal entry prices: (100, 90) sorts before (100, 95).
  if (c != 0) return c < 0;
  return compare_ordered(a.trigger_price, b.trigger_price) < 0;
}

bool operator==(const StopKey& a, const StopKey& b) noexcept {
  return compare_ordered(a.entry_price, b.entry_price) == 0 && compare_ordered(a.trigger_price, b.trigger_price) == 0;
}

void debug_fmt(lx_core::fmt::DebugWriter& w, const StopKey& k) {
  w.tuple("").field(k.entry_price).field(k.trigger_price).finish();
}

// symbol_info is dereferenced, so it must be set before a state is printed.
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
