// The USD-M and COIN-M clients against scripted replies with a fixed clock:
// exact requests (method, path, query with "timestamp" in its place and
// "signature" last, no body), the checks that refuse before sending, the
// replies read into unified records, the batch requests and the operations
// a market does not offer.

#include <gtest/gtest.h>

#include <limits>

#include "lx_core/precision/precision.hpp"

#include "lx_core/domain/exchanges/rest_caller.hpp"
#include "lx_exchanges/binance/futures_harness.hpp"
#include "lx_exchanges/testing/skipped_positions.hpp"
#include "testing/log_capture.hpp"

namespace lx_exchanges::binance::testing {
namespace {

using lx_core::client::rest::HTTPMethod;
using lx_core::domain::exchanges::CancelAllOrdersRequest;
using lx_core::domain::exchanges::CancelOrderRequest;
using lx_core::domain::exchanges::CurrencyPair;
using lx_core::domain::exchanges::OrderRequest;
using lx_core::domain::exchanges::ReplaceOrderRequest;
using lx_core::domain::exchanges::UnifiedRestAdapter;
using lx_core::domain::exchanges::entities::ClientOrderId;
using lx_core::domain::exchanges::entities::Direction;
using lx_core::domain::exchanges::entities::ExchangeOrderId;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderStatus;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::ParamMap;
using lx_core::domain::exchanges::entities::TimeInForce;
using common::Query;
using K = OrderType::Kind;

OrderRequest order(const CurrencyPair& pair, OrderType type, OrderSide side, double qty, double price) {
  OrderRequest o;
  o.currency_pair = pair;
  o.order_type = type;
  o.side = side;
  o.quantity = qty;
  o.price = price;
  return o;
}

const CurrencyPair kBtcUsdt("BTC", "USDT");
const CurrencyPair kBtcUsd("BTC", "USD");

void expect_request(const HttpRequest& r, HTTPMethod method, const std::string& url) {
  EXPECT_EQ(r.method, method);
  EXPECT_EQ(r.url, url);
  EXPECT_EQ(r.body, nullptr);
}

TEST(BinanceLinearClient, PlacementOverTypeHedgeAndReduceOnly) {
  struct Case {
    OrderType type;
    OrderSide side;
    bool hedge;
    bool reduce;
    bool post_only;
    Query sent;
  };
  const OrderType market(K::Market), limit(K::Limit), maker(K::LimitMaker);
  const Case cases[] = {
      // A market order sends the quantity cut to the lot size's places.
      {market, OrderSide::Buy, false, false, false,
       {{"positionSide", "BOTH"}, {"quantity", "0.001"}, {"side", "BUY"}, {"symbol", "BTCUSDT"}, {"type", "MARKET"}}},
      {limit, OrderSide::Buy, false, true, false,
       {{"positionSide", "BOTH"}, {"price", "30000"}, {"quantity", "0.0019"}, {"reduceOnly", "true"},
        {"side", "BUY"}, {"symbol", "BTCUSDT"}, {"timeInForce", "GTC"}, {"type", "LIMIT"}}},
      {limit, OrderSide::Sell, true, false, true,
       {{"positionSide", "SHORT"}, {"price", "30000"}, {"quantity", "0.0019"}, {"side", "SELL"},
        {"symbol", "BTCUSDT"}, {"timeInForce", "GTX"}, {"type", "LIMIT"}}},
      // Binance has no maker-only futures type: LimitMaker is a limit order with GTX.
      {maker, OrderSide::Buy, false, false, false,
       {{"positionSide", "BOTH"}, {"price", "30000"}, {"quantity", "0.0019"}, {"side", "BUY"},
        {"symbol", "BTCUSDT"}, {"timeInForce", "GTX"}, {"type", "LIMIT"}}},
      // Hedge mode: no reduceOnly, the position side of the closed position.
      {limit, OrderSide::Buy, true, true, false,
       {{"positionSide", "SHORT"}, {"price", "30000"}, {"quantity", "0.0019"}, {"side", "BUY"},
        {"symbol", "BTCUSDT"}, {"timeInForce", "GTC"}, {"type", "LIMIT"}}},
  };
  for (const auto& c : cases) {
    Linear h;
    h.reply(load_fixture("fapi_order_created.json"));
    OrderRequest o = order(kBtcUsdt, c.type, c.side, 0.0019, 30000);
    o.hedge_mode = c.hedge;
    o.reduce_only = c.reduce;
    o.post_only = c.post_only;
    auto placed = run(h.client.place_order(o));
    ASSERT_TRUE(placed) << placed.error().to_string();
    const auto reqs = h.requests();
    ASSERT_EQ(reqs.size(), 1u);
    expect_request(reqs[0], HTTPMethod::POST, futures_url("/fapi/v1/order", c.sent));
  }
}

TEST(BinanceLinearClient, PlacementReplyAndPassThrough) {
  Linear h;
  testing_support::LogCapture logs(lx_core::log::Level::Debug);
  h.reply(load_fixture("fapi_order_created.json"));
  OrderRequest o = order(kBtcUsdt, OrderType(K::Limit), OrderSide::Buy, 0.01, 30000);
  o.client_order_id = ClientOrderId("abc");
  // Keys pass as listed and spelt; "closePosition" never does.
  o.extra_params = ParamMap{{"timeInForce", "IOC"}, {"stopprice", "1"}, {"workingType", "MARK_PRICE"},
                            {"closePosition", "true"}};
  auto placed = run(h.client.place_order(o));
  ASSERT_TRUE(placed) << placed.error().to_string();
  const std::string url = h.requests().at(0).url;
  EXPECT_EQ(url, futures_url("/fapi/v1/order", {{"newClientOrderId", "abc"},
                                                {"positionSide", "BOTH"},
                                                {"price", "30000"},
                                                {"quantity", "0.01"},
                                                {"side", "BUY"},
                                                {"symbol", "BTCUSDT"},
                                                {"timeInForce", "GTC"},
                                                {"type", "LIMIT"},
                                                {"workingType", "MARK_PRICE"}}));
  // "timestamp" between "timeInForce" and "type", "signature" last: the HMAC of the text before it.
  const std::string query = url.substr(url.find('?') + 1);
  EXPECT_NE(query.find("&timeInForce=GTC&timestamp=1591702613943&type=LIMIT&"), std::string::npos) << query;
  const auto sig = query.rfind("&signature=");
  EXPECT_EQ(query.substr(sig + 11), common::HmacSha256Key("test-secret").sign_hex(query.substr(0, sig)));
  // No record shows the signature, nor the signed query.
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.message.find(query.substr(sig + 11)), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("timestamp=1591702613943"), std::string::npos) << r.message;
  }

  EXPECT_EQ(placed->exchange_order_id.str(), "22542179");
  EXPECT_EQ(placed->client_order_id.str(), "testOrder");
  EXPECT_EQ(placed->exchange, Exchange::BinanceLinear);
  auto response = lx_core::domain::exchanges::to_order_response(std::move(placed).value());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->orig.as_object().size(), 21u);
  bool raw_logged = false;
  for (const auto& r : logs.records())
    raw_logged |= r.target == "lx_exchanges::binance::linear::rest::client" && r.level == lx_core::log::Level::Debug &&
                  r.message.rfind("Raw response from [place_order]: ", 0) == 0;
  EXPECT_TRUE(raw_logged);
}

