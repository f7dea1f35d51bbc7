// The Bybit copy-trading client over a scripted sender: exact requests, the
// checks made before sending, paging, refusals, and construction through the
// loopback server.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "lx_core/cache/cache.hpp"
#include "lx_core/domain/exchanges/rest_caller.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "lx_exchanges/bybit/copy_trade/rest/client.hpp"
#include "lx_exchanges/bybit/futures/harness.hpp"
#include "lx_exchanges/testing/env_guard.hpp"
#include "testing/fake_http_server.hpp"

namespace lx_exchanges::bybit::copy_trade {
namespace {

using futures::testing::error_text;
using futures::testing::header;
using futures::testing::kHost;
using futures::testing::ok;
using futures::testing::run;
using futures::testing::scripted_transport;
using futures::testing::url;
using lx_core::client::rest::HTTPMethod;
using lx_core::client::rest::HttpRequest;
using lx_core::domain::exchanges::CancelOrderRequest;
using lx_core::domain::exchanges::CurrencyPair;
using lx_core::domain::exchanges::Exchange;
using lx_core::domain::exchanges::OrderRequest;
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

// Serves as the reply to each placement, whatever was sent. The c-1 in it does not follow the
// request, so tests that use it compare the request and not the returned ids.
const std::string kCreated = ok(R"({"orderId":"1321003749386327552","orderLinkId":"c-1"})");

// A one-symbol table, and the source of the limits the placement tests rely on: quantities from
// 0.001 to 100 in steps of 0.001. ETHUSDT is left out on purpose of those tests, which use it as a
// pair the client cannot find; adding it here would turn their refusals into sent requests.
models::GetFuturesSymbolResult symbol_list() {
  models::GetFuturesSymbolData btc;
  btc.symbol = "BTCUSDT";
  btc.base_currency = "BTC";
  btc.quote_currency = "USDT";
  btc.price_filter.tick_size = 0.5;
  btc.lot_size_filter = {100.0, 0.001, 0.001};
  btc.funding_interval = "480";
  return models::GetFuturesSymbolResult{{btc}};
}

// One client with its own reply queue and request record, so a fresh instance starts with no
// requests. sender has to stay declared above client: members are initialised in declaration order
// and make() hands sender to the transport.
struct Copy {
  std::shared_ptr<ScriptedSender> sender = std::make_shared<ScriptedSender>();
  rest::Client client{make()};

