// The KuCoin spot records read from the fixtures of tests/data/kucoin and
// from small edits of them: keys and KuCoin's aliases, duplicates, the array
// form, optional fields, the lenient numbers and the writers of `orig`.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "lx_core/serde/read.hpp"
#include "lx_core/serde/write.hpp"
#include "lx_exchanges/kucoin/spot/rest/models.hpp"
#include "lx_exchanges/testing/fixtures.hpp"

namespace lx_exchanges::kucoin::spot::rest::models {
namespace {

using lx_exchanges::test::EditCase;
using lx_exchanges::test::edit;
using lx_exchanges::test::expect_refused;

std::string fixture(const char* name) { return lx_exchanges::test::load_fixture("kucoin", name); }

// Reads `text` as a T and hands the value back. A refusal is recorded as a non-fatal failure with
// the text and the reader's message, and a default T comes back, so the checks after the call
// still run. T must therefore be default-constructible.
template <class T>
T read_ok(const std::string& text) {
  auto r = lx_core::serde::from_str<T>(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message);
  return r ? std::move(r).value() : T{};
}

// The counterpart of read_ok: it gives back the reader's message for a text that must not read. If
// the text reads after all, the result is an empty string, so a comparison with a message, or with
// "" by EXPECT_NE, fails as well.
template <class T>
std::string refusal(const std::string& text) {
  auto r = lx_core::serde::from_str<T>(text);
  EXPECT_FALSE(r) << text;
  return r ? std::string() : r.error().message;
}

TEST(KucoinSpotModels, SymbolListReadsEveryFormAndRefusesBadRecords) {
  using Reply = Response<std::vector<SymbolInfoResult>>;
  const std::string base = fixture("spot_symbols.json");
  auto reply = Reply::parse(base);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->ret_code, 200000);
  ASSERT_EQ(reply->result.size(), 3u);
  const SymbolInfoResult& btc = reply->result[0];
  EXPECT_EQ(btc.base_min_size, 0.001);
  EXPECT_EQ(btc.min_funds, "0.1");
  // The second record carries the size as a JSON number where the first has a text, and both end
  // as a double.
  EXPECT_EQ(reply->result[1].base_min_size, 1.0);  // a number reads like its text
  EXPECT_FALSE(reply->result[1].min_funds);        // null
  EXPECT_FALSE(reply->result[2].min_funds);        // absent
  EXPECT_FALSE(reply->result[1].enable_trading);

