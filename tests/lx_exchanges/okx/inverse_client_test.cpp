// The OKX inverse swap client over a scripted sender: construction through
// its own cache entry, contract counts in USD, placement bodies and limits,
// and the operations the market does not offer.

#include <type_traits>

#include <boost/json/parse.hpp>

#include "lx_exchanges/okx/inverse/rest/client.hpp"
#include "lx_exchanges/okx/contract_harness.hpp"

namespace lx_exchanges::okx::inverse::rest {
namespace {

using namespace lx_exchanges::okx::contract_test;
using lx_core::domain::exchanges::entities::CancelOrderRequest;

// The fixture lists linear swaps next to the inverse ones, which lets the tests check that the
// linear ones are left out. The base is named with its namespace because this struct has the same
// name.
struct Harness : contract_test::Harness<Client> {
  Harness() : contract_test::Harness<Client>("instruments_swap_inverse.json") {}
};

// The quantity is an amount of USD, not a number of contracts; the client does the conversion.
OrderRequest order(const char* base, double qty, double price, OrderType::Kind kind = OrderType::Kind::Limit,
                   OrderSide side = OrderSide::Buy) {
  return order_in("USD", base, qty, price, kind, side);
}

TEST(OkxInverseClient, ConstructionCachesTheSwapListUnderItsOwnKey) {
  test::EnvGuard env("ORVANE_OKX_REST_URL", std::nullopt);
  auto cache = lx_core::cache::make_in_memory_cache(8);
  // The linear client's list in the same cache is never read as inverse records.
  ASSERT_TRUE(cache->insert("okx-linear_contract-rest_aws.okx.com_symbol_info", "not an inverse list"));

  auto sender = std::make_shared<ScriptedSender>();
  // One reply is queued for two creations, so the second client has to take its list from the
  // cache.
  sender->push(ScriptedReply::respond(200, fixture("instruments_swap_inverse.json")));
  auto first = block_on(Client::create(config(Environment::Mainnet, cache), std::nullopt, sender, &fixed_clock));
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_EQ(sender->request_count(), 1u);
  EXPECT_EQ(sender->requests()[0].url, "https://aws.okx.com/api/v5/public/instruments?instType=SWAP");
  EXPECT_EQ(first->client_id(), "okx-inverse_contract");
  EXPECT_EQ(first->exchange(), Exchange::OkxInverse);

  auto second = block_on(Client::create(config(Environment::Mainnet, cache), std::nullopt, sender, &fixed_clock));
  ASSERT_TRUE(second) << second.error().to_string();
  // Still a single request. The two comparisons after it show that the raw and the unified lists
  // come out of the cache unchanged.
  EXPECT_EQ(sender->request_count(), 1u);
  EXPECT_EQ(second->symbol_info(), first->symbol_info());
  EXPECT_EQ(second->unified_symbol_info(), first->unified_symbol_info());

  // Quantities count USD: one contract is worth ctVal.
  const auto& btc = second->unified_symbol_info().at("BTC-USD-SWAP");
  EXPECT_EQ(btc.symbol, CurrencyPair("BTC", "USD"));
  EXPECT_EQ(btc.exchange, Exchange::OkxInverse);
  EXPECT_EQ(btc.quantity_precision, 0);
  EXPECT_EQ(btc.price_precision, 1);
  EXPECT_DOUBLE_EQ(btc.tick_size, 0.1);
  // The quantity limits are in USD and the amounts further down count contracts: 1 contract times
  // 100 USD is 100, and 10000 contracts times 100 USD is 1000000. That upper limit is the one for
  // market orders; limit orders may go up to 100000 contracts, as the refusals below show.
  EXPECT_DOUBLE_EQ(btc.min_qty, 100.0);
  EXPECT_DOUBLE_EQ(btc.max_qty, 1000000.0);
  EXPECT_EQ(btc.max_amount, 10000.0);
  EXPECT_EQ(btc.min_amount, 1.0);
  // This is the factor between the two units: USD divided by it gives the contracts sent.
  EXPECT_EQ(btc.quanto_multiplier, 100.0);
  // The SWAP list holds linear swaps too; the inverse client keeps only its own.
  EXPECT_EQ(second->unified_symbol_info().size(), 2u);
  EXPECT_EQ(second->unified_symbol_info().count("BTC-USDT-SWAP"), 0u);
  EXPECT_EQ(second->symbol_info().count("BTC-USDT-SWAP"), 0u);
  EXPECT_EQ(second->unified_symbol_info().at("ETH-USD-SWAP").symbol, CurrencyPair("ETH", "USD"));

  // The refusal comes before any traffic. The filled cache is no help, because without a host
  // there is no key to look up.
  auto testnet = block_on(Client::create(config(Environment::Testnet, cache), std::nullopt, sender));
  ASSERT_FALSE(testnet);
  EXPECT_EQ(testnet.error().to_string(), "Testnet is not supported on OKX");
  EXPECT_EQ(sender->request_count(), 1u);
}

TEST(OkxInverseClient, PlacementBodies) {
  // The expected body is kept as JSON text and parsed before comparing, so rows may list the keys
  // in any order.
  struct Case {
    const char* name;
    OrderRequest order;
    std::string body;
  };
  // Sizes are cut down to whole contracts, not rounded: 250 USD divided by 100 is 2.5, sent as
  // "2". An ETH contract is worth 10 USD, so 30 USD become "3".
  const Case cases[] = {
      {"250 USD at ctVal 100 is 2 contracts", order("BTC", 250.0, 50000.0),
       R"({"instId":"BTC-USD-SWAP","sz":"2","tdMode":"cross","px":"50000","side":"buy","ordType":"limit"})"},
      {"hedge reduce-only sell closes the long and sends the text flag",
       with(order("ETH", 30.0, 0.0, OrderType::Kind::Market, OrderSide::Sell),
            [](OrderRequest& o) {
              // In hedge mode the position side depends on reduce_only as well as on the order
              // side: a sell that only reduces works on the long position. The flag goes out as
              // the text "true", not as a JSON boolean.
              o.hedge_mode = true;
              o.reduce_only = true;
            }),
       R"({"instId":"ETH-USD-SWAP","sz":"3","tdMode":"cross","side":"sell","ordType":"market",)"
       R"("reduceOnly":"true","posSide":"long"})"},
      {"post-only market order, ccy passed, unknown extras dropped",
       with(order("BTC", 100.0, 0.0, OrderType::Kind::Market),
            [](OrderRequest& o) {
              // The flag wins over the order type, so "post_only" is sent instead of "market". The
              // price stays out, as for other market orders.
              o.post_only = true;
              o.client_order_id = ClientOrderId("c1");
              // Of the extra parameters "ccy" is copied into the body, while "other" disappears
              // without an error.
              o.extra_params = ParamMap{{"ccy", "BTC"}, {"other", "x"}};
            }),
       R"({"instId":"BTC-USD-SWAP","sz":"1","tdMode":"cross","clOrdId":"c1","side":"buy",)"
       R"("ordType":"post_only","ccy":"BTC"})"},
      {"triggers ride on the order", with(order("BTC", 100.0, 100.0),
                                          [](OrderRequest& o) {
                                            // For a buy at 100 a stop-loss has to lie below the
                                            // price, so 99 passes, whereas a take-profit equal to
                                            // the price is accepted. Each value is sent twice, as
                                            // trigger price and as the price of the order it sets
                                            // off.
                                            o.extra_params = ParamMap{{"stopLossPrice", "99"},
                                                                      {"takeProfitPrice", "100"}};
                                          }),
       R"({"instId":"BTC-USD-SWAP","sz":"1","tdMode":"cross","px":"100","side":"buy","ordType":"limit",)"
       R"("slTriggerPx":"99","slOrdPx":"99","tpTriggerPx":"100","tpOrdPx":"100"})"},
      {"order price 1.0 attaches unchecked", with(order("BTC", 100.0, 1.0, OrderType::Kind::Limit, OrderSide::Sell),
                                                   [](OrderRequest& o) {
                                                     o.extra_params = ParamMap{{"takeProfitPrice", "5"}};
                                                   }),
       R"({"instId":"BTC-USD-SWAP","sz":"1","tdMode":"cross","px":"1","side":"sell","ordType":"limit",)"
       R"("tpTriggerPx":"5","tpOrdPx":"5"})"},
      {"LimitMaker is a post-only limit order", order("BTC", 200.0, 50000.0, OrderType::Kind::LimitMaker),
       R"({"instId":"BTC-USD-SWAP","sz":"2","tdMode":"cross","px":"50000","side":"buy","ordType":"post_only"})"},
      {"market order of exactly maxMktSz", order("BTC", 1000000.0, 0.0, OrderType::Kind::Market),
       R"({"instId":"BTC-USD-SWAP","sz":"10000","tdMode":"cross","side":"buy","ordType":"market"})"},
  };
  // One client serves the whole table, so a row must not depend on what an earlier one left
  // behind.
  Harness h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each placement uses up one reply, so it is queued inside the loop.
    h.reply(fixture("order_create_reply.json"));
    auto placed = block_on(h.client->place_order(c.order));
    ASSERT_TRUE(placed) << placed.error().to_string();
    EXPECT_EQ(placed->exchange, Exchange::OkxInverse);
    // The result repeats the quantity asked for: the first row reports 250 USD although 2
    // contracts were sent.
    EXPECT_EQ(placed->quantity, c.order.quantity);
    const HttpRequest r = h.sent().back();
    EXPECT_EQ(r.url, "https://aws.okx.com/api/v5/trade/order");
    // Boost.JSON compares objects without regard to key order but keeps types apart, so "sz" has
    // to be text.
    EXPECT_EQ(boost::json::parse(*r.body), boost::json::parse(c.body));
  }
  // The signature is checked against the exact bytes of the last body. Parsing it and writing it
  // out again before sending would break the match.
  const HttpRequest r = h.sent().back();
  // No clock is needed here, because sign takes the finished text with the time already in it.
  const HeadersBuilderOkx check(API::InverseContract, "okx-key-0001", "okx-secret", "okx-pass", Environment::Mainnet);
  EXPECT_EQ(header(r, "OK-ACCESS-SIGN"), check.sign("2020-12-08T09:08:57.715ZPOST/api/v5/trade/order" + *r.body));
}

TEST(OkxInverseClient, RefusalsSendNothing) {
  struct Case {
    const char* name;
    OrderRequest order;
    std::string error;
  };
  // The size rows sit just outside the limits: 99 USD is 0 contracts, 10000100 USD is 100001
  // contracts against a limit of 100000, and 1000100 USD is 10001 contracts, which a limit order
  // could have but a market order, capped at 10000, could not. The messages are compared whole, so
  // rewording one means changing its row.
  const Case cases[] = {
      {"unknown pair", order("DOGE", 100.0, 1.0),
       R"(This currency pair is invalid: CurrencyPair { base: "DOGE", quote: "USD" })"},
      // Each names the count asked for and the limits it breaks.
      {"below one contract", order("BTC", 99.0, 100.0),
       "The quantity is invalid: 99.0 USD is 0.0 contracts of BTC-USD-SWAP (100.0 USD each) on OkxInverse, which "
       "takes orders of 1.0 to 100000.0 contracts"},
      {"above maxLmtSz", order("BTC", 10000100.0, 100.0),
       "The quantity is invalid: 10000100.0 USD is 100001.0 contracts of BTC-USD-SWAP (100.0 USD each) on "
       "OkxInverse, which takes orders of 1.0 to 100000.0 contracts"},
      {"market order one contract above maxMktSz", order("BTC", 1000100.0, 0.0, OrderType::Kind::Market),
       "The market order quantity(Cont) is invalid: 10001.0 contracts of BTC-USD-SWAP (100.0 USD each) on "
       "OkxInverse, which takes market orders of 1.0 to 10000.0 contracts"},
      // Triggers are refused for what they are, whatever their size.
      {"stop-market", order("BTC", 1000.0, 0.0, OrderType::Kind::StopMarket),
       "OkxInverse takes no stop orders: OKX takes trigger orders only through its algo-order endpoint "
       "(/api/v5/trade/order-algo), which this engine does not have"},
      {"stop-limit", with(order("BTC", 1000.0, 50100.0, OrderType::Kind::Limit, OrderSide::Sell),
                          [](OrderRequest& o) { o.order_type = OrderType::stop_limit(Direction::Down, 50000.0); }),
       "OkxInverse takes no stop orders: OKX takes trigger orders only through its algo-order endpoint "
       "(/api/v5/trade/order-algo), which this engine does not have"},
      {"take-profit", order("BTC", 1000.0, 50100.0, OrderType::Kind::TakeProfit),
       "OkxInverse takes no take-profit orders: OKX takes trigger orders only through its algo-order endpoint "
       "(/api/v5/trade/order-algo), which this engine does not have"},
      {"block trade", order("BTC", 1000.0, 50100.0, OrderType::Kind::BlockTrade),
       "OkxInverse takes no BlockTrade orders: it takes market and limit orders only"},
      {"stop-loss at a buy's price", with(order("BTC", 100.0, 100.0),
                                          [](OrderRequest& o) { o.extra_params = ParamMap{{"stopLossPrice", "100"}}; }),
       R"(The sl price is invalid: "100")"},
      {"take-profit that is no number", with(order("BTC", 100.0, 50.0),
                                             [](OrderRequest& o) { o.extra_params = ParamMap{{"takeProfitPrice", "abc"}}; }),
       R"(The tp price is invalid: "abc")"},
      {"linear swap of the same list", order_in("USDT", "BTC", 1.0, 100.0, OrderType::Kind::Limit, OrderSide::Buy),
       R"(This currency pair is invalid: CurrencyPair { base: "BTC", quote: "USDT" })"},
  };
  // No reply is queued after construction, because none of the calls below may reach the sender.
  Harness h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto single = block_on(h.client->place_order(c.order));
    ASSERT_FALSE(single);
    // The text is compared in full, so an order refused for another reason than the one its row
    // names fails the test.
    EXPECT_EQ(single.error().to_string(), c.error);
  }
  // Client order identifiers: the OKX rule of every market.
  for (const std::string id : {"abc-1", "abcdefghijABCDEFGHIJ0123456789xyz", "", "a b"}) {
    SCOPED_TRACE(id);
    // The lambda refers to the loop's variable, which is fine because it runs at once, inside the
    // call.
    auto refused = block_on(h.client->place_order(
        with(order("BTC", 100.0, 100.0), [&id](OrderRequest& o) { o.client_order_id = ClientOrderId(id); })));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "ClientOrderId can only exists a combination of case-sensitive alphanumerics, all numbers, or all "
              "letters of up to 32 characters.");
  }
  // Operations this market lacks return an error like other refusals, so callers can handle them
  // in the same way.
  auto positions = block_on(h.client->get_open_positions(std::nullopt, std::nullopt));
  ASSERT_FALSE(positions);
  EXPECT_EQ(positions.error().to_string(), "OkxInverse API does not support get open positions yet!");
  auto details = block_on(h.client->get_order_details(CurrencyPair("BTC", "USD"), "c1"));
  ASSERT_FALSE(details);
  EXPECT_EQ(details.error().to_string(), "OkxInverse has yet to implement get_order_details");
  // One check at the end covers the whole test: a request from any call above would be counted
  // here. The instrument request of the construction is left out by sent().
  EXPECT_EQ(h.sent().size(), 0u);
}

