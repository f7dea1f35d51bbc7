// The Zoomex linear client against a loopback HTTP server reached through
// ORVANE_ZOOMEX_REST_URL: construction through the symbol cache, and every
// operation's request (path, query, body) and reply conversion.

#include "lx_exchanges/zoomex/linear/rest/client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lx_core/cache/cache.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "lx_exchanges/testing/env_guard.hpp"
#include "lx_exchanges/testing/fixtures.hpp"
#include "lx_exchanges/testing/skipped_positions.hpp"
#include "testing/fake_http_server.hpp"

namespace lx_exchanges::zoomex::linear::rest {
namespace {

namespace entities = lx_core::domain::exchanges::entities;
using entities::Direction;
using entities::Environment;
using entities::OrderSide;
using entities::OrderType;
using lx_core::domain::exchanges::config::RestConfigCachedWithAPI;
using lx_core::runtime::block_on;
using testing_support::FakeHttpServer;
using testing_support::Reply;
using Kind = OrderType::Kind;

std::string fixture(const std::string& name) { return lx_exchanges::test::load_fixture("zoomex", name); }

// Wraps a result in a successful reply. The text is pasted in as it is, so the caller has to pass
// valid JSON.
std::string envelope(const std::string& result) {
  return R"({"retCode":0,"retMsg":"OK","result":)" + result + R"(,"retExtInfo":{},"time":1700000000000})";
}

// The cache handle is passed in, so clients built from the same handle share what the first one
// fetched.
RestConfigCachedWithAPI<> config(lx_core::cache::SharedCache cache, Environment env = Environment::Mainnet) {
  RestConfigCachedWithAPI<> c;
  c.api_key = "zoom-key-0001";
  c.api_secret = "zoom-secret";
  c.cache = std::move(cache);
  c.environment = env;
  return c;
}

// The server comes first because the guard needs its address, and members are built in declaration
// order. They are destroyed in reverse, so the guard goes before the server does. Each test gets a
// new fixture object and with it an empty cache, so its first construction has to fetch the
// symbols.
struct ZoomexLinear : ::testing::Test {
  FakeHttpServer server;
  test::EnvGuard env{"ORVANE_ZOOMEX_REST_URL", server.base_url()};
  lx_core::cache::SharedCache cache = lx_core::cache::make_in_memory_cache(16);
  std::size_t base = 0;  // requests sent by the construction

  // Queues the symbol list first, because building on an empty cache sends one request. base then
  // marks where the test's own requests begin. Call it once and before queueing other replies: a
  // second call would be served from the cache and leave its queued reply for the next operation.
  Client client() {
    server.push(Reply::respond(200, fixture("instruments_linear.json")));
    auto made = block_on(Client::create(config(cache)));
    // EXPECT and not ASSERT, since ASSERT returns without a value and so needs a void function.
    EXPECT_TRUE(made) << made.error().to_string();
    base = server.request_count();
    return std::move(made).value();
  }
  // Returns a copy of the latest request, and needs at least one to have been received.
  testing_support::RecordedRequest last() { return server.requests().back(); }
};

// A valid one-way order that the cases change one aspect at a time. Its quantity lies within the
// 0.001 to 100 allowed for BTCUSDT.
entities::OrderRequest limit_order() {
  entities::OrderRequest o;
  o.currency_pair = entities::CurrencyPair("BTC", "USDT");
  o.side = OrderSide::Buy;
  o.order_type = Kind::Limit;
  o.quantity = 0.5;
  o.price = 30000;
  return o;
}

TEST_F(ZoomexLinear, ConstructionFetchesOnceAndLaterOnesReadTheCache) {
  server.push(Reply::respond(200, fixture("instruments_linear.json")));
  auto first = block_on(Client::create(config(cache)));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->client_id(), "zoomex-linear_contract");
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/cloud/trade/v3/market/instruments-info?category=linear");
  // The instruments request is signed too, although it reads market data.
  EXPECT_TRUE(server.requests()[0].header("X-BAPI-SIGN").has_value());
  // The map is keyed by the plain symbol, without the "-Perp" that order bodies add.
  const auto& btc = first->unified_symbol_info().at("BTCUSDT");
  EXPECT_EQ(btc.exchange, entities::Exchange::ZoomexLinear);
  EXPECT_EQ(btc.quantity_precision, 3);
  EXPECT_EQ(btc.price_precision, 1);
  EXPECT_EQ(first->unified_symbol_info().at("ETHUSDT").min_qty, 0.01);