  // Each row gives a piece of the fixture, what replaces it, and the error expected. The first row
  // shows that `baseCurrency` and `base_currency` feed one field: having both is a duplicate,
  // reported under the snake-case name. Text fields such as `min_funds` refuse a number, while the
  // size fields accept both forms but refuse a text that is no number.
  expect_refused<Reply>(base, {
      {R"("baseCurrency": "BTC",)", R"("baseCurrency": "BTC", "base_currency": "BTC",)",
       "duplicate field `base_currency`"},
      {R"("priceLimitRate": "0.1", "minFunds": "0.1")", R"("priceLimitRate": 0.1, "minFunds": "0.1")",
       "invalid type: floating point `0.1`, expected a string"},
      {R"("isMarginEnabled": false,)", R"("isMarginEnabled": "false",)",
       "invalid type: string \"false\", expected a boolean"},
      {R"("minFunds": null,)", R"("minFunds": 1,)", "invalid type: integer `1`, expected a string"},
      {R"("baseIncrement": "1",)", "", "missing field `base_increment`"},
      {R"("baseMinSize": "0.1",)", R"("baseMinSize": "x",)", "error while parsing a float"},
      // Keys match with case: the field the key was meant for is missing.
      {R"("baseMinSize": "0.001",)", R"("BaseMinSize": "0.001",)", "missing field `base_min_size`"},
  });
}

TEST(KucoinSpotModels, SymbolRecordsConvertUnderThePair) {
  auto reply = Response<std::vector<SymbolInfoResult>>::parse(fixture("spot_symbols.json"));
  ASSERT_TRUE(reply);
  // The records do not name a market themselves. The exchange passed in is the one stamped on the
  // converted records, which the check on `exchange` below relies on.
  auto map = into_unified(reply->result, Exchange::KucoinSpotMargin);
  ASSERT_TRUE(map) << map.error().to_string();
  ASSERT_EQ(map->size(), 3u);
  EXPECT_EQ(map->at("BTC2-USDT").symbol, CurrencyPair("BTC2", "USDT"));
  EXPECT_EQ(map->at("BTC2-USDT").price_precision, 3);
  EXPECT_EQ(map->at("BTC-USDT").exchange, Exchange::KucoinSpotMargin);
  // Two records of one pair: the later wins.
  std::vector<SymbolInfoResult> twice{reply->result[0], reply->result[0]};
  // The two copies are alike up to here, so a different maximum is what tells which of them
  // survived in the map.
  twice[1].base_max_size = 77.0;
  EXPECT_EQ(into_unified(twice, Exchange::KucoinSpot)->at("BTC-USDT").max_qty, 77.0);
  // An increment without decimal places is refused by name.
  twice[1].price_increment = std::numeric_limits<double>::infinity();
  // One bad record refuses the whole conversion, even though the first record of the list is still
  // good.
  EXPECT_FALSE(into_unified(twice, Exchange::KucoinSpot));
}

TEST(KucoinSpotModels, PlacementAnswers) {
  struct Ok {
    const char* data;
    std::optional<double> borrow;
    std::optional<std::string> loan;
  };
  // Rows cover both key spellings and the ways a size can be missing or written. The comma in
  // "1,012.5" is dropped, giving 1012.5. An empty text counts as absent, just like a missing key.
  // In the array form the position decides: order id, borrow size, loan id, so the null in third
  // place leaves the loan empty.
  const Ok ok[] = {
      {R"({"orderId":"o"})", std::nullopt, std::nullopt},
      {R"({"order_id":"o","loanApplyId":null})", std::nullopt, std::nullopt},
      {R"({"orderId":"o","borrowSize":12.5,"loanApplyId":"l"})", 12.5, "l"},
      {R"({"orderId":"o","borrowSize":"1,012.5"})", 1012.5, std::nullopt},
      {R"({"orderId":"o","borrowSize":""})", std::nullopt, std::nullopt},
      {R"(["o","12.5",null])", 12.5, std::nullopt},
  };
  for (const Ok& c : ok) {
    const auto r = read_ok<CreateOrderResult>(c.data);
    EXPECT_EQ(r.order_id, "o") << c.data;
    EXPECT_EQ(r.borrow_size, c.borrow) << c.data;
    EXPECT_EQ(r.loan_apply_id, c.loan) << c.data;
  }
  EXPECT_EQ(refusal<CreateOrderResult>(R"({"orderId":"a","order_id":"b"})"), "duplicate field `order_id`");
  EXPECT_EQ(refusal<CreateOrderResult>(R"({"borrowSize":"1"})"), "missing field `order_id`");
  // The object form may leave out the two optional keys, but the array form must have its three
  // places filled, with null standing for an absent value.
  EXPECT_EQ(refusal<CreateOrderResult>(R"(["o"])"), "invalid length 1, expected struct CreateOrderResult with 3 elements");
  // Pins no wording, just that a size without a number is refused instead of being read as absent
  // like the empty text.
  EXPECT_NE(refusal<CreateOrderResult>(R"({"orderId":"o","borrowSize":"lots"})"), "");

  // The writer of orig: sizes as plain decimal texts, absent values null.
  EXPECT_EQ(lx_core::serde::to_json(CreateOrderResult{"o", 100.0, std::nullopt}),
            R"({"order_id":"o","borrow_size":"100","loan_apply_id":null})");
  // A very small size must not turn into exponent form such as 1e-07; the writer spells out its
  // zeros.
  EXPECT_EQ(lx_core::serde::to_json(CreateOrderResult{"o", 0.0000001, "l"}),
            R"({"order_id":"o","borrow_size":"0.0000001","loan_apply_id":"l"})");
}

TEST(KucoinSpotModels, OpenOrderPagesAndCancellations) {
  using Page = Response<GetOrderResultData>;
  const std::string base = fixture("open_orders.json");
  auto page = Page::parse(base);
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_EQ(page->result.items.size(), 2u);
  EXPECT_EQ(page->result.total_page, 1u);
  EXPECT_EQ(page->result.items[0].client_order_id, "abc");
  EXPECT_EQ(page->result.items[1].order_type, OrderType(OrderType::Kind::Market));  // keyed "order_type"
  EXPECT_EQ(page->result.items[1].size, 1.5);
  EXPECT_EQ(page->result.items[0].visible_size, "0");  // a text
  EXPECT_EQ(page->result.items[1].visible_size, "0");  // the number 0
  // Errors in the page's own fields refuse the whole reply. That differs from errors inside an
  // order, which the cases below show to cost just that order.
  expect_refused<Page>(base, {
      {R"("totalPage": 1,)", "", "missing field `total_page`"},
      {R"("currentPage": 1,)", R"("currentPage": "1",)", "invalid type: string \"1\", expected u64"},
  });
  // An order that does not read is skipped with the reader's error; the page
  // delivers the other.
  struct ItemCase {
    // The fixture has two orders and the edit damages the one named here, so the order that
    // survives must carry the other id.
    const char* id;  // of the order edited
    std::string from, to, message;
  };
  const ItemCase items[] = {
      {"5c35c02703aa673ceec2a168", R"("cancelAfter": 0, "channel": "IOS")", R"("cancelAfter": "0", "channel": "IOS")",
       "invalid type: string \"0\", expected u64"},
      {"5c35c02703aa673ceec2a168", R"("tags": null, "isActive": true,)", R"("tags": null,)", "missing field `is_active`"},
      {"5c35c02703aa673ceec2a169", R"("side": "SELL")", R"("side": "short")",
       "unknown variant `short`, expected one of `BUY`, `Buy`, `buy`, `SELL`, `Sell`, `sell`"},
      {"5c35c02703aa673ceec2a169", R"("visibleSize": 0,)", R"("visibleSize": [0],)",
       "invalid type: sequence, expected a string or a number"},
  };
  for (const auto& c : items) {
    const std::string text = edit(base, c.from, c.to);
    auto read = Page::parse(text);
    ASSERT_TRUE(read) << c.to << ": " << read.error().message;
    ASSERT_EQ(read->result.items.size(), 1u) << c.to;
    // The page keeps count of what it dropped, so a caller can tell a short page from one with
    // unreadable orders.
    EXPECT_EQ(read->result.items.skipped, 1u) << c.to;
    EXPECT_NE(read->result.items[0].id, c.id) << c.to;
    // Cuts the damaged order out of the page. The search text starts at the brace before the id,
    // so the reader stands at the start of the record, and capture_any takes that one value and
    // stops at its end. The fixture must keep `id` as the first key with this exact spacing: if
    // the search finds nothing, substr throws.
    lx_core::serde::Reader r(std::string_view(text).substr(text.find(std::string(R"({"id": ")") + c.id)));
    std::string_view raw;
    ASSERT_TRUE(r.capture_any(raw));
    // The page read succeeds and so shows no message for the dropped order. Reading the same
    // record alone brings the reason out.
    EXPECT_EQ(refusal<GetOrderResult>(std::string(raw)), c.message) << c.to;
  }
  // Skipping covers bad orders within a list. A null in place of the list is an error, while an
  // empty list is a valid page.
  EXPECT_EQ(refusal<GetOrderResultData>(R"({"currentPage":1,"pageSize":1,"totalNum":0,"totalPage":0,"items":null})"),
            "invalid type: null, expected a sequence");
  EXPECT_TRUE(read_ok<GetOrderResultData>(R"({"currentPage":1,"pageSize":1,"totalNum":0,"totalPage":0,"items":[]})")
                  .items.empty());

  // The key `cancelledOrderIds` fills the field `order_id`, which is a list despite its singular
  // name.
  EXPECT_EQ(read_ok<CancelOrderResult>(R"({"cancelledOrderIds":["a","b"]})").order_id,
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(read_ok<CancelOrderResult>(R"({"cancelledOrderIds":[]})").order_id.empty());
  // A bare array is taken as the array form of the record, not as an empty list of ids, so it has
  // zero of the one element needed.
  EXPECT_EQ(refusal<CancelOrderResult>("[]"), "invalid length 0, expected struct CancelOrderResult with 1 element");
  EXPECT_EQ(read_ok<ClientOrderIdCancelOrderResult>(R"({"order_id":"o","client_order_id":"c"})").client_order_id, "c");
}

TEST(KucoinSpotModels, BatchEntriesBalancesAndBooks) {
  auto batch = Response<std::vector<CreateBatchOrderResult>>::parse(fixture("batch_orders.json"));
  ASSERT_TRUE(batch) << batch.error().message;
  ASSERT_EQ(batch->result.size(), 3u);
  EXPECT_EQ(batch->result[1].price, 100.5);
  EXPECT_EQ(batch->result[1].status, "fail");
  EXPECT_NE(refusal<CreateBatchOrderResult>(R"({"symbol":"BTC-USDT"})"), "");

  auto accounts = Resp<std::vector<GetBalanceResult>>::parse(fixture("accounts.json"));
  ASSERT_TRUE(accounts) << accounts.error().message;
  EXPECT_EQ(accounts->result[0].account_type, "trade");
  EXPECT_EQ(accounts->result[1].account_type, "trade");
  EXPECT_EQ(accounts->result[1].balance, 1000.5);
  // The JSON key `type` fills `account_type`, and the snake-case name is accepted too. The record
  // also lacks its balances, but the duplicate is what gets reported.
  EXPECT_EQ(refusal<GetBalanceResult>(R"({"id":"i","currency":"c","type":"t","account_type":"t"})"),
            "duplicate field `account_type`");
  EXPECT_EQ(refusal<GetBalanceResult>(R"({"id":"i","currency":"c","balance":"1","available":"1","holds":"0"})"),
            "missing field `account_type`");

  using Book = Resp<OrderBookSnapshot>;
  const std::string base = fixture("order_book.json");
  auto book = Book::parse(base);
  ASSERT_TRUE(book) << book.error().message;
  EXPECT_EQ(book->result.sequence, 42u);
  EXPECT_EQ(book->result.bids.size(), 2u);
  EXPECT_TRUE(read_ok<OrderBookSnapshot>(R"({"sequence":7,"time":1,"bids":[],"asks":[]})").bids.empty());
  // A bad level refuses the whole book; nothing is skipped here, unlike in the page of open
  // orders. A level is exactly two texts: one element gives a length error, a third gives
  // "trailing characters", and a bare number is not converted.
  expect_refused<Book>(base, {
      {R"("time": 1550653727731)", R"("time": "1550653727731")", "invalid type: string \"1550653727731\", expected u64"},
      {R"(["11", "0.25"])", R"([11, 0.25])", "invalid type: integer `11`, expected a string"},
      {R"(["11", "0.25"])", R"(["11"])", "invalid length 1, expected tuple struct Level with 2 elements"},
      {R"(["11", "0.25"])", R"(["11", "0.25", "1"])", "trailing characters"},
      {R"("time": 1550653727731, )", "", "missing field `time`"},
  });

  auto margin = read_ok<MarginAccountInfo>(R"({"debtRatio":"0.10","accounts":[]})");
  EXPECT_EQ(margin.debt_ratio, "0.10");
  // An empty account list is accepted above, but leaving the key out is not the same thing and is
  // refused.
  EXPECT_EQ(refusal<MarginAccountInfo>(R"({"debtRatio":"0"})"), "missing field `accounts`");
  EXPECT_EQ(refusal<MarginInfo>(R"({"currency":"BTC","totalBalance":"1","availableBalance":"1","maxBorrowSize":"1"})"),
            "missing field `hold_balance`");
  auto lending = Response<std::vector<InterestRateData>>::parse(fixture("lending_market.json"));
  ASSERT_TRUE(lending) << lending.error().message;
  EXPECT_EQ(lending->result.at(0).market_interest_rate, 8.76);
  expect_refused<Response<std::vector<InterestRateData>>>(
      fixture("lending_market.json"),
      {{R"("purchaseEnable": true)", R"("purchaseEnable": "true")", "invalid type: string \"true\", expected a boolean"}});
}

}  // namespace
}  // namespace lx_exchanges::kucoin::spot::rest::models