  // Fills both symbol tables from the same list, the raw one keyed by "BTCUSDT" and the unified
  // one by conversion, so they cannot disagree. Each call builds another client over the same
  // sender, which lets a test wrap a second client and still see its traffic through requests().
  rest::Client make() {
    const auto list = symbol_list();
    futures::CopyTradeSymbolMap symbols{{"BTCUSDT", list.list[0]}};
    return rest::Client(scripted_transport(sender, Exchange::BybitCopyTrade, API::V3), kHost, "bybit-v3",
                        std::move(symbols), models::into_unified(list).value());
  }
  // Queues a reply for a later call, so it must run before the call that needs it. The HTTP status
  // is fixed at 200; only the body varies.
  void reply(const std::string& body) { sender->push(ScriptedReply::respond(200, body)); }
  // Returns a copy taken at this moment. A vector kept from an earlier call does not grow with
  // later requests.
  std::vector<HttpRequest> requests() const { return sender->requests(); }
};

// A valid order for the cases to alter one field at a time. It carries GTC and a price although it
// is a market order, so the expected bodies also show that a market order goes out as IOC and
// without a price.
OrderRequest market_buy(double qty = 0.01) {
  OrderRequest o;
  o.currency_pair = CurrencyPair("BTC", "USDT");
  o.side = OrderSide::Buy;
  o.order_type = Kind::Market;
  o.time_in_force = TimeInForce::GTC;
  o.quantity = qty;
  o.price = 27000.5;
  return o;
}

std::string placed_body(const OrderRequest& order) {
  Copy c;
  c.reply(kCreated);
  auto r = run(c.client.place_order(order));
  EXPECT_TRUE(r) << r.error().to_string();
  const auto reqs = c.requests();
  return reqs.size() == 1 && reqs[0].body ? *reqs[0].body : std::string("<none>");
}

TEST(BybitCopyTradePlacement, MarketBuyExactRequest) {
  Copy c;
  c.reply(kCreated);
  auto order = market_buy();
  // Referer is an extra parameter that must leave as an HTTP header; the exact body below proves
  // that it does not also end up in the JSON.
  order.extra_params = ParamMap{{"Referer", "broker-7"}};
  auto r = run(c.client.place_order(order));
  ASSERT_TRUE(r) << r.error().to_string();
  // The client itself reports BybitCopyTrade, but the orders it returns are labelled BybitLinear.
  EXPECT_EQ(r->exchange, Exchange::BybitLinear);
  const auto reqs = c.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, HTTPMethod::POST);
  EXPECT_EQ(reqs[0].url, url("/v5/order/create"));
  // The comparison is on text, so key order matters: the keys are alphabetical. The quantity and
  // positionIdx are sent as strings.
  EXPECT_EQ(*reqs[0].body,
            R"({"category":"linear","orderType":"Market","positionIdx":"0","qty":"0.01","side":"Buy",)"
            R"("symbol":"BTCUSDT","timeInForce":"IOC"})");
  EXPECT_EQ(header(reqs[0], "Referer"), "broker-7");
  EXPECT_EQ(header(reqs[0], "X-BAPI-RECV-WINDOW"), "15000");
}

TEST(BybitCopyTradePlacement, BodiesByOrderKind) {
  // Quantities are cut down to the step, not rounded to the nearest: 0.0159 with a step of 0.001
  // gives 0.015, where rounding would give 0.016 and buy more than was asked.
  auto cut = market_buy(0.0159);
  auto post_only = market_buy();
  post_only.order_type = Kind::Limit;
  post_only.post_only = true;
  // Set against post_only to show which one wins: the body carries PostOnly and no trace of FOK.
  post_only.time_in_force = TimeInForce::FOK;
  post_only.client_order_id = ClientOrderId("c-1");
  auto stop = market_buy();
  stop.side = OrderSide::Sell;
  // A stop limit goes out as a plain Limit order plus a trigger. Direction::Down becomes
  // triggerDirection 2, and 26000.0 is written without its decimals. post_only has no effect on
  // this kind, so GTC stays.
  stop.order_type = OrderType::stop_limit(Direction::Down, 26000.0);
  stop.post_only = true;
  auto hedge_close = market_buy();
  hedge_close.side = OrderSide::Sell;
  // In hedge mode the side alone does not name the position. A reduce-only sell closes a long, so
  // it goes to positionIdx 1, where the one-way orders above use 0.
  hedge_close.hedge_mode = true;
  hedge_close.reduce_only = true;
  // Each extra keeps its own wire type: "+2" is parsed and sent as the number 2, closeOnTrigger
  // stays a string, and mmp becomes a JSON boolean.
  hedge_close.extra_params = ParamMap{{"triggerDirection", "+2"}, {"closeOnTrigger", "true"}, {"mmp", "true"}};

  const std::pair<OrderRequest, std::string> cases[] = {
      {cut, R"({"category":"linear","orderType":"Market","positionIdx":"0","qty":"0.015","side":"Buy",)"
            R"("symbol":"BTCUSDT","timeInForce":"IOC"})"},
      {post_only, R"({"category":"linear","orderLinkId":"c-1","orderType":"Limit","positionIdx":"0","price":"27000.5",)"
                  R"("qty":"0.01","side":"Buy","symbol":"BTCUSDT","timeInForce":"PostOnly"})"},
      {stop, R"({"category":"linear","orderType":"Limit","positionIdx":"0","price":"27000.5","qty":"0.01",)"
             R"("side":"Sell","symbol":"BTCUSDT","timeInForce":"GTC","triggerDirection":2,"triggerPrice":"26000"})"},
      // A reduce-only order says so: positionIdx alone would let it open a
      // position in one-way mode.
      {hedge_close, R"({"category":"linear","closeOnTrigger":"true","mmp":true,"orderType":"Market","positionIdx":"1",)"
                    R"("qty":"0.01","reduceOnly":true,"side":"Sell","symbol":"BTCUSDT","timeInForce":"IOC",)"
                    R"("triggerDirection":2})"},
  };
  for (const auto& [order, body] : cases) EXPECT_EQ(placed_body(order), body);
}

TEST(BybitCopyTradePlacement, LocalRefusalsSendNothing) {
  auto take_profit = market_buy();
  // The pair is wrong as well as the order type. The expected message names the type, which pins
  // the order of the checks: type first, then symbol lookup.
  take_profit.currency_pair = CurrencyPair("NOPE", "USDT");
  take_profit.order_type = Kind::TakeProfit;
  auto unknown = market_buy();
  unknown.currency_pair = CurrencyPair("ETH", "USDT");
  auto bad_trigger = market_buy();
  bad_trigger.extra_params = ParamMap{{"triggerDirection", "3"}};
  auto bad_close = market_buy();
  // The match is case-sensitive: "true" is accepted in the test above, "TRUE" is refused.
  bad_close.extra_params = ParamMap{{"closeOnTrigger", "TRUE"}};

  const std::pair<OrderRequest, std::string> cases[] = {
      {take_profit, "Invalid order type: TakeProfit"},
      {unknown, "This currency pair is invalid: "},
      {market_buy(0.0009), "The quantity is invalid: 0.0009, quantity must be within: 0.001, and: 100.0"},
      {market_buy(100.5), "The quantity is invalid: "},
      {bad_trigger, "Unable to parse triggerDirection value: 3, error: \"value must be 1 or 2\""},
      {bad_close, "Unable to parse closeOnTrigger value: \"TRUE\""},
  };
  // Each case gets a fresh Copy, so an empty request list speaks for that case alone.
  // rfind(message, 0) == 0 is a prefix test, which allows the table to leave out the tail of
  // longer messages.
  for (const auto& [order, message] : cases) {
    Copy c;
    const std::string text = error_text(run(c.client.place_order(order)));
    EXPECT_EQ(text.rfind(message, 0), 0u) << text;
    EXPECT_TRUE(c.requests().empty()) << message;
  }
  // Both bounds are allowed.
  EXPECT_NE(placed_body(market_buy(100.0)).find(R"("qty":"100")"), std::string::npos);
  // The range check sees the quantity as given: 0.0009 is refused with that figure in the message,
  // not cut to 0 first. One full step, 0.001, must come through the cut unchanged.
  EXPECT_NE(placed_body(market_buy(0.001)).find(R"("qty":"0.001")"), std::string::npos);
}

// One open order entry of the shared fixture under another id.
std::string order_entry(const std::string& id) {
  // Takes a whole entry from the fixture and replaces only its id, so each generated order stays
  // readable by the client while rows can be told apart by orderId.
  auto reply = boost::json::parse(futures::testing::load_reply("open_orders_reply.json"));
  auto entry = reply.at("result").at("list").at(0).as_object();
  entry["orderId"] = id;
  return boost::json::serialize(entry);
}

// Builds a page with ids counting up from first: orders_page(20, 20, "p3") holds o20 to o39 and
// names p3 as the next cursor.
std::string orders_page(std::size_t first, std::size_t count, const std::string& cursor) {
  std::string list;
  for (std::size_t i = 0; i < count; ++i) list += (i ? "," : "") + order_entry("o" + std::to_string(first + i));
  return ok(R"({"category":"linear","nextPageCursor":")" + cursor + R"(","list":[)" + list + "]}");
}

// Paging stops on a short page, not on a missing cursor. Two pages of 20 are followed, then the
// page of 5 ends the walk although it still offers p4, giving 20 + 20 + 5 = 45 orders in three
// requests.
TEST(BybitCopyTradeQueries, OpenOrdersFollowFullPages) {
  Copy c;
  c.reply(orders_page(0, 20, "p2"));
  c.reply(orders_page(20, 20, "p3"));
  c.reply(orders_page(40, 5, "p4"));
  auto r = run(c.client.get_open_orders(std::nullopt, ParamMap{{"foo", "bar"}}));
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 45u);
  // Pages are joined in the order they arrived, so index 44 is the last row of the third page.
  EXPECT_EQ((*r)[44].exchange_order_id.str(), "o44");
  EXPECT_EQ((*r)[0].exchange, Exchange::BybitLinear);
  const auto reqs = c.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The first request has no cursor, and each later one carries the cursor from the page before
  // it. The unknown parameter foo reaches none of the URLs.
  EXPECT_EQ(reqs[0].url, url("/v5/order/realtime?category=linear"));
  EXPECT_EQ(reqs[1].url, url("/v5/order/realtime?category=linear&cursor=p2"));
  EXPECT_EQ(reqs[2].url, url("/v5/order/realtime?category=linear&cursor=p3"));

