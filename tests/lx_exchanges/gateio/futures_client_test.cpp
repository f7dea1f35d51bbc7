// The Gate.io linear and inverse futures clients over a scripted sender:
// construction and the cache, every operation's method, address, body and
// signature, the checks that come before sending (nothing is sent when one
// fails), and the reading of replies.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "lx_core/cache/cache.hpp"
#include "lx_core/domain/exchanges/rest_caller.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "lx_exchanges/gateio/inverse/rest/client.hpp"
#include "lx_exchanges/gateio/linear/rest/client.hpp"
#include "lx_exchanges/testing/env_guard.hpp"
#include "lx_exchanges/testing/fixtures.hpp"
#include "testing/log_capture.hpp"
#include "testing/scripted_sender.hpp"

namespace lx_exchanges::gateio::futures {
namespace {

using lx_core::client::rest::HttpRequest;
using lx_core::client::rest::HTTPMethod;
using lx_core::domain::exchanges::config::RestConfigCachedWithAPI;
using lx_core::domain::exchanges::entities::ClientOrderId;
using lx_core::domain::exchanges::entities::Direction;
using lx_core::domain::exchanges::entities::ExchangeOrderId;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::ParamMap;
using lx_core::domain::exchanges::entities::TimeInForce;
using lx_core::runtime::block_on;
using testing_support::ScriptedReply;
using testing_support::ScriptedSender;
using Linear = linear::rest::Client;
using Inverse = inverse::rest::Client;

std::string fixture(const char* name) { return lx_exchanges::test::load_fixture("gateio", name); }
// The clients sign with this time, and expected_sign spells the same number as text; the two must
// be changed together or the signature checks fail.
std::uint64_t fixed_seconds() { return 1541993715; }

// The credentials must match those in expected_sign and the KEY header check. Without a cache
// argument the client is built with none.
RestConfigCachedWithAPI<> config(Environment env = Environment::Mainnet, lx_core::cache::SharedCache cache = nullptr) {
  RestConfigCachedWithAPI<> c;
  c.api_key = "gate-key-0001";
  c.api_secret = "gate-secret-0001";
  c.environment = env;
  c.cache = std::move(cache);
  return c;
}

// The fixture order object with `edit` applied.
template <class F>
std::string order_json(F&& edit) {
  // The fixture is parsed afresh on each call, so an edit made for one test cannot reach another.
  boost::json::object o = boost::json::parse(fixture("futures_order.json")).as_object();
  edit(o);
  return boost::json::serialize(o);
}
const std::string kOrder = order_json([](auto&) {});

// A client of `C` built from its contract fixture, construction requests
// cleared.
template <class C>
struct Harness {
  // The sender is shared with the client, so a test can go on queueing replies and reading the
  // recorded requests after construction.
  std::shared_ptr<ScriptedSender> sender = std::make_shared<ScriptedSender>();
  // Optional because creation can fail. A constructor cannot use gtest's ASSERT macros, which
  // return from the function, so a failure is recorded with EXPECT and this stays empty.
  std::optional<C> client;
  std::size_t construction_requests = 0;