TEST(OkxInverseClient, FundingRateThenMarkPrice) {
  Harness h;
  // One call needs two replies, and they are used in the order queued: the funding rate first,
  // then the mark price.
  h.reply(R"({"code":"0","msg":"","data":[{"instType":"SWAP","instId":"BTC-USD-SWAP","fundingRate":"0.0001",)"
          R"("fundingTime":"1700000000000","nextFundingRate":"0.0002","nextFundingTime":"1700028800000"}]})");
  h.reply(R"({"code":"0","msg":"","data":[{"instType":"SWAP","instId":"BTC-USD-SWAP","markPx":"37000.1","ts":"1"}]})");
  auto funding = block_on(h.client->get_funding_rate(CurrencyPair("BTC", "USD")));
  ASSERT_TRUE(funding) << funding.error().to_string();
  const auto sent = h.sent();
  // Must hold before the two entries are indexed.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].url, "https://aws.okx.com/api/v5/public/funding-rate?instId=BTC-USD-SWAP");
  EXPECT_EQ(sent[1].url, "https://aws.okx.com/api/v5/public/mark-price?instId=BTC-USD-SWAP&instType=SWAP");
  // The mark price comes from the second reply and is joined to the funding data of the first.
  EXPECT_EQ(funding->mark_price, 37000.1);
  EXPECT_EQ(funding->exchange, Exchange::OkxInverse);

  // Both replies of this market word an unreadable body alike.
  h.reply(R"({"code":"0","msg":"","data":[{"instId":"BTC-USD-SWAP"}]})");
  // The record just queued has no funding rate, so the call already fails on its first reply and
  // no second one is queued. The wording speaks of mark price data even though it is the funding
  // body that could not be read.
  auto unreadable = block_on(h.client->get_funding_rate(CurrencyPair("BTC", "USD")));
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().to_string().find("Message: Unable to parse mark price data: "), std::string::npos)
      << unreadable.error().to_string();
}

