// The KuCoin spot and spot-margin clients over a scripted sender: every
// operation's method, address, body and signed headers, the checks that come
// before sending (nothing is sent when one fails), and the reading of replies
// into unified records.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lx_core/domain/exchanges/rest_caller.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "lx_exchanges/common/signing.hpp"
#include "lx_exchanges/kucoin/spot/rest/client.hpp"
#include "lx_exchanges/kucoin/spotmargin/rest/client.hpp"
#include "lx_exchanges/testing/env_guard.hpp"
#include "lx_exchanges/testing/fixtures.hpp"
#include "testing/scripted_sender.hpp"

namespace lx_exchanges::kucoin::spot::rest {
namespace {

using lx_core::client::rest::HttpRequest;
using lx_core::client::rest::HTTPMethod;
using lx_core::domain::exchanges::entities::ClientOrderId;
using lx_core::domain::exchanges::entities::ExchangeOrderId;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::ParamMap;
using lx_core::domain::exchanges::entities::TimeInForce;
using lx_core::runtime::block_on;
using testing_support::ScriptedReply;
using testing_support::ScriptedSender;
using MarginClient = spotmargin::rest::Client;

std::string fixture(const char* name) { return lx_exchanges::test::load_fixture("kucoin", name); }
// Stands in for the clock so that signatures can be computed again. The same number appears as
// text in expected_sign and in the timestamp check, and the three have to change together.
std::uint64_t fixed_millis() { return 1547015186532ull; }

// expected_sign and the passphrase check repeat this secret and passphrase as literals, so
// changing a value here makes those comparisons fail.
Config config(Environment env = Environment::Mainnet) {
  Config c;
  c.api_key = "kc-key-0001";
  c.api_secret = "kc-secret-0001";
  c.api_passphrase = "kc-pass-0001";
  c.environment = env;
  return c;
}

// A client of `C` built from the symbol fixture, with the request of its
// construction set apart.
template <class C>
struct Harness {
  // The client is handed the same sender, so replies pushed here after construction still reach
  // it, and its requests can be read back.
  std::shared_ptr<ScriptedSender> sender = std::make_shared<ScriptedSender>();
  // Stays empty when construction fails, which is why a test can assert on it before it uses the
  // client.
  std::optional<C> client;
  std::size_t construction_requests = 0;

  explicit Harness(Environment env = Environment::Mainnet) {
    // An address set in the environment of the machine could replace the one that belongs to env,
    // and the expected addresses in these tests are the latter.
    test::EnvGuard unset("ORVANE_KUCOIN_REST_URL", std::nullopt);
    // The symbol list has to be queued before create runs, because create asks for it at once.
    sender->push(ScriptedReply::respond(200, fixture("spot_symbols.json")));
    auto built = block_on(C::create(config(env), std::nullopt, sender, &fixed_millis));
    // The ASSERT macros return from the enclosing function and cannot be used in a constructor.
    // The failure is recorded with EXPECT, and the next line leaves the client empty.
    EXPECT_TRUE(built) << built.error().to_string();
    if (built) client.emplace(std::move(built).value());
    // Counted after the build, so sent_count starts at zero for the test, however many requests
    // the construction took.
    construction_requests = sender->request_count();
  }
  void reply(const std::string& body, std::uint16_t status = 200) {
    sender->push(ScriptedReply::respond(status, body));
  }
  std::size_t sent_count() const { return sender->request_count() - construction_requests; }
};

std::string header(const HttpRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "<none>";
}

// The signature the request must carry, computed from what was sent.
std::string expected_sign(const HttpRequest& r) {
  const common::HmacSha256Key key("kc-secret-0001");
  std::optional<std::string> body;
  // An empty body is signed the same way as an absent one, so the result does not depend on how a
  // GET or DELETE represents having none.
  if (r.body && !r.body->empty()) body = *r.body;
  return key.sign_base64(common::method_path_prehash("1547015186532", r.method, boost::urls::url_view(r.url), body));
}

// An ExchangeError gives its bare message, without whatever its full text adds. Errors of another
// type fall back to their full text, so one table can hold both.
std::string message_of(const Error& e) {
  const auto* ex = e.downcast<lx_core::domain::exchanges::common::ExchangeError>();
  return ex ? ex->message : e.to_string();
}

// Drops the value and keeps the error, so that operations with different result types fit the one
// function type of the case tables. cancel_all_orders already returns no value and is used without
// it.
template <class T>
Res<void> done(Res<T> r) {
  if (r) return {};
  return lx_core::Err<Error>{std::move(r).error()};
}

// Gives an order that passes the checks when base, quantity and price fit the symbol fixture.
// Tests then change one thing at a time, so a refusal can be put down to that change.
OrderRequest order(const char* base, double qty, double price, OrderType::Kind kind = OrderType::Kind::Limit,
                   OrderSide side = OrderSide::Buy) {
  OrderRequest o;
  o.currency_pair = CurrencyPair(base, "USDT");
  o.quantity = qty;
  o.price = price;
  o.order_type = OrderType(kind);
  o.side = side;
  o.time_in_force = TimeInForce::GTC;
  o.client_order_id = ClientOrderId("c1");
  return o;
}

// Takes the order by value and returns the changed copy, which lets a case table alter an order
// inside its initialiser.
template <class F>
OrderRequest with(OrderRequest o, F&& change) {
  change(o);
  return o;
}

// Follows a client from its first request to the symbol tables it keeps, then builds clients from
// altered symbol lists to see what construction tolerates.
TEST(KucoinSpotClient, ConstructionIdentityAndSymbols) {
  Harness<Client> h;
  ASSERT_TRUE(h.client);
  const auto reqs = h.sender->requests();
  // Exactly one request builds the client. It is signed like the others, although it only fetches
  // the list of markets.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, HTTPMethod::GET);
  EXPECT_EQ(reqs[0].url, "https://api.kucoin.com/api/v2/symbols");
  EXPECT_EQ(header(reqs[0], "KC-API-SIGN"), expected_sign(reqs[0]));
  EXPECT_EQ(header(reqs[0], "KC-API-KEY-VERSION"), "2");
  EXPECT_EQ(h.client->client_id(), "kucoin-spot");
  EXPECT_EQ(block_on(h.client->base_url()), "api.kucoin.com");
  EXPECT_EQ(h.client->exchange(), Exchange::KucoinSpot);
  // Raw records under KuCoin's symbol; unified ones under the pair.
  EXPECT_EQ(h.client->symbol_info().count("XBT2-USDT"), 1u);
  EXPECT_EQ(h.client->unified_symbol_info().count("BTC2-USDT"), 1u);
  const auto& btc = h.client->unified_symbol_info().at("BTC-USDT");
  // Four places are recorded here, but an order's size is cut to the three places of the minimum
  // 0.001: the placement test sends 0.123456 as 0.123.
  EXPECT_EQ(btc.quantity_precision, 4);
  EXPECT_EQ(btc.price_precision, 2);
  EXPECT_EQ(btc.tick_size, 0.01);
  EXPECT_EQ(btc.min_qty, 0.001);
  EXPECT_EQ(btc.max_qty, 10.0);
  EXPECT_EQ(btc.min_amount, 0.1);
  EXPECT_EQ(btc.max_amount, 99999999.0);
  EXPECT_FALSE(btc.quanto_multiplier);
  EXPECT_EQ(h.client->unified_symbol_info().at("ETH-USDT").quantity_precision, 0);  // trading disabled: kept
  // The client holds the secret and the passphrase, and neither may appear in its debug text. For
  // the secret just the beginning is searched, so a shortened form would be caught as well.
  const std::string text = lx_core::fmt::debug_string(*h.client);
  EXPECT_EQ(text.find("kc-secret"), std::string::npos);
  EXPECT_EQ(text.find("kc-pass-0001"), std::string::npos);

  // The extra parameter has no influence on the answer: the named pair alone selects the one
  // entry.
  auto one = block_on(h.client->get_symbol_info(CurrencyPair("BTC", "USDT"), ParamMap{{"x", "y"}}));
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->count("BTC-USDT"), 1u);
  EXPECT_EQ(block_on(h.client->get_symbol_info(std::nullopt, std::nullopt))->size(), 3u);
  auto missing = block_on(h.client->get_symbol_info(CurrencyPair("XRP", "USDT"), std::nullopt));
  ASSERT_FALSE(missing);
  // This message joins the two currencies without a separator, unlike the BTC-USDT form used for
  // the keys.
  EXPECT_EQ(missing.error().to_string(), "Unable to find symbol info for XRPUSDT");