  explicit Harness(lx_core::cache::SharedCache cache = nullptr) {
    // The guard lasts as long as the constructor; a test that later creates a client by itself
    // needs its own.
    test::EnvGuard env("ORVANE_GATEIO_REST_URL", std::nullopt);
    // The contract list has to be queued before create runs, because block_on does not return
    // until the client has fetched it.
    sender->push(ScriptedReply::respond(200, fixture(std::is_same_v<C, Linear> ? "futures_contracts.json"
                                                                               : "futures_inverse_contracts.json")));
    auto built = block_on(C::create(config(Environment::Mainnet, std::move(cache)), std::nullopt, sender, &fixed_seconds));
    EXPECT_TRUE(built) << built.error().to_string();
    if (built) client.emplace(std::move(built).value());
    // Noted even when creation failed, so that sent_count leaves out whatever construction sent.
    construction_requests = sender->request_count();
  }
  std::size_t sent_count() const { return sender->request_count() - construction_requests; }
};

// Names are compared by exact case and the first match wins. The marker text makes a missing
// header show up in a failed comparison as missing, not as empty.
std::string header(const HttpRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "<none>";
}

// Signs the method, address and body that were actually recorded, using the same signer class as
// the client. A match therefore shows that the signature belongs to the bytes sent; it does not
// prove the signing scheme itself, which is checked elsewhere against signatures computed
// independently.
std::string expected_sign(const HttpRequest& r, API api) {
  const HeadersBuilderGateIo check(api, "gate-key-0001", "gate-secret-0001");
  std::optional<std::string> body;
  if (r.body) body = *r.body;
  return check.sign(HeadersBuilderGateIo::sign_text(r.method, boost::urls::url_view(r.url), body, "1541993715"));
}

// Gives the bare message when the error holds an ExchangeError and the full text otherwise, so a
// test can compare the start of the message without regard to what the full text puts around it.
std::string message_of(const Error& e) {
  const auto* ex = e.downcast<lx_core::domain::exchanges::common::ExchangeError>();
  return ex ? ex->message : e.to_string();
}

// Drops the value and keeps the error, so that operations with different result types fit into one
// table of functions returning Res<void>.
template <class T>
Res<void> done(Res<T> r) {
  if (r) return {};
  return lx_core::Err<Error>{std::move(r).error()};
}

// The defaults make a market buy with GTC. The "ioc" expected in market bodies is therefore the
// client's choice and not copied from the request.
OrderRequest order(const char* base, const char* quote, double qty, OrderType type = OrderType::Kind::Market,
                   OrderSide side = OrderSide::Buy, double price = 0.0) {
  OrderRequest o;
  o.currency_pair = CurrencyPair(base, quote);
  o.quantity = qty;
  o.price = price;
  o.order_type = type;
  o.side = side;
  o.time_in_force = TimeInForce::GTC;
  return o;
}

CancelOrderRequest cancel_of(const char* id) {
  CancelOrderRequest c;
  c.order_id = ExchangeOrderId(id);
  return c;
}

// Takes the order by value and returns the changed copy, so that a table entry can set further
// fields within one expression.
template <class F>
OrderRequest with(OrderRequest o, F&& change) {
  change(o);
  return o;
}

TEST(GateIoFuturesClient, ConstructionHostsIdentityAndCache) {
  // Both markets share one cache on purpose: the sizes 4 and 1 checked further down would show it
  // if one market picked up the other's map.
  auto cache = lx_core::cache::make_in_memory_cache(8);
  Harness<Linear> l(cache);
  Harness<Inverse> i(cache);
  ASSERT_TRUE(l.client && i.client);
  // The linear address has no trailing slash and the inverse one has. The path is part of the
  // signed text, so that slash matters to the signature as well as to the address.
  EXPECT_EQ(l.sender->requests().at(0).url, "https://fx-api.gateio.ws/api/v4/futures/usdt/contracts");
  EXPECT_EQ(header(l.sender->requests().at(0), "SIGN"), expected_sign(l.sender->requests().at(0), API::LinearContract));
  EXPECT_EQ(i.sender->requests().at(0).url, "https://fx-api.gateio.ws/api/v4/futures/btc/contracts/");
  EXPECT_EQ(l.client->client_id(), "gateio-linear_contract");
  EXPECT_EQ(i.client->client_id(), "gateio-inverse_contract");
  EXPECT_EQ(block_on(l.client->base_url()), "fx-api.gateio.ws");
  // The cross-margin host is the spot one on mainnet, not the futures host used for the other
  // requests; on testnet, checked below, it is the shared futures testnet host.
  EXPECT_EQ(l.client->cross_margin_base_url(), "api.gateio.ws");
  EXPECT_EQ(l.client->exchange(), Exchange::GateIoLinear);
  EXPECT_EQ(i.client->exchange(), Exchange::GateIoInverse);
  EXPECT_EQ(l.client->symbol_info().size(), 4u);
  EXPECT_EQ(lx_core::fmt::debug_string(*l.client).find("gate-secret"), std::string::npos);

  // Each market keeps its own cached map; a hit still fetches the list once.
  const std::string linear_key = get_cache_key(API::LinearContract, Environment::Mainnet, "linear_symbol_info").value();
  const std::string inverse_key = get_cache_key(API::InverseContract, Environment::Mainnet, "inverse_symbol_info").value();
  EXPECT_TRUE(cache->get(linear_key).value().has_value());
  EXPECT_TRUE(cache->get(inverse_key).value().has_value());
  Harness<Inverse> again(cache);
  ASSERT_TRUE(again.client);
  EXPECT_EQ(again.sender->request_count(), 1u);
  EXPECT_EQ(again.client->unified_symbol_info().size(), 1u);
  EXPECT_EQ(again.client->unified_symbol_info().at("BTC_USD").exchange, Exchange::GateIoInverse);
  Harness<Linear> linear_again(cache);
  EXPECT_EQ(linear_again.client->unified_symbol_info().size(), 4u);

  // No reply is queued for these two lookups. A pair that is held gives a map of one entry, and an
  // unknown pair is an error, not an empty map.
  auto one = block_on(l.client->get_symbol_info(CurrencyPair("ETH", "USDT"), std::nullopt));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  auto missing = block_on(l.client->get_symbol_info(CurrencyPair("XRP", "USDT"), std::nullopt));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Unable to find symbol info for XRP_USDT");

  // The harnesses' guards ended with their constructors, so the clients created directly below
  // need the override unset again.
  test::EnvGuard env("ORVANE_GATEIO_REST_URL", std::nullopt);
  auto sender = std::make_shared<ScriptedSender>();
  auto empty_cache = lx_core::cache::make_in_memory_cache(4);
  // An environment without a host fails before the contract list is requested, as the request
  // count shows.
  auto demo = block_on(Linear::create(config(Environment::Demo, empty_cache), std::nullopt, sender));
  ASSERT_FALSE(demo);
  EXPECT_EQ(demo.error().to_string(), "not implemented: Demo environment is not supported on GateIO");
  EXPECT_EQ(sender->request_count(), 0u);

  // An empty contract list is a valid answer: the client builds and holds no symbols.
  sender->push(ScriptedReply::respond(200, "[]"));
  auto testnet = block_on(Inverse::create(config(Environment::Testnet), std::nullopt, sender));
  ASSERT_TRUE(testnet);
  EXPECT_EQ(sender->requests().at(0).url, "https://fx-api-testnet.gateio.ws/api/v4/futures/btc/contracts/");
  EXPECT_EQ(testnet->cross_margin_base_url(), "fx-api-testnet.gateio.ws");

  boost::json::array bad = boost::json::parse(fixture("futures_contracts.json")).as_array();
  // Without an underscore the contract still reads but cannot be converted. That one entry fails
  // the whole construction, unlike an entry that does not read, which is skipped further down.
  bad[1].as_object()["name"] = "ETHUSDT";
  sender->push(ScriptedReply::respond(200, boost::json::serialize(bad)));
  auto unconvertible = block_on(Linear::create(config(Environment::Mainnet, empty_cache), std::nullopt, sender));
  ASSERT_FALSE(unconvertible);
  EXPECT_EQ(unconvertible.error().to_string(), "Failed to convert into UnifiedSymbolInfo");
  // The failed construction had this cache at hand and must leave nothing in it, or a later client
  // could start from a partial map.
  EXPECT_FALSE(empty_cache->get(linear_key).value().has_value());

  // An object where a list is expected makes the entire reply unreadable, so there is no single
  // entry to skip.
  sender->push(ScriptedReply::respond(200, R"({"name":"BTC_USDT"})"));
  auto unreadable = block_on(Linear::create(config(), std::nullopt, sender));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(message_of(unreadable.error()).rfind("Unable to parse symbol_info: ", 0), 0u);

  // One contract that does not read is skipped, naming it; the others build.
  boost::json::array partly = boost::json::parse(fixture("futures_contracts.json")).as_array();
  // An array in place of the multiplier makes just the third entry unreadable. Three of the four
  // contracts remain, and DOGE_USDT is the one missing.
  partly[2].as_object()["quanto_multiplier"] = boost::json::array{};
  sender->push(ScriptedReply::respond(200, boost::json::serialize(partly)));
  testing_support::LogCapture cap;
  auto three = block_on(Linear::create(config(), std::nullopt, sender));
  ASSERT_TRUE(three) << three.error().to_string();
  EXPECT_EQ(three->symbol_info().size(), 3u);
  EXPECT_FALSE(three->symbol_info().count("DOGE_USDT"));
  // The warning is searched for the contract's name, not compared whole, so its wording may change
  // as long as it says which contract was dropped.
  bool named = false;
  for (const auto& r : cap.records())
    named = named || (r.level == lx_core::log::Level::Warn && r.message.find("DOGE_USDT") != std::string::npos);
  EXPECT_TRUE(named);
}

// What a request must look like. The body is compared as text, so the order of keys and the form
// of numbers are part of the expectation.
struct Expected {
  HTTPMethod method;
  std::string url;
  const char* body;  // nullptr: none
};

// Queues the replies, runs the operation and checks the last recorded request. The result must be
// a success, so each reply has to be one the operation can read, even though the values it yields
// are not looked at here.
template <class C>
void run_operations(Harness<C>& h, API api, const std::string& name, const std::vector<std::string>& replies,
                    const std::function<Res<void>(const C&)>& run, const Expected& want) {
  SCOPED_TRACE(name);
  // The harness is shared by a whole table of cases, so requests are counted from this point and
  // exactly one must be added.
  const std::size_t before = h.sender->request_count();
  for (const std::string& r : replies) h.sender->push(ScriptedReply::respond(200, r));
  auto result = run(*h.client);
  // A failed ASSERT leaves this helper, not the test that called it, so the loop there carries on
  // with the next case.
  ASSERT_TRUE(result) << result.error().to_string();
  const auto all = h.sender->requests();
  ASSERT_EQ(all.size() - before, 1u);
  const HttpRequest& r = all.back();
  EXPECT_EQ(r.method, want.method);
  EXPECT_EQ(r.url, want.url);
  EXPECT_EQ(header(r, "KEY"), "gate-key-0001");
  EXPECT_EQ(header(r, "SIGN"), expected_sign(r, api));
  // With no body expected, a request passes whether its body is absent or present but empty.
  if (want.body) {
    ASSERT_TRUE(r.body);
    EXPECT_EQ(*r.body, want.body);
  } else {
    EXPECT_TRUE(!r.body || r.body->empty());
  }
}

TEST(GateIoFuturesClient, EveryLinearOperationSendsItsSignedRequest) {
  Harness<Linear> h;
  // 0.005 at 0.0001 per contract is 50, sent as -50 because the side is Sell. The pair is needed
  // to find the multiplier and tick, yet neither it nor post_only appears in the body, which holds
  // the price and size alone.
  ReplaceOrderRequest amend;
  amend.currency_pair = CurrencyPair("BTC", "USDT");
  amend.order_id = ExchangeOrderId("123456789");
  amend.quantity = 0.005;
  amend.price = 25000.5;
  amend.side = OrderSide::Sell;
  amend.post_only = true;
  CancelOrderRequest cancel;
  cancel.order_id = ClientOrderId("abc");
  CancelAllOrdersRequest all;
  all.currency_pair = CurrencyPair("BTC", "USDT");
  // "side" is a filter the operation knows and sends; "foo" is not, and the expected address shows
  // it dropped.
  all.extra_params = ParamMap{{"side", "ask"}, {"foo", "1"}};
  const std::string book = R"({"id":1,"current":1.5,"update":1700000000123,"asks":[],"bids":[]})";
  const std::string triggered = R"({"id":1432329})";
  // The funding rate is read from a single contract object, so the first entry of the list fixture
  // serves as the reply.
  const std::string contract = boost::json::serialize(boost::json::parse(fixture("futures_contracts.json")).as_array().at(0));
  using Run = std::function<Res<void>(const Linear&)>;
  struct Case {
    const char* name;
    std::string reply;
    Run run;
    Expected want;
  };
  const std::string base = "https://fx-api.gateio.ws/api/v4/futures/usdt";
  // Size is the quantity divided by the contract's multiplier, negative for a sell, and is sent as
  // an integer, while prices are sent as text. The expected keys stand in alphabetical order, and
  // the exact comparison holds the client to that.
  const Case cases[] = {
      {"market buy: 0.005 at 0.0001 is 50 contracts, an integer; price the text 0", kOrder,
       [](const Linear& c) { return done(block_on(c.place_order(order("BTC", "USDT", 0.005)))); },
       {HTTPMethod::POST, base + "/orders",
        R"({"contract":"BTC_USDT","price":"0","reduce_only":false,"settle":"usdt","size":50,"tif":"ioc"})"}},
      {"limit sell, 0.3 at 0.1 is 3 contracts, post-only, reduce-only, text with t-", kOrder,
       [](const Linear& c) {
         // In binary floating point 0.3 / 0.1 comes out just under 3, so plain truncation would
         // send 2 contracts instead of 3.
         return done(block_on(c.place_order(with(order("SOL", "USDT", 0.3, OrderType::Kind::Limit, OrderSide::Sell, 150.25),
                                                 [](OrderRequest& o) {
                                                   // Post-only takes precedence over the time in force:
                                                   // FOK is set on the next line, yet "poc" is what
                                                   // goes out.
                                                   o.post_only = true;
                                                   o.time_in_force = TimeInForce::FOK;
                                                   o.reduce_only = true;
                                                   o.client_order_id = ClientOrderId("truths-cid-1");
                                                 }))));
       },
       {HTTPMethod::POST, base + "/orders",
        R"({"close":false,"contract":"SOL_USDT","price":"150.25","reduce_only":true,"settle":"usdt","size":-3,)"
        R"("text":"t-truths-cid-1","tif":"poc"})"}},
      {"limit fok: 60000 as text", kOrder,
       [](const Linear& c) {
         // Without post-only, FOK is kept as "fok". 0.001 at 0.0001 is 10 contracts, and the whole
         // price is written without a decimal point.
         return done(block_on(c.place_order(with(order("BTC", "USDT", 0.001, OrderType::Kind::Limit, OrderSide::Buy, 60000),
                                                 [](OrderRequest& o) { o.time_in_force = TimeInForce::FOK; }))));
       },
       {HTTPMethod::POST, base + "/orders",
        R"({"contract":"BTC_USDT","price":"60000","reduce_only":false,"settle":"usdt","size":10,"tif":"fok"})"}},
      {"buy limit price down to the tick of 0.01", kOrder,
       [](const Linear& c) {
         // 2000.019 becomes 2000.01. Rounding a buy down means that it never offers more than the
         // caller's limit.
         return done(block_on(c.place_order(order("ETH", "USDT", 0.02, OrderType::Kind::Limit, OrderSide::Buy, 2000.019))));
       },
       {HTTPMethod::POST, base + "/orders",
        R"({"contract":"ETH_USDT","price":"2000.01","reduce_only":false,"settle":"usdt","size":2,"tif":"gtc"})"}},
      {"sell limit price up to the tick of 0.01", kOrder,
       [](const Linear& c) {
         // 2000.011 becomes 2000.02. A sell is rounded the other way, so that it never accepts
         // less than the caller's limit.
         return done(block_on(c.place_order(order("ETH", "USDT", 0.02, OrderType::Kind::Limit, OrderSide::Sell, 2000.011))));
       },
       {HTTPMethod::POST, base + "/orders",
        R"({"contract":"ETH_USDT","price":"2000.02","reduce_only":false,"settle":"usdt","size":-2,"tif":"gtc"})"}},
      {"sell limit price on the tick unchanged", kOrder,
       [](const Linear& c) {
         // A price already on the tick must not move. Dividing 2000.01 by 0.01 in floating point
         // need not give a whole number, and rounding up any tiny excess would send 2000.02.
         return done(block_on(c.place_order(order("ETH", "USDT", 0.02, OrderType::Kind::Limit, OrderSide::Sell, 2000.01))));
       },
       {HTTPMethod::POST, base + "/orders",
        R"({"contract":"ETH_USDT","price":"2000.01","reduce_only":false,"settle":"usdt","size":-2,"tif":"gtc"})"}},
      {"stop market sell falling through the trigger", triggered,
       [](const Linear& c) {
         // A falling trigger is rule 2. The order within is a market order, hence the price "0"
         // and "ioc", with 0.01 / 0.0001 = 100 contracts made negative for the sell.
         return done(block_on(c.place_order(
             order("BTC", "USDT", 0.01, OrderType::stop_market(Direction::Down, 25000), OrderSide::Sell))));
       },
       {HTTPMethod::POST, base + "/price_orders",
        R"({"initial":{"contract":"BTC_USDT","price":"0","size":-100,"tif":"ioc"},)"
        R"("trigger":{"price":"25000","price_type":0,"rule":2,"strategy_type":0}})"}},
      {"stop limit rising to the trigger, resting once triggered, its buy price down to the tick", triggered,
       [](const Linear& c) {
         // A rising trigger is rule 1. BTC_USDT has a tick of 0.1, so the order price 25100.25
         // goes down to 25100.2, while the trigger price is sent as given. Being a limit order, it
         // goes out as "gtc".
         return done(block_on(c.place_order(order("BTC", "USDT", 0.01, OrderType::stop_limit(Direction::Up, 25000.5),
                                                  OrderSide::Buy, 25100.25))));
       },
       {HTTPMethod::POST, base + "/price_orders",
        R"({"initial":{"contract":"BTC_USDT","price":"25100.2","size":100,"tif":"gtc"},)"
        R"("trigger":{"price":"25000.5","price_type":0,"rule":1,"strategy_type":0}})"}},
      {"batch of two limits", "[" + kOrder + "]",
       [](const Linear& c) {
         // The entries are built one by one as for single placement, so a limit and a market order
         // can share a batch. The second keeps its own price "0" and "ioc".
         return done(block_on(c.place_batch_order({order("BTC", "USDT", 0.005, OrderType::Kind::Limit, OrderSide::Buy, 1),
                                                   order("ETH", "USDT", 0.01)})));
       },
       {HTTPMethod::POST, base + "/batch_orders",
        R"([{"contract":"BTC_USDT","price":"1","reduce_only":false,"settle":"usdt","size":50,"tif":"gtc"},)"
        R"({"contract":"ETH_USDT","price":"0","reduce_only":false,"settle":"usdt","size":1,"tif":"ioc"}])"}},
      {"amend: size and price only, typed as for placement", kOrder,
       [&](const Linear& c) { return done(block_on(c.replace_order(amend))); },
       {HTTPMethod::PUT, base + "/orders/123456789", R"({"price":"25000.5","size":-50})"}},
      {"cancel by client id: its t- text, no body", kOrder,
       [&](const Linear& c) { return done(block_on(c.cancel_order(cancel))); },
       {HTTPMethod::DELETE, base + "/orders/t-abc?settle=usdt", nullptr}},
      {"cancel all: side in the signed query", "",
       [&](const Linear& c) { return block_on(c.cancel_all_orders(all)); },
       {HTTPMethod::DELETE, base + "/orders?contract=BTC_USDT&settle=usdt&side=ask", nullptr}},
      {"open orders with filters", "[" + kOrder + "]",
       [](const Linear& c) {
         // The caller's status "finished" does not get through: this operation asks for open
         // orders and puts in its own status. The limit and offset are passed on.
         return done(block_on(c.get_open_orders(CurrencyPair("BTC", "USDT"),
                                                ParamMap{{"limit", "50"}, {"offset", "10"}, {"status", "finished"}})));
       },
       {HTTPMethod::GET, base + "/orders?contract=BTC_USDT&limit=50&offset=10&status=open", nullptr}},
      {"positions of the account", fixture("futures_positions.json"),
       [](const Linear& c) { return done(block_on(c.get_open_positions(std::nullopt, std::nullopt))); },
       {HTTPMethod::GET, base + "/positions", nullptr}},
      {"the position of one pair, asked for by its contract", fixture("futures_position_eth.json"),
       [](const Linear& c) { return done(block_on(c.get_open_positions(CurrencyPair("ETH", "USDT"), std::nullopt))); },
       {HTTPMethod::GET, base + "/positions/ETH_USDT", nullptr}},
      {"cancel by Gate.io's own t- text: not prefixed twice", kOrder,
       [](const Linear& c) {
         // The id already carries "t-", so the address ends in "t-abc", the same as for the plain
         // id "abc" above.
         CancelOrderRequest own;
         own.order_id = ClientOrderId("t-abc");
         return done(block_on(c.cancel_order(own)));
       },
       {HTTPMethod::DELETE, base + "/orders/t-abc?settle=usdt", nullptr}},
      {"balance: the USDT futures account", fixture("futures_account.json"),
       [](const Linear& c) { return done(block_on(c.get_account_balance(std::nullopt, std::nullopt))); },
       {HTTPMethod::GET, base + "/accounts", nullptr}},
      {"order book", book,
       [](const Linear& c) {
         // The caller's limit of 5 does not appear in the expected address, which has limit=100
         // and with_id=true.
         return done(block_on(c.get_order_book_snapshot(CurrencyPair("BTC", "USDT"), ParamMap{{"limit", "5"}})));
       },
       {HTTPMethod::GET, base + "/order_book?contract=BTC_USDT&limit=100&with_id=true", nullptr}},
      {"funding rate", contract, [](const Linear& c) { return done(block_on(c.get_funding_rate(CurrencyPair("BTC", "USDT")))); },
       {HTTPMethod::GET, base + "/contracts/BTC_USDT", nullptr}},
  };
  for (const Case& c : cases) run_operations<Linear>(h, API::LinearContract, c.name, {c.reply}, c.run, c.want);
}

TEST(GateIoFuturesClient, EveryInverseOperationSendsItsSignedRequest) {
  // The same helper and table form as for linear, with the inverse client's own host path, settle
  // currency and signer type.
  Harness<Inverse> h;
  CancelOrderRequest cancel;
  cancel.order_id = ExchangeOrderId("42");
  // The inverse account reply includes the nested history object and settles in BTC.
  const std::string account =
      R"({"user":1,"currency":"BTC","total":"2.5","unrealised_pnl":"0.1","position_margin":"0.2","order_margin":"0.3",)"
      R"("available":"2","point":"0","bonus":"0","in_dual_mode":false,"history":{"dnw":"1","pnl":"0","fee":"0",)"
      R"("refr":"0","fund":"0","point_dnw":"0","point_fee":"0","point_refr":"0","bonus_dnw":"0","bonus_offset":"0"}})";
  // The reply has to name a contract this client holds; its map contains BTC_USD alone.
  const std::string usd_order = order_json([](auto& o) { o["contract"] = "BTC_USD"; });
  using Run = std::function<Res<void>(const Inverse&)>;
  struct Case {
    const char* name;
    std::string reply;
    Run run;
    Expected want;
  };
  const std::string base = "https://fx-api.gateio.ws/api/v4/futures/btc";
  const Case cases[] = {
      {"limit sell: contracts are the quantity", usd_order,
       [](const Inverse& c) {
         // No multiplier is applied here: 11.9 is taken as a count of contracts and cut to 11,
         // then made negative for the sell.
         return done(block_on(c.place_order(order("BTC", "USD", 11.9, OrderType::Kind::Limit, OrderSide::Sell, 2))));
       },
       {HTTPMethod::POST, base + "/orders",
        R"({"contract":"BTC_USD","price":"2","reduce_only":false,"settle":"btc","size":-11,"tif":"gtc"})"}},
      {"cancel: no query, no body", usd_order, [&](const Inverse& c) { return done(block_on(c.cancel_order(cancel))); },
       {HTTPMethod::DELETE, base + "/orders/42", nullptr}},
      {"open orders", "[" + usd_order + "]",
       [](const Inverse& c) {
         // The caller's settle "usdt" gives way to the client's own "btc", while last_id is passed
         // on.
         return done(block_on(c.get_open_orders(CurrencyPair("BTC", "USD"), ParamMap{{"last_id", "9"}, {"settle", "usdt"}})));
       },
       {HTTPMethod::GET, base + "/orders?contract=BTC_USD&last_id=9&settle=btc&status=open", nullptr}},
      {"balance: the futures account", account,
       [](const Inverse& c) { return done(block_on(c.get_account_balance(std::nullopt, std::nullopt))); },
       {HTTPMethod::GET, base + "/accounts", nullptr}},
      {"funding rate", boost::json::serialize(boost::json::parse(fixture("futures_inverse_contracts.json")).as_array().at(0)),
       [](const Inverse& c) { return done(block_on(c.get_funding_rate(CurrencyPair("BTC", "USD")))); },
       {HTTPMethod::GET, base + "/contracts/BTC_USD", nullptr}},
  };
  for (const Case& c : cases) run_operations<Inverse>(h, API::InverseContract, c.name, {c.reply}, c.run, c.want);
}

TEST(GateIoFuturesClient, RefusalsSendNothing) {
  Harness<Linear> l;
  Harness<Inverse> i;
  ReplaceOrderRequest amend;
  amend.currency_pair = CurrencyPair("BTC", "USDT");
  // This id would go into the request's path, where "/../" could lead to another address. It also
  // serves the inverse case, which is refused earlier because that market has no amend.
  amend.order_id = ExchangeOrderId("1/../2");
  amend.quantity = 0.01;
  amend.price = 1;
  CancelOrderRequest cancel;
  // A "?" in the id would end the path and start a query.
  cancel.order_id = ExchangeOrderId("1?x=2");
  CancelAllOrdersRequest all;
  all.currency_pair = CurrencyPair("BTC", "USDT");
  // If it were sent as it is, the "&" would add a second contract parameter to the query.
  all.extra_params = ParamMap{{"side", "ask&contract=ETH_USDT"}};
  struct Case {
    const char* name;
    std::function<Res<void>()> run;
    std::string message;  // the start of the error text
  };
  // The lambdas capture the harnesses and requests above by reference, so those must outlive the
  // table. Quantities are judged as contracts: 0.00005 is half of BTC_USDT's 0.0001 and too small,
  // while 1000 makes 10000000 contracts and is beyond the bound.
  const Case cases[] = {
      {"unknown contract (no case folding)",
       [&] { return done(block_on(l.client->place_order(order("btc", "usdt", 1)))); },
       "This currency pair is invalid: "},
      {"below one contract", [&] { return done(block_on(l.client->place_order(order("BTC", "USDT", 0.00005)))); },
       "The quantity is invalid: 5e-5, quantity must be greater: 0.0001"},
      {"not a number", [&] { return done(block_on(l.client->place_order(order("BTC", "USDT", NAN)))); },
       "The quantity is invalid: NaN"},
      {"above the size bound", [&] { return done(block_on(l.client->place_order(order("BTC", "USDT", 1000)))); },
       "The quote amount is invalid: 10000000.0, quote amount must be greater: 1"},
      {"below a fractional minimum",
       [&] { return done(block_on(l.client->place_order(order("SOL", "USDT", 101 * 0.1)))); },
       "The quote amount is invalid: 101.0, quote amount must be greater: 0.1"},
      {"stop below one contract (never size 0)",
       [&] {
         // 0.00001 is a tenth of a contract and would be cut to size 0. The stop path has to
         // refuse it as the plain path does.
         return done(block_on(
             l.client->place_order(order("BTC", "USDT", 0.00001, OrderType::stop_limit(Direction::Up, 1), OrderSide::Buy, 1))));
       },
       "The quantity is invalid: "},
      {"stop with an unknown contract",
       [&] {
         // A stop order goes through a different request, so the contract lookup is checked for it
         // separately.
         return done(block_on(l.client->place_order(order("XRP", "USDT", 1, OrderType::stop_market(Direction::Up, 1)))));
       },
       "This currency pair is invalid: "},
      {"limit maker", [&] { return done(block_on(l.client->place_order(order("BTC", "USDT", 1, OrderType::Kind::LimitMaker)))); },
       "GateIoLinear does not support order type LimitMaker"},
      {"stop in a batch",
       [&] {
         // The first entry is valid. One entry that cannot be placed refuses the batch as a whole,
         // since all of them would travel in a single request.
         return done(block_on(l.client->place_batch_order(
             {order("BTC", "USDT", 0.01), order("BTC", "USDT", 0.01, OrderType::stop_market(Direction::Up, 1))})));
       },
       "GateIoLinear does not support order type StopMarket"},
      {"second batch entry unknown",
       [&] { return done(block_on(l.client->place_batch_order({order("BTC", "USDT", 0.01), order("XRP", "USDT", 1)}))); },
       "This currency pair is invalid: "},
      {"client id longer than 28 characters after its t-",
       [&] {
         // There are 29 characters after the prefix, one more than allowed. The given "t-" is not
         // counted against the limit.
         return done(block_on(l.client->place_order(with(order("BTC", "USDT", 0.01), [](OrderRequest& o) {
           o.client_order_id = ClientOrderId("t-0e5fe0c81700000000123Aa9dZ1jX");
         }))));
       },
       "The client order id \"t-0e5fe0c81700000000123Aa9dZ1jX\" cannot be sent to Gate.io: it must be 1 to 28 "
       "characters of 0-9, A-Z, a-z, _, - and ."},
      {"client id with a space, in a batch",
       [&] {
         // The bad id is in the second entry, so the checks must run over the whole batch before
         // anything is sent.
         return done(block_on(l.client->place_batch_order(
             {order("BTC", "USDT", 0.01), with(order("BTC", "USDT", 0.01), [](OrderRequest& o) {
                o.client_order_id = ClientOrderId("my order");
              })})));
       },
       "The client order id \"my order\" cannot be sent"},
      {"cancel by a client id that cannot be sent",
       [&] {
         // A client id goes into the cancel path, so the slash matters here just as it does for an
         // exchange id.
         CancelOrderRequest by_text;
         by_text.order_id = ClientOrderId("a/b");
         return done(block_on(l.client->cancel_order(by_text)));
       },
       "The client order id \"a/b\" cannot be sent"},
      {"limit price below one tick (never a price of 0)",
       [&] {
         // A buy is rounded down, and 0.05 with a tick of 0.1 would end up as 0, the same price
         // text that a market order carries. The order is refused instead.
         return done(block_on(l.client->place_order(order("BTC", "USDT", 0.01, OrderType::Kind::Limit, OrderSide::Buy, 0.05))));
       },
       "The price is invalid: 0.05, price must be at least one tick: 0.1"},
      {"amend to a price below one tick",
       [&] {
         // The copy gets a valid id, so that the refusal comes from the price and not from the
         // path check.
         ReplaceOrderRequest low = amend;
         low.order_id = ExchangeOrderId("1");
         low.price = 0.01;
         return done(block_on(l.client->replace_order(low)));
       },
       "The price is invalid: 0.01, price must be at least one tick: 0.1"},
      {"infinite limit price",
       [&] {
         // Infinity has no tick to round to, so it must be caught before the price is turned into
         // text.
         return done(block_on(l.client->place_order(
             order("BTC", "USDT", 0.01, OrderType::Kind::Limit, OrderSide::Buy, std::numeric_limits<double>::infinity()))));
       },
       "The price is invalid: inf"},
      {"amend of a path id with a slash", [&] { return done(block_on(l.client->replace_order(amend))); },
       "Invalid order_id value"},
      {"cancel of an id with a query", [&] { return done(block_on(l.client->cancel_order(cancel))); },
       "Invalid order_id value"},
      {"cancel all with a smuggled side", [&] { return block_on(l.client->cancel_all_orders(all)); },
       "Invalid side value"},
      {"open orders without a pair",
       [&] { return done(block_on(l.client->get_open_orders(std::nullopt, std::nullopt))); }, "Symbol is required!"},
      {"open orders with a smuggled limit",
       [&] { return done(block_on(l.client->get_open_orders(CurrencyPair("BTC", "USDT"), ParamMap{{"limit", "1#"}}))); },
       "Invalid limit value"},
      {"funding of a contract with a slash",
       [&] { return done(block_on(l.client->get_funding_rate(CurrencyPair("BTC/..", "USDT")))); }, "Invalid contract value"},
      {"order details", [&] { return done(block_on(l.client->get_order_details(CurrencyPair("BTC", "USDT"), "t"))); },
       "not yet implemented"},
      {"hedge mode", [&] { return done(block_on(l.client->get_current_hedge_mode(std::nullopt))); },
       "GateIoLinear has yet to implement get_current_hedge_mode"},
      {"batch cancel", [&] { return done(block_on(l.client->cancel_batch_order({}))); },
       "GateIoLinear has yet to implement cancel_batch_order"},
      {"inverse: a market order below one contract",
       [&] { return done(block_on(i.client->place_order(order("BTC", "USD", 0.6)))); },
       "The CONT amount is invalid: 0.0, CONT amount must be greater: 1"},
      {"inverse: a stop order",
       [&] { return done(block_on(i.client->place_order(order("BTC", "USD", 5, OrderType::stop_market(Direction::Up, 1))))); },
       "GateIoInverse does not support order type StopMarket"},
      {"inverse: amend", [&] { return done(block_on(i.client->replace_order(amend))); },
       "GateIoInverse does not support replace_order"},
      {"inverse: order book",
       [&] { return done(block_on(i.client->get_order_book_snapshot(CurrencyPair("BTC", "USD"), std::nullopt))); },
       "GateIoInverse does not support get_order_book_snapshot"},
      {"inverse: positions", [&] { return done(block_on(i.client->get_open_positions(std::nullopt, std::nullopt))); },
       "gate_io_inverse API does not support get open positions yet!"},
      {"inverse: cancel all", [&] { return block_on(i.client->cancel_all_orders(all)); },
       "GateIoInverse has yet to implement cancel_all_orders"},
      {"inverse: order details", [&] { return done(block_on(i.client->get_order_details(CurrencyPair("BTC", "USD"), "t"))); },
       "GateIoInverse has yet to implement get_order_details"},
      {"inverse: batch", [&] { return done(block_on(i.client->place_batch_order({}))); },
       "GateIoInverse has yet to implement place_batch_order"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.run();
    ASSERT_FALSE(r);
    // rfind with position 0 can match at the very start or not at all, which makes this a prefix
    // test that does not scan the rest of the text.
    EXPECT_EQ(r.error().to_string().rfind(c.message, 0), 0u) << r.error().to_string();
  }
  // Checked once after all the cases, with construction requests left out, so a single request
  // from any of them fails here.
  EXPECT_EQ(l.sent_count(), 0u);
  EXPECT_EQ(i.sent_count(), 0u);
}

TEST(GateIoFuturesClient, RepliesReadIntoUnifiedRecords) {
  Harness<Linear> h;
  // Queues a reply for the next request, with status 200 unless told otherwise. One client serves
  // the whole test, so each reply must be used up by the call that follows it.
  auto push = [&](const std::string& body, std::uint16_t status = 200) {
    h.sender->push(ScriptedReply::respond(status, body));
  };
  // A multiplier-10 contract reports 10 contracts as quantity 100.
  push(order_json([](auto& o) {
    // The side is read from the sign of the size and the quantity from its magnitude times the
    // multiplier: -10 gives a sell of 10 * 10 = 100, although the request sent was a buy.
    o["contract"] = "DOGE_USDT";
    o["size"] = -10;
    o["tif"] = "poc";
  }));
  auto placed = block_on(h.client->place_order(order("DOGE", "USDT", 100)));
  ASSERT_TRUE(placed) << placed.error().to_string();
  EXPECT_EQ(placed->quantity, 100.0);
  EXPECT_EQ(placed->side, OrderSide::Sell);
  EXPECT_EQ(placed->order_type->kind(), OrderType::Kind::Limit);
  EXPECT_EQ(placed->exchange, Exchange::GateIoLinear);
  EXPECT_EQ(placed->client_order_id.str(), "my-custom-id");  // "t-my-custom-id" without its "t-"
  // orig is a variant: a plain placement keeps the order reply in it, while a triggered one,
  // below, keeps the trigger's id.
  EXPECT_TRUE(std::holds_alternative<models::CreateOrderResult>(placed->orig));

  // A price-triggered placement answers with the trigger's id alone: the
  // order stands, and the rest is what was sent.
  push(R"({"id":1432329})");
  // 0.01234 / 0.0001 is 123.4, so 123 contracts are sent and 0.0123 is reported back, not the
  // quantity asked for. The sell price 24900.55 goes up to 24900.6 on the tick of 0.1.
  auto trigger = block_on(h.client->place_order(
      order("BTC", "USDT", 0.01234, OrderType::stop_limit(Direction::Down, 25000), OrderSide::Sell, 24900.55)));
  ASSERT_TRUE(trigger) << trigger.error().to_string();
  EXPECT_EQ(trigger->exchange_order_id.str(), "1432329");
  EXPECT_EQ(trigger->client_order_id.str(), "");
  EXPECT_EQ(trigger->symbol, "BTC_USDT");
  EXPECT_EQ(trigger->quantity, 0.0123);  // 123 whole contracts
  EXPECT_EQ(trigger->price, 24900.6);  // a sell's price up to the tick
  EXPECT_EQ(trigger->side, OrderSide::Sell);
  EXPECT_EQ(trigger->order_type, OrderType::stop_limit(Direction::Down, 25000));
  EXPECT_EQ(trigger->time_in_force, TimeInForce::GTC);  // rests once triggered
  ASSERT_TRUE(std::holds_alternative<models::PriceOrderResult>(trigger->orig));
  EXPECT_EQ(std::get<models::PriceOrderResult>(trigger->orig).id, 1432329u);
  // A refused trigger is an error. The request's own values are reported back only when the reply
  // confirms an id.
  push(R"({"label":"INVALID_PARAM_VALUE","message":"m"})", 400);
  EXPECT_FALSE(block_on(h.client->place_order(order("BTC", "USDT", 0.01, OrderType::stop_market(Direction::Up, 1)))));
  // The id must be a number; a text one makes the reply unreadable even though the request was
  // accepted with status 200.
  push(R"({"id":"x"})");
  auto odd_id = block_on(h.client->place_order(order("BTC", "USDT", 0.01, OrderType::stop_market(Direction::Up, 1))));
  ASSERT_FALSE(odd_id);
  EXPECT_EQ(message_of(odd_id.error()).rfind("Unable to parse order: ", 0), 0u);

  // A missing field fails the whole record, and the error says which one, so a change in the
  // reply's form can be traced.
  push(order_json([](auto& o) { o.erase("iceberg"); }));
  auto unread = block_on(h.client->place_order(order("BTC", "USDT", 0.01)));
  ASSERT_FALSE(unread);
  EXPECT_EQ(message_of(unread.error()).rfind("Unable to parse order: Error(\"missing field `iceberg`\"", 0), 0u);

  // A size of 0 has no sign to take a side from, so the conversion fails instead of picking one.
  push(order_json([](auto& o) { o["size"] = 0; }));
  auto closing = block_on(h.client->cancel_order(cancel_of("1")));
  ASSERT_FALSE(closing);
  EXPECT_EQ(closing.error().to_string().rfind("not implemented: order side", 0), 0u);

  // Batch: a refused entry is kept with Gate.io's reason; an unreadable reply names "palce".
  push("[" + kOrder + R"(,{"succeeded":false,"label":"INSUFFICIENT_AVAILABLE","message":"m","text":"t-2"}])");
  // The batch succeeds as a whole although one entry was refused. A caller has to look at orig of
  // each record to tell a placed order from a rejection, which keeps its client id, "t-2" read as
  // "2".
  auto batch = block_on(h.client->place_batch_order({order("BTC", "USDT", 0.01), order("BTC", "USDT", 0.01)}));
  ASSERT_TRUE(batch) << batch.error().to_string();
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ(batch->at(0).exchange_order_id.str(), "15675394");
  EXPECT_EQ(batch->at(1).client_order_id.str(), "2");
  EXPECT_TRUE(std::holds_alternative<spot::rest::models::BatchOrderRejection>(batch->at(1).orig));
  // A single object is not accepted where a list is expected, even for a batch of one.
  push(kOrder);
  auto single = block_on(h.client->place_batch_order({order("BTC", "USDT", 0.01)}));
  ASSERT_FALSE(single);
  EXPECT_EQ(message_of(single.error()).rfind("Unable to parse palce batch order: ", 0), 0u);

  // Book levels × multiplier; the time is the reply's milliseconds.
  push(R"({"id":1,"current":1.5,"update":1700000000123.9,"asks":[{"p":"25001","s":4}],"bids":[{"s":40,"p":"25000.5","x":[1]}]})");
  // The 40 contracts of the bid are 40 * 0.0001 = 0.004. The extra key "x" in the level is
  // ignored, the fraction .9 of a millisecond is cut off, and the reply's id is not passed on as
  // last_update_id.
  auto book = block_on(h.client->get_order_book_snapshot(CurrencyPair("BTC", "USDT"), std::nullopt));
  ASSERT_TRUE(book) << book.error().to_string();
  ASSERT_EQ(book->bids.size(), 1u);
  EXPECT_EQ(book->bids[0].price, 25000.5);
  EXPECT_DOUBLE_EQ(book->bids[0].quantity, 0.004);
  EXPECT_EQ(book->last_update_time.time_since_epoch().count(), 1700000000123);
  EXPECT_FALSE(book->last_update_id);
  // Prices must be text; a bare number makes the book unreadable.
  push(R"({"id":1,"current":1,"update":1,"asks":[],"bids":[{"p":25000.5,"s":1}]})");
  auto numeric = block_on(h.client->get_order_book_snapshot(CurrencyPair("BTC", "USDT"), std::nullopt));
  ASSERT_FALSE(numeric);
  EXPECT_EQ(message_of(numeric.error()).rfind("Unable to parse order book: ", 0), 0u);
  // The time is a floating-point number in the reply, so it can be far outside what an integer
  // timestamp holds. Such a value has to give an error.
  push(R"({"id":1,"current":1,"update":1e300,"asks":[],"bids":[]})");
  EXPECT_FALSE(block_on(h.client->get_order_book_snapshot(CurrencyPair("BTC", "USDT"), std::nullopt)));
  // The reply is readable, so the failure comes from the pair: without its contract there is no
  // multiplier to turn level sizes into quantities.
  push(R"({"id":1,"current":1,"update":1,"asks":[],"bids":[]})");
  auto unknown = block_on(h.client->get_order_book_snapshot(CurrencyPair("XRP", "USDT"), std::nullopt));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "cannot find symbol info for symbol: XRP/USDT");

  // Funding: seconds to the instant, prices as texts.
  boost::json::object contract = boost::json::parse(fixture("futures_contracts.json")).as_array().at(0).as_object();
  // 86400 seconds become 86400000 milliseconds in the unified record.
  contract["funding_next_apply"] = 86400;
  push(boost::json::serialize(contract));
  auto funding = block_on(h.client->get_funding_rate(CurrencyPair("BTC", "USDT")));
  ASSERT_TRUE(funding) << funding.error().to_string();
  EXPECT_EQ(funding->funding_rate, 0.002053);
  EXPECT_EQ(funding->mark_price, 37985.6);
  EXPECT_EQ(funding->next_funding_time.time_since_epoch().count(), 86400000);
  EXPECT_EQ(funding->symbol, CurrencyPair("BTC", "USDT"));
  // The largest 64-bit count of seconds cannot be multiplied by 1000 without overflow, so the
  // conversion must report an error instead of a wrapped time.
  contract["funding_next_apply"] = std::numeric_limits<std::uint64_t>::max();
  push(boost::json::serialize(contract));
  EXPECT_FALSE(block_on(h.client->get_funding_rate(CurrencyPair("BTC", "USDT"))));

  // Positions use the contract's multiplier; value and unrealised result as
  // the reply gives them.
  push(fixture("futures_positions.json"));
  auto positions = block_on(h.client->get_open_positions(std::nullopt, std::nullopt));
  ASSERT_TRUE(positions) << positions.error().to_string();
  ASSERT_EQ(positions->size(), 2u);
  EXPECT_EQ(positions->at(0).value, 7.443);
  EXPECT_EQ(positions->at(0).unrealized_pnl, 0.008);
  // This is a quantity, not a count of contracts: DOGE_USDT has a multiplier of 10, so 3 contracts
  // make 30.
  EXPECT_EQ(positions->at(1).quantity, 30.0);
  EXPECT_EQ(positions->at(1).symbol, CurrencyPair("DOGE", "USDT"));
  EXPECT_EQ(positions->at(1).value, 4.2);

  // Balances of the USDT futures account carry the linear market.
  push(fixture("futures_account.json"));
  auto balances = block_on(h.client->get_account_balance(std::nullopt, std::nullopt));
  ASSERT_TRUE(balances) << balances.error().to_string();
  ASSERT_EQ(balances->size(), 1u);
  EXPECT_EQ(balances->at(0).coin, "USDT");
  EXPECT_EQ(balances->at(0).wallet_balance, 9707.803567115145);
  EXPECT_EQ(balances->at(0).available_balance, 9669.091377934145);
  EXPECT_EQ(balances->at(0).unrealised_pnl, 3371.248828);
  EXPECT_EQ(balances->at(0).exchange, Exchange::GateIoLinear);

  // Each reply that does not read is labelled by what was read.
  struct Label {
    const char* name;
    std::function<Res<void>()> run;
    const char* prefix;
  };
  const Label labels[] = {
      {"positions", [&] { return done(block_on(h.client->get_open_positions(std::nullopt, std::nullopt))); },
       "Unable to parse positions: "},
      {"balance", [&] { return done(block_on(h.client->get_account_balance(std::nullopt, std::nullopt))); },
       "Unable to parse balance: "},
      {"funding rate", [&] { return done(block_on(h.client->get_funding_rate(CurrencyPair("BTC", "USDT")))); },
       "Unable to parse funding rate: "},
      {"order book",
       [&] { return done(block_on(h.client->get_order_book_snapshot(CurrencyPair("BTC", "USDT"), std::nullopt))); },
       "Unable to parse order book: "},
      {"open orders",
       [&] { return done(block_on(h.client->get_open_orders(CurrencyPair("BTC", "USDT"), std::nullopt))); },
       "Unable to parse order: "},
  };
  for (const Label& l : labels) {
    SCOPED_TRACE(l.name);
    // The closing brace is left out on purpose: the text is not valid JSON, so it fails in the
    // same way for every type read here.
    push(R"({"unexpected":true)");
    auto r = l.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(message_of(r.error()).rfind(l.prefix, 0), 0u) << message_of(r.error());
  }

  // A list record that does not read is skipped with a warning naming it.
  testing_support::LogCapture cap;
  // The second record's size is the word "many", which the warning must contain. The capture
  // starts after the label cases, so nothing they logged is counted.
  push("[" + kOrder + "," + order_json([](auto& o) { o["size"] = "many"; }) + "]");
  auto open = block_on(h.client->get_open_orders(CurrencyPair("BTC", "USDT"), std::nullopt));
  ASSERT_TRUE(open) << open.error().to_string();
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ(open->at(0).client_order_id.str(), "my-custom-id");
  // The lone record lacks its value field and is skipped. The result is then an empty list and not
  // an error.
  push(R"([{"contract":"BTC_USDT","size":1}])" );
  auto no_position = block_on(h.client->get_open_positions(std::nullopt, std::nullopt));
  ASSERT_TRUE(no_position) << no_position.error().to_string();
  EXPECT_TRUE(no_position->empty());
  std::size_t warned = 0;
  for (const auto& r : cap.records()) {
    if (r.level != lx_core::log::Level::Warn) continue;
    // The comparison adds 0 or 1 per warning, so the total of 2 means one matching warning for the
    // order and one for the position.
    warned += r.message.find("many") != std::string::npos ||
              r.message.find("missing field `value`") != std::string::npos;
  }
  EXPECT_EQ(warned, 2u);
}

// One pair's position is that pair's own record, flat when Gate.io answers
// none for it; a list skips the contracts the client does not hold (a newly
// listed one) instead of failing.
TEST(GateIoFuturesClient, PositionsOfOnePairAndOfContractsNotHeld) {
  const std::string eth = fixture("futures_position_eth.json");
  // Changes just the contract and size of the ETH record. The other fields still carry ETH's
  // numbers, so for other contracts a test should look at no more than the symbol and quantity.
  const auto position = [&](const char* contract, std::int64_t size) {
    boost::json::object o = boost::json::parse(eth).as_object();
    o["contract"] = contract;
    o["size"] = size;
    return boost::json::serialize(o);
  };
  struct Held {
    CurrencyPair symbol;
    double quantity;
  };
  struct Case {
    const char* name;
    std::optional<CurrencyPair> pair;
    std::string reply;
    const char* path;
    std::vector<Held> held;
  };
  // Quantities have no sign: -20 contracts of BTC_USDT are 20 * 0.0001 = 0.002. "Flat" is an empty
  // list, given both when the reply holds another contract's record and when the client does not
  // hold the contract asked for.
  const Case cases[] = {
      {"ETH asked: ETH's record, 5 contracts of 0.01", CurrencyPair("ETH", "USDT"), eth, "/positions/ETH_USDT",
       {{CurrencyPair("ETH", "USDT"), 0.05}}},
      {"BTC asked, ETH's record answered: flat", CurrencyPair("BTC", "USDT"), eth, "/positions/BTC_USDT", {}},
      {"BTC asked, a list answered: BTC's record only", CurrencyPair("BTC", "USDT"),
       "[" + eth + "," + position("BTC_USDT", -20) + "]", "/positions/BTC_USDT",
       {{CurrencyPair("BTC", "USDT"), 0.002}}},
      {"the account: a zero-size record of a newly listed contract is skipped", std::nullopt,
       "[" + position("NEWCOIN_USDT", 0) + "," + eth + "]", "/positions", {{CurrencyPair("ETH", "USDT"), 0.05}}},
      {"a newly listed contract asked for: flat", CurrencyPair("NEWCOIN", "USDT"), position("NEWCOIN_USDT", 0),
       "/positions/NEWCOIN_USDT", {}},
  };
  Harness<Linear> h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing at Debug is needed because the skip lines are logged at that level. A new capture
    // for each case keeps their counts apart.
    testing_support::LogCapture cap(lx_core::log::Level::Debug);
    h.sender->push(ScriptedReply::respond(200, c.reply));
    auto got = block_on(h.client->get_open_positions(c.pair, std::nullopt));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(h.sender->requests().back().url, "https://fx-api.gateio.ws/api/v4/futures/usdt" + std::string(c.path));
    // The sizes must agree before the loop below indexes both lists.
    ASSERT_EQ(got->size(), c.held.size());
    for (std::size_t i = 0; i < c.held.size(); ++i) {
      EXPECT_EQ(got->at(i).symbol, c.held[i].symbol);
      EXPECT_DOUBLE_EQ(got->at(i).quantity, c.held[i].quantity);
    }
    // One debug line for each record skipped.
    std::size_t skipped = 0;
    for (const auto& r : cap.records())
      skipped += r.level == lx_core::log::Level::Debug && r.message.rfind("Skipping the position of ", 0) == 0;
    // A reply that is a single object counts as one record and a list as its length. Whatever is
    // not returned must have been logged: two records with one held leave one skip line.
    std::size_t records = 1;
    if (c.reply.front() == '[') records = boost::json::parse(c.reply).as_array().size();
    EXPECT_EQ(skipped, records - c.held.size());
  }

