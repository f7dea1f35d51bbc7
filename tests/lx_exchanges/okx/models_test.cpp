// OKX records: the envelope and every record of the spot markets read from
// the exchange's replies, refuse what they must with exact texts, and the
// instrument list round-trips through its cache text.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lx_exchanges/okx/models.hpp"
#include "lx_exchanges/testing/fixtures.hpp"
#include "testing/log_capture.hpp"

namespace lx_exchanges::okx::models {
namespace {

using lx_exchanges::test::edit;
using lx_exchanges::test::expect_refused;

std::string fixture(const char* name) { return lx_exchanges::test::load_fixture("okx", name); }

TEST(OkxEnvelope, KeysOfTheExchangeAndOfTheCacheText) {
  auto r = Response<CancelOrderResult>::parse(R"(  {"msg":null,"data":[],"code":"-1"}	)");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->ret_code, -1);
  EXPECT_EQ(r->ret_msg, std::nullopt);
  EXPECT_EQ(Response<CancelOrderResult>{}.to_cache_text(), R"({"ret_code":"0","ret_msg":null,"result":[]})");
  auto arr = Response<CancelOrderResult>::parse(R"(["INF","m",[]])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->ret_code, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(arr->ret_msg, "m");

  expect_refused<Response<CancelOrderResult>>(R"({"code":"0","msg":"","data":[]})", {
      {R"("msg")", R"("ret_code":"1","msg")", "duplicate field `ret_code`"},
      {R"("code":"0",)", "", "missing field `ret_code`"},
      {R"(,"data":[])", "", "missing field `result`"},
      {R"("msg":"")", R"("msg":5)", "invalid type: integer `5`, expected a string"},
      {"}", "} x", "trailing characters"},
  });
}

TEST(OkxInstruments, ReadConvertAndRoundTripThroughTheCacheText) {
  auto reply = SymbolInfoResponse::parse(fixture("instruments_spot.json"));
  ASSERT_TRUE(reply) << reply.error().message;
  ASSERT_EQ(reply->result.size(), 2u);
  const SymbolInfoResult& btc = reply->result[0];
  EXPECT_EQ(btc.instrument_id, "BTC-USDT");
  EXPECT_EQ(btc.contract_multiplier, std::nullopt);
  EXPECT_EQ(btc.min_size, 0.00001);
  EXPECT_EQ(btc.max_market_size, 1000000.0);
  EXPECT_EQ(reply->result[1].max_market_size, std::nullopt);

  auto unified = into_unified(reply.value(), Exchange::OkxSpot);
  ASSERT_TRUE(unified);
  const auto& u = unified->at("BTC-USDT");
  EXPECT_EQ(u.symbol, lx_core::domain::exchanges::entities::CurrencyPair("BTC", "USDT"));
  EXPECT_EQ(u.quantity_precision, 8);
  EXPECT_EQ(u.price_precision, 1);
  EXPECT_EQ(u.max_qty, 1000000.0);
  EXPECT_EQ(u.max_amount, 1000000.0);
  EXPECT_EQ(u.min_qty, 0.00001);
  EXPECT_EQ(u.min_amount, 1.0);
  EXPECT_EQ(u.exchange, Exchange::OkxSpot);
  EXPECT_EQ(unified->at("ETH-USDT").max_qty, 100.0);  // no market maximum: the limit maximum

  const std::string text = reply->to_cache_text();
  EXPECT_NE(text.find(R"("tick_size":"0.1","lot_size":"0.00000001","min_size":"0.00001")"), std::string::npos);
  EXPECT_NE(text.find(R"("contract_value":null)"), std::string::npos);
  auto back = SymbolInfoResponse::parse(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back.value(), reply.value());

  // A size without a decimal form is an error value, not an abort.
  auto inf = SymbolInfoResponse::parse(edit(fixture("instruments_spot.json"), R"("tickSz":"0.1")", R"("tickSz":"INF")"));
  ASSERT_TRUE(inf);
  auto refused = into_unified(inf.value(), Exchange::OkxSpot);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "cannot take the decimal places of tick size inf of symbol BTC-USDT");
}

TEST(OkxInstruments, Refusals) {
  const std::string base = R"({"code":"0","msg":"","data":[{"instType":"SPOT","instId":"X-Y","uly":"","instFamily":"",)"
                           R"("category":"1","baseCcy":"X","quoteCcy":"Y","settleCcy":"","ctVal":"","ctMult":"",)"
                           R"("ctValCcy":"","optType":"","stk":"","listTime":"","expTime":"","lever":"","tickSz":"0.1",)"
                           R"("lotSz":"1","minSz":"1","ctType":"","alias":"","state":"live","maxLmtSz":"10",)"
                           R"("maxMktSz":"","maxTwapSz":"","maxIcebergSz":"","maxTriggerSz":"","maxStopSz":""}]})";
  ASSERT_TRUE(SymbolInfoResponse::parse(base));
  expect_refused<SymbolInfoResponse>(base, {
      {R"("instType":"SPOT")", R"("instType":"SPOT","instrument_type":"SPOT")",
       "duplicate field `instrument_type`"},
      {R"("lotSz":"1",)", "", "missing field `lot_size`"},
      {R"("state":"live")", R"("state":null)", "invalid type: null, expected a string"},
      {R"("tickSz":"0.1")", R"("tickSz":"")", "error while parsing a float"},
      {R"("tickSz":"0.1")", R"("tickSz":null)",
       "data did not match any variant of untagged enum StringOrFloat"},
      {"]}", "]}]", "trailing characters"},
  });
}

TEST(OkxOrders, OpenOrderRecords) {
  auto reply = Response<GetOrderResult>::parse(fixture("open_orders_reply.json"));
  ASSERT_TRUE(reply) << reply.error().message;
  ASSERT_EQ(reply->result.size(), 2u);
  EXPECT_EQ(reply->result[0].price, 0.5);
  EXPECT_EQ(reply->result[0].size, 2.0);
  EXPECT_EQ(reply->result[0].reduce_only, "false");
  EXPECT_EQ(reply->result[1].price, 2000.0);  // numbers read as well as texts
  EXPECT_EQ(reply->result[1].side, OrderSide::Sell);
  expect_refused<Response<GetOrderResult>>(fixture("open_orders_reply.json"), {
      {R"("px":"0.5")", R"("px":"")", "error while parsing a float"},
      {R"(,"uTime":"1618235248028"})", "}", "missing field `update_time`"},
  });
}

TEST(OkxAcknowledgements, PlacementAndCancellationRecords) {
  auto placed = Response<CreateOrderResult>::parse(fixture("order_create_reply.json"));
  ASSERT_TRUE(placed) << placed.error().message;
  EXPECT_EQ(placed->result[0], (CreateOrderResult{"101", "b1", "", "0", ""}));
  EXPECT_EQ(lx_core::serde::to_json(placed->result[0]),
            R"({"order_id":"101","order_link_id":"b1","tag":"","s_code":"0","s_msg":""})");
  auto bare = Response<CreateOrderResult>::parse(R"({"code":"0","data":[{"ordId":"1","clOrdId":"c"}]})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(lx_core::serde::to_json(bare->result[0]),
            R"({"order_id":"1","order_link_id":"c","tag":null,"s_code":null,"s_msg":null})");

  auto cancelled = Response<CancelOrderResult>::parse(fixture("order_cancel_reply.json"));
  ASSERT_TRUE(cancelled) << cancelled.error().message;
  EXPECT_EQ(cancelled->result[0], (CancelOrderResult{"101", "b1", "0", ""}));

  const std::string one = R"({"code":"0","data":[{"ordId":"1","clOrdId":"c","sCode":"0","sMsg":""}]})";
  expect_refused<Response<CancelOrderResult>>(one, {
      {R"(,"sMsg":"")", "", "missing field `msg`"},
      {R"("sCode":"0")", R"("sCode":"0","code":"1")", "duplicate field `code`"},
      {R"("ordId":"1")", R"("ordId":1)", "invalid type: integer `1`, expected a string"},
  });
  auto short_array = Response<CancelBatchOrderResult>::parse(R"({"code":"0","data":[["1","c","0"]]})");
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().message,
            "invalid length 3, expected struct CancelBatchOrderResult with 4 elements");
}

