// The OKX linear swap client over a scripted sender: construction through the
// cache, contract counts, every body and query, refusals before sending, and
// the conversion of replies.

#include <array>
#include <random>

#include <boost/json/parse.hpp>

#include "lx_core/fmt/number.hpp"
#include "lx_exchanges/okx/linear/rest/client.hpp"
#include "lx_exchanges/okx/contract_harness.hpp"
#include "lx_exchanges/testing/member_edits.hpp"

namespace lx_exchanges::okx::linear::rest {
namespace {

using namespace lx_exchanges::okx::contract_test;

struct Harness : contract_test::Harness<Client> {
  Harness() : contract_test::Harness<Client>("instruments_swap.json") {}
};

OrderRequest order(const char* base, double qty, double price, OrderType::Kind kind = OrderType::Kind::Limit,
                   OrderSide side = OrderSide::Buy) {
  return order_in("USDT", base, qty, price, kind, side);
}

TEST(OkxLinearClient, ConstructionCachesTheSwapListUnderItsOwnKey) {
  test::EnvGuard env("ORVANE_OKX_REST_URL", std::nullopt);
  auto cache = lx_core::cache::make_in_memory_cache(8);
  // A spot list in the same cache is never read as swaps.
  ASSERT_TRUE(cache->insert("okx-spot-rest_aws.okx.com_symbol_info", fixture("instruments_spot.json")));

  auto sender = std::make_shared<ScriptedSender>();
  sender->push(ScriptedReply::respond(200, fixture("instruments_swap.json")));
  auto first = block_on(Client::create(config(Environment::Mainnet, cache), std::nullopt, sender, &fixed_clock));
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_EQ(sender->request_count(), 1u);
  EXPECT_EQ(sender->requests()[0].url, "https://aws.okx.com/api/v5/public/instruments?instType=SWAP");
  EXPECT_EQ(first->client_id(), "okx-linear_contract");
  EXPECT_EQ(first->exchange(), Exchange::OkxLinear);

  auto second = block_on(Client::create(config(Environment::Mainnet, cache), std::nullopt, sender, &fixed_clock));
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(sender->request_count(), 1u);
  EXPECT_EQ(second->symbol_info(), first->symbol_info());

  // OKX lists inverse swaps under SWAP too; the linear client keeps only its own.
  EXPECT_EQ(second->symbol_info().size(), 2u);
  EXPECT_EQ(second->symbol_info().count("BTC-USD-SWAP"), 0u);
  EXPECT_EQ(second->unified_symbol_info().size(), 2u);
  EXPECT_EQ(second->unified_symbol_info().count("BTC-USD-SWAP"), 0u);
  const auto& btc = second->unified_symbol_info().at("BTC-USDT-SWAP");
  EXPECT_EQ(btc.symbol, CurrencyPair("BTC", "USDT"));
  EXPECT_EQ(btc.quantity_precision, 3);  // lotSz 0.1 × ctVal 0.01
  EXPECT_EQ(btc.price_precision, 1);
  EXPECT_EQ(btc.min_qty, 0.001);  // minSz 0.1 × ctVal 0.01, as decimals
  EXPECT_DOUBLE_EQ(btc.max_qty, 30.0);
  EXPECT_EQ(btc.max_amount, 3000.0);
  EXPECT_EQ(btc.min_amount, 1.0);
  EXPECT_EQ(btc.quanto_multiplier, 0.01);

  auto one = block_on(second->get_symbol_info(CurrencyPair("ETH", "USDT"), std::nullopt));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->count("ETH-USDT-SWAP"), 1u);
  auto missing = block_on(second->get_symbol_info(CurrencyPair("DOGE", "USDT"), std::nullopt));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Unable to find symbol info for DOGE-USDT-SWAP");

  // An unreadable cached text is fetched again and replaced.
  ASSERT_TRUE(cache->insert("okx-linear_contract-rest_aws.okx.com_symbol_info", "not json"));
  sender->push(ScriptedReply::respond(200, fixture("instruments_swap.json")));
  auto third = block_on(Client::create(config(Environment::Mainnet, cache), std::nullopt, sender, &fixed_clock));
  ASSERT_TRUE(third) << third.error().to_string();
  EXPECT_EQ(sender->request_count(), 2u);