  // A pair whose contract name could change the path is refused unsent.
  const std::size_t before = h.sender->request_count();
  // The pair's text goes into the path, so "/../" is caught before sending, and the unchanged
  // request count proves it.
  EXPECT_FALSE(block_on(h.client->get_open_positions(CurrencyPair("BTC", "USDT/../orders"), std::nullopt)));
  EXPECT_EQ(h.sender->request_count(), before);

  // Whatever the reply holds, a pair's position reads or fails; it never
  // yields another contract's record.
  std::mt19937 rng(4412);
  // The generator has a fixed seed, so a failing body comes up again on the next run. Odd rounds
  // start from the lone ETH record, even ones from a list that also holds BTC's record, the one
  // that must not slip through.
  for (int i = 0; i < 300; ++i) {
    std::string body = i % 2 ? eth : "[" + eth + "," + position("BTC_USDT", 3) + "]";
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // Taking the remainder by the size needs a body that is not empty, which the line after the
      // switch restores whenever an edit has removed everything.
      const std::size_t at = rng() % body.size();
      switch (rng() % 3) {
        // Values below 128 keep the byte within ASCII. Of the other edits, erase stops at the end
        // of the text when fewer characters remain than asked for, and resize cuts the body off,
        // down to nothing if the position is 0.
        case 0: body[at] = static_cast<char>(rng() % 128); break;
        case 1: body.erase(at, 1 + rng() % 8); break;
        default: body.resize(at); break;
      }
      if (body.empty()) body = "{";
    }
    h.sender->push(ScriptedReply::respond(200, body));
    auto got = block_on(h.client->get_open_positions(CurrencyPair("ETH", "USDT"), std::nullopt));
    // A damaged reply may fail to read, and that is accepted. A success must hold records of the
    // pair asked for or none at all.
    if (!got) continue;
    for (const auto& p : got.value()) EXPECT_EQ(p.symbol, CurrencyPair("ETH", "USDT")) << body;
  }
}