TEST(BinanceLinearClient, PlacementRefusalsSendNothing) {
  struct Case {
    OrderRequest request;
    const char* message;
  };
  const Case cases[] = {
      {order(CurrencyPair("DOGE", "USDT"), OrderType(K::Limit), OrderSide::Buy, 1, 1),
       R"(This currency pair is invalid: CurrencyPair { base: "DOGE", quote: "USDT" })"},
      // BTCUSDT_250328 has no MIN_NOTIONAL.
      {order(CurrencyPair("BTC", "USDT_250328"), OrderType(K::Limit), OrderSide::Buy, 1, 3000), "no min_notional"},
      {order(kBtcUsdt, OrderType(K::Limit), OrderSide::Buy, 1500, 30000),
       "The quantity is invalid: 1500.0, quantity must be within: 0.001 and: 1000.0"},
      {order(kBtcUsdt, OrderType(K::Limit), OrderSide::Buy, std::nan(""), 30000),
       "The quantity is invalid: NaN, quantity must be within: 0.001 and: 1000.0"},
      {order(kBtcUsdt, OrderType(K::Limit), OrderSide::Buy, 0.0019, 2000),
       "The order value is invalid: 3.8, order value must be greater than: 5.0"},
      // USD-M takes conditional orders only on its algo-order endpoint:
      // refused whatever the quantity, and never as a closePosition order.
      {order(kBtcUsdt, OrderType::stop_market(Direction::Up, 31000), OrderSide::Buy, 0.01, 0),
       "BinanceLinear takes no stop orders: Binance USD-M takes them only through its algo-order endpoint "
       "(/fapi/v1/algoOrder), which this engine does not have"},
      {order(kBtcUsdt, OrderType::stop_limit(Direction::Down, 29000), OrderSide::Sell, 1500, 28900),
       "BinanceLinear takes no stop orders: Binance USD-M takes them only through its algo-order endpoint "
       "(/fapi/v1/algoOrder), which this engine does not have"},
      {order(kBtcUsdt, OrderType(K::TakeProfitMarket), OrderSide::Sell, 0.01, 31000),
       "BinanceLinear takes no take-profit orders: Binance USD-M takes them only through its algo-order endpoint "
       "(/fapi/v1/algoOrder), which this engine does not have"},
      {order(kBtcUsdt, OrderType(K::TakeProfit), OrderSide::Sell, 0.01, 31000),
       "BinanceLinear takes no take-profit orders: Binance USD-M takes them only through its algo-order endpoint "
       "(/fapi/v1/algoOrder), which this engine does not have"},
  };
  for (const auto& c : cases) {
    Linear h;
    auto r = run(h.client.place_order(c.request));
    EXPECT_EQ(error_text(r), c.message);
    EXPECT_EQ(h.sender->request_count(), 0u);
  }
  // A text that could change the signed query is refused before sending.
  Linear h;
  OrderRequest o = order(kBtcUsdt, OrderType(K::Market), OrderSide::Buy, 0.01, 30000);
  o.client_order_id = ClientOrderId("a&quantity=100");
  EXPECT_NE(error_text(run(h.client.place_order(o))).find("it contains '&'"), std::string::npos);
  EXPECT_EQ(h.sender->request_count(), 0u);
}

// LOT_SIZE bounds every order; MARKET_LOT_SIZE, where a symbol has one,
// bounds market orders only. A refusal names the lot bounds.
TEST(BinanceFuturesClient, MarketLotSizeBoundsMarketOrdersOnly) {
  const CurrencyPair eth_usdt("ETH", "USDT");  // no MARKET_LOT_SIZE
  const CurrencyPair eth_usd("ETH", "USD");    // its MARKET_LOT_SIZE taken out below
  auto inverse_info = Inverse::info();
  for (auto& s : inverse_info.symbols)
    if (s.symbol == "ETHUSD_PERP")
      std::erase_if(s.symbol_filters,
                    [](const auto& f) { return std::holds_alternative<futures_models::MarketLotSize>(f); });
  struct Case {
    const char* what;
    bool linear;
    CurrencyPair pair;
    K kind;
    double qty;
    const char* refusal;  // null: sent
  };
  const Case cases[] = {
      {"USD-M limit past the market maximum", true, kBtcUsdt, K::Limit, 500, nullptr},
      {"USD-M market past the market maximum", true, kBtcUsdt, K::Market, 500,
       "The quantity is invalid: 500.0, quantity must be within: 0.001 and: 1000.0"},
      {"USD-M market at the market maximum", true, kBtcUsdt, K::Market, 120, nullptr},
      {"USD-M limit without a market lot size", true, eth_usdt, K::Limit, 1, nullptr},
      {"USD-M market without a market lot size", true, eth_usdt, K::Market, 5000, nullptr},
      {"USD-M market past the lot maximum", true, eth_usdt, K::Market, 10001,
       "The quantity is invalid: 10001.0, quantity must be within: 0.001 and: 10000.0"},
      {"COIN-M limit past the market maximum", false, kBtcUsd, K::Limit, 60001, nullptr},
      {"COIN-M market past the market maximum", false, kBtcUsd, K::Market, 60001,
       "The order cont value is invalid: 60001.0, order cont value must be within: 1.0, and: 1000000.0"},
      {"COIN-M market without a market lot size", false, eth_usd, K::Market, 60001, nullptr},
  };
  for (const auto& c : cases) {
    auto sender = std::make_shared<ScriptedSender>();
    const OrderRequest o = order(c.pair, OrderType(c.kind), OrderSide::Buy, c.qty, 3000);
    std::optional<std::string> refusal;
    if (c.linear) {
      sender->push(ScriptedReply::respond(200, load_fixture("fapi_order_created.json")));
      linear::rest::client::Client client(Linear::parts(sender), &futures_clock);
      if (auto r = run(client.place_order(o)); !r) refusal = r.error().to_string();
    } else {
      sender->push(ScriptedReply::respond(200, load_fixture("dapi_order_created.json")));
      inverse::rest::client::Client client(Inverse::parts(sender, inverse_info), &futures_clock);
      if (auto r = run(client.place_order(o)); !r) refusal = r.error().to_string();
    }
    if (c.refusal == nullptr) EXPECT_EQ(refusal, std::nullopt) << c.what;
    else EXPECT_EQ(refusal, std::optional<std::string>(c.refusal)) << c.what;
    EXPECT_EQ(sender->request_count(), c.refusal == nullptr ? 1u : 0u) << c.what;
  }
}

// A price keeps the decimals of the symbol's tick: ETHUSDT steps by 0.001
// (its minimum price is 0.01), so the price the trader cuts to the symbol's
// precision and the client sends is 3000.123.
TEST(BinanceLinearClient, PricesKeepTheDecimalsOfTheTick) {
  Linear h;
  const auto& eth = h.client.unified_symbol_info().at("ETHUSDT");
  ASSERT_EQ(eth.price_precision, 3);
  auto price = lx_core::precision::round_with_precision(3000.123, eth.price_precision);
  ASSERT_TRUE(price);
  h.reply(load_fixture("fapi_order_created.json"));
  ASSERT_TRUE(run(h.client.place_order(order(CurrencyPair("ETH", "USDT"), OrderType(K::Limit), OrderSide::Buy, 1, *price))));
  expect_request(h.requests().at(0), HTTPMethod::POST,
                 futures_url("/fapi/v1/order", {{"positionSide", "BOTH"},
                                                {"price", "3000.123"},
                                                {"quantity", "1"},
                                                {"side", "BUY"},
                                                {"symbol", "ETHUSDT"},
                                                {"timeInForce", "GTC"},
                                                {"type", "LIMIT"}}));
}