  auto testnet = block_on(Client::create(config(Environment::Testnet, cache), std::nullopt, sender));
  ASSERT_FALSE(testnet);
  EXPECT_EQ(testnet.error().to_string(), "Testnet is not supported on OKX");
  EXPECT_EQ(sender->request_count(), 2u);
}

TEST(OkxLinearClient, PlacementBodies) {
  struct Case {
    const char* name;
    OrderRequest order;
    std::string body;
  };
  const auto tif = [](TimeInForce t) { return [t](OrderRequest& o) { o.time_in_force = t; }; };
  const Case cases[] = {
      {"decimal contract count: 0.29 at ctVal 0.01 is 29", order("BTC", 0.29, 100.0),
       R"({"instId":"BTC-USDT-SWAP","sz":"29","tdMode":"cross","px":"100","side":"buy","ordType":"limit"})"},
      // BTC-USDT-SWAP steps by 0.1 contract: the count is cut to a lot, not to a contract.
      {"0.0123 BTC is 1.23 contracts, cut to 1.2", order("BTC", 0.0123, 100.0),
       R"({"instId":"BTC-USDT-SWAP","sz":"1.2","tdMode":"cross","px":"100","side":"buy","ordType":"limit"})"},
      {"0.015 BTC is 1.5 contracts", order("BTC", 0.015, 0.0, OrderType::Kind::Market),
       R"({"instId":"BTC-USDT-SWAP","sz":"1.5","tdMode":"cross","side":"buy","ordType":"market"})"},
      {"0.005 BTC is the half contract OKX accepts", order("BTC", 0.005, 100.0),
       R"({"instId":"BTC-USDT-SWAP","sz":"0.5","tdMode":"cross","px":"100","side":"buy","ordType":"limit"})"},
      {"ETH-USDT-SWAP steps by whole contracts: 0.59 ETH is 5", order("ETH", 0.59, 100.0),
       R"({"instId":"ETH-USDT-SWAP","sz":"5","tdMode":"cross","px":"100","side":"buy","ordType":"limit"})"},
      {"IOC limit is OKX's ioc type with its price", with(order("BTC", 0.01, 100.0), tif(TimeInForce::IOC)),
       R"({"instId":"BTC-USDT-SWAP","sz":"1","tdMode":"cross","px":"100","side":"buy","ordType":"ioc"})"},
      {"FOK limit is OKX's fok type with its price", with(order("BTC", 0.01, 100.0), tif(TimeInForce::FOK)),
       R"({"instId":"BTC-USDT-SWAP","sz":"1","tdMode":"cross","px":"100","side":"buy","ordType":"fok"})"},
      {"a market order's time in force is no type", with(order("BTC", 0.01, 0.0, OrderType::Kind::Market), tif(TimeInForce::IOC)),
       R"({"instId":"BTC-USDT-SWAP","sz":"1","tdMode":"cross","side":"buy","ordType":"market"})"},
      {"hedge reduce-only sell closes the long", with(order("ETH", 0.55, 0.0, OrderType::Kind::Market, OrderSide::Sell),
                                                       [](OrderRequest& o) {
                                                         o.hedge_mode = true;
                                                         o.reduce_only = true;
                                                       }),
       R"({"instId":"ETH-USDT-SWAP","sz":"5","tdMode":"cross","side":"sell","posSide":"long","ordType":"market"})"},
      {"one-way reduce-only sends the boolean", with(order("ETH", 1.0, 0.0, OrderType::Kind::Market),
                                                      [](OrderRequest& o) { o.reduce_only = true; }),
       R"({"instId":"ETH-USDT-SWAP","sz":"10","tdMode":"cross","side":"buy","ordType":"market","reduceOnly":true})"},
      {"post-only limit keeps px; extras with no trigger attach nothing",
       with(order("BTC", 0.01, 100.0),
            [](OrderRequest& o) {
              o.post_only = true;
              o.client_order_id = ClientOrderId("c1");
              o.extra_params = ParamMap{{"banAmend", "true"}, {"other", "x"}};
            }),
       R"({"instId":"BTC-USDT-SWAP","sz":"1","tdMode":"cross","clOrdId":"c1","px":"100","side":"buy",)"
       R"("ordType":"post_only","banAmend":"true"})"},
      {"take-profit and stop-loss attached at market", with(order("BTC", 0.01, 100.0),
                                                             [](OrderRequest& o) {
                                                               o.extra_params = ParamMap{{"stopLossPrice", "90"},
                                                                                         {"takeProfitPrice", "110"}};
                                                             }),
       R"({"instId":"BTC-USDT-SWAP","sz":"1","tdMode":"cross","px":"100","side":"buy","ordType":"limit",)"
       R"("attachAlgoOrds":[{"tpTriggerPx":"110","tpOrdPx":"-1"},{"slTriggerPx":"90","slOrdPx":"-1"}]})"},
      {"LimitMaker is a post-only limit order", order("BTC", 0.01, 100.0, OrderType::Kind::LimitMaker),
       R"({"instId":"BTC-USDT-SWAP","sz":"1","tdMode":"cross","px":"100","side":"buy","ordType":"post_only"})"},
      {"a strategy's post-only limit (PostOnly time in force) is post_only",
       with(order("BTC", 0.01, 100.0),
            [](OrderRequest& o) { o.time_in_force = lx_core::domain::exchanges::entities::TimeInForce::PostOnly; }),
       R"({"instId":"BTC-USDT-SWAP","sz":"1","tdMode":"cross","px":"100","side":"buy","ordType":"post_only"})"},
      {"market buy without a known price leaves the stop-loss side to OKX",
       with(order("BTC", 0.01, 0.0, OrderType::Kind::Market),
            [](OrderRequest& o) { o.extra_params = ParamMap{{"stopLossPrice", "90"}}; }),
       R"({"instId":"BTC-USDT-SWAP","sz":"1","tdMode":"cross","side":"buy","ordType":"market",)"
       R"("attachAlgoOrds":[{"slTriggerPx":"90","slOrdPx":"-1"}]})"},
      {"market buy checked against its last known price",
       with(order("BTC", 0.01, 100.0, OrderType::Kind::Market),
            [](OrderRequest& o) { o.extra_params = ParamMap{{"stopLossPrice", "90"}, {"takeProfitPrice", "120"}}; }),
       R"({"instId":"BTC-USDT-SWAP","sz":"1","tdMode":"cross","side":"buy","ordType":"market",)"
       R"("attachAlgoOrds":[{"tpTriggerPx":"120","tpOrdPx":"-1"},{"slTriggerPx":"90","slOrdPx":"-1"}]})"},
      {"order price 1.0 attaches unchecked", with(order("BTC", 0.01, 1.0, OrderType::Kind::Market, OrderSide::Sell),
                                                   [](OrderRequest& o) {
                                                     o.extra_params = ParamMap{{"takeProfitPrice", "5"}};
                                                   }),
       R"({"instId":"BTC-USDT-SWAP","sz":"1","tdMode":"cross","side":"sell","ordType":"market",)"
       R"("attachAlgoOrds":[{"tpTriggerPx":"5","tpOrdPx":"-1"}]})"},
  };
  Harness h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.reply(fixture("order_create_reply.json"));
    auto placed = block_on(h.client->place_order(c.order));
    ASSERT_TRUE(placed) << placed.error().to_string();
    const HttpRequest r = h.sent().back();
    EXPECT_EQ(r.url, "https://aws.okx.com/api/v5/trade/order");
    EXPECT_EQ(boost::json::parse(*r.body), boost::json::parse(c.body));
  }
  const HttpRequest r = h.sent().back();
  const HeadersBuilderOkx check(API::LinearContract, "okx-key-0001", "okx-secret", "okx-pass", Environment::Mainnet);
  EXPECT_EQ(header(r, "OK-ACCESS-SIGN"), check.sign("2020-12-08T09:08:57.715ZPOST/api/v5/trade/order" + *r.body));
  EXPECT_EQ(header(r, "x-simulated-trading"), "0");
}

