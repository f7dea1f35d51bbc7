// The Paradigm records and client against scripted replies: strategy pages
// (aliases, duplicates, cache round trip), symbol information, every
// operation's exact request (method, path, query, body), the unified results
// and their `orig` forms, paging, refusals with nothing sent, and the
// operations the market does not offer.

#include <gtest/gtest.h>

#include <limits>

#include "lx_core/domain/exchanges/rest_caller.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_exchanges/paradigm/future_spread_dashboard/rest/client.hpp"
#include "lx_exchanges/testing/fixtures.hpp"
#include "testing/log_capture.hpp"
#include "testing/scripted_sender.hpp"

namespace lx_exchanges::paradigm::future_spread_dashboard::rest::client {
namespace {

using lx_core::client::rest::ExchangeClientOptions;
using lx_core::client::rest::HTTPMethod;
using lx_core::domain::exchanges::make_unified_client;
using lx_core::domain::exchanges::entities::ClientOrderId;
using lx_core::domain::exchanges::entities::ExchangeOrderId;
using lx_core::domain::exchanges::entities::LevelAction;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::ParamMap;
using lx_core::domain::exchanges::entities::TimeInForce;
using lx_exchanges::test::edit;
using lx_exchanges::test::error_text;
using lx_exchanges::test::run;
using testing_support::ScriptedReply;
using testing_support::ScriptedSender;

std::string fixture(const std::string& name) { return test::load_fixture("paradigm", name); }

// The signed text begins with the timestamp, so a constant clock is what lets these tests compare
// signatures byte for byte. Another value here would invalidate the expected signatures below.
std::uint64_t fixed_clock() { return 1717200000000; }
// Clients are given the bare host and the expected URLs add the scheme, so this text and the host
// in Harness must change together.
constexpr const char* kBase = "https://api.fs.prod.paradigm.trade";

// Shares ownership of the sender with the caller, which is how a test can still queue replies and
// read the recorded requests after the client has taken its transport.
Transport transport(std::shared_ptr<ScriptedSender> s) {
  ExchangeClientOptions options;
  options.retry_pause = std::chrono::milliseconds(1);
  // One attempt per call keeps scripted replies and recorded requests in step: a failed call must
  // not be repeated and use up the reply meant for the next one.
  options.max_attempts = 1;
  return Transport(
      lx_core::domain::exchanges::common::ExchangeErrorHandler<ErrorHandlerParadigm>(
          "test", false, Exchange::ParadigmFutureSpreadDashboard),
      HeaderBuilderParadigm::create("pk-1", "c2VjcmV0LWtleQ==", headers_builder::kDefaultRecvWindow, &fixed_clock)
          .value(),
      std::move(s), options);
}

// Builds the strategy list handed to the clients at construction, with the first page's records
// ahead of the second's. A fixture that does not parse stops the test here, at value().
models::Strategies both_pages() {
  auto first = models::Strategies::parse(fixture("strategies_page1.json")).value();
  auto second = models::Strategies::parse(fixture("strategies_page2.json")).value();
  // Only the records are carried over; the second page's own skipped count is not added to the
  // first's.
  for (auto& r : second.results) first.results.push_back(r);
  // The first page still names "cursor-2" as its next page, which is no longer true once the pages
  // are joined.
  first.next.reset();
  return first;
}

struct Harness {
  // Must stay declared before client: members are initialised in declaration order, and client's
  // initialiser passes sender on.
  std::shared_ptr<ScriptedSender> sender = std::make_shared<ScriptedSender>();
  Client client{transport(sender), "api.fs.prod.paradigm.trade", "paradigm-future_spread_dashboard", both_pages()};
  // Queues one reply. Replies are handed out in the order pushed, so a call that sends two
  // requests needs two of them queued before it runs.
  void reply(const std::string& body, std::uint16_t status = 200) { sender->push(ScriptedReply::respond(status, body)); }
};

// ---------------------------------------------------------------- records

TEST(ParadigmRecords, StrategyPagesReadBothKeyFormsAndRoundTripThroughTheCacheText) {
  auto page = models::Strategies::parse(fixture("strategies_page1.json"));
  ASSERT_TRUE(page) << page.error().debug();
  EXPECT_FALSE(page->prev);
  EXPECT_EQ(page->next, "cursor-2");
  ASSERT_EQ(page->results.size(), 2u);
  const auto& btc = page->results[0];
  // The page writes this strategy's tick size as the JSON number 0.5 and its sizes as quoted text,
  // and both end up as doubles. A leg's tick size is different: it stays text, as checked below.
  EXPECT_EQ(btc.min_tick_size, 0.5);
  EXPECT_EQ(btc.min_block_size_decimal, 25.0);
  ASSERT_EQ(btc.legs.size(), 2u);
  // A leg's expiry has to be a signed field, since -1 is a value the page really carries. A
  // strategy's creation time is not so lenient, as the refusals in the next test show.
  EXPECT_EQ(btc.legs[0].expires_at, -1);
  EXPECT_EQ(btc.legs[0].min_tick_size, "0.5");
  const auto& eth = page->results[1];  // all snake-case keys
  EXPECT_EQ(eth.base_currency, "ETH");
  EXPECT_EQ(eth.min_block_size_decimal, 1000.0);
  EXPECT_EQ(eth.legs[0].contract_size, 1u);

  const std::string text = page->to_cache_text();
  // rfind with position 0 is a prefix test. It pins the key order of the cache text and that an
  // absent prev is written as null, not left out.
  EXPECT_EQ(text.rfind(R"({"prev":null,"next":"cursor-2","results":[{"id":"sf_btc_1","venue":"DBT",)", 0), 0u);
  // The tick size came in as the number 0.5 and goes out quoted, so the reader has to accept both
  // forms for the cache to be readable again.
  EXPECT_NE(text.find(R"("minTickSize":"0.5","minOrderSizeDecimal":"0.01","minBlockSizeDecimal":"25",)"),
            std::string::npos);
  // This value was read from a snake-case key. Writing uses the camel-case name whatever form was
  // read, so the snake-case spelling must not appear anywhere in the text.
  EXPECT_NE(text.find(R"("minBlockSizeDecimal":"1000")"), std::string::npos);
  EXPECT_EQ(text.find("base_currency"), std::string::npos);
  // The fixture's legs carry this key, but the cache text leaves it out.
  EXPECT_EQ(text.find("tickSizeSchedule"), std::string::npos);
  auto back = models::Strategies::parse(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back.value(), page.value());
  // The second page makes the same trip because its content differs: it holds the strategy without
  // legs, which page one does not have.
  auto infinite = models::Strategies::parse(fixture("strategies_page2.json"));
  ASSERT_TRUE(infinite);
  EXPECT_EQ(models::Strategies::parse(infinite->to_cache_text()).value(), infinite.value());
}

TEST(ParadigmRecords, StrategyAndLegRefusals) {
  const std::string page = fixture("strategies_page1.json");
  // Rows hold the text to find, its replacement and the fault the warning must name. Two spellings
  // of one key in the same object count as a duplicate, reported under the camel-case name. The
  // forms are not interchangeable: a strategy's tick size may be the number 0.5, a leg's must be
  // quoted, and contractSize must not be.
  const test::EditCase cases[] = {
      {R"("minTickSize": 0.5,)", R"("minTickSize": 0.5, "min_tick_size": "1",)", "duplicate field `minTickSize`"},
      {R"("createdAt": 1700000000000,)", R"("createdAt": "1700000000000",)", "invalid type"},
      {R"("contractSize": 10, "productCode": "BF",
          "tickSizeSchedule")", R"("contractSize": "10", "productCode": "BF",
          "tickSizeSchedule")", "invalid type"},
      {R"("instrumentId": "101", )", "", "missing field `instrumentId`"},
      {R"("minTickSize": "0.5", "minOrderSizeDecimal": "10",
          "minBlockSizeDecimal": "200000", "marginType": "INVERSE", "state": "ACTIVE", "expiresAt": -1,)",
       R"("minTickSize": 0.5, "minOrderSizeDecimal": "10",
          "minBlockSizeDecimal": "200000", "marginType": "INVERSE", "state": "ACTIVE", "expiresAt": -1,)",
       "invalid type"},
      {R"("minOrderSizeDecimal": "0.01",)", R"("minOrderSizeDecimal": "abc",)", "error while parsing a float"},
      {R"("created_at": 1600000000000,)", R"("created_at": -1,)", "invalid"},
  };
  // A strategy that does not read (its own fields or a leg's) is skipped
  // with a warning naming the reader's error; the page keeps the others.
  const std::size_t all = models::Strategies::parse(page).value().results.size();
  for (const auto& c : cases) {
    // A fresh capture per case, so that the single expected record belongs to this case and not to
    // an earlier one.
    testing_support::LogCapture cap(lx_core::log::Level::Warn);
    auto r = models::Strategies::parse(edit(page, c.from, c.to));
    ASSERT_TRUE(r) << c.to << " -> " << r.error().debug();
    EXPECT_EQ(r->results.size(), all - 1) << c.to;
    EXPECT_EQ(r->results.skipped, 1u) << c.to;
    const auto records = cap.records();
    ASSERT_EQ(records.size(), 1u) << c.to;
    EXPECT_NE(records[0].message.find(c.message), std::string::npos) << c.to << " -> " << records[0].message;
  }
  // Skipping applies to single records only. A page without its results list fails as a whole,
  // while prev and next may be missing and are then written as null.
  auto no_results = models::Strategies::parse(R"({"prev":"a"})");
  ASSERT_FALSE(no_results);
  EXPECT_NE(no_results.error().debug().find("missing field `results`"), std::string::npos);
  auto empty = models::Strategies::parse(R"({"results":[]})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->to_cache_text(), R"({"prev":null,"next":null,"results":[]})");
}

TEST(ParadigmRecords, OrderRecordsReadStringNumbersTypeAliasAndOptionalLabel) {
  auto created = lx_core::serde::from_str<models::CreateOrderResult>(fixture("create_order.json"));
  ASSERT_TRUE(created) << created.error().debug();
  // The reply carries the price as the quoted text "101.5"; the record holds it as a double.
  EXPECT_EQ(created->price, 101.5);
  EXPECT_EQ(created->order_type, OrderType(OrderType::Kind::Limit));
  EXPECT_FALSE(created->label);
  // Here message is not an expected error but the replacement given to edit(), and text is what it
  // replaces. The rows cover an unquoted price, the order type under both of its names, and an
  // empty price.
  const struct {
    const char* text;
    const char* message;
  } refused[] = {
      {R"("price":"101.5")", R"("price":101.5)"},
      {R"("type":"LIMIT")", R"("type":"LIMIT","order_type":"LIMIT")"},
      {R"("price":"101.5")", R"("price":"")"},
  };
  for (const auto& r : refused) {
    auto read = lx_core::serde::from_str<models::CreateOrderResult>(edit(fixture("create_order.json"), r.text, r.message));
    EXPECT_FALSE(read) << r.message;
  }
  // The two names for the order type collide even though their values differ, and the error uses
  // the name order_type whichever key came second.
  auto dup = lx_core::serde::from_str<models::ReplaceOrderResult>(
      edit(fixture("replace_order.json"), R"("order_type":"LIMIT_PEGGED")", R"("order_type":"X","type":"Y")"));
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().debug().find("duplicate field `order_type`"), std::string::npos);
  auto replaced = lx_core::serde::from_str<models::ReplaceOrderResult>(fixture("replace_order.json"));
  ASSERT_TRUE(replaced) << replaced.error().debug();
  EXPECT_EQ(replaced->state, "REPLACING");

