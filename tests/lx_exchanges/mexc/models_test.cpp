// MEXC spot records: the exchange information read from the exchange's reply
// and from the cache text it is written as, its unified form, and the order
// replies with text order ids and absent optional fields.

#include <gtest/gtest.h>

#include <limits>

#include "lx_core/serde/read.hpp"
#include "lx_core/serde/write.hpp"
#include "lx_exchanges/mexc/fixtures.hpp"
#include "lx_exchanges/mexc/spot/models.hpp"

namespace lx_exchanges::mexc::spot::rest::models {
namespace {

using lx_core::domain::exchanges::entities::CurrencyPair;
using lx_core::domain::exchanges::entities::Exchange;
using lx_core::serde::from_str;

// Edits the first match only, which for a symbol field means the first symbol that has it. A
// missing `from` is recorded as a failure, and `replace` then throws on the npos position, so the
// case cannot go on with unedited text.
std::string with(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

// Follows one reply through its three forms: the records, the cache text written from them and the
// unified symbols. The later checks rely on the values read at the start.
TEST(MexcExchangeInfo, ReadWrittenAsCacheTextAndReadBackEqual) {
  const std::string reply = testing::load_fixture("exchange_info.json");
  auto info = SymbolInfoResult::parse(reply);
  ASSERT_TRUE(info) << info.error().to_string();
  ASSERT_EQ(info->symbols.size(), 2u);
  const SymbolData& btc = info->symbols[0];
  EXPECT_EQ(btc.base_size_precision, 0.000001);
  EXPECT_EQ(btc.max_quote_amount, 2000000.0);       // "2,000,000"
  EXPECT_EQ(btc.max_quote_amount_market, 100000.0);  // a JSON number
  EXPECT_EQ(btc.quote_amount_precision, 1.0);
  // The commission is compared as text because it is kept as the exchange sent it, not turned into
  // a number. A numeric commission is therefore refused in the test below.
  EXPECT_EQ(btc.taker_commission, "0.0005");

  const std::string text = info->to_cache_text();
  EXPECT_EQ(text.rfind(R"({"timezone":"CST","server_time":1717200000000,"rate_limits":[],)", 0), 0u) << text;
  // Amounts are written as text whatever form they came in: the market maximum arrived as a number
  // and leaves as "100000". The reader has to take both forms of this field.
  EXPECT_NE(text.find(R"("quote_amount_precision_market":"1","max_quote_amount_market":"100000","full_name":"Bitcoin")"),
            std::string::npos)
      << text;
  auto back = SymbolInfoResult::parse(text);
  ASSERT_TRUE(back) << back.error().to_string();
  // Equality is checked on the text: the record read from the cache must serialize to exactly the
  // bytes it was read from, including key order and number format.
  EXPECT_EQ(lx_core::serde::to_json(back.value()), text);

  auto unified = into_unified(info.value());
  ASSERT_TRUE(unified);
  // The unified map is keyed by the joined symbol, without a separator between the two coins.
  const auto& u = unified->at("BTCUSDT");
  EXPECT_EQ(u.symbol, CurrencyPair("BTC", "USDT"));
  EXPECT_EQ(u.quantity_precision, 6);
  EXPECT_EQ(u.price_precision, 2);
  // This comparison allows a few units in the last place, whereas the neighbouring ones demand the
  // exact double.
  EXPECT_DOUBLE_EQ(u.tick_size, 0.01);
  EXPECT_EQ(u.min_qty, 0.000001);
  // No upper bound on quantity is set, so the largest double stands in. The order is bounded by
  // value instead, from 1 to 100000; the upper figure equals the market-order maximum of this
  // symbol, not the larger 2000000.
  EXPECT_EQ(u.max_qty, std::numeric_limits<double>::max());
  EXPECT_EQ(u.min_amount, 1.0);
  EXPECT_EQ(u.max_amount, 100000.0);
  EXPECT_EQ(u.exchange, Exchange::MexcSpot);
}

TEST(MexcExchangeInfo, Refusals) {
  const std::string reply = testing::load_fixture("exchange_info.json");
  struct Case {
    std::string text;
    const char* message;
  };
  // The reply itself must read.
  const Case cases[] = {
      {with(reply, R"("rateLimits": [],)", R"("rateLimits": [{"limit":1}],)"), "a string"},
      {with(reply, R"("rateLimits": [],)", ""), "missing field `rate_limits`"},
  };
  for (const auto& c : cases) {
    auto r = SymbolInfoResult::parse(c.text);
    ASSERT_FALSE(r) << c.message;
    EXPECT_NE(r.error().to_string().find(c.message), std::string::npos) << r.error().to_string();
  }
  // A symbol that does not read is skipped with the reader's error; the
  // others are kept.
  struct Skipped {
    std::string from, to, anchor, message;
  };
  // The precision cases separate range from type: 70000 is a number but an invalid value, and "6"
  // is the wrong type. An empty size step is an error and is not taken as zero.
  const Skipped skipped[] = {
      {R"("filters": [],)", "", R"("baseAsset": "BTC",)", "missing field `symbol_filters`"},
      {R"("baseAsset": "BTC",)", R"("baseAsset": "BTC", "base_asset": "BTC",)", R"("base_asset": "BTC",)",
       "duplicate field `base_asset`"},
      {R"("baseAssetPrecision": 6,)", R"("baseAssetPrecision": 70000,)", "70000", "invalid value"},
      {R"("baseAssetPrecision": 6,)", R"("baseAssetPrecision": "6",)", R"("baseAssetPrecision": "6")", "invalid type"},
      {R"("makerCommission": "0",)", R"("makerCommission": 0,)", R"("makerCommission": 0,)", "invalid type"},
      {R"("baseSizePrecision": "0.000001",)", R"("baseSizePrecision": "",)", R"("baseSizePrecision": "",)",
       "error while parsing a float"},
  };
  const std::size_t all = SymbolInfoResult::parse(reply).value().symbols.size();
  for (const auto& c : skipped) {
    const std::string text = with(reply, c.from, c.to);
    auto r = SymbolInfoResult::parse(text);
    ASSERT_TRUE(r) << c.message << ": " << r.error().to_string();
    // Both numbers are checked: one symbol fewer is kept, and the list itself reports one as
    // skipped, so a loss is visible to the caller.
    EXPECT_EQ(r->symbols.size(), all - 1) << c.message;
    EXPECT_EQ(r->symbols.skipped, 1u) << c.message;
    // The parse as a whole succeeded, so the reason for the skip is obtained by reading the edited
    // symbol alone.
    auto alone = from_str<SymbolData>(testing::record_at(text, c.anchor));
    ASSERT_FALSE(alone) << c.message;
    EXPECT_NE(alone.error().to_string().find(c.message), std::string::npos) << alone.error().to_string();
  }
}

constexpr const char* kCreated =
    R"({"symbol":"BTCUSDT","orderId":"C02__413716547293327360","orderListId":-1,"clientOrderId":"",)"
    R"("transactTime":1717200000001,"price":"30000","origQty":"0.5","executedQty":"0",)"
    R"("cummulativeQuoteQty":"0","status":"NEW","timeInForce":null,"type":"LIMIT","side":"BUY"})";

TEST(MexcSpotOrders, TextIdsAbsentOptionalsAndMexcTimeInForce) {
  // The exchange's own reply: a text id, no working time, no self-trade mode,
  // and a time in force sent as null, which is good-till-cancelled (MEXC's
  // plain orders have no other).
  auto created = from_str<CreateOrderResult>(kCreated);
  ASSERT_TRUE(created) << created.error().to_string();
  // The id has letters and underscores, so it must be held as text. Reading it as an integer would
  // refuse the exchange's own replies.
  EXPECT_EQ(created->order_id, "C02__413716547293327360");
  EXPECT_FALSE(created->working_time);
  EXPECT_FALSE(created->self_trade_prevention_mode);
  EXPECT_EQ(created->status, "NEW");
  EXPECT_EQ(created->time_in_force, TimeInForce::GTC);

  // MEXC's placement answer as documented: no client id, no time in force, no
  // status. The order types IMMEDIATE_OR_CANCEL and FILL_OR_KILL are limit
  // orders with that time in force, whatever time in force the reply names.
  struct Placed {
    std::string text;
    OrderType::Kind kind;
    TimeInForce time_in_force;
  };
  // This reply has no client id, status, executed quantity or time in force. The cases below edit
  // its `type`, adding other fields beside it where needed.
  const std::string bare =
      R"({"symbol":"MXUSDT","orderId":"06a480e69e604477bfb48dddd5f0b750","orderListId":-1,"price":"0.1",)"
      R"("origQty":"50","type":"LIMIT","side":"BUY","transactTime":1666676533741})";
  // The type decides over the named time in force: FILL_OR_KILL with "GTC" still gives FOK. A type
  // that implies nothing keeps what is named, so LIMIT_MAKER with "IOC" stays IOC. The two fields
  // also come in either order, so the result must not depend on which is read first.
  const Placed placed[] = {
      {bare, OrderType::Kind::Limit, TimeInForce::GTC},
      {with(bare, R"("type":"LIMIT")", R"("type":"IMMEDIATE_OR_CANCEL")"), OrderType::Kind::Limit, TimeInForce::IOC},
      {with(bare, R"("type":"LIMIT")", R"("type":"FILL_OR_KILL","timeInForce":"GTC")"), OrderType::Kind::Limit,
       TimeInForce::FOK},
      {with(bare, R"("type":"LIMIT")", R"("timeInForce":"IOC","type":"LIMIT_MAKER")"), OrderType::Kind::LimitMaker,
       TimeInForce::IOC},
      {with(bare, R"("type":"LIMIT")", R"("type":"MARKET","clientOrderId":null)"), OrderType::Kind::Market,
       TimeInForce::GTC},
  };
  for (const auto& p : placed) {
    auto r = from_str<CreateOrderResult>(p.text);
    ASSERT_TRUE(r) << p.text << ": " << r.error().to_string();
    EXPECT_EQ(r->order_type.kind(), p.kind) << p.text;
    EXPECT_EQ(r->time_in_force, p.time_in_force) << p.text;
    EXPECT_EQ(r->client_order_id, "") << p.text;
  }
  // The named time in force travels with the record's written form too.
  auto ioc = from_str<CreateOrderResult>(placed[1].text).value();
  const std::string written = lx_core::serde::to_json(ioc);
  EXPECT_NE(written.find(R"("order_type":"Limit")"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("time_in_force":"IOC")"), std::string::npos) << written;
  // An unknown type fails the read; it does not fall back to a plain limit order.
  EXPECT_FALSE(from_str<CreateOrderResult>(with(bare, R"("type":"LIMIT")", R"("type":"IMMEDIATE")")));

  // The time in force uses the long name FILL_OR_KILL, which must read the same as its short form.
  // The null executed quantity and the absent list id both end up empty.
  const std::string cancelled =
      R"({"symbol":"BTCUSDT","origClientOrderId":"o1","orderId":"C02__8a1b","clientOrderId":"c1","price":"1.5",)"
      R"("origQty":"2","executedQty":null,"status":null,"timeInForce":"FILL_OR_KILL","type":"MARKET","side":"SELL"})";
  auto c = from_str<CancelOrderResult>(cancelled);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->order_id, "C02__8a1b");
  EXPECT_EQ(c->time_in_force, TimeInForce::FOK);
  EXPECT_FALSE(c->executed_quantity);
  EXPECT_FALSE(c->order_list_id);

  // `order_id` is compared only when `reads` is true, so the refused cases leave it blank.
  struct Case {
    std::string from, to;
    bool reads;
    std::string order_id;
  };
  // A whole, non-negative number is accepted as an id and kept as its digits, so 123 becomes
  // "123". Negative, fractional and null ids are refused, since an order could not be addressed by
  // them. In the last case `type` and `order_type` name the same field, which makes it a
  // duplicate.
  const Case cases[] = {
      {R"("orderId":"C02__8a1b")", R"("orderId":123)", true, "123"},
      {R"("orderId":"C02__8a1b")", R"("orderId":-1)", false, ""},
      {R"("orderId":"C02__8a1b")", R"("orderId":1.5)", false, ""},
      {R"("orderId":"C02__8a1b")", R"("orderId":null)", false, ""},
      {R"("timeInForce":"FILL_OR_KILL")", R"("timeInForce":"IMMEDIATE_OR_CANCEL")", true, "C02__8a1b"},
      {R"("timeInForce":"FILL_OR_KILL")", R"("timeInForce":"SOMETIMES")", false, ""},
      {R"("origQty":"2")", R"("origQty":2)", true, "C02__8a1b"},
      // Absent or null texts read as empty.
      {R"("clientOrderId":"c1",)", "", true, "C02__8a1b"},
      {R"("clientOrderId":"c1",)", R"("clientOrderId":null,)", true, "C02__8a1b"},
      {R"("origClientOrderId":"o1",)", R"("origClientOrderId":null,)", true, "C02__8a1b"},
      {R"("clientOrderId":"c1",)", R"("clientOrderId":7,)", false, ""},
      {R"("type":"MARKET")", R"("type":"MARKET","order_type":"LIMIT")", false, ""},
  };
  for (const auto& k : cases) {
    auto r = from_str<CancelOrderResult>(with(cancelled, k.from, k.to));
    // The assertion comes before the result is used, and the refused cases then skip the id check
    // because they hold no record.
    ASSERT_EQ(r.has_value(), k.reads) << k.to;
    if (r) {
      EXPECT_EQ(r->order_id, k.order_id);
    }
  }

  const std::string open =
      R"([{"symbol":"BTCUSDT","orderId":"C02__1","orderListId":-1,"clientOrderId":"x","price":"1","origQty":"2",)"
      R"("executedQty":"0","cummulativeQuoteQty":"0","status":"NEW","timeInForce":"GTC","type":"LIMIT",)"
      R"("side":"BUY","stopPrice":null,"icebergQty":null,"time":1,"updateTime":null,"isWorking":true,)"
      R"("origQuoteOrderQty":"2"}])";
  // Open orders arrive as a bare array. A null stop price must stay empty and not become 0, which
  // would look like a real trigger price.
  auto orders = from_str<std::vector<GetOrderResult>>(open);
  ASSERT_TRUE(orders) << orders.error().to_string();
  EXPECT_FALSE(orders->at(0).stop_price);
  EXPECT_EQ(orders->at(0).time, 1u);
  EXPECT_EQ(orders->at(0).is_working, true);
}

}  // namespace
}  // namespace lx_exchanges::mexc::spot::rest::models
