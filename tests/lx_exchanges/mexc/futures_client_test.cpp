// The MEXC linear and inverse futures clients against scripted replies:
// exact requests (method, path, query order), the order checks, the
// parameters of each order kind and the position-side table, replies read
// into unified records, and the operations the markets do not offer.

#include <gtest/gtest.h>

#include "lx_core/domain/exchanges/rest_caller.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "lx_exchanges/mexc/fixtures.hpp"
#include "lx_exchanges/mexc/futures/client.hpp"
#include "lx_exchanges/testing/fixtures.hpp"
#include "testing/scripted_sender.hpp"

namespace lx_exchanges::mexc::futures {
namespace {

using lx_core::client::rest::ExchangeClientOptions;
using lx_core::client::rest::HTTPMethod;
using lx_core::client::rest::HttpRequest;
using lx_core::domain::exchanges::UnifiedRestAdapter;
using lx_core::domain::exchanges::entities::ClientOrderId;
using lx_core::domain::exchanges::entities::Direction;
using lx_core::domain::exchanges::entities::ExchangeOrderId;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::ParamMap;
using lx_core::domain::exchanges::entities::PositionSide;
using lx_exchanges::test::error_text;
using lx_exchanges::test::run;
using testing_support::ScriptedReply;
using testing_support::ScriptedSender;

constexpr std::uint64_t kNow = 1717200000000;
// Both the clients and signed_url take the time from here, which makes their timestamps and
// signatures agree.
std::uint64_t fixed_clock() { return kNow; }

// Assembles what a futures client is built from, with the scripted sender in place of the network
// and the contract list taken from a fixture. Both markets use the linear error handler and differ
// in the exchange and family they pass on.
ClientParts parts(std::shared_ptr<ScriptedSender> s, Market market) {
  ExchangeClientOptions options;
  options.retry_pause = std::chrono::milliseconds(1);
  // One attempt per call: a failing reply comes back as an error at once and does not use up the
  // reply scripted for the next call, so request counts stay exact.
  options.max_attempts = 1;
  Transport transport(lx_core::domain::exchanges::common::ExchangeErrorHandler<linear::rest::error::ErrorHandlerMexc>(
                          "test", false, market.exchange),
                      HeadersBuilderMexc(market.api, "test-key-0001", "test-secret", 5000), std::move(s), options);
  auto list = models::ContractList::parse(testing::load_fixture("contract_detail.json")).value();
  auto unified = models::into_unified(list, market.exchange).value();
  // The client gets the contracts twice: as read from the exchange, keyed by the exchange's own
  // symbol, and as unified records. On a repeated symbol, emplace keeps the first.
  std::unordered_map<std::string, models::SymbolInfoResult> symbols;
  for (auto& c : list.data) symbols.emplace(c.symbol, c);
  return ClientParts{std::move(transport), "contract.mexc.com", mexc::to_string(market.api), std::move(symbols),
                     std::move(unified)};
}

// A client together with its scripted sender. The market follows from the client type: linear gets
// kLinear, the other kInverse. The sender must stay declared before the client, because members
// are initialised in that order and the client's initialiser uses it.
template <class C>
struct Harness {
  std::shared_ptr<ScriptedSender> sender = std::make_shared<ScriptedSender>();
  C client{parts(sender, std::is_same_v<C, linear::rest::client::Client> ? kLinear : kInverse),
           common::HmacSha256Key("test-secret"), &fixed_clock};
  // Queues a reply. Tests queue it before the call that consumes it, and one harness can serve
  // several calls in turn.
  void reply(const std::string& body, std::uint16_t status = 200) { sender->push(ScriptedReply::respond(status, body)); }
};
using Linear = Harness<linear::rest::client::Client>;
using Inverse = Harness<inverse::rest::client::Client>;

// Builds the expected URL with the same signer, secret and clock as the client. A comparison with
// it therefore checks the path and the parameters; that the signature itself is right is checked
// against a fixed value in the MexcSigning test.
std::string signed_url(const std::string& path, common::Query query) {
  return common::build_uri("contract.mexc.com", path, std::move(query), common::HmacSha256Key("test-secret"),
                           common::kSigned, &fixed_clock)
      .value();
}

// The query without "timestamp" and "signature".
std::string params_of(const HttpRequest& r) {
  std::string out;
  // Without a question mark, find gives npos and adding one wraps to 0, which the loop takes as
  // "nothing left", so the result is empty.
  std::size_t at = r.url.find('?') + 1;
  while (at != 0 && at <= r.url.size()) {
    const std::size_t end = r.url.find('&', at);
    const std::string pair = r.url.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // rfind with position 0 tests whether the pair starts with the name. For example
    // "a=1&timestamp=5&b=2" becomes "a=1&b=2".
    if (pair.rfind("timestamp=", 0) != 0 && pair.rfind("signature=", 0) != 0) out += (out.empty() ? "" : "&") + pair;
    // After the last pair the position goes back to 0, which ends the loop.
    at = end == std::string::npos ? 0 : end + 1;
  }
  return out;
}

// A placement reply with 21 fields. It has no "time", which placing an order does not need but the
// list of open orders does.
constexpr const char* kCreated =
    R"({"clientOrderId":"c1","cumQty":"0","cumQuote":"0","executedQty":"0","orderId":22542179,"avgPrice":"0.0",)"
    R"("origQty":"10","price":"30000","reduceOnly":true,"side":"SELL","positionSide":"BOTH","status":"NEW",)"
    R"("stopPrice":"0","closePosition":false,"symbol":"BTCUSDT","timeInForce":"GTC","type":"LIMIT",)"
    R"("origType":"LIMIT","updateTime":1566818724722,"workingType":"CONTRACT_PRICE","priceProtect":false})";
// A cancellation reply with 20 fields: it lacks the average price, and gives quantity and price as
// numbers where the placement reply has texts.
constexpr const char* kCancelled =
    R"({"clientOrderId":"c1","cumQty":"0","cumQuote":"0","executedQty":"0","orderId":7,"origQty":10,)"
    R"("origType":"LIMIT","price":2.0,"reduceOnly":false,"side":"BUY","positionSide":"BOTH","status":"CANCELED",)"
    R"("stopPrice":"0","closePosition":false,"symbol":"BTCUSDT","timeInForce":"GTC","type":"LIMIT",)"
    R"("updateTime":1,"workingType":"CONTRACT_PRICE","priceProtect":false})";

OrderRequest order(OrderType type, OrderSide side, double qty, double price) {
  OrderRequest o;
  o.currency_pair = CurrencyPair("BTC", "USDT");
  o.order_type = type;
  o.side = side;
  o.quantity = qty;
  o.price = price;
  return o;
}

TEST(MexcFuturesClient, OrderParametersByKindAndPositionSide) {
  struct Case {
    OrderRequest o;
    const char* sent;  // the query without timestamp and signature
  };
  // Asks for post-only together with IOC to show which wins: the order goes out with
  // timeInForce=PostOnly.
  OrderRequest post_only = order(OrderType::Kind::Limit, OrderSide::Buy, 1.23456, 30000);
  post_only.post_only = true;
  post_only.time_in_force = lx_core::domain::exchanges::entities::TimeInForce::IOC;
  OrderRequest reducing = order(OrderType::Kind::Market, OrderSide::Sell, 1, 30000);
  reducing.reduce_only = true;
  // In hedge mode the position side expresses the reduction: a reducing buy closes a short, so
  // SHORT is sent and reduceOnly is left out. The one-way order above sends BOTH with
  // reduceOnly=true.
  OrderRequest hedge_reduce_buy = order(OrderType::Kind::Market, OrderSide::Buy, 1, 30000);
  hedge_reduce_buy.hedge_mode = hedge_reduce_buy.reduce_only = true;
  OrderRequest hedge_open_sell = order(OrderType::Kind::Market, OrderSide::Sell, 1, 30000);
  hedge_open_sell.hedge_mode = true;
  // The extra parameters compete with the order's own fields. The stopPrice of 31500 replaces the
  // trigger of 31000, workingType is passed on, and leverage is not sent.
  OrderRequest extras = order(OrderType::stop_market(Direction::Up, 31000), OrderSide::Buy, 1, 30000);
  extras.client_order_id = ClientOrderId("id-1");
  extras.extra_params = ParamMap{{"stopPrice", "31500"}, {"workingType", "MARK_PRICE"}, {"leverage", "20"}};
  // Parameters appear in key order. The market quantity 1.23456 goes out as 1.2, while the limit
  // order sends it unchanged. The stop-limit order carries no timeInForce, and the stop-market
  // order sends closePosition=true in place of its quantity.
  const Case cases[] = {
      {order(OrderType::Kind::Market, OrderSide::Buy, 1.23456, 30000),
       "positionSide=BOTH&quantity=1.2&side=Buy&symbol=BTCUSDT&type=Market"},
      {order(OrderType::Kind::Limit, OrderSide::Buy, 1.23456, 30000),
       "positionSide=BOTH&price=30000&quantity=1.23456&side=Buy&symbol=BTCUSDT&timeInForce=GTC&type=Limit"},
      {post_only,
       "positionSide=BOTH&price=30000&quantity=1.23456&side=Buy&symbol=BTCUSDT&timeInForce=PostOnly&type=Limit"},
      {order(OrderType::stop_limit(Direction::Down, 29000), OrderSide::Sell, 2, 28900),
       "positionSide=BOTH&price=28900&quantity=2&side=Sell&stopPrice=29000&symbol=BTCUSDT&type=StopLimit"},
      {reducing, "positionSide=BOTH&quantity=1&reduceOnly=true&side=Sell&symbol=BTCUSDT&type=Market"},
      {hedge_reduce_buy, "positionSide=SHORT&quantity=1&side=Buy&symbol=BTCUSDT&type=Market"},
      {hedge_open_sell, "positionSide=SHORT&quantity=1&side=Sell&symbol=BTCUSDT&type=Market"},
      {extras, "closePosition=true&newClientOrderId=id-1&positionSide=BOTH&side=Buy&stopPrice=31500&symbol=BTCUSDT&"
               "type=StopMarket&workingType=MARK_PRICE"},
  };
  // A new harness for each row, so that request 0 belongs to this row. The scripted reply is the
  // same for them all and need not match the order sent.
  for (const auto& c : cases) {
    Linear h;
    h.reply(kCreated);
    auto placed = run(h.client.place_order(c.o));
    ASSERT_TRUE(placed) << placed.error().to_string();
    const auto req = h.sender->requests().at(0);
    EXPECT_EQ(req.method, HTTPMethod::POST);
    EXPECT_EQ(req.url.substr(0, req.url.find('?')), "https://contract.mexc.com/fapi/v1/order");
    EXPECT_EQ(params_of(req), c.sent);
  }
  // The other half of the hedge table: an opening buy and a reducing sell both act on the long
  // position. With the two SHORT rows above, the four combinations of side and reduce_only are
  // covered.
  OrderRequest hedge_open_buy = order(OrderType::Kind::Market, OrderSide::Buy, 1, 30000);
  hedge_open_buy.hedge_mode = true;
  // Copied from the opening buy, so hedge_mode is already set.
  OrderRequest hedge_reduce_sell = hedge_open_buy;
  hedge_reduce_sell.side = OrderSide::Sell;
  hedge_reduce_sell.reduce_only = true;
  for (const auto& o : {hedge_open_buy, hedge_reduce_sell}) {
    Linear h;
    h.reply(kCreated);
    ASSERT_TRUE(run(h.client.place_order(o)));
    EXPECT_NE(params_of(h.sender->requests().at(0)).find("positionSide=LONG"), std::string::npos);
  }
}

TEST(MexcFuturesClient, OrderChecksSendNothing) {
  OrderRequest unknown = order(OrderType::Kind::Limit, OrderSide::Buy, 1, 1);
  unknown.currency_pair = CurrencyPair("ETH", "USDT");
  OrderRequest bad_id = order(OrderType::Kind::Limit, OrderSide::Buy, 1, 30000);
  bad_id.client_order_id = ClientOrderId("a#b");
  // The checks in turn: a pair missing from the contract list; 0.09 under the minimum quantity of
  // 0.1; and an order value, quantity times price, under 1. The value check covers market orders
  // too, so a price of 0 gives 1 * 0 = 0 and is refused, while 0.15 * 5 = 0.75 fails for a limit
  // order. The last row has a '#', which in a URL would start the fragment and cut off the rest of
  // the query.
  const std::pair<OrderRequest, std::string> refusals[] = {
      {unknown, R"(This currency pair is invalid: CurrencyPair { base: "ETH", quote: "USDT" })"},
      {order(OrderType::Kind::Limit, OrderSide::Buy, 0.09, 30000),
       "The quantity is invalid: 0.09, quantity must be within: 0.1"},
      {order(OrderType::Kind::Market, OrderSide::Buy, 1, 0),
       "The order value is invalid: 0.0, order value must be greater than: 1.0"},
      {order(OrderType::Kind::Limit, OrderSide::Buy, 0.15, 5),
       "The order value is invalid: 0.75, order value must be greater than: 1.0"},
      {bad_id, "unable add parameter to query with key newClientOrderId: the value cannot be sent unencoded, it "
               "contains '#'"},
  };
  for (const auto& [o, message] : refusals) {
    Linear h;
    EXPECT_EQ(error_text(run(h.client.place_order(o))), message);
    // No reply is scripted, and the count shows that the order was turned down before a request
    // was made.
    EXPECT_EQ(h.sender->request_count(), 0u);
  }
  // A quantity equal to the price unit passes.
  Linear h;
  h.reply(kCreated);
  // Here 0.1 is the bound itself, and 0.1 * 30000 = 3000 is well above the minimum value, so
  // neither check stops the order.
  EXPECT_TRUE(run(h.client.place_order(order(OrderType::Kind::Limit, OrderSide::Buy, 0.1, 30000))));
}

TEST(MexcFuturesClient, RepliesBecomeUnifiedRecordsOfTheClientsMarket) {
  Inverse h;
  h.reply(kCreated);
  auto placed = run(h.client.place_order(order(OrderType::Kind::Limit, OrderSide::Sell, 1, 30000)));
  ASSERT_TRUE(placed) << placed.error().to_string();
  // The reply does not say which market it comes from. The client adds its own.
  EXPECT_EQ(placed->exchange, Exchange::MexcInverse);
  EXPECT_EQ(placed->exchange_order_id.str(), "22542179");
  EXPECT_EQ(placed->reduce_only, true);
  auto created = lx_core::domain::exchanges::to_order_response(std::move(placed).value());
  ASSERT_TRUE(created);
  EXPECT_EQ(created->orig.as_object().size(), 21u);
  // `orig` lists the fields in the record's order and with snake-case names, not as the reply had
  // them: the reply starts with clientOrderId, yet avg_price comes first.
  EXPECT_EQ(created->orig.as_object().begin()->key(), "avg_price");

  h.reply(kCancelled);
  lx_core::domain::exchanges::CancelOrderRequest cancel;
  cancel.currency_pair = CurrencyPair("BTC", "USDT");
  // A client's own id makes the cancellation go out with origClientOrderId, as the request check
  // at the end shows.
  cancel.order_id = ClientOrderId("c1");
  auto cancelled = run(h.client.cancel_order(cancel));
  ASSERT_TRUE(cancelled) << cancelled.error().to_string();
  auto response = lx_core::domain::exchanges::to_order_response(std::move(cancelled).value());
  ASSERT_TRUE(response);
  const auto& orig = response->orig.as_object();
  EXPECT_EQ(orig.size(), 20u);
  EXPECT_EQ(orig.begin()->key(), "client_order_id");
  // The reply had the number 2.0; the writer gives it as a plain decimal text without the
  // fraction.
  EXPECT_EQ(orig.at("price").as_string(), "2");

  h.reply(std::string("[") + kCreated + "]");
  auto open = run(h.client.get_open_orders(std::nullopt, ParamMap{{"limit", "5"}}));
  ASSERT_TRUE(open) << open.error().to_string();  // an order record lacks "time": skipped
  EXPECT_TRUE(open->empty());
  // The same kind of order, now with "time", so it reads. It has no cumQty, which an open order
  // can do without.
  h.reply(R"([{"avgPrice":"0","clientOrderId":"c","cumQuote":"0","executedQty":"0","orderId":1,"origQty":"1",)"
          R"("origType":"LIMIT","price":"1","reduceOnly":false,"side":"BUY","positionSide":"BOTH","status":"NEW",)"
          R"("stopPrice":"0","closePosition":false,"symbol":"BTCUSDT","time":1,"timeInForce":"GTC","type":"LIMIT",)"
          R"("updateTime":1,"workingType":"MARK_PRICE","priceProtect":false}])");
  open = run(h.client.get_open_orders(CurrencyPair("BTC", "USDT"), std::nullopt));
  ASSERT_TRUE(open) << open.error().to_string();
  EXPECT_EQ(open->at(0).exchange, Exchange::MexcInverse);

  const auto reqs = h.sender->requests();
  // Four calls, four requests, in order: place, cancel, and the two lists of open orders.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].method, HTTPMethod::DELETE);
  EXPECT_EQ(reqs[1].url, signed_url("/fapi/v1/order", {{"origClientOrderId", "c1"}, {"symbol", "BTCUSDT"}}));
  // The limit of 5 passed in the extra parameters does not reach the query.
  EXPECT_EQ(reqs[2].url, signed_url("/fapi/v1/openOrders", {}));
  EXPECT_EQ(reqs[3].url, signed_url("/fapi/v1/openOrders", {{"symbol", "BTCUSDT"}}));
}

TEST(MexcFuturesClient, CancelAllTreatsCode200AsSuccessAndAFailingStatusAsAnError) {
  Linear h;
  // The success reply has the same code-and-message shape as an error, so the client must let code
  // 200 through instead of reporting it.
  h.reply(R"({"code":200,"msg":"The operation of cancel all open order is done."})");
  EXPECT_TRUE(run(h.client.cancel_all_orders({CurrencyPair("BTC", "USDT"), std::nullopt})));
  h.reply("[]");
  EXPECT_TRUE(run(h.client.cancel_all_orders({CurrencyPair("BTC", "USDT"), std::nullopt})));
  // The same shape with a negative code and status 400 is a real error, and the exchange's text
  // must reach the caller.
  h.reply(R"({"code":-2011,"msg":"Unknown order sent."})", 400);
  EXPECT_NE(error_text(run(h.client.cancel_all_orders({CurrencyPair("BTC", "USDT"), std::nullopt})))
                .find("Unknown order sent."),
            std::string::npos);
  // The body is not JSON, so the failure has to come from the status.
  h.reply("bad gateway", 502);
  EXPECT_FALSE(run(h.client.cancel_all_orders({CurrencyPair("BTC", "USDT"), std::nullopt})));
  EXPECT_EQ(h.sender->requests().at(0).method, HTTPMethod::DELETE);
  EXPECT_EQ(h.sender->requests().at(0).url, signed_url("/fapi/v1/allOpenOrders", {{"symbol", "BTCUSDT"}}));
}

TEST(MexcFuturesClient, BalancePositionsAndBook) {
  Linear h;
  h.reply(R"({"feeTier":0,"canTrade":true,"canDeposit":true,"canWithdraw":true,"updateTime":0,)"
          R"("multiAssetsMargin":false,"totalInitialMargin":"0","totalMaintMargin":"0","totalWalletBalance":"0",)"
          R"("totalUnrealizedProfit":"0","totalMarginBalance":"0","totalPositionInitialMargin":"0",)"
          R"("totalOpenOrderInitialMargin":"0","totalCrossWalletBalance":"0","totalCrossUnPnl":"0",)"
          R"("availableBalance":"0","maxWithdrawAmount":"0","assets":[{"asset":"USDT","walletBalance":"100.5",)"
          R"("unrealizedProfit":"0","marginBalance":"0","maintMargin":"0","initialMargin":"0",)"
          R"("positionInitialMargin":"0","openOrderInitialMargin":"0","crossWalletBalance":"0","crossUnPnl":"0",)"
          R"("availableBalance":80,"maxWithdrawAmount":"0","marginAvailable":true,"updateTime":0}]})");
  // Neither argument narrows the request or the result: asking for BTC still returns the USDT
  // balance, and the query checked below has no "a".
  auto balance = run(h.client.get_account_balance(std::vector<std::string>{"BTC"}, ParamMap{{"a", "b"}}));
  ASSERT_TRUE(balance) << balance.error().to_string();
  EXPECT_EQ(balance->at(0).coin, "USDT");
  EXPECT_EQ(balance->at(0).wallet_balance, 100.5);
  // This balance came as the number 80 while the others are texts; both forms read.
  EXPECT_EQ(balance->at(0).available_balance, 80.0);
  EXPECT_EQ(balance->at(0).exchange, Exchange::MexcLinear);

  // Builds a position record in which the symbol and the signed amount vary. Entry price 30000,
  // mark price 30100 and leverage 20 stay fixed for the margin check.
  const auto position = [](const char* symbol, const char* amount) {
    return std::string(R"({"entryPrice":"30000","marginType":"cross","isAutoAddMargin":"false","isolatedMargin":"0",)"
                       R"("leverage":"20","liquidationPrice":"0","markPrice":"30100","positionAmt":")") +
           amount + R"(","symbol":")" + symbol +
           R"(","unRealizedProfit":"1","positionSide":"BOTH","updateTime":1717200000000})";
  };
  // The second record is for a pair that was not asked for. It is returned as well: the pair goes
  // into the query, but the reply is not filtered by it.
  h.reply("[" + position("BTC_USDT", "-2") + "," + position("PEPE_USDT", "0") + "]");
  auto positions = run(h.client.get_open_positions(CurrencyPair("BTC", "USDT"), std::nullopt));
  ASSERT_TRUE(positions) << positions.error().to_string();
  ASSERT_EQ(positions->size(), 2u);
  // The record says positionSide BOTH, so the direction comes from the sign of the amount: -2 is a
  // short, and 0 is a closed position.
  EXPECT_EQ(positions->at(0).position_side, PositionSide::OneWayShort);
  // The margin uses the size without its sign, and the entry price: 2 * 30000 / 20 = 3000. With
  // the mark price it would be 3010.
  EXPECT_EQ(positions->at(0).initial_margin, 2 * 30000.0 / 20);
  EXPECT_EQ(positions->at(1).position_side, PositionSide::Closed);
  // A symbol missing from the contract list fails the whole call, although the BTC_USDT record
  // before it is good.
  h.reply("[" + position("BTC_USDT", "1") + "," + position("DOGE_USDT", "1") + "]");
  EXPECT_EQ(error_text(run(h.client.get_open_positions(std::nullopt, std::nullopt))), "Symbol DOGE_USDT not found");
  // An object where a list is expected. The check covers the client's own prefix and leaves the
  // reader's wording open.
  h.reply("{}");
  EXPECT_NE(error_text(run(h.client.get_open_positions(std::nullopt, std::nullopt))).find("Unable to parse positions: "),
            std::string::npos);