  // A level is a positional array with the price last: the expected price is 2, not 1.5. The same
  // data as a keyed object is refused below.
  auto level = lx_core::serde::from_str<models::Level>(R"(["Remove","1.5","2"])");
  ASSERT_TRUE(level);
  EXPECT_EQ(level->action, LevelAction::Remove);
  EXPECT_EQ(level->price, 2.0);
  EXPECT_FALSE(lx_core::serde::from_str<models::Level>(R"({"action":"add","price":"1","amount_decimal":"1"})"));
  // An order of a listing page that does not read is skipped with a warning
  // naming the reader's error.
  testing_support::LogCapture cap(lx_core::log::Level::Warn);
  // An empty events list is fine but a missing one is not: removing the key costs the page that
  // one order, and the read itself still succeeds.
  auto no_events = lx_core::serde::from_str<models::GetOrderResult>(
      edit(fixture("open_orders_page2.json"), R"(,"events":[])", ""));
  ASSERT_TRUE(no_events) << no_events.error().debug();
  EXPECT_EQ(no_events->results.skipped, 1u);
  const auto records = cap.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].message.find("missing field `events`"), std::string::npos) << records[0].message;
}

// ---------------------------------------------------------------- symbols and refusals

TEST(ParadigmClient, SymbolInfoFromTheFirstLegSkippingStrategiesWithoutLegs) {
  Harness h;
  testing_support::LogCapture logs(lx_core::log::Level::Warn);
  // Neither the pair nor the parameters narrow the answer: X/Y matches no strategy, yet both
  // usable ones come back. The data comes from the strategies given at construction, hence no
  // request at the end.
  auto symbols = run(h.client.get_symbol_info(CurrencyPair("X", "Y"), ParamMap{{"a", "b"}}));
  ASSERT_TRUE(symbols) << symbols.error().to_string();
  ASSERT_EQ(symbols->size(), 2u);
  // The map is keyed by strategy name, the same text an order passes as strategy_name, and not by
  // currency pair.
  const auto& btc = symbols->at("BTC-PERPETUAL/BTC-27DEC24");
  EXPECT_EQ(btc.symbol, CurrencyPair("BTC", "USD"));
  // Precisions are counts of decimal places: a tick of 0.5 has one, and the strategy's smallest
  // order size of 0.01 has two. The ETH tick of 0.05 likewise gives a price precision of 2.
  EXPECT_EQ(btc.price_precision, 1);
  EXPECT_EQ(btc.quantity_precision, 2);
  // The minimum quantity is the strategy's block size of 25, not its smallest order size of 0.01.
  EXPECT_EQ(btc.min_qty, 25.0);
  EXPECT_EQ(btc.min_amount, 1.0);
  // With no upper limit to report, the largest double stands for "unbounded", so a comparison
  // against the maximum still works.
  EXPECT_EQ(btc.max_qty, std::numeric_limits<double>::max());
  EXPECT_EQ(btc.max_amount, std::numeric_limits<double>::max());
  EXPECT_EQ(btc.exchange, Exchange::ParadigmFutureSpreadDashboard);
  const auto& eth = symbols->at("ETH-PERPETUAL/ETH-27DEC24");
  EXPECT_EQ(eth.price_precision, 2);
  EXPECT_EQ(eth.quantity_precision, 3);
  EXPECT_EQ(eth.tick_size, 0.05);
  // Of the three strategies given, the one without legs yields no entry and exactly one warning
  // that names it.
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_NE(logs.records()[0].message.find("NO-LEGS"), std::string::npos);
  EXPECT_EQ(h.sender->request_count(), 0u);
}