  auto key = get_cache_key(Environment::Mainnet, "symbol_info");
  ASSERT_TRUE(key);
  // The override URL is part of the key, so symbols fetched through different hosts do not mix.
  EXPECT_EQ(key.value(), server.base_url() + "_symbol_info");
  // value() unwraps the cache call itself, and the check below then asks whether an entry was
  // found.
  auto text = cache->get(key.value()).value();
  ASSERT_TRUE(text);
  // The cache text is the list alone; it reads back into the same record.
  EXPECT_EQ(text->rfind(R"({"category":"linear","list":[{"symbol":"BTCUSDT","baseCoin":"BTC")", 0), 0u) << *text;
  auto again = models::GetFuturesSymbolResult::parse(*text);
  ASSERT_TRUE(again);
  // Reading and writing again must reproduce the stored text exactly, so nothing is lost on the
  // way through the cache.
  EXPECT_EQ(again->to_cache_text(), *text);

  // No reply is queued for this construction. It can succeed only by reading the cache, and the
  // unchanged request count confirms it.
  auto second = block_on(Client::create(config(cache)));
  ASSERT_TRUE(second);
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(second->unified_symbol_info(), first->unified_symbol_info());
}

TEST_F(ZoomexLinear, DemoIsRefusedBeforeAnythingIsSent) {
  auto made = block_on(Client::create(config(cache, Environment::Demo)));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().to_string(), "not implemented: Demo environment is not supported on Zoomex");
  // Nothing was queued and nothing arrived: the environment is rejected before the symbol fetch.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ZoomexLinear, PlacesTheDocumentedLimitOrderByteForByte) {
  auto c = client();
  server.push(Reply::respond(200, envelope(R"({"orderId":"1","orderLinkId":"abc"})")));
  auto placed = block_on(c.place_order(limit_order()));
  ASSERT_TRUE(placed) << placed.error().to_string();
  EXPECT_EQ(last().target, "/cloud/trade/v3/order/create");
  // Compares the complete text, so key order and value types count. Keys are ascending, numbers
  // and the position index travel as text, and reduceOnly is a bare boolean.
  EXPECT_EQ(last().body,
            R"({"category":"linear","orderType":"Limit","positionIdx":"0","price":"30000","qty":"0.5",)"
            R"("reduceOnly":false,"side":"Buy","symbol":"BTCUSDT-Perp","timeInForce":"GTC"})");
  // The header appears only when the extras name a Referer, as the last case of the next test
  // does.
  EXPECT_FALSE(last().header("Referer").has_value());
  EXPECT_EQ(placed->exchange_order_id.str(), "1");
  EXPECT_EQ(placed->exchange, entities::Exchange::ZoomexLinear);
  // The reply holds just the two ids, so the quantity in the record is taken from the request.
  EXPECT_EQ(placed->quantity, 0.5);
}