  // A limit is checked before the first page is asked for: 100 parses but lies outside 1 to 50,
  // while "abc" fails at parsing and gets a different message.
  for (const auto& [limit, message] : std::vector<std::pair<std::string, std::string>>{
           {"100", "Invalid limit request params input, must within 1 to 50!"},
           {"abc", "Unable to parse limit value: \"abc\""}}) {
    Copy bad;
    const std::string text = error_text(run(bad.client.get_open_orders(std::nullopt, ParamMap{{"limit", limit}})));
    EXPECT_EQ(text.rfind(message, 0), 0u) << text;
    EXPECT_TRUE(bad.requests().empty());
  }
}

TEST(BybitCopyTradeQueries, CancelBalanceAndPositions) {
  Copy c;
  c.reply(ok(R"({"orderId":"","orderLinkId":"c-9"})"));
  CancelOrderRequest cancel;
  cancel.currency_pair = CurrencyPair("BTC", "USDT");
  // Cancelling by client id sends orderLinkId and no orderId. The reply's empty orderId must not
  // make the call fail.
  cancel.order_id = OrderId(ClientOrderId("c-9"));
  auto cancelled = run(c.client.cancel_order(cancel));
  ASSERT_TRUE(cancelled) << cancelled.error().to_string();
  EXPECT_EQ(cancelled->exchange, Exchange::BybitLinear);
  EXPECT_EQ(*c.requests().at(0).body, R"({"category":"linear","orderLinkId":"c-9","symbol":"BTCUSDT"})");

  c.reply(futures::testing::load_reply("wallet_balance.json"));
  // account_type is renamed to accountType in the query, and the coins are joined with a comma
  // into one parameter.
  auto balances = run(c.client.get_account_balance(std::vector<std::string>{"BTC", "USDT"},
                                                   ParamMap{{"account_type", "UNIFIED"}}));
  ASSERT_TRUE(balances) << balances.error().to_string();
  // Indexes run over all calls made on this Copy: 0 is the cancel, 1 the balance, 2 the positions.
  // A call inserted between them shifts the later ones.
  EXPECT_EQ(c.requests().at(1).url, url("/v5/account/wallet-balance?accountType=UNIFIED&coin=BTC,USDT"));
  // Balances keep the BybitCopyTrade label, unlike the orders and the cancel result, which say
  // BybitLinear.
  for (const auto& b : *balances) EXPECT_EQ(b.exchange, Exchange::BybitCopyTrade);

  c.reply(ok(R"({"category":"linear","nextPageCursor":"","list":[]})"));
  // The 1 to 50 limit check of the open orders query does not apply here: 500 is passed on as
  // given, and foo is dropped.
  auto positions = run(c.client.get_open_positions(std::nullopt, ParamMap{{"limit", "500"}, {"foo", "x"}}));
  ASSERT_TRUE(positions) << positions.error().to_string();
  EXPECT_EQ(c.requests().at(2).url, url("/v5/position/list?category=linear&limit=500"));

  // No reply is queued for this client. The refusals below share it, so the one check at the end
  // covers them together.
  Copy refused;
  CancelOrderRequest no_pair;
  no_pair.order_id = OrderId(ExchangeOrderId("1"));
  EXPECT_EQ(error_text(run(refused.client.cancel_order(no_pair))), "Symbol is required!");
  EXPECT_EQ(error_text(run(refused.client.get_account_balance(std::nullopt, ParamMap{{"account_type", "unified"}}))),
            "Invalid account type, only UNIFIED or CONTRACT are valid!");
  EXPECT_EQ(error_text(run(refused.client.get_account_balance(std::nullopt, std::nullopt))), "Account type is required!");
  EXPECT_EQ(error_text(run(refused.client.get_symbol_info(CurrencyPair("ETH", "USDT"), std::nullopt))),
            "Unable to find symbol info for ETHUSDT");
  EXPECT_TRUE(refused.requests().empty());
}