TEST(ParadigmClient, OperationsNotOfferedAndInputsRefusedSendNothing) {
  Harness h;
  // This second client shares the harness's sender, so the request count at the end of the test
  // covers both clients.
  auto unified = make_unified_client<Client>(transport(h.sender), "h", "id", both_pages());
  // Turns success into the text "<ok>", so an operation that unexpectedly works shows up as a
  // readable mismatch and not as access to an absent error.
  const auto unified_text = [](auto r) { return r.has_value() ? std::string("<ok>") : r.error().to_string(); };
  // The unified layer puts this sentence in front of the native error. Calls made directly on
  // h.client below are therefore expected without it.
  const std::string prefix = "An error occurred while calling the exchange's rest API: ";
  const std::string market = "ParadigmFutureSpreadDashboard has yet to implement ";
  // The name at the end of the message is the native operation's and can differ from the unified
  // call: unified_get_order, for example, reports get_order_details.
  EXPECT_EQ(unified_text(run(unified->unified_funding_rate(CurrencyPair("A", "B")))), prefix + market + "get_funding_rate");
  EXPECT_EQ(unified_text(run(unified->unified_get_wallet_balance(std::nullopt, std::nullopt))),
            prefix + market + "get_account_balance");
  EXPECT_EQ(unified_text(run(unified->unified_get_order(CurrencyPair("A", "B"), "c"))),
            prefix + market + "get_order_details");
  EXPECT_EQ(unified_text(run(unified->unified_get_open_positions(std::nullopt, std::nullopt))),
            prefix + market + "get_open_positions");
  EXPECT_EQ(unified_text(run(unified->unified_get_current_hedge_mode(std::nullopt))),
            prefix + market + "get_current_hedge_mode");
  EXPECT_EQ(unified_text(run(unified->unified_batch_create_order({}))), prefix + market + "place_batch_order");
  EXPECT_EQ(unified_text(run(unified->unified_get_spot_margin_info({}))), prefix + market + "get_spot_margin_info");

  OrderRequest order;
  // A given name has to match one of the strategies the client holds. The lookup runs before
  // anything is sent, so an unknown name ends the placement here.
  order.extra_params = ParamMap{{"strategy_name", "nope"}};
  EXPECT_EQ(error_text(run(h.client.place_order(order))), "Unable to find strategy_id for strategy_name: nope");
  CancelOrderRequest by_client;
  by_client.order_id = ClientOrderId("xyz");
  EXPECT_EQ(unified_text(run(unified->unified_cancel_order(by_client))),
            prefix + "Client order id is not allowed! xyz");
  // No order type is set either, yet the id is what gets reported: the kind of id is checked
  // first, and the type only once the id is an exchange id.
  ReplaceOrderRequest replace;
  replace.order_id = ClientOrderId("xyz");
  EXPECT_EQ(error_text(run(h.client.replace_order(replace))), "Client order id is not allowed! xyz");
  replace.order_id = ExchangeOrderId("abc");
  EXPECT_EQ(error_text(run(h.client.replace_order(replace))), "Order type is required!");
  // The id becomes a path segment. A slash, question mark, hash or percent sign would change which
  // address is called, and an empty id would leave a path only a trailing slash away from the one
  // that cancels all orders.
  for (const char* id : {"a/b", "a?b", "a#b", "a%2F", ""}) {
    CancelOrderRequest bad;
    bad.order_id = ExchangeOrderId(id);
    EXPECT_FALSE(run(h.client.cancel_order(bad))) << id;
  }
  // No parameters, an empty map and a map with only strategy_name give the same error: the order
  // book needs the id itself and does not look it up from a name as placement does.
  for (ExtraParams params : {ExtraParams{}, ExtraParams{ParamMap{}}, ExtraParams{ParamMap{{"strategy_name", "a"}}}}) {
    EXPECT_EQ(error_text(run(h.client.get_order_book_snapshot(CurrencyPair("A", "B"), params))),
              "strategy_id is required!");
  }
  // The strategy id is also placed in the path, so one that would climb out of its segment is
  // refused like the order ids above.
  EXPECT_FALSE(run(h.client.get_order_book_snapshot(CurrencyPair("A", "B"), ParamMap{{"strategy_id", "../x"}})));
  EXPECT_EQ(h.sender->request_count(), 0u);
}

