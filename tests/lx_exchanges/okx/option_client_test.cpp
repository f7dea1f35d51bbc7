// The OKX options client over a scripted sender: the two family lists through
// its own cache entry, option ids from the extra parameters, contract counts
// in the underlying, every operation's request, and the refusals that send
// nothing.

#include <chrono>

#include <boost/json/parse.hpp>

#include "lx_exchanges/okx/contract_harness.hpp"
#include "lx_exchanges/okx/option/rest/client.hpp"

namespace lx_exchanges::okx::option::rest {
namespace {

using namespace lx_exchanges::okx::contract_test;
using lx_core::domain::exchanges::entities::CancelOrderRequest;
using lx_core::domain::exchanges::entities::OptionType;
using lx_core::domain::exchanges::entities::TimeInForce;

constexpr const char* kBtcList = "https://aws.okx.com/api/v5/public/instruments?instFamily=BTC-USD&instType=OPTION";
constexpr const char* kEthList = "https://aws.okx.com/api/v5/public/instruments?instFamily=ETH-USD&instType=OPTION";
constexpr const char* kCall = "BTC-USD-250328-90000-C";
constexpr const char* kExpiryMs = "1743148800000";  // 2025-03-28 08:00 UTC

struct Harness {
  std::shared_ptr<ScriptedSender> sender = std::make_shared<ScriptedSender>();
  std::optional<Client> client;

  Harness() {
    test::EnvGuard env("ORVANE_OKX_REST_URL", std::nullopt);
    sender->push(ScriptedReply::respond(200, fixture("instruments_option_btc.json")));
    sender->push(ScriptedReply::respond(200, fixture("instruments_option_eth.json")));
    auto built = block_on(Client::create(config(), std::nullopt, sender, &fixed_clock));
    EXPECT_TRUE(built) << built.error().to_string();
    if (built) client.emplace(std::move(built).value());
  }
  void reply(const std::string& body) { sender->push(ScriptedReply::respond(200, body)); }
  std::vector<HttpRequest> sent() const {
    auto all = sender->requests();
    return {all.begin() + 2, all.end()};
  }
};

ParamMap option(const char* price = "90000", const char* type = "call") {
  return ParamMap{{"option_price", price}, {"option_delivery_date", kExpiryMs}, {"option_type", type}};
}

OrderRequest order(double qty, double price, OrderType::Kind kind = OrderType::Kind::Limit,
                   OrderSide side = OrderSide::Buy, ParamMap extra = option()) {
  OrderRequest o = order_in("USD", "BTC", qty, price, kind, side);
  o.extra_params = std::move(extra);
  return o;
}

TEST(OkxOptionClient, ConstructionLoadsBothFamiliesUnderItsOwnKey) {
  test::EnvGuard env("ORVANE_OKX_REST_URL", std::nullopt);
  auto cache = lx_core::cache::make_in_memory_cache(8);
  const std::string key = "okx-option-rest_aws.okx.com_symbol_info";
  // A swap list cached under the option key does not read as options: fetched again.
  ASSERT_TRUE(cache->insert(key, fixture("instruments_swap_inverse.json")));

  auto sender = std::make_shared<ScriptedSender>();
  sender->push(ScriptedReply::respond(200, fixture("instruments_option_btc.json")));
  sender->push(ScriptedReply::respond(200, fixture("instruments_option_eth.json")));
  auto first = block_on(Client::create(config(Environment::Mainnet, cache), std::nullopt, sender, &fixed_clock));
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_EQ(sender->request_count(), 2u);
  EXPECT_EQ(sender->requests()[0].url, kBtcList);
  EXPECT_EQ(sender->requests()[1].url, kEthList);
  EXPECT_EQ(first->client_id(), "okx-option");
  EXPECT_EQ(first->exchange(), Exchange::OkxOption);
  EXPECT_EQ(block_on(first->base_url()), "aws.okx.com");
  // BTC records come first in the stored list.
  const std::string stored = cache->get(key).value().value();
  EXPECT_LT(stored.find(kCall), stored.find("ETH-USD-250328-3000-C"));

  auto second = block_on(Client::create(config(Environment::Mainnet, cache), std::nullopt, sender, &fixed_clock));
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(sender->request_count(), 2u);
  EXPECT_EQ(second->unified_symbol_info(), first->unified_symbol_info());
  EXPECT_EQ(second->symbol_info(), first->symbol_info());

  const auto& call = second->unified_symbol_info().at(kCall);
  EXPECT_EQ(call.symbol, CurrencyPair("BTC", "USD"));
  EXPECT_EQ(call.exchange, Exchange::OkxOption);
  EXPECT_EQ(call.quantity_precision, 2);
  EXPECT_EQ(call.price_precision, 4);
  EXPECT_DOUBLE_EQ(call.min_qty, 0.01);
  EXPECT_DOUBLE_EQ(call.max_qty, 50.0);
  EXPECT_EQ(call.max_amount, 5000.0);
  EXPECT_EQ(call.min_amount, 1.0);
  EXPECT_EQ(call.quanto_multiplier, 0.01);
  ASSERT_TRUE(call.option_info);
  EXPECT_EQ(call.option_info->option_type, OptionType::Call);
  EXPECT_EQ(call.option_info->price, 90000.0);
  EXPECT_EQ(call.option_info->settle_coin, "BTC");
  EXPECT_TRUE(call.option_info->delivery_time ==
              std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(1743148800000)));
  EXPECT_EQ(second->unified_symbol_info().at("BTC-USD-250328-80000-P").option_info->option_type, OptionType::Put);
  // "c" in lower case is a call too.
  EXPECT_EQ(second->unified_symbol_info().at("ETH-USD-250328-3000-C").option_info->option_type, OptionType::Call);

