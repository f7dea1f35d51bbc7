// The Gate.io spot and spot-margin clients over a scripted sender: every
// operation's method, address, body and signature, the checks that come
// before sending (nothing is sent when one fails), and the reading of replies.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lx_core/cache/cache.hpp"
#include "lx_core/domain/exchanges/rest_caller.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "lx_exchanges/gateio/spot/rest/client.hpp"
#include "lx_exchanges/gateio/spotmargin/rest/client.hpp"
#include "lx_exchanges/testing/env_guard.hpp"
#include "lx_exchanges/testing/fixtures.hpp"
#include "testing/log_capture.hpp"
#include "testing/scripted_sender.hpp"

namespace lx_exchanges::gateio::spot::rest {
namespace {

using lx_core::client::rest::HttpRequest;
using lx_core::client::rest::HTTPMethod;
using lx_core::domain::exchanges::config::RestConfigCachedWithAPI;
using lx_core::domain::exchanges::entities::ClientOrderId;
using lx_core::domain::exchanges::entities::ExchangeOrderId;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::ParamMap;
using lx_core::domain::exchanges::entities::TimeInForce;
using lx_core::runtime::block_on;
using testing_support::ScriptedReply;
using testing_support::ScriptedSender;

std::string fixture(const char* name) { return lx_exchanges::test::load_fixture("gateio", name); }
std::uint64_t fixed_seconds() { return 1541993715; }

RestConfigCachedWithAPI<> config(Environment env = Environment::Mainnet, lx_core::cache::SharedCache cache = nullptr) {
  RestConfigCachedWithAPI<> c;
  c.api_key = "gate-key-0001";
  c.api_secret = "gate-secret-0001";
  c.environment = env;
  c.cache = std::move(cache);
  return c;
}

// A client of `C` built from the pair fixture, with the request of its
// construction cleared.
template <class C>
struct Harness {
  std::shared_ptr<ScriptedSender> sender = std::make_shared<ScriptedSender>();
  std::optional<C> client;
  std::size_t construction_requests = 0;