TEST(BinanceLinearClient, CancelReplaceAndQueries) {
  Linear h;
  CancelOrderRequest cancel;
  cancel.currency_pair = CurrencyPair("ETH", "USDT");
  cancel.order_id = ClientOrderId("abc-1");
  cancel.extra_params = ParamMap{{"foo", "bar"}};
  h.reply(load_fixture("fapi_order_cancelled.json"));
  auto cancelled = run(h.client.cancel_order(cancel));
  ASSERT_TRUE(cancelled) << cancelled.error().to_string();
  EXPECT_EQ(cancelled->exchange_order_id.str(), "283194212");
  EXPECT_EQ(cancelled->client_order_id.str(), "myOrder1");

  // Cancel-all succeeds on the exchange's {"code":200} reply; a failing status is no cancellation.
  h.reply(R"({"code":200,"msg":"The operation of cancel all open order is done."})");
  EXPECT_TRUE(run(h.client.cancel_all_orders(CancelAllOrdersRequest{kBtcUsdt, std::nullopt})));
  h.reply("{}", 302);
  EXPECT_FALSE(run(h.client.cancel_all_orders(CancelAllOrdersRequest{kBtcUsdt, std::nullopt})));

  ReplaceOrderRequest replace;
  replace.currency_pair = kBtcUsdt;
  replace.side = OrderSide::Sell;
  replace.quantity = 0.123456789;
  replace.price = 65000.5;
  replace.order_id = ClientOrderId("123");
  replace.extra_params = ParamMap{{"foo", "bar"}};
  h.reply(load_fixture("fapi_order_replaced.json"));
  auto replaced = run(h.client.replace_order(replace));
  ASSERT_TRUE(replaced) << replaced.error().to_string();
  EXPECT_EQ(replaced->exchange_order_id.str(), "20072994037");

  // An open trailing stop ("type":"TRAILING_STOP_MARKET", a type the order
  // records do not read) is skipped with a warning naming it; the others are returned.
  const std::string trailing =
      test::edit(test::edit(load_fixture("fapi_order.json"), R"("type":"LIMIT")", R"("type":"TRAILING_STOP_MARKET")"),
                 R"("orderId":1917641)", R"("orderId":1917642)");
  h.reply("[" + trailing + "," + load_fixture("fapi_order.json") + "]");
  testing_support::LogCapture warnings(lx_core::log::Level::Warn);
  auto open = run(h.client.get_open_orders(std::nullopt, ParamMap{{"limit", "5"}}));
  ASSERT_TRUE(open) << open.error().to_string();
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ(open->front().exchange_order_id.str(), "1917641");
  EXPECT_EQ(open->front().quantity, 0.4);
  ASSERT_EQ(warnings.records().size(), 1u);
  EXPECT_NE(warnings.records()[0].message.find(R"(record 0: unknown variant `TRAILING_STOP_MARKET`)"), std::string::npos)
      << warnings.records()[0].message;
  EXPECT_NE(warnings.records()[0].message.find(R"("orderId":1917642)"), std::string::npos);

  const auto reqs = h.requests();
  ASSERT_EQ(reqs.size(), 5u);
  expect_request(reqs[0], HTTPMethod::DELETE,
                 futures_url("/fapi/v1/order", {{"origClientOrderId", "abc-1"}, {"symbol", "ETHUSDT"}}));
  expect_request(reqs[1], HTTPMethod::DELETE, futures_url("/fapi/v1/allOpenOrders", {{"symbol", "BTCUSDT"}}));
  expect_request(reqs[3], HTTPMethod::PUT,
                 futures_url("/fapi/v1/order", {{"orderId", "123"},
                                                {"price", "65000.5"},
                                                {"quantity", "0.123456789"},
                                                {"side", "SELL"},
                                                {"symbol", "BTCUSDT"}}));
  expect_request(reqs[4], HTTPMethod::GET, futures_url("/fapi/v1/openOrders", {}));

  EXPECT_EQ(error_text(run(h.client.cancel_order(CancelOrderRequest{}))), "Symbol is required!");
  EXPECT_EQ(h.sender->request_count(), 5u);
}

TEST(BinanceLinearClient, OrderDetails) {
  struct Case {
    const char* from;
    const char* to;
    const char* executed;
    const char* status;
    CurrencyPair pair;
    OrderStatus unified;
    double price;
  };
  const Case cases[] = {
      {R"("symbol":"BTCUSDT")", R"("symbol":"BTCUSDT")", "0", "CANCELED", kBtcUsdt, OrderStatus::Cancelled, 0},
      {R"("symbol":"BTCUSDT")", R"("symbol":"1000PEPEUSDT")", "0.5", "CANCELED", CurrencyPair("1000PEPE", "USDT"),
       OrderStatus::PartiallyFilledCancelled, 0},
      {R"("symbol":"BTCUSDT")", R"("symbol":"BTCUSDC")", "x", "CANCELED", CurrencyPair("BTCUSDC", "USDT"),
       OrderStatus::Cancelled, 0},
      {R"("symbol":"BTCUSDT")", R"("symbol":"BTCUSDT")", "0", "NEW", kBtcUsdt, OrderStatus::Created, 0},
      // Expired by self-trade prevention: ended like a cancellation.
      {R"("symbol":"BTCUSDT")", R"("symbol":"BTCUSDT")", "0", "EXPIRED_IN_MATCH", kBtcUsdt, OrderStatus::Cancelled, 0},
      {R"("symbol":"BTCUSDT")", R"("symbol":"BTCUSDT")", "0.1", "EXPIRED_IN_MATCH", kBtcUsdt,
       OrderStatus::PartiallyFilledCancelled, 0},
  };
  for (const auto& c : cases) {
    Linear h;
    std::string body = test::edit(load_fixture("fapi_order.json"), c.from, c.to);
    body = test::edit(body, R"("executedQty":"0")", std::string(R"("executedQty":")") + c.executed + "\"");
    body = test::edit(body, R"("status":"NEW")", std::string(R"("status":")") + c.status + "\"");
    body = test::edit(body, R"("price":"0")", R"("price":"7")");
    h.reply(body);
    auto u = run(h.client.get_order_details(CurrencyPair("ETH", "USDT"), "abc123"));
    ASSERT_TRUE(u) << u.error().to_string();
    EXPECT_EQ(u->symbol, c.pair) << c.to;
    EXPECT_EQ(u->status, c.unified) << c.to;
    EXPECT_EQ(u->price, 7.0);  // no fill's average ("0.00000"): the order's own price
    EXPECT_EQ(u->exchange, Exchange::BinanceLinear);
    EXPECT_FALSE(u->is_hedge_mode);
    expect_request(h.requests().at(0), HTTPMethod::GET,
                   futures_url("/fapi/v1/order", {{"origClientOrderId", "abc123"}, {"symbol", "ETHUSDT"}}));
  }
}