// The account's pending SWAP orders: a linear order is not the inverse
// client's, a pending market order lists no price ("px": ""), which the
// inverse record does not read: both are skipped, the rest reported in USD as
// placed, the reduce-only text read.
TEST(OkxInverseClient, OpenOrdersReadTheSpotRecord) {
  Harness h;
  // Has to exist before the call whose messages it collects. The Debug level is needed because the
  // linear order is reported there and not as a warning.
  testing_support::LogCapture logs(lx_core::log::Level::Debug);
  h.reply(fixture("open_orders_swap.json"));
  // The extra parameter joins the query, next to the instrument and the type the client sets
  // itself.
  auto orders = block_on(h.client->get_open_orders(CurrencyPair("BTC", "USD"), ParamMap{{"state", "live"}}));
  ASSERT_TRUE(orders) << orders.error().to_string();
  // Checked at compile time: the raw record kept with each order must be the type named here.
  static_assert(std::is_same_v<decltype(orders->front().orig), models::GetOrderResult>);
  EXPECT_EQ(h.sent().back().url,
            "https://aws.okx.com/api/v5/trade/orders-pending?instId=BTC-USD-SWAP&instType=SWAP&state=live");
  // Of the three records in the reply one remains. Reading the first entry relies on this check.
  ASSERT_EQ(orders->size(), 1u);
  const auto& o = orders->front();
  EXPECT_EQ(o.exchange_order_id, ExchangeOrderId("2087311002"));
  EXPECT_EQ(o.client_order_id, ClientOrderId("b8"));
  EXPECT_EQ(o.symbol, "BTC-USD-SWAP");
  EXPECT_EQ(o.price, 95000.5);
  EXPECT_EQ(o.quantity, 300.0);  // 3 contracts of 100 USD
  EXPECT_EQ(o.side, OrderSide::Sell);
  EXPECT_EQ(o.reduce_only, true);
  // The raw record keeps the exchange's text, while the unified field above holds a boolean made
  // from it.
  EXPECT_EQ(o.orig.reduce_only, "true");
  EXPECT_EQ(o.exchange, Exchange::OkxInverse);
  // The count covers unreadable records only. The linear order is readable and merely foreign to
  // this client, so it is missing from this number and logged on its own below.
  const auto skipped = logged(logs, lx_core::log::Level::Warn, "skipped 1 of 3 records");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_NE(skipped[0].find(R"(record 2: error while parsing a float)"), std::string::npos) << skipped[0];
  EXPECT_EQ(logged(logs, lx_core::log::Level::Debug, "of BTC-USDT-SWAP: not an instrument of this client").size(),
            1u);

  // A reply that is no envelope still fails whole.
  h.reply(R"({"code":"0","msg":"","data":{}})");
  // Here "data" is an object instead of a list, so there are no single records to skip and the
  // whole call fails.
  auto unreadable = block_on(h.client->get_open_orders(std::nullopt, std::nullopt));
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().to_string().find("Unable to parse order: "), std::string::npos);
}