// ---------------------------------------------------------------- orders

OrderRequest limit_buy() {
  OrderRequest o;
  // Deliberately a pair that exists nowhere: the strategy name alone selects what is traded, and
  // this text must not show up in the request body.
  o.currency_pair = CurrencyPair("IGNORED", "PAIR");
  o.order_type = OrderType(OrderType::Kind::Limit);
  o.side = OrderSide::Buy;
  o.quantity = 2;
  o.price = 101.5;
  // The client order id and the reduce-only flag are not part of the body. They reappear only in
  // the result, copied from this request.
  o.client_order_id = ClientOrderId("abc");
  o.reduce_only = true;
  // The name is translated to the id "sf_btc_1" for the body. The key "other" is there to show
  // that parameters the client does not know are dropped.
  o.extra_params = ParamMap{{"strategy_name", "BTC-PERPETUAL/BTC-27DEC24"}, {"other", "x"}};
  return o;
}

TEST(ParadigmClient, PlacementBodyKeysInOrderAndTheResultFromTheRequest) {
  Harness h;
  h.reply(fixture("create_order.json"));
  auto unified = make_unified_client<Client>(transport(h.sender), "api.fs.prod.paradigm.trade", "id", both_pages());
  auto placed = run(unified->unified_create_order(limit_buy()));
  ASSERT_TRUE(placed) << placed.error().to_string();
  const auto reqs = h.sender->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, HTTPMethod::POST);
  EXPECT_EQ(reqs[0].url, std::string(kBase) + "/v1/fs/orders");
  ASSERT_NE(reqs[0].body, nullptr);
  // Keys are in alphabetical order and amounts are quoted without padding, 2 as "2". The exact
  // bytes matter because they are what gets signed; a reordered key would change the signature
  // too.
  EXPECT_EQ(*reqs[0].body,
            R"({"amount_decimal":"2","post_only":false,"price":"101.5","side":"BUY","strategy_id":"sf_btc_1",)"
            R"("time_in_force":"GOOD_TILL_CANCELED","type":"LIMIT"})");
  // The signature of exactly these bytes, computed independently.
  EXPECT_EQ(reqs[0].headers[1], (std::pair<std::string, std::string>{"Paradigm-API-Signature",
                                                                     "R7vEMwTbm1AA2NakiAJ/NRTWEYhF4QiMY7kGRMybgXo="}));
  // The two ids have different sources: "42" is the exchange's, while "abc" is the request's own,
  // since the reply carries no label.
  EXPECT_EQ(placed->exchange_order_id.str(), "42");
  EXPECT_EQ(placed->client_order_id.str(), "abc");
  EXPECT_EQ(placed->exchange, Exchange::ParadigmFutureSpreadDashboard);
  const auto& orig = placed->orig.as_object();
  // orig is the parsed reply written out again, not its raw text: the quoted price becomes a
  // number, the missing label an explicit null, "BUY" becomes "Buy" and the time in force its
  // short form.
  EXPECT_EQ(orig.size(), 12u);
  EXPECT_EQ(orig.at("price").as_double(), 101.5);
  // to_number accepts an integer or a floating value, so the check does not depend on which of the
  // two a whole amount is stored as.
  EXPECT_EQ(orig.at("amount_decimal").to_number<double>(), 2.0);
  EXPECT_TRUE(orig.at("label").is_null());
  EXPECT_EQ(orig.at("side").as_string(), "Buy");
  EXPECT_EQ(orig.at("time_in_force").as_string(), "GTC");
  EXPECT_EQ(orig.begin()->key(), "account_name");

  // The native result carries the request's values, not the reply's.
  h.reply(edit(fixture("create_order.json"), R"("side":"BUY")", R"("side":"SELL")"));
  auto native = run(h.client.place_order(limit_buy()));
  ASSERT_TRUE(native);
  EXPECT_EQ(native->side, OrderSide::Buy);
  EXPECT_EQ(native->price, 101.5);
  EXPECT_EQ(native->reduce_only, true);
  // The symbol is the exception to copying from the request: it stays empty although a pair was
  // given.
  EXPECT_FALSE(native->symbol);
}