TEST(BinanceLinearClient, OrderDetailsOfAFilledOrderCarryTheFillsAverage) {
  Linear h;
  std::string body = test::edit(load_fixture("fapi_order.json"), R"("executedQty":"0")", R"("executedQty":"0.40")");
  body = test::edit(body, R"("status":"NEW")", R"("status":"FILLED")");
  body = test::edit(body, R"("avgPrice":"0.00000")", R"("avgPrice":"9001.50")");
  body = test::edit(body, R"("price":"0")", R"("price":"9000")");
  h.reply(body);
  auto u = run(h.client.get_order_details(CurrencyPair("BTC", "USDT"), "abc"));
  ASSERT_TRUE(u) << u.error().to_string();
  EXPECT_EQ(u->status, OrderStatus::Filled);
  EXPECT_EQ(u->price, 9001.5);
}

// Long 0.1 BTC at 40,000 marked at 40,500 on a wallet of 10,000 USDT, as
// the exchange answers its account: equity and margin balance are both its
// "marginBalance", the wallet plus the unrealised profit; the available
// balance is the withdrawable amount.
TEST(BinanceLinearClient, EquityAndMarginBalanceAreTheWalletPlusTheUnrealisedProfit) {
  Linear h;
  h.reply(R"({"feeTier":0,"canTrade":true,"canDeposit":true,"canWithdraw":true,"updateTime":0,)"
          R"("multiAssetsMargin":false,"tradeGroupId":-1,"totalInitialMargin":"405.00000000",)"
          R"("totalMaintMargin":"16.20000000","totalWalletBalance":"10000.00000000",)"
          R"("totalUnrealizedProfit":"50.00000000","totalMarginBalance":"10050.00000000",)"
          R"("totalPositionInitialMargin":"405.00000000","totalOpenOrderInitialMargin":"0.00000000",)"
          R"("totalCrossWalletBalance":"10000.00000000","totalCrossUnPnl":"50.00000000",)"
          R"("availableBalance":"9645.00000000","maxWithdrawAmount":"9595.00000000",)"
          R"("assets":[{"asset":"USDT","walletBalance":"10000.00000000","unrealizedProfit":"50.00000000",)"
          R"("marginBalance":"10050.00000000","maintMargin":"16.20000000","initialMargin":"405.00000000",)"
          R"("positionInitialMargin":"405.00000000","openOrderInitialMargin":"0.00000000",)"
          R"("crossWalletBalance":"10000.00000000","crossUnPnl":"50.00000000","availableBalance":"9645.00000000",)"
          R"("maxWithdrawAmount":"9595.00000000","marginAvailable":true,"updateTime":1700000000000}],)"
          R"("positions":[]})");
  auto balances = run(h.client.get_account_balance(std::nullopt, std::nullopt));
  ASSERT_TRUE(balances) << balances.error().to_string();
  ASSERT_EQ(balances->size(), 1u);
  const auto& usdt = balances->front();
  EXPECT_EQ(usdt.wallet_balance, 10000.0);
  EXPECT_EQ(usdt.unrealised_pnl, 50.0);
  EXPECT_EQ(usdt.equity, 10050.0);
  EXPECT_EQ(usdt.margin_balance, 10050.0);
  EXPECT_EQ(usdt.available_balance, 9595.0);
}

TEST(BinanceLinearClient, BalancePositionsBookAndFunding) {
  Linear h;
  h.reply(load_fixture("fapi_account.json"));
  auto balances = run(h.client.get_account_balance(std::vector<std::string>{"BTC"}, ParamMap{{"x", "y"}}));
  ASSERT_TRUE(balances) << balances.error().to_string();
  ASSERT_EQ(balances->size(), 2u);
  const auto& usdt = balances->at(0);
  EXPECT_EQ(usdt.coin, "USDT");
  EXPECT_EQ(usdt.wallet_balance, 23.72469206);
  EXPECT_EQ(usdt.available_balance, 12.5);  // the withdrawable amount, not availableBalance
  EXPECT_EQ(usdt.equity, std::optional<double>(1000.0));  // the margin balance: wallet plus unrealised profit
  EXPECT_EQ(usdt.initial_margin, std::nullopt);  // "abc"
  EXPECT_EQ(usdt.margin_balance, std::optional<double>(1000.0));
  EXPECT_EQ(usdt.unrealised_pnl, std::optional<double>(-0.5));
  EXPECT_EQ(balances->at(1).available_balance, 0.0);
  EXPECT_EQ(balances->at(1).equity, 0.0);

  h.reply(load_fixture("fapi_position_risk.json"));
  auto positions = run(h.client.get_open_positions(kBtcUsdt, std::nullopt));
  ASSERT_TRUE(positions) << positions.error().to_string();
  ASSERT_EQ(positions->size(), 1u);  // the dated contract is left out
  EXPECT_EQ(positions->front().symbol, kBtcUsdt);

  h.reply(R"({"lastUpdateId":1027024,"E":1589436922972,"T":1589436922959,"bids":[["4.00000000","431.00000000"]],"asks":[["4.00000200","12.00000000"]]})");
  auto book = run(h.client.get_order_book_snapshot(kBtcUsdt, ParamMap{{"limit", "100"}, {"foo", "1"}}));
  ASSERT_TRUE(book) << book.error().to_string();

  h.reply(load_fixture("fapi_premium_index.json"));
  auto funding = run(h.client.get_funding_rate(kBtcUsdt));
  ASSERT_TRUE(funding) << funding.error().to_string();
  EXPECT_EQ(funding->funding_rate, 0.00038246);
  EXPECT_EQ(funding->index_price, std::optional<double>(11781.80495970));
  EXPECT_EQ(funding->symbol, kBtcUsdt);

  const auto reqs = h.requests();
  ASSERT_EQ(reqs.size(), 4u);
  expect_request(reqs[0], HTTPMethod::GET, futures_url("/fapi/v2/account", {}));
  expect_request(reqs[1], HTTPMethod::GET, futures_url("/fapi/v2/positionRisk", {{"symbol", "BTCUSDT"}}));
  expect_request(reqs[2], HTTPMethod::GET,
                 futures_url("/fapi/v1/depth", {{"limit", "100"}, {"symbol", "BTCUSDT"}}, common::kUnsigned));
  expect_request(reqs[3], HTTPMethod::GET,
                 futures_url("/fapi/v1/premiumIndex", {{"symbol", "BTCUSDT"}}, common::kUnsigned));

  // A funding time beyond the calendar and a position that does not convert are errors.
  h.reply(test::edit(load_fixture("fapi_premium_index.json"), "1597392000000", "18446744073709551615"));
  EXPECT_NE(error_text(run(h.client.get_funding_rate(kBtcUsdt))).find("Unable to parse funding rate: "),
            std::string::npos);
  h.reply(test::edit(load_fixture("fapi_position_risk.json"), R"("marginType":"isolated")", R"("marginType":"x")"));
  EXPECT_EQ(error_text(run(h.client.get_open_positions(std::nullopt, std::nullopt))), "Unknown margin type: x");
}

