// The spot and spot-margin clients against scripted replies: exact requests
// (method, path, query, headers, no body), placement checks, replies read
// into unified records, and the operations the markets do not offer.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "lx_core/domain/exchanges/rest_caller.hpp"
#include "lx_exchanges/binance/harness.hpp"
#include "testing/log_capture.hpp"

namespace lx_exchanges::binance::testing {
namespace {

using lx_core::client::rest::HTTPMethod;
using lx_core::domain::exchanges::CancelAllOrdersRequest;
using lx_core::domain::exchanges::CancelOrderRequest;
using lx_core::domain::exchanges::CurrencyPair;
using lx_core::domain::exchanges::OrderRequest;
using lx_core::domain::exchanges::UnifiedRestAdapter;
using lx_core::domain::exchanges::entities::ClientOrderId;
using lx_core::domain::exchanges::entities::ExchangeOrderId;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::ParamMap;
using lx_core::domain::exchanges::entities::TimeInForce;
using Spot = Harness<spot::rest::client::Client>;
using Margin = Harness<spotmargin::rest::client::Client>;

// The reply's quantity, 0.001, differs from the quantities the tests send, so a record that echoed
// the request would be noticed. The padded zeros in price and origQty let a test see that the
// record holds the plain forms 25000 and 0.001.
constexpr const char* kSpotCreated =
    R"({"symbol":"BTCUSDT","orderId":28,"orderListId":-1,"clientOrderId":"abc","transactTime":1507725176595,)"
    R"("price":"25000.00000000","origQty":"0.00100000","executedQty":"0.0","cummulativeQuoteQty":"0.0",)"
    R"("status":"NEW","timeInForce":"GTC","type":"LIMIT","side":"BUY","workingTime":1507725176595,)"
    R"("selfTradePreventionMode":"NONE","fills":[]})";
// The quantity carries a thousands comma, and "1,000.5" has to read as 1000.5. The price's last
// zero is dropped in the record, which shows 27000.1.
constexpr const char* kMarginCreated =
    R"({"symbol":"BTCUSDT","orderId":28,"clientOrderId":"abc","transactTime":1507725176595,"price":"27000.10",)"
    R"("origQty":"1,000.5","executedQty":"0","cummulativeQuoteQty":"0","status":"NEW","timeInForce":"GTC",)"
    R"("type":"LIMIT","side":"BUY","isIsolated":false,"selfTradePreventionMode":"NONE"})";
// Two client ids come back: origClientOrderId names the order that was cancelled, clientOrderId
// the cancel itself. The unified record must carry the first, orig-1.
constexpr const char* kSpotCancelled =
    R"({"symbol":"BTCUSDT","origClientOrderId":"orig-1","orderId":4,"orderListId":-1,"clientOrderId":"cancel-1",)"
    R"("transactTime":1684804350068,"price":"0.00000000","origQty":"10.00000000","executedQty":"0",)"
    R"("cummulativeQuoteQty":"0","status":"CANCELED","timeInForce":"GTC","type":"LIMIT","side":"SELL",)"
    R"("selfTradePreventionMode":"NONE"})";
// Here orderId is a string and price a number, the reverse of the spot reply above. The margin
// reader has to take both forms, or a cancel that went through would be reported as a failure to
// read.
constexpr const char* kMarginCancelled =
    R"({"symbol":"BTCUSDT","origClientOrderId":"orig-1","orderId":"28","isIsolated":true,"clientOrderId":"c",)"
    R"("price":1.5,"origQty":"2","executedQty":"0","cummulativeQuoteQty":"0","status":"CANCELED",)"
    R"("timeInForce":"GTC","type":"LIMIT","side":"SELL"})";

// Sets just the five fields that most cases vary. Post-only, time in force, client id and extra
// parameters keep the defaults of OrderRequest, which is why the plain limit orders below go out
// with timeInForce=GTC. The price is set for market orders too, where it serves the notional check
// but is not sent.
OrderRequest order(OrderType type, OrderSide side, double qty, double price) {
  OrderRequest o;
  o.currency_pair = CurrencyPair("BTC", "USDT");
  o.order_type = type;
  o.side = side;
  o.quantity = qty;
  o.price = price;
  return o;
}

// With no '?' in the URL, find gives npos, and npos + 1 wraps to 0, so the whole URL comes back
// instead of an exception.
std::string query_of(const HttpRequest& r) { return r.url.substr(r.url.find('?') + 1); }

// The signed query without its timestamp and signature.
std::string order_query(const HttpRequest& r) {
  std::string q = query_of(r);
  const auto at = q.find("timestamp=");
  // Removes the timestamp with the '&' behind it, so another parameter has to follow it before the
  // signature. In an order query "type" does, as the keys are sorted. Were the timestamp last,
  // this would take the '&' that the next line looks for, and the signature would stay in. With no
  // timestamp at all, erase throws.
  q.erase(at, q.find('&', at) + 1 - at);
  return q.substr(0, q.find("&signature="));
}

TEST(BinanceSpotClient, LimitOrderRequestAndReply) {
  Spot h;
  h.reply(kSpotCreated);
  OrderRequest o = order(OrderType(OrderType::Kind::Limit), OrderSide::Buy, 0.5, 30000);
  o.client_order_id = ClientOrderId("abc");
  // quoteOrderQty is on the list of extras that spot passes on and appears in the expected URL
  // below. reduceOnly is not, so it is dropped without an error and the order still goes out.
  o.extra_params = ParamMap{{"quoteOrderQty", "10"}, {"reduceOnly", "true"}};
  auto placed = run(h.client.place_order(o));
  ASSERT_TRUE(placed) << placed.error().to_string();
  const auto reqs = h.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, HTTPMethod::POST);
  EXPECT_EQ(reqs[0].body, nullptr);
  // Everything travels in the query and nothing in the body. The keys are in sorted order, and the
  // comparison covers the whole URL, so a parameter added, lost or moved fails it.
  EXPECT_EQ(reqs[0].url, signed_url("/api/v3/order", {{"newClientOrderId", "abc"},
                                                       {"price", "30000"},
                                                       {"quantity", "0.5"},
                                                       {"quoteOrderQty", "10"},
                                                       {"side", "BUY"},
                                                       {"symbol", "BTCUSDT"},
                                                       {"timeInForce", "GTC"},
                                                       {"type", "LIMIT"}}));
  // The signer's two headers; nothing of it signs a header.
  std::vector<std::pair<std::string, std::string>> signer_headers;
  // Other headers may be on the request; they are passed over here, and only the signer's are
  // compared, in the order they were added.
  for (const auto& hv : reqs[0].headers)
    if (hv.first == "Content-Type" || hv.first.rfind("X-MBX", 0) == 0) signer_headers.push_back(hv);
  EXPECT_EQ(signer_headers, (std::vector<std::pair<std::string, std::string>>{
                                {"Content-Type", "application/json"}, {"X-MBX-APIKEY", "test-key-0001"}}));
  EXPECT_EQ(reqs[0].url.find("recvWindow"), std::string::npos);