TEST(OkxBalance, AccountsAndDetails) {
  auto reply = Response<GetBalanceResult>::parse(fixture("balance_reply.json"));
  ASSERT_TRUE(reply) << reply.error().message;
  ASSERT_EQ(reply->result[0].details.size(), 2u);
  EXPECT_EQ(reply->result[0].details[0].available_balance, 1234.5);
  EXPECT_EQ(reply->result[0].details[1].available_balance, 7.0);
  // A currency entry that does not read is skipped with a warning naming the
  // reader's error; the other currencies are kept.
  struct Case {
    const char* from;
    const char* to;
    const char* error;
    const char* kept;
  };
  const Case cases[] = {
      {R"("cashBal":"100.25")", R"("cashBal":"")", "error while parsing a float", "BTC"},
      {R"("liab":"","maxLoan":"","mgnRatio":"","notionalLever":"","ordFrozen":"","spotInUseAmt":"","stgyEq":"","twap":"0","uTime":"1705474164160","upl":"-0.25")",
       R"("liability":"","maxLoan":"","mgnRatio":"","notionalLever":"","ordFrozen":"","spotInUseAmt":"","stgyEq":"","twap":"0","uTime":"1705474164160","upl":"-0.25")",
       "missing field `_liability`", "USDT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    testing_support::LogCapture logs(lx_core::log::Level::Warn);
    auto edited = Response<GetBalanceResult>::parse(edit(fixture("balance_reply.json"), c.from, c.to));
    ASSERT_TRUE(edited) << edited.error().message;
    const auto& details = edited->result[0].details;
    ASSERT_EQ(details.size(), 1u);
    EXPECT_EQ(details[0].currency, c.kept);
    EXPECT_EQ(details.skipped, 1u);
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].message.find(c.error), std::string::npos) << records[0].message;
  }
}

TEST(OkxBook, LevelsAreFourTexts) {
  auto reply = Response<OrderBookSnapShotData>::parse(fixture("books_reply.json"));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->result[0].asks[0], (BookLevel{41006.8, 0.60038921, 0, 1}));
  EXPECT_EQ(reply->result[0].ts, 1500u);
  for (const auto& [from, to] : std::initializer_list<std::pair<const char*, const char*>>{
           {R"(["41007","0.1","0","2"])", R"(["41007","0.1","0"])"},
           {R"(["41007","0.1","0","2"])", R"([41007,0.1,0,2])"},
           {R"(["41007","0.1","0","2"])", R"(["x","0.1","0","2"])"}}) {
    EXPECT_FALSE(Response<OrderBookSnapShotData>::parse(edit(fixture("books_reply.json"), from, to))) << to;
  }
}

}  // namespace
}  // namespace lx_exchanges::okx::models