TEST(BinanceLinearClient, SymbolInfoAndNotOfferedOperations) {
  Linear h;
  auto all = run(h.client.get_symbol_info(std::nullopt, std::nullopt));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  auto one = run(h.client.get_symbol_info(kBtcUsdt, std::nullopt));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  EXPECT_EQ(one->count("BTCUSDT"), 1u);
  EXPECT_EQ(error_text(run(h.client.get_symbol_info(CurrencyPair("XRP", "USDT"), std::nullopt))),
            "Unable to find symbol info for XRPUSDT");
  EXPECT_EQ(error_text(run(h.client.get_current_hedge_mode(std::nullopt))),
            "BinanceLinear has yet to implement get_current_hedge_mode");
  EXPECT_EQ(error_text(run(h.client.get_spot_margin_info({}))),
            "BinanceLinear has yet to implement get_spot_margin_info");
  EXPECT_EQ(h.sender->request_count(), 0u);
}

TEST(BinanceFuturesBatches, RequestsAreSignedOverTheirOwnText) {
  Linear h;
  // Placement: an empty list is sent as the encoded empty array.
  h.reply("[]");
  auto none = run(h.client.place_batch_order({}));
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_TRUE(none->empty());

  // Placement: each order's members in key order, every value a string.
  h.reply(load_fixture("fapi_batch_created.json"));
  OrderRequest limit = order(kBtcUsdt, OrderType(K::Limit), OrderSide::Buy, 0.01, 30000);
  limit.client_order_id = ClientOrderId("c1");
  OrderRequest reduce = order(kBtcUsdt, OrderType(K::Limit), OrderSide::Sell, 0.01, 31000);
  reduce.reduce_only = true;
  auto placed = run(h.client.place_batch_order({limit, reduce}));
  ASSERT_TRUE(placed) << placed.error().to_string();
  // One accepted entry, one refused: both reported, the refusal as its error object.
  ASSERT_EQ(placed->size(), 2u);
  EXPECT_EQ(placed->at(0).exchange_order_id.str(), "101");
  auto responses = lx_core::domain::exchanges::to_order_responses(std::move(placed).value());
  ASSERT_TRUE(responses);
  EXPECT_EQ(lx_core::serde::json_value_text(responses->at(1).orig),
            R"({"code":-2022,"msg":"ReduceOnly Order is rejected."})");
  EXPECT_EQ(responses->at(1).exchange_order_id.str(), "");

  // Cancellation: the exchange-id list or the client-id list, encoded.
  h.reply("[]");
  CancelOrderRequest a{kBtcUsdt, ExchangeOrderId("101"), std::nullopt};
  CancelOrderRequest b{std::nullopt, ExchangeOrderId("+102"), std::nullopt};
  auto by_id = run(h.client.cancel_batch_order({a, b}));
  ASSERT_TRUE(by_id) << by_id.error().to_string();
  h.reply("[]");
  ASSERT_TRUE(run(h.client.cancel_batch_order({CancelOrderRequest{kBtcUsdt, ClientOrderId("c1"), std::nullopt},
                                                CancelOrderRequest{kBtcUsdt, ClientOrderId("a b"), std::nullopt}})));
  h.reply("[]");
  ReplaceOrderRequest amend;
  amend.currency_pair = kBtcUsdt;
  amend.side = OrderSide::Sell;
  amend.quantity = 0.5;
  amend.price = 30000;
  amend.order_id = ExchangeOrderId("555");
  ASSERT_TRUE(run(h.client.replace_batch_order({amend})));

  const auto sign = [](const std::string& q) { return common::HmacSha256Key("test-secret").sign_hex(q); };
  const auto url = [&](const std::string& params) {
    const std::string q = params + "&timestamp=1591702613943";
    return "https://fapi.binance.com/fapi/v1/batchOrders?" + q + "&signature=" + sign(q);
  };
  const auto reqs = h.requests();
  ASSERT_EQ(reqs.size(), 5u);
  expect_request(reqs[0], HTTPMethod::POST, url("batchOrders=%5B%5D"));
  expect_request(
      reqs[1], HTTPMethod::POST,
      url("batchOrders=" +
          futures::rfc3986_encode(
              R"([{"newClientOrderId":"c1","positionSide":"BOTH","price":"30000","quantity":"0.01","side":"BUY",)"
              R"("symbol":"BTCUSDT","timeInForce":"GTC","type":"LIMIT"},)"
              R"({"positionSide":"BOTH","price":"31000","quantity":"0.01","reduceOnly":"true","side":"SELL",)"
              R"("symbol":"BTCUSDT","timeInForce":"GTC","type":"LIMIT"}])")));
  expect_request(reqs[2], HTTPMethod::DELETE, url("symbol=BTCUSDT&orderIdList=%5B101%2C102%5D"));
  expect_request(reqs[3], HTTPMethod::DELETE,
                 url("symbol=BTCUSDT&origClientOrderIdList=%5B%22c1%22%2C%22a%20b%22%5D"));
  expect_request(reqs[4], HTTPMethod::PUT,
                 url("batchOrders=%5B%7B%22orderId%22%3A%22555%22%2C%22price%22%3A%2230000%22%2C%22quantity%22%3A%22"
                     "0.5%22%2C%22side%22%3A%22SELL%22%2C%22symbol%22%3A%22BTCUSDT%22%7D%5D"));
}

TEST(BinanceFuturesBatches, RefusalsSendNothing) {
  Linear h;
  const CancelOrderRequest ex{kBtcUsdt, ExchangeOrderId("1"), std::nullopt};
  struct Case {
    std::vector<CancelOrderRequest> requests;
    const char* message;
  };
  const Case cases[] = {
      {{}, "Symbol is required!"},
      {{CancelOrderRequest{std::nullopt, ExchangeOrderId("1"), std::nullopt}, ex}, "Symbol is required!"},
      {{ex, CancelOrderRequest{CurrencyPair("ETH", "USDT"), ExchangeOrderId("2"), std::nullopt}},
       "Batch cancellation must name one currency pair and one kind of order id"},
      {{ex, CancelOrderRequest{kBtcUsdt, ClientOrderId("c"), std::nullopt}},
       "Batch cancellation must name one currency pair and one kind of order id"},
      {{CancelOrderRequest{kBtcUsdt, ExchangeOrderId("12a"), std::nullopt}},
       "Unable to parse batch cancel exchange order id to u64: ParseIntError { kind: InvalidDigit }"},
      {{CancelOrderRequest{kBtcUsdt, ExchangeOrderId(""), std::nullopt}},
       "Unable to parse batch cancel exchange order id to u64: ParseIntError { kind: Empty }"},
      {{CancelOrderRequest{kBtcUsdt, ExchangeOrderId("18446744073709551616"), std::nullopt}},
       "Unable to parse batch cancel exchange order id to u64: ParseIntError { kind: PosOverflow }"},
  };
  for (const auto& c : cases)
    EXPECT_NE(error_text(run(h.client.cancel_batch_order(c.requests))).find(c.message), std::string::npos) << c.message;
  OrderRequest bad = order(CurrencyPair("DOGE", "USDT"), OrderType(K::Limit), OrderSide::Buy, 1, 1);
  EXPECT_NE(error_text(run(h.client.place_batch_order({order(kBtcUsdt, OrderType(K::Limit), OrderSide::Buy, 0.01, 30000), bad})))
                .find("This currency pair is invalid: "),
            std::string::npos);
  // A batch takes no conditional order either.
  EXPECT_EQ(error_text(run(h.client.place_batch_order(
                {order(kBtcUsdt, OrderType::stop_market(Direction::Down, 29000), OrderSide::Sell, 0.01, 0)}))),
            "BinanceLinear takes no stop orders: Binance USD-M takes them only through its algo-order endpoint "
            "(/fapi/v1/algoOrder), which this engine does not have");
  // Every order of a batch has its value checked, market orders too.
  EXPECT_EQ(error_text(run(h.client.place_batch_order({order(kBtcUsdt, OrderType(K::Market), OrderSide::Buy, 0.0019, 2000)}))),
            "The order value is invalid: 3.8, order value must be greater than: 5.0");
  EXPECT_EQ(h.sender->request_count(), 0u);
}

