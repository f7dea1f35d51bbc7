// Strategy requests: their text forms, and how each one is served by an
// engine and answered under its own id.

#include "orvane/strategy/request.hpp"

#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "lx_core/runtime/block_on.hpp"
#include "orvane/strategy/backtest_strategy.hpp"
#include "orvane/strategy/common.hpp"
#include "orvane/trader/local/local_trader.hpp"

namespace orvane::strategy {
namespace {

namespace ent = lx_core::domain::exchanges::entities;
using ent::Exchange;
using ent::OrderSide;
using lx_core::runtime::block_on;

const ent::CurrencyPair kBtc{"BTC", "USDT"};
// The id is a constant instead of a fresh one so that the expected texts below can spell it out in
// full.
const Uuid kId = boost::uuids::string_generator()("67e55044-10b1-426f-9247-bb680e5fe0c8");
constexpr const char* kPairText = "CurrencyPair { base: \"BTC\", quote: \"USDT\" }";

// Whole strings are compared, so a renamed, added or reordered field breaks these expectations.
// Fields the test leaves unset, such as the side, the exchange and the time in force, show the
// struct's defaults, which are thereby checked too.
TEST(StrategyRequestText, FieldsInDeclaredOrderWithTheIdFirst) {
  request::Open open;
  open.id = kId;
  open.quantity = 1.0;
  open.take_profit = 110.0;
  open.symbol = kBtc;
  open.client_order_id = "abc";
  EXPECT_EQ(debug_string(StrategyRequest(open)),
            std::string("Open { id: 67e55044-10b1-426f-9247-bb680e5fe0c8, side: Buy, quantity: 1.0, limit: None, "
                        "take_profit: Some(110.0), stop_loss: None, symbol: ") +
                kPairText +
                ", exchange: BybitLinear, client_order_id: Some(\"abc\"), time_in_force: GTC, "
                "is_hedge_mode: false, is_post_only: false }");

  // The update's values are strings, so 1.5 appears in quotes here, while the numeric fields above
  // print bare.
  EXPECT_EQ(debug_string(StrategyRequest(request::Update{kId, {{"close", "1.5"}}, Exchange::OkxLinear, kBtc})),
            std::string("Update { id: 67e55044-10b1-426f-9247-bb680e5fe0c8, update: {\"close\": \"1.5\"}, "
                        "exchange: OkxLinear, symbol: ") +
                kPairText + " }");
  EXPECT_EQ(debug_string(StrategyRequest(request::Shutdown{kId})),
            "Shutdown { id: 67e55044-10b1-426f-9247-bb680e5fe0c8 }");
}

TEST(StrategyRequestText, OrderParamsShowTheStopAsSomeOrNone) {
  OrderParams p;
  p.side = OrderSide::Sell;
  p.quantity = 2.0;
  p.limit = 95.0;
  p.symbol = kBtc;
  // Everything after the stop is the same in both expectations, so sharing it leaves the stop's
  // text as their only difference.
  const std::string tail = ", time_in_force: GTC, reduce: false, symbol: " + std::string(kPairText) +
                           ", exchange: BybitLinear, client_order_id: None, is_post_only: false, "
                           "is_hedge_mode: false, market_price: None }";
  EXPECT_EQ(lx_core::fmt::debug_string(p),
            "OrderParams { side: Sell, quantity: 2.0, limit: Some(95.0), stop: None" + tail);
  p.stop = StopParams{100.0, ent::Direction::Down};
  EXPECT_EQ(lx_core::fmt::debug_string(p),
            "OrderParams { side: Sell, quantity: 2.0, limit: Some(95.0), stop: Some(StopParams { trigger_price: "
            "100.0, trigger_direction: Down })" +
                tail);
  // rfind with position 0 can match only at the start, which makes this a prefix check; the
  // parameters' own text was compared in full above.
  EXPECT_EQ(debug_string(StrategyRequest(request::Order{kId, p})).rfind("Order { id: 67e55044-", 0), 0u);
}

TEST(PriceText, ShortestPlainDecimal) {
  // Unlike the debug text, which writes 1.0, a whole number has no decimal part here: 100.0 gives
  // "100". The cases 1e21 and 0.0000001 are sizes at which shortest formatting usually switches to
  // an exponent, so they check that plain digits are kept.
  const std::pair<double, const char*> cases[] = {
      {100.0, "100"},        {0.1, "0.1"}, {101.5, "101.5"}, {0.0000001, "0.0000001"}, {-2.5, "-2.5"},
      {1e21, "1000000000000000000000"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(common::price_text(v), text);
}

// --- serving requests -----------------------------------------------------------

class ServeRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trader::local_trader::LocalTraderParams tp;
    tp.candle_topics = {"candles-1m-BTC/USDT-bybit"};
    // The same instant as the "start_time" text 1700000000000 that the updates in the tests below
    // carry.
    tp.start_date = lx_core::utils::time::UtcDateTime(std::chrono::milliseconds(1'700'000'000'000));
    tp.initial_capital = 1000.0;
    BacktestStrategyParams params;
    params.candle_topics = tp.candle_topics;
    auto built = block_on(BacktestStrategyBuilder()
                              .params(params)
                              .trader(trader::local_trader::LocalTrader::create(tp).value())
                              .build());
    // A fatal failure in SetUp makes gtest skip the test body, so no test dereferences an engine
    // that was not built.
    ASSERT_TRUE(built);
    engine = std::move(built).value();
  }

  // Runs the coroutine to its end on the calling thread. An empty result means that the request
  // has no answer, as for Shutdown.
  std::optional<StrategyResponse> serve(StrategyRequest r) {
    auto out = block_on(serve_request(*engine, std::move(r)));
    return out;
  }

  Uuid fresh() { return new_request_id(); }

  std::unique_ptr<StatefulStrategy> engine;
};

// The caller must have a response: dereferencing an empty optional is undefined, while a reply of
// another type makes std::get throw. The reference points into the argument, so pass a named
// variable that outlives it, not a temporary.
template <class ReplyT>
const ReplyT& as(const std::optional<StrategyResponse>& r) {
  return std::get<ReplyT>(*r);
}

TEST_F(ServeRequestTest, EveryRequestIsAnsweredByItsOwnVariantUnderItsId) {
  ent::UnifiedSymbolInfo info;
  info.symbol = kBtc;
  info.quantity_precision = 3;
  info.price_precision = 2;
  // The payload is a JSON array of pairs, each a pair's text followed by its information:
  // [["BTC/USDT", info]].
  const std::string symbol_info = "[[\"BTC/USDT\"," + ent::to_json(info) + "]]";
  request::Open open{.id = fresh(), .side = OrderSide::Buy, .quantity = 1.0, .symbol = kBtc};
  OrderParams market;
  market.quantity = 1.0;
  market.symbol = kBtc;

  struct Case {
    StrategyRequest request;
    // The numbers follow the order of the response variant's alternatives, so inserting one there
    // shifts every index after it.
    std::size_t reply;  // variant index of the answer
    bool ok;
  };
  // One engine serves the cases from top to bottom and keeps its state, so the order matters: the
  // symbol information and a close of 100 go in before the orders and the price query. A false ok
  // still expects an answer, one whose outcome holds an error.
  const std::vector<Case> cases = {
      {request::InitializeSymbolInfo{fresh(), symbol_info}, 13, true},
      {request::Update{fresh(), {{"start_time", "1700000000000"}, {"close", "100"}}, Exchange::BybitLinear, kBtc},
       0, true},
      {open, 2, true},
      {request::Order{fresh(), market}, 3, true},
      {request::Cancel{fresh(), "missing", Exchange::BybitLinear, kBtc}, 4, false},
      {request::Close{fresh(), OrderSide::Buy, 1.0, Exchange::BybitLinear, kBtc}, 5, true},
      {request::GetCurrentPrice{fresh(), Exchange::BybitLinear, kBtc}, 6, true},
      {request::GetCurrentAvailableBalance{fresh(), Exchange::BybitLinear, kBtc}, 7, true},
      {request::GetBalanceData{fresh(), Exchange::BybitLinear, kBtc}, 8, true},
      {request::GetOpenOrders{fresh(), Exchange::BybitLinear, kBtc}, 9, true},
      {request::GetOrderBook{fresh(), Exchange::BybitLinear, kBtc}, 10, false},
      {request::Position{fresh(), Exchange::BybitLinear, kBtc}, 11, true},
      {request::AllPosition{fresh(), Exchange::BybitLinear}, 12, true},
      {request::WriteBacktestResult{fresh()}, 14, true},
      {request::OrderDetail{fresh(), Exchange::BybitLinear, kBtc, "x"}, 15, false},
      {request::SymbolInfo{fresh(), Exchange::BybitLinear, kBtc}, 16, false},
      {request::GetConfig{fresh()}, 17, false},
      {request::ResyncDataMap{fresh(), "candles-1m-BTC/USDT-bybit"}, 18, true},
  };
  for (const auto& c : cases) {
    const auto name = debug_string(c.request);
    // The request is copied into serve, so the case's own copy still has its id for the comparison
    // below.
    auto answer = serve(c.request);
    ASSERT_TRUE(answer) << name;
    EXPECT_EQ(response_id(*answer), request_id(c.request)) << name;
    // Fatal, because an outcome read from the wrong reply type would say nothing about this case.
    ASSERT_EQ(answer->index(), c.reply) << name;
    const bool ok = std::visit([](const auto& r) { return r.outcome.has_value(); }, *answer);
    EXPECT_EQ(ok, c.ok) << name;
  }
  // Shutdown comes after the loop, so no case above depends on how the engine behaves once it has
  // been served.
  EXPECT_FALSE(serve(request::Shutdown{fresh()}));
}

TEST_F(ServeRequestTest, AnswersCarryTheValueOrTheErrorTextAndTheNextRequestIsServed) {
  // The fixture's only candle topic is for BTC/USDT, so a price for ETH/USDT ends in an error that
  // names the cause.
  auto price = serve(request::GetCurrentPrice{fresh(), Exchange::BybitLinear, ent::CurrencyPair{"ETH", "USDT"}});
  ASSERT_FALSE(as<GetCurrentPriceReply>(price).outcome);
  EXPECT_EQ(as<GetCurrentPriceReply>(price).outcome.error(),
            "no market data for BybitLinear ETH/USDT in this backtest: no candle topic of the run names ETH/USDT");

  auto info = serve(request::SymbolInfo{fresh(), Exchange::BybitLinear, kBtc});
  EXPECT_EQ(as<SymbolInfoReply>(info).outcome.error(),
            "symbol info inaccessible during backtest (asked for BTC/USDT on bybit_linear): only the manager "
            "runtime's StrategyTrader answers get_symbol_info");

  // Served after two failed requests, this shows that an error does not stop the engine from
  // answering. The close arrives as the text "42.5" and is read back as a number; 42.5 is exact in
  // binary, so plain equality holds.
  ASSERT_TRUE(serve(request::Update{fresh(), {{"start_time", "1700000000000"}, {"close", "42.5"}},
                                    Exchange::BybitLinear, kBtc}));
  price = serve(request::GetCurrentPrice{fresh(), Exchange::BybitLinear, kBtc});
  EXPECT_EQ(as<GetCurrentPriceReply>(price).outcome.value(), 42.5);

  // The market asked for is not the one the candles come from, yet the answer is the whole initial
  // capital of 1000. The fixture is built anew for each test, so orders placed in the test above
  // cannot have changed it.
  auto balance = serve(request::GetCurrentAvailableBalance{fresh(), Exchange::GateIoSpot, kBtc});
  EXPECT_EQ(as<GetCurrentAvailableBalanceReply>(balance).outcome.value(), 1000.0);
}

}  // namespace
}  // namespace orvane::strategy
