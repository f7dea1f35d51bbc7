// Batch placement, cancellation and amendment.

#include <gtest/gtest.h>

#include "lx_core/domain/exchanges/rest_caller.hpp"
#include "lx_exchanges/bybit/futures/harness.hpp"
#include "testing/log_capture.hpp"

namespace lx_exchanges::bybit::futures {
namespace {

using namespace testing;
using lx_core::domain::exchanges::UnifiedRestAdapter;
using lx_core::domain::exchanges::entities::ClientOrderId;
using lx_core::domain::exchanges::entities::Direction;
using lx_core::domain::exchanges::entities::ExchangeOrderId;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::TimeInForce;

// Builds a sell order against USDT. A price is always set, even for market types, so the expected
// bodies can show where it is left out.
OrderRequest order(const std::string& base, double qty, OrderType type = OrderType::Kind::Market) {
  OrderRequest o;
  o.currency_pair = CurrencyPair(base, "USDT");
  o.side = OrderSide::Sell;
  o.order_type = type;
  o.time_in_force = TimeInForce::IOC;
  o.quantity = qty;
  o.price = 27000.55;
  return o;
}

// Two created entries, the second reported as failed in "retExtInfo".
const std::string kCreateReply =
    R"({"retCode":0,"retMsg":"OK","result":{"list":[)"
    R"({"category":"linear","symbol":"BTCUSDT","orderId":"e-1","orderLinkId":"c-1","createAt":"1700000000000"},)"
    R"({"category":"linear","symbol":"ETHUSDT","orderId":"","orderLinkId":"c-2","createAt":""}]},)"
    R"("retExtInfo":{"list":[{"code":0,"msg":"OK"},{"code":10001,"msg":"too late"}]},"time":1})";

// A single successful entry, used for cancellation as well as amendment. It stays at one entry
// even when two requests are sent, which separates the count of replies from the count of
// requests.
const std::string kIdsReply =
    R"({"retCode":0,"retMsg":"OK","result":{"list":[)"
    R"({"category":"linear","symbol":"BTCUSDT","orderId":"e-1","orderLinkId":"c-1"}]},)"
    R"("retExtInfo":{"list":[{"code":0,"msg":"OK"}]},"time":1})";

// Places a stop-limit and a stop-market order in one request through the unified adapter, then
// checks the body, the per-entry responses and the warning for the entry that failed.
TEST(BybitFuturesBatch, PlacementBodyAndResponses) {
  // With the level at Warn, the clients' debug records of raw replies are not expected here, so
  // the count further down covers warnings only.
  testing_support::LogCapture logs(lx_core::log::Level::Warn);
  auto sender = std::make_shared<ScriptedSender>();
  UnifiedRestAdapter<linear::rest::Client> adapter(scripted_transport(sender, Exchange::BybitLinear, API::LinearV5),
                                                   kHost, "id", default_instruments(),
                                                   default_symbols(Exchange::BybitLinear));
  // Direction Up becomes triggerDirection 1 and Down becomes 2. The trigger prices become the
  // strings "26000" and "1500", and the order types are reduced to Limit and Market.
  auto stop = order("BTC", 0.123456, OrderType::stop_limit(Direction::Up, 26000));
  // Setting post-only does not alter the body: timeInForce is still the IOC from the helper.
  stop.post_only = true;
  stop.client_order_id = ClientOrderId("c-1");
  auto second = order("ETH", 2, OrderType::stop_market(Direction::Down, 1500));
  // Extra parameters are applied after the computed fields, so "9" replaces the quantity of 2 in
  // the body.
  second.extra_params = ParamMap{{"Referer", "broker-1"}, {"qty", "9"}};
  sender->push(ScriptedReply::respond(200, kCreateReply));
  auto r = run(adapter.unified_batch_create_order({stop, second}));
  ASSERT_TRUE(r) << r.error().to_string();

  const auto reqs = sender->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].url, url("/v5/order/create-batch"));
  // One request carries several orders, so the Referer of a single order is not made a header. It
  // stays in that order's item in the body.
  EXPECT_EQ(header(reqs[0], "Referer"), std::nullopt);
  // The quantity 0.123456 is cut to "0.123". The market order has no price although the helper set
  // 27000.55. Quantities, prices and positionIdx are strings, while triggerDirection is a number
  // and reduceOnly a boolean.
  EXPECT_EQ(*reqs[0].body,
            R"({"category":"linear","request":[)"
            R"({"orderLinkId":"c-1","orderType":"Limit","positionIdx":"0","price":"27000.55","qty":"0.123",)"
            R"("reduceOnly":false,"side":"Sell","symbol":"BTCUSDT","timeInForce":"IOC","triggerDirection":1,)"
            R"("triggerPrice":"26000"},)"
            R"({"Referer":"broker-1","orderType":"Market","positionIdx":"0","qty":"9","reduceOnly":false,)"
            R"("side":"Sell","symbol":"ETHUSDT","timeInForce":"IOC","triggerDirection":2,"triggerPrice":"1500"}]})");

