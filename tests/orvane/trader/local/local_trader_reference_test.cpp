// Seeded random sessions on two pairs played through LocalTrader and through
// the plain reference account of reference_trader.hpp: candles (with gaps,
// with and without an open, with and without an end; BTC's also as
// three-minute candles over its minute ones), market, limit, stop-market and stop-limit orders,
// linked take-profit / stop-loss pairs (some attached to a limit entry),
// partial closes and cancels. After
// every step both must report the same answer, the same order events, the
// same positions, trades and balance, and the same waiting orders and stops.
// Half the sessions feed their candles in place through the pairs' feeds,
// as a backtest's playback does.

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <cmath>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "lx_core/runtime/block_on.hpp"
#include "orvane/rows/row_store.hpp"
#include "orvane/trader/orders/order_state.hpp"
#include "orvane/trader/orders/decimal.hpp"
#include "local_trader_fixture.hpp"
#include "orvane/trader/local/local_trader.hpp"
#include "reference_trader.hpp"

namespace orvane::trader::local_trader {
namespace {

namespace ent = lx_core::domain::exchanges::entities;
using ent::OrderSide;
using Kind = ent::OrderType::Kind;
using reference::ReferenceTrader;

constexpr std::int64_t kStart = 1'700'000'000'000;
constexpr std::int64_t kMinute = 60'000;
const ent::CurrencyPair kBtc{"BTC", "USDT"};
const ent::CurrencyPair kEth{"ETH", "USDT"};

std::string text(double v) { return lx_core::fmt::debug_string(v); }

template <class T>
std::string outcome(const lx_core::Res<T>& r) {
  return r ? std::string("ok") : r.error().to_string();
}
std::string outcome(const std::optional<std::string>& error) { return error ? *error : std::string("ok"); }

std::vector<std::string> texts(std::vector<ent::UnifiedOrderUpdate> events) {
  std::vector<std::string> out;
  for (auto& u : events) {
    u.exchange_order_id.clear();  // the reference keeps none
    out.push_back(ent::debug_string(u));
  }
  return out;
}

// How a session trades.
struct Profile {
  int most_actions = 3;     // orders and cancels after each candle, at most
  double near = 0.6;        // share of limits and stops placed within 3% of the close
  double big_candle = 0.0;  // share of candles spanning 25-35% either way
  bool markets_only = false;  // market orders (and cancels) only: nothing is left waiting
  bool three_minutes = true;  // BTC's three-minute candles besides its minute ones
  // Candles read in place through each pair's feed (as a backtest plays
  // them) instead of as maps by pair.
  bool feeds = false;
};

class Session {
 public:
  Session(std::uint64_t seed, double capital, Profile profile = {})
      : profile_(profile),
        capital_(capital),
        rng_(seed),
        trader_(testing_fixture::make_trader({kBtc, kEth}, kStart, capital)),
        reference_({kBtc, kEth}, kStart, capital, testing_fixture::kQuantityPrecision,
                   testing_fixture::kPricePrecision) {
    events_ = lx_core::runtime::block_on(trader_->subscribe_order_update(SignalSender{})).value();
  }