TEST_F(ZoomexLinear, OrderFieldsFollowTypeFlagsAndExtras) {
  auto c = client();
  struct Case {
    const char* name;
    // A plain function pointer is enough, because the lambdas in the table capture nothing.
    void (*edit)(entities::OrderRequest&);
    std::vector<std::string> present;  // "key":value fragments in the body
    std::vector<std::string> absent;
  };
  // A market order goes without a price and as IOC, and a stop limit stays GTC even with
  // post_only. Direction Up is sent as 1 and Down as 2. In hedge mode the index follows the
  // position acted on, not the order's side: a reducing sell uses 1, while a reducing buy and an
  // opening sell use 2. Quantity is cut, not rounded, so 0.0019 becomes 0.001 and not 0.002.
  const std::vector<Case> cases{
      {"market with post_only goes IOC without price",
       [](entities::OrderRequest& o) { o.order_type = Kind::Market; o.post_only = true; },
       {R"("orderType":"Market")", R"("timeInForce":"IOC")"}, {R"("price")"}},
      {"post-only limit", [](entities::OrderRequest& o) { o.post_only = true; }, {R"("timeInForce":"PostOnly")"}, {}},
      {"stop market down", [](entities::OrderRequest& o) { o.order_type = OrderType::stop_market(Direction::Down, 29000); },
       {R"("orderType":"Market")", R"("triggerPrice":"29000")", R"("triggerDirection":2)"}, {R"("price")"}},
      {"stop limit keeps its own tif with post_only",
       [](entities::OrderRequest& o) { o.order_type = OrderType::stop_limit(Direction::Up, 31000); o.post_only = true; },
       {R"("orderType":"Limit")", R"("price":"30000")", R"("triggerDirection":1)", R"("timeInForce":"GTC")"}, {}},
      {"hedge sell reduce-only", [](entities::OrderRequest& o) { o.hedge_mode = true; o.side = OrderSide::Sell; o.reduce_only = true; },
       {R"("positionIdx":"1")", R"("reduceOnly":true)"}, {}},
      {"hedge buy reduce-only", [](entities::OrderRequest& o) { o.hedge_mode = true; o.reduce_only = true; },
       {R"("positionIdx":"2")"}, {}},
      {"hedge sell opening", [](entities::OrderRequest& o) { o.hedge_mode = true; o.side = OrderSide::Sell; },
       {R"("positionIdx":"2")", R"("side":"Sell")"}, {}},
      {"quantity cut to the minimum's places", [](entities::OrderRequest& o) { o.quantity = 0.0019; },
       {R"("qty":"0.001")"}, {}},
      {"extras", [](entities::OrderRequest& o) {
         // Known extras are parsed and written in their own form: "+2" becomes the number 2,
         // "100.50" becomes "100.5", mmp turns into a bare boolean, and closeOnTrigger stays text.
         // The unknown "foo" is passed through unchanged. Referer leaves the body and goes out as
         // a header.
         o.extra_params = entities::ParamMap{{"closeOnTrigger", "true"}, {"triggerDirection", "+2"}, {"foo", "1"},
                                             {"mmp", "false"}, {"stopLoss", "100.50"}, {"Referer", "brk"},
                                             {"orderLinkId", "x-1"}};
       },
       {R"("closeOnTrigger":"true")", R"("triggerDirection":2)", R"("foo":"1")", R"("mmp":false)",
        R"("stopLoss":"100.5")", R"("orderLinkId":"x-1")"},
       {"Referer"}},
  };
  for (const auto& tc : cases) {
    // A new order for each case, so one edit cannot carry over into the next.
    auto order = limit_order();
    tc.edit(order);
    server.push(Reply::respond(200, envelope(R"({"orderId":"1","orderLinkId":""})")));
    auto placed = block_on(c.place_order(order));
    ASSERT_TRUE(placed) << tc.name << ": " << placed.error().to_string();
    const std::string body = last().body;
    // Looks for fragments and not whole bodies, so a case states just the fields it is about.
    for (const auto& p : tc.present) EXPECT_NE(body.find(p), std::string::npos) << tc.name << ": " << p << " in " << body;
    for (const auto& a : tc.absent) EXPECT_EQ(body.find(a), std::string::npos) << tc.name << ": " << a << " in " << body;
  }
  // This reads the request of the table's last entry, so the extras case has to stay last.
  EXPECT_EQ(last().header("Referer"), "brk");
}

