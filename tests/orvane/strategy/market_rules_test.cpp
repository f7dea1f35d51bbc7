// What a market takes, on the two roads an order can travel: a live run
// (the live engine over an exchange trader that holds each market's symbol
// information but no keys, so an order that passes every check fails only
// for want of credentials) and a backtest (the backtest engine over a local
// trader fed by every market's candles). Each order is refused by both with
// the same text, or by neither.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lx_core/runtime/block_on.hpp"
#include "orvane/strategy/backtest_strategy.hpp"
#include "orvane/strategy/live_strategy.hpp"
#include "orvane/trader/exchange/exchange_trader.hpp"
#include "orvane/trader/local/local_trader.hpp"
#include "orvane/trader/orders/mod.hpp"
#include "orvane/strategy/live_engine.hpp"

namespace orvane::strategy {
namespace {

namespace ent = lx_core::domain::exchanges::entities;
using ent::Direction;
using ent::Exchange;
using ent::OrderSide;
using lx_core::runtime::block_on;

const ent::CurrencyPair kBtc{"BTC", "USDT"};
constexpr std::int64_t kStart = 1'700'000'000'000;  // ms

// Every market a backtest can fill orders on, with its candle source.
const std::pair<Exchange, const char*> kMarkets[] = {
    {Exchange::BybitLinear, "bybit"},   {Exchange::BinanceLinear, "binance"}, {Exchange::OkxLinear, "okx"},
    {Exchange::ZoomexLinear, "zoomex"}, {Exchange::BitgetLinear, "bitget"},
};

// One set of precisions for both engines: 3 quantity decimals and 2 price decimals. The rounding
// cases below quote these two numbers in their refusal texts, so a change here changes what those
// cases expect. The exchange is left unset, for the caller to fill in where it matters.
ent::UnifiedSymbolInfo btc_info() {
  ent::UnifiedSymbolInfo info;
  info.symbol = kBtc;
  info.quantity_precision = 3;
  info.price_precision = 2;
  return info;
}

std::vector<std::string> candle_topics() {
  std::vector<std::string> out;
  // The topic ends in the candle source, not the market's own name: the BybitLinear entry gives
  // "candles-1m-BTC/USDT-bybit".
  for (const auto& [market, source] : kMarkets) out.push_back(std::string("candles-1m-BTC/USDT-") + source);
  return out;
}

std::unique_ptr<LiveStrategy> live_engine() {
  auto engine = test_engines::live_engine_without_keys(candle_topics());
  // Each market's symbol information and a last close of 100.
  auto live = engine->trader_mut().live_state();
  // The guard is held until the function returns, so all five markets are filled in under one
  // write lock.
  auto g = block_on(live->write());
  for (const auto& [market, source] : kMarkets) {
    auto state = trader::blank_trader_state({kBtc});
    state.symbol_info = std::make_shared<const trader::SymbolInfoMap>(trader::SymbolInfoMap{{kBtc, btc_info()}});
    // The same number as the close of the candle fed to the backtest, so both engines judge an
    // order against a price of 100.
    state.market[kBtc].last_price = 100.0;
    (*g)[market] = std::move(state);
  }
  return engine;
}

std::unique_ptr<BacktestStrategy> backtest_engine() {
  trader::local_trader::LocalTraderParams tp;
  tp.candle_topics = candle_topics();
  // The candles fed below carry this same instant as their start_time.
  tp.start_date = lx_core::utils::time::UtcDateTime(std::chrono::milliseconds(kStart));
  tp.initial_capital = 1e9;  // no order is refused for its cost
  auto local = trader::local_trader::LocalTrader::create(tp);
  EXPECT_TRUE(local) << local.error().to_string();
  BacktestStrategyParams params;
  params.candle_topics = tp.candle_topics;
  params.initial_capital = tp.initial_capital;
  params.api_key = "data-key";
  params.api_secret = "data-secret";
  auto built = block_on(BacktestStrategyBuilder().params(params).trader(std::move(local).value()).build());
  EXPECT_TRUE(built) << built.error().to_string();
  auto engine = std::move(built).value();
  ent::UnifiedSymbolInfo info = btc_info();
  info.exchange = Exchange::BybitLinear;
  // The argument is a JSON array of [symbol, info] pairs, here a single pair. It names BybitLinear
  // alone, yet the cases expect its 3 and 2 decimals on every market.
  EXPECT_TRUE(engine->initialize_symbol_info("[[\"BTC/USDT\"," + ent::to_json(info) + "]]"));
  for (const auto& [market, source] : kMarkets) {
    // Built anew for each market because update() takes the row by move. With a low of 99, the
    // limit of 95 and the stop of 90 used by the cases lie below the candle's whole range.
    DataRow row{{"start_time", std::to_string(kStart)}, {"open", "100"},  {"high", "101"},
                {"low", "99"},                          {"close", "100"}, {"volume", "10"}};
    auto fed = block_on(engine->update(std::move(row), market, kBtc));
    EXPECT_TRUE(fed) << fed.error().to_string();
  }
  return engine;
}

// An order the live run would send fails for want of keys, after every check.
bool sent_live(const std::string& error) { return error.find("no api credentials") != std::string::npos; }

// Puts each case to both engines on each market: 12 cases on 5 markets, 60 pairs of calls. The
// expected text is written once per market and compared with both errors, so the two engines
// cannot drift apart in wording unnoticed.
TEST(MarketRules, ABacktestRefusesWhatTheLiveRunRefusesBeforeSendingInTheSameWords) {
  auto live = live_engine();
  // Both engines are shared by all the cases, so orders the backtest accepts pile up in it. At 1
  // BTC near a price of 100, even 60 of them come to about 6,000, far under the capital of 1e9.
  auto backtest = backtest_engine();
  using Call = std::function<lx_core::Res<OrderResponse>(StatefulStrategy&, Exchange)>;
  // Makes a call out of an edit to a valid market buy of 1 BTC. The edit is captured by value,
  // since the returned call outlives this one, and the parameters are built afresh each time, so
  // nothing an edit sets carries over to the next market or engine.
  const auto order = [](std::function<void(OrderParams&)> edit) -> Call {
    return [edit](StatefulStrategy& engine, Exchange market) {
      OrderParams p;
      p.side = OrderSide::Buy;
      p.quantity = 1.0;
      p.symbol = kBtc;
      p.exchange = market;
      edit(p);
      return block_on(engine.order(std::move(p)));
    };
  };
  // The same for open(), whose arguments can also carry a take-profit and a stop-loss.
  const auto open = [](std::function<void(OpenArgs&)> edit) -> Call {
    return [edit](StatefulStrategy& engine, Exchange market) {
      OpenArgs a;
      a.side = OrderSide::Buy;
      a.quantity = 1.0;
      a.symbol = kBtc;
      a.exchange = market;
      edit(a);
      return block_on(engine.open(std::move(a)));
    };
  };
  // Starts with " orders:" so that it can follow either "takes no stop" or "takes no take-profit".
  const std::string binance_why =
      " orders: Binance USD-M takes them only through its algo-order endpoint (/fapi/v1/algoOrder), which this "
      "engine does not have";
  // Read by index: stops_refused maps a market to its entry, and the open cases use entry 0
  // directly for a stop-loss on Binance.
  const std::string stop_refusals[] = {
      "BinanceLinear takes no stop" + binance_why,
      "OkxLinear takes no stop orders: OKX takes trigger orders only through its algo-order endpoint "
      "(/api/v5/trade/order-algo), which this engine does not have",
      "BitgetLinear takes no stop orders: Bitget takes trigger orders only through its plan-order endpoint "
      "(/api/v2/mix/order/place-plan-order), which this engine does not have",
  };
  // The empty string, given for Bybit and Zoomex, means the stop is taken.
  const auto stops_refused = [&](Exchange m) -> std::string {
    if (m == Exchange::BinanceLinear) return stop_refusals[0];
    if (m == Exchange::OkxLinear) return stop_refusals[1];
    if (m == Exchange::BitgetLinear) return stop_refusals[2];
    return "";
  };
  const auto name = [](Exchange m) { return std::string(ent::to_string(m)); };
  struct Case {
    const char* what;
    Call call;
    // The refusal on each market; empty: the order is taken.
    std::function<std::string(Exchange)> refusal;
  };
  // A stop-loss attached to an open is refused on Binance alone, while a stop order of its own is
  // refused on OKX and Bitget too. When an open has both legs, Binance's refusal names the stop,
  // not the take-profit.
  const std::vector<Case> cases = {
      {"market", order([](auto&) {}), [](Exchange) { return ""; }},
      {"limit", order([](auto& p) { p.limit = 95.0; }), [](Exchange) { return ""; }},
      {"stop-market", order([](auto& p) { p.side = OrderSide::Sell, p.stop = StopParams{90.0, Direction::Down}; }),
       stops_refused},
      {"stop-limit",
       order([](auto& p) { p.side = OrderSide::Sell, p.limit = 89.0, p.stop = StopParams{90.0, Direction::Down}; }),
       stops_refused},
      {"open with a take-profit", open([](auto& a) { a.take_profit = 110.0; }),
       [&](Exchange m) { return m == Exchange::BinanceLinear ? "BinanceLinear takes no take-profit" + binance_why : ""; }},
      {"open with a stop-loss", open([](auto& a) { a.stop_loss = 90.0; }),
       [&](Exchange m) { return m == Exchange::BinanceLinear ? stop_refusals[0] : ""; }},
      {"limit open with both", open([](auto& a) { a.limit = 95.0, a.take_profit = 110.0, a.stop_loss = 90.0; }),
       [&](Exchange m) { return m == Exchange::BinanceLinear ? stop_refusals[0] : ""; }},
      {"open without legs", open([](auto&) {}), [](Exchange) { return ""; }},
      {"a quantity below the step", order([](auto& p) { p.quantity = 0.0004; }),
       [&](Exchange m) {
         // 0.0004 is 0.4 of the 0.001 step, so no whole step is left.
         return "The quantity is invalid: 0.0004 BTC/USDT on " + name(m) + " rounds to 0 at the market's 3 decimals";
       }},
      {"a limit that rounds to 0", order([](auto& p) { p.limit = 0.004; }),
       [&](Exchange m) {
         // 0.004 is 0.4 of the 0.01 price step.
         return "The price is invalid for BTC/USDT on " + name(m) +
                ": the limit price 0.004 rounds to 0 at the market's 2 price decimals";
       }},
      // A short's take-profit is a buy limit: it rounds down.
      {"a take-profit that rounds to 0",
       open([](auto& a) { a.side = OrderSide::Sell, a.limit = 105.0, a.take_profit = 0.001; }),
       [&](Exchange m) {
         // On Binance the kind of order is refused before its price is looked at, so the rounding
         // text is expected on the other four only.
         return m == Exchange::BinanceLinear ? "BinanceLinear takes no take-profit" + binance_why
                                             : "The price is invalid for BTC/USDT on " + name(m) +
                                                   ": the take-profit 0.001 rounds to 0 at the market's 2 price "
                                                   "decimals";
       }},
      {"a client order id the market does not take", order([](auto& p) { p.client_order_id = "my id"; }),
       [&](Exchange m) {
         // "my id" is 5 characters long, within every length limit here; the space is what each
         // rule excludes.
         const std::map<Exchange, std::string> rules = {
             {Exchange::BybitLinear, "1 to 36 characters of 0-9, A-Z, a-z, - and _"},
             {Exchange::ZoomexLinear, "1 to 36 characters of 0-9, A-Z, a-z, - and _"},
             {Exchange::BinanceLinear, "1 to 36 characters of 0-9, A-Z, a-z, ., :, /, _ and -"},
             {Exchange::OkxLinear, "1 to 32 characters of 0-9, A-Z and a-z"},
             {Exchange::BitgetLinear, "1 to 50 characters of 0-9, A-Z, a-z, - and _"},
         };
         // at() throws for a market without a rule, so a market added to kMarkets needs an entry
         // in the map as well.
         return "The client order id \"my id\" cannot be sent to " + name(m) + ": it must be " + rules.at(m);
       }},
  };
  for (const auto& c : cases) {
    for (const auto& [market, source] : kMarkets) {
      SCOPED_TRACE(std::string(c.what) + " on " + name(market));
      const std::string expected = c.refusal(market);
      auto on_live = c.call(*live, market);
      // Also guards the error() call below, which needs a failed result.
      ASSERT_FALSE(on_live);  // no keys: nothing is ever sent
      const std::string live_error = on_live.error().to_string();
      auto on_backtest = c.call(*backtest, market);
      if (expected.empty()) {
        // The missing credentials must be the reason: any other error means that a check refused
        // an order the case expects to be taken.
        EXPECT_TRUE(sent_live(live_error)) << live_error;
        EXPECT_TRUE(on_backtest) << on_backtest.error().to_string();
      } else {
        EXPECT_EQ(live_error, expected);
        ASSERT_FALSE(on_backtest);
        EXPECT_EQ(on_backtest.error().to_string(), expected);
      }
    }
  }
}

}  // namespace
}  // namespace orvane::strategy