  Harness() {
    test::EnvGuard env("ORVANE_GATEIO_REST_URL", std::nullopt);
    sender->push(ScriptedReply::respond(200, fixture("currency_pairs.json")));
    auto built = block_on(C::create(config(), std::nullopt, sender, &fixed_seconds));
    EXPECT_TRUE(built) << built.error().to_string();
    if (built) client.emplace(std::move(built).value());
    construction_requests = sender->request_count();
  }
  void reply(const std::string& body, std::uint16_t status = 200) {
    sender->push(ScriptedReply::respond(status, body));
  }
  std::vector<HttpRequest> sent() const {
    auto all = sender->requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(construction_requests), all.end()};
  }
};

std::string header(const HttpRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "<none>";
}

// The signature the request must carry, computed from what was sent.
std::string expected_sign(const HttpRequest& r) {
  const HeadersBuilderGateIo check(API::Spot, "gate-key-0001", "gate-secret-0001");
  std::optional<std::string> body;
  if (r.body) body = *r.body;
  return check.sign(HeadersBuilderGateIo::sign_text(r.method, boost::urls::url_view(r.url), body, "1541993715"));
}

std::string message_of(const Error& e) {
  const auto* ex = e.downcast<lx_core::domain::exchanges::common::ExchangeError>();
  return ex ? ex->message : e.to_string();
}

template <class T>
Res<void> done(Res<T> r) {
  if (r) return {};
  return lx_core::Err<Error>{std::move(r).error()};
}

OrderRequest order(const char* base, double qty, double price, OrderType::Kind kind = OrderType::Kind::Limit,
                   OrderSide side = OrderSide::Buy) {
  OrderRequest o;
  o.currency_pair = CurrencyPair(base, "USDT");
  o.quantity = qty;
  o.price = price;
  o.order_type = OrderType(kind);
  o.side = side;
  o.time_in_force = TimeInForce::GTC;
  return o;
}

TEST(GateIoSpotClient, ConstructionIdentityAndRefusals) {
  Harness<Client> h;
  ASSERT_TRUE(h.client);
  const auto reqs = h.sender->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].url, "https://api.gateio.ws/api/v4/spot/currency_pairs/");
  EXPECT_EQ(header(reqs[0], "SIGN"), expected_sign(reqs[0]));
  EXPECT_EQ(h.client->client_id(), "gateio-spot");
  EXPECT_EQ(block_on(h.client->base_url()), "api.gateio.ws");
  EXPECT_EQ(h.client->exchange(), Exchange::GateIoSpot);
  EXPECT_EQ(h.client->symbol_info().size(), 4u);
  EXPECT_EQ(h.client->unified_symbol_info().at("BTC_USDT").exchange, Exchange::GateIoSpot);
  const std::string text = lx_core::fmt::debug_string(*h.client);
  EXPECT_EQ(text.find("gate-secret"), std::string::npos);

  auto one = block_on(h.client->get_symbol_info(CurrencyPair("BTC", "USDT"), std::nullopt));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  auto missing = block_on(h.client->get_symbol_info(CurrencyPair("XRP", "USDT"), std::nullopt));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Unable to find symbol info for XRP_USDT");

  // Demo is refused before the cache or the network; Testnet keeps the test host.
  auto sender = std::make_shared<ScriptedSender>();
  auto cache = lx_core::cache::make_in_memory_cache(4);
  auto demo = block_on(spotmargin::rest::Client::create(config(Environment::Demo, cache), std::nullopt, sender));
  ASSERT_FALSE(demo);
  EXPECT_EQ(demo.error().to_string(), "not implemented: Demo environment is not supported on GateIO");
  EXPECT_EQ(sender->request_count(), 0u);
  sender->push(ScriptedReply::respond(200, "[]"));
  auto testnet = block_on(Client::create(config(Environment::Testnet), std::nullopt, sender));
  ASSERT_TRUE(testnet);
  EXPECT_EQ(sender->requests().at(0).url, "https://fx-api-testnet.gateio.ws/api/v4/spot/currency_pairs/");

  sender->push(ScriptedReply::respond(200, R"({"id":"A_B"})"));
  auto unreadable = block_on(Client::create(config(), std::nullopt, sender));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(message_of(unreadable.error()).rfind("Unable to parse symbol_info: ", 0), 0u);

  // A pair that does not read is skipped with a warning naming it.
  std::string pairs = fixture("currency_pairs.json");
  pairs.insert(pairs.find('[') + 1, R"({"id":"A_B"},)");
  sender->push(ScriptedReply::respond(200, pairs));
  testing_support::LogCapture cap;
  auto partly = block_on(Client::create(config(), std::nullopt, sender));
  ASSERT_TRUE(partly) << partly.error().to_string();
  EXPECT_EQ(partly->symbol_info().size(), 4u);
  bool named = false;
  for (const auto& r : cap.records())
    named = named || (r.level == lx_core::log::Level::Warn && r.message.find("missing field `base`") != std::string::npos &&
                      r.message.find("A_B") != std::string::npos);
  EXPECT_TRUE(named);
}

