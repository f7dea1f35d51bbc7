#pragma once
// A second, deliberately plain account of how a backtest fills orders,
// written from the rules rather than from the trader: one list of orders per
// pair, stops by (entry, trigger), a candle tested against every one of them.
// Tests drive it beside LocalTrader and compare everything both report.
//
// The rules it follows:
// - Placement: a client order id names one waiting order of a pair;
//   quantity and prices are truncated to the pair's precisions; a market or
//   stop-market order is priced at the last close, a stop-market reported
//   and reserved at its trigger; a reduce-only order needs a position on
//   the other side (but for the legs of a limit entry); what an order would
//   open (beyond the position left after the earlier orders of its side)
//   must be paid from the available balance less the open loss of each
//   pair that is losing (a profit pays for nothing); the "Created" event comes first, then a pass over the pair.
// - A pass: stops reached by the candle fire first (tested on the keys as they
//   stand, the orders of all reached keys fired in placement order; only
//   orders placed by the candle's start, and before its close, fire): a
//   stop built with its direction fires when the high (Up) or the low (Down)
//   reaches its trigger, one without when the candle reaches the trigger from
//   its entry price's side. A fired stop is reported "Triggered" (a
//   stop-limit as the limit it becomes, placed now); a stop-market is then
//   queued to fill at its trigger (at the open when the candle gapped past
//   it), a stop-limit rests from then on as a limit. The partner take-profit
//   of a fired stop-loss fills nothing more and ends unfilled after it: after
//   its end when it has nothing to reduce, its "Triggered" as a stop-limit,
//   or its queued fill.
//   Then the resting orders the candle reached, in placement order: markets
//   always, limits placed by the candle's start when the low (buy) or the high
//   (sell) reaches their price. Then the queued stop fills, each followed by
//   the end of its take-profit.
// - A limit fills at its price, except on the first candle after it crossed
//   the market (placed at or through the last close, or a stop-limit fired
//   at or through its limit): when that candle opens within the limit it
//   fills at the open.
// - A fill moves the position by what it closes and what it opens: a close
//   settles entry cost plus profit (the balance may go below 0), an opening
//   part is paid at the fill price, the average entry price follows the
//   opening fills. A reduce-only order with nothing (or too little) to
//   reduce ends: "Cancelled" at its own price, or "PartiallyFilledCancelled"
//   after what it traded, at the average price of its fills. A reduce-only
//   stop that fires with nothing to reduce reports "Triggered", then ends. A filled take-profit ends its stop-loss.
// - The take-profit and stop-loss attached to a waiting limit entry neither
//   fire nor fill while it waits. When it fills they work as if placed on
//   that candle, for its quantity (a take-profit the last close has passed
//   takes the next open); when it ends, they end with it if it traded
//   nothing, else they work for what it traded. A leg that ends leaves its
//   entry.
// - Reserves: after every change of a pair's orders or position, each
//   waiting order that is not reduce-only reserves its price times the part
//   of its unfilled quantity beyond what the position leaves it to close
//   once the orders of its side placed before it (reduce-only ones too)
//   took their share.
// - An order leaving unfilled gives back what it reserves and leaves the
//   stop table.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "lx_core/domain/exchanges/entities/order_request.hpp"
#include "lx_core/domain/exchanges/entities/order_update.hpp"
#include "orvane/trader/orders/trade.hpp"

namespace orvane::trader::reference {

namespace ent = lx_core::domain::exchanges::entities;
using Time = std::int64_t;  // milliseconds since the Unix epoch

// A candle closes at its end (at its start when it has none).
struct Candle {
  Time start = 0;
  double low = 0.0;
  double high = 0.0;
  double close = 0.0;
  std::optional<double> open;
  std::optional<Time> end;
};

class ReferenceTrader {
 public:
  ReferenceTrader(std::vector<ent::CurrencyPair> pairs, Time start, double capital, std::uint32_t quantity_precision,
                  std::uint32_t price_precision);

  // Each returns the error text, or nothing when the operation succeeded.
  std::optional<std::string> candle(const ent::CurrencyPair& pair, const Candle& c);
  // `order` carries its client order id; a stop carries "stop_price".
  std::optional<std::string> place(const ent::OrderRequest& order);
  std::optional<std::string> cancel(const ent::CurrencyPair& pair, const std::string& id);
  void link(const std::string& take_profit, const std::string& stop_loss) {
    links_.emplace_back(take_profit, stop_loss);
  }
  void attach(const ent::CurrencyPair& pair, const std::string& entry, const std::optional<std::string>& take_profit,
              const std::optional<std::string>& stop_loss);

