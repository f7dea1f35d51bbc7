// The execution pass reads only the waiting orders a candle's range can reach
// (the price-ordered books). This replays seeded random sessions on two pairs
// through two traders: one playing candles the usual way, the other playing
// them through a pass that reads its whole pool and stop table, entry by
// entry. Every answer, event, position, trade and balance must agree.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "lx_core/runtime/block_on.hpp"
#include "orvane/trader/orders/common.hpp"
#include "orvane/trader/local/local_trader.hpp"
#include "local_trader_fixture.hpp"

namespace orvane::trader::local_trader {
namespace {

namespace ent = lx_core::domain::exchanges::entities;
using ent::OrderSide;
using Kind = ent::OrderType::Kind;

// Milliseconds, like kMinute: the 60'000 step is one minute. Each pair's candle times count up
// from here.
constexpr std::int64_t kStart = 1'700'000'000'000;
constexpr std::int64_t kMinute = 60'000;
const ent::CurrencyPair kBtc{"BTC", "USDT"};
const ent::CurrencyPair kEth{"ETH", "USDT"};

std::unique_ptr<LocalTrader> make_trader() { return testing_fixture::make_trader({kBtc, kEth}, kStart, 20'000.0); }

// A candle through the pass that tests every entry of the pair's tables.
lx_core::Res<lx_core::Unit> full_scan_update(LocalTrader& trader, const CandleData& data,
                                             const ent::CurrencyPair& pair) {
  // Clearing books in this local object is what selects the full scan. Without it both traders
  // would take the same route and the comparison would prove nothing.
  auto local = trader.local_states();
  local.books = nullptr;
  const auto market = local.state.market.find(pair);
  if (market == local.state.market.end()) return lx_core::fail("unknown pair");
  // The candle must be stored in the market before execute runs. A candle that fails here returns
  // its error, which is then compared like any other answer.
  auto stored = common::update_market(market->second, data);
  if (!stored) return stored;
  return LocalTrader::execute(pair, local, trader.order_update_sender(), ent::Exchange::BybitLinear);
}

struct Account {
  // Subscribes before any order or candle, so the receiver sees the events of every operation the
  // session performs.
  Account() : trader(make_trader()) {
    events = lx_core::runtime::block_on(trader->subscribe_order_update(SignalSender{})).value();
  }
  // The events since the last call, without the random exchange order ids.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (true) {
      auto r = events.try_recv();
      if (!r) break;
      auto u = std::move(r).value();
      u.exchange_order_id.clear();
      out.push_back(lx_core::fmt::debug_string(u));
    }
    return out;
  }
  // Renders the state as text, so a mismatch prints both sides in full. Only the newest balance
  // entry is included, and both pairs must exist because at() throws otherwise.
  std::string books() const {
    const auto& st = trader->state();
    std::string out = "balance " + lx_core::fmt::debug_string(st.available_balances.back().value);
    for (const auto& pair : {kBtc, kEth}) {
      out += "\n" + pair.to_string() + " position " + lx_core::fmt::debug_string(st.position.at(pair)) + "\ntrades " +
             lx_core::fmt::debug_string(st.trades.at(pair)) + "\npool " +
             lx_core::fmt::debug_string(trader->order_pools().at(pair)) + "\nstops " +
             lx_core::fmt::debug_string(trader->stop_orders().at(pair));
    }
    return out;
  }
  std::unique_ptr<LocalTrader> trader;
  OrderUpdateReceiver events;
};

// Reduces an answer to "ok" or its error text. The value of a successful answer is dropped, so it
// takes no part in the comparison.
template <class T>
std::string outcome(const lx_core::Res<T>& r) {
  return r ? std::string("ok") : r.error().to_string();
}

// Draws each random value once and applies it to both accounts, so they get identical input. The
// order of draws defines what a seed means: adding or moving one changes every later step.
class Session {
 public:
  explicit Session(std::uint64_t seed) : rng_(seed) {}