  EXPECT_EQ(placed->exchange_order_id.str(), "28");
  EXPECT_EQ(placed->client_order_id.str(), "abc");
  EXPECT_EQ(placed->exchange, Exchange::BinanceSpot);
  // The request asked for 0.5; the record takes the quantity that the reply states.
  EXPECT_EQ(placed->quantity, 0.001);
  EXPECT_FALSE(placed->reduce_only);
  // The move empties placed, so the checks on its fields have to stand above this line.
  auto response = lx_core::domain::exchanges::to_order_response(std::move(placed).value());
  ASSERT_TRUE(response);
  const auto& orig = response->orig.as_object();
  EXPECT_EQ(orig.size(), 15u);
  EXPECT_EQ(orig.at("price").as_string(), "25000");
  EXPECT_EQ(orig.at("orig_quantity").as_string(), "0.001");
  EXPECT_EQ(orig.at("order_list_id").as_int64(), -1);
}

TEST(BinanceSpotClient, QuantityRulesAndSentForms) {
  struct Case {
    OrderType type;
    OrderSide side;
    double qty;
    double price;
    const char* sent;  // the signed query without timestamp and signature
  };
  // Lot size 0.00001..9000 (5 places); market lot size "0.00000000"..100,
  // as Binance sends it: no minimum, a maximum for market orders only;
  // notional at least 5.
  const Case cases[] = {
      // A market buy sends the cut base quantity, never quantity x price.
      {OrderType(OrderType::Kind::Market), OrderSide::Buy, 0.5, 30000,
       "quantity=0.5&side=BUY&symbol=BTCUSDT&type=MARKET"},
      {OrderType(OrderType::Kind::Market), OrderSide::Sell, 0.1234567, 30000,
       "quantity=0.12345&side=SELL&symbol=BTCUSDT&type=MARKET"},
      {OrderType(OrderType::Kind::Market), OrderSide::Sell, 100, 30000,
       "quantity=100&side=SELL&symbol=BTCUSDT&type=MARKET"},
      // A market order without a price (as a live strategy sends it) leaves
      // the minimum notional to Binance.
      {OrderType(OrderType::Kind::Market), OrderSide::Buy, 0.5, 0, "quantity=0.5&side=BUY&symbol=BTCUSDT&type=MARKET"},
      // Past the market lot maximum, within the lot size.
      {OrderType(OrderType::Kind::Limit), OrderSide::Buy, 150, 30000,
       "price=30000&quantity=150&side=BUY&symbol=BTCUSDT&timeInForce=GTC&type=LIMIT"},
  };
  // A new harness for each case makes request 0 the request of that case. The third case sits
  // exactly on the market maximum of 100 and passes, so the bound is inclusive. In the second,
  // 0.1234567 is cut to five places and never rounded up, giving 0.12345.
  for (const auto& c : cases) {
    Spot h;
    h.reply(kSpotCreated);
    auto placed = run(h.client.place_order(order(c.type, c.side, c.qty, c.price)));
    ASSERT_TRUE(placed) << c.sent << ": " << placed.error().to_string();
    EXPECT_EQ(order_query(h.requests().at(0)), c.sent);
  }

  const std::string invalid = "The quantity is invalid: ";
  struct Refusal {
    OrderRequest o;
    std::string message;
  };
  // Pairs are looked up by their exact letters, so the lower-case btc/usdt is unknown although
  // BTC/USDT is listed.
  OrderRequest unknown = order(OrderType(OrderType::Kind::Limit), OrderSide::Buy, 1, 1);
  unknown.currency_pair = CurrencyPair("btc", "usdt");
  OrderRequest bad_id = order(OrderType(OrderType::Kind::Limit), OrderSide::Buy, 0.5, 30000);
  bad_id.client_order_id = ClientOrderId("a&quantity=9");
  // The range is checked on the quantity as given, before it is cut: 100.000001 would be cut to
  // 100 and pass, yet it is refused. 0.000009 at a price of 1e9 is worth 9000, so the lot size
  // alone refuses it. 0.0001 at 30000 is worth 3, under the minimum notional of 5, and gets the
  // same message. NaN must be refused as well, although it compares false with both bounds.
  const Refusal refusals[] = {
      {unknown, R"(This currency pair is invalid: CurrencyPair { base: "btc", quote: "usdt" })"},
      // The market lot maximum bounds market orders; the refusal names the lot size.
      {order(OrderType(OrderType::Kind::Market), OrderSide::Buy, 100.000001, 30000),
       invalid + "100.000001, quantity must be within: 1e-5, and: 9000.0"},
      {order(OrderType(OrderType::Kind::Limit), OrderSide::Buy, 9000.5, 30000),
       invalid + "9000.5, quantity must be within: 1e-5, and: 9000.0"},
      {order(OrderType(OrderType::Kind::Limit), OrderSide::Buy, 0.000009, 1e9),
       invalid + "9e-6, quantity must be within: 1e-5, and: 9000.0"},
      // Under the minimum notional with a known price.
      {order(OrderType(OrderType::Kind::Market), OrderSide::Buy, 0.0001, 30000),
       invalid + "0.0001, quantity must be within: 1e-5, and: 9000.0"},
      {order(OrderType(OrderType::Kind::Limit), OrderSide::Buy, std::numeric_limits<double>::quiet_NaN(), 1),
       invalid + "NaN, quantity must be within: 1e-5, and: 9000.0"},
      {bad_id, "unable add parameter to query with key newClientOrderId: the value cannot be sent unencoded, it "
               "contains '&'"},
  };
  for (const auto& c : refusals) {
    Spot h;
    EXPECT_EQ(error_text(run(h.client.place_order(c.o))), c.message);
    // No reply was scripted, and none is needed: a refused order must stop before anything is
    // sent.
    EXPECT_EQ(h.sender->request_count(), 0u);
  }

  // A symbol without MARKET_LOT_SIZE takes limit and market orders alike,
  // within its lot size.
  auto sender = std::make_shared<ScriptedSender>();
  // Takes the market lot filter out of the exchange info, which leaves the lot size as the one
  // quantity bound for both order types.
  const std::string no_market_lot = edit(load_fixture("exchange_info.json"),
                                         R"({"filterType": "MARKET_LOT_SIZE", "minQty": "0.00000000", )"
                                         R"("maxQty": "100.00000000", "stepSize": "0.00000000"},)",
                                         "");
  spot::rest::client::Client client(Spot::parts(sender, no_market_lot), &fixed_clock);
  // 150 lies over the market maximum of 100 that applied above and under the lot size maximum of
  // 9000. The market order therefore passes only because the filter is gone.
  for (const auto kind : {OrderType::Kind::Limit, OrderType::Kind::Market}) {
    sender->push(ScriptedReply::respond(200, kSpotCreated));
    auto placed = run(client.place_order(order(OrderType(kind), OrderSide::Sell, 150, 30000)));
    ASSERT_TRUE(placed) << placed.error().to_string();
  }
  const auto sent = sender->requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(order_query(sent[0]), "price=30000&quantity=150&side=SELL&symbol=BTCUSDT&timeInForce=GTC&type=LIMIT");
  EXPECT_EQ(order_query(sent[1]), "quantity=150&side=SELL&symbol=BTCUSDT&type=MARKET");
  // The lot size maximum still holds for a market order. This call has no scripted reply, as it
  // must be refused before sending.
  EXPECT_EQ(error_text(run(client.place_order(order(OrderType(OrderType::Kind::Market), OrderSide::Sell, 9000.5, 30000)))),
            invalid + "9000.5, quantity must be within: 1e-5, and: 9000.0");
}

// A post-only order is Binance's LIMIT_MAKER with price and quantity, on spot
// and margin alike; it has no time in force. A plain limit order keeps its own.
TEST(BinanceSpotClient, PostOnlyOrdersGoOutAsLimitMaker) {
  struct Case {
    OrderType::Kind kind;
    bool post_only;
    TimeInForce tif;
    const char* sent;  // the signed query without timestamp, signature and the margin side effect
  };
  // The first three rows ask for post-only in the three ways an order can: by its type, by the
  // flag and by its time in force. Each gives the same query, without timeInForce. The last row
  // sets none of them and keeps type LIMIT with its IOC.
  const Case cases[] = {
      {OrderType::Kind::LimitMaker, false, TimeInForce::GTC,
       "price=30000.5&quantity=0.25&side=SELL&symbol=BTCUSDT&type=LIMIT_MAKER"},
      {OrderType::Kind::Limit, true, TimeInForce::GTC,
       "price=30000.5&quantity=0.25&side=SELL&symbol=BTCUSDT&type=LIMIT_MAKER"},
      {OrderType::Kind::Limit, false, TimeInForce::PostOnly,
       "price=30000.5&quantity=0.25&side=SELL&symbol=BTCUSDT&type=LIMIT_MAKER"},
      {OrderType::Kind::Limit, false, TimeInForce::IOC,
       "price=30000.5&quantity=0.25&side=SELL&symbol=BTCUSDT&timeInForce=IOC&type=LIMIT"},
  };
  for (const auto& c : cases) {
    OrderRequest o = order(OrderType(c.kind), OrderSide::Sell, 0.25, 30000.5);
    o.post_only = c.post_only;
    o.time_in_force = c.tif;
    // The same order goes to both markets, each with its own harness and its own form of reply, so
    // one expected query serves for both.
    Spot spot;
    spot.reply(kSpotCreated);
    ASSERT_TRUE(run(spot.client.place_order(o)));
    EXPECT_EQ(order_query(spot.requests().at(0)), c.sent);
    Margin margin;
    margin.reply(kMarginCreated);
    ASSERT_TRUE(run(margin.client.place_order(o)));
    const HttpRequest sent = margin.requests().at(0);
    EXPECT_EQ(sent.url.rfind("https://api.binance.com/sapi/v1/margin/order?", 0), 0u) << sent.url;
    std::string q = order_query(sent);
    // "&sideEffectType=MARGIN_BUY" is 26 characters long. If the parameter were missing, find
    // would give npos and erase would throw, so its absence fails the test too.
    q.erase(q.find("&sideEffectType=MARGIN_BUY"), 26);
    EXPECT_EQ(q, c.sent);
  }
}

// A trigger order is named by what it does to the order's side: a stop-loss
// type when the price moves against it (a buy's rise, a sell's fall), a
// take-profit type the other way. A stop-limit carries its trigger, its limit
// and its time in force.
TEST(BinanceSpotClient, TriggerOrdersTakeTheTypeOfTheirSideAndDirection) {
  using lx_core::domain::exchanges::entities::Direction;
  struct Case {
    OrderSide side;
    Direction direction;
    bool limit;
    const char* sent;  // the signed query without timestamp and signature
  };
  const Case cases[] = {
      {OrderSide::Buy, Direction::Up, true,
       "newClientOrderId=probestoplimit&price=50100&quantity=0.01&side=BUY&stopPrice=50000&symbol=BTCUSDT&"
       "timeInForce=GTC&type=STOP_LOSS_LIMIT"},
      {OrderSide::Sell, Direction::Down, true,
       "newClientOrderId=probestoplimit&price=50100&quantity=0.01&side=SELL&stopPrice=50000&symbol=BTCUSDT&"
       "timeInForce=GTC&type=STOP_LOSS_LIMIT"},
      {OrderSide::Buy, Direction::Down, true,
       "newClientOrderId=probestoplimit&price=50100&quantity=0.01&side=BUY&stopPrice=50000&symbol=BTCUSDT&"
       "timeInForce=GTC&type=TAKE_PROFIT_LIMIT"},
      {OrderSide::Sell, Direction::Up, true,
       "newClientOrderId=probestoplimit&price=50100&quantity=0.01&side=SELL&stopPrice=50000&symbol=BTCUSDT&"
       "timeInForce=GTC&type=TAKE_PROFIT_LIMIT"},
      {OrderSide::Sell, Direction::Down, false,
       "newClientOrderId=probestoplimit&quantity=0.01&side=SELL&stopPrice=50000&symbol=BTCUSDT&type=STOP_LOSS"},
      {OrderSide::Buy, Direction::Down, false,
       "newClientOrderId=probestoplimit&quantity=0.01&side=BUY&stopPrice=50000&symbol=BTCUSDT&type=TAKE_PROFIT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    // The price of 50100 is handed over for the stop-market orders as well, yet their expected
    // queries hold neither price nor timeInForce: only the stop-limit types send them. The
    // trigger, 50000, goes out as stopPrice in both.
    OrderRequest o = order(c.limit ? OrderType::stop_limit(c.direction, 50000) : OrderType::stop_market(c.direction, 50000),
                           c.side, 0.01, 50100);
    o.client_order_id = ClientOrderId("probestoplimit");
    Spot h;
    h.reply(kSpotCreated);
    ASSERT_TRUE(run(h.client.place_order(o)));
    const HttpRequest sent = h.requests().at(0);
    EXPECT_EQ(sent.method, HTTPMethod::POST);
    EXPECT_EQ(sent.url.rfind("https://api.binance.com/api/v3/order?", 0), 0u) << sent.url;
    EXPECT_EQ(order_query(sent), c.sent);
  }
}

TEST(BinanceSpotClient, CancelOpenOrdersBalanceAndBook) {
  Spot h;
  // The capture has to exist before the first call, since the raw replies of all six calls are
  // compared further down. Debug is the level at which they are logged.
  testing_support::LogCapture logs(lx_core::log::Level::Debug);
  h.reply(kSpotCancelled);
  CancelOrderRequest cancel;
  cancel.currency_pair = CurrencyPair("BTC", "USDT");
  cancel.order_id = ExchangeOrderId("12345");
  // Spot cancels drop this margin parameter; the expected URL holds the order id and the symbol
  // alone.
  cancel.extra_params = ParamMap{{"isIsolated", "TRUE"}};
  auto cancelled = run(h.client.cancel_order(cancel));
  ASSERT_TRUE(cancelled) << cancelled.error().to_string();
  EXPECT_EQ(cancelled->client_order_id.str(), "orig-1");
  EXPECT_EQ(cancelled->exchange_order_id.str(), "4");

  // The type of the id picks the parameter: an ExchangeOrderId is sent as orderId, a ClientOrderId
  // as origClientOrderId. Assigning to the same field switches from one to the other.
  cancel.order_id = ClientOrderId("my-1");
  h.reply(kSpotCancelled);
  ASSERT_TRUE(run(h.client.cancel_order(cancel)));
  h.reply("[]");
  ASSERT_TRUE(run(h.client.cancel_all_orders(CancelAllOrdersRequest{CurrencyPair("BTC", "USDT"), std::nullopt})));
  // Of the three extras in the next call, orderId and limit are passed on and foo is dropped. The
  // limit is parsed and written out again, so "+20" is sent as 20.
  h.reply("[]");
  auto open = run(h.client.get_open_orders(CurrencyPair("BTC", "USDT"),
                                           ParamMap{{"orderId", "7"}, {"limit", "+20"}, {"foo", "x"}}));
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->empty());
  h.reply(R"([{"coin":"BTC","depositAllEnable":true,"free":"0.5","freeze":"3","ipoable":"0","ipoing":"0",)"
          R"("isLegalMoney":false,"locked":"0.25","name":"Bitcoin","networkList":[]}])");
  // The caller asks for ETH, but the reply lists only BTC and that record is returned: the asset
  // list does not filter the spot balances.
  auto balance = run(h.client.get_account_balance(std::vector<std::string>{"ETH"}, std::nullopt));
  ASSERT_TRUE(balance);
  ASSERT_EQ(balance->size(), 1u);
  // free 0.5 plus locked 0.25 makes 0.75. The reply's freeze of 3 is not counted in.
  EXPECT_EQ(balance->at(0).wallet_balance, 0.75);
  EXPECT_EQ(balance->at(0).available_balance, 0.5);
  h.reply(R"({"lastUpdateId":42,"bids":[["30000.0","0.001"]],"asks":[["30001.0","0"]]})");
  // The book takes a limit of 5000, past the 1000 at which open orders are refused. Its request is
  // public, so the URL expected below has neither timestamp nor signature.
  auto book = run(h.client.get_order_book_snapshot(CurrencyPair("BTC", "USDT"), ParamMap{{"limit", "5000"}}));
  ASSERT_TRUE(book) << book.error().to_string();
  EXPECT_EQ(book->last_update_id, 42u);
  EXPECT_EQ(book->symbol, CurrencyPair("BTC", "USDT"));
  ASSERT_EQ(book->asks.size(), 1u);
  // An ask with quantity 0 means that the price level is gone, so it must be marked for removal
  // and not kept as an empty level.
  EXPECT_EQ(book->asks[0].price_action, lx_core::domain::exchanges::entities::LevelAction::Remove);

  // Every reply is logged raw at debug level before it is read.
  std::vector<std::string> raw;
  for (const auto& r : logs.records())
    if (r.target == "lx_exchanges::binance::spot::rest::client" && r.level == lx_core::log::Level::Debug)
      raw.push_back(r.message.substr(0, r.message.find("]: ") + 3));
  // Only the part up to "]: " is compared, which names the operation; the reply text behind it is
  // cut off. A cancel by either kind of id logs the same name.
  EXPECT_EQ(raw, (std::vector<std::string>{
                     "Raw response from [cancel_order]: ", "Raw response from [cancel_order]: ",
                     "Raw response from [cancel_all_orders]: ", "Raw response from [get_open_orders]: ",
                     "Raw response from [get_account_balance]: ", "Raw response from [get_order_book_snapshot]: "}));

  const auto reqs = h.requests();
  // The loop below indexes expected by the number of requests, so a seventh request would read
  // past the array if this did not stop the test.
  ASSERT_EQ(reqs.size(), 6u);
  const std::pair<HTTPMethod, std::string> expected[] = {
      {HTTPMethod::DELETE, signed_url("/api/v3/order", {{"orderId", "12345"}, {"symbol", "BTCUSDT"}})},
      {HTTPMethod::DELETE, signed_url("/api/v3/order", {{"origClientOrderId", "my-1"}, {"symbol", "BTCUSDT"}})},
      {HTTPMethod::DELETE, signed_url("/api/v3/openOrders", {{"symbol", "BTCUSDT"}})},
      {HTTPMethod::GET, signed_url("/api/v3/openOrders", {{"limit", "20"}, {"orderId", "7"}, {"symbol", "BTCUSDT"}})},
      {HTTPMethod::GET, signed_url("/sapi/v1/capital/config/getall", {})},
      {HTTPMethod::GET, "https://api.binance.com/api/v3/depth?limit=5000&symbol=BTCUSDT"},
  };
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].method, expected[i].first) << i;
    EXPECT_EQ(reqs[i].url, expected[i].second) << i;
    EXPECT_EQ(reqs[i].body, nullptr) << i;
  }
}