TEST(BinanceInverseClient, PlacementCancelAndAmend) {
  Inverse h;
  testing_support::LogCapture logs(lx_core::log::Level::Debug);
  h.reply(load_fixture("dapi_order_created.json"));
  OrderRequest limit = order(kBtcUsd, OrderType(K::Limit), OrderSide::Buy, 1, 30000);
  limit.post_only = true;
  limit.time_in_force = TimeInForce::IOC;
  limit.hedge_mode = true;
  limit.reduce_only = true;
  ASSERT_TRUE(run(h.client.place_order(limit)));
  h.reply(load_fixture("dapi_order_created.json"));
  ASSERT_TRUE(run(h.client.place_order(order(kBtcUsd, OrderType(K::LimitMaker), OrderSide::Sell, 3, 30100.5))));
  h.reply(load_fixture("dapi_order_created.json"));
  OrderRequest stop = order(kBtcUsd, OrderType::stop_limit(Direction::Down, 29000), OrderSide::Sell, 2, 30000);
  stop.extra_params = ParamMap{{"positionSide", "LONG"}, {"stopPrice", "29000"}};
  auto placed = run(h.client.place_order(stop));
  ASSERT_TRUE(placed) << placed.error().to_string();
  EXPECT_EQ(placed->exchange, Exchange::BinanceInverse);

  h.reply(load_fixture("dapi_order_cancelled.json"));
  ASSERT_TRUE(run(h.client.cancel_order(CancelOrderRequest{kBtcUsd, ExchangeOrderId("123"), std::nullopt})));
  ReplaceOrderRequest amend;
  amend.currency_pair = kBtcUsd;
  amend.quantity = 3;
  amend.price = 64250.5;
  amend.order_id = ExchangeOrderId("9");
  amend.client_order_id = ClientOrderId("c9");
  h.reply(load_fixture("dapi_order_replaced.json"));
  ASSERT_TRUE(run(h.client.replace_order(amend)));

  const auto reqs = h.requests();
  ASSERT_EQ(reqs.size(), 5u);
  expect_request(reqs[0], HTTPMethod::POST,
                 futures_url("/dapi/v1/order", {{"price", "30000"},
                                                {"quantity", "1"},
                                                {"reduceOnly", "true"},
                                                {"side", "BUY"},
                                                {"symbol", "BTCUSD_PERP"},
                                                {"timeInForce", "GTX"},
                                                {"type", "LIMIT"}}));
  // LimitMaker: a limit order with the post-only time in force, price and quantity.
  expect_request(reqs[1], HTTPMethod::POST,
                 futures_url("/dapi/v1/order", {{"price", "30100.5"},
                                                {"quantity", "3"},
                                                {"side", "SELL"},
                                                {"symbol", "BTCUSD_PERP"},
                                                {"timeInForce", "GTX"},
                                                {"type", "LIMIT"}}));
  // A stop-limit order: its trigger, its limit price; only the listed
  // extra parameters pass.
  expect_request(reqs[2], HTTPMethod::POST,
                 futures_url("/dapi/v1/order", {{"price", "30000"},
                                                {"quantity", "2"},
                                                {"side", "SELL"},
                                                {"stopPrice", "29000"},
                                                {"symbol", "BTCUSD_PERP"},
                                                {"timeInForce", "GTC"},
                                                {"type", "STOP"}}));
  expect_request(reqs[3], HTTPMethod::DELETE,
                 futures_url("/dapi/v1/order", {{"orderId", "123"}, {"symbol", "BTCUSD_PERP"}}));
  expect_request(reqs[4], HTTPMethod::PUT,
                 futures_url("/dapi/v1/order", {{"origClientOrderId", "c9"},
                                                {"price", "64250.5"},
                                                {"quantity", "3"},
                                                {"side", "BUY"},
                                                {"symbol", "BTCUSD_PERP"}}));
  bool debug_raw = false;
  for (const auto& r : logs.records())
    debug_raw |= r.level == lx_core::log::Level::Debug && r.target == "lx_exchanges::binance::inverse::rest::client" &&
                 r.message.rfind("Raw response from [cancel_order]: ", 0) == 0;
  EXPECT_TRUE(debug_raw);
}