// The count is exact decimal arithmetic, whatever the quantity: a quantity of
// k millionths of a BTC on BTC-USDT-SWAP (0.01 BTC a contract, lots of 0.1)
// is k / 1000 whole lots, written as OKX writes sizes ("12", "12.3", "0.5");
// below one lot it is refused.
TEST(OkxLinearClient, ContractCountsAreWholeLotsOfAnyQuantity) {
  Harness h;
  std::mt19937_64 rng(20240611);
  std::uniform_int_distribution<std::int64_t> millionths(1, 30'000'000);  // up to 30 BTC, 3000 contracts
  for (int i = 0; i < 400; ++i) {
    const std::int64_t k = i < 3 ? std::array<std::int64_t, 3>{999, 1000, 30'000'000}[i] : millionths(rng);
    const double quantity = static_cast<double>(k) / 1e6;
    const std::int64_t lots = k / 1000;
    SCOPED_TRACE(lx_core::fmt::f64_debug(quantity));
    if (lots == 0) {
      auto refused = block_on(h.client->place_order(order("BTC", quantity, 100.0)));
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().to_string().rfind("The quantity is invalid: ", 0), 0u);
      continue;
    }
    std::string sz = std::to_string(lots / 10);
    if (lots % 10 != 0) sz += "." + std::to_string(lots % 10);
    h.reply(fixture("order_create_reply.json"));
    auto placed = block_on(h.client->place_order(order("BTC", quantity, 100.0)));
    ASSERT_TRUE(placed) << placed.error().to_string();
    EXPECT_EQ(boost::json::parse(*h.sent().back().body).at("sz"), boost::json::value(sz));
  }
}