// Open orders as Binance lists them: conditional orders not yet working
// ("workingTime": -1) of the spot order types, and a record that does not
// read, which is skipped with a warning while the others are returned.
TEST(BinanceSpotClient, OpenOrdersReadSpotTypesAndSkipAnUnreadableRecord) {
  using Kind = OrderType::Kind;
  for (const bool margin : {false, true}) {
    Spot spot;
    Margin cross;
    // In the loop below, the inserted text is 19 characters and "isWorking" with its quotes 11, so
    // at + 30 is the first place behind both. A search starting nearer would find the same key
    // again and insert without end. For spot the condition is false from the start, and the
    // fixture stays as it is.
    std::string reply = load_fixture("open_orders.json");
    // The margin records carry "isIsolated" too.
    for (auto at = reply.find(R"("isWorking")"); margin && at != std::string::npos;
         at = reply.find(R"("isWorking")", at + 30))
      reply.insert(at, R"("isIsolated":false,)");
    (margin ? cross.sender : spot.sender)->push(ScriptedReply::respond(200, reply));
    testing_support::LogCapture logs(lx_core::log::Level::Warn);
    // Both markets are reduced to the same tuple, so that one expected list can be compared with
    // the two different record types.
    std::vector<std::tuple<std::string, std::string, double, double, Kind, OrderSide>> got;
    if (margin) {
      auto open = run(cross.client.get_open_orders(std::nullopt, std::nullopt));
      ASSERT_TRUE(open) << open.error().to_string();
      for (const auto& o : *open)
        got.emplace_back(o.exchange_order_id.str(), o.client_order_id.str(), *o.price, *o.quantity,
                         o.order_type->kind(), *o.side);
    } else {
      auto open = run(spot.client.get_open_orders(std::nullopt, std::nullopt));
      ASSERT_TRUE(open) << open.error().to_string();
      ASSERT_EQ(open->size(), 3u);
      // A conditional order that has not been triggered has no working time. The -1 must be kept
      // as it is and must not make the record unreadable.
      EXPECT_EQ(open->at(0).orig.working_time, -1);
      EXPECT_EQ(open->at(0).exchange, Exchange::BinanceSpot);
      for (const auto& o : *open)
        got.emplace_back(o.exchange_order_id.str(), o.client_order_id.str(), *o.price, *o.quantity,
                         o.order_type->kind(), *o.side);
    }
    // The ids jump from 31884302 to 31884304 where the unreadable record was left out; the others
    // keep the order of the reply. A take-profit market order has no limit price and reads as 0.0.
    const decltype(got) expected{
        {"31884301", "sl-limit-1", 58000.0, 0.002, Kind::BinanceStopLimit, OrderSide::Sell},
        {"31884302", "maker-1", 60000.0, 0.001, Kind::LimitMaker, OrderSide::Buy},
        {"31884304", "tp-1", 0.0, 2.0, Kind::TakeProfitMarket, OrderSide::Sell},
    };
    EXPECT_EQ(got, expected) << (margin ? "margin" : "spot");
    ASSERT_EQ(logs.records().size(), 1u);
    const std::string warning = logs.records()[0].message;
    // Records are counted from 0, so record 2 is the third of the four. The warning also quotes
    // the record itself, which lets a reader of the log find the order that is absent from the
    // result.
    EXPECT_EQ(warning.rfind("skipped 1 of 4 records of a list that do not read: record 2: ", 0), 0u) << warning;
    EXPECT_NE(warning.find(R"("clientOrderId":"odd-1")"), std::string::npos) << warning;
  }
}

