// The Bybit options client over a scripted sender, its instruments from the
// option list fixture: exact requests and signatures, the option symbol built
// from the extra parameters, refusals before sending, and construction through
// the loopback server.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "lx_core/cache/cache.hpp"
#include "lx_core/domain/exchanges/rest_caller.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "lx_exchanges/bybit/futures/harness.hpp"
#include "lx_exchanges/bybit/option/rest/client.hpp"
#include "lx_exchanges/testing/env_guard.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/log_capture.hpp"

namespace lx_exchanges::bybit::option {
namespace {

using futures::testing::error_text;
using futures::testing::header;
using futures::testing::kHost;
using futures::testing::load_reply;
using futures::testing::ok;
using futures::testing::run;
using futures::testing::url;
using lx_core::client::rest::HTTPMethod;
using lx_core::client::rest::HttpRequest;
using lx_core::domain::exchanges::CancelAllOrdersRequest;
using lx_core::domain::exchanges::CancelOrderRequest;
using lx_core::domain::exchanges::CurrencyPair;
using lx_core::domain::exchanges::Exchange;
using lx_core::domain::exchanges::ExtraParams;
using lx_core::domain::exchanges::OrderRequest;
using lx_core::domain::exchanges::ReplaceOrderRequest;
using lx_core::domain::exchanges::entities::ClientOrderId;
using lx_core::domain::exchanges::entities::Direction;
using lx_core::domain::exchanges::entities::ExchangeOrderId;
using lx_core::domain::exchanges::entities::OrderId;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::ParamMap;
using lx_core::domain::exchanges::entities::TimeInForce;
using testing_support::ScriptedReply;
using testing_support::ScriptedSender;
using Kind = OrderType::Kind;

const std::string kDec29 = "1703836800000";  // 2023-12-29T08:00:00Z
const std::string kJan5 = "1704441600000";   // 2024-01-05T08:00:00Z

// The call BTC-29DEC23-40000-C of the fixture (quantities 0.01 to 500).
ParamMap btc_call(ParamMap more = {}) {
  // emplace leaves an existing entry alone, so an option key that the caller passes in `more` wins
  // over the default set here.
  more.emplace("option_delivery_date", kDec29);
  more.emplace("option_price", "40000");
  more.emplace("option_type", "Call");
  return more;
}
// The put ETH-5JAN24-2250.5-P of the fixture (quantities 0.1 to 10000).
ParamMap eth_put() {
  // Uses the short type "p" on purpose: the built symbol ends in -P, while the request body
  // repeats the parameter as "p".
  return {{"option_delivery_date", kJan5}, {"option_price", "2250.5"}, {"option_type", "p"}};
}

// A constant time makes the timestamp header and the signatures reproducible.
std::uint64_t fixed_clock() { return 1700000000000ull; }

// Uses EXPECT because the function returns a value. If the fixture does not parse, the client is
// built with no instruments and the tests fail on their lookups.
models::GetOptionSymbolResult fixture_list() {
  auto reply = models::Response<models::GetOptionSymbolResult>::parse(load_reply("instruments_option.json"));
  EXPECT_TRUE(reply);
  return reply ? reply.value().result : models::GetOptionSymbolResult{};
}

// A client together with the sender that scripts its replies and records its requests. The order
// of the members matters: they are initialised top to bottom, and make() reads sender while
// initialising client.
struct Options {
  std::shared_ptr<ScriptedSender> sender = std::make_shared<ScriptedSender>();
  rest::Client client{make()};

