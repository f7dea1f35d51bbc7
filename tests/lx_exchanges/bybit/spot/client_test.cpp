// The Bybit spot and spot-margin clients over a scripted sender: the exact
// requests, the checks made before sending, the refusals, and construction
// through the loopback server.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "lx_core/cache/cache.hpp"
#include "lx_core/domain/exchanges/rest_caller.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "lx_exchanges/bybit/futures/harness.hpp"
#include "lx_exchanges/bybit/spot/rest/client.hpp"
#include "lx_exchanges/bybit/spotmargin/rest/client.hpp"
#include "lx_exchanges/testing/env_guard.hpp"
#include "testing/fake_http_server.hpp"

namespace lx_exchanges::bybit::spot {
namespace {

using futures::testing::error_text;
using futures::testing::header;
using futures::testing::kHost;
using futures::testing::load_reply;
using futures::testing::ok;
using futures::testing::run;
using futures::testing::url;
using lx_core::client::rest::ExchangeClientOptions;
using lx_core::client::rest::HTTPMethod;
using lx_core::domain::exchanges::entities::ClientOrderId;
using lx_core::domain::exchanges::entities::Direction;
using lx_core::domain::exchanges::entities::OrderId;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::TimeInForce;
using testing_support::ScriptedReply;
using testing_support::ScriptedSender;
using Kind = OrderType::Kind;

const std::string kCreated = ok(R"({"orderId":"1604","orderLinkId":"new-1"})");
const std::string kCancelled = ok(R"({"orderId":"1603","orderLinkId":"old-1"})");

models::GetSpotSymbolData btc_usdt() {
  models::GetSpotSymbolData d;
  d.symbol = "BTCUSDT";
  d.base_coin = "BTC";
  d.quote_coin = "USDT";
  d.lot_size_filter = {0.000001, 0.01, 0.0001, 100.0, 10.0, 200000.0};
  d.price_filter.tick_size = 0.01;
  return d;
}

std::uint64_t fixed_clock() { return 1700000000000ull; }

template <class C>
struct Spot {
  std::shared_ptr<ScriptedSender> sender = std::make_shared<ScriptedSender>();
  C client{make()};

  C make() {
    ExchangeClientOptions options;
    options.max_attempts = 1;
    const Exchange ex = std::is_same_v<C, spot::rest::Client> ? Exchange::BybitSpot : Exchange::BybitSpotMargin;
    Transport t(lx_core::domain::exchanges::common::ExchangeErrorHandler<SpotErrorHandlerBybit>("t", false, ex),
                HeadersBuilderBybit(API::SpotV5, "key", "secret", kSpotRecvWindow, &fixed_clock), sender,
                options);
    SpotSymbolMap symbols{{"BTCUSDT", btc_usdt()}};
    models::GetSpotSymbolResult list{"spot", {btc_usdt()}, std::nullopt};
    return C(std::move(t), std::string(kHost), "bybit-spot_v5", std::move(symbols), models::into_unified(list).value());
  }
  void reply(const std::string& body) { sender->push(ScriptedReply::respond(200, body)); }
  std::vector<lx_core::client::rest::HttpRequest> requests() const { return sender->requests(); }
};

OrderRequest limit_buy(double qty = 0.0123456) {
  OrderRequest o;
  o.currency_pair = CurrencyPair("BTC", "USDT");
  o.side = OrderSide::Buy;
  o.order_type = Kind::Limit;
  o.time_in_force = TimeInForce::GTC;
  o.quantity = qty;
  o.price = 30000.5;
  o.client_order_id = ClientOrderId("c-1");
  return o;
}

TEST(BybitSpotPlacement, LimitAndMarketBodiesOnBothMarkets) {
  Spot<spot::rest::Client> s;
  s.reply(kCreated);
  auto r = run(s.client.place_order(limit_buy()));
  ASSERT_TRUE(r) << r.error().to_string();
  auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, HTTPMethod::POST);
  EXPECT_EQ(reqs[0].url, url("/v5/order/create"));
  EXPECT_EQ(*reqs[0].body,
            R"({"category":"spot","orderLinkId":"c-1","orderType":"Limit","positionIdx":"0","price":"30000.5",)"
            R"("qty":"0.0123","reduceOnly":"false","side":"Buy","symbol":"BTCUSDT","timeInForce":"GTC"})");
  EXPECT_EQ(header(reqs[0], "X-BAPI-RECV-WINDOW"), "5000");
  EXPECT_EQ(r->exchange, Exchange::BybitSpot);