TEST(BinanceSpotClient, RefusalsAndReadingFailures) {
  Spot h;
  // The pair is left unset. Without a symbol no cancel request can be built, so the call ends here
  // with an error.
  CancelOrderRequest no_pair;
  EXPECT_EQ(error_text(run(h.client.cancel_order(no_pair))), "Symbol is required!");
  // The value is parsed as an unsigned number first and checked against 1 to 1000 after that. An
  // empty text and "-5" therefore fail as parse errors, while 0 and 1001 parse and are refused by
  // the range.
  const std::pair<const char*, const char*> limits[] = {
      {"0", "Invalid limit request params input, only 1 to 1000 are valid!"},
      {"1001", "Invalid limit request params input, only 1 to 1000 are valid!"},
      {"", R"(Unable to parse limit value: "", error: ParseIntError { kind: Empty })"},
      {"-5", R"(Unable to parse limit value: "-5", error: ParseIntError { kind: InvalidDigit })"},
  };
  for (const auto& [limit, message] : limits)
    EXPECT_EQ(error_text(run(h.client.get_open_orders(std::nullopt, ParamMap{{"limit", limit}}))), message);
  // A '#' would begin the URL's fragment and cut off the rest of the query, so the value is
  // refused and the error names its key.
  EXPECT_NE(error_text(run(h.client.get_open_orders(std::nullopt, ParamMap{{"orderId", "1#2"}})))
                .find("with key orderId"),
            std::string::npos);
  EXPECT_EQ(error_text(run(h.client.get_open_positions(std::nullopt, std::nullopt))),
            "Rest API does not support get open positions!");
  // Two wordings have to be kept apart: "does not support" for replacing an order, "has yet to
  // implement" for the operations after it. Both are returned as errors, with no exception and no
  // request.
  EXPECT_EQ(error_text(run(h.client.replace_order({}))), "BinanceSpot does not support replace_order");
  EXPECT_EQ(error_text(run(h.client.get_funding_rate({}))), "BinanceSpot has yet to implement get_funding_rate");
  EXPECT_EQ(error_text(run(h.client.place_batch_order({}))), "BinanceSpot has yet to implement place_batch_order");
  EXPECT_EQ(error_text(run(h.client.get_spot_margin_info({"BTC"}))),
            "BinanceSpot has yet to implement get_spot_margin_info");
  EXPECT_EQ(error_text(run(h.client.get_order_details({}, "1"))),
            "BinanceSpot has yet to implement get_order_details");
  EXPECT_EQ(error_text(run(h.client.get_symbol_info(CurrencyPair("btc", "usdt"), std::nullopt))),
            "Unable to find symbol info for btcusdt");
  // The symbol is answered from the exchange info that the client already holds, which is why it
  // too leaves the request count at zero.
  EXPECT_EQ(run(h.client.get_symbol_info(CurrencyPair("BTC", "USDT"), std::nullopt))->size(), 1u);
  EXPECT_EQ(h.sender->request_count(), 0u);

  // Replies that do not read; HTML answers; an error body; a failing status after the code table.
  h.reply("{}");
  EXPECT_NE(error_text(run(h.client.get_open_orders(std::nullopt, std::nullopt))).find("Unable to parse order: "),
            std::string::npos);
  // The status is 200, so nothing but the parsing can tell that this is no order book.
  h.reply("<html>bad gateway</html>", 200);
  EXPECT_NE(error_text(run(h.client.get_order_book_snapshot(CurrencyPair("BTC", "USDT"), std::nullopt)))
                .find("Unable to parse order book: "),
            std::string::npos);
  h.reply(R"({"code":-2011,"msg":"Unknown order sent."})", 400);
  EXPECT_NE(error_text(run(h.client.cancel_all_orders(CancelAllOrdersRequest{CurrencyPair("BTC", "USDT"), {}})))
                .find("Unknown order sent."),
            std::string::npos);
  // When the error body is not JSON there is no code to look up, so the message has to show both
  // the raw text and the status for the cause to be found.
  h.reply("not json", 400);
  const std::string failed = error_text(run(h.client.cancel_all_orders(CancelAllOrdersRequest{CurrencyPair("BTC", "USDT"), {}})));
  EXPECT_NE(failed.find("not json"), std::string::npos) << failed;
  EXPECT_NE(failed.find("400"), std::string::npos) << failed;
  // Comes last in the test, as further requests from this process would meet the ban that it sets
  // off. The body is empty, so the status alone leads to this message.
  h.reply("", 418);
  EXPECT_NE(error_text(run(h.client.get_account_balance(std::nullopt, std::nullopt))).find("IP banned by Binance"),
            std::string::npos);
  // The ban holds back every client of the process at this address: lifted
  // for the tests that follow in it.
  lx_core::client::rest::AddressRateGates::process().clear();
}