TEST(OkxLinearClient, RefusalsSendNothing) {
  struct Case {
    const char* name;
    OrderRequest order;
    std::string error;
  };
  const auto tp = [](const char* text) {
    return [text](OrderRequest& o) { o.extra_params = ParamMap{{"takeProfitPrice", text}}; };
  };
  const Case cases[] = {
      {"unknown pair", order("DOGE", 1.0, 1.0),
       R"(This currency pair is invalid: CurrencyPair { base: "DOGE", quote: "USDT" })"},
      {"below the smallest size (0.1 contract)", order("BTC", 0.00099, 100.0),
       "The quantity is invalid: 0.00099, one contract value is: 0.01, so quantity must be greater than: 0.001"},
      {"above the market maximum, limit order too", order("BTC", 30.01, 100.0),
       "The quantity is invalid: 30.01, one contract value is: 0.01, so quantity must be at most: 30.0"},
      {"take-profit below a buy", with(order("BTC", 0.01, 100.0), tp("90")), R"(The tp price is invalid: "90")"},
      {"take-profit that is no number", with(order("BTC", 0.01, 100.0), tp("abc")),
       R"(The tp price is invalid: "abc")"},
      {"stop-loss at the price", with(order("BTC", 0.01, 100.0, OrderType::Kind::Limit, OrderSide::Sell),
                                      [](OrderRequest& o) { o.extra_params = ParamMap{{"stopLossPrice", "100"}}; }),
       R"(The sl price is invalid: "100")"},
      {"market buy's stop-loss above its last known price",
       with(order("BTC", 0.01, 100.0, OrderType::Kind::Market),
            [](OrderRequest& o) { o.extra_params = ParamMap{{"stopLossPrice", "110"}}; }),
       R"(The sl price is invalid: "110")"},
      // OKX takes triggers only as algo orders, on an endpoint of their own.
      {"stop-market", with(order("BTC", 0.01, 0.0, OrderType::Kind::Market),
                           [](OrderRequest& o) { o.order_type = OrderType::stop_market(Direction::Up, 50000.0); }),
       "OkxLinear takes no stop orders: OKX takes trigger orders only through its algo-order endpoint "
       "(/api/v5/trade/order-algo), which this engine does not have"},
      {"stop-limit", with(order("BTC", 0.01, 50100.0),
                          [](OrderRequest& o) { o.order_type = OrderType::stop_limit(Direction::Down, 50000.0); }),
       "OkxLinear takes no stop orders: OKX takes trigger orders only through its algo-order endpoint "
       "(/api/v5/trade/order-algo), which this engine does not have"},
      {"inverse swap of the same list", order_in("USD", "BTC", 100.0, 100.0, OrderType::Kind::Limit, OrderSide::Buy),
       R"(This currency pair is invalid: CurrencyPair { base: "BTC", quote: "USD" })"},
      {"client id with a dash", with(order("BTC", 0.01, 100.0), [](OrderRequest& o) { o.client_order_id = ClientOrderId("abc-1"); }),
       "ClientOrderId can only exists a combination of case-sensitive alphanumerics, all numbers, or all letters of up "
       "to 32 characters."},
  };
  Harness h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto single = block_on(h.client->place_order(c.order));
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error().to_string(), c.error);
    auto batch = block_on(h.client->place_batch_order({order("ETH", 1.0, 100.0), c.order}));
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error().to_string(), c.error);
  }
  lx_core::domain::exchanges::entities::CancelOrderRequest no_pair;
  no_pair.order_id = OrderId(ExchangeOrderId("1"));
  auto cancel = block_on(h.client->cancel_batch_order({no_pair}));
  ASSERT_FALSE(cancel);
  EXPECT_EQ(cancel.error().to_string(), "Currency pair is required");
  auto filter = block_on(h.client->get_open_orders(std::nullopt, ParamMap{{"state", "live&instType=SPOT"}}));
  EXPECT_FALSE(filter);
  auto limit = block_on(h.client->get_open_orders(std::nullopt, ParamMap{{"limit", "101"}}));
  ASSERT_FALSE(limit);
  EXPECT_EQ(limit.error().to_string(), "Invalid limit request params input, must within 1 to 50!");
  EXPECT_EQ(h.sent().size(), 0u);
  auto hedge = block_on(h.client->get_current_hedge_mode(std::nullopt));
  ASSERT_FALSE(hedge);
  EXPECT_EQ(hedge.error().to_string(), "OkxLinear has yet to implement get_current_hedge_mode");
}