  // A market buy is sized in the quote currency: 0.5 x 30000 = 15000.
  auto market = limit_buy(0.5);
  market.order_type = Kind::Market;
  market.price = 30000.0;
  market.client_order_id.reset();
  s.reply(kCreated);
  ASSERT_TRUE(run(s.client.place_order(market)));
  EXPECT_EQ(*s.requests().back().body,
            R"({"category":"spot","orderType":"Market","positionIdx":"0","qty":"15000","reduceOnly":"false",)"
            R"("side":"Buy","symbol":"BTCUSDT"})");

  Spot<spotmargin::rest::Client> m;
  m.reply(kCreated);
  auto placed = run(m.client.place_order(limit_buy()));
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->exchange, Exchange::BybitSpotMargin);
  EXPECT_EQ(*m.requests()[0].body,
            R"({"category":"spot","isLeverage":1,"orderLinkId":"c-1","orderType":"Limit","positionIdx":"0",)"
            R"("price":"30000.5","qty":"0.0123","reduceOnly":"false","side":"Buy","symbol":"BTCUSDT","timeInForce":"GTC"})");
}

// A stop order is a market or limit order with a trigger price and the stop
// filter; a stop-market buy is sized in the base coin, unlike a plain market
// buy.
TEST(BybitSpotPlacement, StopOrdersCarryTheirTriggerAndTheStopFilter) {
  struct Case {
    OrderType type;
    OrderSide side;
    const char* body;
  };
  const Case cases[] = {
      {OrderType::stop_limit(Direction::Up, 31000), OrderSide::Buy,
       R"({"category":"spot","orderFilter":"StopOrder","orderLinkId":"c-1","orderType":"Limit","positionIdx":"0",)"
       R"("price":"30000.5","qty":"0.0123","reduceOnly":"false","side":"Buy","symbol":"BTCUSDT","timeInForce":"GTC",)"
       R"("triggerPrice":"31000"})"},
      {OrderType::stop_market(Direction::Down, 29000.5), OrderSide::Buy,
       R"({"category":"spot","marketUnit":"baseCoin","orderFilter":"StopOrder","orderLinkId":"c-1",)"
       R"("orderType":"Market","positionIdx":"0","qty":"0.0123","reduceOnly":"false","side":"Buy","symbol":"BTCUSDT",)"
       R"("triggerPrice":"29000.5"})"},
  };
  for (const auto& c : cases) {
    Spot<spot::rest::Client> s;
    s.reply(kCreated);
    auto order = limit_buy();
    order.order_type = c.type;
    order.side = c.side;
    ASSERT_TRUE(run(s.client.place_order(order)));
    EXPECT_EQ(*s.requests().at(0).body, c.body);
  }
}