TEST(BinanceSpotMarginClient, OrdersCarryTheSideEffectAndOnlyMarginExtras) {
  Margin h;
  h.reply(kMarginCreated);
  OrderRequest o = order(OrderType(OrderType::Kind::Limit), OrderSide::Buy, 0.5, 20000);
  o.client_order_id = ClientOrderId("abc");
  // Of these extras only autoRepayAtCancel reaches the request. isIsolated is dropped, and
  // quantity cannot override the order's own: the expected URL still says 0.5.
  o.extra_params = ParamMap{{"isIsolated", "TRUE"}, {"quantity", "9"}, {"autoRepayAtCancel", "false"}};
  auto placed = run(h.client.place_order(o));
  ASSERT_TRUE(placed) << placed.error().to_string();
  EXPECT_EQ(placed->exchange, Exchange::BinanceSpotMargin);
  EXPECT_EQ(placed->quantity, 1000.5);
  auto response = lx_core::domain::exchanges::to_order_response(std::move(placed).value());
  EXPECT_EQ(response->orig.as_object().at("price").as_string(), "27000.1");
  // The record's members are in an order of their own and not that of the reply, which begins with
  // symbol.
  EXPECT_EQ(response->orig.as_object().begin()->key(), "client_order_id");

  h.reply(kMarginCreated);
  // A side effect named by the caller replaces the default MARGIN_BUY. The assignment also drops
  // the extras of the first order, so autoRepayAtCancel must be absent from the second URL.
  o.extra_params = ParamMap{{"sideEffectType", "AUTO_REPAY"}};
  ASSERT_TRUE(run(h.client.place_order(o)));
  h.reply(kMarginCancelled);
  CancelOrderRequest cancel;
  cancel.currency_pair = CurrencyPair("BTC", "USDT");
  cancel.order_id = ExchangeOrderId("28");
  auto cancelled = run(h.client.cancel_order(cancel));
  ASSERT_TRUE(cancelled) << cancelled.error().to_string();
  EXPECT_EQ(cancelled->exchange_order_id.str(), "28");
  EXPECT_EQ(cancelled->client_order_id.str(), "orig-1");
  h.reply("[]");
  ASSERT_TRUE(run(h.client.get_open_orders(CurrencyPair("BTC", "USDT"), ParamMap{{"limit", "5"}})));

  const auto reqs = h.requests();
  ASSERT_EQ(reqs.size(), 4u);
  const common::Query base{{"newClientOrderId", "abc"}, {"price", "20000"},   {"quantity", "0.5"},
                           {"side", "BUY"},             {"symbol", "BTCUSDT"}, {"timeInForce", "GTC"},
                           {"type", "LIMIT"}};
  // Both expected queries are copies of the common one, so they differ in the side effect and in
  // the repay flag alone.
  common::Query first = base;
  first["sideEffectType"] = "MARGIN_BUY";
  first["autoRepayAtCancel"] = "false";
  common::Query second = base;
  second["sideEffectType"] = "AUTO_REPAY";
  EXPECT_EQ(reqs[0].url, signed_url("/sapi/v1/margin/order", first));
  EXPECT_EQ(reqs[1].url, signed_url("/sapi/v1/margin/order", second));
  EXPECT_EQ(reqs[2].method, HTTPMethod::DELETE);
  EXPECT_EQ(reqs[2].url, signed_url("/sapi/v1/margin/order", {{"orderId", "28"}, {"symbol", "BTCUSDT"}}));
  // The margin open-orders query takes nothing from the caller's parameters.
  EXPECT_EQ(reqs[3].url, signed_url("/sapi/v1/margin/openOrders", {{"symbol", "BTCUSDT"}}));

  // No IP-ban rule on this market: the status is judged like any other.
  h.reply("", 418);
  // npos is the expected result here: the text must not mention a ban. The call still has to fail,
  // since an empty body is no balance.
  EXPECT_EQ(error_text(run(h.client.get_account_balance(std::nullopt, std::nullopt))).find("IP banned"),
            std::string::npos);
  EXPECT_EQ(error_text(run(h.client.replace_order({}))), "BinanceSpotMargin does not support replace_order");
  EXPECT_EQ(error_text(run(h.client.get_current_hedge_mode({}))),
            "BinanceSpotMargin has yet to implement get_current_hedge_mode");
}