TEST(BybitCopyTradeRefusals, UnofferedOperationsAnswerAtOnce) {
  using lx_core::domain::exchanges::UnifiedRestAdapter;
  Copy parts;
  // The adapter owns a second client built on the same sender as parts.client, so parts.requests()
  // would show anything the adapter sent.
  UnifiedRestAdapter<rest::Client> c(parts.make());
  const CurrencyPair pair("BTC", "USDT");
  // Generic because the calls return different result types. A success becomes "<ok>", so an
  // operation that starts to work shows up as a plain mismatch.
  const auto text = [](const auto& r) { return r.has_value() ? std::string("<ok>") : r.error().to_string(); };
  const std::string api = "An error occurred while calling the exchange's rest API: ";
  EXPECT_EQ(text(run(c.unified_replace_order({}))), api + "BybitCopyTrade does not support replace_order");
  EXPECT_EQ(text(run(c.unified_cancel_all_orders({}))), api + "not implemented");
  EXPECT_EQ(text(run(c.unified_order_book_snapshot(pair, std::nullopt))),
            api + "BybitCopyTrade does not support get_order_book_snapshot");
  EXPECT_EQ(text(run(c.unified_funding_rate(pair))), api + "BybitCopyTrade has yet to implement get_funding_rate");
  EXPECT_EQ(text(run(c.unified_get_current_hedge_mode(std::nullopt))),
            api + "BybitCopyTrade has yet to implement get_current_hedge_mode");
  EXPECT_EQ(text(run(c.unified_batch_create_order({}))), api + "BybitCopyTrade has yet to implement place_batch_order");
  EXPECT_EQ(text(run(c.unified_batch_cancel_order({}))), api + "BybitCopyTrade has yet to implement cancel_batch_order");
  EXPECT_EQ(text(run(c.unified_batch_replace_order({}))),
            api + "BybitCopyTrade has yet to implement replace_batch_order");
  EXPECT_EQ(text(run(c.unified_get_spot_margin_info({}))),
            api + "BybitCopyTrade has yet to implement get_spot_margin_info");
  EXPECT_EQ(text(run(c.unified_get_order(pair, "c"))), api + "not yet implemented");
  EXPECT_TRUE(parts.requests().empty());
}