  h.reply(R"({"lastUpdateId":9,"bids":[["1.5","2"]],"asks":[]})");
  auto book = run(h.client.get_order_book_snapshot(CurrencyPair("BTC", "USDT"), ParamMap{{"limit", "5"}}));
  ASSERT_TRUE(book) << book.error().to_string();
  EXPECT_EQ(book->exchange, Exchange::MexcLinear);
  EXPECT_EQ(book->last_update_id, 9u);

  const auto reqs = h.sender->requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].url, signed_url("/fapi/v2/account", {}));
  // Position requests name the symbol without an underscore, "BTCUSDT", although the reply's
  // records use "BTC_USDT".
  EXPECT_EQ(reqs[1].url, signed_url("/fapi/v2/positionRisk", {{"symbol", "BTCUSDT"}}));
  EXPECT_EQ(reqs[2].url, signed_url("/fapi/v2/positionRisk", {}));
  // The book request is unsigned, so it has neither timestamp nor signature. It uses the symbol
  // with an underscore and, unlike the other reads in this test, passes the extra parameter on.
  EXPECT_EQ(reqs[4].url, "https://contract.mexc.com/fapi/v1/depth?limit=5&symbol=BTC_USDT");
}

TEST(MexcFuturesClient, PositionsCarryTheClientsOwnMarket) {
  // Both clients receive this one reply, so a difference in the results can come just from the
  // client's own market.
  const std::string reply =
      R"([{"entryPrice":"30000","marginType":"cross","isAutoAddMargin":"false","isolatedMargin":"0",)"
      R"("leverage":"20","liquidationPrice":"0","markPrice":"30100","positionAmt":"1","symbol":"BTC_USDT",)"
      R"("unRealizedProfit":"1","positionSide":"BOTH","updateTime":1717200000000}])";
  Linear linear;
  linear.reply(reply);
  auto lp = run(linear.client.get_open_positions(std::nullopt, std::nullopt));
  ASSERT_TRUE(lp) << lp.error().to_string();
  EXPECT_EQ(lp->at(0).exchange, Exchange::MexcLinear);
  Inverse inverse;
  inverse.reply(reply);
  auto ip = run(inverse.client.get_open_positions(std::nullopt, std::nullopt));
  ASSERT_TRUE(ip) << ip.error().to_string();
  EXPECT_EQ(ip->at(0).exchange, Exchange::MexcInverse);
}