TEST(OkxLinearClient, BatchesAmendmentAndCancellation) {
  Harness h;
  // Batch entries carry the trigger text on the entry; code 2 reaches the caller.
  h.reply(fixture("batch_create_partial.json"));
  auto placed = block_on(h.client->place_batch_order(
      {with(order("BTC", 0.05, 100.0), [](OrderRequest& o) { o.extra_params = ParamMap{{"takeProfitPrice", "105"}}; }),
       order("ETH", 0.1, 0.0, OrderType::Kind::Market, OrderSide::Sell)}));
  ASSERT_TRUE(placed) << placed.error().to_string();
  ASSERT_EQ(placed->size(), 2u);
  EXPECT_EQ((*placed)[1].orig.s_code, "51008");
  EXPECT_EQ(boost::json::parse(*h.sent().back().body),
            boost::json::parse(R"([{"instId":"BTC-USDT-SWAP","sz":"5","tdMode":"cross","px":"100","side":"buy",)"
                               R"("ordType":"limit","tpTriggerPx":"105","tpOrdPx":"105"},)"
                               R"({"instId":"ETH-USDT-SWAP","sz":"1","tdMode":"cross","side":"sell","ordType":"market"}])"));
  EXPECT_EQ(h.sent().back().url, "https://aws.okx.com/api/v5/trade/batch-orders");

  ReplaceOrderRequest amend;
  amend.currency_pair = CurrencyPair("BTC", "USDT");
  amend.quantity = 0.059;
  amend.price = 65000.0;
  amend.order_id = OrderId(ClientOrderId("c9"));
  h.reply(R"({"code":"0","msg":"","data":[{"ordId":"7","clOrdId":"c9","reqId":"","sCode":"0","sMsg":""}]})");
  auto amended = block_on(h.client->replace_order(amend));
  ASSERT_TRUE(amended) << amended.error().to_string();
  EXPECT_EQ(h.sent().back().url, "https://aws.okx.com/api/v5/trade/amend-order");
  EXPECT_EQ(boost::json::parse(*h.sent().back().body),
            boost::json::parse(R"({"instId":"BTC-USDT-SWAP","newSz":"5.9","clOrdId":"c9","newPx":"65000"})"));
  EXPECT_EQ(amended->exchange_order_id, ExchangeOrderId("7"));
  EXPECT_EQ(amended->quantity, 0.059);

  h.reply(R"({"code":"0","msg":"","data":[{"ordId":"7","clOrdId":"c9","reqId":"","sCode":"0","sMsg":""}]})");
  ASSERT_TRUE(block_on(h.client->replace_batch_order({amend})));
  EXPECT_EQ(h.sent().back().url, "https://aws.okx.com/api/v5/trade/amend-batch-orders");
  EXPECT_EQ(*h.sent().back().body, R"([{"instId":"BTC-USDT-SWAP","newSz":"5.9","clOrdId":"c9","newPx":"65000"}])");

  lx_core::domain::exchanges::entities::CancelOrderRequest cancel;
  cancel.currency_pair = CurrencyPair("ETH", "USDT");
  cancel.order_id = OrderId(ExchangeOrderId("42"));
  h.reply(fixture("order_cancel_reply.json"));
  ASSERT_TRUE(block_on(h.client->cancel_order(cancel)));
  EXPECT_EQ(h.sent().back().url, "https://aws.okx.com/api/v5/trade/cancel-order");
  EXPECT_EQ(boost::json::parse(*h.sent().back().body), boost::json::parse(R"({"ordId":"42","instId":"ETH-USDT-SWAP"})"));
}

