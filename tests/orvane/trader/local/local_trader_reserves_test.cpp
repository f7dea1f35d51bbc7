// What a backtest's waiting orders reserve is settled from what changed, not
// by a pass over every order. Seeded random sessions of placements, cancels,
// fills and closes on two pairs check after every step that each order
// holds what a pass over the whole pool, in placement order, gives it; and
// that what a new order would open is what such a pass gives.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "orvane/trader/orders/decimal.hpp"
#include "orvane/trader/local/local_books.hpp"
#include "orvane/trader/local/local_trader.hpp"
#include "local_trader_fixture.hpp"

namespace orvane::trader::local_trader {
namespace {

namespace ent = lx_core::domain::exchanges::entities;
using ent::OrderSide;
using Kind = ent::OrderType::Kind;

constexpr std::int64_t kStart = 1'700'000'000'000;
constexpr std::int64_t kMinute = 60'000;
const ent::CurrencyPair kBtc{"BTC", "USDT"};
const ent::CurrencyPair kEth{"ETH", "USDT"};

// The reserves of a pass over the whole pool: each unfilled order, in
// placement order, first closes what the position leaves its side to
// close, and reserves its price times the rest (a reduce-only order none).
std::vector<double> walked_reserves(const OrderPool& pool, double position) {
  double left[2] = {closable(position, OrderSide::Buy), closable(position, OrderSide::Sell)};
  std::vector<double> out;
  for (const auto& [id, s] : pool) {
    double reserve = 0.0;
    if (!strategy::is_filled(s)) {
      const auto& req = strategy::associated_order_param(s);
      double& l = left[req.side == OrderSide::Buy ? 0 : 1];
      const double unfilled = decimal::difference(req.quantity, filled_of(s));
      const double closing = std::min(unfilled, l);
      l = decimal::difference(l, closing);
      if (!req.reduce_only) reserve = decimal::product(req.price, decimal::difference(unfilled, closing));
    }
    out.push_back(reserve);
  }
  return out;
}

// What a new order on `side` of `quantity` would open behind the pool's orders.
double walked_opening(const OrderPool& pool, double position, OrderSide side, double quantity) {
  double left = closable(position, side);
  for (const auto& [id, s] : pool) {
    if (strategy::is_filled(s) || strategy::associated_order_param(s).side != side) continue;
    const auto& req = strategy::associated_order_param(s);
    left = std::max(0.0, decimal::difference(left, decimal::difference(req.quantity, filled_of(s))));
  }
  return std::max(0.0, decimal::difference(quantity, std::min(quantity, left)));
}

class Session {
 public:
  explicit Session(std::uint64_t seed)
      : rng_(seed), trader_(testing_fixture::make_trader({kBtc, kEth}, kStart, 1e7)) {}