TEST_F(ZoomexLinear, BadOrdersFailWithTheirTextAndSendNothing) {
  auto c = client();
  struct Case {
    void (*edit)(entities::OrderRequest&);
    std::string starts;
  };
  // The first case is wrong twice, with a bad type and an unknown pair, and reports the type, so
  // the type is checked first. The quantity 100.5 lies just above the upper limit of 100.0.
  // Booleans must be lower case, so "True" fails, and an empty text is not a number.
  const std::vector<Case> cases{
      {[](entities::OrderRequest& o) { o.order_type = Kind::BlockTrade; o.currency_pair = entities::CurrencyPair("X", "Y"); },
       "Invalid order type: BlockTrade"},
      {[](entities::OrderRequest& o) { o.currency_pair = entities::CurrencyPair("DOGE", "USDT"); },
       "This currency pair is invalid: "},
      {[](entities::OrderRequest& o) { o.quantity = 100.5; },
       "The quantity is invalid: 100.5, quantity must be within: 0.001, and: 100.0"},
      {[](entities::OrderRequest& o) { o.extra_params = entities::ParamMap{{"triggerDirection", "3"}}; },
       R"(Unable to parse triggerDirection value: 3, error: "value must be 1 or 2")"},
      {[](entities::OrderRequest& o) { o.extra_params = entities::ParamMap{{"closeOnTrigger", "True"}}; },
       R"(Unable to parse closeOnTrigger value: "True", error: ParseBoolError)"},
      {[](entities::OrderRequest& o) { o.extra_params = entities::ParamMap{{"stopLoss", ""}}; },
       R"(Unable to parse stopLoss value: "", error: ParseFloatError { kind: Empty })"},
  };
  for (const auto& tc : cases) {
    auto order = limit_order();
    tc.edit(order);
    // No reply is queued for these orders, because each must be refused before a request is made.
    auto placed = block_on(c.place_order(order));
    ASSERT_FALSE(placed) << tc.starts;
    // Compares only the beginning, since some of these messages continue with further detail.
    EXPECT_EQ(placed.error().to_string().rfind(tc.starts, 0), 0u) << placed.error().to_string();
  }
  // Still the count from construction, so none of the bad orders was sent.
  EXPECT_EQ(server.request_count(), base);
}

TEST_F(ZoomexLinear, CancellationsUseTheUnderscoreSymbol) {
  auto c = client();
  server.push(Reply::respond(200, envelope(R"({"orderId":"1","orderLinkId":"abc"})")));
  entities::CancelOrderRequest cancel{entities::CurrencyPair("BTC", "USDT"), entities::ClientOrderId("abc"),
                                      entities::ParamMap{{"foo", "bar"}}};
  auto cancelled = block_on(c.cancel_order(cancel));
  ASSERT_TRUE(cancelled) << cancelled.error().to_string();
  EXPECT_EQ(last().target, "/cloud/trade/v3/order/cancel");
  // The underscore form differs from the "BTCUSDT-Perp" of a placement, so the two must not be
  // swapped or merged. The extra "foo" does not reach the body, although a placement would pass it
  // on.
  EXPECT_EQ(last().body, R"({"category":"linear","orderLinkId":"abc","symbol":"BTCUSDT_Perp"})");
  EXPECT_EQ(cancelled->client_order_id.str(), "abc");
  // The reply gives only ids, so the price stays unset instead of becoming zero.
  EXPECT_FALSE(cancelled->price.has_value());

  // The body is not read past the reply check: no "result" is needed.
  server.push(Reply::respond(200, R"({"retCode":0,"retMsg":"OK"})"));
  // Extras are filtered here as well: settleCoin is sent and foo is dropped.
  entities::CancelAllOrdersRequest all{entities::CurrencyPair("BTC", "USDT"),
                                       entities::ParamMap{{"settleCoin", "USDT"}, {"foo", "bar"}}};
  ASSERT_TRUE(block_on(c.cancel_all_orders(all)));
  EXPECT_EQ(last().target, "/cloud/trade/v3/order/cancel-all");
  EXPECT_EQ(last().body, R"({"category":"linear","settleCoin":"USDT","symbol":"BTCUSDT_Perp"})");

  const std::size_t sent = server.request_count();
  // A default request has no currency pair, and that is caught before anything is sent.
  auto no_pair = block_on(c.cancel_order(entities::CancelOrderRequest{}));
  ASSERT_FALSE(no_pair);
  EXPECT_EQ(no_pair.error().to_string(), "Symbol is required!");
  // The operations return different result types, so each is reduced to a bool to fit one list.
  for (auto failed : {block_on(c.get_funding_rate(entities::CurrencyPair("BTC", "USDT"))).has_value(),
                      block_on(c.replace_order({})).has_value(), block_on(c.place_batch_order({})).has_value()}) {
    EXPECT_FALSE(failed);
  }
  EXPECT_EQ(block_on(c.replace_order({})).error().to_string(), "not yet implemented");
  EXPECT_EQ(block_on(c.get_spot_margin_info({})).error().to_string(),
            "ZoomexLinear has yet to implement get_spot_margin_info");
  // The refusals since the count was taken sent no request.
  EXPECT_EQ(server.request_count(), sent);
}