TEST(OkxLinearClient, OpenOrdersAndOrderDetails) {
  Harness h;
  const std::string record =
      R"({"instType":"SWAP","instId":"BTC-USDT-SWAP","tgtCcy":"","ccy":"","ordId":"9","clOrdId":"c1","tag":"",)"
      R"("px":"%PX%","sz":"10","pnl":"0","ordType":"%TYPE%","side":"sell","posSide":"net","tdMode":"cross",)"
      R"("accFillSz":"%FILL%","fillPx":"101","tradeId":"","fillSz":"","fillTime":"","avgPx":"","state":"%STATE%",)"
      R"("lever":"10","tpTriggerPx":"","tpTriggerPxType":"","tpOrdPx":"","slTriggerPx":"","slTriggerPxType":"",)"
      R"("slOrdPx":"","feeCcy":"USDT","fee":"0","rebateCcy":"USDT","source":"","rebate":"0","category":"normal",)"
      R"("reduceOnly":"true","cancelSource":"","cancelSourceReason":"","quickMgnType":"","uTime":"%UTIME%",)"
      R"("cTime":"0"})";
  const auto make = [&](std::string px, std::string type, std::string fill, std::string state, std::string utime) {
    std::string r = record;
    for (auto [k, v] : {std::pair{"%PX%", px}, {"%TYPE%", type}, {"%FILL%", fill}, {"%STATE%", state},
                        {"%UTIME%", utime}}) {
      r.replace(r.find(k), std::string_view(k).size(), v);
    }
    return R"({"code":"0","msg":"","data":[)" + r + "]}";
  };

  h.reply(make("", "POST_ONLY", "0", "live", "1"));
  auto open = block_on(h.client->get_open_orders(CurrencyPair("BTC", "USDT"), ParamMap{{"limit", "+20"}}));
  ASSERT_TRUE(open) << open.error().to_string();
  EXPECT_EQ(h.sent().back().url,
            "https://aws.okx.com/api/v5/trade/orders-pending?instId=BTC-USDT-SWAP&instType=SWAP&limit=20");
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ((*open)[0].price, 0.0);
  EXPECT_EQ((*open)[0].quantity, 0.1);  // 10 contracts of 0.01 BTC
  EXPECT_EQ((*open)[0].order_type, OrderType(OrderType::Kind::LimitMaker));
  EXPECT_EQ((*open)[0].reduce_only, true);

  h.reply(make("100", "limit", "3", "canceled", "abc"));
  auto details = block_on(h.client->get_order_details(CurrencyPair("BTC", "USDT"), "c1"));
  ASSERT_TRUE(details) << details.error().to_string();
  EXPECT_EQ(h.sent().back().url, "https://aws.okx.com/api/v5/trade/order?clOrdId=c1&instId=BTC-USDT-SWAP");
  EXPECT_EQ(details->status, OrderStatus::PartiallyFilledCancelled);
  EXPECT_EQ(details->price, 101.0);
  EXPECT_DOUBLE_EQ(details->size, 0.1);  // contracts × ctVal
  EXPECT_DOUBLE_EQ(details->remain_size, 0.07);
  EXPECT_EQ(details->symbol, CurrencyPair("BTC", "USDT"));
  EXPECT_EQ(details->order_type, OrderType(OrderType::Kind::Limit));
  EXPECT_EQ(details->order_time.time_since_epoch().count(), 0);
  EXPECT_GT(details->updated_time.time_since_epoch().count(), 0);  // unreadable: now

  const auto test_edit = [](std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  // Nothing filled: "avgPx" and "fillPx" blank or "0", the order's own price.
  for (const auto& [from, to] : {std::pair{R"("fillPx":"101")", R"("fillPx":"")"},
                                 std::pair{R"("avgPx":"")", R"("avgPx":"0")"}}) {
    h.reply(test_edit(make("100", "limit", "0", "canceled", "1"), from, to));
    auto unfilled = block_on(h.client->get_order_details(CurrencyPair("BTC", "USDT"), "c1"));
    ASSERT_TRUE(unfilled) << unfilled.error().to_string();
    EXPECT_EQ(unfilled->status, OrderStatus::Cancelled);
    EXPECT_EQ(unfilled->price, 100.0) << to;
  }
  // Filled: the fills' average.
  h.reply(test_edit(make("100", "limit", "10", "filled", "1"), R"("avgPx":"")", R"("avgPx":"100.5")"));
  auto filled = block_on(h.client->get_order_details(CurrencyPair("BTC", "USDT"), "c1"));
  ASSERT_TRUE(filled) << filled.error().to_string();
  EXPECT_EQ(filled->price, 100.5);

  h.reply(R"({"code":"0","msg":"","data":[]})");
  auto none = block_on(h.client->get_order_details(CurrencyPair("BTC", "USDT"), "c1"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "Order does not exist");
  auto bad_id = block_on(h.client->get_order_details(CurrencyPair("BTC", "USDT"), "c1&x=1"));
  EXPECT_FALSE(bad_id);
}

// Seeded: the members of the order query's answer that may hold no value
// made "", "0" or left out, with or without a fill: the answer reads, and
// its price is the fills' average once something filled (the last fill's
// where the average is blank), else the order's own.
TEST(OkxLinearClient, OrderDetailsWithoutValuesStillRead) {
  const lx_exchanges::test::Members members = {
      {"instType", R"("SWAP")"}, {"instId", R"("BTC-USDT-SWAP")"}, {"tgtCcy", R"("")"}, {"ccy", R"("")"},
      {"ordId", R"("9")"}, {"clOrdId", R"("c1")"}, {"tag", R"("")"}, {"px", R"("100")"}, {"sz", R"("10")"},
      {"pnl", R"("0")"}, {"ordType", R"("limit")"}, {"side", R"("sell")"}, {"posSide", R"("net")"},
      {"tdMode", R"("cross")"}, {"accFillSz", R"("3")"}, {"fillPx", R"("101")"}, {"tradeId", R"("t1")"},
      {"fillSz", R"("3")"}, {"fillTime", R"("1")"}, {"avgPx", R"("100.5")"}, {"state", R"("partially_filled")"},
      {"lever", R"("10")"}, {"tpTriggerPx", R"("")"}, {"tpTriggerPxType", R"("")"}, {"tpOrdPx", R"("")"},
      {"slTriggerPx", R"("")"}, {"slTriggerPxType", R"("")"}, {"slOrdPx", R"("")"}, {"feeCcy", R"("USDT")"},
      {"fee", R"("0")"}, {"rebateCcy", R"("USDT")"}, {"source", R"("")"}, {"rebate", R"("0")"},
      {"category", R"("normal")"}, {"reduceOnly", R"("true")"}, {"cancelSource", R"("")"},
      {"cancelSourceReason", R"("")"}, {"quickMgnType", R"("")"}, {"uTime", R"("1")"}, {"cTime", R"("0")"}};
  Harness h;
  for (const auto& round : lx_exchanges::test::no_value_rounds({"avgPx", "fillPx", "fillSz", "fillTime", "tradeId"},
                                                              "accFillSz", 88, {}, 100)) {
    const std::string record = lx_exchanges::test::object_json(members, round.edits);
    h.reply(R"({"code":"0","msg":"","data":[)" + record + "]}");
    auto u = block_on(h.client->get_order_details(CurrencyPair("BTC", "USDT"), "c1"));
    ASSERT_TRUE(u) << record << ": " << u.error().to_string();
    const double expected = round.nothing_filled   ? 100.0
                            : round.kept("avgPx")  ? 100.5
                            : round.kept("fillPx") ? 101.0
                                                   : 100.0;
    EXPECT_EQ(u->price, expected) << record;
  }
}

// The account's pending SWAP orders hold inverse ones too: the linear client
// reports its own, in BTC as placed.
TEST(OkxLinearClient, OpenOrdersOfTheSwapListInTheBase) {
  Harness h;
  testing_support::LogCapture logs(lx_core::log::Level::Debug);
  h.reply(fixture("open_orders_swap.json"));
  auto open = block_on(h.client->get_open_orders(std::nullopt, std::nullopt));
  ASSERT_TRUE(open) << open.error().to_string();
  EXPECT_EQ(h.sent().back().url, "https://aws.okx.com/api/v5/trade/orders-pending?instType=SWAP");
  ASSERT_EQ(open->size(), 1u);
  const auto& o = open->front();
  EXPECT_EQ(o.exchange_order_id, ExchangeOrderId("2087311001"));
  EXPECT_EQ(o.client_order_id, ClientOrderId("b7"));
  EXPECT_EQ(o.symbol, "BTC-USDT-SWAP");
  EXPECT_EQ(o.price, 90000.0);
  EXPECT_EQ(o.quantity, 0.1);
  EXPECT_EQ(o.side, OrderSide::Buy);
  EXPECT_EQ(o.order_type, OrderType(OrderType::Kind::LimitMaker));
  EXPECT_EQ(o.reduce_only, false);
  EXPECT_EQ(o.exchange, Exchange::OkxLinear);
  EXPECT_EQ(logged(logs, lx_core::log::Level::Debug, "of BTC-USD-SWAP: not an instrument of this client").size(), 2u);
}

TEST(OkxLinearClient, Positions) {
  struct Case {
    const char* name;
    std::string fields;
    double quantity;
    PositionSide side;
    std::string error;
  };
  const Case cases[] = {
      {"hedge long", R"("pos":"20","instType":"SWAP","posSide":"long","mgnMode":"cross")", 0.2, PositionSide::HedgeLong,
       ""},
      {"net short", R"("pos":"-3","instType":"SWAP","posSide":"net","mgnMode":"isolated")", 0.03,
       PositionSide::OneWayShort, ""},
      {"margin by average price", R"("pos":"10","avgPx":"2","usdPx":"4","instType":"MARGIN","posSide":"net",)"
                                   R"("mgnMode":"cross")",
       0.05, PositionSide::OneWayLong, ""},
      {"closed", R"("pos":"0","instType":"SWAP","posSide":"","mgnMode":"cross")", 0.0, PositionSide::Closed, ""},
      {"unknown side", R"("pos":"1","instType":"SWAP","posSide":"","mgnMode":"cross")", 0, PositionSide::Closed,
       "invalid position side: "},
      {"unknown margin mode", R"("pos":"1","instType":"SWAP","posSide":"long","mgnMode":"Cross")", 0,
       PositionSide::Closed, "invalid trade mode: Cross"},
  };
  Harness h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.reply(R"({"code":"0","msg":"","data":[{"instId":"BTC-USDT-SWAP","uTime":"1700000000000",)" + c.fields + "}]}");
    auto got = block_on(h.client->get_open_positions(std::nullopt, std::nullopt));
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_DOUBLE_EQ((*got)[0].quantity, c.quantity);
    EXPECT_EQ((*got)[0].position_side, c.side);
    EXPECT_EQ((*got)[0].leverage, 1.0);
    EXPECT_EQ((*got)[0].symbol, CurrencyPair("BTC", "USDT"));
  }
  EXPECT_EQ(h.sent().back().url, "https://aws.okx.com/api/v5/account/positions?instType=SWAP");

  // The account-wide reply lists the inverse position too: skipped, with a
  // debug record. The entry price is the average open price, not "usdPx".
  testing_support::LogCapture logs(lx_core::log::Level::Debug);
  h.reply(fixture("positions_swap.json"));
  auto real = block_on(h.client->get_open_positions(std::nullopt, std::nullopt));
  ASSERT_TRUE(real) << real.error().to_string();
  ASSERT_EQ(real->size(), 1u);
  const auto& p = real->front();
  EXPECT_EQ(p.symbol, CurrencyPair("BTC", "USDT"));
  EXPECT_EQ(p.quantity, 0.02);  // 2 contracts of 0.01 BTC
  EXPECT_EQ(p.position_side, PositionSide::OneWayLong);
  EXPECT_EQ(p.margin, PositionMargin::Cross);
  EXPECT_EQ(p.entry_price, 91957.1);
  EXPECT_EQ(p.value, 1820.06);
  EXPECT_EQ(p.unrealized_pnl, -19.082);
  EXPECT_EQ(p.liquidation_price, 45123.4);
  EXPECT_EQ(p.initial_margin, 182.006);
  EXPECT_EQ(p.leverage, 10.0);
  EXPECT_EQ(p.updated_time->time_since_epoch().count(), 1733900500000);
  EXPECT_EQ(logged(logs, lx_core::log::Level::Debug, "position of BTC-USD-SWAP").size(), 1u);
}

TEST(OkxLinearClient, BalanceBookAndFunding) {
  Harness h;
  h.reply(fixture("balance_reply.json"));
  auto balance = block_on(h.client->get_account_balance(std::vector<std::string>{"BTC", "USDT"}, std::nullopt));
  ASSERT_TRUE(balance) << balance.error().to_string();
  EXPECT_EQ(h.sent().back().url, "https://aws.okx.com/api/v5/account/balance?ccy=BTC,USDT");
  ASSERT_FALSE(balance->empty());
  EXPECT_EQ((*balance)[0].initial_margin, std::nullopt);  // not among the details read
  EXPECT_EQ((*balance)[0].margin_balance, (*balance)[0].equity);
  EXPECT_TRUE((*balance)[0].equity.has_value());
  EXPECT_EQ((*balance)[0].exchange, Exchange::OkxLinear);

  h.reply(fixture("books_reply.json"));
  auto book = block_on(h.client->get_order_book_snapshot(CurrencyPair("ETH", "USDT"), ParamMap{{"sz", "400"}}));
  ASSERT_TRUE(book) << book.error().to_string();
  EXPECT_EQ(h.sent().back().url, "https://aws.okx.com/api/v5/market/books?instId=ETH-USDT-SWAP&sz=25");
  EXPECT_EQ(book->exchange, Exchange::OkxLinear);

  const std::size_t before = h.sent().size();
  h.reply(R"({"code":"0","msg":"","data":[{"instType":"SWAP","instId":"BTC-USDT-SWAP","fundingRate":"0.0001",)"
          R"("fundingTime":"1700000000000","nextFundingRate":"0.0002","nextFundingTime":"1700028800000"}]})");
  h.reply(R"({"code":"0","msg":"","data":[{"instType":"SWAP","instId":"BTC-USDT-SWAP","markPx":"37000.1","ts":"1"}]})");
  auto funding = block_on(h.client->get_funding_rate(CurrencyPair("BTC", "USDT")));
  ASSERT_TRUE(funding) << funding.error().to_string();
  const auto sent = h.sent();
  ASSERT_EQ(sent.size(), before + 2);
  EXPECT_EQ(sent[before].url, "https://aws.okx.com/api/v5/public/funding-rate?instId=BTC-USDT-SWAP");
  EXPECT_EQ(sent[before + 1].url, "https://aws.okx.com/api/v5/public/mark-price?instId=BTC-USDT-SWAP&instType=SWAP");
  EXPECT_EQ(funding->funding_rate, 0.0001);
  EXPECT_EQ(funding->mark_price, 37000.1);
  EXPECT_EQ(funding->next_funding_time.time_since_epoch().count(), 1700000000000);

  // A failed funding request sends no mark-price request.
  h.reply(R"({"code":"50001","msg":"busy","data":[]})");
  auto failed = block_on(h.client->get_funding_rate(CurrencyPair("BTC", "USDT")));
  EXPECT_FALSE(failed);
  EXPECT_EQ(h.sent().size(), before + 3);
}

}  // namespace
}  // namespace lx_exchanges::okx::linear::rest