TEST(GateIoSpotClient, PlacementBodiesBySpotAndMargin) {
  struct Case {
    const char* name;
    bool margin;
    OrderRequest order;
    std::string body;
  };
  auto with = [](OrderRequest o, auto&& change) {
    change(o);
    return o;
  };
  const Case cases[] = {
      {"limit: quantity cut to the minimum's places, price uncut", false, order("BTC", 0.123456, 65000.15),
       R"({"account":"spot","amount":"0.1234","currency_pair":"BTC_USDT","price":"65000.15","side":"buy",)"
       R"("time_in_force":"gtc","type":"limit"})"},
      {"market buy: quote amount, ioc, no price", false, order("BTC", 0.5, 100.0, OrderType::Kind::Market),
       R"({"account":"spot","amount":"50","currency_pair":"BTC_USDT","side":"buy","time_in_force":"ioc",)"
       R"("type":"market"})"},
      {"market sell: base amount", false,
       order("BTC", 0.5, 100.0, OrderType::Kind::Market, OrderSide::Sell),
       R"({"account":"spot","amount":"0.5","currency_pair":"BTC_USDT","side":"sell","time_in_force":"ioc",)"
       R"("type":"market"})"},
      {"post-only over fok, client id and extras", false,
       with(order("BTC", 1.0, 100.0),
            [](OrderRequest& o) {
              o.post_only = true;
              o.time_in_force = TimeInForce::FOK;
              o.client_order_id = ClientOrderId("truths-cid-1");
              o.extra_params = ParamMap{{"iceberg", "0.5"}, {"auto_borrow", "false"}, {"Auto_repay", "x"}};
            }),
       R"({"account":"spot","amount":"1","auto_borrow":true,"currency_pair":"BTC_USDT","iceberg":"0.5",)"
       R"("price":"100","side":"buy","text":"t-truths-cid-1","time_in_force":"poc","type":"limit"})"},
      {"minimum quote 1 uses the amount precision", false, order("ETH", 0.0019, 2000.0),
       R"({"account":"spot","amount":"0.001","currency_pair":"ETH_USDT","price":"2000","side":"buy",)"
       R"("time_in_force":"gtc","type":"limit"})"},
      {"margin borrows on every order", true,
       with(order("BTC", 0.5, 100.0, OrderType::Kind::Limit, OrderSide::Sell),
            [](OrderRequest& o) {
              o.time_in_force = TimeInForce::IOC;
              o.extra_params = ParamMap{{"auto_repay", "no"}};
            }),
       R"({"account":"cross_margin","amount":"0.5","auto_borrow":true,"auto_repay":true,"currency_pair":"BTC_USDT",)"
       R"("price":"100","side":"sell","time_in_force":"ioc","type":"limit"})"},
  };
  Harness<Client> spot;
  Harness<spotmargin::rest::Client> margin;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SpotClient& client = c.margin ? static_cast<const SpotClient&>(*margin.client) : *spot.client;
    auto body = client.order_body(c.order, true);
    ASSERT_TRUE(body) << body.error().to_string();
    EXPECT_EQ(lx_core::client::rest::write_json(body.value()).value(), c.body);
  }
}