TEST(MexcFuturesClient, SymbolInfoNotOfferedAndDebugForm) {
  Inverse h;
  // Answered from the contract list given to the client when it was built, keyed by the exchange's
  // symbol; the count of requests below stays at 0.
  EXPECT_EQ(run(h.client.get_symbol_info(CurrencyPair("BTC", "USDT"), std::nullopt))->count("BTC_USDT"), 1u);
  EXPECT_EQ(error_text(run(h.client.get_symbol_info(CurrencyPair("BTC", "USD"), std::nullopt))),
            "Unable to find symbol info for BTC_USD");
  // The wording differs on purpose of the check: replace_order is "not supported", the next three
  // are "yet to implement", and get_order_details gives a plain text without the exchange's name.
  // Callers that match on these texts depend on it.
  EXPECT_EQ(error_text(run(h.client.replace_order({}))), "MexcInverse does not support replace_order");
  EXPECT_EQ(error_text(run(h.client.get_funding_rate({}))), "MexcInverse has yet to implement get_funding_rate");
  EXPECT_EQ(error_text(run(h.client.place_batch_order({}))), "MexcInverse has yet to implement place_batch_order");
  EXPECT_EQ(error_text(run(h.client.get_spot_margin_info({}))),
            "MexcInverse has yet to implement get_spot_margin_info");
  EXPECT_EQ(error_text(run(h.client.get_order_details(CurrencyPair("BTC", "USDT"), "1"))), "not yet implemented");
  // A default request has no pair, and the client refuses it before anything is sent.
  EXPECT_EQ(error_text(run(h.client.cancel_order({}))), "Symbol is required!");
  EXPECT_EQ(h.sender->request_count(), 0u);
  EXPECT_EQ(h.client.client_id(), "mexc-inverse_contract");
  const std::string text = lx_core::fmt::debug_string(h.client);
  EXPECT_EQ(text.rfind("Client { rest_client: ExchangeClient { ", 0), 0u) << text;
  // The debug text includes the transport, which holds the credentials, so neither the secret nor
  // the full API key may show up in it.
  EXPECT_EQ(text.find("test-secret"), std::string::npos);
  EXPECT_EQ(text.find("test-key-0001"), std::string::npos);
}

}  // namespace
}  // namespace lx_exchanges::mexc::futures
