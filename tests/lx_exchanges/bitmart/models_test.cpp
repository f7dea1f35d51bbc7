// Bitmart's own lists: the spot symbol list and the futures contract list
// read from the exchange's reply (alternative keys, array form, duplicates)
// and from their cache text, and their unified forms per market.

#include <gtest/gtest.h>

#include <limits>

#include "lx_exchanges/bitmart/fixtures.hpp"
#include "lx_exchanges/bitmart/futures/models.hpp"
#include "lx_exchanges/bitmart/spot/models.hpp"

namespace lx_exchanges::bitmart {
namespace {

using lx_core::domain::exchanges::entities::CurrencyPair;
using lx_core::domain::exchanges::entities::Exchange;

// Edits the first occurrence of from in a by-value copy, so the fixture text can be reused for the
// next case. If from is absent, EXPECT_NE reports it and replace at npos throws std::out_of_range,
// so a case can't go on with an unedited reply.
std::string with(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST(BitmartSpotSymbols, ReplyAliasesArrayFormCacheTextAndUnifiedForm) {
  using namespace spot::rest::models;
  auto reply = SymbolListReply::parse(testing::load_fixture("symbols_details.json"));
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(reply->code, 1000);
  EXPECT_EQ(reply->message, "OK");
  // A reference into reply, which therefore has to stay alive and unmoved while the checks below
  // use it.
  const auto& symbols = reply->data.symbols;
  ASSERT_EQ(symbols.size(), 4u);
  EXPECT_EQ(symbols[0].status, "trading");
  EXPECT_EQ(symbols[0].base_asset, "GXC");
  EXPECT_EQ(symbols[0].price_max_precision, 8.0);
  EXPECT_EQ(symbols[1].quote_increment, 0.00001);  // under the grave-accent key: the quantity step
  EXPECT_EQ(symbols[2].symbol, "ETH_USDT");     // array form
  // The array record holds this amount as the text "1,000.5"; the reader drops the thousands
  // comma.
  EXPECT_EQ(symbols[2].min_buy_amount, 1000.5);

  // The cache form differs from the exchange's: plain quote_increment replaces the grave-accent
  // key, and precisions and amounts are written as text, while code stays a number. rfind(prefix,
  // 0) == 0 means "starts with".
  const std::string text = reply->to_cache_text();
  EXPECT_EQ(text.rfind(R"({"code":1000,"message":"OK","trace":"886fb6ae-456b-4654-b4e0-d681ac05cea1","data":{"symbols":[)"
                       R"({"symbol":"GXC_BTC","status":"trading","base_asset":"GXC","quote_asset":"BTC",)"
                       R"("quote_increment":"1","base_min_size":"1","price_min_precision":"6",)"
                       R"("price_max_precision":"8","min_buy_amount":"0.0001","min_sell_amount":"0.0001",)"
                       R"("expiration":"NA"})",
                       0),
            0u)
      << text;
  // Small steps are written in plain decimals, not as 1e-05.
  EXPECT_NE(text.find(R"("base_min_size":"0.00001")"), std::string::npos) << text;
  // The cache text must be readable by the same parser as the reply, give an equal value, and
  // produce the same text when written again.
  auto back = SymbolListReply::parse(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back.value(), reply.value());
  EXPECT_EQ(back->to_cache_text(), text);

  auto unified = into_unified(reply.value());
  ASSERT_TRUE(unified) << unified.error().to_string();
  // Four records become three entries because the map is keyed by symbol and GXC_BTC occurs twice.
  ASSERT_EQ(unified->size(), 3u);
  const auto& btc = unified->at("BTC_USDT");
  EXPECT_EQ(btc.symbol, CurrencyPair("BTC", "USDT"));
  // 0.00001 has five decimal places, hence a quantity precision of 5.
  EXPECT_EQ(btc.quantity_precision, 5);
  // The price step comes from the price precision (2: 0.01), not from
  // "quote_increment" (0.00001), which is Bitmart's quantity step.
  EXPECT_EQ(btc.price_precision, 2);
  EXPECT_EQ(btc.tick_size, 0.01);
  EXPECT_EQ(btc.min_qty, 0.00001);
  // The records carry minimum amounts but no maximums, as the cache text above shows, so both
  // upper limits become the largest double, meaning no cap.
  EXPECT_EQ(btc.max_qty, std::numeric_limits<double>::max());
  EXPECT_EQ(btc.max_amount, std::numeric_limits<double>::max());
  EXPECT_EQ(btc.min_amount, 5.0);
  EXPECT_FALSE(btc.quanto_multiplier);
  EXPECT_EQ(btc.exchange, Exchange::BitmartSpot);
  // The later of two records with one symbol wins.
  EXPECT_EQ(unified->at("GXC_BTC").min_qty, 10.0);
  // The first GXC_BTC record has size 1 and price precision 8, which would give a tick of
  // 0.00000001. The values 10 and 0.1 can therefore come from the second record alone.
  EXPECT_EQ(unified->at("GXC_BTC").tick_size, 0.1);
}

TEST(BitmartSpotSymbols, Refusals) {
  using namespace spot::rest::models;
  const std::string reply = testing::load_fixture("symbols_details.json");
  // The snippet that marks the record to damage. with() changes the first match, so the cases
  // below depend on the order of records in the fixture.
  const std::string btc = R"("`quote_increment": "0.00001",)";
  struct Case {
    std::string text;
    const char* message;
  };
  // The envelope must read.
  const Case cases[] = {
      {with(reply, R"("code": 1000,)", R"("code": "1000",)"), "invalid type"},
      {with(reply, R"("code": 1000,)", R"("code": 2147483648,)"), ""},
      {with(reply, R"("message": "OK",)", R"("message": null,)"), "invalid type"},
      {reply + " x", "trailing characters"},
  };
  // An empty message is found at position 0 of any string, so the case with 2147483648, one above
  // the largest signed 32-bit value, checks the refusal but not its wording.
  for (const auto& c : cases) {
    auto read = SymbolListReply::parse(c.text);
    ASSERT_FALSE(read) << c.message;
    EXPECT_NE(read.error().to_string().find(c.message), std::string::npos) << read.error().to_string();
  }
  // A market that does not read is skipped; the list keeps the others.
  const std::string skipped[] = {
      with(reply, R"("trade_status": "pre-trade",)", R"("trade_status": "pre-trade", "status": "x",)"),
      with(reply, btc, btc + R"( "quote_increment": "0.01",)"),
      with(reply, R"("expiration": "NA",
        "min_buy_amount": "5.00000000",)",
           R"("min_buy_amount": "5.00000000",)"),
      with(reply, R"(2, 3, "1,000.5", 5, "NA"])", R"(2, 3, "1,000.5", 5])"),
      with(reply, btc, R"("`quote_increment": "abc",)"),
  };
  // The five edits are: two names for the status field in one record, the quantity step under both
  // of its keys, no expiration, an array one element short, and a step that is no number.
  for (const auto& text : skipped) {
    auto read = SymbolListReply::parse(text);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->data.symbols.size(), 3u);
    // The list counts what it dropped, so a caller can tell a short list from a complete one.
    EXPECT_EQ(read->data.symbols.skipped, 1u);
  }
  // The quantity step plays no part in the price; a price precision that is
  // no count of places fails the conversion naming the symbol.
  auto nan_step = SymbolListReply::parse(with(reply, btc, R"("`quote_increment": "NaN",)")).value();
  EXPECT_TRUE(into_unified(nan_step));
  for (const char* bad : {R"("price_max_precision": 2.5,)", R"("price_max_precision": -1,)",
                          R"("price_max_precision": "NaN",)"}) {
    // The field is read as a double, so 2.5, -1 and NaN get through parse and are refused later,
    // in into_unified. Unlike an unreadable record, such a value fails the whole conversion
    // instead of dropping one symbol.
    auto odd = SymbolListReply::parse(with(reply, R"("price_max_precision": 2,)", bad)).value();
    auto unified = into_unified(odd);
    ASSERT_FALSE(unified) << bad;
    EXPECT_NE(unified.error().to_string().find("BTC_USDT"), std::string::npos) << unified.error().to_string();
  }
}

TEST(BitmartContracts, ReplyCacheTextRoundTripAndUnifiedFormsPerMarket) {
  using namespace futures::models;
  auto list = ContractList::parse(testing::load_fixture("contract_details.json"));
  ASSERT_TRUE(list) << list.error().to_string();
  ASSERT_EQ(list->data.symbols.size(), 3u);
  EXPECT_EQ(list->data.symbols[0].base_asset, "BTC");  // from "base_currency"
  EXPECT_EQ(list->data.symbols[1].last_price, 23920.5);
  EXPECT_EQ(list->data.symbols[2].symbol, "ETHUSDT");  // array form

  // The cache text uses base_asset where the reply has base_currency. Timestamps and product_type
  // stay numbers, while prices become text.
  const std::string text = list->to_cache_text();
  EXPECT_EQ(text.rfind(R"({"code":1000,"message":"Ok","trace":"9b92a999-9463-4c96-91a4-93ad1cad0d72","data":)"
                       R"({"symbols":[{"symbol":"BTCUSDT","product_type":1,"open_timestamp":1594080000123,)"
                       R"("expire_timestamp":0,"settle_timestamp":0,"base_asset":"BTC","quote_asset":"USDT",)"
                       R"("last_price":"23920",)",
                       0),
            0u)
      << text;
  // A value with sixteen significant digits has to come through the double and back to text
  // without losing its tail.
  EXPECT_NE(text.find(R"("open_interest_value":"94100888927.04332")"), std::string::npos) << text;
  auto back = ContractList::parse(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back.value(), list.value());

  // One contract list serves both futures markets; the Exchange argument selects the conversion
  // and ends up in the exchange field of the records.
  auto linear = into_unified(list.value(), Exchange::BitmartLinear);
  auto inverse = into_unified(list.value(), Exchange::BitmartInverse);
  ASSERT_TRUE(linear && inverse);
  const auto& l = linear->at("BTCUSDT");
  EXPECT_EQ(l.symbol, CurrencyPair("BTC", "USDT"));
  EXPECT_EQ(l.quantity_precision, 3);
  EXPECT_EQ(l.price_precision, 1);
  EXPECT_EQ(l.tick_size, 0.1);
  EXPECT_EQ(l.max_qty, std::numeric_limits<double>::max());
  // On the linear market the smallest quantity equals the multiplier, 0.001, which gives three
  // decimal places.
  EXPECT_EQ(l.min_qty, 0.001);
  EXPECT_EQ(l.max_amount, 500000.0);
  EXPECT_EQ(l.min_amount, 1.0);
  EXPECT_EQ(l.quanto_multiplier, 0.001);
  EXPECT_EQ(l.exchange, Exchange::BitmartLinear);
  const auto& i = inverse->at("BTCUSD");
  // Limits differ by market: BTCUSDT above has no quantity cap but a maximum amount of 500000,
  // whereas this inverse contract is capped at a quantity of 1000000.
  EXPECT_EQ(i.max_qty, 1000000.0);
  // Here the smallest quantity is 1 although the multiplier is 100, so the multiplier isn't folded
  // into it, and the precision is 0. Minimum quantities of the two markets are not in comparable
  // units.
  EXPECT_EQ(i.min_qty, 1.0);
  EXPECT_EQ(i.quantity_precision, 0);
  EXPECT_EQ(i.quanto_multiplier, 100.0);
  EXPECT_EQ(i.exchange, Exchange::BitmartInverse);
}

TEST(BitmartContracts, Refusals) {
  using namespace futures::models;
  const std::string reply = testing::load_fixture("contract_details.json");
  struct Case {
    std::string text;
    const char* message;
  };
  // A contract that does not read is skipped, and the list keeps the others;
  // the contract alone fails with the reader's error.
  struct Skipped {
    std::string from, to, message;
    // The opening character of the damaged record, passed to record_at: a brace for the object
    // form, a bracket for the array form.
    char open = '{';
  };
  // A field given under two names is a duplicate, and a misspelt key shows up as the missing
  // field. 256 is one above the largest unsigned 8-bit value. Removing one array element leaves
  // 22, so a complete array record has 23.
  const Skipped skipped[] = {
      {R"("base_currency": "BTC",)", R"("base_currency": "BTC", "base_asset": "BTC",)", "duplicate field `base_asset`"},
      {R"("quote_asset": "USD",)", R"("quote_asset": "USD", "quote_currency": "USD",)", "duplicate field `quote_asset`"},
      {R"("index_name": "BTCUSD",)", R"("index_name_": "BTCUSD",)", "missing field `index_name`"},
      {R"("product_type": 1,)", R"("product_type": 256,)", "invalid value"},
      {R"("min_volume": "1",)", R"("min_volume": null,)", "did not match any variant"},
      {R"("0.0001", "1", "1"])", R"("0.0001", "1"])", "invalid length 22", '['},
  };
  // Counted from the unedited reply, so the loop checks a loss of exactly one contract whatever
  // the fixture's size.
  const std::size_t all = ContractList::parse(reply).value().data.symbols.size();
  for (const auto& c : skipped) {
    const std::string text = with(reply, c.from, c.to);
    auto read = ContractList::parse(text);
    ASSERT_TRUE(read) << c.message << ": " << read.error().to_string();
    EXPECT_EQ(read->data.symbols.size(), all - 1) << c.message;
    EXPECT_EQ(read->data.symbols.skipped, 1u) << c.message;
    // The list reports how many records it skipped but not why, so the damaged record is parsed by
    // itself to check the reader's message.
    auto alone = lx_core::serde::from_str<SymbolInfoResult>(testing::record_at(text, c.to, c.open));
    ASSERT_FALSE(alone) << c.message;
    EXPECT_NE(alone.error().to_string().find(c.message), std::string::npos) << alone.error().to_string();
  }
  // A list that is no list fails as a whole.
  auto not_a_list = ContractList::parse(with(reply, R"("symbols": [)", R"("symbols": 5, "more": [)"));
  // The edit moves the original array under the key "more", which keeps the JSON well formed and
  // leaves the type of symbols as the one thing wrong.
  ASSERT_FALSE(not_a_list);
  EXPECT_NE(not_a_list.error().to_string().find("invalid type"), std::string::npos);
  auto bad_size = ContractList::parse(with(reply, R"("contract_size": "100",)", R"("contract_size": "inf",)")).value();
  // The text "inf" reads as a double, so parse succeeds and the infinite contract size is refused
  // here, with the symbol in the message.
  auto unified = into_unified(bad_size, Exchange::BitmartInverse);
  ASSERT_FALSE(unified);
  EXPECT_NE(unified.error().to_string().find("BTCUSD"), std::string::npos) << unified.error().to_string();
}

}  // namespace
}  // namespace lx_exchanges::bitmart