TEST(ParadigmClient, PlacementBodyByOrderKind) {
  struct Case {
    OrderType type;
    TimeInForce tif;
    bool post_only;
    ExtraParams extra;
    const char* body;
  };
  // None of these orders names a strategy, so strategy_id is left out and the order is still sent.
  // PostOnly travels as GOOD_TILL_CANCELED with the separate flag set, IOC is spelled out while
  // FOK is not, a market order still carries its price, and the stop order's trigger of 5 does not
  // appear.
  const Case cases[] = {
      {OrderType(OrderType::Kind::Market), TimeInForce::PostOnly, true, ParamMap{{"account_name", "acc-1"}},
       R"({"account_name":"acc-1","amount_decimal":"0.25","post_only":true,"price":"100","side":"SELL",)"
       R"("time_in_force":"GOOD_TILL_CANCELED","type":"MARKET"})"},
      {OrderType::stop_market(lx_core::domain::exchanges::entities::Direction::Up, 5), TimeInForce::IOC, false,
       std::nullopt,
       R"({"amount_decimal":"0.25","post_only":false,"price":"100","side":"SELL",)"
       R"("time_in_force":"IMMEDIATE_OR_CANCEL","type":"STOPMARKET"})"},
      {OrderType(OrderType::Kind::BinanceStopLimit), TimeInForce::FOK, false, std::nullopt,
       R"({"amount_decimal":"0.25","post_only":false,"price":"100","side":"SELL","time_in_force":"FOK",)"
       R"("type":"STOPLIMIT"})"},
  };
  for (const auto& c : cases) {
    // A new harness per case, so that request 0 is the one this case sent.
    Harness h;
    h.reply(fixture("create_order.json"));
    OrderRequest o;
    o.order_type = c.type;
    o.time_in_force = c.tif;
    o.side = OrderSide::Sell;
    o.quantity = 0.25;
    o.price = 100.0;
    o.post_only = c.post_only;
    o.extra_params = c.extra;
    auto placed = run(h.client.place_order(o));
    ASSERT_TRUE(placed) << placed.error().to_string();
    EXPECT_EQ(*h.sender->requests()[0].body, c.body);
    EXPECT_EQ(placed->client_order_id.str(), "");
  }
}