// COIN-M names a trigger by what it does to the order's side: STOP when the
// price moves against it (a buy's rise, a sell's fall), TAKE_PROFIT the other
// way; a stop-limit carries its limit and rests (GTC), a stop carries its
// quantity and never closePosition.
TEST(BinanceInverseClient, TriggerOrdersTakeTheTypeOfTheirSideAndDirection) {
  struct Case {
    OrderSide side;
    Direction direction;
    bool limit;
    const char* type;
  };
  const Case cases[] = {
      {OrderSide::Buy, Direction::Up, true, "STOP"},          {OrderSide::Sell, Direction::Down, true, "STOP"},
      {OrderSide::Buy, Direction::Down, true, "TAKE_PROFIT"}, {OrderSide::Sell, Direction::Up, true, "TAKE_PROFIT"},
      {OrderSide::Buy, Direction::Up, false, "STOP_MARKET"},  {OrderSide::Sell, Direction::Up, false, "TAKE_PROFIT_MARKET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    Inverse h;
    h.reply(load_fixture("dapi_order_created.json"));
    const OrderType type =
        c.limit ? OrderType::stop_limit(c.direction, 50000) : OrderType::stop_market(c.direction, 50000);
    OrderRequest o = order(kBtcUsd, type, c.side, 2, 50100);
    o.client_order_id = ClientOrderId("probestop");
    ASSERT_TRUE(run(h.client.place_order(o)));
    Query sent{{"newClientOrderId", "probestop"}, {"quantity", "2"},           {"side", c.side == OrderSide::Buy ? "BUY" : "SELL"},
               {"stopPrice", "50000"},            {"symbol", "BTCUSD_PERP"}, {"type", c.type}};
    if (c.limit) {
      sent["price"] = "50100";
      sent["timeInForce"] = "GTC";
    }
    expect_request(h.requests().at(0), HTTPMethod::POST, futures_url("/dapi/v1/order", sent));
  }
}

TEST(BinanceInverseClient, PlacementRefusalsAndUnlistedReplySymbol) {
  Inverse h;
  EXPECT_EQ(error_text(run(h.client.place_order(order(kBtcUsd, OrderType(K::Market), OrderSide::Buy, 60001, 0)))),
            "The order cont value is invalid: 60001.0, order cont value must be within: 1.0, and: 1000000.0");
  EXPECT_EQ(error_text(run(h.client.place_order(order(kBtcUsdt, OrderType(K::Market), OrderSide::Buy, 1, 0)))),
            R"(This currency pair is invalid: CurrencyPair { base: "BTC", quote: "USDT" })");
  EXPECT_EQ(h.sender->request_count(), 0u);
  // The exchange placed the order: the refusal names it.
  h.reply(test::edit(load_fixture("dapi_order_created.json"), R"("symbol":"BTCUSD_PERP")", R"("symbol":"XRPUSD_PERP")"));
  EXPECT_EQ(error_text(run(h.client.place_order(order(kBtcUsd, OrderType(K::Market), OrderSide::Buy, 1, 0)))),
            "Cannot find symbol info for XRPUSD_PERP in exchange BinanceInverse (exchange order id 22542179)");
}

TEST(BinanceInverseClient, OpenOrdersFiltersAndLimitRule) {
  Inverse h;
  h.reply(load_fixture("dapi_open_orders.json"));
  auto open = run(h.client.get_open_orders(
      kBtcUsd, ParamMap{{"orderLinkId", "x1"}, {"foo", "1"}, {"symbol", "ETHUSD"}, {"OrderId", "1"}, {"limit", "20"}}));
  ASSERT_TRUE(open) << open.error().to_string();
  ASSERT_EQ(open->size(), 2u);
  EXPECT_EQ(open->at(0).price, std::optional<double>(100.0));  // avgPrice 0
  EXPECT_EQ(open->at(1).price, std::optional<double>(101.5));
  EXPECT_EQ(open->at(0).exchange_order_id.str(), "42");
  expect_request(h.requests().at(0), HTTPMethod::GET,
                 futures_url("/dapi/v1/openOrders", {{"limit", "20"}, {"orderLinkId", "x1"}, {"symbol", "BTCUSD_PERP"}}));

  EXPECT_EQ(error_text(run(h.client.get_open_orders(std::nullopt, ParamMap{{"limit", "1001"}}))),
            "Invalid limit request params input, only 1 to 1000 are valid!");
  EXPECT_EQ(error_text(run(h.client.get_open_orders(std::nullopt, ParamMap{{"limit", "1.5"}}))),
            R"(Unable to parse limit value: "1.5", error: ParseIntError { kind: InvalidDigit })");
  EXPECT_EQ(h.sender->request_count(), 1u);

  h.reply(test::edit(load_fixture("dapi_open_orders.json"), R"("symbol":"ETHUSD_PERP")", R"("symbol":"XRPUSD_PERP")"));
  EXPECT_EQ(error_text(run(h.client.get_open_orders(std::nullopt, std::nullopt))),
            "Unable to parse order result: Cannot find symbol info for XRPUSD_PERP in exchange BinanceInverse");
}

TEST(BinanceInverseClient, BalancePositionsFundingAndNotOffered) {
  Inverse h;
  h.reply(load_fixture("dapi_account.json"));
  auto balances = run(h.client.get_account_balance(std::nullopt, std::nullopt));
  ASSERT_TRUE(balances) << balances.error().to_string();
  ASSERT_EQ(balances->size(), 2u);
  EXPECT_EQ(balances->at(0).available_balance, 0.00241969);
  EXPECT_EQ(balances->at(1).margin_balance, std::nullopt);

  h.reply(load_fixture("dapi_position_risk.json"));
  auto positions = run(h.client.get_open_positions(std::nullopt, ParamMap{{"margin_asset", "BTC"}, {"x", "y"}}));
  ASSERT_TRUE(positions) << positions.error().to_string();
  EXPECT_EQ(positions->size(), 2u);

  h.reply(load_fixture("dapi_premium_index.json"));
  auto funding = run(h.client.get_funding_rate(kBtcUsd));
  ASSERT_TRUE(funding) << funding.error().to_string();
  EXPECT_EQ(funding->mark_price, std::optional<double>(11.5));
  EXPECT_EQ(funding->symbol, kBtcUsd);
  EXPECT_EQ(lx_core::utils::time::unix_millis(funding->next_funding_time), 1700006400000u);
  h.reply("[]");
  EXPECT_EQ(error_text(run(h.client.get_funding_rate(kBtcUsd))),
            "Type: ParsingError Message: Unable to parse funding rate: empty list");

  const auto reqs = h.requests();
  ASSERT_EQ(reqs.size(), 4u);
  expect_request(reqs[0], HTTPMethod::GET, futures_url("/dapi/v1/account", {}));
  expect_request(reqs[1], HTTPMethod::GET, futures_url("/dapi/v1/positionRisk", {}));
  expect_request(reqs[2], HTTPMethod::GET,
                 futures_url("/dapi/v1/premiumIndex", {{"symbol", "BTCUSD_PERP"}}, common::kUnsigned));

  auto one = run(h.client.get_symbol_info(kBtcUsd, std::nullopt));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->count("BTCUSD"), 1u);
  EXPECT_EQ(error_text(run(h.client.get_order_book_snapshot(kBtcUsd, std::nullopt))),
            "BinanceInverse does not support get_order_book_snapshot");
  EXPECT_EQ(error_text(run(h.client.get_order_details(kBtcUsd, "x"))),
            "BinanceInverse has yet to implement get_order_details");
  EXPECT_EQ(error_text(run(h.client.get_current_hedge_mode(std::nullopt))),
            "BinanceInverse has yet to implement get_current_hedge_mode");
  EXPECT_EQ(h.sender->request_count(), 4u);
}

// Binance lists a COIN-M position for every symbol, zero-size ones and dated
// contracts included: those of symbols the client does not hold are skipped
// (debug log), zero-size ones are closed positions, and a record that does
// not read is skipped with a warning.
TEST(BinanceInverseClient, PositionsOfUnknownSymbolsAreSkipped) {
  using lx_core::domain::exchanges::entities::PositionMargin;
  using lx_core::domain::exchanges::entities::PositionSide;
  Inverse h;
  h.reply(load_fixture("dapi_position_risk_all.json"));
  testing_support::LogCapture logs(lx_core::log::Level::Debug);
  auto positions = run(h.client.get_open_positions(std::nullopt, std::nullopt));
  ASSERT_TRUE(positions) << positions.error().to_string();
  expect_request(h.requests().at(0), HTTPMethod::GET, futures_url("/dapi/v1/positionRisk", {}));
  ASSERT_EQ(positions->size(), 2u);
  const auto& btc = positions->at(0);
  EXPECT_EQ(btc.symbol, kBtcUsd);
  EXPECT_EQ(btc.quantity, 12.0);
  EXPECT_EQ(btc.entry_price, 64250.5);
  EXPECT_EQ(btc.leverage, 20.0);
  EXPECT_EQ(btc.unrealized_pnl, 0.0000144);
  EXPECT_EQ(btc.position_side, PositionSide::OneWayLong);
  EXPECT_EQ(btc.margin, PositionMargin::Cross);
  EXPECT_EQ(btc.exchange, Exchange::BinanceInverse);
  const auto& eth = positions->at(1);
  EXPECT_EQ(eth.symbol, CurrencyPair("ETH", "USD"));
  EXPECT_EQ(eth.quantity, 0.0);
  EXPECT_EQ(eth.position_side, PositionSide::Closed);
  EXPECT_EQ(eth.margin, PositionMargin::Isolated);

  std::size_t warnings = 0;
  for (const auto& r : logs.records()) {
    if (r.level == lx_core::log::Level::Warn) {
      ++warnings;
      EXPECT_NE(r.message.find("skipped 1 of 5 records of a list that do not read: record 4: unknown variant `SIDE`"),
                std::string::npos)
          << r.message;
    }
  }
  EXPECT_EQ(test::skipped_positions(logs, "lx_exchanges::binance::inverse::rest::client"),
            (std::vector<std::string>{
                "Skipping the position of BCHUSD_241227: not a symbol of this client",
                "Skipping the position of BTCUSD_241227: not a symbol of this client",
            }));
  EXPECT_EQ(warnings, 1u);
}