TEST(BybitCopyTradeConstruction, FetchesTheCopyListOnceThenReadsTheCache) {
  using testing_support::FakeHttpServer;
  using testing_support::Reply;
  FakeHttpServer server;
  // create() takes its base URL from this variable, so the guard must be in place before the first
  // call.
  test::EnvGuard env("ORVANE_BYBIT_REST_URL", server.base_url());
  auto cache = lx_core::cache::make_in_memory_cache(16);
  server.push(Reply::respond(200, futures::testing::load_reply("copytrading_symbols.json")));
  lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config;
  config.api_key = "k";
  config.api_secret = "s";
  config.cache = cache;
  // Both create() calls use the same config and therefore the same cache; the first one fills it
  // from the server.
  auto first = lx_core::runtime::block_on(rest::Client::create(config));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->client_id(), "bybit-v3");
  EXPECT_EQ(first->exchange(), Exchange::BybitCopyTrade);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/contract/v3/public/copytrading/symbol/list");
  EXPECT_EQ(first->symbol_info().size(), 2u);
  EXPECT_EQ(first->unified_symbol_info().at("ETHUSDT").exchange, Exchange::BybitLinear);

  auto again = lx_core::runtime::block_on(rest::Client::create(config));
  ASSERT_TRUE(again) << again.error().to_string();
  // Still one request in total: the second client got its list from the cache, and the next check
  // shows it holds the same symbols.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(again->symbol_info(), first->symbol_info());

  // A list that does not read fails the construction with the parse text; a
  // record that does not read is skipped.
  FakeHttpServer bad;
  // From here on create() talks to the second server, while the first guard is still in scope.
  test::EnvGuard bad_env("ORVANE_BYBIT_REST_URL", bad.base_url());
  bad.push(Reply::respond(200, ok(R"({"list":{"symbol":"X"}})")));
  // A new cache is essential: the old one holds a good list, which would answer before the bad
  // server was asked.
  config.cache = lx_core::cache::make_in_memory_cache(4);
  const std::string text = error_text(lx_core::runtime::block_on(rest::Client::create(config)));
  EXPECT_NE(text.find("Unable to parse symbol info: "), std::string::npos) << text;
  EXPECT_NE(text.find("invalid type: map, expected a sequence"), std::string::npos) << text;
  // The list is now a proper array, but its one record has only a symbol. Skipping it leaves an
  // empty table and a client that still constructs.
  bad.push(Reply::respond(200, ok(R"({"list":[{"symbol":"X"}]})")));
  config.cache = lx_core::cache::make_in_memory_cache(4);
  auto none = lx_core::runtime::block_on(rest::Client::create(config));
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_TRUE(none->symbol_info().empty());
}

}  // namespace
}  // namespace lx_exchanges::bybit::copy_trade