  void run(int steps) {
    for (int step = 0; step < steps; ++step) {
      const auto& pair = coin(0.5) ? kBtc : kEth;
      SCOPED_TRACE("seed step " + std::to_string(step) + " on " + pair.to_string());
      play_candle(pair);
      // A failed ASSERT only leaves the helper it stands in, so callers must check for it and stop
      // themselves.
      if (::testing::Test::HasFatalFailure()) return;
      // The cast truncates, giving 0 to 3 actions after each candle.
      const int actions = static_cast<int>(uniform(0, 4));
      for (int a = 0; a < actions; ++a) {
        act(coin(0.5) ? kBtc : kEth);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
    // Actions after the last candle were checked only by answer and events, so the books are
    // compared once more.
    ASSERT_EQ(fast_.books(), ref_.books()) << "the end";
  }

  // The fills of both pairs.
  std::size_t trades() const {
    return fast_.trader->state().trades.at(kBtc).size() + fast_.trader->state().trades.at(kEth).size();
  }

 private:
  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
  bool coin(double p) { return std::bernoulli_distribution(p)(rng_); }
  double& last(const ent::CurrencyPair& pair) { return pair == kBtc ? last_btc_ : last_eth_; }
  int& count(const ent::CurrencyPair& pair) { return pair == kBtc ? n_btc_ : n_eth_; }

  // The answers and events of one operation; the books after a candle's.
  void compare(const std::string& what, const std::string& fast, const std::string& reference) {
    ASSERT_EQ(fast, reference) << what;
    ASSERT_EQ(fast_.drain(), ref_.drain()) << what;
    // The exact text "candle" switches on the books comparison, so the label here and in
    // play_candle must stay the same.
    if (what == "candle") {
      ASSERT_EQ(fast_.books(), ref_.books()) << what;
    }
  }

  void play_candle(const ent::CurrencyPair& pair) {
    // A reference, so storing next below makes it the starting price of this pair's following
    // candle. The open has to be worked out before that.
    double& close = last(pair);
    const double open = coin(0.2) ? close * uniform(0.97, 1.03) : close;  // sometimes a gap
    const double next = std::max(1.0, open * uniform(0.98, 1.02));
    // Low and high always enclose open and close. With open 100 and next 98, low falls in 96.53 to
    // 98 and high in 100 to 101.5.
    const double low = std::min(open, next) * uniform(0.985, 1.0);
    const double high = std::max(open, next) * uniform(1.0, 1.015);
    close = next;
    CandleData c{{"start_time", std::to_string(kStart + ++count(pair) * kMinute)},
                 {"high", lx_core::fmt::debug_string(high)},
                 {"low", lx_core::fmt::debug_string(low)},
                 {"close", lx_core::fmt::debug_string(next)},
                 {"volume", "10"}};
    if (coin(0.7)) c["open"] = lx_core::fmt::debug_string(open);
    const auto fast = fast_.trader->update_now(ent::Exchange::BybitLinear, c, pair);
    const auto reference = full_scan_update(*ref_.trader, c, pair);
    compare("candle", outcome(fast), outcome(reference));
  }

  void act(const ent::CurrencyPair& pair) {
    const double price = last(pair);
    const double roll = uniform(0, 1);
    // While no id exists, a roll below 0.15 falls through to the take-profit and stop-loss branch.
    if (roll < 0.15 && !ids_.empty()) {
      ent::CancelOrderRequest c;
      c.currency_pair = pair;
      // Ids are never removed from the list, so this may name an order already filled or
      // cancelled, or one placed on the other pair. Both traders must answer those alike too.
      c.order_id = ent::ClientOrderId(ids_[static_cast<std::size_t>(uniform(0, static_cast<double>(ids_.size())))]);
      const auto fast = fast_.trader->cancel_order_now(c);
      const auto reference = ref_.trader->cancel_order_now(c);
      compare("cancel", outcome(fast), outcome(reference));
      return;
    }
    if (roll < 0.3) {
      place_take_profit_stop_loss(pair, price);
      return;
    }
    ent::OrderRequest o;
    o.currency_pair = pair;
    o.side = coin(0.5) ? OrderSide::Buy : OrderSide::Sell;
    o.quantity = uniform(0.05, 3.0);
    o.reduce_only = coin(0.15);
    const double kind = uniform(0, 1);
    // Limits near the market and far from it, so that most candles reach few.
    const double away = coin(0.5) ? uniform(0.0, 0.03) : uniform(0.1, 0.5);
    if (kind < 0.3) {
      o.order_type = Kind::Market;
    } else if (kind < 0.7) {
      o.order_type = Kind::Limit;
      // Buys rest below the price and sells above. At price 100 a far buy is at most 90, while the
      // next candle's low stays above 93, so it keeps waiting.
      o.price = o.side == OrderSide::Buy ? price * (1 - away) : price * (1 + away);
    } else {
      // The trigger direction is drawn independently of the side, so buys and sells both occur
      // with stops above and below the market.
      const bool up = coin(0.5);
      const double trigger = up ? price * (1 + away) : price * (1 - away);
      o.order_type = kind < 0.85 ? ent::OrderType::stop_market(up ? ent::Direction::Up : ent::Direction::Down, trigger)
                                 : ent::OrderType::stop_limit(up ? ent::Direction::Up : ent::Direction::Down, trigger);
      o.price = price * uniform(0.97, 1.03);
      // The trigger travels twice, in the order type and as text here, and the two must match.
      o.extra_params = ent::ParamMap{{"stop_price", lx_core::fmt::debug_string(trigger)}};
    }
    place(o);
  }

  // Takes a copy because it writes the client id into it. The list only grows, so its size gives a
  // unique id, and ids of refused orders stay available for cancelling.
  std::string place(ent::OrderRequest o) {
    const std::string id = "o" + std::to_string(ids_.size());
    ids_.push_back(id);
    o.client_order_id = ent::ClientOrderId(id);
    const auto fast = fast_.trader->place_order_now(o);
    const auto reference = ref_.trader->place_order_now(o);
    compare("place " + id, outcome(fast), outcome(reference));
    return id;
  }

  // A reduce-only take-profit and stop-loss against the position, linked.
  void place_take_profit_stop_loss(const ent::CurrencyPair& pair, double price) {
    const double held = fast_.trader->state().position.at(pair).quantity;
    const bool long_ = held >= 0.0;
    // With no position, held is 0: the pair is built as for a long with a random size, which also
    // exercises reduce-only orders that have nothing to reduce.
    const double qty = held != 0.0 ? std::fabs(held) : uniform(0.05, 1.0);
    ent::OrderRequest tp;
    tp.currency_pair = pair;
    tp.side = long_ ? OrderSide::Sell : OrderSide::Buy;
    tp.quantity = qty;
    tp.reduce_only = true;
    tp.order_type = Kind::Limit;
    tp.price = long_ ? price * uniform(1.001, 1.03) : price * uniform(0.97, 0.999);
    ent::OrderRequest sl = tp;
    // For a long at price 100, the take-profit sells at 100.1 to 103 and the stop triggers
    // downward at 97 to 99.9. A short mirrors this.
    const double trigger = long_ ? price * uniform(0.97, 0.999) : price * uniform(1.001, 1.03);
    sl.order_type = ent::OrderType::stop_market(long_ ? ent::Direction::Down : ent::Direction::Up, trigger);
    // Overwrites the limit price copied from the take-profit, since this is a stop-market order.
    sl.price = 0.0;
    sl.extra_params = ent::ParamMap{{"stop_price", lx_core::fmt::debug_string(trigger)}};
    const std::string tp_id = place(tp);
    if (::testing::Test::HasFatalFailure()) return;
    const std::string sl_id = place(sl);
    // The link is written straight into both traders. Linking only one would make them diverge for
    // reasons unrelated to the pass.
    for (auto* account : {&fast_, &ref_})
      account->trader->associated_orders().emplace_back(ent::ClientOrderId(tp_id), ent::ClientOrderId(sl_id));
  }

  std::mt19937_64 rng_;
  // fast_ plays candles through update_now, ref_ through full_scan_update; orders and cancels
  // reach both by the same calls.
  Account fast_;
  Account ref_;
  std::vector<std::string> ids_;
  double last_btc_ = 100.0;
  double last_eth_ = 50.0;
  int n_btc_ = 0;
  int n_eth_ = 0;
};

TEST(LocalTraderBooks, RandomSessionsFillExactlyAsAPassOverEveryEntry) {
  std::size_t trades = 0;
  for (std::uint64_t seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Session session(seed);
    session.run(250);
    if (HasFatalFailure()) return;
    trades += session.trades();
  }
  // The sessions trade, or they would compare nothing.
  EXPECT_GT(trades, 24u * 50u);
}

}  // namespace
}  // namespace orvane::trader::local_trader