TEST(GateIoSpotClient, EveryOperationSendsItsSignedRequest) {
  Harness<Client> h;
  Harness<spotmargin::rest::Client> m;
  CancelOrderRequest cancel;
  cancel.currency_pair = CurrencyPair("BTC", "USDT");
  cancel.order_id = ClientOrderId("abc");
  ReplaceOrderRequest replace;
  replace.currency_pair = CurrencyPair("BTC", "USDT");
  replace.order_id = ExchangeOrderId("123456");
  replace.price = 0.00000123;
  replace.quantity = 7;
  CancelAllOrdersRequest all;
  all.currency_pair = CurrencyPair("BTC", "USDT");
  all.extra_params = ParamMap{{"side", "buy"}, {"Side", "sell"}};
  CancelOrderRequest batch_cancel = cancel;
  batch_cancel.order_id = ExchangeOrderId("1");
  const std::string order_reply = fixture("order.json");

  struct Case {
    const char* name;
    bool margin;
    std::vector<std::string> replies;
    std::function<Res<void>(const SpotClient&)> run;
    std::vector<std::pair<HTTPMethod, std::string>> requests;  // method and address, in order
    const char* body;                                           // of the last request; nullptr: none
  };
  const Case cases[] = {
      {"place on the spot account", false, {order_reply},
       [](const SpotClient& c) { return done(block_on(c.place_order(order("BTC", 0.5, 100.0)))); },
       {{HTTPMethod::POST, "https://api.gateio.ws/api/v4/spot/orders"}},
       R"({"account":"spot","amount":"0.5","currency_pair":"BTC_USDT","price":"100","side":"buy","time_in_force":"gtc","type":"limit"})"},
      {"margin places on the cross-margin account", true, {order_reply},
       [](const SpotClient& c) { return done(block_on(c.place_order(order("BTC", 0.5, 100.0)))); },
       {{HTTPMethod::POST, "https://api.gateio.ws/api/v4/spot/orders"}},
       R"({"account":"cross_margin","amount":"0.5","auto_borrow":true,"currency_pair":"BTC_USDT","price":"100","side":"buy",)"
       R"("time_in_force":"gtc","type":"limit"})"},
      {"amend", false, {order_reply}, [&](const SpotClient& c) { return done(block_on(c.replace_order(replace))); },
       {{HTTPMethod::PATCH,
         "https://api.gateio.ws/api/v4/spot/orders/123456?account=spot&currency_pair=BTC_USDT&price=0.00000123"}},
       nullptr},
      {"margin cancels by client id, its t- text", true, {order_reply},
       [&](const SpotClient& c) { return done(block_on(c.cancel_order(cancel))); },
       {{HTTPMethod::DELETE, "https://api.gateio.ws/api/v4/spot/orders/t-abc?account=cross_margin&currency_pair=BTC_USDT"}},
       nullptr},
      {"spot cancels on the spot account", false, {order_reply},
       [&](const SpotClient& c) { return done(block_on(c.cancel_order(cancel))); },
       {{HTTPMethod::DELETE, "https://api.gateio.ws/api/v4/spot/orders/t-abc?account=spot&currency_pair=BTC_USDT"}},
       nullptr},
      {"cancel all: side in the signed query", false, {"[]"},
       [&](const SpotClient& c) { return block_on(c.cancel_all_orders(all)); },
       {{HTTPMethod::DELETE, "https://api.gateio.ws/api/v4/spot/orders?account=spot&currency_pair=BTC_USDT&side=buy"}},
       nullptr},
      {"open orders with filters", true, {"[" + order_reply + "]"},
       [](const SpotClient& c) {
         return done(block_on(c.get_open_orders(CurrencyPair("BTC", "USDT"),
                                                ParamMap{{"limit", "10"}, {"Limit", "5"}, {"status", "closed"}, {"account", "spot"}})));
       },
       {{HTTPMethod::GET, "https://api.gateio.ws/api/v4/spot/orders?account=cross_margin&currency_pair=BTC_USDT&limit=10&status=open"}},
       nullptr},
      {"spot open orders on the spot account", false, {"[" + order_reply + "]"},
       [](const SpotClient& c) { return done(block_on(c.get_open_orders(CurrencyPair("BTC", "USDT"), std::nullopt))); },
       {{HTTPMethod::GET, "https://api.gateio.ws/api/v4/spot/orders?account=spot&currency_pair=BTC_USDT&status=open"}},
       nullptr},
      {"spot balance: the spot account", false, {fixture("spot_accounts.json")},
       [](const SpotClient& c) { return done(block_on(c.get_account_balance(std::nullopt, std::nullopt))); },
       {{HTTPMethod::GET, "https://api.gateio.ws/api/v4/spot/accounts"}}, nullptr},
      {"margin balance: the cross-margin account", true, {fixture("cross_margin_account.json")},
       [](const SpotClient& c) { return done(block_on(c.get_account_balance(std::nullopt, std::nullopt))); },
       {{HTTPMethod::GET, "https://api.gateio.ws/api/v4/margin/cross/accounts"}}, nullptr},
      {"order book", true, {R"({"id":7,"current":1,"update":2,"asks":[["1.5","2"]],"bids":[["1.4","3"]]})"},
       [](const SpotClient& c) { return done(block_on(c.get_order_book_snapshot(CurrencyPair("BTC", "USDT"), std::nullopt))); },
       {{HTTPMethod::GET, "https://api.gateio.ws/api/v4/spot/order_book?currency_pair=BTC_USDT&limit=100&with_id=true"}},
       nullptr},
      {"batch place", false, {"[" + order_reply + "]"},
       [](const SpotClient& c) {
         return done(block_on(c.place_batch_order({order("BTC", 0.5, 100.0), order("ETH", 1.0, 2000.0)})));
       },
       {{HTTPMethod::POST, "https://api.gateio.ws/api/v4/spot/batch_orders"}},
       R"([{"amount":"0.5","currency_pair":"BTC_USDT","price":"100","side":"buy","time_in_force":"gtc","type":"limit"},)"
       R"({"amount":"1","currency_pair":"ETH_USDT","price":"2000","side":"buy","time_in_force":"gtc","type":"limit"}])"},
      {"batch cancel", false, {R"([{"id":"1","succeeded":false,"currency_pair":"BTC_USDT","label":"ORDER_NOT_FOUND","message":"m"}])"},
       [&](const SpotClient& c) { return done(block_on(c.cancel_batch_order({batch_cancel}))); },
       {{HTTPMethod::POST, "https://api.gateio.ws/api/v4/spot/cancel_batch_orders"}},
       R"([{"currency_pair":"BTC_USDT","id":"1"}])"},
      {"margin information: two GETs", true, {fixture("cross_margin_currencies.json"), fixture("cross_margin_account.json")},
       [](const SpotClient& c) { return done(block_on(c.get_spot_margin_info({"BTC"}))); },
       {{HTTPMethod::GET, "https://api.gateio.ws/api/v4/margin/cross/currencies"},
        {HTTPMethod::GET, "https://api.gateio.ws/api/v4/margin/cross/accounts"}},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& sender = c.margin ? m.sender : h.sender;
    const std::size_t before = sender->request_count();
    for (const std::string& r : c.replies) sender->push(ScriptedReply::respond(200, r));
    const SpotClient& client = c.margin ? static_cast<const SpotClient&>(*m.client) : *h.client;
    auto result = c.run(client);
    ASSERT_TRUE(result) << result.error().to_string();
    const auto all_sent = sender->requests();
    ASSERT_EQ(all_sent.size() - before, c.requests.size());
    for (std::size_t i = 0; i < c.requests.size(); ++i) {
      const HttpRequest& r = all_sent[before + i];
      EXPECT_EQ(r.method, c.requests[i].first);
      EXPECT_EQ(r.url, c.requests[i].second);
      EXPECT_EQ(header(r, "KEY"), "gate-key-0001");
      EXPECT_EQ(header(r, "Timestamp"), "1541993715");
      EXPECT_EQ(header(r, "SIGN"), expected_sign(r));
    }
    const HttpRequest& last = all_sent.back();
    if (c.body) {
      ASSERT_TRUE(last.body);
      EXPECT_EQ(*last.body, c.body);
    } else {
      EXPECT_TRUE(!last.body || last.body->empty());
    }
  }
}

TEST(GateIoSpotClient, RepliesReadIntoUnifiedRecords) {
  Harness<spotmargin::rest::Client> m;
  m.reply(fixture("cross_margin_currencies.json"));
  m.reply(fixture("cross_margin_account.json"));
  auto info = block_on(m.client->get_spot_margin_info({"BTC", "usdt", "BTC", "XRP"}));
  ASSERT_TRUE(info) << info.error().to_string();
  ASSERT_EQ(info->size(), 2u);  // BTC twice; usdt does not match USDT
  EXPECT_EQ(info->at(0).coin, "BTC");
  EXPECT_EQ(info->at(0).max_borrow_amount, 2.0);
  EXPECT_EQ(info->at(0).min_borrow_amount, 0.001);
  EXPECT_EQ(info->at(0).borrowed_amount, 0.002);
  EXPECT_EQ(info->at(0).available_amount, 0.01);
  EXPECT_EQ(info->at(0).hourly_interest_rate, 0.0001);
  EXPECT_TRUE(info->at(0).borrowable);
  EXPECT_EQ(info->at(0).exchange, Exchange::GateIoSpotMargin);

  m.reply(R"({"locked":false,"balances":{"USDT":{"available":"1.5","freeze":"0.5","borrowed":"0","equity":"2"}},"total":"1","borrowed":"0","interest":"0","risk":"0","total_initial_margin":"10","total_margin_balance":"0","total_maintenance_margin":"5","total_initial_margin_rate":"0","total_maintenance_margin_rate":"0","total_available_margin":"30"})");
  auto balances = block_on(m.client->get_account_balance(std::nullopt, std::nullopt));
  ASSERT_TRUE(balances) << balances.error().to_string();
  ASSERT_EQ(balances->size(), 1u);
  const auto& b = balances->at(0);
  EXPECT_EQ(b.coin, "USDT");
  EXPECT_EQ(b.wallet_balance, 2.0);
  EXPECT_EQ(b.available_balance, 1.5);
  EXPECT_EQ(b.initial_margin, 10.0);
  EXPECT_EQ(b.margin_balance, 0.0);  // "total_margin_balance", not the available margin
  EXPECT_EQ(b.maintenance_margin, 5.0);
  EXPECT_FALSE(b.equity.has_value());
  EXPECT_EQ(b.exchange, Exchange::GateIoSpotMargin);

  // Unified operations: orig with the record's keys in order, open orders
  // without their record.
  Harness<Client> h;
  auto unified = lx_core::domain::exchanges::make_unified_client<Client>(Client(*h.client));
  h.reply(fixture("order.json"));
  auto placed = block_on(unified->unified_create_order(order("BTC", 0.5, 100.0)));
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->exchange_order_id, ExchangeOrderId("1852454420"));
  EXPECT_EQ(placed->client_order_id, ClientOrderId("abc123"));  // "t-abc123" without its "t-"
  ASSERT_TRUE(placed->orig.is_object());
  EXPECT_EQ(placed->orig.as_object().size(), 25u);
  EXPECT_EQ(placed->orig.as_object().at("order_type").as_string(), "Limit");
  EXPECT_EQ(placed->orig.as_object().at("amount").as_string(), "0.001");

  h.reply("[" + fixture("order.json") + R"(,{"succeeded":false,"label":"BALANCE_NOT_ENOUGH","message":"m","text":"t-2"}])");
  auto batch = block_on(unified->unified_batch_create_order({order("BTC", 0.5, 100.0), order("BTC", 0.5, 100.0)}));
  ASSERT_TRUE(batch) << batch.error().to_string();
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ(batch->at(1).client_order_id, ClientOrderId("2"));
  EXPECT_EQ(batch->at(1).orig.as_object().at("label").as_string(), "BALANCE_NOT_ENOUGH");

  // A market buy: Gate.io sends price "0" and the amount in USDT. Filled,
  // its base quantity is filled_total / avg_deal_price; unfilled, amount /
  // the price it was sent with.
  h.reply(fixture("spot_market_buy.json"));
  auto bought = block_on(h.client->place_order(order("BTC", 0.0005, 100000.0, OrderType::Kind::Market)));
  ASSERT_TRUE(bought) << bought.error().to_string();
  EXPECT_DOUBLE_EQ(bought->quantity.value(), 49.99 / 99980.0);
  EXPECT_EQ(bought->client_order_id, ClientOrderId("truths-cid-1"));
  ASSERT_TRUE(h.sent().back().body);
  EXPECT_EQ(*h.sent().back().body,
            R"({"account":"spot","amount":"50","currency_pair":"BTC_USDT","side":"buy","time_in_force":"ioc","type":"market"})");
  std::string open_buy = fixture("spot_market_buy.json");
  open_buy.replace(open_buy.find(R"("filled_total": "49.99")"), 23, R"("filled_total": "0")");
  open_buy.replace(open_buy.find(R"("avg_deal_price": "99980")"), 25, R"("avg_deal_price": "")");
  h.reply(open_buy);
  auto resting = block_on(h.client->place_order(order("BTC", 0.0005, 100000.0, OrderType::Kind::Market)));
  ASSERT_TRUE(resting) << resting.error().to_string();
  EXPECT_DOUBLE_EQ(resting->quantity.value(), 0.0005);
  EXPECT_EQ(resting->price, 0.0);

  // Spot balances: one per currency of the spot account, an unreadable one
  // skipped.
  h.reply(R"([{"currency":"ETH","available":"968.8","locked":"0","update_id":98},)"
          R"({"currency":"BTC","available":1,"locked":"0"},)"
          R"({"currency":"USDT","available":"1500.25","locked":"49.75","update_id":3}])");
  auto spot_balances = block_on(h.client->get_account_balance(std::nullopt, std::nullopt));
  ASSERT_TRUE(spot_balances) << spot_balances.error().to_string();
  ASSERT_EQ(spot_balances->size(), 2u);
  EXPECT_EQ(spot_balances->at(1).coin, "USDT");
  EXPECT_EQ(spot_balances->at(1).wallet_balance, 1550.0);
  EXPECT_EQ(spot_balances->at(1).available_balance, 1500.25);
  EXPECT_EQ(spot_balances->at(1).exchange, Exchange::GateIoSpot);

  // A market buy listed at price 0 with nothing filled and no price known
  // has no quantity, never inf or NaN.
  std::string listed = fixture("order.json");
  listed.replace(listed.find(R"("type": "limit")"), 15, R"("type": "market")");
  listed.replace(listed.find(R"("price": "65000.1")"), 18, R"("price": "0")");
  h.reply("[" + listed + "]");
  auto open = block_on(unified->unified_get_open_orders(CurrencyPair("BTC", "USDT"), std::nullopt));
  ASSERT_TRUE(open) << open.error().to_string();
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ(open->at(0).quantity, 0.0);
  EXPECT_EQ(open->at(0).order_type, OrderType(OrderType::Kind::Limit));  // gtc
}