TEST(ParadigmClient, UnreadablePlacementReplyIsAParsingError) {
  Harness h;
  // Placement reads the body as an order whatever the status, so this 400 surfaces as a parsing
  // error. Cancellation, tested next, goes by the status instead.
  h.reply(R"({"code":400,"message":"bad"})", 400);
  auto placed = run(h.client.place_order(limit_buy()));
  EXPECT_EQ(error_text(placed).rfind("Type: ParsingError Message: Unable to parse order: ", 0), 0u)
      << error_text(placed);
}

TEST(ParadigmClient, CancellationsAreDeletesThatReadOnlyTheStatus) {
  Harness h;
  auto unified = make_unified_client<Client>(transport(h.sender), "api.fs.prod.paradigm.trade", "id", both_pages());
  // An empty body is enough for success, and so is "not json" further down, because a 2xx status
  // settles the matter.
  h.reply("", 204);
  CancelOrderRequest cancel;
  cancel.order_id = ExchangeOrderId("42");
  cancel.currency_pair = CurrencyPair("A", "B");
  auto cancelled = run(unified->unified_cancel_order(cancel));
  ASSERT_TRUE(cancelled) << cancelled.error().to_string();
  EXPECT_EQ(cancelled->exchange_order_id.str(), "42");
  EXPECT_EQ(cancelled->client_order_id.str(), "");
  // Since the reply is not read, this object is built from the request's id, with an empty string
  // for the client id that was not given.
  EXPECT_EQ(lx_core::serde::to_json(cancelled->orig), R"({"orderId":"42","orderLinkId":""})");
  h.reply("not json", 200);
  // The pair and the parameters do not restrict the cancellation: the URL expected below has no
  // query and the request no body, so it covers more than the pair A/B.
  ASSERT_TRUE(run(unified->unified_cancel_all_orders(CancelAllOrdersRequest{CurrencyPair("A", "B"), ParamMap{{"x", "y"}}})));
  const auto reqs = h.sender->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, HTTPMethod::DELETE);
  EXPECT_EQ(reqs[0].url, std::string(kBase) + "/v1/fs/orders/42");
  EXPECT_EQ(reqs[0].body, nullptr);
  EXPECT_EQ(reqs[0].headers[1].second, "9aWMXjYbwhNalnjAKkSj5b45nYBg4/0xmt4NLJD/oxo=");
  EXPECT_EQ(reqs[1].method, HTTPMethod::DELETE);
  EXPECT_EQ(reqs[1].url, std::string(kBase) + "/v1/fs/orders");
  EXPECT_EQ(reqs[1].body, nullptr);

  // Outside 2xx the exchange refused: {Unknown, body, status}.
  h.reply(R"({"message":"not found"})", 404);
  // The whole reply body becomes the message and the HTTP status the code; the body's own
  // "message" field is not picked out.
  EXPECT_EQ(error_text(run(h.client.cancel_order(cancel))),
            "Type: Unknown Message: {\"message\":\"not found\"} (code 404)");
  // A refusal whose body is no JSON is told by its status.
  h.reply("busy", 400);
  EXPECT_EQ(error_text(run(h.client.cancel_all_orders(CancelAllOrdersRequest{}))),
            "Type: Unknown Message: HTTP 400 Bad Request: busy");
}

