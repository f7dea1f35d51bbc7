// The live engine over an exchange trader without credentials: every request
// answered or refused with its text, the current price from the candles it
// stored, and how order updates keep the active-order list.

#include "orvane/strategy/live_strategy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lx_core/runtime/block_on.hpp"
#include "orvane/strategy/request.hpp"
#include "orvane/trader/orders/common.hpp"
#include "orvane/trader/exchange/exchange_trader.hpp"
#include "orvane/strategy/live_engine.hpp"

namespace orvane::strategy {
namespace {

namespace ent = lx_core::domain::exchanges::entities;
using ent::Exchange;
using ent::OrderStatus;
using lx_core::runtime::block_on;
using Kind = ent::OrderType::Kind;

const ent::CurrencyPair kBtc{"BTC", "USDT"};
const ent::CurrencyPair kEth{"ETH", "USDT"};

std::unique_ptr<LiveStrategy> live_engine() {
  return test_engines::live_engine_without_keys({"candles-1m-BTC/USDT-bybit"});
}

// A trader state for BybitLinear holding the run's pair with blank market data.
void add_bybit_state(LiveStrategy& engine) {
  auto live = engine.trader_mut().live_state();
  auto g = block_on(live->write());
  (*g)[Exchange::BybitLinear] = trader::blank_trader_state({kBtc});
}

std::string error_of(const std::optional<StrategyResponse>& r) {
  return std::visit([](const auto& reply) { return reply.outcome ? std::string("ok") : reply.outcome.error(); }, *r);
}

TEST(LiveStrategyRequests, EveryRequestIsAnsweredOrRefusedWithItsText) {
  auto engine = live_engine();
  const std::string no_client =
      "No REST client for bybit_linear: the exchange-keys file has no credentials for it";
  struct Case {
    StrategyRequest request;
    std::string outcome;  // "ok" or the answer's error text
  };
  const std::vector<Case> cases = {
      {request::Update{new_request_id(), {{"start_time", "1700000000000"}, {"close", "42.5"}}, Exchange::BybitLinear,
                       kBtc},
       "ok"},
      {request::GetCurrentPrice{new_request_id(), Exchange::BybitLinear, kBtc}, "ok"},
      {request::GetCurrentAvailableBalance{new_request_id(), Exchange::BybitLinear, kBtc}, no_client},
      {request::GetBalanceData{new_request_id(), Exchange::BybitLinear, kBtc}, no_client},
      {request::GetOpenOrders{new_request_id(), Exchange::BybitLinear, kBtc}, no_client},
      {request::GetOrderBook{new_request_id(), Exchange::BybitLinear, kBtc}, no_client},
      {request::Position{new_request_id(), Exchange::BybitLinear, kBtc}, no_client},
      {request::AllPosition{new_request_id(), Exchange::BybitLinear}, no_client},
      {request::OrderDetail{new_request_id(), Exchange::BybitLinear, kBtc, "x"}, no_client},
      {request::Cancel{new_request_id(), "x", Exchange::BybitLinear, kBtc},
       "Attempted to place order on exchange that had no api credentials passed in by exchange-keys.json"},
      {request::Open{.id = new_request_id(), .quantity = 1.0, .symbol = kBtc},
       "failed to find symbol info for BTC/USDT on bybit_linear: the exchange-keys file has no credentials for "
       "bybit_linear, so the market's symbol information was never read"},
      {request::SymbolInfo{new_request_id(), Exchange::BybitLinear, kBtc},
       "symbol info inaccessible during live trade (asked for BTC/USDT on bybit_linear): only the manager runtime's "
       "StrategyTrader answers get_symbol_info"},
      {request::GetConfig{new_request_id()}, "live_strategy should not be retrieving config"},
      {request::InitializeSymbolInfo{new_request_id(), "[]"}, "Symbol info is initialized when running Live"},
      {request::WriteBacktestResult{new_request_id()}, "Backtest performance is not supported in LiveTrade"},
      {request::HandleOrderUpdate{new_request_id(), ent::UnifiedOrderUpdate{}}, "ok"},
  };
  for (const auto& c : cases) {
    const auto name = debug_string(c.request);
    auto answer = block_on(serve_request(*engine, c.request));
    ASSERT_TRUE(answer) << name;
    EXPECT_EQ(response_id(*answer), request_id(c.request)) << name;
    EXPECT_EQ(error_of(answer), c.outcome) << name;
  }
  EXPECT_FALSE(block_on(serve_request(*engine, request::Shutdown{new_request_id()})));
}

TEST(LiveStrategyPrice, ComesFromTheCandlesTheEngineStored) {
  auto engine = live_engine();
  auto price = [&](Exchange e, const ent::CurrencyPair& p) {
    auto r = block_on(engine->get_current_price(e, p));
    return r ? std::to_string(r.value()) : r.error().to_string();
  };
  EXPECT_EQ(price(Exchange::BybitLinear, kBtc),
            "No REST client for bybit_linear: the exchange-keys file has no credentials for it");
  add_bybit_state(*engine);
  EXPECT_EQ(price(Exchange::BybitLinear, kBtc),
            "No current price for BTC/USDT on bybit_linear: no candle received yet");  // never 0.0
  EXPECT_EQ(price(Exchange::BybitLinear, kEth),
            "No current price for ETH/USDT on bybit_linear: no candle topic of the run feeds ETH/USDT (the run's "
            "candle topics feed BTC/USDT); add a candle topic of ETH/USDT");

  ASSERT_TRUE(block_on(engine->update({{"start_time", "1"}, {"close", "42.5"}}, Exchange::BybitLinear, kBtc)));
  EXPECT_EQ(price(Exchange::BybitLinear, kBtc), "42.500000");
  ASSERT_TRUE(block_on(engine->update({{"start_time", "2"}, {"close", "43"}}, Exchange::BybitLinear, kBtc)));
  EXPECT_EQ(price(Exchange::BybitLinear, kBtc), "43.000000");
  // A refused candle keeps the previous close.
  EXPECT_FALSE(block_on(engine->update({{"start_time", "3"}}, Exchange::BybitLinear, kBtc)));
  EXPECT_EQ(price(Exchange::BybitLinear, kBtc), "43.000000");
  // A candle of a market without a state makes one.
  ASSERT_TRUE(block_on(engine->update({{"start_time", "1"}, {"close", "7"}}, Exchange::OkxLinear, kEth)));
  EXPECT_EQ(price(Exchange::OkxLinear, kEth), "7.000000");
}

TEST(LiveStrategyText, ShowsTheParametersWithTheKeyRedactedAndNoSecret) {
  auto engine = live_engine();
  const auto text = engine->debug_string();
  EXPECT_NE(text.find("exchange_keys_path: None"), std::string::npos) << text;
  EXPECT_EQ(text.find("data-service-key"), std::string::npos) << text;
  EXPECT_EQ(text.find("data-service-secret"), std::string::npos) << text;
  EXPECT_NE(text.find("ExchangeTrader {"), std::string::npos) << text;
}

// --- order updates and the active-order list -------------------------------------------

ent::UnifiedOrderUpdate update_of(std::string id, Kind kind, OrderStatus status, bool reduce_only = false,
                                  double remain = 0.25) {
  ent::UnifiedOrderUpdate u;
  u.exchange = Exchange::BybitLinear;  // the market of the orders `tracked` lists
  u.client_order_id = std::move(id);
  u.order_type = ent::OrderType(kind);
  u.status = status;
  u.is_reduce_only = reduce_only;
  u.remain_size = remain;
  return u;
}

trader::ActiveOrder tracked(std::string id, double quantity = 1.0) {
  auto o = trader::ActiveOrder::new_(kBtc, Exchange::BybitLinear, ent::OrderSide::Buy, quantity, 100, std::nullopt,
                                     std::nullopt, false, id, "");
  o.updated_time = 0;
  return o;
}

trader::ActiveOrders list_of(std::vector<trader::ActiveOrder> orders) {
  return std::make_shared<lx_core::sync::AsyncRwLock<std::vector<trader::ActiveOrder>>>(std::move(orders));
}

// The update on Binance USD-M instead.
ent::UnifiedOrderUpdate elsewhere(ent::UnifiedOrderUpdate u) {
  u.exchange = Exchange::BinanceLinear;
  return u;
}

TEST(ActiveOrderHandling, UpdatesChangeQuantitiesAndRemoveEndedOrdersOfAnyType) {
  struct Case {
    std::string name;
    ent::UnifiedOrderUpdate update;
    std::vector<std::string> ids_after;  // of the list [a, b, a]
    double first_quantity;                // of the first "a" left (or of "b")
    bool touched;                         // its updated_time was set
  };
  const std::vector<Case> cases = {
      {"partial fill", update_of("a", Kind::Limit, OrderStatus::PartiallyFilled), {"a", "b", "a"}, 0.25, true},
      {"fill removes both", update_of("a", Kind::Limit, OrderStatus::Filled), {"b"}, 1.0, false},
      {"cancel", update_of("a", Kind::Limit, OrderStatus::Cancelled), {"b"}, 1.0, false},
      {"created", update_of("a", Kind::Limit, OrderStatus::Created), {"a", "b", "a"}, 1.0, false},
      {"untracked cancel", update_of("z", Kind::Limit, OrderStatus::Cancelled), {"a", "b", "a"}, 1.0, false},
      // A market open is listed until its fill: an end removes any type.
      {"market fill", update_of("a", Kind::Market, OrderStatus::Filled), {"b"}, 1.0, false},
      {"market partial fill", update_of("a", Kind::Market, OrderStatus::PartiallyFilled), {"a", "b", "a"}, 1.0, false},
      {"reduce-only partial", update_of("a", Kind::Limit, OrderStatus::PartiallyFilled, true), {"a", "b", "a"}, 0.25,
       true},
      {"reduce-only fill", update_of("a", Kind::Limit, OrderStatus::Filled, true), {"b"}, 1.0, false},
      {"reduce-only cancel", update_of("a", Kind::Limit, OrderStatus::Cancelled, true), {"b"}, 1.0, false},
      // An order of the same id on another market is another order.
      {"fill of the id elsewhere", elsewhere(update_of("a", Kind::Limit, OrderStatus::Filled)), {"a", "b", "a"}, 1.0,
       false},
      {"partial fill of the id elsewhere", elsewhere(update_of("a", Kind::Limit, OrderStatus::PartiallyFilled)),
       {"a", "b", "a"}, 1.0, false},
  };
  for (const auto& c : cases) {
    auto list = list_of({tracked("a"), tracked("b"), tracked("a")});
    (void)block_on([](ent::UnifiedOrderUpdate u, trader::ActiveOrders l) -> boost::asio::awaitable<lx_core::Res<int>> {
      co_await trader::common::handle_order_update(std::move(u), std::move(l));
      co_return 0;
    }(c.update, list));
    auto g = list->try_read();
    ASSERT_TRUE(g) << c.name;
    std::vector<std::string> ids;
    for (const auto& o : **g) ids.push_back(o.client_order_id);
    EXPECT_EQ(ids, c.ids_after) << c.name;
    EXPECT_EQ((**g)[0].params.quantity, c.first_quantity) << c.name;
    EXPECT_EQ((**g)[0].updated_time != 0, c.touched) << c.name;
    if (ids.size() == 3) {
      EXPECT_EQ((**g)[2].params.quantity, 1.0) << c.name;  // only the first match changes
    }
  }
}

TEST(ActiveOrderHandling, TheEngineVerifiesFirstAndLeavesTheListOnRefusal) {
  auto engine = live_engine();
  auto list = engine->trader_mut().get_active_orders();
  block_on(list->write())->push_back(tracked("a"));
  auto refused = block_on(engine->handle_order_update(new_request_id(),
                                                      update_of("a", Kind::Limit, OrderStatus::Rejected)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "[VERIFY_ORDER_UPDATE] Received order update with status Rejected, which can't be handled locally");
  EXPECT_EQ(block_on(list->read())->size(), 1u);
  ASSERT_TRUE(block_on(engine->handle_order_update(new_request_id(), update_of("a", Kind::Limit, OrderStatus::Filled))));
  EXPECT_TRUE(block_on(list->read())->empty());
}

}  // namespace
}  // namespace orvane::strategy