TEST(GateIoFuturesClient, UnifiedOperationsCarryTheRecords) {
  Harness<Linear> h;
  // The unified client is built from a copy of the harness's client, which still talks to the same
  // sender; replies queued on h.sender reach it and its requests are counted there.
  auto unified = lx_core::domain::exchanges::make_unified_client<Linear>(Linear(*h.client));
  // The price is given as a number here to show that the record accepts it and writes it back as
  // the text "27000".
  h.sender->push(ScriptedReply::respond(200, order_json([](auto& o) { o["price"] = 27000.0; })));
  auto placed = block_on(unified->unified_create_order(order("BTC", "USDT", 0.01)));
  ASSERT_TRUE(placed) << placed.error().to_string();
  EXPECT_EQ(placed->exchange, Exchange::GateIoLinear);
  EXPECT_EQ(placed->exchange_order_id.str(), "15675394");
  const auto& orig = placed->orig.as_object();
  EXPECT_EQ(orig.size(), 23u);
  EXPECT_EQ(orig.at("price").as_string(), "27000");
  // In a creation record the reply's status is written out under the name order_status, with no
  // second copy under the old one. The cancel record further down keeps the name status.
  EXPECT_EQ(orig.at("order_status").as_string(), "finished");
  EXPECT_FALSE(orig.contains("status"));
  // The keys are collected in the order in which they are stored, and a boost::json object keeps
  // insertion order, so this checks that the record was written out sorted.
  std::vector<std::string> keys;
  for (const auto& kv : orig) keys.emplace_back(kv.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

  h.sender->push(ScriptedReply::respond(200, R"({"id":1432329})"));
  auto trigger = block_on(unified->unified_create_order(order("BTC", "USDT", 0.01, OrderType::stop_market(Direction::Up, 1))));
  ASSERT_TRUE(trigger) << trigger.error().to_string();
  EXPECT_EQ(trigger->exchange_order_id.str(), "1432329");
  // A triggered order carries just what Gate.io answered, the id; the values taken from the
  // request are not mixed into orig.
  EXPECT_EQ(boost::json::serialize(trigger->orig), R"({"id":1432329})");

  h.sender->push(ScriptedReply::respond(200, kOrder));
  auto cancelled = block_on(unified->unified_cancel_order(cancel_of("1")));
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->orig.as_object().contains("status"));

  // A batch replace is refused without a request: the total of 3 below is made up of the
  // placement, the trigger and the cancel.
  auto refused = block_on(unified->unified_batch_replace_order({}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(h.sent_count(), 3u);
}

}  // namespace
}  // namespace lx_exchanges::gateio::futures
