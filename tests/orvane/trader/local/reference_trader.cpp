#include "reference_trader.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "lx_core/fmt/debug.hpp"
#include "lx_core/fmt/number.hpp"
#include "lx_core/serde/deserializer.hpp"
#include "lx_core/precision/precision.hpp"
#include "orvane/trader/orders/decimal.hpp"

namespace orvane::trader::reference {

namespace {

using Kind = ent::OrderType::Kind;
using ent::OrderSide;
using ent::OrderStatus;

// Quantities, prices and balances are worked on decimals, so that 0.1 + 0.2
// closes 0.3 and 0.3 x 40000.1 costs 12000.03.
double minus(double a, double b) { return decimal::sub(a, b).value_or(a - b); }
double plus(double a, double b) { return decimal::sub(a, -b).value_or(a + b); }
double times(double a, double b) { return decimal::product(a, b); }
double add(double a, double b) { return decimal::sum(a, b); }

// The average price of the fills, by quantity; none without any.
std::optional<double> average_of(const std::vector<Trade>& fills) {
  if (fills.empty()) return std::nullopt;
  if (fills.size() == 1) return fills.front().entry_price;
  double quantity = 0.0;
  double value = 0.0;
  for (const auto& t : fills) {
    quantity = plus(quantity, t.quantity);
    value = add(value, times(t.quantity, t.entry_price));
  }
  return decimal::quotient(value, quantity);
}

double filled_of(const std::vector<Trade>& fills) {
  double sum = 0.0;
  for (const auto& t : fills) sum = plus(sum, t.quantity);
  return sum;
}

bool is_market_priced(Kind k) { return k == Kind::Market || k == Kind::StopMarket; }

// A reduce-only order cannot reduce a flat position or one on its own side.
bool nothing_to_reduce(const ent::OrderRequest& r, double held) {
  return r.reduce_only && (held == 0.0 || (held > 0.0) == (r.side == OrderSide::Buy));
}

std::string id_text(const std::string& id) { return "ClientOrderId(\"" + id + "\")"; }

lx_core::utils::time::UtcDateTime at(Time t) { return lx_core::utils::time::UtcDateTime(std::chrono::milliseconds(t)); }

}  // namespace

ReferenceTrader::ReferenceTrader(std::vector<ent::CurrencyPair> pairs, Time start, double capital,
                                 std::uint32_t quantity_precision, std::uint32_t price_precision)
    : balance_(capital), quantity_precision_(quantity_precision), price_precision_(price_precision) {
  for (auto& pair : pairs) {
    Pair p;
    p.now = start;
    pairs_.emplace(pair, std::move(p));
  }
}

std::optional<std::string> ReferenceTrader::candle(const ent::CurrencyPair& pair, const Candle& c) {
  const auto it = pairs_.find(pair);
  if (it == pairs_.end()) return "Symbol " + pair.to_string() + " is not traded by this backtest";
  Pair& p = it->second;
  const Time now = c.end.value_or(c.start);
  // The price of a moment is its first candle's (the finest): one closing
  // at the same moment after it keeps it.
  if (!p.candle || p.now != now) p.last = c.close;
  p.candle = c;
  p.now = now;
  pass(p);
  return std::nullopt;
}

std::optional<std::string> ReferenceTrader::place(const ent::OrderRequest& order) {
  namespace precision = lx_core::precision;
  const auto it = pairs_.find(order.currency_pair);
  if (it == pairs_.end()) return "Symbol " + order.currency_pair.to_string() + " is not traded by this backtest";
  Pair& p = it->second;
  if (p.last == 0.0) return "No market price for " + order.currency_pair.to_string() + ": no candle received yet";
  const Kind kind = order.order_type.kind();
  const bool stop = kind == Kind::StopMarket || kind == Kind::StopLimit;
  const auto quantity = precision::round_with_precision(order.quantity, quantity_precision_);
  // A positive quantity below the step is refused first, as the live run
  // refuses it.
  if (quantity && !(*quantity > 0.0) && std::isfinite(order.quantity) && order.quantity > 0.0)
    return "The quantity is invalid: " + lx_core::fmt::f64_display(order.quantity) + " " +
           order.currency_pair.to_string() + " on bybit_linear rounds to 0 at the market's " +
           std::to_string(quantity_precision_) + " decimals";
  // A stop that names its direction and whose trigger the last close has
  // already passed in it would fire at once: the market refuses it.
  if (stop && !placing_legs_ && order.order_type.trigger_price() > 0.0) {
    const double at = precision::round_with_precision(order.order_type.trigger_price(), price_precision_).value();
    const bool up = order.order_type.trigger_direction() == ent::Direction::Up;
    if (up ? at <= p.last : at >= p.last)
      return "The stop order for " + order.currency_pair.to_string() +
             " on bybit_linear would trigger immediately: it fires when the price " + (up ? "rises" : "falls") +
             " to " + lx_core::fmt::f64_display(at) + " (Direction." + (up ? "Up" : "Down") + "), and the last price " +
             lx_core::fmt::f64_display(p.last) + " is at or " + (up ? "above" : "below") + " it";
  }
  const std::string id = order.client_order_id->str();
  if (p.orders.contains(id)) return "Order with " + id_text(id) + " is already in the order pool";

  ent::OrderRequest r = order;
  r.client_order_id.reset();
  r.extra_params.reset();
  if (!quantity || !(*quantity > 0.0)) return "Invalid order quantity: " + lx_core::fmt::debug_string(order.quantity);
  r.quantity = *quantity;
  // A limit goes to the tick in its side's favour: a buy's down, a sell's up.
  const auto price = order.side == OrderSide::Buy ? precision::round_with_precision(order.price, price_precision_)
                                                  : precision::round_up_with_precision(order.price, price_precision_);
  if ((kind == Kind::Limit || kind == Kind::StopLimit) && (!price || !(*price > 0.0)))
    return "Invalid order price: " + lx_core::fmt::debug_string(order.price);
  r.price = price ? *price : 0.0;

  std::optional<double> trigger;
  if (order.extra_params && order.extra_params->contains("stop_price"))
    trigger = lx_core::utils::deserializer::parse_float_text(order.extra_params->at("stop_price")).value();
  else if (stop)
    trigger = order.order_type.trigger_price();
  if (trigger) trigger = precision::round_with_precision(*trigger, price_precision_).value();

  // What the order costs per unit: a market order's is the last close as the
  // candle gave it, a stop-market's its trigger.
  const double unit = kind == Kind::StopMarket ? *trigger : is_market_priced(kind) ? p.last : r.price;

  const double held = p.position.quantity;
  const bool against = held != 0.0 && (held > 0.0) != (r.side == OrderSide::Buy);
  if (r.reduce_only && !against && !placing_legs_) {
    const bool buy = r.side == OrderSide::Buy;
    return "The order for " + order.currency_pair.to_string() + " on bybit_linear was not sent: a reduce-only " +
           (buy ? "buy" : "sell") + " needs a " + (buy ? "short" : "long") + " position to reduce, and there is none";
  }
  // The part that would open or grow a position, beyond what the earlier
  // orders of its side leave of the position, must be affordable.
  double left = against ? std::fabs(held) : 0.0;
  // A market order fills before the waiting ones.
  for (const auto& [other_id, other] : p.orders)
    if (kind != Kind::Market && !other.done && other.request.side == r.side)
      left = std::max(0.0, minus(left, minus(other.request.quantity, filled_of(other.fills))));
  const double closes = std::min(r.quantity, left);
  const double opens = r.reduce_only ? 0.0 : std::max(0.0, minus(r.quantity, closes));
  double losses = 0.0;
  for (const auto& [pair, q] : pairs_) losses += std::min(0.0, q.position.quantity * (q.last - q.position.entry_price));
  const double can_pay = balance_ + losses;
  if (opens > 0.0 && times(unit, opens) > can_pay) {
    // The amounts at 15 significant digits, unless they then read the same.
    auto shown = [](double v) {
      char text[40];
      std::snprintf(text, sizeof text, "%.15g", v);
      return lx_core::fmt::f64_display(std::strtod(text, nullptr));
    };
    std::string cost = shown(times(unit, opens));
    std::string balance = shown(can_pay);
    if (cost == balance) {
      cost = lx_core::fmt::f64_display(times(unit, opens));
      balance = lx_core::fmt::f64_display(can_pay);
    }
    return "Insufficient balance for " + order.currency_pair.to_string() + " on bybit_linear: opening " + shown(opens) + " at " +
           shown(unit) + " costs " + cost + ", the available balance is " + balance;
  }

  ent::UnifiedOrderUpdate created = event(r, id, p.now, p.now, 0.0);
  created.price = unit;
  created.status = OrderStatus::Created;
  if (trigger) {
    const double own = order.order_type.trigger_price();
    const int direction = !(own > 0.0) || std::isinf(own) ? 0
                          : order.order_type.trigger_direction() == ent::Direction::Up ? 1
                                                                                          : 2;
    p.stops[{is_market_priced(kind) ? p.last : r.price, *trigger, direction}].push_back(Stop{id, r});
  }

  // Booked as opening when it is not reduce-only and the position is flat or
  // on its side; an opening order reserves its cost.
  Order o;
  o.opening = !r.reduce_only && (r.side == OrderSide::Buy ? held >= 0.0 : held <= 0.0);
  o.request = r;
  o.request.client_order_id = ent::ClientOrderId(id);
  o.request.price = unit;
  o.placed = p.now;
  o.rank = placements_++;
  o.marketable = kind == Kind::Limit && (r.side == OrderSide::Buy ? r.price >= p.last : r.price <= p.last);
  p.orders.emplace(id, std::move(o));
  reserve(p);
  events_.push_back(std::move(created));
  pass(p);
  return std::nullopt;
}

std::optional<std::string> ReferenceTrader::cancel(const ent::CurrencyPair& pair, const std::string& id) {
  const auto it = pairs_.find(pair);
  if (it == pairs_.end()) return "Symbol " + pair.to_string() + " is not traded by this backtest";
  Pair& p = it->second;
  if (!p.orders.contains(id)) {
    const auto ended = ended_.find(id);
    if (ended == ended_.end()) return "Failed to find order with " + id_text(id) + " in the order pool";
    return "Order with " + id_text(id) + " has already been " + (ended->second ? "filled" : "cancelled");
  }
  end(p, id);
  return std::nullopt;
}

void ReferenceTrader::pass(Pair& p) {
  queued_.clear();
  ending_.clear();
  // The marketable limits on their first candle since they crossed.
  std::vector<std::string> first;
  if (p.candle) {
    for (auto& [id, o] : p.orders) {
      if (!o.marketable || !meets(p, o.placed)) continue;
      o.marketable = false;
      first.push_back(id);
    }
  }
  // Stops: which keys the candle reached is decided before any fires.
  std::vector<std::pair<Key, double>> fired;
  for (const auto& [key, list] : p.stops) {
    if (const auto price = stop_fill(p, key)) fired.emplace_back(key, *price);
  }
  // The orders of every reached key fire in the order they were placed.
  std::vector<std::tuple<std::uint64_t, Stop, double>> firing;
  for (const auto& [key, price] : fired) take_fired(p, key, price, firing);
  std::stable_sort(firing.begin(), firing.end(),
                   [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
  for (const auto& [rank, stop, price] : firing) fire(p, stop, price);

  // Resting orders the candle reached, in placement order.
  std::vector<std::tuple<std::uint64_t, std::string, double>> reached;
  for (const auto& [id, o] : p.orders) {
    if (o.done || p.idle.contains(id)) continue;
    const bool fresh = std::find(first.begin(), first.end(), id) != first.end();
    if (const auto price = reaches(p, o, fresh)) reached.emplace_back(o.rank, id, *price);
  }
  std::sort(reached.begin(), reached.end());
  for (const auto& [rank, id, price] : reached) {
    const auto it = p.orders.find(id);
    if (it == p.orders.end() || it->second.done) continue;
    const bool waits_for_its_stop_loss =
        std::any_of(ending_.begin(), ending_.end(), [&](const auto& e) { return e.second == id; });
    if (waits_for_its_stop_loss) continue;
    ent::OrderRequest request = it->second.request;
    request.price = price;
    execute(p, id, request, it->second.placed, filled_of(it->second.fills));
  }

  // The fired stop-markets.
  for (std::size_t i = 0; i < queued_.size(); ++i) {
    if (!queued_[i].alive || !p.orders.contains(queued_[i].id)) continue;
    queued_[i].alive = false;
    const Queued q = queued_[i];
    execute(p, q.id, q.request, q.placed, q.filled);
    end_take_profits(p, &q.id);
  }
  end_take_profits(p, nullptr);

  for (auto it = p.orders.begin(); it != p.orders.end();) {
    if (!it->second.done) {
      ++it;
      continue;
    }
    ended_[it->first] = true;
    it = p.orders.erase(it);
  }
}

std::optional<double> ReferenceTrader::stop_fill(const Pair& p, const Key& key) const {
  const auto [entry, trigger, direction] = key;
  // Its own direction, else a stop below the market fires on the way down.
  const bool falls = direction == 0 ? trigger <= entry : direction == 2;
  const bool rises = direction == 0 ? trigger >= entry : direction == 1;
  if (!p.candle) {
    if ((rises && p.last >= trigger) || (falls && p.last <= trigger)) return trigger;
    return std::nullopt;
  }
  const Candle& c = *p.candle;
  // A candle that opens past the trigger fills at its open.
  if (falls && c.low <= trigger) return c.open && *c.open < trigger ? *c.open : trigger;
  if (rises && c.high >= trigger) return c.open && *c.open > trigger ? *c.open : trigger;
  return std::nullopt;
}

void ReferenceTrader::take_fired(Pair& p, const Key& key, double price,
                                 std::vector<std::tuple<std::uint64_t, Stop, double>>& out) {
  auto& list = p.stops.at(key);
  std::vector<Stop> later;  // placed on this very candle
  for (auto& s : list) {
    const auto o = p.orders.find(s.id);
    if (o == p.orders.end()) continue;
    if (meets(p, o->second.placed) && !p.idle.contains(s.id)) out.emplace_back(o->second.rank, s, price);
    else later.push_back(s);
  }
  if (later.empty()) p.stops.erase(key);
  else list = later;
}

void ReferenceTrader::fire(Pair& p, const Stop& s, double price) {
  {
    if (!p.orders.contains(s.id)) return;
    const auto take_profit = partner(s.id, false);
    Order& o = p.orders.at(s.id);
    if (nothing_to_reduce(o.request, p.position.quantity)) {
      ent::OrderRequest fired = o.request;
      if (s.request.order_type.kind() == Kind::StopLimit) {
        fired.order_type = ent::OrderType(Kind::Limit);
      } else {
        fired.order_type = ent::OrderType(Kind::Market);
        fired.price = price;
      }
      events_.push_back(event(fired, s.id, p.now, p.now, filled_of(o.fills)));  // Triggered
      end(p, s.id, std::nullopt, p.now);
      if (take_profit) end(p, *take_profit);
      return;
    }
    for (auto& q : queued_)
      if (q.id == s.id) q.alive = false;
    if (s.request.order_type.kind() == Kind::StopLimit) {
      o.request.order_type = ent::OrderType(Kind::Limit);
      o.placed = p.now;
      o.marketable = o.request.side == OrderSide::Buy ? o.request.price >= price : o.request.price <= price;
      fill(p, s.id, o.request, p.now, filled_of(o.fills));  // reported Triggered, nothing filled
      if (take_profit) end(p, *take_profit);
      return;
    }
    ent::OrderRequest market = s.request;
    market.client_order_id = ent::ClientOrderId(s.id);
    market.order_type = ent::OrderType(Kind::Market);
    market.price = price;
    const double filled = filled_of(o.fills);
    fill(p, s.id, market, p.now, filled);  // reported Triggered
    queued_.push_back(Queued{s.id, market, p.now, filled});
    if (take_profit) ending_.emplace_back(s.id, *take_profit);
  }
}

std::optional<double> ReferenceTrader::reaches(const Pair& p, const Order& o, bool first_candle) const {
  const double limit = o.request.price;
  const bool buy = o.request.side == OrderSide::Buy;
  switch (o.request.order_type.kind()) {
    case Kind::Market:
      return limit;
    case Kind::Limit: {
      if (!p.candle) return limit == p.last ? std::optional<double>(limit) : std::nullopt;
      if (!meets(p, o.placed)) return std::nullopt;
      const auto open = p.candle->open;
      if (first_candle && open && (buy ? *open <= limit : *open >= limit)) return *open;
      if (buy ? p.candle->low <= limit : p.candle->high >= limit) return limit;
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

void ReferenceTrader::execute(Pair& p, const std::string& id, const ent::OrderRequest& request, Time placed,
                              double filled) {
  const double all = plus(filled, minus(request.quantity, filled));
  const Order& o = p.orders.at(id);
  if (o.opening) {
    fill(p, id, request, placed, all);
    return;
  }
  const auto stop_loss = o.request.reduce_only && o.request.order_type.kind() == Kind::Limit
                             ? partner(id, true)
                             : std::optional<std::string>();
  if (nothing_to_reduce(o.request, p.position.quantity)) end(p, id, std::nullopt, placed);
  else fill(p, id, request, placed, all);
  if (stop_loss) end(p, *stop_loss);
}

void ReferenceTrader::fill(Pair& p, const std::string& id, const ent::OrderRequest& request, Time placed,
                           double filled) {
  ent::UnifiedOrderUpdate u = event(request, id, placed, p.now, filled);
  Order& o = p.orders.at(id);
  const double newly = minus(filled, filled_of(o.fills));
  bool complete = u.remain_size == 0.0;
  bool short_of_it = false;
  double took = 0.0;
  if (newly > 0.0) {
    took = settle(p, o, newly, u.price);
    if (took < newly) {
      short_of_it = true;
      complete = false;
    }
    if (took > 0.0) {
      const Trade t{took, o.request.side, u.price, p.now, o.opening ? TradeType::Open : TradeType::Close};
      p.trades.push_back(t);
      o.fills.push_back(t);
    }
  }
  if (complete) o.done = true;
  if (newly > 0.0) reserve(p);
  if (!short_of_it) {
    events_.push_back(std::move(u));
    const auto legs = p.entries.find(id);
    if (complete && legs != p.entries.end()) {
      const Legs l = legs->second;
      p.entries.erase(legs);
      arm(p, l, o.request.quantity);
    }
    return;
  }
  // What traded, then the end of the rest.
  if (took > 0.0) {
    events_.push_back(event(request, id, placed, p.now, filled_of(o.fills)));
    events_.back().price = *average_of(o.fills);
  }
  end(p, id, request.price, placed);
}

void ReferenceTrader::reserve(Pair& p) {
  std::vector<Order*> placed;
  for (auto& [id, o] : p.orders) placed.push_back(&o);
  std::sort(placed.begin(), placed.end(), [](const Order* a, const Order* b) { return a->rank < b->rank; });
  const double held = p.position.quantity;
  double left_buy = held < 0.0 ? -held : 0.0;
  double left_sell = held > 0.0 ? held : 0.0;
  double change = 0.0;
  for (Order* o : placed) {
    double now = 0.0;
    if (!o->done) {
      double& left = o->request.side == OrderSide::Buy ? left_buy : left_sell;
      const double unfilled = minus(o->request.quantity, filled_of(o->fills));
      const double closing = std::min(unfilled, left);
      left = minus(left, closing);
      if (!o->request.reduce_only) now = times(o->request.price, minus(unfilled, closing));
    }
    if (now != o->reserve) change = add(change, add(now, -o->reserve));
    o->reserve = now;
  }
  balance_ = add(balance_, -change);
}

double ReferenceTrader::settle(Pair& p, Order& o, double quantity, double price) {
  Trade& pos = p.position;
  const double held = pos.quantity;
  const bool buy = o.request.side == OrderSide::Buy;
  const double closes = held != 0.0 && (held > 0.0) != buy ? std::min(quantity, std::fabs(held)) : 0.0;
  double opens = o.request.reduce_only ? 0.0 : std::max(0.0, minus(quantity, closes));

  double next = held;
  if (closes > 0.0) {
    const double cost = times(pos.entry_price, closes);
    const double proceeds = times(price, closes);
    const double profit = held > 0.0 ? add(proceeds, -cost) : add(cost, -proceeds);
    balance_ = add(balance_, add(cost, profit));
    next = held > 0.0 ? minus(held, closes) : plus(held, closes);
  }
  if (opens > 0.0) {
    balance_ = add(balance_, -times(price, opens));
    const double size = std::fabs(next);
    pos.entry_price = size == 0.0 ? price
                                  : decimal::quotient(add(times(pos.entry_price, size), times(price, opens)),
                                                      plus(size, opens));
    next = buy ? plus(next, opens) : minus(next, opens);
  }
  pos.quantity = next;
  pos.side = next < 0.0 ? OrderSide::Sell : OrderSide::Buy;
  if (next == 0.0) pos.entry_price = 0.0;
  pos.entry_time = p.now;
  return plus(closes, opens);
}

void ReferenceTrader::end(Pair& p, const std::string& id, std::optional<double> price,
                          std::optional<Time> order_time) {
  for (auto& q : queued_)
    if (q.id == id) q.alive = false;
  const auto it = p.orders.find(id);
  if (it == p.orders.end()) return;
  const Order& o = it->second;
  const double filled = filled_of(o.fills);
  ent::UnifiedOrderUpdate u = event(o.request, id, order_time.value_or(o.placed), p.now, filled);
  u.status = filled > 0.0 ? OrderStatus::PartiallyFilledCancelled : OrderStatus::Cancelled;
  (void)price;
  if (const auto average = average_of(o.fills)) u.price = *average;
  balance_ = add(balance_, o.reserve);
  ended_[id] = false;
  p.orders.erase(it);
  reserve(p);
  for (auto s = p.stops.begin(); s != p.stops.end();) {
    std::erase_if(s->second, [&](const Stop& e) { return e.id == id; });
    s = s->second.empty() ? p.stops.erase(s) : std::next(s);
  }
  events_.push_back(std::move(u));
  // A leg leaves its entry; an entry's legs end with it, or work for what it traded.
  if (const auto leg = p.idle.find(id); leg != p.idle.end()) {
    Legs& of = p.entries.at(leg->second);
    if (of.take_profit == id) of.take_profit.reset();
    if (of.stop_loss == id) of.stop_loss.reset();
    p.idle.erase(leg);
    return;
  }
  const auto legs = p.entries.find(id);
  if (legs == p.entries.end()) return;
  const Legs l = legs->second;
  p.entries.erase(legs);
  if (filled > 0.0) {
    arm(p, l, filled);
    return;
  }
  for (const auto& leg : {l.take_profit, l.stop_loss}) {
    if (!leg) continue;
    p.idle.erase(*leg);
    end(p, *leg);
  }
}

void ReferenceTrader::attach(const ent::CurrencyPair& pair, const std::string& entry,
                             const std::optional<std::string>& take_profit,
                             const std::optional<std::string>& stop_loss) {
  Pair& p = pairs_.at(pair);
  const auto o = p.orders.find(entry);
  if (o == p.orders.end() || o->second.done) return;
  Legs l;
  if (take_profit && *take_profit != entry && p.orders.contains(*take_profit)) l.take_profit = take_profit;
  if (stop_loss && *stop_loss != entry && p.orders.contains(*stop_loss)) l.stop_loss = stop_loss;
  for (const auto& leg : {l.take_profit, l.stop_loss}) {
    if (!leg) continue;
    p.idle[*leg] = entry;
    p.orders.at(*leg).marketable = false;
  }
  if (l.take_profit || l.stop_loss) p.entries[entry] = l;
}

void ReferenceTrader::arm(Pair& p, const Legs& legs, double quantity) {
  for (const auto& leg : {legs.take_profit, legs.stop_loss}) {
    if (!leg) continue;
    p.idle.erase(*leg);
    const auto it = p.orders.find(*leg);
    if (it == p.orders.end() || it->second.done) continue;
    Order& o = it->second;
    o.placed = p.now;
    o.request.quantity = quantity;
    for (auto& [key, list] : p.stops)
      for (auto& s : list)
        if (s.id == *leg) s.request.quantity = quantity;
    o.marketable = o.request.order_type.kind() == Kind::Limit &&
                   (o.request.side == OrderSide::Buy ? o.request.price >= p.last : o.request.price <= p.last);
  }
}

void ReferenceTrader::end_take_profits(Pair& p, const std::string* stop_loss) {
  std::vector<std::pair<std::string, std::string>> keep;
  std::vector<std::string> now;
  for (auto& e : ending_) {
    if (stop_loss && e.first != *stop_loss) keep.push_back(std::move(e));
    else now.push_back(std::move(e.second));
  }
  ending_ = std::move(keep);
  for (const auto& id : now) end(p, id);
}

std::optional<std::string> ReferenceTrader::partner(const std::string& id, bool of_take_profit) const {
  for (const auto& [take_profit, stop_loss] : links_) {
    if ((of_take_profit ? take_profit : stop_loss) == id) return of_take_profit ? stop_loss : take_profit;
  }
  return std::nullopt;
}

ent::UnifiedOrderUpdate ReferenceTrader::event(const ent::OrderRequest& request, const std::string& id, Time placed,
                                               Time now, double filled) const {
  ent::UnifiedOrderUpdate u;
  u.symbol = request.currency_pair;
  u.client_order_id = id;
  u.order_type = request.order_type;
  u.size = request.quantity;
  u.filled_size = filled;
  u.remain_size = decimal::sub(request.quantity, filled).value_or(std::numeric_limits<double>::quiet_NaN());
  u.price = request.price;
  u.order_time = at(placed);
  u.updated_time = at(now);
  u.side = request.side;
  u.is_reduce_only = request.reduce_only;
  u.is_hedge_mode = request.hedge_mode;
  u.time_in_force = request.time_in_force;
  u.status = u.remain_size == 0.0 ? OrderStatus::Filled
                                  : (filled == 0.0 ? OrderStatus::Triggered : OrderStatus::PartiallyFilled);
  u.exchange = ent::Exchange::BybitLinear;
  return u;
}

std::vector<std::string> ReferenceTrader::resting(const ent::CurrencyPair& pair) const {
  std::vector<std::pair<std::uint64_t, std::string>> ranked;
  for (const auto& [id, o] : pairs_.at(pair).orders) {
    ranked.emplace_back(o.rank, id + " " + lx_core::fmt::debug_string(o.request.order_type) + " " +
                  lx_core::fmt::debug_string(o.request.side) + " " + lx_core::fmt::debug_string(o.request.quantity) +
                  " @" + lx_core::fmt::debug_string(o.request.price) + (o.request.reduce_only ? " reduce-only" : "") +
                  (o.opening ? " opening" : " closing") + " since " + std::to_string(o.placed) + " filled " +
                  lx_core::fmt::debug_string(filled_of(o.fills)));
  }
  std::sort(ranked.begin(), ranked.end());
  std::vector<std::string> out;
  for (auto& [rank, line] : ranked) out.push_back(std::move(line));
  return out;
}

std::vector<std::string> ReferenceTrader::stops(const ent::CurrencyPair& pair) const {
  std::vector<std::string> out;
  for (const auto& [key, list] : pairs_.at(pair).stops) {
    const auto [entry, trigger, direction] = key;
    std::string line = lx_core::fmt::debug_string(entry) + "/" + lx_core::fmt::debug_string(trigger) +
                       (direction == 0 ? "" : direction == 1 ? " Up" : " Down") + ":";
    for (const auto& s : list) line += " " + s.id;
    out.push_back(line);
  }
  return out;
}

}  // namespace orvane::trader::reference