// Each request is signed by Bybit's rule: the hex HMAC-SHA256, keyed by the
// secret, of timestamp + key + receive window + (query or body). The values
// were computed with Python: hmac.new(b"secret", ("1700000000000" + "key" +
// "5000" + payload).encode(), hashlib.sha256).hexdigest().
TEST(BybitSpotSigning, SignaturesMatchBybitsRule) {
  Spot<spot::rest::Client> s;
  s.reply(kCreated);
  s.reply(ok(R"({"category":"spot","list":[],"nextPageCursor":""})"));
  ASSERT_TRUE(run(s.client.place_order(limit_buy())));
  ASSERT_TRUE(run(s.client.get_open_orders(std::nullopt, lx_core::domain::exchanges::entities::ParamMap{
                                                             {"openOnly", "2"}, {"limit", "20"}})));
  Spot<spotmargin::rest::Client> m;
  m.reply(kCreated);
  m.reply(ok(R"({"list":[]})"));
  ASSERT_TRUE(run(m.client.place_order(limit_buy())));
  ASSERT_TRUE(run(m.client.get_spot_margin_info({"BTC"})));

  struct Signed {
    lx_core::client::rest::HttpRequest request;
    const char* payload;  // what was signed, for the reader
    const char* signature;
  };
  const Signed cases[] = {
      {s.requests().at(0), "the spot limit body", "fd09a0b22fd2839eb90be24f2856e00bee2f274a0dc9155becb7e4a81d364cc3"},
      {s.requests().at(1), "category=spot&limit=20&openOnly=2",
       "547325d25ee41bcc866ae802abff7b6abd009a2fecf05261026ccde70182a55a"},
      {m.requests().at(0), "the margin body with isLeverage 1",
       "046eba852a47609db20f268d4f188cb1d50f17e442cb65a625de3d0799b0cb70"},
      {m.requests().at(1), "an empty query", "409b3edd049b76dda5f93952b22658a4ccbd498ce7934755f12cb9249b80777a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(header(c.request, "X-BAPI-SIGN"), c.signature);
    EXPECT_EQ(header(c.request, "X-BAPI-API-KEY"), "key");
    EXPECT_EQ(header(c.request, "X-BAPI-TIMESTAMP"), "1700000000000");
    EXPECT_EQ(header(c.request, "X-BAPI-RECV-WINDOW"), "5000");
  }
  EXPECT_EQ(*s.requests().at(0).body,
            R"({"category":"spot","orderLinkId":"c-1","orderType":"Limit","positionIdx":"0","price":"30000.5",)"
            R"("qty":"0.0123","reduceOnly":"false","side":"Buy","symbol":"BTCUSDT","timeInForce":"GTC"})");
  EXPECT_EQ(m.requests().at(1).url, url("/v5/account/collateral-info"));
}

// Extra parameters: (market is margin, key, value) -> body member or header, or the refusal.
TEST(BybitSpotPlacement, ExtraParameters) {
  struct Case {
    bool margin;
    std::string key, value;
    std::string member;  // JSON of the body member named `key`/isLeverage, or "" when refused
    std::string error;
  };
  const std::vector<Case> cases = {
      {false, "mmp", "true", R"("mmp":true)", ""},
      {false, "mmp", "TRUE", "", "Unable to parse mmp value: \"TRUE\", error: ParseBoolError"},
      {false, "triggerDirection", "+2", R"("triggerDirection":2)", ""},
      {false, "triggerDirection", "3", "", "Unable to parse triggerDirection value: 3, error: \"value must be 1 or 2\""},
      {false, "triggerDirection", "256", "", "ParseIntError { kind: PosOverflow }"},
      {false, "auto_borrow", "true", R"("isLeverage":1)", ""},
      {false, "auto_repay", "yes", "", "Unable to parse isLeverage value: \"yes\", error: ParseBoolError"},
      {false, "qty", "5", R"("qty":"5")", ""},
      {true, "auto_borrow", "true", R"("auto_borrow":"true")", ""},
      {true, "isLeverage", "0", R"("isLeverage":"0")", ""},
      {true, "Referer", "bot-1", R"("Referer":"bot-1")", ""},
      {true, "closeOnTrigger", "no", "", "Unable to parse closeOnTrigger value: \"no\", error: ParseBoolError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    auto order = limit_buy();
    order.extra_params = lx_core::domain::exchanges::entities::ParamMap{{c.key, c.value}};
    Spot<spot::rest::Client> s;
    Spot<spotmargin::rest::Client> m;
    auto& sender = c.margin ? m.sender : s.sender;
    sender->push(ScriptedReply::respond(200, kCreated));
    auto r = c.margin ? run(m.client.place_order(order)) : run(s.client.place_order(order));
    if (!c.error.empty()) {
      EXPECT_NE(error_text(r).find(c.error), std::string::npos) << error_text(r);
      EXPECT_TRUE(sender->requests().empty());
      continue;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_NE(sender->requests()[0].body->find(c.member), std::string::npos) << *sender->requests()[0].body;
  }

  // The spot Referer is a header, not a body member; the margin market sends no header.
  auto order = limit_buy();
  order.extra_params = lx_core::domain::exchanges::entities::ParamMap{{"Referer", "bot-1"}};
  Spot<spot::rest::Client> s;
  s.reply(kCreated);
  ASSERT_TRUE(run(s.client.place_order(order)));
  EXPECT_EQ(header(s.requests()[0], "Referer"), "bot-1");
  EXPECT_EQ(s.requests()[0].body->find("Referer"), std::string::npos);
}

TEST(BybitSpotPlacement, LocalRefusalsSendNothing) {
  auto other = limit_buy();
  other.currency_pair = CurrencyPair("ETH", "BTC");
  auto small = limit_buy(0.00009);
  auto big_market = limit_buy(10.0);  // 10 x 30000 = 300000, above the amount limit
  big_market.order_type = Kind::Market;
  big_market.price = 30000.0;
  const std::string quantity_text =
      "The quantity is invalid: 9e-5, limit quantity must be within: 0.0001, and: 100.0 or market quantity must be "
      "within: 10.0, and: 200000.0 ";
  Spot<spot::rest::Client> s;
  EXPECT_EQ(error_text(run(s.client.place_order(other))).rfind("This currency pair is invalid: ", 0), 0u);
  EXPECT_EQ(error_text(run(s.client.place_order(small))), quantity_text);
  EXPECT_NE(error_text(run(s.client.place_order(big_market))).find("The quantity is invalid: 10.0, "), std::string::npos);
  EXPECT_TRUE(s.requests().empty());
}

ReplaceOrderRequest replacement(std::optional<lx_core::domain::exchanges::entities::ParamMap> extra) {
  ReplaceOrderRequest r;
  r.currency_pair = CurrencyPair("BTC", "USDT");
  r.side = OrderSide::Sell;
  r.quantity = 0.5;
  r.price = 31000.0;
  r.order_id = lx_core::domain::exchanges::entities::ExchangeOrderId("1603");
  r.order_type = Kind::Limit;
  r.extra_params = std::move(extra);
  return r;
}

TEST(BybitSpotReplace, ChecksTheNewOrderFirstThenCancelsAndPlaces) {
  using PM = lx_core::domain::exchanges::entities::ParamMap;
  Spot<spot::rest::Client> s;
  EXPECT_EQ(error_text(run(s.client.replace_order(replacement(std::nullopt)))), "new_client_order_id is required!");
  auto too_big = replacement(PM{{"new_client_order_id", "new-1"}});
  too_big.quantity = 1000.0;
  EXPECT_NE(error_text(run(s.client.replace_order(too_big))).find("The quantity is invalid"), std::string::npos);
  EXPECT_NE(error_text(run(s.client.replace_order(replacement(PM{{"new_client_order_id", "n"}, {"mmp", "x"}}))))
                .find("Unable to parse mmp value"),
            std::string::npos);
  EXPECT_TRUE(s.requests().empty());

  s.reply(kCancelled);
  s.reply(kCreated);
  auto r = run(s.client.replace_order(replacement(PM{{"new_client_order_id", "new-1"}, {"order_type", "MARKET"}})));
  ASSERT_TRUE(r) << r.error().to_string();
  auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(*reqs[0].body, R"({"category":"spot","orderId":"1603","symbol":"BTCUSDT"})");
  EXPECT_EQ(*reqs[1].body,
            R"({"category":"spot","new_client_order_id":"new-1","orderLinkId":"new-1","orderType":"Market",)"
            R"("order_type":"MARKET","positionIdx":"0","qty":"0.5","reduceOnly":"false","side":"Sell","symbol":"BTCUSDT"})");

  // A placement refused after the cancellation says so.
  s.reply(kCancelled);
  s.reply(R"({"retCode":170131,"retMsg":"Insufficient balance.","result":{},"retExtInfo":{},"time":1})");
  auto failed = run(s.client.replace_order(replacement(PM{{"new_client_order_id", "new-2"}})));
  EXPECT_EQ(error_text(failed).rfind("Order 1603 was cancelled but the replacement failed: ", 0), 0u);
  EXPECT_NE(error_text(failed).find("Insufficient balance."), std::string::npos);
}

TEST(BybitSpotQueries, OpenOrdersAndBalanceQueries) {
  using PM = lx_core::domain::exchanges::entities::ParamMap;
  Spot<spot::rest::Client> s;
  s.reply(ok(R"({"category":"spot","list":[],"nextPageCursor":""})"));
  auto orders = run(s.client.get_open_orders(std::nullopt,
                                             PM{{"limit", "+20"}, {"cursor", "a%3D1"}, {"category", "x"}, {"openOnly", "2"}}));
  ASSERT_TRUE(orders) << orders.error().to_string();
  EXPECT_EQ(s.requests()[0].url, url("/v5/order/realtime?category=spot&cursor=a%3D1&limit=20&openOnly=2"));

  struct Bad {
    PM extra;
    std::string error;
  };
  for (const auto& b : std::vector<Bad>{
           {PM{{"limit", "51"}}, "Invalid limit request params input, must within 1 to 50!"},
           {PM{{"limit", "300"}}, "Unable to parse limit value: \"300\", error: ParseIntError { kind: PosOverflow }"},
           {PM{{"openOnly", "3"}}, "Invalid openOnly request params input, only 0,1,2 are valid!"},
           {PM{{"baseCoin", "BTC&symbol=ETHUSDT"}}, "Invalid character in the baseCoin value: "},
       }) {
    EXPECT_EQ(error_text(run(s.client.get_open_orders(std::nullopt, b.extra))).rfind(b.error, 0), 0u);
  }
  EXPECT_EQ(error_text(run(s.client.get_account_balance(std::nullopt, std::nullopt))), "Account type is required!");
  EXPECT_EQ(error_text(run(s.client.get_account_balance(std::nullopt, PM{{"account_type", "SPOT"}}))),
            "Invalid account type, only UNIFIED or CONTRACT are valid!");
  EXPECT_NE(error_text(run(s.client.get_account_balance(std::vector<std::string>{"BTC,ETH&x=1"},
                                                        PM{{"account_type", "UNIFIED"}})))
                .find("Invalid character in the coin value"),
            std::string::npos);
  EXPECT_EQ(s.requests().size(), 1u);

  // A unified account sends "availableToWithdraw" empty: the available
  // balance is what is neither locked nor held by orders and positions.
  s.reply(load_reply("wallet_balance_unified.json"));
  auto balances = run(s.client.get_account_balance(std::vector<std::string>{"USDT", "BTC"}, PM{{"account_type", "UNIFIED"}}));
  ASSERT_TRUE(balances) << balances.error().to_string();
  EXPECT_EQ(s.requests().back().url, url("/v5/account/wallet-balance?accountType=UNIFIED&coin=USDT,BTC"));
  ASSERT_EQ(balances->size(), 2u);
  EXPECT_EQ((*balances)[0].available_balance, 825.0);
  EXPECT_EQ((*balances)[1].available_balance, 0.0);
  EXPECT_EQ((*balances)[0].exchange, Exchange::BybitSpot);
}

TEST(BybitSpotQueries, CollateralFollowsTheRequestedOrder) {
  Spot<spotmargin::rest::Client> m;
  m.reply(load_reply("collateral_info.json"));
  auto infos = run(m.client.get_spot_margin_info({"USDT", "btc", "ETH", "BTC"}));
  ASSERT_TRUE(infos) << infos.error().to_string();
  EXPECT_EQ(m.requests()[0].url, url("/v5/account/collateral-info"));
  ASSERT_EQ(infos->size(), 2u);
  EXPECT_EQ((*infos)[0].coin, "USDT");
  EXPECT_EQ((*infos)[0].max_borrow_amount, 50000.0);
  EXPECT_EQ((*infos)[0].borrowed_amount, 1.5);
  EXPECT_FALSE((*infos)[0].borrowable);
  EXPECT_EQ((*infos)[1].coin, "BTC");
  EXPECT_EQ((*infos)[1].max_borrow_amount, 1000000.0);
  EXPECT_EQ((*infos)[1].available_amount, 3.0);
  EXPECT_EQ((*infos)[1].hourly_interest_rate, 0.0001);
  EXPECT_EQ((*infos)[1].exchange, Exchange::BybitSpotMargin);
  m.reply(ok(R"({"list":{"currency":"BTC"}})"));
  const std::string unreadable = error_text(run(m.client.get_spot_margin_info(std::vector<std::string>{})));
  EXPECT_NE(unreadable.find("Unable to parse collaterral info: "), std::string::npos) << unreadable;
  // A currency that does not read is skipped.
  m.reply(ok(R"({"list":[{"currency":"BTC"}]})"));
  auto none = run(m.client.get_spot_margin_info(std::vector<std::string>{}));
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_TRUE(none->empty());
}

TEST(BybitSpotRefusals, UnofferedOperationsAnswerAtOnce) {
  using lx_core::domain::exchanges::UnifiedRestAdapter;
  UnifiedRestAdapter<spot::rest::Client> spot_client(Spot<spot::rest::Client>().make());
  Spot<spotmargin::rest::Client> margin_parts;
  UnifiedRestAdapter<spotmargin::rest::Client> margin(margin_parts.make());
  const CurrencyPair pair("BTC", "USDT");
  const auto text = [](const auto& r) { return r.has_value() ? std::string("<ok>") : r.error().to_string(); };
  const std::string api = "An error occurred while calling the exchange's rest API: ";
  EXPECT_EQ(text(run(spot_client.unified_get_open_positions(pair, std::nullopt))),
            api + "Rest API does not support get open positions!");
  EXPECT_EQ(text(run(spot_client.unified_funding_rate(pair))), api + "BybitSpot has yet to implement get_funding_rate");
  EXPECT_EQ(text(run(spot_client.unified_get_spot_margin_info({}))),
            api + "BybitSpot has yet to implement get_spot_margin_info");
  EXPECT_EQ(text(run(spot_client.unified_batch_create_order({}))), api + "BybitSpot has yet to implement place_batch_order");
  EXPECT_EQ(text(run(spot_client.unified_get_order(pair, "c"))), api + "not yet implemented");
  EXPECT_EQ(text(run(margin.unified_order_book_snapshot(pair, std::nullopt))),
            api + "BybitSpotMargin does not support get_order_book_snapshot");
  EXPECT_EQ(text(run(margin.unified_get_current_hedge_mode(std::nullopt))),
            api + "BybitSpotMargin has yet to implement get_current_hedge_mode");
  EXPECT_EQ(text(run(margin.unified_batch_cancel_order({}))), api + "BybitSpotMargin has yet to implement cancel_batch_order");
  EXPECT_TRUE(margin_parts.requests().empty());
}

TEST(BybitSpotErrors, EveryNonZeroCodeIsUnknown) {
  using lx_core::client::rest::RestResponse;
  using lx_core::domain::exchanges::common::ExchangeErrorKind;
  const auto check = [](const std::string& body) {
    RestResponse r;
    r.content = body;
    return SpotErrorHandlerBybit::check_error(r);
  };
  EXPECT_FALSE(check(R"({"retCode":0,"retMsg":"fine","result":{"code":5,"msg":"x"}})"));
  auto limited = check(R"({"retCode":10006,"retMsg":"Too many visits!"})");
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->error_type.kind(), ExchangeErrorKind::Unknown);
  EXPECT_EQ(limited->code, 10006);
  EXPECT_EQ(check(R"({"code":-1,"msg":"m"})")->code, -1);
  for (const std::string bad : {"", R"({"retCode":"0","retMsg":"x"})", R"({"retCode":0,"code":0,"retMsg":"x"})",
                                R"(["m",0] [])"}) {
    auto e = check(bad);
    ASSERT_TRUE(e) << bad;
    EXPECT_EQ(e->error_type.kind(), ExchangeErrorKind::ParsingError);
    EXPECT_EQ(e->message.substr(e->message.size() - bad.size()), bad);
  }
}

TEST(BybitSpotConstruction, FollowsPagesCachesAndSharesTheListWithSpotMargin) {
  using testing_support::FakeHttpServer;
  using testing_support::Reply;
  FakeHttpServer server;
  test::EnvGuard env("ORVANE_BYBIT_REST_URL", server.base_url());
  auto cache = lx_core::cache::make_in_memory_cache(16);
  server.push(Reply::respond(200, test::edit(load_reply("instruments_spot.json"), R"("nextPageCursor": "")",
                                               R"("nextPageCursor": "p2")")));
  server.push(Reply::respond(200, load_reply("instruments_spot_page2.json")));
  lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config;
  config.api_key = "k";
  config.api_secret = "s";
  config.cache = cache;
  auto spot_client = lx_core::runtime::block_on(spot::rest::Client::create(config));
  ASSERT_TRUE(spot_client) << spot_client.error().to_string();
  EXPECT_EQ(spot_client->client_id(), "bybit-spot_v5");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/v5/market/instruments-info?category=spot");
  EXPECT_EQ(reqs[1].target, "/v5/market/instruments-info?category=spot&cursor=p2");
  EXPECT_EQ(spot_client->symbol_info().size(), 3u);
  EXPECT_EQ(spot_client->unified_symbol_info().at("SOLUSDT").exchange, Exchange::BybitSpot);

  auto margin = lx_core::runtime::block_on(spotmargin::rest::Client::create(config));
  ASSERT_TRUE(margin) << margin.error().to_string();
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(margin->exchange(), Exchange::BybitSpotMargin);
  EXPECT_EQ(margin->unified_symbol_info(), spot_client->unified_symbol_info());
}

}  // namespace
}  // namespace lx_exchanges::bybit::spot
