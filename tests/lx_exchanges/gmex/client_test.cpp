// The GMEX records and spot client against scripted replies: the market list
// (lenient numbers, the first group only, the cache text round trip), the
// key-only headers, every operation's exact request (body keys in declaration
// order), the unified results, the "code" rows, and the operations the market
// does not offer, with nothing sent.

#include <gtest/gtest.h>

#include <limits>

#include "lx_core/domain/exchanges/rest_caller.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/serde/write.hpp"
#include "lx_exchanges/common/uri.hpp"
#include "lx_exchanges/gmex/spot/rest/client.hpp"
#include "lx_exchanges/testing/env_guard.hpp"
#include "lx_exchanges/testing/fixtures.hpp"
#include "testing/scripted_sender.hpp"

namespace lx_exchanges::gmex::spot::rest::client {
namespace {

using lx_core::client::rest::ExchangeClientOptions;
using lx_core::client::rest::HTTPMethod;
using lx_core::domain::exchanges::make_unified_client;
using lx_core::domain::exchanges::entities::ClientOrderId;
using lx_core::domain::exchanges::entities::Environment;
using lx_core::domain::exchanges::entities::ExchangeOrderId;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::ParamMap;
using lx_exchanges::test::edit;
using lx_exchanges::test::error_text;
using lx_exchanges::test::run;
using testing_support::ScriptedReply;
using testing_support::ScriptedSender;

std::string fixture(const std::string& name) { return test::load_fixture("gmex", name); }
constexpr const char* kHost = "api-spot.gmex.io";
const std::string kBase = std::string("https://") + kHost;

Transport transport(std::shared_ptr<ScriptedSender> s) {
  ExchangeClientOptions options;
  options.retry_pause = std::chrono::milliseconds(1);
  options.max_attempts = 1;
  return Transport(lx_core::domain::exchanges::common::ExchangeErrorHandler<ErrorHandlerGmex>("t", false,
                                                                                            Exchange::GmexSpot),
                   HeadersBuilderGmex("gk-1"), std::move(s), options);
}

ClientParts parts(std::shared_ptr<ScriptedSender> s) {
  auto reply = lx_core::serde::from_str<models::SymbolInfoResponse>(fixture("market_list.json")).value();
  models::MarketList list{reply.data.front().market_info_list};
  auto unified = models::into_unified(list).value();
  std::unordered_map<std::string, models::SymbolInfoResult> raw;
  for (auto& m : list.markets) raw.insert_or_assign(m.pair_name, m);
  return ClientParts{transport(std::move(s)), kHost, "gmex-spot", std::move(raw), std::move(unified)};
}

struct Harness {
  std::shared_ptr<ScriptedSender> sender = std::make_shared<ScriptedSender>();
  Client client{parts(sender)};
  std::unique_ptr<lx_core::domain::exchanges::UnifiedRestClient> unified =
      make_unified_client<Client>(parts(sender));
  void reply(const std::string& body, std::uint16_t status = 200) { sender->push(ScriptedReply::respond(status, body)); }
};

// ---------------------------------------------------------------- frame

TEST(GmexFrame, HostsCacheKeyAndUri) {
  EXPECT_EQ(gmex::to_string(API::Spot), "gmex-spot");
  EXPECT_EQ(get_cache_key(API::Spot, Environment::Mainnet, "symbol_info").value(),
            "gmex-spot-rest_api-spot.gmex.io_symbol_info");
  EXPECT_EQ(get_cache_key(API::Spot, Environment::Testnet, "symbol_info").value(),
            "gmex-spot-rest_api-spot.testnet.gmex.io_symbol_info");
  EXPECT_EQ(error_text(base_url(Environment::Demo)), "not yet implemented");
  EXPECT_EQ(error_text(get_cache_key(API::Spot, Environment::Demo, "symbol_info")), "not yet implemented");
  common::Query q;
  q["symbol"] = "B/C";
  q["side"] = "A";
  EXPECT_EQ(common::build_uri(kHost, "/p", &q).value(), kBase + "/p?side=A&symbol=B/C");
  common::Query empty;
  EXPECT_EQ(common::build_uri(kHost, "/p", &empty).value(), kBase + "/p");
  EXPECT_EQ(HeadersBuilderGmex("secret-key-1").debug(),
            "HeadersBuilderGmex { api_type: Spot, api_key: \"***\", parameter_map: {} }");
}

// ---------------------------------------------------------------- records

TEST(GmexRecords, MarketListReadsLenientFieldsAndRoundTripsThroughTheCacheText) {
  auto reply = lx_core::serde::from_str<models::SymbolInfoResponse>(fixture("market_list.json"));
  ASSERT_TRUE(reply) << reply.error().debug();
  ASSERT_EQ(reply->data.size(), 2u);
  const auto& markets = reply->data[0].market_info_list;
  ASSERT_EQ(markets.size(), 2u);
  EXPECT_EQ(markets[0].price, 100.0);
  EXPECT_EQ(markets[0].bid, "25499");
  EXPECT_FALSE(markets[0].ask);
  EXPECT_FALSE(markets[0].ask_size);
  EXPECT_EQ(markets[1].open, std::numeric_limits<double>::infinity());
  EXPECT_EQ(markets[1].min_qty, 1000.0);
  EXPECT_EQ(markets[1].base_vol, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(markets[1].increase, -1.5);

  models::MarketList list{markets};
  const std::string text = list.to_cache_text();
  EXPECT_EQ(text.rfind(R"([{"open":"25000","high":"26000.5","low":"24000","close":"25500","amount":"1000",)"
                       R"("vol":"12","bid":"25499","bidSize":"1","ask":null,"askSize":null,"lastPrice":"25000",)",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find(R"("price":"100",)"), std::string::npos);
  EXPECT_NE(text.find(R"("open":"inf")"), std::string::npos);
  EXPECT_NE(text.find(R"("increase":-1.5,)"), std::string::npos);
  auto back = models::MarketList::parse(text);
  ASSERT_TRUE(back) << back.error().debug();
  EXPECT_EQ(back->markets, list.markets);
  EXPECT_EQ(models::MarketList{}.to_cache_text(), "[]");

  // A market that does not read is skipped with a warning; the group keeps the others.
  const std::size_t all =
      lx_core::serde::from_str<models::SymbolInfoResponse>(fixture("market_list.json"))->data.at(0).market_info_list.size();
  const std::pair<const char*, const char*> skipped[] = {
      {R"("increase":2,)", R"("increase":"2",)"},
      {R"("qty_decimals":"4","price_decimals":2,"min_qty")", R"("qty_decimals":"8.0","price_decimals":2,"min_qty")"},
      {R"("coin_icon":"btc.png",)", ""},
      {R"("prices":["1","2"])", R"("prices":[1])"},
  };
  for (const auto& [from, to] : skipped) {
    auto read = lx_core::serde::from_str<models::SymbolInfoResponse>(edit(fixture("market_list.json"), from, to));
    ASSERT_TRUE(read) << to << ": " << read.error().debug();
    EXPECT_EQ(read->data.at(0).market_info_list.size(), all - 1) << to;
    EXPECT_EQ(read->data.at(0).market_info_list.skipped, 1u) << to;
  }
  // The reply itself must read.
  EXPECT_FALSE(
      lx_core::serde::from_str<models::SymbolInfoResponse>(edit(fixture("market_list.json"), R"("code":0,)", R"("code":"0",)")));
  EXPECT_FALSE(lx_core::serde::from_str<models::SymbolInfoResponse>(fixture("market_list.json") + "x"));
}

TEST(GmexRecords, UnifiedMarketsKeyedByPairName) {
  auto reply = lx_core::serde::from_str<models::SymbolInfoResponse>(fixture("market_list.json")).value();
  auto map = models::into_unified(models::MarketList{reply.data[0].market_info_list});
  ASSERT_TRUE(map);
  ASSERT_EQ(map->size(), 2u);
  const auto& btc = map->at("BTC/USDT");
  EXPECT_EQ(btc.symbol, CurrencyPair("BTC", "USDT"));
  EXPECT_EQ(btc.min_amount, 6250.0);
  EXPECT_EQ(btc.min_qty, 0.25);
  EXPECT_EQ(btc.tick_size, 0.01);
  EXPECT_EQ(btc.quantity_precision, 4);
  EXPECT_EQ(btc.price_precision, 2);
  EXPECT_EQ(btc.max_qty, std::numeric_limits<double>::max());
  EXPECT_EQ(btc.exchange, Exchange::GmexSpot);
  EXPECT_EQ(map->at("ETH/USDT").quantity_precision, 4);  // the low eight bits of 260

  models::MarketList bad{{reply.data[0].market_info_list[0]}};
  bad.markets[0].pair_name = "BTCUSDT";
  EXPECT_EQ(error_text(models::into_unified(bad)).rfind("Invalid symbol: ", 0), 0u);
}

// ---------------------------------------------------------------- orders

OrderRequest order(OrderType::Kind kind, OrderSide side, double qty, double price) {
  OrderRequest o;
  o.currency_pair = CurrencyPair("BTC", "USDT");
  o.order_type = OrderType(kind);
  o.side = side;
  o.quantity = qty;
  o.price = price;
  o.client_order_id = ClientOrderId("c-9");
  return o;
}

constexpr const char* kOk = R"({"code":0,"message":"ok","data":{"entrust_id":5},"extra":1})";

TEST(GmexClient, PlacementBodiesByKind) {
  struct Case {
    OrderRequest request;
    const char* body;
  };
  OrderRequest post_only = order(OrderType::Kind::Limit, OrderSide::Sell, 0.25, 0.1);
  post_only.post_only = true;
  OrderRequest market_post_only = order(OrderType::Kind::Market, OrderSide::Buy, 2, 10.5);
  market_post_only.post_only = true;
  const Case cases[] = {
      {order(OrderType::Kind::Limit, OrderSide::Buy, 1.23456, 30000.5),
       R"({"trigger_price":"30000.5","entrust_price":"30000.5","amount":"1.23","direction":"buy","total":"1.23",)"
       R"("symbol":"BTC/USDT","type":1,"client_order_id":"c-9"})"},
      {market_post_only,
       R"({"trigger_price":"10.5","entrust_price":"10.5","amount":"21","direction":"buy","total":"21",)"
       R"("symbol":"BTC/USDT","type":2,"client_order_id":"c-9"})"},
      {order(OrderType::Kind::Market, OrderSide::Buy, 2, 0),
       R"({"trigger_price":"0","entrust_price":"0","amount":"0","direction":"buy","total":"0",)"
       R"("symbol":"BTC/USDT","type":2,"client_order_id":"c-9"})"},
      {post_only,
       R"({"trigger_price":"0.1","entrust_price":"0.1","amount":"0.25","direction":"sell","total":"0.25",)"
       R"("symbol":"BTC/USDT","type":4,"client_order_id":"c-9"})"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.reply(kOk);
    auto placed = run(h.client.place_order(c.request));
    ASSERT_TRUE(placed) << placed.error().to_string();
    const auto req = h.sender->requests().at(0);
    EXPECT_EQ(req.method, HTTPMethod::POST);
    EXPECT_EQ(req.url, kBase + "/api/open/exchange/storeEntrust");
    EXPECT_EQ(*req.body, c.body);
    EXPECT_EQ(placed->quantity, c.request.quantity);
    EXPECT_EQ(placed->exchange_order_id.str(), "");
    EXPECT_EQ(placed->client_order_id.str(), "");
    EXPECT_EQ(placed->symbol, "BTC/USDT");
  }
}

TEST(GmexClient, PlacementHeadersNewClientIdAndUnifiedOrig) {
  Harness h;
  h.reply(kOk);
  OrderRequest o = order(OrderType::Kind::Limit, OrderSide::Buy, 1, 2);
  o.client_order_id.reset();
  auto placed = run(h.unified->unified_create_order(o));
  ASSERT_TRUE(placed) << placed.error().to_string();
  const auto req = h.sender->requests().at(0);
  std::vector<std::pair<std::string, std::string>> own;
  for (const auto& hv : req.headers)
    if (hv.first != "connection" && hv.first != "Connection") own.push_back(hv);
  EXPECT_EQ(own, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"},
                                                                   {"api-key", "gk-1"}}));
  const auto body = lx_core::serde::from_str<boost::json::value>(*req.body).value();
  EXPECT_GT(body.as_object().at("client_order_id").as_string().size(), 10u);
  EXPECT_EQ(placed->exchange, Exchange::GmexSpot);
  EXPECT_EQ(placed->exchange_order_id.str(), "");
  EXPECT_EQ(lx_core::serde::to_json(placed->orig), R"({"code":0,"data":{"entrust_id":5},"message":"ok"})");
}

TEST(GmexClient, PlacementRefusalsSendNothing) {
  Harness h;
  OrderRequest unknown = order(OrderType::Kind::Limit, OrderSide::Buy, 1, 1);
  unknown.currency_pair = CurrencyPair("ETH", "BTC");
  EXPECT_EQ(error_text(run(h.client.place_order(unknown))),
            "This currency pair is invalid: CurrencyPair { base: \"ETH\", quote: \"BTC\" }");
  EXPECT_EQ(error_text(run(h.client.place_order(order(OrderType::Kind::Market, OrderSide::Sell, 0.125, 1)))),
            "The quantity is invalid: 0.125, limit quantity must be larger than: 0.25");
  EXPECT_EQ(error_text(run(h.client.place_order(order(OrderType::Kind::StopLimit, OrderSide::Buy, 1, 1)))),
            "not implemented: unimplemented order type in gmex spot");
  EXPECT_NE(error_text(run(h.client.place_order(order(OrderType::Kind::StopLimit, OrderSide::Buy, 0.1, 1))))
                .find("The quantity is invalid"),
            std::string::npos);
  EXPECT_EQ(h.sender->request_count(), 0u);
  h.reply(kOk);
  EXPECT_TRUE(run(h.client.place_order(order(OrderType::Kind::Limit, OrderSide::Buy, 0.25, 1))));  // equal passes
}

TEST(GmexClient, ReplyCodesAndUnreadableReplies) {
  Harness h;
  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {R"({"code":1002,"message":"insufficient balance","data":null})",
       "Type: Unknown Message: insufficient balance (code 1002)"},
      {R"({"code":"0","message":"ok","data":null})", "Type: ParsingError Message: Unable to parse order: "},
      {R"({"code":0,"message":"ok"})", "Type: ParsingError Message: Unable to parse order: "},
  };
  for (const auto& c : cases) {
    h.reply(c.body);
    auto placed = run(h.client.place_order(order(OrderType::Kind::Limit, OrderSide::Buy, 1, 1)));
    EXPECT_EQ(error_text(placed).rfind(c.error, 0), 0u) << error_text(placed);
    h.reply(c.body);
    CancelOrderRequest cancel;
    cancel.order_id = ClientOrderId("abc");
    auto cancelled = run(h.client.cancel_order(cancel));
    EXPECT_EQ(error_text(cancelled).rfind(c.error, 0), 0u) << error_text(cancelled);
    h.reply(c.body);
    auto listed = run(h.client.get_open_orders(std::nullopt, std::nullopt));
    EXPECT_EQ(error_text(listed).rfind(c.error, 0), 0u) << error_text(listed);
  }
}

TEST(GmexClient, CancellationBodiesByIdentifierKind) {
  struct Case {
    lx_core::domain::exchanges::entities::OrderId id;
    std::optional<CurrencyPair> pair;
    ExtraParams extra;
    const char* body;
  };
  const Case cases[] = {
      {ExchangeOrderId("123"), CurrencyPair("BTC", "USDT"), std::nullopt,
       R"({"entrust_id":"123","entrust_type":1,"symbol":"BTC/USDT"})"},
      {ExchangeOrderId("123"), CurrencyPair("BTC", "USDT"), ParamMap{{"side", "SELL"}},
       R"({"entrust_id":"123","entrust_type":2,"symbol":"BTC/USDT"})"},
      {ExchangeOrderId("123"), CurrencyPair("BTC", "USDT"), ParamMap{{"side", "Buy"}},
       R"({"entrust_id":"123","entrust_type":1,"symbol":"BTC/USDT"})"},
      {ExchangeOrderId("123"), CurrencyPair("BTC", "USDT"), ParamMap{{"side", ""}},
       R"({"entrust_id":"123","entrust_type":2,"symbol":"BTC/USDT"})"},
      {ExchangeOrderId("123"), CurrencyPair("BTC", "USDT"), ParamMap{{"Side", "sell"}},
       R"({"entrust_id":"123","entrust_type":1,"symbol":"BTC/USDT"})"},
      {ExchangeOrderId("123"), CurrencyPair("BTC", ""), std::nullopt,
       R"({"entrust_id":"123","entrust_type":1,"symbol":"BTC"})"},
      {ClientOrderId("abc"), std::nullopt, std::nullopt, R"({"client_order_id":"abc"})"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.reply(R"({"code":0,"message":"ok","data":null})");
    auto cancelled = run(h.unified->unified_cancel_order(CancelOrderRequest{c.pair, c.id, c.extra}));
    ASSERT_TRUE(cancelled) << cancelled.error().to_string();
    const auto req = h.sender->requests().at(0);
    EXPECT_EQ(req.url, kBase + "/api/open/exchange/cancelEntrust");
    EXPECT_EQ(*req.body, c.body);
    EXPECT_EQ(cancelled->exchange_order_id.str(), c.id.str());
    EXPECT_EQ(cancelled->client_order_id.str(), "");
    EXPECT_EQ(lx_core::serde::to_json(cancelled->orig), R"({"code":0,"data":null,"message":"ok"})");
  }
  Harness h;
  EXPECT_FALSE(run(h.client.cancel_order(CancelOrderRequest{std::nullopt, ExchangeOrderId("1"), std::nullopt})));
  EXPECT_EQ(error_text(run(h.unified->unified_cancel_all_orders(CancelAllOrdersRequest{}))),
            "An error occurred while calling the exchange's rest API: GmexSpot has yet to implement cancel_all_orders");
  EXPECT_EQ(h.sender->request_count(), 0u);
}

TEST(GmexClient, OpenOrdersOfOnePairAndTheirConversion) {
  Harness h;
  h.reply(fixture("open_orders.json"));
  auto orders = run(h.unified->unified_get_open_orders(CurrencyPair("BTC", "USDT"), ParamMap{{"page", "2"}}));
  ASSERT_TRUE(orders) << orders.error().to_string();
  EXPECT_EQ(h.sender->requests().at(0).url, kBase + "/api/open/exchange/getCurrentEntrust?symbol=BTC/USDT");
  EXPECT_EQ(h.sender->requests().at(0).method, HTTPMethod::GET);
  ASSERT_EQ(orders->size(), 2u);
  EXPECT_EQ((*orders)[0].exchange_order_id.str(), "987");
  EXPECT_EQ((*orders)[0].client_order_id.str(), "c-1");
  EXPECT_EQ((*orders)[0].side, OrderSide::Sell);
  EXPECT_EQ((*orders)[0].order_type, OrderType(OrderType::Kind::Market));
  EXPECT_EQ((*orders)[0].symbol, "BTC/USDT");
  EXPECT_EQ((*orders)[0].price, 25000.5);
  EXPECT_EQ((*orders)[0].quantity, 0.5);
  EXPECT_FALSE((*orders)[0].reduce_only);
  EXPECT_FALSE((*orders)[0].time_in_force);
  EXPECT_EQ((*orders)[1].order_type, OrderType(OrderType::Kind::Limit));

  h.reply(R"({"code":0,"message":"ok","data":{"current_page":1,"data":[]}})");
  auto none = run(h.client.get_open_orders(std::nullopt, std::nullopt));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(h.sender->requests().at(1).url, kBase + "/api/open/exchange/getCurrentEntrust");

  // An order whose values do not convert fails the call.
  const std::pair<const char*, const char*> bad[] = {
      {R"("entrust_type":2,)", R"("entrust_type":3,)"},
      {R"("type":4,)", R"("type":9,)"},
  };
  for (const auto& [from, to] : bad) {
    h.reply(edit(fixture("open_orders.json"), from, to));
    auto r = run(h.client.get_open_orders(std::nullopt, std::nullopt));
    EXPECT_FALSE(r) << to;
  }
  // An order that does not read is skipped; the other is delivered.
  const std::pair<const char*, const char*> unreadable[] = {
      {R"("cancel_time":null,)", ""},
      {R"("quote_coin_id":1,"base_coin_id":2,)", R"("quote_coin_id":256,"base_coin_id":2,)"},
      {R"("amount":0.5,)", R"("amount":"0.5",)"},
  };
  for (const auto& [from, to] : unreadable) {
    h.reply(edit(fixture("open_orders.json"), from, to));
    auto r = run(h.client.get_open_orders(std::nullopt, std::nullopt));
    ASSERT_TRUE(r) << to << ": " << r.error().to_string();
    EXPECT_EQ(r->size(), 1u) << to;
  }
  h.reply(edit(fixture("open_orders.json"), R"("entrust_type":2,)", R"("entrust_type":3,)"));
  EXPECT_EQ(error_text(run(h.client.get_open_orders(std::nullopt, std::nullopt))),
            "Invalid order side from gmex-wsserver: 3");
  EXPECT_FALSE(run(h.client.get_open_orders(CurrencyPair("A&b", "C"), std::nullopt)));
}

TEST(GmexClient, SymbolInfoLookupsAndOperationsNotOffered) {
  Harness h;
  auto all = run(h.client.get_symbol_info(std::nullopt, std::nullopt));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  auto one = run(h.client.get_symbol_info(CurrencyPair("BTC", "USDT"), std::nullopt));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->count("BTC/USDT"), 1u);
  EXPECT_EQ(error_text(run(h.client.get_symbol_info(CurrencyPair("ETH", "BTC"), std::nullopt))),
            "Unable to find symbol info for ETH/BTC");
  const std::string prefix = "An error occurred while calling the exchange's rest API: GmexSpot has yet to implement ";
  const auto text = [](auto r) { return r.has_value() ? std::string("<ok>") : r.error().to_string(); };
  EXPECT_EQ(text(run(h.unified->unified_get_wallet_balance(std::nullopt, std::nullopt))),
            prefix + "get_account_balance");
  EXPECT_EQ(text(run(h.unified->unified_replace_order({}))), prefix + "replace_order");
  EXPECT_EQ(text(run(h.unified->unified_order_book_snapshot(CurrencyPair("A", "B"), std::nullopt))),
            prefix + "get_order_book_snapshot");
  EXPECT_EQ(text(run(h.unified->unified_batch_create_order({OrderRequest{}}))), prefix + "place_batch_order");
  EXPECT_EQ(text(run(h.unified->unified_get_order(CurrencyPair("A", "B"), "x"))),
            "An error occurred while calling the exchange's rest API: not yet implemented");
  EXPECT_EQ(h.sender->request_count(), 0u);
}

}  // namespace
}  // namespace lx_exchanges::gmex::spot::rest::client