  // The events since the last call.
  std::vector<ent::UnifiedOrderUpdate> take_events() { return std::exchange(events_, {}); }

  double balance() const { return balance_; }
  // Whether reduce-only orders are being placed as the legs of a limit entry.
  void placing_legs(bool on) { placing_legs_ = on; }
  const Trade& position(const ent::CurrencyPair& pair) const { return pairs_.at(pair).position; }
  const std::vector<Trade>& trades(const ent::CurrencyPair& pair) const { return pairs_.at(pair).trades; }

  // What waits, one line per order / stop entry, in placement / key order.
  std::vector<std::string> resting(const ent::CurrencyPair& pair) const;
  std::vector<std::string> stops(const ent::CurrencyPair& pair) const;

 private:
  struct Order {
    ent::OrderRequest request;  // with its id; price = the placement price
    bool opening = false;       // registered as opening (or growing) a position
    Time placed = 0;
    std::uint64_t rank = 0;  // placement order
    std::vector<Trade> fills;
    bool done = false;        // filled in full; leaves at the end of the pass
    bool marketable = false;  // a limit that crossed the market, until its next candle
    double reserve = 0.0;
  };
  struct Stop {
    std::string id;
    ent::OrderRequest request;  // as placed, without id
  };
  // A fired stop-market, waiting for its fill later in the same pass.
  struct Queued {
    std::string id;
    ent::OrderRequest request;
    Time placed = 0;
    double filled = 0.0;
    bool alive = true;
  };
  struct Legs {
    std::optional<std::string> take_profit;
    std::optional<std::string> stop_loss;
  };
  // (entry, trigger, direction: 0 none, 1 Up, 2 Down)
  using Key = std::tuple<double, double, int>;
  struct Pair {
    std::optional<Candle> candle;
    double last = 0.0;
    Time now = 0;
    Trade position;
    std::vector<Trade> trades;
    std::map<std::string, Order> orders;
    std::map<Key, std::vector<Stop>> stops;
    std::map<std::string, Legs> entries;      // waiting limit entry -> its legs
    std::map<std::string, std::string> idle;  // leg -> its waiting entry
  };

  // One pass over `pair`'s orders against its latest candle.
  void pass(Pair& p);
  // Whether the pair's latest candle began at or after `placed` and closed
  // after it.
  static bool meets(const Pair& p, Time placed) { return p.candle && placed <= p.candle->start && placed < p.now; }
  std::optional<double> stop_fill(const Pair& p, const Key& key) const;
  // Takes the orders of a reached key that fire off it, with their rank.
  void take_fired(Pair& p, const Key& key, double price, std::vector<std::tuple<std::uint64_t, Stop, double>>& out);
  void fire(Pair& p, const Stop& s, double price);
  // What the order fills at on this candle, if it fills.
  std::optional<double> reaches(const Pair& p, const Order& o, bool first_candle) const;
  void execute(Pair& p, const std::string& id, const ent::OrderRequest& request, Time placed, double filled);
  void fill(Pair& p, const std::string& id, const ent::OrderRequest& request, Time placed, double filled);
  // How much of the fill took effect.
  double settle(Pair& p, Order& o, double quantity, double price);
  // Sets the reserves of the pair's orders and the balance to match.
  void reserve(Pair& p);
  // Ends `id`, reported as an order of `order_time` (none: its placement;
  // a fired stop: when it fired).
  void end(Pair& p, const std::string& id, std::optional<double> price = std::nullopt,
           std::optional<Time> order_time = std::nullopt);
  // The legs of an entry that traded `quantity` and trades no more start working.
  void arm(Pair& p, const Legs& legs, double quantity);
  // Ends the take-profits of the stop-losses fired in this pass: those of
  // `stop_loss`, or all when it is none.
  void end_take_profits(Pair& p, const std::string* stop_loss);
  std::optional<std::string> partner(const std::string& id, bool of_take_profit) const;
  ent::UnifiedOrderUpdate event(const ent::OrderRequest& request, const std::string& id, Time placed, Time now,
                                double filled) const;

  std::map<ent::CurrencyPair, Pair> pairs_;
  double balance_;
  std::uint32_t quantity_precision_;
  std::uint32_t price_precision_;
  std::vector<std::pair<std::string, std::string>> links_;  // (take-profit, stop-loss)
  std::map<std::string, bool> ended_;                       // id -> ended filled
  std::vector<Queued> queued_;
  std::uint64_t placements_ = 0;
  bool placing_legs_ = false;
  std::vector<std::pair<std::string, std::string>> ending_;  // (fired stop-loss, its take-profit)
  std::vector<ent::UnifiedOrderUpdate> events_;
};

}  // namespace orvane::trader::reference
