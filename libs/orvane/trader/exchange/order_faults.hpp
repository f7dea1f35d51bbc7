#pragma once
// Failures of one kind on a market that span orders and ticks, told once as
// they begin and once as they end (internal).

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orvane/trader/exchange/exchange_trader.hpp"
#include "orvane/trader/exchange/order_key.hpp"

namespace orvane::trader::exchange_trader {

// A failure of one kind on a market that spans orders and ticks (its order
// queries failing for every order asked, say): one warning as it begins,
// on the first order it concerns, and one as it ends, once no order of the
// market fails any more; what fails in between is a debug record, however
// many orders and ticks it spans.
class OrderFaults {
 public:
  // Notes that asking for order `id` on `market` failed.
  void fail(Exchange market, const std::string& id);
  // Whether the market's fault is to be told now (it was not yet): noted as
  // told. Nothing is to be told of a market with no failing order.
  bool tell(Exchange market);
  // Notes that order `id` was answered, or is asked for no more: the
  // orders the market's fault concerned ("order t1", "orders t1, t2") when
  // its end comes with it and it was told (then to be warned).
  std::optional<std::string> settle(Exchange market, const std::string& id);
  // Settles every failing order not among `asked`: the markets whose told
  // faults end with it, each with the orders it concerned.
  std::vector<std::pair<Exchange, std::string>> keep_only(const std::set<OrderKey>& asked);
  // Whether a fault of some market was told and has not ended.
  bool lasting() const;

 private:
  struct Fault {
    std::set<std::string> failing;
    std::set<std::string> named;  // every order it concerned since it was told
    bool told = false;
  };
  // The end of `f` when it has come, told (under `mu_`).
  static std::optional<std::string> ended(Fault& f);
  mutable std::mutex mu_;
  std::map<Exchange, Fault> faults_;
};

}  // namespace orvane::trader::exchange_trader
