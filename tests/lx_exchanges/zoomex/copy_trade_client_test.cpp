// The Zoomex copy-trading client against a loopback HTTP server reached
// through ORVANE_ZOOMEX_REST_URL.

#include "lx_exchanges/zoomex/copy_trade/rest/client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lx_core/cache/cache.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "lx_exchanges/testing/env_guard.hpp"
#include "lx_exchanges/testing/fixtures.hpp"
#include "testing/fake_http_server.hpp"

namespace lx_exchanges::zoomex::copy_trade::rest {
namespace {

namespace entities = lx_core::domain::exchanges::entities;
using entities::Environment;
using lx_core::domain::exchanges::config::RestConfigCachedWithAPI;
using lx_core::runtime::block_on;
using testing_support::FakeHttpServer;
using testing_support::Reply;

std::string fixture(const std::string& name) { return lx_exchanges::test::load_fixture("zoomex", name); }

std::string envelope(const std::string& result) {
  return R"({"retCode":0,"retMsg":"OK","result":)" + result + R"(,"retExtInfo":{},"time":1700000000000})";
}

struct ZoomexCopyTrade : ::testing::Test {
  FakeHttpServer server;
  test::EnvGuard env{"ORVANE_ZOOMEX_REST_URL", server.base_url()};
  lx_core::cache::SharedCache cache = lx_core::cache::make_in_memory_cache(16);
  std::size_t base = 0;