  void run(int steps) {
    for (int step = 0; step < steps; ++step) {
      const auto& pair = coin(0.5) ? kBtc : kEth;
      SCOPED_TRACE("step " + std::to_string(step));
      // Now and then an order before the pair's first candle.
      if (step == 0 && coin(0.5)) act(pair);
      play_candle(pair);
      if (::testing::Test::HasFatalFailure()) return;
      const int actions = static_cast<int>(uniform(0, profile_.most_actions + 1));
      for (int a = 0; a < actions && !::testing::Test::HasFatalFailure(); ++a) act(coin(0.5) ? kBtc : kEth);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

  std::size_t fills() const {
    return trader_->state().trades.at(kBtc).size() + trader_->state().trades.at(kEth).size();
  }
  std::size_t events() const { return events_seen_; }

 private:
  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
  bool coin(double p) { return std::bernoulli_distribution(p)(rng_); }
  double& last(const ent::CurrencyPair& pair) { return pair == kBtc ? last_btc_ : last_eth_; }
  int& count(const ent::CurrencyPair& pair) { return pair == kBtc ? n_btc_ : n_eth_; }
  // The price of the pair's moment (the close of its first candle closing
  // then) and when that moment is.
  std::pair<std::int64_t, double>& moment(const ent::CurrencyPair& pair) {
    return pair == kBtc ? moment_btc_ : moment_eth_;
  }

  // Prices orders were given on each pair, whole cents, so that later
  // orders, stops and candle ranges meet them exactly.
  double remember(const ent::CurrencyPair& pair, double price) {
    price = std::floor(price * 100.0) / 100.0;
    auto& list = recent_[pair];
    if (list.size() == 8) list.erase(list.begin());
    list.push_back(price);
    return price;
  }
  std::optional<double> recent(const ent::CurrencyPair& pair, double chance) {
    const auto& list = recent_[pair];
    if (list.empty() || !coin(chance)) return std::nullopt;
    return list[static_cast<std::size_t>(uniform(0, static_cast<double>(list.size())))];
  }

  // The trader's waiting orders and stops in the reference's words.
  std::vector<std::string> resting(const ent::CurrencyPair& pair) const {
    std::vector<std::string> out;
    for (const auto& [id, s] : trader_->order_pools().at(pair)) {
      const auto& r = strategy::associated_order_param(s);
      double filled = 0.0;
      std::visit(
          [&](const auto& v) {
            if constexpr (requires { v.trades; })
              for (const auto& t : v.trades) filled = decimal::sub(filled, -t.quantity).value_or(filled + t.quantity);
          },
          s);
      out.push_back(id + " " + lx_core::fmt::debug_string(r.order_type) + " " + lx_core::fmt::debug_string(r.side) +
                    " " + text(r.quantity) + " @" + text(r.price) + (r.reduce_only ? " reduce-only" : "") +
                    (strategy::is_open(s) ? " opening" : " closing") + " since " +
                    std::to_string(strategy::created_at(s).time_since_epoch().count()) + " filled " + text(filled));
    }
    return out;
  }
  std::vector<std::string> stops(const ent::CurrencyPair& pair) const {
    std::vector<std::string> out;
    for (const auto& [key, list] : trader_->stop_orders().at(pair)) {
      std::string line = text(key.entry_price) + "/" + text(key.trigger_price) +
                         (key.direction ? " " + lx_core::fmt::debug_string(*key.direction) : std::string()) + ":";
      for (const auto& [id, request] : list) line += " " + id.str();
      out.push_back(line);
    }
    return out;
  }

  // One operation's answers and events, then the whole account.
  void compare(const std::string& what, const std::string& got, const std::string& expected) {
    ASSERT_EQ(got, expected) << what;
    std::vector<ent::UnifiedOrderUpdate> sent;
    while (true) {
      auto r = events_.try_recv();
      if (!r) break;
      sent.push_back(std::move(r).value());
    }
    events_seen_ += sent.size();
    ASSERT_EQ(texts(std::move(sent)), texts(reference_.take_events())) << what;
    const auto& st = trader_->state();
    ASSERT_EQ(text(st.available_balances.back().value), text(reference_.balance())) << what << ": balance";
    // The wallet is the capital plus what the trades so far realised, and
    // equity the wallet plus the open positions marked at their last close.
    double realised = 0.0;
    double unrealised = 0.0;
    for (const auto& pair : {kBtc, kEth}) {
      double held = 0.0;
      double entry = 0.0;
      for (const Trade& t : st.trades.at(pair)) {
        double q = t.quantity;
        const double sign = t.side == OrderSide::Buy ? 1.0 : -1.0;
        if (held * sign < 0.0) {
          const double closing = std::min(q, std::fabs(held));
          realised += closing * (t.entry_price - entry) * (held > 0.0 ? 1.0 : -1.0);
          held += sign * closing;
          q -= closing;
          if (std::fabs(held) < 1e-9) held = entry = 0.0;
        }
        if (q > 1e-9) {
          entry = (entry * std::fabs(held) + t.entry_price * q) / (std::fabs(held) + q);
          held += sign * q;
        }
      }
      if (held != 0.0) unrealised += held * (moment(pair).second - entry);
    }
    const auto balance =
        lx_core::runtime::block_on(trader_->get_balance_data(ent::Exchange::BybitLinear, kBtc)).value();
    const double tolerance = 1e-7 * std::max(1.0, capital_);
    ASSERT_NEAR(balance.wallet_balance, capital_ + realised, tolerance) << what << ": wallet";
    ASSERT_NEAR(balance.equity.value_or(0.0), balance.wallet_balance + unrealised, tolerance) << what << ": equity";
    for (const auto& pair : {kBtc, kEth}) {
      ASSERT_EQ(lx_core::fmt::debug_string(st.position.at(pair)), lx_core::fmt::debug_string(reference_.position(pair)))
          << what << ": position of " << pair;
      ASSERT_EQ(lx_core::fmt::debug_string(st.trades.at(pair)), lx_core::fmt::debug_string(reference_.trades(pair)))
          << what << ": trades of " << pair;
      ASSERT_EQ(resting(pair), reference_.resting(pair)) << what << ": orders of " << pair;
      ASSERT_EQ(stops(pair), reference_.stops(pair)) << what << ": stops of " << pair;
    }
  }

  void play_candle(const ent::CurrencyPair& pair) {
    double& close = last(pair);
    const double open = coin(0.2) ? close * uniform(0.95, 1.05) : close;  // sometimes a gap
    const double next = std::max(1.0, open * uniform(0.98, 1.02));
    double low = std::min(open, next) * uniform(0.985, 1.0);
    double high = std::max(open, next) * uniform(1.0, 1.015);
    if (coin(profile_.big_candle)) {
      // A crash or a spike through many waiting orders at once.
      (coin(0.5) ? low : high) = open * (coin(0.5) ? uniform(0.65, 0.75) : uniform(1.25, 1.35));
      low = std::min(low, std::min(open, next));
      high = std::max(high, std::max(open, next));
    }
    // Now and then a range ending exactly on a price an order waits at.
    if (const auto at = recent(pair, 0.3)) {
      if (*at <= std::min(open, next) && *at > low * 0.97) low = *at;
      else if (*at >= std::max(open, next) && *at < high * 1.03) high = *at;
    }
    close = next;
    reference::Candle c{kStart + ++count(pair) * kMinute, low, high, next, std::nullopt, std::nullopt};
    if (coin(0.7)) c.open = open;
    // Most candles say when they close; the others close at their start.
    if (coin(0.8)) c.end = c.start + kMinute;
    feed(pair, c);
    if (::testing::Test::HasFatalFailure() || pair != kBtc || !profile_.three_minutes) return;
    // BTC also plays three-minute candles, made of its last three minute
    // candles and played at the close of the third: the orders placed within
    // them meet none of their range.
    if (!c.end) {
      three_.clear();
      return;
    }
    three_.push_back(c);
    if (three_.size() < 3) return;
    reference::Candle three{three_[0].start, three_[0].low, three_[0].high, c.close, three_[0].open, c.end};
    for (const auto& m : three_) {
      three.low = std::min(three.low, m.low);
      three.high = std::max(three.high, m.high);
    }
    three_.clear();
    feed(pair, three);
  }

  void feed(const ent::CurrencyPair& pair, const reference::Candle& c) {
    CandleData data{{"start_time", std::to_string(c.start)},
                    {"high", text(c.high)},
                    {"low", text(c.low)},
                    {"close", text(c.close)},
                    {"volume", "10"}};
    if (c.open) data["open"] = text(*c.open);
    if (c.end) data["end_time"] = std::to_string(*c.end);
    const std::int64_t closes = c.end.value_or(c.start);
    if (moment(pair).first != closes) moment(pair) = {closes, c.close};
    const auto got = profile_.feeds ? feed_in_place(pair, data) : trader_->update_now(ent::Exchange::BybitLinear, data, pair);
    const auto expected = reference_.candle(pair, c);
    compare("candle " + std::to_string(c.start) + " of " + pair.to_string(), outcome(got), outcome(expected));
  }

  lx_core::Res<lx_core::Unit> feed_in_place(const ent::CurrencyPair& pair, const CandleData& data) {
    auto feed = trader_->feed_of(ent::Exchange::BybitLinear, pair);
    if (!feed) return lx_core::err(std::move(feed).error());
    return trader_->update_feed(**feed, rows_.view(rows_.add(data)));
  }

  void act(const ent::CurrencyPair& pair) {
    const double price = last(pair);
    const double roll = uniform(0, 1);
    if (roll < 0.12) {
      // A known id (waiting, ended or on the other pair) or an unknown one.
      const std::string id = !ids_.empty() && coin(0.9)
                                 ? ids_[static_cast<std::size_t>(uniform(0, static_cast<double>(ids_.size())))]
                                 : "unknown";
      ent::CancelOrderRequest c;
      c.currency_pair = pair;
      c.order_id = ent::ClientOrderId(id);
      const auto got = trader_->cancel_order_now(c);
      const auto expected = reference_.cancel(pair, id);
      compare("cancel " + id + " on " + pair.to_string(), outcome(got), outcome(expected));
      return;
    }
    if (roll < 0.27 && !profile_.markets_only) {
      if (coin(0.35)) limit_entry_with_legs(pair, price);
      else take_profit_and_stop_loss(pair, price);
      return;
    }
    ent::OrderRequest o;
    o.currency_pair = pair;
    o.side = coin(0.5) ? OrderSide::Buy : OrderSide::Sell;
    o.quantity = uniform(0.05, 3.0);
    o.reduce_only = coin(0.2);
    const double held = trader_->state().position.at(pair).quantity;
    if (roll < 0.35 && held != 0.0) {
      // Part or all of the position (or more), back.
      o.side = held > 0.0 ? OrderSide::Sell : OrderSide::Buy;
      o.quantity = std::fabs(held) * (coin(0.3) ? 1.0 : uniform(0.2, 1.3));
    }
    const double kind = uniform(0, 1);
    // Near the market and far from it.
    const double away = coin(profile_.near) ? uniform(0.0, 0.03) : uniform(0.1, 0.4);
    if (kind < 0.3 || profile_.markets_only) {
      o.order_type = Kind::Market;
    } else if (kind < 0.7) {
      o.order_type = Kind::Limit;
      const bool through = coin(0.1);  // priced through the market
      o.price = (o.side == OrderSide::Buy) != through ? price * (1 - away) : price * (1 + away);
      o.price = remember(pair, recent(pair, 0.2).value_or(o.price));
    } else {
      const bool up = coin(0.5);
      const double fresh = coin(0.05) ? price : (up ? price * (1 + away) : price * (1 - away));
      const double trigger = remember(pair, recent(pair, 0.2).value_or(fresh));
      const auto dir = up ? ent::Direction::Up : ent::Direction::Down;
      o.order_type = kind < 0.85 ? ent::OrderType::stop_market(dir, trigger) : ent::OrderType::stop_limit(dir, trigger);
      // Now and then one that names no direction: it fires towards its trigger.
      if (coin(0.15)) o.order_type = ent::OrderType(o.order_type.kind());
      o.price = price * uniform(0.97, 1.03);
      o.extra_params = ent::ParamMap{{"stop_price", text(trigger)}};
    }
    place(o);
  }

  std::string place(ent::OrderRequest o) {
    // Ids in an order unrelated to placement, as fills of one candle follow them.
    // Now and then the id of an earlier order, waiting or ended.
    std::string id;
    if (!ids_.empty() && coin(0.04)) {
      id = ids_[static_cast<std::size_t>(uniform(0, static_cast<double>(ids_.size())))];
    } else {
      id = std::string(1, static_cast<char>('a' + ids_.size() % 26)) + std::to_string(ids_.size());
      ids_.push_back(id);
    }
    o.client_order_id = ent::ClientOrderId(id);
    const auto got = trader_->place_order_now(o);
    const auto expected = reference_.place(o);
    placed_ = got.has_value();
    compare("place " + id + " " + lx_core::fmt::debug_string(o), outcome(got), outcome(expected));
    return id;
  }

  // A reduce-only take-profit limit and stop-loss stop against the position
  // (or a flat one), linked.
  void take_profit_and_stop_loss(const ent::CurrencyPair& pair, double price) {
    const double held = trader_->state().position.at(pair).quantity;
    const bool long_ = held != 0.0 ? held > 0.0 : coin(0.5);
    const double quantity = held != 0.0 && coin(0.8) ? std::fabs(held) : uniform(0.05, 2.0);
    const auto [tp, sl] = legs(pair, long_, price, quantity);
    const std::string tp_id = place(tp);
    if (::testing::Test::HasFatalFailure()) return;
    const std::string sl_id = place(sl);
    trader_->associated_orders().emplace_back(ent::ClientOrderId(tp_id), ent::ClientOrderId(sl_id));
    reference_.link(tp_id, sl_id);
  }

  // A limit entry (near the market, now and then through it) with the
  // take-profit and stop-loss open() attaches to it, linked.
  void limit_entry_with_legs(const ent::CurrencyPair& pair, double price) {
    const bool long_ = coin(0.5);
    ent::OrderRequest entry;
    entry.currency_pair = pair;
    entry.side = long_ ? OrderSide::Buy : OrderSide::Sell;
    entry.quantity = uniform(0.05, 2.0);
    entry.order_type = Kind::Limit;
    const bool through = coin(0.15);
    entry.price = remember(pair, long_ != through ? price * uniform(0.97, 0.999) : price * uniform(1.001, 1.03));
    const std::string entry_id = place(entry);
    if (::testing::Test::HasFatalFailure() || !placed_) return;
    const auto [tp, sl] = legs(pair, long_, entry.price, entry.quantity);
    // Placed before the entry fills, with no position to reduce yet.
    LocalTrader::LegsScope placing_legs(trader_.get());
    reference_.placing_legs(true);
    struct Done {
      ReferenceTrader& r;
      ~Done() { r.placing_legs(false); }
    } done{reference_};
    std::optional<std::string> tp_id = place(tp);
    if (::testing::Test::HasFatalFailure()) return;
    if (!placed_) tp_id.reset();
    std::optional<std::string> sl_id;
    if (tp_id) {
      sl_id = place(sl);
      if (::testing::Test::HasFatalFailure()) return;
      if (!placed_) sl_id.reset();
    }
    if (tp_id && sl_id) {
      trader_->associated_orders().emplace_back(ent::ClientOrderId(*tp_id), ent::ClientOrderId(*sl_id));
      reference_.link(*tp_id, *sl_id);
    }
    const auto got = trader_->attach_legs(pair, entry_id, tp_id, sl_id);
    reference_.attach(pair, entry_id, tp_id, sl_id);
    compare("attach to " + entry_id, outcome(got), "ok");
  }

  // The take-profit and stop-loss of a position on `long_`'s side around
  // `price`.
  std::pair<ent::OrderRequest, ent::OrderRequest> legs(const ent::CurrencyPair& pair, bool long_, double price,
                                                       double quantity) {
    ent::OrderRequest tp;
    tp.currency_pair = pair;
    tp.side = long_ ? OrderSide::Sell : OrderSide::Buy;
    tp.quantity = quantity;
    tp.reduce_only = true;
    tp.order_type = Kind::Limit;
    tp.price = remember(pair, long_ ? price * uniform(1.001, 1.03) : price * uniform(0.97, 0.999));
    ent::OrderRequest sl = tp;
    const double trigger = remember(pair, long_ ? price * uniform(0.97, 0.999) : price * uniform(1.001, 1.03));
    sl.order_type = ent::OrderType::stop_market(long_ ? ent::Direction::Down : ent::Direction::Up, trigger);
    if (coin(0.2)) {
      sl.order_type = ent::OrderType::stop_limit(long_ ? ent::Direction::Down : ent::Direction::Up, trigger);
      sl.price = long_ ? trigger * 0.995 : trigger * 1.005;
    } else {
      sl.price = 0.0;
    }
    sl.extra_params = ent::ParamMap{{"stop_price", text(trigger)}};
    return {tp, sl};
  }

  Profile profile_;
  double capital_;
  std::mt19937_64 rng_;
  rows::RowStore rows_;
  std::unique_ptr<LocalTrader> trader_;
  OrderUpdateReceiver events_;
  ReferenceTrader reference_;
  std::vector<std::string> ids_;
  std::map<ent::CurrencyPair, std::vector<double>> recent_;
  double last_btc_ = 100.0;
  double last_eth_ = 50.0;
  int n_btc_ = 0;
  std::pair<std::int64_t, double> moment_btc_{std::numeric_limits<std::int64_t>::min(), 0.0};
  std::pair<std::int64_t, double> moment_eth_{std::numeric_limits<std::int64_t>::min(), 0.0};
  std::vector<reference::Candle> three_;  // BTC's minute candles since its last three-minute one
  int n_eth_ = 0;
  std::size_t events_seen_ = 0;
  bool placed_ = false;  // whether the last placement succeeded
};

TEST(LocalTraderReference, RandomSessionsMatchTheReferenceAccount) {
  std::size_t fills = 0;
  std::size_t events = 0;
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    // Small accounts run out of money: refused orders, balances below zero.
    const double capital = seed % 3 == 0 ? 600.0 : (seed % 3 == 1 ? 3'000.0 : 50'000.0);
    SCOPED_TRACE("seed " + std::to_string(seed));
    // Every other session's candles come through the pairs' feeds.
    Session session(seed, capital, Profile{.feeds = seed % 2 == 0});
    session.run(300);
    if (HasFatalFailure()) return;
    fills += session.fills();
    events += session.events();
  }
  // The sessions trade, or they would compare nothing.
  EXPECT_GT(fills, 40u * 50u);
  EXPECT_GT(events, 40u * 200u);
}

// Market orders alone: each fills as it is placed on a pair where nothing
// waits, through flips, reduce-only orders with nothing to reduce, orders
// the balance cannot pay and cancels of filled orders.
TEST(LocalTraderReference, MarketOrdersOnPairsWithNothingWaiting) {
  std::size_t fills = 0;
  for (std::uint64_t seed = 200; seed < 212; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const double capital = seed % 2 == 0 ? 400.0 : 20'000.0;
    Session session(seed, capital, Profile{.most_actions = 3, .markets_only = true, .feeds = seed % 2 == 1});
    session.run(300);
    if (HasFatalFailure()) return;
    fills += session.fills();
  }
  EXPECT_GT(fills, 12u * 100u);
}

// Hundreds of orders far from the market, and candles that sweep through
// many of them together: the fills of one candle in their order.
TEST(LocalTraderReference, CandlesReachingManyWaitingOrdersAtOnce) {
  std::size_t fills = 0;
  for (std::uint64_t seed = 100; seed < 106; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Session session(seed, 200'000.0,
                    Profile{.most_actions = 8, .near = 0.1, .big_candle = 0.03, .feeds = seed % 2 == 1});
    session.run(250);
    if (HasFatalFailure()) return;
    fills += session.fills();
  }
  EXPECT_GT(fills, 6u * 100u);
}

}  // namespace
}  // namespace orvane::trader::local_trader