  // Testnet and Demo use the sandbox; the margin client carries the same identifier.
  Harness<MarginClient> demo(Environment::Demo);
  ASSERT_TRUE(demo.client);
  EXPECT_EQ(demo.sender->requests().at(0).url, "https://openapi-sandbox.kucoin.com/api/v2/symbols");
  EXPECT_EQ(demo.client->client_id(), "kucoin-spot");
  EXPECT_EQ(demo.client->unified_symbol_info().at("BTC-USDT").exchange, Exchange::KucoinSpotMargin);

  // A market that does not read is skipped; the client builds from the others.
  auto sender = std::make_shared<ScriptedSender>();
  const std::string symbols = fixture("spot_symbols.json");
  // Inserts a market with nothing but a symbol right after the opening bracket. As the first
  // element it would stop a reader that gave up on the first bad entry, yet the three markets of
  // the fixture still have to come through.
  sender->push(ScriptedReply::respond(
      200, symbols.substr(0, symbols.find('[') + 1) + R"({"symbol":"A-B"},)" + symbols.substr(symbols.find('[') + 1)));
  auto partial = block_on(Client::create(config(), std::nullopt, sender));
  ASSERT_TRUE(partial) << partial.error().to_string();
  EXPECT_EQ(partial->symbol_info().size(), 3u);
  EXPECT_EQ(partial->symbol_info().count("A-B"), 0u);

  // A reply that is no list builds nothing.
  sender->push(ScriptedReply::respond(200, R"({"code":"200000","data":{"symbol":"A-B"}})"));
  auto unreadable = block_on(Client::create(config(), std::nullopt, sender));
  ASSERT_FALSE(unreadable);
  const std::string why = message_of(unreadable.error());
  // Only the start of the message is fixed. What follows is the reader's own reason, of which the
  // next line checks one part.
  EXPECT_EQ(why.rfind("Unable to parse symbol info result: ", 0), 0u) << why;
  EXPECT_NE(why.find("expected a sequence"), std::string::npos) << why;
}

// Compares bodies as exact text. The keys stand in alphabetical order and numbers are sent as
// text, so a change in either shows up at once. The same loop then checks the signature and the
// record handed back.
TEST(KucoinSpotClient, PlacementBodies) {
  struct Case {
    const char* name;
    bool margin_client;
    OrderRequest order;
    const char* path;
    std::string body;
  };
  // The size is cut, never rounded up, to the decimals of the market's minimum: 0.123456 with
  // minimum 0.001 becomes 0.123, and 12.7 with minimum 1 becomes 12. The price is sent as given. A
  // market order leaves its price out even though the order carries 5.0.
  const Case cases[] = {
      {"limit: size cut to the minimum's places, price uncut", false, order("BTC", 0.123456, 30000.0),
       "/api/v1/orders",
       R"({"clientOid":"c1","price":"30000","side":"buy","size":"0.123","symbol":"BTC-USDT","timeInForce":"GTC",)"
       R"("type":"limit"})"},
      {"market at minimum 1: whole size, no price", false,
       order("ETH", 12.7, 5.0, OrderType::Kind::Market, OrderSide::Sell), "/api/v1/orders",
       R"({"clientOid":"c1","side":"sell","size":"12","symbol":"ETH-USDT","timeInForce":"GTC","type":"market"})"},
      {"post-only and the spot extras", false,
       with(order("BTC", 10.0, 0.1),
            [](OrderRequest& o) {
              // With post_only set, timeInForce disappears from the body although the order says
              // GTC, and postOnly takes its place. The extra "foo" is not one the client knows, so
              // it is dropped without an error.
              o.post_only = true;
              o.extra_params = ParamMap{{"stp", "CO"},         {"hidden", "true"},  {"iceberg", "false"},
                                        {"remark", "a \"b\""}, {"tradeType", "TRADE"}, {"cancelAfter", "5"},
                                        {"visibleSize", "1"},  {"foo", "bar"}};
            }),
       "/api/v1/orders",
       R"({"cancelAfter":"5","clientOid":"c1","hidden":"true","iceberg":"false","postOnly":"true","price":"0.1",)"
       R"("remark":"a \"b\"","side":"buy","size":"10","stp":"CO","symbol":"BTC-USDT","tradeType":"TRADE",)"
       R"("type":"limit","visibleSize":"1"})"},
      {"auto_borrow routes to the margin placement", false,
       with(order("BTC", 0.001, 100.0),
            [](OrderRequest& o) {
              // The key counts even with the value "false". The body then carries autoBorrow and
              // autoRepay, and the tradeType that an ordinary spot order would send is left out.
              o.extra_params = ParamMap{{"auto_borrow", "false"}, {"auto_repay", "true"}, {"tradeType", "TRADE"}};
            }),
       "/api/v1/orders",
       R"({"autoBorrow":"false","autoRepay":"true","clientOid":"c1","price":"100","side":"buy","size":"0.001",)"
       R"("symbol":"BTC-USDT","timeInForce":"GTC","type":"limit"})"},
      {"margin client borrows on every order", true,
       with(order("BTC", 0.0012345, 100.0, OrderType::Kind::Limit, OrderSide::Sell),
            [](OrderRequest& o) {
              // The margin client sends autoBorrow as "true" although the caller asks for "false".
              // tradeType is neither sent nor checked here: "x" would be no valid trade type, yet
              // the order goes out. The size 0.0012345 is cut to 0.001.
              o.time_in_force = TimeInForce::IOC;
              o.extra_params = ParamMap{{"tradeType", "x"}, {"auto_borrow", "false"}, {"visibleSize", "5"}};
            }),
       "/api/v1/margin/order",
       R"({"autoBorrow":"true","clientOid":"c1","price":"100","side":"sell","size":"0.001","symbol":"BTC-USDT",)"
       R"("timeInForce":"IOC","type":"limit","visibleSize":"5"})"},
  };
  const std::string placed = R"({"code":"200000","data":{"orderId":"5bd6e9286d99522a52e458de"}})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New clients for every case mean that the last recorded request can only be the placement of
    // that case.
    Harness<Client> spot;
    Harness<MarginClient> margin;
    auto& sender = c.margin_client ? margin.sender : spot.sender;
    sender->push(ScriptedReply::respond(200, placed));
    auto r = c.margin_client ? block_on(margin.client->place_order(c.order)) : block_on(spot.client->place_order(c.order));
    ASSERT_TRUE(r) << r.error().to_string();
    const HttpRequest last = sender->requests().back();
    EXPECT_EQ(last.method, HTTPMethod::POST);
    EXPECT_EQ(last.url, std::string("https://api.kucoin.com") + c.path);
    ASSERT_TRUE(last.body);
    EXPECT_EQ(*last.body, c.body);
    EXPECT_EQ(header(last, "KC-API-SIGN"), expected_sign(last));
    EXPECT_EQ(r->exchange_order_id, ExchangeOrderId("5bd6e9286d99522a52e458de"));
    EXPECT_EQ(r->client_order_id, ClientOrderId("c1"));
    // The record names the pair with a slash, BTC/USDT, while the request used BTC-USDT.
    EXPECT_EQ(r->symbol, c.order.currency_pair.symbol(U'/'));
    // The record repeats the quantity that was asked for. In the first case that is 0.123456,
    // although the body sent 0.123.
    EXPECT_EQ(r->quantity, c.order.quantity);
    EXPECT_EQ(r->exchange, c.margin_client ? Exchange::KucoinSpotMargin : Exchange::KucoinSpot);
  }

  // Without a client order identifier a fresh UUID is sent and none reported.
  Harness<Client> h;
  h.reply(placed);
  // With no identifier on the order, KuCoin still receives a generated one. The caller gets an
  // empty identifier back, so the generated one can be seen only in the request.
  auto r = block_on(h.client->place_order(with(order("BTC", 0.5, 1.0), [](OrderRequest& o) { o.client_order_id.reset(); })));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->client_order_id, ClientOrderId(""));
  const std::string body = *h.sender->requests().back().body;
  const auto at = body.find("\"clientOid\":\"");
  ASSERT_NE(at, std::string::npos);
  // The searched text "clientOid":" is 13 characters long with its quotes, and a UUID in text form
  // has 36.
  const std::string oid = body.substr(at + 13, 36);
  // A UUID is written in groups of 8, 4, 4, 4 and 12 characters, so index 14 (8 + 1 + 4 + 1) is
  // the first digit of the third group. That digit is the version, and 4 means randomly generated.
  EXPECT_EQ(oid[14], '4');
  EXPECT_EQ(oid.find_first_not_of("0123456789abcdef-"), std::string::npos) << oid;
}