// With a pair, USD-M is asked for its symbol and COIN-M for the pair, which
// Binance answers with every contract of the pair: only the client's own
// symbol for the pair counts (BTCUSD_PERP, not the dated BTCUSD_250627 or
// another pair's record), and no record of it is a flat account.
TEST(BinanceFuturesClient, ThePositionsOfAPairAreThoseOfItsOwnSymbol) {
  using lx_core::domain::exchanges::entities::PositionSide;
  struct Case {
    const char* what;
    std::string reply;
    std::size_t count;
  };
  const Case cases[] = {
      {"the pair's reply", load_fixture("dapi_position_risk_pair.json"), 1},
      {"a reply of every symbol", load_fixture("dapi_position_risk.json"), 1},
      {"no record of the symbol", "[]", 0},
  };
  for (const auto& c : cases) {
    Inverse h;
    h.reply(c.reply);
    auto positions = run(h.client.get_open_positions(kBtcUsd, ParamMap{{"margin_asset", "BTC"}}));
    ASSERT_TRUE(positions) << c.what << ": " << positions.error().to_string();
    expect_request(h.requests().at(0), HTTPMethod::GET, futures_url("/dapi/v1/positionRisk", {{"pair", "BTCUSD"}}));
    ASSERT_EQ(positions->size(), c.count) << c.what;
    if (c.count == 0) continue;
    EXPECT_EQ(positions->front().symbol, kBtcUsd) << c.what;
    EXPECT_NE(positions->front().position_side, PositionSide::Closed) << c.what;
  }
  Inverse short_three;
  short_three.reply(load_fixture("dapi_position_risk_pair.json"));
  auto btc = run(short_three.client.get_open_positions(kBtcUsd, std::nullopt));
  ASSERT_TRUE(btc) << btc.error().to_string();
  ASSERT_EQ(btc->size(), 1u);
  EXPECT_EQ(btc->front().quantity, 3.0);
  EXPECT_EQ(btc->front().position_side, PositionSide::OneWayShort);

  Linear linear;
  linear.reply(load_fixture("fapi_position_risk.json"));
  auto usdt = run(linear.client.get_open_positions(kBtcUsdt, std::nullopt));
  ASSERT_TRUE(usdt) << usdt.error().to_string();
  expect_request(linear.requests().at(0), HTTPMethod::GET,
                 futures_url("/fapi/v2/positionRisk", {{"symbol", "BTCUSDT"}}));
  ASSERT_EQ(usdt->size(), 1u);
  EXPECT_EQ(usdt->front().symbol, kBtcUsdt);
  EXPECT_EQ(usdt->front().position_side, PositionSide::Closed);
}

// USD-M lists every symbol's position: a dated contract is left out, and
// one of a symbol the client does not hold (a contract listed after it was
// made) is skipped with one debug line instead of failing the list.
TEST(BinanceLinearClient, PositionsOfSymbolsTheClientDoesNotHoldAreSkipped) {
  Linear h;
  h.reply(load_fixture("fapi_position_risk.json"));
  testing_support::LogCapture logs(lx_core::log::Level::Debug);
  auto positions = run(h.client.get_open_positions(std::nullopt, std::nullopt));
  ASSERT_TRUE(positions) << positions.error().to_string();
  expect_request(h.requests().at(0), HTTPMethod::GET, futures_url("/fapi/v2/positionRisk", {}));
  ASSERT_EQ(positions->size(), 1u);
  EXPECT_EQ(positions->front().symbol, kBtcUsdt);
  EXPECT_EQ(test::skipped_positions(logs, "lx_exchanges::binance::linear::rest::client"),
            std::vector<std::string>{"Skipping the position of NEWUSDT: not a symbol of this client"});
}

TEST(BinanceFuturesClient, UnifiedAdapterAndDebugForm) {
  auto sender = std::make_shared<ScriptedSender>();
  UnifiedRestAdapter<inverse::rest::client::Client> adapter(Inverse::parts(sender), &futures_clock);
  EXPECT_EQ(adapter.client_id(), "binance-inverse_contract");
  EXPECT_EQ(adapter.exchange(), Exchange::BinanceInverse);
  auto book = run(adapter.unified_order_book_snapshot(kBtcUsd, std::nullopt));
  ASSERT_FALSE(book);
  EXPECT_EQ(book.error().to_string(),
            "An error occurred while calling the exchange's rest API: BinanceInverse does not support "
            "get_order_book_snapshot");
  sender->push(ScriptedReply::respond(200, load_fixture("dapi_open_orders.json")));
  auto open = run(adapter.unified_get_open_orders(std::nullopt, std::nullopt));
  ASSERT_TRUE(open) << open.error().to_string();
  EXPECT_TRUE(open->at(0).reduce_only);
  const std::string text = lx_core::fmt::debug_string(adapter.native());
  EXPECT_EQ(text.rfind("Client { rest_client: ExchangeClient { ", 0), 0u) << text;
  EXPECT_NE(text.find(R"(client_id: "binance-inverse_contract", rkey: HmacSha256Key, symbol_info: )"),
            std::string::npos);
  EXPECT_NE(text.find(R"(UnknownFilter { filter_type: "TRAILING_DELTA_LIMIT" })"), std::string::npos);
  EXPECT_EQ(text.find("test-secret"), std::string::npos);
  EXPECT_EQ(text.find("test-key-0001"), std::string::npos);
}

TEST(BinanceFuturesSigning, DocumentedExample) {
  // The signing example of the exchange's USD-M futures API documentation.
  const common::HmacSha256Key key("2b5eb11e18796d12d88f13dc27dbbd02c2cc51ff7059765ed9821957d82bb4d9");
  EXPECT_EQ(key.sign_hex("symbol=BTCUSDT&side=BUY&type=LIMIT&quantity=1&price=9000&timeInForce=GTC&recvWindow=5000&"
                         "timestamp=1591702613943"),
            "3c661234138461fcc7a7d8746c6558c9842d4e10870d2ecbedf7777cad694af9");
  EXPECT_EQ(futures::rfc3986_encode(R"([{"a":"b c~-._"}])"), "%5B%7B%22a%22%3A%22b%20c~-._%22%7D%5D");
}

}  // namespace
}  // namespace lx_exchanges::binance::testing