  auto testnet = block_on(Client::create(config(Environment::Testnet, cache), std::nullopt, sender));
  ASSERT_FALSE(testnet);
  EXPECT_EQ(testnet.error().to_string(), "Testnet is not supported on OKX");
  EXPECT_EQ(sender->request_count(), 2u);
}

TEST(OkxOptionClient, FailedSecondFamilyCachesNothing) {
  test::EnvGuard env("ORVANE_OKX_REST_URL", std::nullopt);
  auto cache = lx_core::cache::make_in_memory_cache(8);
  auto sender = std::make_shared<ScriptedSender>();
  sender->push(ScriptedReply::respond(200, fixture("instruments_option_btc.json")));
  sender->push(ScriptedReply::respond(200, R"({"code":"51000","msg":"Parameter instFamily error","data":[]})"));
  auto built = block_on(Client::create(config(Environment::Mainnet, cache), std::nullopt, sender, &fixed_clock));
  ASSERT_FALSE(built);
  EXPECT_NE(built.error().to_string().find("Parameter instFamily error"), std::string::npos)
      << built.error().to_string();
  EXPECT_FALSE(cache->get("okx-option-rest_aws.okx.com_symbol_info").value());

  // A list whose underlying has no "-" cannot name its pair.
  std::string bad = fixture("instruments_option_eth.json");
  bad.replace(bad.find("\"uly\": \"ETH-USD\""), 16, "\"uly\": \"ETHUSD\"");
  sender->push(ScriptedReply::respond(200, fixture("instruments_option_btc.json")));
  sender->push(ScriptedReply::respond(200, bad));
  auto unsplit = block_on(Client::create(config(Environment::Mainnet, cache), std::nullopt, sender, &fixed_clock));
  ASSERT_FALSE(unsplit);
  EXPECT_EQ(unsplit.error().to_string(), "Invalid symbol: ETHUSD");
}

TEST(OkxOptionClient, OptionIdentifiers) {
  struct Case {
    ExtraParams extra;
    std::string id;
  };
  const Case cases[] = {
      {option("90000", "call"), kCall},
      {option("90000", "C"), kCall},
      {option("80000", "put"), "BTC-USD-250328-80000-P"},
      {option("80000", "x"), "BTC-USD-250328-80000-P"},
      {ParamMap{{"option_price", "90000"}}, "BTC-USD--90000-"},
      {std::nullopt, "BTC-USD---"},
      // The day is the UTC date: one millisecond before midnight and at it.
      {ParamMap{{"option_delivery_date", "1743206399999"}}, "BTC-USD-250328--"},
      {ParamMap{{"option_delivery_date", "1743206400000"}}, "BTC-USD-250329--"},
  };
  for (const Case& c : cases) {
    auto id = option_inst_id(CurrencyPair("BTC", "USD"), c.extra);
    ASSERT_TRUE(id) << id.error().to_string();
    EXPECT_EQ(id.value(), c.id);
  }
  EXPECT_FALSE(option_inst_id(CurrencyPair("BTC", "USD"), ParamMap{{"option_delivery_date", "soon"}}));
  auto hostile = option_inst_id(CurrencyPair("BTC", "USD"), ParamMap{{"option_price", "9&instType=SPOT"}});
  ASSERT_FALSE(hostile);
  EXPECT_EQ(hostile.error().to_string(), R"(Invalid option_price value: "9&instType=SPOT")");

  Harness h;
  auto one = block_on(h.client->get_symbol_info(CurrencyPair("BTC", "USD"), option()));
  ASSERT_TRUE(one) << one.error().to_string();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_TRUE(one->contains(kCall));
  auto all = block_on(h.client->get_symbol_info(std::nullopt, option()));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  auto missing = block_on(h.client->get_symbol_info(CurrencyPair("BTC", "USD"), option("90000.0")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Unable to find symbol info for BTC-USD-250328-90000.0-C");
  EXPECT_EQ(h.sent().size(), 0u);
}

TEST(OkxOptionClient, PlacementBodies) {
  struct Case {
    const char* name;
    OrderRequest order;
    std::string body;
  };
  const Case cases[] = {
      {"0.29 BTC at ctMult 0.01 is 29 contracts, not 28", order(0.29, 0.05),
       R"({"instId":"BTC-USD-250328-90000-C","sz":"29","px":"0.05","side":"buy","ordType":"limit"})"},
      {"trade mode, reduce-only flag, post-only and the client id as given",
       with(order(0.05, 0.1, OrderType::Kind::Limit, OrderSide::Sell),
            [](OrderRequest& o) {
              o.reduce_only = true;
              o.post_only = true;
              o.client_order_id = ClientOrderId("aB1");
              o.extra_params->emplace("tradeMode", "isolated");
              o.extra_params->emplace("tdMode", "cash");
              o.extra_params->emplace("ccy", "BTC");
            }),
       R"({"instId":"BTC-USD-250328-90000-C","sz":"5","clOrdId":"aB1","px":"0.1","side":"sell",)"
       R"("ordType":"post_only","reduceOnly":true,"tdMode":"isolated"})"},
      {"hedge mode sends neither reduceOnly nor posSide",
       with(order(0.01, 0.1), [](OrderRequest& o) {
         o.reduce_only = true;
         o.hedge_mode = true;
       }),
       R"({"instId":"BTC-USD-250328-90000-C","sz":"1","px":"0.1","side":"buy","ordType":"limit"})"},
      {"market buy sized by its premium", order(2.0, 3.6, OrderType::Kind::Market),
       R"({"instId":"BTC-USD-250328-90000-C","sz":"7","side":"buy","ordType":"market"})"},
      {"market sell sized in contracts", order(0.02, 3.6, OrderType::Kind::Market, OrderSide::Sell),
       R"({"instId":"BTC-USD-250328-90000-C","sz":"2","side":"sell","ordType":"market"})"},
      {"triggers ride on the order; the take-profit may equal the price",
       with(order(0.01, 100.0), [](OrderRequest& o) {
         o.extra_params->emplace("takeProfitPrice", "100");
         o.extra_params->emplace("stopLossPrice", "99");
         o.extra_params->emplace("takeProfitTriggerType", "last");
       }),
       R"({"instId":"BTC-USD-250328-90000-C","sz":"1","px":"100","side":"buy","ordType":"limit",)"
       R"("tpTriggerPx":"100","tpOrdPx":"100","slTriggerPx":"99","slOrdPx":"99","tpTriggerPxType":"last"})"},
      {"order price 1.0 attaches the trigger unchecked",
       with(order(0.01, 1.0), [](OrderRequest& o) { o.extra_params->emplace("stopLossPrice", "5"); }),
       R"({"instId":"BTC-USD-250328-90000-C","sz":"1","px":"1","side":"buy","ordType":"limit",)"
       R"("slTriggerPx":"5","slOrdPx":"5"})"},
  };
  Harness h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.reply(fixture("order_create_reply.json"));
    auto placed = block_on(h.client->place_order(c.order));
    ASSERT_TRUE(placed) << placed.error().to_string();
    EXPECT_EQ(placed->exchange, Exchange::OkxOption);
    EXPECT_EQ(placed->symbol, kCall);
    EXPECT_EQ(placed->quantity, c.order.quantity);
    EXPECT_EQ(placed->orig.s_code, "0");  // "sCode" reads
    const HttpRequest r = h.sent().back();
    EXPECT_EQ(r.url, "https://aws.okx.com/api/v5/trade/order");
    EXPECT_EQ(boost::json::parse(*r.body), boost::json::parse(c.body));
  }
  const HttpRequest r = h.sent().back();
  const HeadersBuilderOkx check(API::Option, "okx-key-0001", "okx-secret", "okx-pass", Environment::Mainnet);
  EXPECT_EQ(header(r, "OK-ACCESS-SIGN"), check.sign("2020-12-08T09:08:57.715ZPOST/api/v5/trade/order" + *r.body));
}

TEST(OkxOptionClient, RefusalsSendNothing) {
  struct Case {
    const char* name;
    OrderRequest order;
    std::string error;
  };
  const Case cases[] = {
      {"no option parameters", order(0.01, 0.1, OrderType::Kind::Limit, OrderSide::Buy, ParamMap{}),
       R"(This currency pair is invalid: CurrencyPair { base: "BTC", quote: "USD" })"},
      // The smallest quantity is minSz 1 × ctVal 1 × ctMult 0.01.
      {"below one contract", order(0.005, 0.1),
       "The quantity is invalid: 0.005, one contract value is: 1.0, so quantity must be greater than: 0.01"},
      {"above maxMktSz", order(50.01, 0.1),
       "The quantity is invalid: 50.01, one contract value is: 1.0, so quantity must be at most: 50.0"},
      {"market buy premium below one", order(0.5, 1.5, OrderType::Kind::Market),
       "The quantity is invalid: 0.5, in market order the quantity multiply market price must be more than: 1.0"},
      {"price text that could change the query", order(0.01, 0.1, OrderType::Kind::Limit, OrderSide::Buy,
                                                       option("9#0")),
       R"(Invalid option_price value: "9#0")"},
      {"delivery date that is no time",
       order(0.01, 0.1, OrderType::Kind::Limit, OrderSide::Buy, ParamMap{{"option_delivery_date", "9e99"}}),
       R"(option delivery date "9e99" is not an integer count of milliseconds)"},
      {"stop-loss on a sell below its price",
       with(order(0.01, 100.0, OrderType::Kind::Limit, OrderSide::Sell),
            [](OrderRequest& o) { o.extra_params->emplace("stopLossPrice", "99"); }),
       R"(The sl price is invalid: "99")"},
      {"take-profit that is no number",
       with(order(0.01, 1.0), [](OrderRequest& o) { o.extra_params->emplace("takeProfitPrice", "abc"); }),
       R"(The tp price is invalid: "abc")"},
      {"stop-market: OKX takes triggers only as algo orders", order(0.01, 0.2, OrderType::Kind::StopMarket),
       "OkxOption takes no stop orders: OKX takes trigger orders only through its algo-order endpoint "
       "(/api/v5/trade/order-algo), which this engine does not have"},
      {"client id with a dash", with(order(0.01, 0.1), [](OrderRequest& o) { o.client_order_id = ClientOrderId("a-b"); }),
       "ClientOrderId can only exists a combination of case-sensitive alphanumerics, all numbers, or all letters of up "
       "to 32 characters."},
  };
  Harness h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto single = block_on(h.client->place_order(c.order));
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error().to_string(), c.error);
    // The batch refuses whole at the refused order.
    auto batch = block_on(h.client->place_batch_order({order(0.01, 0.1), c.order}));
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error().to_string(), c.error);
  }
  const std::pair<Res<bool>, std::string> refusals[] = {
      {block_on(h.client->get_open_positions(std::nullopt, std::nullopt)).map([](auto&&) { return true; }),
       "OkxOption API does not support get open positions yet!"},
      {block_on(h.client->get_order_book_snapshot(CurrencyPair("BTC", "USD"), std::nullopt))
           .map([](auto&&) { return true; }),
       "OkxOption does not support get_order_book_snapshot"},
      {block_on(h.client->get_funding_rate(CurrencyPair("BTC", "USD"))).map([](auto&&) { return true; }),
       "OkxOption has yet to implement get_funding_rate"},
      {block_on(h.client->get_order_details(CurrencyPair("BTC", "USD"), "c1")).map([](auto&&) { return true; }),
       "OkxOption has yet to implement get_order_details"},
      {block_on(h.client->get_current_hedge_mode(std::nullopt)), "OkxOption has yet to implement get_current_hedge_mode"},
  };
  for (const auto& [result, text] : refusals) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), text);
  }
  EXPECT_EQ(h.sent().size(), 0u);
}