// A table of operations runs through one loop that checks method, address, order of requests,
// signed headers and body. Adding an operation takes a row with its replies and the requests it
// should cause.
TEST(KucoinSpotClient, EveryOperationSendsItsSignedRequest) {
  Harness<Client> h;
  Harness<MarginClient> m;
  CancelOrderRequest by_exchange;
  by_exchange.order_id = ExchangeOrderId("abc123");
  CancelOrderRequest by_client;
  by_client.order_id = ClientOrderId("x1");
  CancelAllOrdersRequest all;
  all.currency_pair = CurrencyPair("ETH", "USDT");
  const std::string cancelled = R"({"code":"200000","data":{"cancelledOrderIds":["abc123","b"]}})";

  // A case receives both clients and uses the one it is about. The margin flag has to agree with
  // that choice, because it decides which sender gets the replies and is inspected.
  struct Case {
    const char* name;
    bool margin;
    std::vector<std::string> replies;
    std::function<Res<void>(const Client&, const MarginClient&)> run;
    std::vector<std::pair<HTTPMethod, std::string>> requests;  // method and address, in order
    const char* body;                                           // of the last request; nullptr: none
  };
  // Replies are listed in the order in which the operation asks for them. Query parameters appear
  // sorted by name, as in side, status, symbol, tradeType. An operation that sends several
  // requests, such as the margin information, must send them in the listed order, since each
  // queued reply belongs to a particular request.
  const Case cases[] = {
      {"cancel by exchange id", false, {cancelled},
       [&](const Client& c, const MarginClient&) { return done(block_on(c.cancel_order(by_exchange))); },
       {{HTTPMethod::DELETE, "https://api.kucoin.com/api/v1/orders/abc123"}}, nullptr},
      {"cancel by client id", true, {R"({"code":"200000","data":{"cancelledOrderId":"o9","clientOid":"x1"}})"},
       [&](const Client&, const MarginClient& c) { return done(block_on(c.cancel_order(by_client))); },
       {{HTTPMethod::DELETE, "https://api.kucoin.com/api/v1/order/client-order/x1"}}, nullptr},
      {"cancel all: body not read", false, {"not json"},
       [&](const Client& c, const MarginClient&) { return block_on(c.cancel_all_orders(all)); },
       {{HTTPMethod::DELETE, "https://api.kucoin.com/api/v1/orders?symbol=ETH-USDT"}}, nullptr},
      {"open orders: only the listed filters", true, {fixture("open_orders.json")},
       [](const Client&, const MarginClient& c) {
         // Of these filters side and tradeType get through. The caller's status "done" does not
         // replace the fixed "active", limit is not among the accepted names, and "Side" is
         // dropped because names are case-sensitive.
         return done(block_on(c.get_open_orders(
             CurrencyPair("BTC", "USDT"),
             ParamMap{{"side", "buy"}, {"tradeType", "TRADE"}, {"status", "done"}, {"limit", "5"}, {"Side", "x"}})));
       },
       {{HTTPMethod::GET, "https://api.kucoin.com/api/v1/orders?side=buy&status=active&symbol=BTC-USDT&tradeType=TRADE"}},
       nullptr},
      {"open orders of all pairs", false, {fixture("open_orders.json")},
       [](const Client& c, const MarginClient&) { return done(block_on(c.get_open_orders(std::nullopt, std::nullopt))); },
       {{HTTPMethod::GET, "https://api.kucoin.com/api/v1/orders?status=active"}}, nullptr},
      {"balance of all currencies", false, {fixture("accounts.json")},
       [](const Client& c, const MarginClient&) {
         // The account type belongs to the client: asking for "main" still sends type=trade.
         return done(block_on(c.get_account_balance(std::nullopt, ParamMap{{"type", "main"}})));
       },
       {{HTTPMethod::GET, "https://api.kucoin.com/api/v1/accounts?type=trade"}}, nullptr},
      {"margin balance: the margin account, one request per currency", true,
       {fixture("accounts.json"), fixture("accounts.json")},
       [](const Client&, const MarginClient& c) {
         // Each currency costs one request, in the order of the list, so two replies are queued.
         // Passing no list at all, as in the next case, takes a single request without a currency.
         return done(block_on(c.get_account_balance(std::vector<std::string>{"BTC", "USDT"}, std::nullopt)));
       },
       {{HTTPMethod::GET, "https://api.kucoin.com/api/v1/accounts?currency=BTC&type=margin"},
        {HTTPMethod::GET, "https://api.kucoin.com/api/v1/accounts?currency=USDT&type=margin"}},
       nullptr},
      {"margin balance of all currencies", true, {fixture("accounts.json")},
       [](const Client&, const MarginClient& c) {
         return done(block_on(c.get_account_balance(std::nullopt, std::nullopt)));
       },
       {{HTTPMethod::GET, "https://api.kucoin.com/api/v1/accounts?type=margin"}}, nullptr},
      {"order book", false, {fixture("order_book.json")},
       [](const Client& c, const MarginClient&) {
         // The depth parameter does not reach the address, which carries the symbol alone.
         return done(block_on(c.get_order_book_snapshot(CurrencyPair("ETH", "BTC"), ParamMap{{"depth", "5"}})));
       },
       {{HTTPMethod::GET, "https://api.kucoin.com/api/v3/market/orderbook/level2?symbol=ETH-BTC"}}, nullptr},
      {"batch: string-encoded order list", false, {fixture("batch_orders.json")},
       [](const Client& c, const MarginClient&) {
         // The orders travel as JSON text inside a JSON string, which is why their quotes are
         // escaped in the expected body. The pair is given once outside the list and not in each
         // order, and so the batch can have only one. auto_borrow is dropped here, while stp is
         // passed on.
         return done(block_on(c.place_batch_order(
             {order("BTC", 0.01, 100.0),
              with(order("BTC", 0.02, 100.5, OrderType::Kind::Limit, OrderSide::Sell),
                   [](OrderRequest& o) { o.extra_params = ParamMap{{"auto_borrow", "true"}, {"stp", "DC"}}; })})));
       },
       {{HTTPMethod::POST, "https://api.kucoin.com/api/v1/orders/multi"}},
       R"({"orderList":"[{\"clientOid\":\"c1\",\"price\":\"100\",\"side\":\"buy\",\"size\":\"0.01\",)"
       R"(\"timeInForce\":\"GTC\",\"type\":\"limit\"},{\"clientOid\":\"c1\",\"price\":\"100.5\",\"side\":\"sell\",)"
       R"(\"size\":\"0.02\",\"stp\":\"DC\",\"timeInForce\":\"GTC\",\"type\":\"limit\"}]","symbol":"BTC-USDT"})"},
      {"margin information: account then lending market", true,
       {fixture("margin_account.json"), fixture("lending_market.json")},
       [](const Client&, const MarginClient& c) { return done(block_on(c.get_spot_margin_info({}))); },
       {{HTTPMethod::GET, "https://api.kucoin.com/api/v1/margin/account"},
        {HTTPMethod::GET, "https://api.kucoin.com/api/v3/project/list"}},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& sender = c.margin ? m.sender : h.sender;
    // The two clients serve every case, so their senders already hold earlier requests. Only those
    // after this mark belong to the current case.
    const std::size_t before = sender->request_count();
    for (const std::string& r : c.replies) sender->push(ScriptedReply::respond(200, r));
    auto result = c.run(*h.client, *m.client);
    ASSERT_TRUE(result) << result.error().to_string();
    const auto all_sent = sender->requests();
    // The count has to match before the loop, because it indexes the recorded requests by the
    // expected ones.
    ASSERT_EQ(all_sent.size() - before, c.requests.size());
    for (std::size_t i = 0; i < c.requests.size(); ++i) {
      const HttpRequest& r = all_sent[before + i];
      EXPECT_EQ(r.method, c.requests[i].first);
      EXPECT_EQ(r.url, c.requests[i].second);
      EXPECT_EQ(header(r, "KC-API-KEY"), "kc-key-0001");
      EXPECT_EQ(header(r, "KC-API-TIMESTAMP"), "1547015186532");
      EXPECT_EQ(header(r, "KC-API-SIGN"), expected_sign(r));
      // The passphrase is not sent as it stands: the header carries its signature under the
      // secret.
      EXPECT_EQ(header(r, "KC-API-PASSPHRASE"), common::HmacSha256Key("kc-secret-0001").sign_base64("kc-pass-0001"));
    }
    // The body is checked on the last request only, so a case with several requests says nothing
    // here about the earlier ones.
    const HttpRequest& last = all_sent.back();
    if (c.body) {
      ASSERT_TRUE(last.body);
      EXPECT_EQ(*last.body, c.body);
    } else {
      // No body and an empty body are both accepted, in line with how expected_sign treats them.
      EXPECT_TRUE(!last.body || last.body->empty());
    }
  }
}

// Runs through the unified interface and checks the values that callers see, together with orig,
// the record of the exchange's answer. Replies are queued one at a time, directly before the call
// that consumes them.
TEST(KucoinSpotClient, RepliesReadIntoUnifiedRecords) {
  Harness<Client> h;
  // The wrapper gets a copy of the client. That copy still talks to the harness's sender, so
  // h.reply goes on feeding it.
  auto unified = lx_core::domain::exchanges::make_unified_client<Client>(Client(*h.client));

  h.reply(R"({"code":"200000","data":{"orderId":"o1","borrowSize":"100","loanApplyId":null}})");
  auto placed = block_on(unified->unified_create_order(order("BTC", 0.5, 1.0)));
  ASSERT_TRUE(placed) << placed.error().to_string();
  EXPECT_EQ(placed->exchange_order_id, ExchangeOrderId("o1"));
  EXPECT_EQ(placed->client_order_id, ClientOrderId("c1"));
  // orig uses snake-case names and keeps a null from the reply as null, so loan_apply_id remains
  // visible.
  EXPECT_EQ(boost::json::serialize(placed->orig), R"({"borrow_size":"100","loan_apply_id":null,"order_id":"o1"})");

  // KuCoin answers a cancellation by its identifier with the cancelled list,
  // one by the client identifier with both identifiers.
  h.reply(R"({"code":"200000","data":{"cancelledOrderIds":["a","b"]}})");
  CancelOrderRequest cancel;
  cancel.order_id = ExchangeOrderId("a");
  auto cancelled = block_on(unified->unified_cancel_order(cancel));
  ASSERT_TRUE(cancelled);
  // Of several cancelled identifiers the first becomes the record's own, and the full list
  // survives in orig.
  EXPECT_EQ(cancelled->exchange_order_id, ExchangeOrderId("a"));
  EXPECT_EQ(cancelled->client_order_id, ClientOrderId(""));
  EXPECT_EQ(boost::json::serialize(cancelled->orig), R"({"order_id":["a","b"]})");
  h.reply(R"({"code":"200000","data":{"cancelledOrderId":"o9","clientOid":"x1"}})");
  cancel.order_id = ClientOrderId("x1");
  cancelled = block_on(unified->unified_cancel_order(cancel));
  ASSERT_TRUE(cancelled) << cancelled.error().to_string();
  EXPECT_EQ(cancelled->exchange_order_id, ExchangeOrderId("o9"));
  EXPECT_EQ(cancelled->client_order_id, ClientOrderId("x1"));
  // The reply named a single identifier, yet orig holds a list as it does for the other form.
  // Readers of orig therefore meet one shape for spot cancellations.
  EXPECT_EQ(boost::json::serialize(cancelled->orig), R"({"order_id":["o9"]})");

  h.reply(fixture("batch_orders.json"));
  // One order is sent but the reply lists three, so the result plainly follows the reply and not
  // the request.
  auto batch = block_on(unified->unified_batch_create_order({order("BTC", 0.01, 100.0)}));
  ASSERT_TRUE(batch) << batch.error().to_string();
  ASSERT_EQ(batch->size(), 3u);  // the failed entry too, in reply order
  EXPECT_EQ(batch->at(1).client_order_id, ClientOrderId("c2"));
  EXPECT_EQ(batch->at(2).exchange_order_id, ExchangeOrderId("order-3"));
  const auto& orig = batch->at(1).orig.as_object();
  // The count catches a field that is added to or lost from the batch entry. A new field means
  // raising this number.
  EXPECT_EQ(orig.size(), 21u);
  EXPECT_EQ(orig.at("price").as_string(), "100.5");
  EXPECT_EQ(orig.at("size").as_string(), "0.02");
  EXPECT_EQ(orig.at("side").as_string(), "Sell");
  // An entry that failed is not turned into an error of the call. Its reason is found in orig, so
  // a caller has to look at each entry.
  EXPECT_EQ(orig.at("fail_msg").as_string(), "Balance insufficient");
  EXPECT_EQ(batch->at(0).orig.as_object().at("price").as_string(), "100");

  h.reply(fixture("open_orders.json"));
  auto open = block_on(unified->unified_get_open_orders(std::nullopt, std::nullopt));
  ASSERT_TRUE(open) << open.error().to_string();
  ASSERT_EQ(open->size(), 2u);
  EXPECT_EQ(open->at(0).price, 10.0);
  EXPECT_EQ(open->at(0).quantity, 2.0);
  EXPECT_EQ(open->at(0).client_order_id, ClientOrderId("abc"));
  EXPECT_EQ(open->at(0).symbol, "BTC-USDT");
  // An order placed without a client identifier gives an empty one, not an error.
  EXPECT_EQ(open->at(1).client_order_id, ClientOrderId(""));
  EXPECT_EQ(open->at(1).side, OrderSide::Sell);
  EXPECT_EQ(open->at(1).order_type, OrderType(OrderType::Kind::Market));
  EXPECT_EQ(open->at(1).time_in_force, TimeInForce::IOC);

  // An order that does not read is skipped; the others are delivered.
  h.reply(test::edit(fixture("open_orders.json"), R"("side": "SELL")", R"("side": 7)"));
  auto partial = block_on(h.client->get_open_orders(std::nullopt, std::nullopt));
  ASSERT_TRUE(partial) << partial.error().to_string();
  ASSERT_EQ(partial->size(), 1u);
  EXPECT_EQ(partial->at(0).symbol, "BTC-USDT");

  h.reply(fixture("accounts.json"));
  auto balances = block_on(unified->unified_get_wallet_balance(std::nullopt, std::nullopt));
  ASSERT_TRUE(balances);
  ASSERT_EQ(balances->size(), 2u);
  EXPECT_EQ(balances->at(0).coin, "BTC");
  EXPECT_EQ(balances->at(0).wallet_balance, 1.5);
  EXPECT_EQ(balances->at(0).available_balance, 1.2);
  // The equity field stays unset and is not filled in from the balance.
  EXPECT_FALSE(balances->at(0).equity);
  EXPECT_EQ(balances->at(1).wallet_balance, 1000.5);
  EXPECT_EQ(balances->at(1).exchange, Exchange::KucoinSpot);

  h.reply(fixture("order_book.json"));
  auto book = block_on(unified->unified_order_book_snapshot(CurrencyPair("BTC", "USDT"), std::nullopt));
  ASSERT_TRUE(book) << book.error().to_string();
  EXPECT_EQ(book->last_update_id, 42u);
  ASSERT_EQ(book->bids.size(), 2u);
  EXPECT_EQ(book->bids[0].price, 10.5);
  // A level with quantity 0 is delivered like the others and not filtered out.
  EXPECT_EQ(book->bids[1].quantity, 0.0);
  ASSERT_EQ(book->asks.size(), 1u);
  EXPECT_EQ(book->asks[0].quantity, 0.25);
  EXPECT_EQ(book->symbol, CurrencyPair("BTC", "USDT"));
  EXPECT_EQ(book->exchange, Exchange::KucoinSpot);
  EXPECT_EQ(book->last_update_time.time_since_epoch().count(), 1550653727731);  // the reply's own "time"

  // The margin client: cancel records and the borrowing information.
  Harness<MarginClient> m;
  auto margin = lx_core::domain::exchanges::make_unified_client<MarginClient>(MarginClient(*m.client));
  m.reply(R"({"code":"200000","data":{"cancelledOrderId":"o9","clientOid":"x1"}})");
  // The request still holds the client identifier x1 set further up.
  auto by_client = block_on(margin->unified_cancel_order(cancel));
  ASSERT_TRUE(by_client) << by_client.error().to_string();
  EXPECT_EQ(by_client->exchange_order_id, ExchangeOrderId("o9"));
  EXPECT_EQ(by_client->client_order_id, ClientOrderId("x1"));
  // The margin client's orig is flat, with one order_id as text and a client_order_id, unlike the
  // list in the spot client's record above.
  EXPECT_EQ(boost::json::serialize(by_client->orig), R"({"client_order_id":"x1","order_id":"o9"})");
  m.reply(R"({"code":"200000","data":{"cancelledOrderIds":["y","z"]}})");
  CancelOrderRequest by_exchange;
  by_exchange.order_id = ExchangeOrderId("y");
  auto by_id = block_on(margin->unified_cancel_order(by_exchange));
  ASSERT_TRUE(by_id);
  // Only the first of the two cancelled identifiers is kept here, and the client identifier that
  // the reply does not give is written as empty text.
  EXPECT_EQ(boost::json::serialize(by_id->orig), R"({"client_order_id":"","order_id":"y"})");

  // Two replies are needed, first the account and then the lending market, in the order the client
  // requests them.
  m.reply(fixture("margin_account.json"));
  m.reply(fixture("lending_market.json"));
  // The result follows the order of the names asked for: BTC, USDT, BTC. Names must match exactly,
  // so lower-case btc finds nothing and is left out without an error.
  auto info = block_on(margin->unified_get_spot_margin_info({"BTC", "btc", "USDT", "XRP", "BTC"}));
  ASSERT_TRUE(info) << info.error().to_string();
  ASSERT_EQ(info->size(), 3u);  // btc and XRP are not held; BTC twice
  EXPECT_EQ(info->at(0).coin, "BTC");
  // Borrowed is the liability and available the available balance, not the
  // borrowing limit (liability 0.5, availableBalance 1, maxBorrowSize 2.5).
  EXPECT_EQ(info->at(0).max_borrow_amount, 2.5);
  EXPECT_EQ(info->at(0).available_amount, 1.0);
  EXPECT_EQ(info->at(0).borrowed_amount, 0.5);
  EXPECT_DOUBLE_EQ(info->at(0).hourly_interest_rate, 0.001);
  EXPECT_TRUE(info->at(0).borrowable);
  EXPECT_EQ(info->at(1).coin, "USDT");
  // A currency that cannot be borrowed is still listed, with an interest rate of 0, so callers
  // should look at borrowable and not at the rate alone.
  EXPECT_FALSE(info->at(1).borrowable);
  EXPECT_EQ(info->at(1).hourly_interest_rate, 0.0);
  EXPECT_EQ(info->at(1).exchange, Exchange::KucoinSpotMargin);
}

// `count` open orders as KuCoin pages them: `page_size` to a page, each a copy
// of the fixture's first order under its own identifier.
std::vector<std::string> order_pages(std::size_t count, std::size_t page_size) {
  const boost::json::value base = boost::json::parse(fixture("open_orders.json"));
  const boost::json::value& item = base.at("data").at("items").at(0);
  // Rounds the division up: 120 orders in pages of 50 give (120 + 49) / 50 = 3, and no orders give
  // 49 / 50 = 0. The page size must not be zero.
  const std::size_t total_pages = (count + page_size - 1) / page_size;
  std::vector<std::string> pages;
  // An empty list is one page of none, "totalPage": 0.
  for (std::size_t page = 1, taken = 0; page <= std::max<std::size_t>(total_pages, 1); ++page) {
    // Each page starts as a full copy of the fixture, so its other members stay as KuCoin sends
    // them and only the paging fields and items change.
    boost::json::value reply = base;
    boost::json::object& data = reply.at("data").as_object();
    data["currentPage"] = page;
    data["pageSize"] = page_size;
    data["totalNum"] = count;
    data["totalPage"] = total_pages;
    boost::json::array items;
    // taken is declared in the outer loop and is not reset, so each page continues where the one
    // before stopped. With 120 orders the third page ends after 20.
    for (; taken < count && items.size() < page_size; ++taken) {
      boost::json::value one = item;
      // at throws when the fixture's order has no "id", whereas the bracket form used on data
      // above would quietly add the member.
      one.at("id") = "order-" + std::to_string(taken);
      items.push_back(std::move(one));
    }
    data["items"] = std::move(items);
    pages.push_back(boost::json::serialize(reply));
  }
  return pages;
}

TEST(KucoinSpotClient, OpenOrdersFollowEveryPage) {
  Harness<Client> h;
  const auto pages = order_pages(120, 50);
  ASSERT_EQ(pages.size(), 3u);
  // All pages are queued before the single call, which must consume them one after another.
  for (const auto& page : pages) h.reply(page);
  auto orders = block_on(h.client->get_open_orders(CurrencyPair("BTC", "USDT"), std::nullopt));
  ASSERT_TRUE(orders) << orders.error().to_string();
  ASSERT_EQ(orders->size(), 120u);
  // Checking each identifier proves that the pages are joined in order, which the size of 120
  // alone would not.
  for (std::size_t i = 0; i < orders->size(); ++i) {
    EXPECT_EQ(orders->at(i).exchange_order_id, ExchangeOrderId("order-" + std::to_string(i)));
  }
  const auto sent = h.sender->requests();
  ASSERT_EQ(h.sent_count(), 3u);
  const std::string asked = "https://api.kucoin.com/api/v1/orders?";
  // The first request names no page, and the following ones count from 2. The filters are repeated
  // on every page.
  EXPECT_EQ(sent[sent.size() - 3].url, asked + "status=active&symbol=BTC-USDT");
  EXPECT_EQ(sent[sent.size() - 2].url, asked + "currentPage=2&status=active&symbol=BTC-USDT");
  EXPECT_EQ(sent[sent.size() - 1].url, asked + "currentPage=3&status=active&symbol=BTC-USDT");
  // The query is part of the signed text, so each page needs a signature of its own, and one
  // reused from the first page would fail here.
  for (std::size_t i = sent.size() - 3; i < sent.size(); ++i) EXPECT_EQ(header(sent[i], "KC-API-SIGN"), expected_sign(sent[i]));

  // A page that fails ends the list: no partial list is delivered.
  h.reply(order_pages(120, 50).front());
  h.reply(R"({"code":"200000","data":{"currentPage":2}})");
  auto failed = block_on(h.client->get_open_orders(std::nullopt, std::nullopt));
  ASSERT_FALSE(failed);
  EXPECT_EQ(message_of(failed.error()).rfind("Unable to parse order: ", 0), 0u) << message_of(failed.error());
}

// Lists of any length in pages of any size read whole, one request a page;
// a page cut short fails the list and asks for nothing after it.
TEST(KucoinSpotClient, OpenOrderPagesOfRandomSizes) {
  // One client serves all rounds, so a reply left over from one round would be answered to the
  // next. The number of queued replies must match the number of requests exactly.
  Harness<Client> h;
  // The seed is fixed, so a failing round comes back on the next run. The distributions are not
  // specified bit for bit by the standard, and another standard library may draw different sizes.
  std::mt19937 random(20240517);
  for (int round = 0; round < 40; ++round) {
    // Both ends are included. A count of 0 tests the single empty page whose total is 0 pages.
    const std::size_t count = std::uniform_int_distribution<std::size_t>(0, 260)(random);
    const std::size_t page_size = std::uniform_int_distribution<std::size_t>(3, 60)(random);
    auto pages = order_pages(count, page_size);
    // Cuts a page in about one round out of four.
    const bool cut = random() % 4 == 0;
    // One past the last index stands for "no cut", and the loop that queues the replies relies on
    // it.
    std::size_t cut_at = pages.size();
    if (cut) {
      // order_pages gives at least one page even for an empty list, so size() - 1 cannot wrap
      // around.
      cut_at = std::uniform_int_distribution<std::size_t>(0, pages.size() - 1)(random);
      std::string& page = pages[cut_at];
      // The new length is at most one less than the old, so the closing brace is always lost and
      // the page is never valid JSON. Length 0, an empty reply, can occur too.
      page.resize(std::uniform_int_distribution<std::size_t>(0, page.size() - 1)(random));
    }
    SCOPED_TRACE(std::to_string(count) + " orders in pages of " + std::to_string(page_size) +
                 (cut ? ", page " + std::to_string(cut_at + 1) + " cut" : ""));
    const std::size_t before = h.sent_count();
    // Pages after the cut are not queued, since nobody may ask for them. With three pages and
    // cut_at 1, pages 0 and 1 are queued and two requests are expected. Without a cut, min brings
    // cut_at back to the last page.
    for (std::size_t i = 0; i <= std::min(cut_at, pages.size() - 1); ++i) h.reply(pages[i]);
    auto orders = block_on(h.client->get_open_orders(std::nullopt, std::nullopt));
    if (cut) {
      ASSERT_FALSE(orders);
      EXPECT_EQ(h.sent_count() - before, cut_at + 1);
    } else {
      ASSERT_TRUE(orders) << orders.error().to_string();
      EXPECT_EQ(orders->size(), count);
      // An empty list still costs one request, because only a reply can tell that there are no
      // orders.
      EXPECT_EQ(h.sent_count() - before, pages.size());
    }
  }
}

// Every case must fail with its exact message before anything is sent. No replies are queued, and
// the counts at the end cover the whole table together.
TEST(KucoinSpotClient, RefusalsSendNothing) {
  Harness<Client> h;
  Harness<MarginClient> m;
  CancelOrderRequest slash_id;
  slash_id.order_id = ExchangeOrderId("1/../../accounts");
  struct Case {
    const char* name;
    std::function<Res<void>(const Client&, const MarginClient&)> run;
    std::string message;
  };
  const auto place = [](OrderRequest o) {
    // The order is captured by value, because the returned function runs later, when the parameter
    // o is gone.
    return [o](const Client& c, const MarginClient&) { return done(block_on(c.place_order(o))); };
  };
  const auto place_margin = [](OrderRequest o) {
    return [o](const Client&, const MarginClient& c) { return done(block_on(c.place_order(o))); };
  };
  // Quantity and price are valid for BTC, so the one extra parameter is the only reason left for a
  // refusal.
  const auto extra = [](const char* key, const char* value) {
    return with(order("BTC", 1.0, 1.0), [&](OrderRequest& o) { o.extra_params = ParamMap{{key, value}}; });
  };
  // The first case breaks three rules at once and fixes which is reported: the unknown pair,
  // before the negative quantity and the bad extra. NaN has its own case because it compares false
  // with both limits, so a test for "below the minimum or above the maximum" alone would not catch
  // it. The boolean extras take true and false in lower case only, and stp takes capitals only.
  const Case cases[] = {
      {"unknown pair before quantity and extras",
       place(with(order("XRP", -1.0, 1.0), [](OrderRequest& o) { o.extra_params = ParamMap{{"hidden", "x"}}; })),
       "This currency pair is invalid: CurrencyPair { base: \"XRP\", quote: \"USDT\" }"},
      {"below the minimum", place(order("BTC", 0.0009, 1.0)),
       "The quantity is invalid: 0.0009, quantity must be greater: 0.001"},
      {"above the maximum", place_margin(order("BTC", 10.5, 1.0)),
       "The quantity is invalid: 10.5, quantity must be greater: 0.001"},
      {"NaN quantity", place(order("BTC", std::nan(""), 1.0)),
       "The quantity is invalid: NaN, quantity must be greater: 0.001"},
      {"infinite limit price", place(order("BTC", 1.0, INFINITY)), "The price is invalid: inf"},
      {"hidden in capitals", place(extra("hidden", "TRUE")),
       "Unable to parse hidden value: \"TRUE\", error: ParseBoolError"},
      {"iceberg yes", place_margin(extra("iceberg", "yes")),
       "Unable to parse iceberg value: \"yes\", error: ParseBoolError"},
      {"stp in lower case", place(extra("stp", "co")),
       "Unable to parse stp value: \"co\", it must be one of CN, CO, CB or DC"},
      {"trade type", place(extra("tradeType", "MARGIN")), "Either TRADE OR MARGIN_TRADE, Default is TRADE."},
      {"stop market", place(order("BTC", 1.0, 1.0, OrderType::Kind::StopMarket)),
       "KucoinSpot takes no stop orders: KuCoin takes spot stop orders only through its stop-order endpoint "
       "(/api/v1/stop-order), which this engine does not have"},
      {"stop limit on margin", place_margin(order("BTC", 1.0, 1.0, OrderType::Kind::StopLimit)),
       "KucoinSpotMargin takes no stop orders: KuCoin takes spot stop orders only through its stop-order "
       "endpoint (/api/v1/stop-order), which this engine does not have"},
      {"empty batch", [](const Client& c, const MarginClient&) { return done(block_on(c.place_batch_order({}))); },
       "A batch of orders needs at least one order"},
      {"batch of two pairs",
       [](const Client& c, const MarginClient&) {
         // Each order would be accepted by itself, so the refusal comes from the two different
         // pairs, which the message names in order.
         return done(block_on(c.place_batch_order({order("BTC", 0.01, 1.0), order("ETH", 1.0, 1.0)})));
       },
       "A batch of orders holds orders of one pair only: CurrencyPair { base: \"BTC\", quote: \"USDT\" } and "
       "CurrencyPair { base: \"ETH\", quote: \"USDT\" }"},
      {"invalid second order of a batch",
       [](const Client& c, const MarginClient&) {
         // The first order is valid, but 100 exceeds the maximum of 10 for the second. The batch
         // is refused as a whole, and the valid order is not sent alone.
         return done(block_on(c.place_batch_order({order("BTC", 0.01, 1.0), order("BTC", 100.0, 1.0)})));
       },
       "The quantity is invalid: 100.0, quantity must be greater: 0.001"},
      {"id that names another path",
       [&](const Client& c, const MarginClient&) { return done(block_on(c.cancel_order(slash_id))); },
       "Invalid order_id value: \"1/../../accounts\""},
      {"filter smuggles a parameter",
       [](const Client& c, const MarginClient&) {
         // Put into the address unchanged, the & would start a second parameter and change the
         // status asked for. The value is refused and not escaped.
         return done(block_on(c.get_open_orders(std::nullopt, ParamMap{{"side", "buy&status=done"}})));
       },
       "Invalid side value: \"buy&status=done\""},
      {"pair smuggles a parameter",
       [](const Client&, const MarginClient& c) {
         CancelAllOrdersRequest all;
         // A # begins the fragment of an address, so whatever follows it would no longer belong to
         // the query. The check works on the joined symbol, as the message shows.
         all.currency_pair = CurrencyPair("BTC", "USDT#x");
         return block_on(c.cancel_all_orders(all));
       },
       "Invalid symbol value: \"BTC-USDT#x\""},
      {"positions", [](const Client& c, const MarginClient&) {
         return done(block_on(c.get_open_positions(CurrencyPair("BTC", "USDT"), std::nullopt)));
       },
       "Rest API does not support get open positions!"},
      {"replace", [](const Client& c, const MarginClient&) { return done(block_on(c.replace_order({}))); },
       "KucoinSpot does not support replace_order"},
      {"margin replace", [](const Client&, const MarginClient& c) { return done(block_on(c.replace_order({}))); },
       "KucoinSpotMargin does not support replace_order"},
      {"funding rate", [](const Client& c, const MarginClient&) { return done(block_on(c.get_funding_rate({}))); },
       "KucoinSpot has yet to implement get_funding_rate"},
      {"hedge mode", [](const Client& c, const MarginClient&) {
         return done(block_on(c.get_current_hedge_mode(std::nullopt)));
       },
       "KucoinSpot has yet to implement get_current_hedge_mode"},
      {"spot margin info on spot", [](const Client& c, const MarginClient&) {
         return done(block_on(c.get_spot_margin_info({"BTC"})));
       },
       "KucoinSpot has yet to implement get_spot_margin_info"},
      {"batch cancel", [](const Client& c, const MarginClient&) { return done(block_on(c.cancel_batch_order({}))); },
       "KucoinSpot has yet to implement cancel_batch_order"},
      {"batch replace", [](const Client& c, const MarginClient&) {
         return done(block_on(c.replace_batch_order({})));
       },
       "KucoinSpot has yet to implement replace_batch_order"},
      {"margin batch", [](const Client&, const MarginClient& c) { return done(block_on(c.place_batch_order({}))); },
       "KucoinSpotMargin has yet to implement place_batch_order"},
      {"order details", [](const Client& c, const MarginClient&) {
         return done(block_on(c.get_order_details(CurrencyPair("BTC", "USDT"), "1")));
       },
       "not yet implemented"},
      {"margin order details", [](const Client&, const MarginClient& c) {
         return done(block_on(c.get_order_details(CurrencyPair("BTC", "USDT"), "1")));
       },
       "not yet implemented"},
      {"empty currency list", [](const Client& c, const MarginClient&) -> Res<void> {
         // An empty list differs from nullopt: nullopt asks for all currencies, while an empty
         // list asks for none and succeeds with an empty answer.
         auto r = block_on(c.get_account_balance(std::vector<std::string>{}, std::nullopt));
         // The loop below expects each case to fail, so the expected success is turned into an
         // error with a known text. Another outcome leads to a different message or to none, and
         // the case fails.
         if (r && r->empty()) return lx_core::fail("sent nothing, answered nothing");
         return done(std::move(r));
       },
       "sent nothing, answered nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.run(*h.client, *m.client);
    ASSERT_FALSE(r);
    EXPECT_EQ(message_of(r.error()), c.message);
  }
  EXPECT_EQ(h.sent_count(), 0u);
  EXPECT_EQ(m.sent_count(), 0u);
}

// Every reply here makes its call fail, either because it cannot be read or because KuCoin or the
// HTTP status refuses. Each case checks the kind of the error as well as its text, since callers
// can branch on the kind.
TEST(KucoinSpotClient, UnreadableRepliesAndFailures) {
  using lx_core::domain::exchanges::common::ExchangeError;
  using lx_core::domain::exchanges::common::ExchangeErrorKind;
  Harness<Client> h;
  Harness<MarginClient> m;
  CancelOrderRequest by_exchange;
  by_exchange.order_id = ExchangeOrderId("a");
  struct Case {
    const char* name;
    bool margin;
    // Status and body of each reply, in the order the operation asks for them.
    std::vector<std::pair<std::uint16_t, std::string>> replies;
    std::function<Res<void>(const Client&, const MarginClient&)> run;
    ExchangeErrorKind kind;
    std::string message;  // the whole message, or its beginning when it ends in ": "
  };
  // A list of cancelled identifiers that is present but empty is an error, because no identifier
  // could be reported. The cause decides the kind: unreadable data is a ParsingError, the code
  // 400003 is Authentication even with HTTP status 200, status 500 is ServiceUnavailable and
  // status 403 is a RateLimit.
  const Case cases[] = {
      {"cancel without identifiers", false, {{200, R"({"code":"200000","data":{"cancelledOrderIds":[]}})"}},
       [&](const Client& c, const MarginClient&) { return done(block_on(c.cancel_order(by_exchange))); },
       ExchangeErrorKind::ParsingError, "Unable to parse cancel order: empty cancelled order id list"},
      {"margin cancel without identifiers", true, {{200, R"({"code":"200000","data":{"cancelledOrderIds":[]}})"}},
       [&](const Client&, const MarginClient& c) { return done(block_on(c.cancel_order(by_exchange))); },
       ExchangeErrorKind::ParsingError, "Unable to parse cancel order: empty cancelled order id list"},
      {"cancel without data", false, {{200, R"({"code":"200000"})"}},
       [&](const Client& c, const MarginClient&) { return done(block_on(c.cancel_order(by_exchange))); },
       ExchangeErrorKind::ParsingError, "Unable to parse cancel order: "},
      {"margin placement without an order id", true, {{200, R"({"code":"200000","data":{"borrowSize":"1"}})"}},
       [](const Client&, const MarginClient& c) { return done(block_on(c.place_order(order("BTC", 1.0, 1.0)))); },
       ExchangeErrorKind::ParsingError, "Unable to parse margin order: "},
      {"balance whose data is null", false, {{200, R"({"code":"200000","data":null})"}},
       [](const Client& c, const MarginClient&) { return done(block_on(c.get_account_balance(std::nullopt, std::nullopt))); },
       ExchangeErrorKind::ParsingError, "Unable to parse balance: "},
      {"second balance request fails", true, {{200, fixture("accounts.json")}, {200, R"({"code":"400003","msg":"KC-API-KEY not exists"})"}},
       [](const Client&, const MarginClient& c) {
         // BTC is answered and USDT is refused. The call then returns the refusal alone and not
         // the balance it already has.
         return done(block_on(c.get_account_balance(std::vector<std::string>{"BTC", "USDT"}, std::nullopt)));
       },
       ExchangeErrorKind::Authentication, "KC-API-KEY not exists"},
      {"order book level of numbers", false, {{200, R"({"code":"200000","data":{"sequence":1,"time":1,"bids":[[1,2]],"asks":[]}})"}},
       [](const Client& c, const MarginClient&) {
         // The spot book wants its prices and sizes as text, so a level of JSON numbers fails. The
         // futures snapshot has the opposite rule and takes numbers only.
         return done(block_on(c.get_order_book_snapshot(CurrencyPair("BTC", "USDT"), std::nullopt)));
       },
       ExchangeErrorKind::ParsingError, "Unable to parse order book: "},
      {"lending market unreadable", true, {{200, fixture("margin_account.json")}, {200, R"({"code":"200000","data":{}})"}},
       [](const Client&, const MarginClient& c) { return done(block_on(c.get_spot_margin_info({"BTC"}))); },
       ExchangeErrorKind::ParsingError, "Unable to parse collaterral info: "},
      {"cancel all refused by status", false, {{500, "busy"}},
       [](const Client& c, const MarginClient&) {
         // A successful reply to this call is not read at all, as the "not json" case above shows,
         // but the HTTP status still counts.
         CancelAllOrdersRequest all;
         all.currency_pair = CurrencyPair("BTC", "USDT");
         return block_on(c.cancel_all_orders(all));
       },
       ExchangeErrorKind::ServiceUnavailable, "HTTP 500 Internal Server Error: busy"},
      {"forbidden spot request is a rate limit", false, {{403, "forbidden"}},
       [](const Client& c, const MarginClient&) { return done(block_on(c.get_open_orders(std::nullopt, std::nullopt))); },
       ExchangeErrorKind::RateLimit, "The request is forbidden or Access limit breached in kucoin."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& sender = c.margin ? m.sender : h.sender;
    for (const auto& [status, body] : c.replies) sender->push(ScriptedReply::respond(status, body));
    auto r = c.run(*h.client, *m.client);
    ASSERT_FALSE(r);
    const auto* e = r.error().downcast<ExchangeError>();
    // The kind can be read only from an ExchangeError, so an error of another type stops the test
    // here with its text.
    ASSERT_NE(e, nullptr) << r.error().to_string();
    EXPECT_EQ(e->error_type.kind(), c.kind);
    // An expected text ending in ": " is a beginning, and the reader's reason must follow it. The
    // length is tested first because size() - 2 would wrap around for a shorter text and make
    // substr throw.
    if (c.message.size() > 2 && c.message.substr(c.message.size() - 2) == ": ") {
      EXPECT_EQ(e->message.rfind(c.message, 0), 0u) << e->message;
      // The message has to be longer than the prefix, so a parse error that gives no reason does
      // not pass.
      EXPECT_GT(e->message.size(), c.message.size());
      // These errors arise while reading the reply, so no exchange code goes with them.
      EXPECT_FALSE(e->code);
    } else {
      EXPECT_EQ(e->message, c.message);
    }
  }
}

}  // namespace
}  // namespace lx_exchanges::kucoin::spot::rest