TEST(BinanceSpotMarginClient, MarginInformationAsksThreeRepliesInOrder) {
  Margin h;
  // Replies are handed out in the order they are queued, so they must follow the order of the
  // requests: assets, then account, then rates. The nested "extra" in the first record is a member
  // the reader does not know, and it must be passed over.
  h.reply(R"([{"assetFullName":"Bitcoin","assetName":"BTC","isBorrowable":true,"isMortgageable":true,)"
          R"("userMinBorrow":"0.001","userMinRepay":"0","extra":{"a":1}},)"
          R"({"assetFullName":"Ether","assetName":"ETH","isBorrowable":false,"isMortgageable":true,)"
          R"("userMinBorrow":"0.1","userMinRepay":"0"}])");
  h.reply(R"({"borrowEnabled":true,"marginLevel":"11","totalAssetOfBtc":"6","totalLiabilityOfBtc":"1",)"
          R"("totalNetAssetOfBtc":"5","tradeEnabled":true,"transferEnabled":true,"userAssets":[)"
          R"({"asset":"BTC","borrowed":"0.5","free":"1","interest":"0","locked":"0","netAsset":"0.75"}]})");
  h.reply(R"([{"asset":"ETH","nextHourlyInterestRate":"0.00001"}])");
  testing_support::LogCapture logs(lx_core::log::Level::Error);
  // BTC and ETH are listed, btc is not. The unknown name costs one error record in the log and is
  // left out of the result, while the call still succeeds for the other two.
  auto info = run(h.client.get_spot_margin_info({"BTC", "btc", "ETH"}));
  ASSERT_TRUE(info) << info.error().to_string();
  ASSERT_EQ(info->size(), 2u);
  EXPECT_EQ(info->at(0).coin, "BTC");
  // None of the three replies states a maximum, so the largest double stands for no known limit.
  EXPECT_EQ(info->at(0).max_borrow_amount, std::numeric_limits<double>::max());
  EXPECT_EQ(info->at(0).min_borrow_amount, 0.001);
  EXPECT_EQ(info->at(0).borrowed_amount, 0.5);
  // The available amount is the account's netAsset, 0.75, and not its free amount, which is 1.
  EXPECT_EQ(info->at(0).available_amount, 0.75);
  // The rate reply lists only ETH. A coin missing from it gets a rate of 0, just as ETH, missing
  // from the account, gets a borrowed amount of 0 below.
  EXPECT_EQ(info->at(0).hourly_interest_rate, 0.0);
  EXPECT_TRUE(info->at(0).borrowable);
  EXPECT_EQ(info->at(1).coin, "ETH");
  EXPECT_EQ(info->at(1).borrowed_amount, 0.0);
  EXPECT_EQ(info->at(1).hourly_interest_rate, 0.00001);
  EXPECT_EQ(info->at(1).exchange, Exchange::BinanceSpotMargin);
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].message, "Cant find this asset: btc in spot margin info");

  const auto reqs = h.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The asset list is asked for without a signature, while the account and the rates need one.
  EXPECT_EQ(reqs[0].url, "https://api.binance.com/sapi/v1/margin/allAssets");
  EXPECT_EQ(reqs[1].url, signed_url("/sapi/v1/margin/account", {}));
  // The names go out as the caller gave them, the unknown btc included; it is dropped only when
  // the result is put together.
  EXPECT_EQ(reqs[2].url, signed_url("/sapi/v1/margin/next-hourly-interest-rate",
                                    {{"assets", "BTC,btc,ETH"}, {"isIsolated", "FALSE"}}));

  // A failure stops the rest: an error on the account request sends no rate request.
  Margin f;
  f.reply("[]");
  f.reply(R"({"code":-1002,"msg":"unauthorized"})", 401);
  EXPECT_FALSE(run(f.client.get_spot_margin_info({"BTC"})));
  EXPECT_EQ(f.sender->request_count(), 2u);
  // An unreadable reply: the collateral parsing error.
  Margin g;
  // A single object stands where a list is expected, so the reply as a whole cannot be read and
  // neither of the other two requests is sent.
  g.reply(R"({"assetName":"BTC"})");
  const std::string text = error_text(run(g.client.get_spot_margin_info({"BTC"})));
  EXPECT_NE(text.find("Unable to parse collaterral info: Error(\"invalid type"), std::string::npos) << text;
  EXPECT_EQ(g.sender->request_count(), 1u);
  // An asset record that does not read is skipped with a warning; the others answer.
  Margin s;
  // The BTC record gives userMinBorrow as a number where a string is expected, which makes just
  // that record unreadable. ETH, the one coin asked for, comes second and has to be found all the
  // same.
  s.reply(R"([{"assetFullName":"Bitcoin","assetName":"BTC","isBorrowable":true,"isMortgageable":true,)"
          R"("userMinBorrow":0.001,"userMinRepay":"0"},)"
          R"({"assetFullName":"Ether","assetName":"ETH","isBorrowable":true,"isMortgageable":true,)"
          R"("userMinBorrow":"0.1","userMinRepay":"0"}])");
  s.reply(R"({"borrowEnabled":true,"marginLevel":"11","totalAssetOfBtc":"6","totalLiabilityOfBtc":"1",)"
          R"("totalNetAssetOfBtc":"5","tradeEnabled":true,"transferEnabled":true,"userAssets":[]})");
  s.reply(R"([{"asset":"ETH","nextHourlyInterestRate":"0.00001"}])");
  testing_support::LogCapture warnings(lx_core::log::Level::Warn);
  auto eth = run(s.client.get_spot_margin_info({"ETH"}));
  ASSERT_TRUE(eth) << eth.error().to_string();
  ASSERT_EQ(eth->size(), 1u);
  EXPECT_EQ(eth->at(0).min_borrow_amount, 0.1);
  ASSERT_EQ(warnings.records().size(), 1u);
  EXPECT_NE(warnings.records()[0].message.find(R"(record 0: invalid type: floating point `0.001`, expected a string)"),
            std::string::npos)
      << warnings.records()[0].message;
  // An asset name that would change the signed query is refused before anything is sent.
  Margin k;
  // One bad name refuses the whole call, although BTC beside it is fine. If it were sent, its '&'
  // would end the asset list and add an isIsolated parameter of the caller's choosing.
  EXPECT_EQ(error_text(run(k.client.get_spot_margin_info({"BTC", "ETH&isIsolated=TRUE"}))),
            "Unable to ask for the margin asset ETH&isIsolated=TRUE: it contains '&'");
  EXPECT_EQ(k.sender->request_count(), 0u);
}