TEST(OkxOptionClient, AmendmentsAndBatches) {
  Harness h;
  ReplaceOrderRequest amend;
  amend.currency_pair = CurrencyPair("BTC", "USD");
  amend.order_id = OrderId(ClientOrderId("c1"));
  amend.quantity = 0.07;
  amend.price = 0.055;
  amend.extra_params = option();
  amend.hedge_mode = true;
  h.reply(R"({"code":"0","msg":"","data":[{"ordId":"9","clOrdId":"c1","reqId":"r1","sCode":"0","sMsg":""}]})");
  auto amended = block_on(h.client->replace_order(amend));
  ASSERT_TRUE(amended) << amended.error().to_string();
  EXPECT_EQ(amended->orig.request_id, "r1");
  EXPECT_EQ(amended->symbol, "BTC/USD");
  EXPECT_EQ(h.sent().back().url, "https://aws.okx.com/api/v5/trade/amend-order");
  EXPECT_EQ(boost::json::parse(*h.sent().back().body),
            boost::json::parse(R"({"instId":"BTC-USD-250328-90000-C","newSz":"7","clOrdId":"c1","newPx":"0.055"})"));

  // Batch amendment: the same rule per entry; the whole batch refused at an unknown option.
  ReplaceOrderRequest other = amend;
  other.order_id = OrderId(ExchangeOrderId("10"));
  other.quantity = 0.29;
  h.reply(R"({"code":"0","msg":"","data":[{"ordId":"9","clOrdId":"c1","reqId":"r1","sCode":"0","sMsg":""},)"
          R"({"ordId":"10","clOrdId":"","reqId":"r2","sCode":"51503","sMsg":"Order does not exist"}]})");
  auto batch = block_on(h.client->replace_batch_order({amend, other}));
  ASSERT_TRUE(batch) << batch.error().to_string();
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ((*batch)[1].orig.s_code, "51503");
  EXPECT_EQ(boost::json::parse(*h.sent().back().body),
            boost::json::parse(R"([{"instId":"BTC-USD-250328-90000-C","newSz":"7","clOrdId":"c1","newPx":"0.055"},)"
                               R"({"instId":"BTC-USD-250328-90000-C","newSz":"29","ordId":"10","newPx":"0.055"}])"));
  other.extra_params.reset();
  const std::size_t before = h.sent().size();
  auto refused = block_on(h.client->replace_batch_order({amend, other}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), R"(This currency pair is invalid: CurrencyPair { base: "BTC", quote: "USD" })");
  EXPECT_EQ(h.sent().size(), before);

  // Batch placement with code 2: every entry reaches the caller.
  h.reply(R"({"code":"2","msg":"","data":[{"ordId":"1","clOrdId":"","tag":"","sCode":"0","sMsg":""},)"
          R"({"ordId":"","clOrdId":"","tag":"","sCode":"51008","sMsg":"Insufficient balance"}]})");
  auto placed = block_on(h.client->place_batch_order({order(0.01, 0.1), order(0.02, 0.1)}));
  ASSERT_TRUE(placed) << placed.error().to_string();
  ASSERT_EQ(placed->size(), 2u);
  EXPECT_EQ((*placed)[1].orig.s_code, "51008");
  EXPECT_EQ((*placed)[1].exchange, Exchange::OkxOption);
  EXPECT_EQ(h.sent().back().url, "https://aws.okx.com/api/v5/trade/batch-orders");

  // Cancellation: the option id from each request's parameters, the pair required.
  CancelOrderRequest cancel;
  cancel.currency_pair = CurrencyPair("BTC", "USD");
  cancel.order_id = OrderId(ExchangeOrderId("123"));
  cancel.extra_params = option();
  CancelOrderRequest bare = cancel;
  bare.extra_params.reset();
  h.reply(R"({"code":"0","msg":"","data":[{"ordId":"123","clOrdId":"","sCode":"0","sMsg":""},)"
          R"({"ordId":"123","clOrdId":"","sCode":"0","sMsg":""}]})");
  auto cancelled = block_on(h.client->cancel_batch_order({cancel, bare}));
  ASSERT_TRUE(cancelled) << cancelled.error().to_string();
  EXPECT_EQ(h.sent().back().url, "https://aws.okx.com/api/v5/trade/cancel-batch-orders");
  EXPECT_EQ(boost::json::parse(*h.sent().back().body),
            boost::json::parse(R"([{"ordId":"123","instId":"BTC-USD-250328-90000-C"},)"
                               R"({"ordId":"123","instId":"BTC-USD---"}])"));
  bare.currency_pair.reset();
  auto no_pair = block_on(h.client->cancel_batch_order({cancel, bare}));
  ASSERT_FALSE(no_pair);
  EXPECT_EQ(no_pair.error().to_string(), "Currency pair is required");
  auto all = block_on(h.client->cancel_all_orders({}));
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().to_string(), "OKX has no [cancel_all_orders]");
}