TEST(ParadigmClient, ReplacementBodyAndResult) {
  Harness h;
  auto unified = make_unified_client<Client>(transport(h.sender), "api.fs.prod.paradigm.trade", "id", both_pages());
  h.reply(fixture("replace_order.json"));
  ReplaceOrderRequest r;
  r.order_id = ExchangeOrderId("abc");
  r.price = 100;
  r.quantity = 2.5;
  r.side = OrderSide::Buy;
  r.order_type = OrderType(OrderType::Kind::TakeProfitMarket);
  r.time_in_force = TimeInForce::IOC;
  // Only account_name reaches the body. The strategy name "s" is unknown to the client, yet
  // replacing neither looks it up nor refuses it, unlike placement.
  r.extra_params = ParamMap{{"account_name", "acc1"}, {"strategy_name", "s"}};
  auto replaced = run(unified->unified_replace_order(r));
  ASSERT_TRUE(replaced) << replaced.error().to_string();
  const auto req = h.sender->requests().at(0);
  EXPECT_EQ(req.method, HTTPMethod::POST);
  EXPECT_EQ(req.url, std::string(kBase) + "/v1/fs/orders/abc/replace");
  // Side and time in force were set on the request but are not sent: a replacement changes amount,
  // price and type only.
  EXPECT_EQ(*req.body, R"({"account_name":"acc1","amount_decimal":"2.5","price":"100","type":"TAKEPROFITMARKET"})");
  EXPECT_EQ(replaced->exchange_order_id.str(), "abc");
  // Here the client id comes from the reply's label, since the request can only name the
  // exchange's id. Once the label is removed below, it is empty.
  EXPECT_EQ(replaced->client_order_id.str(), "my-1");
  // The reply's order type is kept as plain text, so a value such as LIMIT_PEGGED passes through
  // unchanged.
  EXPECT_EQ(replaced->orig.as_object().at("order_type").as_string(), "LIMIT_PEGGED");
  EXPECT_EQ(replaced->orig.as_object().at("state").as_string(), "REPLACING");

  r.order_type = OrderType(OrderType::Kind::BinanceStopLimit);
  r.extra_params.reset();
  h.reply(edit(fixture("replace_order.json"), R"("label":"my-1",)", ""));
  auto native = run(h.client.replace_order(r));
  ASSERT_TRUE(native);
  EXPECT_EQ(*h.sender->requests().at(1).body, R"({"amount_decimal":"2.5","price":"100","type":"STOPLIMIT"})");
  EXPECT_EQ(native->client_order_id.str(), "");
  EXPECT_EQ(native->price, 100.0);
  // The native result leaves the order type unset even though the request named one, while the
  // price is filled in.
  EXPECT_FALSE(native->order_type);
}

TEST(ParadigmClient, OpenOrdersFollowTheCursorAcrossPages) {
  Harness h;
  auto unified = make_unified_client<Client>(transport(h.sender), "api.fs.prod.paradigm.trade", "id", both_pages());
  // Both pages are queued up front, because the single call below fetches them one after the
  // other.
  h.reply(fixture("open_orders_page1.json"));
  h.reply(fixture("open_orders_page2.json"));
  auto orders = run(unified->unified_get_open_orders(CurrencyPair("A", "B"), ParamMap{{"x", "y"}}));
  ASSERT_TRUE(orders) << orders.error().to_string();
  const auto reqs = h.sender->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].url, std::string(kBase) + "/v1/fs/orders");
  // The pair and parameters given to the call appear in neither URL; the only query is the cursor
  // taken from page one. It is part of the signed text, so this request has its own signature.
  EXPECT_EQ(reqs[1].url, std::string(kBase) + "/v1/fs/orders?cursor=abc");
  EXPECT_EQ(reqs[1].headers[1].second, "HuDSl7cnRZjvaZJl+grpejUnYK4uOOrcKT0bqsAwMoo=");
  ASSERT_EQ(orders->size(), 2u);
  EXPECT_EQ((*orders)[0].exchange_order_id.str(), "o-1");
  EXPECT_EQ((*orders)[0].client_order_id.str(), "my-1");
  EXPECT_EQ((*orders)[0].price, 100.5);
  EXPECT_EQ((*orders)[0].quantity, 2.5);
  EXPECT_EQ((*orders)[0].order_type, OrderType(OrderType::Kind::Limit));
  // Reduce-only and symbol stay unset in listed orders, so a caller must not read their absence as
  // false or as a particular pair.
  EXPECT_FALSE((*orders)[0].reduce_only);
  EXPECT_FALSE((*orders)[0].symbol);
  EXPECT_EQ((*orders)[1].client_order_id.str(), "");
  EXPECT_EQ((*orders)[1].side, OrderSide::Sell);
  EXPECT_EQ((*orders)[1].time_in_force, TimeInForce::IOC);
}