TEST_F(ZoomexLinear, OpenOrdersFollowTheCursorUntilAShortPage) {
  auto c = client();
  server.push(Reply::respond(200, fixture("open_orders.json")));
  // An empty page to end the paging. The client is expected to ask for it, because the first page
  // is full.
  server.push(Reply::respond(200, envelope(R"({"nextPageCursor":"","category":"linear","list":[]})")));
  // With a limit of 1 a single order fills a page. The caller's category "x" is replaced by
  // "linear".
  auto orders = block_on(c.get_open_orders(std::nullopt, entities::ParamMap{{"limit", "1"}, {"category", "x"}}));
  ASSERT_TRUE(orders) << orders.error().to_string();
  const auto reqs = server.requests();
  // The first page holds one order, equal to the limit, so its cursor "page-2" is followed. The
  // second holds none, fewer than the limit, and the loop stops after two requests.
  ASSERT_EQ(reqs.size(), base + 2);
  EXPECT_EQ(reqs[base].target, "/cloud/trade/v3/order/realtime?category=linear&limit=1");
  EXPECT_EQ(reqs[base + 1].target, "/cloud/trade/v3/order/realtime?category=linear&cursor=page-2&limit=1");
  ASSERT_EQ(orders->size(), 1u);
  EXPECT_EQ(orders->front().symbol, "BTCUSDT");
  EXPECT_EQ(orders->front().orig.OrderId, "o-1");  // its own entry, not the page
  EXPECT_EQ(orders->front().orig.Qty, 2.0);

  // Both values are refused, but at different stages: 0 parses and then fails the range check,
  // while 300 already fails at parsing.
  for (const auto& [limit, text] : std::vector<std::pair<std::string, std::string>>{
           {"0", "Invalid limit request params input, must within 1 to 50!"},
           {"300", "Unable to parse limit value: "}}) {
    auto bad = block_on(c.get_open_orders(std::nullopt, entities::ParamMap{{"limit", limit}}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string().rfind(text, 0), 0u) << bad.error().to_string();
  }
  // Still just the two pages, so a bad limit is caught before the first request.
  EXPECT_EQ(server.request_count(), base + 2);
}

TEST_F(ZoomexLinear, OrderDetailsConvertTheFirstEntry) {
  auto c = client();
  server.push(Reply::respond(200, fixture("open_orders.json")));
  // The id argument is the client's own id and goes out as orderLinkId.
  auto details = block_on(c.get_order_details(entities::CurrencyPair("BTC", "USDT"), "c-1"));
  ASSERT_TRUE(details) << details.error().to_string();
  EXPECT_EQ(last().target, "/cloud/trade/v3/order/realtime?category=linear&orderLinkId=c-1&symbol=BTCUSDT");
  EXPECT_EQ(details->symbol, entities::CurrencyPair("BTC", "USDT"));
  EXPECT_EQ(details->status, entities::OrderStatus::PartiallyFilledCancelled);
  EXPECT_EQ(details->remain_size, 1.5);
  EXPECT_EQ(details->price, 30000.0);  // no average: its own price

  // With fills, the average of its fills, as its stream reports it.
  std::string averaged = fixture("open_orders.json");
  // 13 is the length of the text being replaced: ten characters for the quoted name, one for the
  // colon and two for the empty quotes. It has to change together with the search text.
  averaged.replace(averaged.find(R"("AvgPrice":"")"), 13, R"("AvgPrice":"29990.5")");
  server.push(Reply::respond(200, averaged));
  EXPECT_EQ(block_on(c.get_order_details(entities::CurrencyPair("BTC", "USDT"), "c-1"))->price, 29990.5);

  server.push(Reply::respond(200, envelope(R"({"nextPageCursor":"","category":"linear","list":[]})")));
  // An empty list is reported as an error, because there is no first entry to convert.
  EXPECT_EQ(block_on(c.get_order_details(entities::CurrencyPair("BTC", "USDT"), "c-1")).error().to_string(),
            "Order does not exist");
  // Placed in the query as it is, this id would end at "a" and add a parameter "b", so it is
  // refused.
  auto refused = block_on(c.get_order_details(entities::CurrencyPair("BTC", "USDT"), "a&b=c"));
  EXPECT_FALSE(refused);
}

TEST_F(ZoomexLinear, PositionsHedgeModeBalanceAndBook) {
  auto c = client();
  server.push(Reply::respond(200, fixture("positions.json")));
  // The limit "x" is forwarded without a check, unlike in get_open_orders. orderId is not a
  // parameter of this call and is dropped.
  auto positions = block_on(c.get_open_positions(std::nullopt, entities::ParamMap{{"limit", "x"}, {"orderId", "1"}}));
  ASSERT_TRUE(positions) << positions.error().to_string();
  EXPECT_EQ(last().target, "/cloud/trade/v3/position/list?category=linear&limit=x");
  ASSERT_EQ(positions->size(), 2u);
  // Positions keep the order of the reply, so they can be checked by index.
  const auto& btc = (*positions)[0];
  EXPECT_EQ(btc.symbol, entities::CurrencyPair("BTC", "USDT"));
  EXPECT_EQ(btc.position_side, entities::PositionSide::OneWayLong);
  EXPECT_EQ(btc.initial_margin, 20.0);
  EXPECT_EQ(btc.value, 20.5);
  EXPECT_EQ(btc.margin, entities::PositionMargin::Isolated);
  EXPECT_FALSE(btc.updated_time.has_value());
  const auto& eth = (*positions)[1];
  EXPECT_EQ(eth.position_side, entities::PositionSide::HedgeShort);
  EXPECT_EQ(eth.leverage, 1.0);
  EXPECT_EQ(eth.initial_margin, 0.0);

  // The zero-size record of a contract listed after the client was made is
  // skipped with one debug line; the list still reads.
  {
    // The skip is logged at debug level, so the capture has to be set that low. The block ends the
    // capture before the calls that follow.
    testing_support::LogCapture logs(lx_core::log::Level::Debug);
    // Puts the new record at the head of the list, so the test also shows that reading goes on
    // after a skipped entry. NEWUSDT is not among the symbols this client loaded when it was made.
    server.push(Reply::respond(
        200, test::edit(fixture("positions.json"), R"("list":[)",
                        R"("list":[{"positionIdx":0,"riskId":1,"riskLimitValue":"200000","symbol":"NEWUSDT-Perp",)"
                        R"("side":"None","size":"0","markPrice":"0.4125","avgPrice":"0","leverage":"10",)"
                        R"("positionBalance":"0","positionIM":"0","positionMM":"0","takeProfit":"","stopLoss":"",)"
                        R"("trailingStop":"0","unrealisedPnl":"0","cumRealisedPnl":"0","createdTime":"",)"
                        R"("updatedTime":"","tpslMode":"Full","liqPrice":"","bustPrice":"","positionValue":"0"},)")));
    auto kept = block_on(c.get_open_positions(std::nullopt, std::nullopt));
    ASSERT_TRUE(kept) << kept.error().to_string();
    ASSERT_EQ(kept->size(), 2u);
    EXPECT_EQ((*kept)[0].symbol, entities::CurrencyPair("BTC", "USDT"));
    // Picks out the lines logged under the client's own target and expects exactly this one.
    EXPECT_EQ(test::skipped_positions(logs, "lx_exchanges::zoomex::linear::rest::client"),
              std::vector<std::string>{"Skipping the position of NEWUSDT-Perp: not a symbol of this client"});
  }

  // Hedge mode: the last entry decides; an empty list is an error.
  server.push(Reply::respond(200, fixture("positions.json")));
  // The symbol is taken from the extras, and the client adds the limit of 200 seen in the URL
  // below.
  auto hedge = block_on(c.get_current_hedge_mode(entities::ParamMap{{"symbol", "ETHUSDT"}}));
  ASSERT_TRUE(hedge) << hedge.error().to_string();
  // The fixture's first position is one-way and its last is a hedge position, so true can come
  // only from the last.
  EXPECT_TRUE(hedge.value());
  EXPECT_EQ(last().target, "/cloud/trade/v3/position/list?category=linear&limit=200&symbol=ETHUSDT");
  EXPECT_EQ(block_on(c.get_current_hedge_mode(entities::ParamMap{})).error().to_string(),
            "Symbol is required to be passed in extra_param for get_position_info");
  server.push(Reply::respond(200, envelope(R"({"nextPageCursor":"","category":"linear","list":[]})")));
  // Passing no extras at all gets past the symbol check that an empty map fails. The queued empty
  // list is therefore used up here, and the call fails for want of an entry.
  EXPECT_FALSE(block_on(c.get_current_hedge_mode(std::nullopt)));

  server.push(Reply::respond(200, envelope(
      R"({"list":[{"accountType":"CONTRACT","accountIMRate":"","accountMMRate":"","totalEquity":"","totalWalletBalance":"",)"
      R"("totalMarginBalance":"12","totalAvailableBalance":"","totalPerpUPL":"","totalInitialMargin":"","totalMaintenanceMargin":"",)"
      R"("coin":[{"coin":"USDT","equity":"5","usdValue":"","walletBalance":"","borrowAmount":"","availableToBorrow":"",)"
      R"("availableToWithdraw":"3","accruedInterest":"","totalOrderIM":"","totalPositionIM":"","totalPositionMM":"",)"
      R"("unrealisedPnl":"","cumRealisedPnl":""}]}]})")));
  auto balances = block_on(c.get_account_balance(std::vector<std::string>{"BTC", "USDT"}, std::nullopt));
  ASSERT_TRUE(balances) << balances.error().to_string();
  // The requested coins are joined by a comma that stays unencoded in the URL.
  EXPECT_EQ(last().target, "/cloud/trade/v3/account/wallet-balance?accountType=contract&coin=BTC,USDT");
  // Only coins in the reply produce a balance. BTC was asked for but gets no zero-filled entry.
  ASSERT_EQ(balances->size(), 1u);
  // Empty text reads as zero for the wallet balance but leaves the initial margin unset. The
  // available 3 comes from the coin's availableToWithdraw, and the margin balance of 12 from the
  // account-level total.
  EXPECT_EQ(balances->front().wallet_balance, 0.0);
  EXPECT_EQ(balances->front().available_balance, 3.0);
  EXPECT_EQ(balances->front().margin_balance, 12.0);
  EXPECT_FALSE(balances->front().initial_margin.has_value());

  server.push(Reply::respond(200, envelope(R"({"s":"BTCUSDT","b":[["100","1"]],"a":[["101","2"]],"u":7,"ts":1700000000000})")));
  auto book = block_on(c.get_order_book_snapshot(entities::CurrencyPair("BTC", "USDT"), std::nullopt));
  ASSERT_TRUE(book) << book.error().to_string();
  // Market data is requested by the plain symbol, without the suffix that order bodies use.
  EXPECT_EQ(last().target, "/cloud/trade/v3/market/orderbook?category=linear&symbol=BTCUSDT");
  // The id comes from the reply's "u" field.
  EXPECT_EQ(book->last_update_id, 7u);
  EXPECT_EQ(book->exchange, entities::Exchange::ZoomexLinear);
}

}  // namespace
}  // namespace lx_exchanges::zoomex::linear::rest