  void run(int steps) {
    for (int step = 0; step < steps; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const auto& pair = coin(0.5) ? kBtc : kEth;
      candle(pair);
      check("candle");
      if (::testing::Test::HasFatalFailure()) return;
      const int actions = static_cast<int>(uniform(0, 6));
      for (int a = 0; a < actions; ++a) {
        act(coin(0.5) ? kBtc : kEth);
        check("action");
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }

  std::size_t trades() const {
    return trader_->state().trades.at(kBtc).size() + trader_->state().trades.at(kEth).size();
  }
  std::size_t most_waiting() const { return most_waiting_; }

 private:
  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
  bool coin(double p) { return std::bernoulli_distribution(p)(rng_); }
  double& last(const ent::CurrencyPair& pair) { return pair == kBtc ? last_btc_ : last_eth_; }
  // Quantities of few decimals, many of them small: a position spans many orders.
  double quantity() { return std::round(coin(0.7) ? uniform(0.001, 0.2) * 1000 : uniform(0.2, 4.0) * 1000) / 1000; }

  void check(const char* what) {
    for (const auto& pair : {kBtc, kEth}) {
      const OrderPool& pool = trader_->order_pools().at(pair);
      const double position = trader_->state().position.at(pair).quantity;
      most_waiting_ = std::max(most_waiting_, pool.size());
      const auto expected = walked_reserves(pool, position);
      std::size_t i = 0;
      for (const auto& [id, s] : pool) {
        ASSERT_EQ(pool.reserved(id), expected[i]) << what << ": order " << id << " of " << pair.to_string()
                                                  << " at position " << position;
        ++i;
      }
      for (const OrderSide side : {OrderSide::Buy, OrderSide::Sell}) {
        const double q = quantity();
        ASSERT_EQ(opening_part(pool, position, side, q, false, false), walked_opening(pool, position, side, q))
            << what << ": opening " << q << " of " << pair.to_string() << " at position " << position;
      }
    }
  }

  void candle(const ent::CurrencyPair& pair) {
    double& close = last(pair);
    const double open = close;
    const double next = std::round(std::max(1.0, open * uniform(0.985, 1.015)) * 100) / 100;
    const double low = std::min(open, next) * uniform(0.99, 1.0);
    const double high = std::max(open, next) * uniform(1.0, 1.01);
    close = next;
    const std::int64_t start = kStart + ++minutes_ * kMinute;
    CandleData c{{"start_time", std::to_string(start)}, {"open", std::to_string(open)},
                 {"high", std::to_string(high)},        {"low", std::to_string(low)},
                 {"close", std::to_string(next)},       {"volume", "10"}};

    (void)trader_->update_now(ent::Exchange::BybitLinear, c, pair);
  }

  void act(const ent::CurrencyPair& pair) {
    const double price = last(pair);
    const double roll = uniform(0, 1);
    if (roll < 0.15 && !ids_.empty()) {
      ent::CancelOrderRequest c;
      c.currency_pair = pair;
      c.order_id = ent::ClientOrderId(ids_[static_cast<std::size_t>(uniform(0, static_cast<double>(ids_.size())))]);
      (void)trader_->cancel_order_now(c);
      return;
    }
    if (roll < 0.17) {
      (void)trader_->end_orders(pair);
      return;
    }
    ent::OrderRequest o;
    o.currency_pair = pair;
    o.side = coin(0.5) ? OrderSide::Buy : OrderSide::Sell;
    o.quantity = quantity();
    o.reduce_only = coin(0.15);
    const double kind = uniform(0, 1);
    const double away = coin(0.6) ? uniform(0.0, 0.02) : uniform(0.05, 0.3);
    if (kind < 0.2) {
      o.order_type = Kind::Market;
    } else if (kind < 0.85) {
      o.order_type = Kind::Limit;
      o.price = std::round((o.side == OrderSide::Buy ? price * (1 - away) : price * (1 + away)) * 100) / 100;
    } else {
      const bool up = coin(0.5);
      const double trigger = std::round((up ? price * (1 + away) : price * (1 - away)) * 100) / 100;
      o.order_type = ent::OrderType::stop_market(up ? ent::Direction::Up : ent::Direction::Down, trigger);
      o.price = price;
    }
    const std::string id = "o" + std::to_string(ids_.size());
    ids_.push_back(id);
    o.client_order_id = ent::ClientOrderId(id);
    (void)trader_->place_order_now(o);
  }

  std::mt19937_64 rng_;
  std::unique_ptr<LocalTrader> trader_;
  std::vector<std::string> ids_;
  double last_btc_ = 100.0;
  double last_eth_ = 50.0;
  std::int64_t minutes_ = 0;
  std::size_t most_waiting_ = 0;
};

TEST(LocalTraderReserves, SettledFromChangesAsAPassOverEveryOrder) {
  std::size_t trades = 0;
  std::size_t waiting = 0;
  for (std::uint64_t seed = 1; seed <= 16; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Session session(seed);
    session.run(300);
    if (HasFatalFailure()) return;
    trades += session.trades();
    waiting = std::max(waiting, session.most_waiting());
  }
  // The sessions trade and keep orders waiting, or they would check little.
  EXPECT_GT(trades, 16u * 50u);
  EXPECT_GT(waiting, 50u);
}

}  // namespace
}  // namespace orvane::trader::local_trader