  // Builds a client from the fixture's instruments. The sender is shared and not moved away, so a
  // second call gives another client whose requests land in the same record.
  rest::Client make() {
    auto list = fixture_list();
    auto unified = models::into_unified(list).value();
    futures::OptionSymbolMap records;
    // The client needs the instruments twice: as Bybit's own records keyed by symbol, and in the
    // unified form made above.
    for (const auto& s : list.list) records.emplace(s.symbol, s);
    auto transport = futures::testing::scripted_transport(sender, Exchange::BybitOption, API::OptionV5, &fixed_clock);
    return rest::Client(std::move(transport), kHost, "bybit-option_v5", std::move(records), std::move(unified));
  }
  // Replies are handed out in the order they were queued, so a test must queue them in the order
  // of its calls.
  void reply(const std::string& body) { sender->push(ScriptedReply::respond(200, body)); }
  std::vector<HttpRequest> requests() const { return sender->requests(); }
};

// An order on the option of `extra`, named by the base of its pair.
OrderRequest order(Kind kind, double qty, ParamMap extra, const char* base = "BTC") {
  OrderRequest o;
  o.currency_pair = CurrencyPair(base, "USDT");
  o.side = OrderSide::Buy;
  o.order_type = kind;
  o.time_in_force = TimeInForce::GTC;
  o.quantity = qty;
  // Set for market orders as well, which lets the tests show that the client leaves the price out
  // of their bodies.
  o.price = 150.5;
  o.extra_params = std::move(extra);
  return o;
}

ReplaceOrderRequest amendment(ExtraParams extra) {
  ReplaceOrderRequest r;
  r.currency_pair = CurrencyPair("BTC", "USDT");
  // Named by the exchange's id, which travels as orderId; the cancellation below uses a client id,
  // which travels as orderLinkId.
  r.order_id = OrderId(ExchangeOrderId("9"));
  // Whole numbers are sent without a fraction: 2.0 becomes "2" and 160.0 becomes "160".
  r.quantity = 2.0;
  r.price = 160.0;
  r.extra_params = std::move(extra);
  return r;
}

CancelOrderRequest cancellation(ExtraParams extra) {
  CancelOrderRequest c;
  c.currency_pair = CurrencyPair("BTC", "USDC");  // the quote plays no part
  c.order_id = OrderId(ClientOrderId("o-1"));
  c.extra_params = std::move(extra);
  return c;
}

// A request the client should send: method, path and query, body.
struct Sent {
  // The target is compared together with the host, and the body is empty for GET requests.
  HTTPMethod method;
  std::string target;
  std::string body;
};

// One operation with the reply that lets it succeed and the request it must produce.
struct Case {
  const char* name;
  std::function<std::string(const rest::Client&)> call;  // "" on success, else the error text
  std::string reply;
  Sent sent;
};

template <class R>
std::string outcome(const R& r) {
  // Success maps to an empty string, so comparing with "" prints the error text when a call fails
  // unexpectedly.
  return r.has_value() ? std::string() : r.error().to_string();
}

TEST(BybitOptionRequests, EveryOperationSendsItsExactRequest) {
  const std::string created = ok(R"({"orderId":"1","orderLinkId":"o-1"})");
  const std::string empty_orders = ok(R"({"category":"option","nextPageCursor":"","list":[]})");
  // Three conversions show in the body: the quantity 1.239 is cut to "1.23" and not rounded up,
  // "true" becomes a JSON boolean, and "+5" is rewritten as "5".
  auto limit = order(Kind::Limit, 1.239, btc_call({{"Referer", "b-1"}, {"mmp", "true"}, {"stopLoss", "+5"}}));
  limit.client_order_id = ClientOrderId("o-1");
  auto market = order(Kind::Market, 1.0, btc_call());
  market.side = OrderSide::Sell;
  // Has no effect on the request: a market order goes out as IOC whatever was asked for.
  market.time_in_force = TimeInForce::FOK;
  auto stop = order(Kind::Market, 0.5, eth_put(), "ETH");
  // Replaces the type given to order(). Neither the direction nor the trigger price of 100 reaches
  // the body; just the type text StopMarket does.
  stop.order_type = OrderType::stop_market(Direction::Up, 100.0);
  // Also leaves no trace, since the stop order is sent with the GTC it was created with. For the
  // limit order below, the same flag turns the time in force into PostOnly.
  stop.post_only = true;
  auto post_only = order(Kind::Limit, 0.5, eth_put(), "ETH");
  post_only.post_only = true;
  post_only.reduce_only = true;
  // Together with reduce_only this selects positionIdx 2: a buy that reduces in hedge mode closes
  // a short. The orders without hedge mode send 0.
  post_only.hedge_mode = true;
  CancelAllOrdersRequest cancel_all;
  cancel_all.currency_pair = CurrencyPair("BTC", "USDT");
  // Of the two additions orderFilter is passed on and limit is dropped. The option keys serve to
  // build the symbol and are not sent themselves.
  cancel_all.extra_params = btc_call({{"orderFilter", "Order"}, {"limit", "5"}});

  // Bodies are compared as exact text because the signature covers that text. Keys are in byte
  // order, which puts the upper-case Referer before category. The lambdas capture the orders above
  // by reference and run in the loop of this same test, while those are still alive.
  const Case cases[] = {
      {"limit placement: the option keys and Referer stay body keys", [&](const rest::Client& c) {
         return outcome(run(c.place_order(limit)));
       }, created,
       {HTTPMethod::POST, "/v5/order/create",
        R"({"Referer":"b-1","category":"option","mmp":true,"option_delivery_date":"1703836800000",)"
        R"("option_price":"40000","option_type":"Call","orderLinkId":"o-1","orderType":"Limit","positionIdx":"0",)"
        R"("price":"150.5","qty":"1.23","reduceOnly":false,"side":"Buy","stopLoss":"5",)"
        R"("symbol":"BTC-29DEC23-40000-C","timeInForce":"GTC"})"}},
      {"market placement is IOC without a price", [&](const rest::Client& c) {
         return outcome(run(c.place_order(market)));
       }, created,
       {HTTPMethod::POST, "/v5/order/create",
        R"({"category":"option","option_delivery_date":"1703836800000","option_price":"40000","option_type":"Call",)"
        R"("orderType":"Market","positionIdx":"0","qty":"1","reduceOnly":false,"side":"Sell",)"
        R"("symbol":"BTC-29DEC23-40000-C","timeInForce":"IOC"})"}},
      {"stop placement: its own type text, no price, no trigger", [&](const rest::Client& c) {
         // The reply is the ordinary creation reply; what differs is that the body carries no
         // price even though the order has one.
         return outcome(run(c.place_order(stop)));
       }, created,
       {HTTPMethod::POST, "/v5/order/create",
        R"({"category":"option","option_delivery_date":"1704441600000","option_price":"2250.5","option_type":"p",)"
        R"("orderType":"StopMarket","positionIdx":"0","qty":"0.5","reduceOnly":false,"side":"Buy",)"
        R"("symbol":"ETH-5JAN24-2250.5-P","timeInForce":"GTC"})"}},
      {"post-only hedge-mode close", [&](const rest::Client& c) {
         return outcome(run(c.place_order(post_only)));
       }, created,
       {HTTPMethod::POST, "/v5/order/create",
        R"({"category":"option","option_delivery_date":"1704441600000","option_price":"2250.5","option_type":"p",)"
        R"("orderType":"Limit","positionIdx":"2","price":"150.5","qty":"0.5","reduceOnly":true,"side":"Buy",)"
        R"("symbol":"ETH-5JAN24-2250.5-P","timeInForce":"PostOnly"})"}},
      {"amendment copies the coin filters only", [&](const rest::Client& c) {
         // Referer and mmp are dropped without being looked at: "x" is not a boolean, and
         // placement refuses such a value, yet the amendment goes out.
         return outcome(run(c.replace_order(
             amendment(btc_call({{"baseCoin", "BTC"}, {"orderFilter", "Order"}, {"Referer", "b"}, {"mmp", "x"}})))));
       }, created,
       {HTTPMethod::POST, "/v5/order/amend",
        R"({"baseCoin":"BTC","category":"option","orderFilter":"Order","orderId":"9","price":"160","qty":"2",)"
        R"("symbol":"BTC-29DEC23-40000-C"})"}},
      {"cancellation", [&](const rest::Client& c) { return outcome(run(c.cancel_order(cancellation(btc_call())))); },
       created,
       {HTTPMethod::POST, "/v5/order/cancel",
        R"({"category":"option","orderLinkId":"o-1","symbol":"BTC-29DEC23-40000-C"})"}},
      {"cancel-all", [&](const rest::Client& c) { return outcome(run(c.cancel_all_orders(cancel_all))); }, ok("{}"),
       {HTTPMethod::POST, "/v5/order/cancel-all",
        R"({"category":"option","orderFilter":"Order","symbol":"BTC-29DEC23-40000-C"})"}},
      {"positions of a pair without option parameters", [&](const rest::Client& c) {
         // Without option parameters the delivery date, price and type are blank, so the symbol is
         // the base followed by three dashes. The query is sent with it and not refused.
         return outcome(run(c.get_open_positions(CurrencyPair("BTC", "USDT"), ParamMap{{"limit", "20"}})));
       }, ok(R"({"category":"option","nextPageCursor":"","list":[]})"),
       {HTTPMethod::GET, "/v5/position/list?category=option&limit=20&symbol=BTC---", ""}},
      {"open orders of one option", [&](const rest::Client& c) {
         // The option parameters end up in the symbol alone, while limit stays a query parameter
         // of its own.
         return outcome(run(c.get_open_orders(CurrencyPair("BTC", "USDT"), btc_call({{"limit", "5"}}))));
       }, empty_orders,
       {HTTPMethod::GET, "/v5/order/realtime?category=option&limit=5&symbol=BTC-29DEC23-40000-C", ""}},
      {"open orders without a pair", [&](const rest::Client& c) {
         // With no pair there is no base to build a symbol from, so the option parameters are
         // ignored and orders of the whole category are requested.
         return outcome(run(c.get_open_orders(std::nullopt, btc_call())));
       }, empty_orders, {HTTPMethod::GET, "/v5/order/realtime?category=option", ""}},
      {"wallet balance", [&](const rest::Client& c) {
         // The caller's account_type is renamed to accountType, and the currency list becomes
         // coin.
         return outcome(run(c.get_account_balance(std::vector<std::string>{"USDC"}, ParamMap{{"account_type", "UNIFIED"}})));
       }, load_reply("wallet_balance.json"),
       {HTTPMethod::GET, "/v5/account/wallet-balance?accountType=UNIFIED&coin=USDC", ""}},
      {"batch placement", [&](const rest::Client& c) {
         // Category is written once for the batch; each entry is otherwise the same as the body of
         // its single placement above.
         return outcome(run(c.place_batch_order({market, stop})));
       }, load_reply("batch_create_reply.json"),
       {HTTPMethod::POST, "/v5/order/create-batch",
        R"({"category":"option","request":[{"option_delivery_date":"1703836800000","option_price":"40000",)"
        R"("option_type":"Call","orderType":"Market","positionIdx":"0","qty":"1","reduceOnly":false,"side":"Sell",)"
        R"("symbol":"BTC-29DEC23-40000-C","timeInForce":"IOC"},{"option_delivery_date":"1704441600000",)"
        R"("option_price":"2250.5","option_type":"p","orderType":"StopMarket","positionIdx":"0","qty":"0.5",)"
        R"("reduceOnly":false,"side":"Buy","symbol":"ETH-5JAN24-2250.5-P","timeInForce":"GTC"}]})"}},
      {"batch cancellation", [&](const rest::Client& c) {
         // The second cancellation has no option parameters and still goes out, as BTC---.
         // Amendments are stricter and are refused in that state, as a later test shows.
         return outcome(run(c.cancel_batch_order({cancellation(btc_call()), cancellation(std::nullopt)})));
       }, ok(R"({"list":[]})"),
       {HTTPMethod::POST, "/v5/order/cancel-batch",
        R"({"category":"option","request":[{"orderLinkId":"o-1","symbol":"BTC-29DEC23-40000-C"},)"
        R"({"orderLinkId":"o-1","symbol":"BTC---"}]})"}},
      {"batch amendment", [&](const rest::Client& c) {
         // settleCoin is copied into the entry itself, next to the symbol, and not to the level of
         // category.
         return outcome(run(c.replace_batch_order({amendment(btc_call({{"settleCoin", "USDC"}}))})));
       }, ok(R"({"list":[]})"),
       {HTTPMethod::POST, "/v5/order/amend-batch",
        R"({"category":"option","request":[{"orderId":"9","price":"160","qty":"2","settleCoin":"USDC",)"
        R"("symbol":"BTC-29DEC23-40000-C"}]})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client and sender for each case, so the count of one request below covers this call
    // alone.
    Options o;
    o.reply(c.reply);
    EXPECT_EQ(c.call(o.client), "");
    const auto reqs = o.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.sent.method);
    EXPECT_EQ(reqs[0].url, url(c.sent.target));
    // A missing body counts as an empty one, which is what the GET cases expect.
    EXPECT_EQ(reqs[0].body ? *reqs[0].body : std::string(), c.sent.body);
    EXPECT_EQ(header(reqs[0], "X-BAPI-RECV-WINDOW"), "15000");
    // Holds for the placement that passes a Referer parameter too: it stays a body key and does
    // not become a header.
    EXPECT_EQ(header(reqs[0], "Referer"), std::nullopt);
  }
}

TEST(BybitOptionRequests, SignaturesFollowBybitsRule) {
  // hmac.new(b"test-secret", (ts + key + "15000" + payload).encode(), sha256).hexdigest()
  // with ts "1700000000000" and key "test-key-0001", computed with Python.
  Options o;
  // The replies must match the order of the two calls: the order list first, then the
  // cancellation.
  o.reply(ok(R"({"category":"option","nextPageCursor":"","list":[]})"));
  o.reply(ok(R"({"orderId":"1","orderLinkId":"o-1"})"));
  // The two calls cover both kinds of signed payload: a GET signs its query string without the
  // question mark, a POST signs its body.
  ASSERT_TRUE(run(o.client.get_open_orders(CurrencyPair("BTC", "USDT"), btc_call())));
  ASSERT_TRUE(run(o.client.cancel_order(cancellation(btc_call()))));
  const auto reqs = o.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // category=option&symbol=BTC-29DEC23-40000-C
  EXPECT_EQ(header(reqs[0], "X-BAPI-SIGN"), "8b0d9170da1c251a78277b7e8d32b4001ef0d9529d637d6f373bb2442c53937b");
  // {"category":"option","orderLinkId":"o-1","symbol":"BTC-29DEC23-40000-C"}
  EXPECT_EQ(header(reqs[1], "X-BAPI-SIGN"), "4ff76ceb14ca5d8946028f43ee75beeaf98e9ef2e2734cde3672bb1980d41818");
  // The header must carry the same time that went into the signature; here it is the constant of
  // fixed_clock.
  EXPECT_EQ(header(reqs[1], "X-BAPI-TIMESTAMP"), "1700000000000");
}

TEST(BybitOptionRequests, ResultsCarryTheOptionMarketAndSymbol) {
  Options o;
  o.reply(ok(R"({"orderId":"1","orderLinkId":"o-1"})"));
  // The reply holds nothing but the two ids, so the exchange and the symbol in the result must
  // come from the client itself.
  auto placed = run(o.client.place_order(order(Kind::Market, 1.0, btc_call())));
  ASSERT_TRUE(placed) << placed.error().to_string();
  EXPECT_EQ(placed->exchange, Exchange::BybitOption);
  EXPECT_EQ(placed->symbol, "BTC-29DEC23-40000-C");

  o.reply(load_reply("wallet_balance.json"));
  auto balances = run(o.client.get_account_balance(std::nullopt, ParamMap{{"account_type", "UNIFIED"}}));
  ASSERT_TRUE(balances) << balances.error().to_string();
  // Without this an empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(balances->empty());
  for (const auto& b : *balances) EXPECT_EQ(b.exchange, Exchange::BybitOption);

  // A failed batch entry stays in the results and is warned about once.
  testing_support::LogCapture log;
  o.reply(load_reply("batch_create_reply.json"));
  // One order is sent but the scripted reply lists two entries. The results follow the reply,
  // hence the size of 2.
  auto batch = run(o.client.place_batch_order({order(Kind::Market, 1.0, btc_call())}));
  ASSERT_TRUE(batch) << batch.error().to_string();
  ASSERT_EQ(batch->size(), 2u);
  // The failed entry still carries its client order id, which lets a caller find out which order
  // was refused.
  EXPECT_EQ((*batch)[1].client_order_id.str(), "82ee86dd-001");
  for (const auto& b : *batch) EXPECT_EQ(b.exchange, Exchange::BybitOption);
  std::size_t warnings = 0;
  // Counts just the records about entry 1, so unrelated log lines do not disturb the test. The
  // comparison adds 1 or 0.
  for (const auto& r : log.records()) warnings += r.message.find("[place_batch_order] entry 1 failed") != std::string::npos;
  EXPECT_EQ(warnings, 1u);

  // Open orders follow the cursor while pages are full.
  Options paged;
  // Builds a page holding n copies of the fixture's first order and the given cursor.
  const auto page = [](const std::string& cursor, int n) {
    auto entry = boost::json::parse(load_reply("open_orders_reply.json")).at("result").at("list").at(0);
    std::string list;
    for (int i = 0; i < n; ++i) list += (i ? "," : "") + boost::json::serialize(entry);
    return ok(R"({"category":"option","nextPageCursor":")" + cursor + R"(","list":[)" + list + "]}");
  };
  // With a limit of 2 the first page is full, so the client goes on with cursor c2. The second
  // page has one order and ends the walk, although it offers another cursor, c3.
  paged.reply(page("c2", 2));
  paged.reply(page("c3", 1));
  auto orders = run(paged.client.get_open_orders(std::nullopt, ParamMap{{"limit", "2"}}));
  ASSERT_TRUE(orders) << orders.error().to_string();
  EXPECT_EQ(orders->size(), 3u);
  EXPECT_EQ(orders->front().exchange, Exchange::BybitOption);
  // A third request would mean that the short page had not stopped the paging.
  ASSERT_EQ(paged.requests().size(), 2u);
  // The follow-up repeats the original limit and adds the cursor of the previous page.
  EXPECT_EQ(paged.requests()[1].url, url("/v5/order/realtime?category=option&cursor=c2&limit=2"));
}

TEST(BybitOptionSymbols, SymbolInfoLookUp) {
  Options o;
  const CurrencyPair btc("BTC", "USDT");
  // The last member is either the symbol expected in the result or the full error text, depending
  // on how the lookup ends.
  struct Lookup {
    CurrencyPair pair;
    ExtraParams extra;
    std::string found_or_error;
  };
  // The symbol is BASE-DATE-PRICE-TYPE. The date 1703836800000 becomes 29DEC23 and 1704441600000
  // becomes 5JAN24, without a leading zero. The type is accepted in short or long form and in
  // either case, and the quote is ignored. A missing parameter leaves its part blank, so a price
  // alone gives BTC--40000-, which is then simply not found.
  const Lookup cases[] = {
      {btc, btc_call(), "BTC-29DEC23-40000-C"},
      {CurrencyPair("BTC", "USDC"), ParamMap{{"option_delivery_date", kDec29}, {"option_price", "40000"}, {"option_type", "CALL"}},
       "BTC-29DEC23-40000-C"},
      {btc, ParamMap{{"option_delivery_date", kDec29}, {"option_price", "40000"}, {"option_type", "c"}},
       "BTC-29DEC23-40000-C"},
      {CurrencyPair("ETH", "USDT"), ParamMap{{"option_delivery_date", kJan5}, {"option_price", "2250.5"}, {"option_type", "PUT"}},
       "ETH-5JAN24-2250.5-P"},
      {btc, std::nullopt, "Unable to find symbol info for BTC---"},
      {btc, ParamMap{}, "Unable to find symbol info for BTC---"},
      {btc, ParamMap{{"option_price", "40000"}}, "Unable to find symbol info for BTC--40000-"},
  };
  for (const auto& c : cases) {
    auto r = run(o.client.get_symbol_info(c.pair, c.extra));
    if (r) {
      // A lookup for one pair returns a single entry, so reading the first one below is enough.
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ(r->begin()->first, c.found_or_error);
    } else {
      EXPECT_EQ(r.error().to_string(), c.found_or_error);
    }
  }
  // Without a pair the parameters are not even checked: the invalid type does no harm and both
  // instruments of the fixture are returned.
  auto all = run(o.client.get_symbol_info(std::nullopt, ParamMap{{"option_type", "nonsense"}}));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  EXPECT_EQ(o.client.exchange(), Exchange::BybitOption);
}

TEST(BybitOptionRefusals, BadOptionParametersAndInputsSendNothing) {
  const std::string bad_type = R"(Invalid option_type value: "x", only c, call, p or put are valid!)";
  const std::string bad_date = R"(option delivery date "29DEC23" is not an integer count of milliseconds)";
  // Starts from valid parameters and overwrites one, so each refusal has a single cause.
  ParamMap type_x = btc_call();
  type_x["option_type"] = "x";
  // An empty type differs from a missing one. Missing leaves a blank in the symbol, as in the
  // lookups above, whereas an empty string is refused as an invalid value.
  ParamMap empty_type = btc_call();
  empty_type["option_type"] = "";
  ParamMap date_text = btc_call();
  date_text["option_delivery_date"] = "29DEC23";
  CancelOrderRequest no_pair = cancellation(btc_call());
  // Removes the pair altogether, which cancellation answers with an error of its own before any
  // option parameter matters.
  no_pair.currency_pair.reset();

  // Each entry is a call and its full error text. The calls cover placement, amendment,
  // cancellation, queries and batches, because each of them builds the option symbol from the same
  // parameters and has to refuse bad ones itself.
  const std::pair<std::function<std::string(const rest::Client&)>, std::string> cases[] = {
      {[&](const rest::Client& c) { return outcome(run(c.place_order(order(Kind::Limit, 1, type_x)))); }, bad_type},
      {[&](const rest::Client& c) { return outcome(run(c.place_order(order(Kind::Limit, 1, empty_type)))); },
       R"(Invalid option_type value: "", only c, call, p or put are valid!)"},
      {[&](const rest::Client& c) { return outcome(run(c.place_order(order(Kind::Limit, 1, date_text)))); }, bad_date},
      {[&](const rest::Client& c) { return outcome(run(c.cancel_order(cancellation(date_text)))); }, bad_date},
      {[&](const rest::Client& c) { return outcome(run(c.replace_order(amendment(type_x)))); }, bad_type},
      {[&](const rest::Client& c) {
         return outcome(run(c.get_open_orders(CurrencyPair("BTC", "USDT"), date_text)));
       }, bad_date},
      {[&](const rest::Client& c) {
         return outcome(run(c.get_open_positions(CurrencyPair("BTC", "USDT"), type_x)));
       }, bad_type},
      {[&](const rest::Client& c) { return outcome(run(c.get_symbol_info(CurrencyPair("BTC", "USDT"), type_x))); },
       bad_type},
      {[&](const rest::Client& c) {
         // The first order is valid, but one bad entry refuses the whole batch and the valid order
         // is not sent either.
         return outcome(run(c.place_batch_order({order(Kind::Market, 1, btc_call()), order(Kind::Market, 1, type_x)})));
       }, bad_type},
      {[&](const rest::Client& c) {
         return outcome(run(c.cancel_batch_order({cancellation(btc_call()), cancellation(date_text)})));
       }, bad_date},
      // Unknown options: the placement shows the option pair, the amendment
      // the request's own pair.
      {[&](const rest::Client& c) { return outcome(run(c.place_order(order(Kind::Limit, 1, {})))); },
       "This currency pair is invalid: " + CurrencyPair("BTC", "--").debug_string()},
      {[&](const rest::Client& c) { return outcome(run(c.replace_order(amendment(std::nullopt)))); },
       "This currency pair is invalid: " + CurrencyPair("BTC", "USDT").debug_string()},
      {[&](const rest::Client& c) {
         // The first amendment is fine; the second lacks its option parameters, and that is enough
         // to stop the batch.
         return outcome(run(c.replace_batch_order({amendment(btc_call()), amendment(std::nullopt)})));
       }, "This currency pair is invalid: " + CurrencyPair("BTC", "USDT").debug_string()},
      {[&](const rest::Client& c) { return outcome(run(c.place_order(order(Kind::Limit, 0.009, btc_call())))); },
       "The quantity is invalid: 0.009, quantity must be within: 0.01, and: 500.0"},
      {[&](const rest::Client& c) {
         // mmp must be exactly a boolean word here; "true" was accepted in the placement case
         // above.
         return outcome(run(c.place_order(order(Kind::Limit, 1, btc_call({{"mmp", "yes"}})))));
       }, R"(Unable to parse mmp value: "yes", error: ParseBoolError)"},
      {[&](const rest::Client& c) { return outcome(run(c.cancel_order(no_pair))); }, "Symbol is required!"},
      {[&](const rest::Client& c) {
         // The account type is checked before sending, so a wrong one costs no request.
         return outcome(run(c.get_account_balance(std::nullopt, ParamMap{{"account_type", "SPOT"}})));
       }, "Invalid account type, only UNIFIED or CONTRACT are valid!"},
      {[&](const rest::Client& c) { return outcome(run(c.get_account_balance(std::nullopt, std::nullopt))); },
       "Account type is required!"},
      {[&](const rest::Client& c) {
         // The limit is checked even without a pair, although the option parameters are ignored in
         // that case. 51 is one past the upper bound.
         return outcome(run(c.get_open_orders(std::nullopt, btc_call({{"limit", "51"}}))));
       }, "Invalid limit request params input, must within 1 to 50!"},
  };
  for (const auto& [call, message] : cases) {
    // No reply is queued, since a refused call must not get as far as the sender.
    Options o;
    EXPECT_EQ(call(o.client), message);
    // The message alone would not prove the refusal came first; the empty request record does.
    EXPECT_TRUE(o.requests().empty()) << message;
  }
}

TEST(BybitOptionRefusals, UnofferedOperationsAnswerAtOnce) {
  using lx_core::domain::exchanges::UnifiedRestAdapter;
  Options parts;
  // The adapter gets its own client from make(), which shares the sender of parts, so the final
  // check on parts also covers the requests of this client.
  UnifiedRestAdapter<rest::Client> c(parts.make());
  const CurrencyPair pair("BTC", "USDT");
  // Gives a visible marker on success, so an operation that starts to work shows up as a clear
  // mismatch.
  const auto text = [](const auto& r) { return r.has_value() ? std::string("<ok>") : r.error().to_string(); };
  const std::string api = "An error occurred while calling the exchange's rest API: ";
  // The wording differs by operation: "does not support" for the order book and "has yet to
  // implement" for the others that name the exchange.
  EXPECT_EQ(text(run(c.unified_order_book_snapshot(pair, std::nullopt))),
            api + "BybitOption does not support get_order_book_snapshot");
  EXPECT_EQ(text(run(c.unified_funding_rate(pair))), api + "BybitOption has yet to implement get_funding_rate");
  EXPECT_EQ(text(run(c.unified_get_current_hedge_mode(ParamMap{{"symbol", "x"}}))),
            api + "BybitOption has yet to implement get_current_hedge_mode");
  EXPECT_EQ(text(run(c.unified_get_spot_margin_info({"BTC"}))),
            api + "BybitOption has yet to implement get_spot_margin_info");
  // This answer carries the common prefix but names neither the exchange nor the operation.
  EXPECT_EQ(text(run(c.unified_get_order(pair, "c"))), api + "not yet implemented");
  EXPECT_TRUE(parts.requests().empty());
}

TEST(BybitOptionConstruction, ReadsEveryPageOnceThenTheCache) {
  using testing_support::FakeHttpServer;
  using testing_support::Reply;
  FakeHttpServer server;
  // Must be set before create is called, so that the client talks to the loopback server; the
  // server comes first because its address is needed here.
  test::EnvGuard env("ORVANE_BYBIT_REST_URL", server.base_url());
  auto first_page = boost::json::parse(load_reply("instruments_option.json"));
  // Adds a cursor to the first page so that the client has to ask for a second one.
  first_page.at("result").as_object()["nextPageCursor"] = "page-2";
  server.push(Reply::respond(200, boost::json::serialize(first_page)));
  server.push(Reply::respond(200, load_reply("instruments_option_page2.json")));
  auto cache = lx_core::cache::make_in_memory_cache(16);
  lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config;
  config.api_key = "k";
  config.api_secret = "s";
  // Both create calls below use this one cache through the same config; that is what makes the
  // second call independent of the server.
  config.cache = cache;

  auto first = lx_core::runtime::block_on(rest::Client::create(config));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->client_id(), "bybit-option_v5");
  EXPECT_EQ(first->exchange(), Exchange::BybitOption);
  const auto reqs = server.requests();
  // Exactly the two queued pages were fetched, the second by way of the cursor planted above.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/v5/market/instruments-info?category=option");
  EXPECT_EQ(reqs[1].target, "/v5/market/instruments-info?category=option&cursor=page-2");
  // Two options from the first page and one from the second.
  EXPECT_EQ(first->symbol_info().size(), 3u);
  EXPECT_EQ(first->unified_symbol_info().at("SOL-12JAN24-100-C").exchange, Exchange::BybitOption);

  // No further replies are queued, so this creation can succeed only with the cached instruments.
  auto again = lx_core::runtime::block_on(rest::Client::create(config));
  ASSERT_TRUE(again) << again.error().to_string();
  // Still the two requests of the first creation.
  EXPECT_EQ(server.requests().size(), 2u);
  // Both maps must survive the way through the cache unchanged, Bybit's own records as well as the
  // unified ones.
  EXPECT_EQ(again->symbol_info(), first->symbol_info());
  EXPECT_EQ(again->unified_symbol_info(), first->unified_symbol_info());
}

}  // namespace
}  // namespace lx_exchanges::bybit::option