  Client client() {
    server.push(Reply::respond(200, fixture("copytrading_symbols.json")));
    RestConfigCachedWithAPI<> c;
    c.api_key = "zoom-key-0001";
    c.api_secret = "zoom-secret";
    c.cache = cache;
    auto made = block_on(Client::create(std::move(c)));
    EXPECT_TRUE(made) << made.error().to_string();
    base = server.request_count();
    return std::move(made).value();
  }
  testing_support::RecordedRequest last() { return server.requests().back(); }
};

TEST_F(ZoomexCopyTrade, ConstructionAndNotOfferedOperations) {
  auto c = client();
  EXPECT_EQ(server.requests().front().target, "/cloud/contract/v3/public/copytrading/symbol/list");
  EXPECT_EQ(c.exchange(), entities::Exchange::ZoomexCopyTrade);
  EXPECT_EQ(c.unified_symbol_info().at("BTCUSDT").exchange, entities::Exchange::ZoomexLinear);
  EXPECT_EQ(c.symbol_info().at("BTCUSDT").taker_fee, 0.0006);

  EXPECT_EQ(block_on(c.place_order({})).error().to_string(), "ZoomexCopyTrade has yet to implement place_order");
  EXPECT_EQ(block_on(c.get_spot_margin_info({})).error().to_string(),
            "ZoomexCopyTrade has yet to implement get_spot_margin_info");
  EXPECT_FALSE(block_on(c.replace_order({})));
  EXPECT_EQ(block_on(c.cancel_order({})).error().to_string(), "Symbol is required!");
  EXPECT_EQ(server.request_count(), base);
}

TEST_F(ZoomexCopyTrade, OrdersCancelAndList) {
  auto c = client();
  server.push(Reply::respond(200, envelope(R"({"orderId":"123","orderLinkId":""})")));
  auto cancelled = block_on(c.cancel_order({entities::CurrencyPair("BTC", "USDT"), entities::ExchangeOrderId("123"), {}}));
  ASSERT_TRUE(cancelled) << cancelled.error().to_string();
  EXPECT_EQ(last().target, "/cloud/contract/v3/private/copytrading/order/cancel");
  EXPECT_EQ(last().body, R"({"category":"linear","orderId":"123","symbol":"BTCUSDT"})");
  EXPECT_EQ(cancelled->exchange, entities::Exchange::ZoomexLinear);

  server.push(Reply::respond(200, R"({"retCode":0,"retMsg":"OK"})"));
  ASSERT_TRUE(block_on(c.cancel_all_orders(
      {entities::CurrencyPair("BTC", "USDT"), entities::ParamMap{{"settleCoin", "USDT"}, {"x", "y"}}})));
  EXPECT_EQ(last().target, "/cloud/trade/v3/order/cancel-all");
  EXPECT_EQ(last().body, R"({"category":"linear","settleCoin":"USDT","symbol":"BTCUSDT"})");

  server.push(Reply::respond(200, fixture("copytrading_orders.json")));
  auto orders = block_on(c.get_open_orders(std::nullopt, std::nullopt));
  ASSERT_TRUE(orders) << orders.error().to_string();
  EXPECT_EQ(last().target, "/cloud/contract/v3/private/copytrading/order/list");
  ASSERT_EQ(orders->size(), 2u);
  EXPECT_EQ((*orders)[1].order_type, entities::OrderType(entities::OrderType::Kind::Market));
  EXPECT_EQ((*orders)[0].orig.orderId, "o-1");  // each order its own entry, not the whole list
  EXPECT_EQ((*orders)[1].orig.orderId, "o-2");
  EXPECT_EQ((*orders)[1].orig.symbol, "BTCUSDT");
  EXPECT_FALSE((*orders)[1].reduce_only.has_value());

  server.push(Reply::respond(200, fixture("copytrading_orders.json")));
  auto details = block_on(c.get_order_details(entities::CurrencyPair("ETH", "BTC"), "c-1"));
  ASSERT_TRUE(details) << details.error().to_string();
  EXPECT_EQ(last().target, "/cloud/contract/v3/private/copytrading/order/list?orderLinkId=c-1&symbol=ETHBTC");
  EXPECT_EQ(details->symbol, entities::CurrencyPair("ETHBTC", "USDT"));
  EXPECT_EQ(details->filled_size, 6.0);
  EXPECT_EQ(details->remain_size, 4.0);
  EXPECT_EQ(details->status, entities::OrderStatus::PartiallyFilledCancelled);
}

TEST_F(ZoomexCopyTrade, PositionsHedgeModeAndWallet) {
  auto c = client();
  server.push(Reply::respond(200, fixture("copytrading_positions.json")));
  auto positions = block_on(c.get_open_positions(std::nullopt, entities::ParamMap{{"symbol", "X"}, {"limit", "5"}}));
  ASSERT_TRUE(positions) << positions.error().to_string();
  EXPECT_EQ(last().target, "/cloud/contract/v3/private/copytrading/position/list?limit=5");
  ASSERT_EQ(positions->size(), 1u);
  EXPECT_EQ(positions->front().position_side, entities::PositionSide::HedgeLong);
  EXPECT_EQ(positions->front().value, 1234.5);
  EXPECT_EQ(positions->front().unrealized_pnl, 0.0);
  EXPECT_EQ(positions->front().initial_margin, 20.0);

  server.push(Reply::respond(200, envelope(R"({"nextPageCursor":"","category":"linear","list":[]})")));
  EXPECT_FALSE(block_on(c.get_current_hedge_mode(std::nullopt)));
  EXPECT_EQ(last().target, "/cloud/contract/v3/private/copytrading/position/list");

  server.push(Reply::respond(200, envelope(
      R"({"availableBalance":"7.5","usedMargin":"1","orderMargin":"0","positionMargin":"","walletBalance":"10",)"
      R"("realisedPnl":"0","unrealisedPnl":"1,0","cumRealisedPnl":"0","coin":"USDT","equity":"11"})")));
  auto wallet = block_on(c.get_account_balance(std::vector<std::string>{}, std::nullopt));
  ASSERT_TRUE(wallet) << wallet.error().to_string();
  EXPECT_EQ(last().target, "/cloud/contract/v3/private/copytrading/wallet/balance?accountType=contract");
  ASSERT_EQ(wallet->size(), 1u);
  const auto& b = wallet->front();
  EXPECT_EQ(b.available_balance, 7.5);
  EXPECT_EQ(b.wallet_balance, 10.0);
  EXPECT_EQ(b.equity, 11.0);
  EXPECT_EQ(b.margin_balance, 11.0);  // the wallet plus the unrealised profit, as the equity
  EXPECT_EQ(b.initial_margin, 0.0);
  EXPECT_EQ(b.unrealised_pnl, 0.0);  // "1,0" is not a number literal
  EXPECT_EQ(b.exchange, entities::Exchange::ZoomexLinear);
}

}  // namespace
}  // namespace lx_exchanges::zoomex::copy_trade::rest