TEST(OkxInverseClient, AmendmentAndBatches) {
  Harness h;
  ReplaceOrderRequest amend;
  amend.currency_pair = CurrencyPair("BTC", "USD");
  amend.order_id = OrderId(ExchangeOrderId("7"));
  // The size is cut down as in placement: 290 divided by 100 is 2.9 and goes out as "2".
  amend.quantity = 290.0;  // 2 contracts of 100 USD
  amend.price = 50000.5;
  h.reply(R"({"code":"0","msg":"","data":[{"ordId":"7","clOrdId":"","reqId":"","sCode":"0","sMsg":""}]})");
  auto amended = block_on(h.client->replace_order(amend));
  ASSERT_TRUE(amended) << amended.error().to_string();
  EXPECT_EQ(h.sent().back().url, "https://aws.okx.com/api/v5/trade/amend-order");
  EXPECT_EQ(boost::json::parse(*h.sent().back().body),
            boost::json::parse(R"({"instId":"BTC-USD-SWAP","newSz":"2","ordId":"7","newPx":"50000.5"})"));

  // The copy keeps the price of 50000.5, which is why the same "newPx" shows up in both entries of
  // the batch.
  ReplaceOrderRequest eth = amend;
  eth.currency_pair = CurrencyPair("ETH", "USD");
  // The kind of identifier picks the field: an exchange id is sent as "ordId", a client id as
  // "clOrdId".
  eth.order_id = OrderId(ClientOrderId("c2"));
  eth.quantity = 30.0;
  // Code 2 reports a batch that went through in part, and it does not count as an error.
  h.reply(R"({"code":"2","msg":"","data":[{"ordId":"7","clOrdId":"","reqId":"","sCode":"0","sMsg":""},)"
          R"({"ordId":"","clOrdId":"c2","reqId":"","sCode":"51503","sMsg":"Order does not exist"}]})");
  auto batch = block_on(h.client->replace_batch_order({amend, eth}));
  ASSERT_TRUE(batch) << batch.error().to_string();
  ASSERT_EQ(batch->size(), 2u);
  // The call succeeds although this entry was refused. A caller has to look at the code of each
  // entry to learn which orders were changed.
  EXPECT_EQ((*batch)[1].orig.s_code, "51503");
  EXPECT_EQ(boost::json::parse(*h.sent().back().body),
            boost::json::parse(R"([{"instId":"BTC-USD-SWAP","newSz":"2","ordId":"7","newPx":"50000.5"},)"
                               R"({"instId":"ETH-USD-SWAP","newSz":"3","clOrdId":"c2","newPx":"50000.5"}])"));
  eth.quantity = 5.0;  // below one contract of 10 USD: nothing sent
  // Earlier calls in this test did send, so the count is compared with its value just before the
  // call and not with zero.
  const std::size_t before = h.sent().size();
  // The first order is valid, yet it is held back too: a single bad quantity, here 5 USD divided
  // by 10 giving 0 contracts, stops the whole batch.
  EXPECT_FALSE(block_on(h.client->replace_batch_order({amend, eth})));
  EXPECT_EQ(h.sent().size(), before);

  h.reply(fixture("batch_create_partial.json"));
  // Each order is converted with its own contract value: 100 USD of BTC is 1 contract, 20 USD of
  // ETH is 2.
  auto placed = block_on(h.client->place_batch_order({order("BTC", 100.0, 50000.0), order("ETH", 20.0, 2000.0)}));
  ASSERT_TRUE(placed) << placed.error().to_string();
  EXPECT_EQ(h.sent().back().url, "https://aws.okx.com/api/v5/trade/batch-orders");
  EXPECT_EQ(boost::json::parse(*h.sent().back().body),
            boost::json::parse(R"([{"instId":"BTC-USD-SWAP","sz":"1","tdMode":"cross","px":"50000","side":"buy",)"
                               R"("ordType":"limit"},{"instId":"ETH-USD-SWAP","sz":"2","tdMode":"cross","px":"2000",)"
                               R"("side":"buy","ordType":"limit"}])"));

  // A cancellation needs only the pair and an identifier, so there is no quantity to convert.
  CancelOrderRequest cancel;
  cancel.currency_pair = CurrencyPair("BTC", "USD");
  cancel.order_id = OrderId(ClientOrderId("c1"));
  h.reply(R"({"code":"0","msg":"","data":[{"ordId":"","clOrdId":"c1","sCode":"0","sMsg":""}]})");
  auto cancelled = block_on(h.client->cancel_batch_order({cancel}));
  ASSERT_TRUE(cancelled) << cancelled.error().to_string();
  // A batch of one is still sent as an array.
  EXPECT_EQ(boost::json::parse(*h.sent().back().body),
            boost::json::parse(R"([{"clOrdId":"c1","instId":"BTC-USD-SWAP"}])"));
}

}  // namespace
}  // namespace lx_exchanges::okx::inverse::rest