  // One response per reply entry, failed ones included, with a warning each.
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].exchange_order_id.str(), "e-1");
  // The failed entry has an empty orderId, so the client id is what ties it to its order.
  EXPECT_EQ((*r)[1].client_order_id.str(), "c-2");
  // Each response keeps its own list entry. JSON objects compare equal whatever the order of their
  // keys, so the expected text need not follow the reply's order.
  EXPECT_EQ((*r)[0].orig,
            boost::json::parse(R"({"category":"linear","createAt":"1700000000000","orderId":"e-1",)"
                               R"("orderLinkId":"c-1","symbol":"BTCUSDT"})"));
  const auto records = logs.records();
  // Entries are counted from zero. Entry 0 has code 0 and logs nothing, while entry 1 has code
  // 10001 and produces the one warning.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "lx_exchanges::bybit::linear::rest::client");
  EXPECT_NE(records[0].message.find("[place_batch_order] entry 1 failed"), std::string::npos) << records[0].message;
}

// An empty batch is not answered locally: a request with an empty list goes out, and the empty
// reply list gives an empty result.
TEST(BybitFuturesBatch, EmptyPlacementIsSent) {
  Harness<linear::rest::Client> h;
  h.reply(ok(R"({"list":[]})"));
  auto r = run(h.client.place_batch_order({}));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(h.only_body(), R"({"category":"linear","request":[]})");
}

// Items are checked in order while the body is built, and one bad item fails the whole batch. No
// reply is scripted, and the final count shows that none of the five calls sent anything, not even
// the valid items before the bad one.
TEST(BybitFuturesBatch, FirstRefusedItemStopsTheBatch) {
  Harness<linear::rest::Client> h;
  // The second order has an unknown pair, and the third exceeds the BTCUSDT maximum of 100. The
  // error names the pair, so the check stopped at the second order.
  EXPECT_EQ(error_text(run(h.client.place_batch_order({order("BTC", 1), order("XRP", 1), order("BTC", 1000)}))),
            R"(This currency pair is invalid: CurrencyPair { base: "XRP", quote: "USDT" })");
  auto bad_extra = order("BTC", 1);
  // The value of mmp is parsed as a boolean, and "1" is not accepted as true.
  bad_extra.extra_params = ParamMap{{"mmp", "1"}};
  EXPECT_EQ(error_text(run(h.client.place_batch_order({bad_extra}))),
            R"(Unable to parse mmp value: "1", error: ParseBoolError)");
  EXPECT_EQ(error_text(run(h.client.place_batch_order({order("BTC", 1, OrderType::Kind::BlockTrade)}))),
            "Invalid order type: BlockTrade");

  // The first and third cancellations are valid. Only the second has no pair, and it decides the
  // result.
  std::vector<CancelOrderRequest> cancels{{CurrencyPair("BTC", "USDT"), ExchangeOrderId("1"), {}},
                                          {std::nullopt, ExchangeOrderId("2"), {}},
                                          {CurrencyPair("BTC", "USDT"), ExchangeOrderId("3"), {}}};
  EXPECT_EQ(error_text(run(h.client.cancel_batch_order(cancels))), "Symbol is required!");

  ReplaceOrderRequest big;
  big.currency_pair = CurrencyPair("BTC", "USDT");
  // Just above the maximum of 100. No order id or price is set, and the error is still about the
  // quantity.
  big.quantity = 100.5;
  EXPECT_EQ(error_text(run(h.client.replace_batch_order({big}))),
            "The quantity is invalid: 100.5, quantity must be within: 0.001, and: 100.0");
  EXPECT_EQ(h.sender->request_count(), 0u);
}