TEST(GateIoSpotClient, RefusalsSendNothing) {
  Harness<Client> h;
  Harness<spotmargin::rest::Client> m;
  CancelOrderRequest no_pair;
  no_pair.order_id = ExchangeOrderId("1");
  CancelOrderRequest slash_id;
  slash_id.currency_pair = CurrencyPair("BTC", "USDT");
  slash_id.order_id = ExchangeOrderId("1/../../wallet");
  struct Case {
    const char* name;
    bool margin;
    std::function<Res<void>(const SpotClient&)> run;
    std::string message;
  };
  const auto place = [](OrderRequest o) {
    return [o](const SpotClient& c) { return done(block_on(c.place_order(o))); };
  };
  const auto pair_with = [](const char* quote) {
    OrderRequest o = order("BTC", 1.0, 100.0);
    o.currency_pair.quote = quote;
    return o;
  };
  const Case cases[] = {
      {"unknown pair", false, place(order("XRP", 1.0, 1.0)),
       "This currency pair is invalid: CurrencyPair { base: \"XRP\", quote: \"USDT\" }"},
      {"below minimum base", false, place(order("BTC", 0.00001, 100000.0)),
       "The quantity is invalid: 1e-5, quantity must be greater: 0.0001"},
      {"quote below minimum", false, place(order("BTC", 0.00019, 2000.0)),
       "The quote amount is invalid: 0.2, quote amount must be greater: 3.0"},
      {"quote check without a minimum", false, place(order("DOGE", 1.0, 0.5)),
       "The quote amount is invalid: 0.5, quote amount must be greater: 1.0"},
      {"NaN quantity", false, place(order("BTC", std::nan(""), 1.0)),
       "The quantity is invalid: NaN, quantity must be greater: 0.0001"},
      {"infinite quantity", true, place(order("BTC", INFINITY, 1.0)),
       "The quantity is invalid: inf, quantity must be greater: 0.0001"},
      {"infinite price", false, place(order("BTC", 1.0, INFINITY)),
       "The quote amount is invalid: inf, quote amount must be greater: 3.0"},
      {"pair text smuggles a parameter", false,
       [&](const SpotClient& c) {
         return done(block_on(c.get_open_orders(CurrencyPair("BTC", "USDT&account=spot"), std::nullopt)));
       },
       "Invalid currency_pair value: \"BTC_USDT&account=spot\""},
      {"filter smuggles a parameter", true,
       [](const SpotClient& c) {
         return done(block_on(c.get_open_orders(CurrencyPair("BTC", "USDT"), ParamMap{{"page", "1&status=finished"}})));
       },
       "Invalid page value: \"1&status=finished\""},
      {"cancel without pair", false, [&](const SpotClient& c) { return done(block_on(c.cancel_order(no_pair))); },
       "Symbol is required!"},
      {"open orders without pair", false,
       [](const SpotClient& c) { return done(block_on(c.get_open_orders(std::nullopt, std::nullopt))); },
       "Symbol is required!"},
      {"batch cancel without pair", false,
       [&](const SpotClient& c) { return done(block_on(c.cancel_batch_order({slash_id, no_pair}))); },
       "Symbol is required!"},
      {"order id with a slash", false, [&](const SpotClient& c) { return done(block_on(c.cancel_order(slash_id))); },
       "Invalid order_id value: \"1/../../wallet\""},
      {"spot has no margin information", false,
       [](const SpotClient& c) { return done(block_on(c.get_spot_margin_info({"BTC"}))); },
       "GateIoSpot has yet to implement get_spot_margin_info"},
      {"margin has no batch placement", true,
       [](const SpotClient& c) { return done(block_on(c.place_batch_order({}))); },
       "GateIoSpotMargin has yet to implement place_batch_order"},
      {"margin has no batch cancellation", true,
       [](const SpotClient& c) { return done(block_on(c.cancel_batch_order({}))); },
       "GateIoSpotMargin has yet to implement cancel_batch_order"},
      {"order details", true,
       [](const SpotClient& c) { return done(block_on(c.get_order_details(CurrencyPair("BTC", "USDT"), "1"))); },
       "GateIoSpotMargin has yet to implement get_order_details"},
      {"positions", false,
       [](const SpotClient& c) { return done(block_on(c.get_open_positions(std::nullopt, std::nullopt))); },
       "Rest API does not support get open positions!"},
      {"client id that cannot follow t-", true,
       place([] {
         OrderRequest o = order("BTC", 1.0, 100.0);
         o.client_order_id = ClientOrderId("an-id-that-is-twenty-nine-chs");
         return o;
       }()),
       "The client order id \"an-id-that-is-twenty-nine-chs\" cannot be sent to Gate.io: it must be 1 to 28 "
       "characters of 0-9, A-Z, a-z, _, - and ."},
      {"batch with a bad second order", false,
       [&](const SpotClient& c) { return done(block_on(c.place_batch_order({order("BTC", 1.0, 100.0), pair_with("EUR")}))); },
       "This currency pair is invalid: CurrencyPair { base: \"BTC\", quote: \"EUR\" }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& sender = c.margin ? m.sender : h.sender;
    const std::size_t before = sender->request_count();
    const SpotClient& client = c.margin ? static_cast<const SpotClient&>(*m.client) : *h.client;
    auto result = c.run(client);
    ASSERT_FALSE(result);
    EXPECT_EQ(message_of(result.error()), c.message);
    EXPECT_EQ(sender->request_count(), before);
  }
}

TEST(GateIoSpotClient, ReplyFailuresAreErrorsNeverSuccesses) {
  Harness<Client> h;
  Harness<spotmargin::rest::Client> m;
  CancelAllOrdersRequest all;
  all.currency_pair = CurrencyPair("BTC", "USDT");
  // Cancel-all does not read its reply, but a refused request is an error.
  h.reply("bad gateway text", 502);
  auto refused = block_on(h.client->cancel_all_orders(all));
  ASSERT_FALSE(refused);
  EXPECT_NE(message_of(refused.error()).find("502"), std::string::npos);
  EXPECT_NE(message_of(refused.error()).find("bad gateway text"), std::string::npos);

  // A Gate.io error body is the transport's error, with the label as message.
  h.reply(R"({"label":"BALANCE_NOT_ENOUGH","message":"Not enough balance"})", 400);
  auto poor = block_on(h.client->place_order(order("BTC", 0.5, 100.0)));
  ASSERT_FALSE(poor);
  EXPECT_EQ(message_of(poor.error()), "BALANCE_NOT_ENOUGH");

  struct Case {
    const char* name;
    std::string reply;
    std::function<Res<void>()> run;
    const char* prefix;
    bool margin = false;
  };
  const Case cases[] = {
      {"order", "not json", [&] { return done(block_on(h.client->place_order(order("BTC", 0.5, 100.0)))); },
       "Unable to parse order: "},
      {"open orders as an object", "{}",
       [&] { return done(block_on(h.client->get_open_orders(CurrencyPair("BTC", "USDT"), std::nullopt))); },
       "Unable to parse order: "},
      {"order book", R"({"id":7,"update":2,"asks":[],"bids":[]})",
       [&] { return done(block_on(h.client->get_order_book_snapshot(CurrencyPair("BTC", "USDT"), std::nullopt))); },
       "Unable to parse order book: Error(\"missing field `current`"},
      {"batch", "{}", [&] { return done(block_on(h.client->place_batch_order({}))); },
       "Unable to parse create batch order: "},
      {"balance", "{}", [&] { return done(block_on(h.client->get_account_balance(std::nullopt, std::nullopt))); },
       "Unable to parse balance: "},
      {"margin balance", "[]", [&] { return done(block_on(m.client->get_account_balance(std::nullopt, std::nullopt))); },
       "Unable to parse balance: ", true},
      {"margin currencies", "{}", [&] { return done(block_on(m.client->get_spot_margin_info({"BTC"}))); },
       "Unable to parse margin currencies: ", true},
      {"batch cancel", "{}", [&] { return done(block_on(h.client->cancel_batch_order({}))); },
       "Unable to parse cancel batch order: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.margin) {
      m.reply(c.reply);
    } else {
      h.reply(c.reply);
    }
    auto result = c.run();
    ASSERT_FALSE(result);
    const auto* e = result.error().downcast<lx_core::domain::exchanges::common::ExchangeError>();
    ASSERT_NE(e, nullptr) << result.error().to_string();
    EXPECT_EQ(e->error_type.kind(), lx_core::domain::exchanges::common::ExchangeErrorKind::ParsingError);
    EXPECT_EQ(e->message.rfind(c.prefix, 0), 0u) << e->message;
  }
}

}  // namespace
}  // namespace lx_exchanges::gateio::spot::rest