TEST(OkxOptionClient, OpenOrdersAndBalance) {
  Harness h;
  h.reply(fixture("open_orders_option.json"));
  auto orders = block_on(h.client->get_open_orders(CurrencyPair("BTC", "USD"),
                                                   [] {
                                                     ParamMap p = option("90000", "c");
                                                     p.emplace("state", "live");
                                                     return p;
                                                   }()));
  ASSERT_TRUE(orders) << orders.error().to_string();
  EXPECT_EQ(h.sent().back().url,
            "https://aws.okx.com/api/v5/trade/orders-pending?instId=BTC-USD-250328-90000-C&instType=OPTION&state=live");
  ASSERT_EQ(orders->size(), 2u);
  const auto& first = (*orders)[0];
  EXPECT_EQ(first.symbol, kCall);
  EXPECT_EQ(first.quantity, 0.02);  // 2 contracts of 0.01 BTC, as placed
  EXPECT_EQ(first.order_type, OrderType(OrderType::Kind::LimitMaker));
  EXPECT_EQ(first.time_in_force, TimeInForce::PostOnly);
  EXPECT_EQ(first.reduce_only, true);
  EXPECT_EQ(first.exchange, Exchange::OkxOption);
  EXPECT_EQ((*orders)[1].time_in_force, TimeInForce::IOC);
  EXPECT_EQ((*orders)[1].reduce_only, false);

  h.reply(fixture("balance_reply.json"));
  auto balances = block_on(h.client->get_account_balance(std::vector<std::string>{"BTC", "USDT"}, std::nullopt));
  ASSERT_TRUE(balances) << balances.error().to_string();
  EXPECT_EQ(h.sent().back().url, "https://aws.okx.com/api/v5/account/balance?ccy=BTC,USDT");
  ASSERT_FALSE(balances->empty());
  EXPECT_EQ(balances->front().exchange, Exchange::OkxOption);
}

}  // namespace
}  // namespace lx_exchanges::okx::option::rest