TEST(BybitFuturesBatch, CancellationAndAmendmentBodies) {
  Harness<linear::rest::Client> h;
  // Both calls use one harness, so the cancellation is request 0 and the amendment is request 1.
  // Each reply is queued just before the call that uses it.
  h.reply(kIdsReply);
  // The two items show both kinds of id in one batch. The orderFilter of the first is not sent.
  auto cancelled = run(h.client.cancel_batch_order(
      {{CurrencyPair("BTC", "USDT"), ExchangeOrderId("e-1"), ParamMap{{"orderFilter", "x"}}},
       {CurrencyPair("ETH", "USDT"), ClientOrderId("c-2"), std::nullopt}}));
  ASSERT_TRUE(cancelled) << cancelled.error().to_string();
  ASSERT_EQ(cancelled->size(), 1u);  // the reply's entries, not the requests
  EXPECT_EQ((*cancelled)[0].exchange, Exchange::BybitLinear);
  EXPECT_EQ(h.requests().at(0).url, url("/v5/order/cancel-batch"));
  EXPECT_EQ(*h.requests().at(0).body,
            R"({"category":"linear","request":[{"orderId":"e-1","symbol":"BTCUSDT"},)"
            R"({"orderLinkId":"c-2","symbol":"ETHUSDT"}]})");

  ReplaceOrderRequest amend;
  amend.currency_pair = CurrencyPair("BTC", "USDT");
  // 0.1239 is 123.9 steps of 0.001. It is cut to 0.123, where rounding would give 0.124.
  amend.quantity = 0.1239;
  amend.price = 27000.55;
  amend.order_id = ClientOrderId("c-1");
  amend.extra_params = ParamMap{{"Referer", "broker-1"}};
  h.reply(kIdsReply);
  auto amended = run(h.client.replace_batch_order({amend}));
  ASSERT_TRUE(amended) << amended.error().to_string();
  const auto req = h.requests().at(1);
  EXPECT_EQ(req.url, url("/v5/order/amend-batch"));
  EXPECT_EQ(*req.body,
            R"({"category":"linear","request":[{"orderLinkId":"c-1","price":"27000.55","qty":"0.123","symbol":"BTCUSDT"}]})");
  // Here the Referer is dropped entirely, from the header as well as from the item. A single
  // amendment puts it in the header, and batch placement leaves it in the item.
  EXPECT_EQ(header(req, "Referer"), std::nullopt);

  // Amendment needs the instruments for its quantity check, so they are passed in. The symbol
  // information may stay empty.
  UnifiedRestAdapter<linear::rest::Client> adapter(scripted_transport(h.sender, Exchange::BybitLinear, API::LinearV5),
                                                   kHost, "id", default_instruments(), SymbolInfoMap{});
  h.reply(kIdsReply);
  auto responses = run(adapter.unified_batch_replace_order({amend}));
  ASSERT_TRUE(responses);
  EXPECT_EQ((*responses)[0].orig,
            boost::json::parse(R"({"category":"linear","orderId":"e-1","orderLinkId":"c-1","symbol":"BTCUSDT"})"));
}

// All three batch operations are refused on the inverse market, even with an empty list, so the
// refusal does not depend on the items. The sender has no scripted reply.
TEST(BybitFuturesBatch, InverseOffersNoBatches) {
  UnifiedRestAdapter<inverse::rest::Client> adapter(
      scripted_transport(std::make_shared<ScriptedSender>(), Exchange::BybitInverse, API::InverseV5), kHost, "id",
      default_instruments(), SymbolInfoMap{});
  auto placed = run(adapter.unified_batch_create_order({order("BTC", 1)}));
  auto cancelled = run(adapter.unified_batch_cancel_order({}));
  auto replaced = run(adapter.unified_batch_replace_order({}));
  ASSERT_FALSE(placed);
  ASSERT_FALSE(cancelled);
  ASSERT_FALSE(replaced);
  // The adapter wraps the client's error, and exchange_error() reaches the inner one. The text
  // names the client's operation, place_batch_order, not the unified name that was called.
  EXPECT_EQ(placed.error().exchange_error()->to_string(), "BybitInverse has yet to implement place_batch_order");
  EXPECT_EQ(cancelled.error().exchange_error()->to_string(), "BybitInverse has yet to implement cancel_batch_order");
  EXPECT_EQ(replaced.error().exchange_error()->to_string(), "BybitInverse has yet to implement replace_batch_order");
}

}  // namespace
}  // namespace lx_exchanges::bybit::futures