TEST(BinanceSpotClient, UnifiedAdapterAndDebugForm) {
  auto sender = std::make_shared<ScriptedSender>();
  UnifiedRestAdapter<spot::rest::client::Client> adapter(Spot::parts(sender), &fixed_clock);
  EXPECT_EQ(adapter.client_id(), "binance-spot");
  EXPECT_EQ(adapter.exchange(), Exchange::BinanceSpot);
  // The adapter passes the native client's refusal on, so the unified caller gets an error that
  // names the exchange and the operation.
  auto batch = run(adapter.unified_batch_create_order({}));
  ASSERT_FALSE(batch);
  EXPECT_NE(batch.error().to_string().find("BinanceSpot has yet to implement place_batch_order"), std::string::npos);
  sender->push(ScriptedReply::respond(200, "[]"));
  auto open = run(adapter.unified_get_open_orders(std::nullopt, std::nullopt));
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->empty());
  const std::string text = lx_core::fmt::debug_string(adapter.native());
  EXPECT_EQ(text.rfind("Client { rest_client: ExchangeClient { ", 0), 0u) << text;
  // The debug form shows the first four characters of the key and masks the rest, and prints the
  // signing key only by its type. The last two checks look through the whole text, so neither
  // value may turn up in another field.
  EXPECT_NE(text.find(R"(api_key: "test***")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(client_id: "binance-spot", rkey: HmacSha256Key, symbol_info: )"), std::string::npos);
  EXPECT_EQ(text.find("test-secret"), std::string::npos);
  EXPECT_EQ(text.find("test-key-0001"), std::string::npos);
}

}  // namespace
}  // namespace lx_exchanges::binance::testing