TEST(ParadigmClient, OpenOrdersPagingEndsOnEmptyFailsOnRepeatsAndOnBadPages) {
  Harness h;
  // A missing next ends the listing just as null does, so a single reply is enough here.
  h.reply(R"({"results":[]})");
  auto none = run(h.client.get_open_orders(std::nullopt, std::nullopt));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // An empty cursor is still a cursor: the first reply leads to a request ending in "cursor=", and
  // the second names the same cursor again. That repeat is an error, since following it would
  // never end.
  h.reply(R"({"next":"","results":[]})");
  h.reply(R"({"next":"","results":[]})");
  auto repeated = run(h.client.get_open_orders(std::nullopt, std::nullopt));
  EXPECT_NE(error_text(repeated).find("named the page cursor \"\" twice"), std::string::npos) << error_text(repeated);
  EXPECT_EQ(h.sender->requests().back().url, std::string(kBase) + "/v1/fs/orders?cursor=");

  h.reply(fixture("open_orders_page1.json"));
  // A broken later page fails the whole call. The orders already read from page one are not
  // returned as a partial list.
  h.reply(R"({"next":null})");
  auto bad = run(h.client.get_open_orders(std::nullopt, std::nullopt));
  EXPECT_NE(error_text(bad).find("Unable to parse order: "), std::string::npos);
  EXPECT_NE(error_text(bad).find("missing field `results`"), std::string::npos);
}

TEST(ParadigmClient, OrderBookOfTheNamedStrategy) {
  Harness h;
  h.reply(fixture("order_book.json"));
  auto book = run(h.client.get_order_book_snapshot(CurrencyPair("X", "Y"), ParamMap{{"strategy_id", "abc"}}));
  ASSERT_TRUE(book) << book.error().to_string();
  EXPECT_EQ(h.sender->requests()[0].url, std::string(kBase) + "/v1/fs/strategies/abc/order-book");
  // The request's X/Y is not echoed. The result carries a fixed placeholder pair, so a caller must
  // keep track of which strategy it asked for.
  EXPECT_EQ(book->symbol, CurrencyPair("NOT", "REQUIRED"));
  EXPECT_EQ(book->last_update_id, 42u);
  EXPECT_EQ(book->book_kind, lx_core::domain::exchanges::entities::kSpreadDashboardBookKind);
  ASSERT_EQ(book->bids.size(), 2u);
  EXPECT_EQ(book->bids[0].price, 1.5);
  EXPECT_EQ(book->bids[0].quantity, 10.0);
  EXPECT_EQ(book->bids[0].price_action, LevelAction::Add);
  EXPECT_EQ(book->bids[1].price_action, LevelAction::Update);
  ASSERT_EQ(book->asks.size(), 1u);
  EXPECT_EQ(book->asks[0].price_action, LevelAction::Remove);

  // Replacements for one field at a time. The id must be quoted and must not be negative, and
  // seq_id and timestamp are two names for the same field, so having both is refused.
  const std::pair<const char*, const char*> refused[] = {
      {R"("id":"42")", R"("id":42)"},
      {R"("seq_id":7)", R"("seq_id":7,"timestamp":7)"},
      {R"("id":"42")", R"("id":"-1")"},
  };
  for (const auto& [from, to] : refused) {
    h.reply(edit(fixture("order_book.json"), from, to));
    auto bad = run(h.client.get_order_book_snapshot(CurrencyPair("X", "Y"), ParamMap{{"strategy_id", "abc"}}));
    EXPECT_NE(error_text(bad).find("Unable to parse order book: "), std::string::npos) << to;
  }
  // On its own, timestamp is accepted in place of seq_id; only the combination above is a fault.
  h.reply(edit(fixture("order_book.json"), R"("seq_id":7)", R"("timestamp":7)"));
  EXPECT_TRUE(run(h.client.get_order_book_snapshot(CurrencyPair("X", "Y"), ParamMap{{"strategy_id", "abc"}})));
}

TEST(ParadigmClient, TransportFailureComesBackAsTheExchangeMember) {
  Harness h;
  auto unified = make_unified_client<Client>(transport(h.sender), "h", "id", both_pages());
  // No HTTP response at all, in contrast to the refusals above. The unified error still files it
  // under Exchange, so that kind alone does not tell a caller that the exchange answered.
  h.sender->push(ScriptedReply::fail("connection refused"));
  auto r = run(unified->unified_cancel_all_orders(CancelAllOrdersRequest{}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), lx_core::domain::exchanges::UnifiedRestClientError::Kind::Exchange);
}

}  // namespace
}  // namespace lx_exchanges::paradigm::future_spread_dashboard::rest::client
