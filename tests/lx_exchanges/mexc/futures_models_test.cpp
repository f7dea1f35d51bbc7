// MEXC futures records: the contract list read from the exchange's reply and
// from its cache text, its unified forms per market, and the order and
// account records of the shared USD-margined shape.

#include <gtest/gtest.h>

#include <limits>

#include "lx_core/domain/exchanges/rest_caller.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/serde/write.hpp"
#include "lx_exchanges/mexc/fixtures.hpp"
#include "lx_exchanges/mexc/futures/models.hpp"

namespace lx_exchanges::mexc::futures::models {
namespace {

using lx_core::domain::exchanges::entities::CurrencyPair;
using lx_core::serde::from_str;

// Replaces just the first occurrence of `from`, so an edit to a contract field lands in the
// earliest contract that has it. The text is taken by value and the caller's fixture stays
// unchanged. If `from` is not found, the expectation records it and `replace` then throws
// `std::out_of_range`, so an edit that no longer matches the fixture cannot pass as unedited text.
std::string with(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST(MexcContracts, ReplyCacheTextRoundTripAndUnifiedForms) {
  const std::string reply = testing::load_fixture("contract_detail.json");
  auto list = ContractList::parse(reply);
  ASSERT_TRUE(list) << list.error().to_string();
  ASSERT_EQ(list->data.size(), 2u);
  const SymbolInfoResult& pepe = list->data[1];
  EXPECT_EQ(pepe.contract_size, 5.0);
  EXPECT_EQ(pepe.price_unit, 1e-7);
  // An absent threshold stays empty instead of becoming 0, which is why the cache text further
  // down holds null for this contract and "0.5" for the first one.
  EXPECT_FALSE(pepe.threshold);
  EXPECT_EQ(list->data[0].threshold, 0.5);
  EXPECT_EQ(list->data[0].maxnumorders, (std::vector<double>{200, 50}));

  const std::string text = list->to_cache_text();
  // `rfind(prefix, 0) == 0` is a starts-with test. The written keys are in snake case, unlike the
  // reply's `baseCoin` or `contractSize`, so the reader has to accept both spellings for the cache
  // to be readable.
  EXPECT_EQ(text.rfind(R"({"code":0,"success":true,"data":[{"symbol":"BTC_USDT","display_name":)", 0), 0u) << text;
  EXPECT_NE(text.find(R"("threshold":"0.5","base_coin_icon_url")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("threshold":null,"base_coin_icon_url":"")"), std::string::npos) << text;
  // The cache text goes back through the same `parse` as the reply. Comparing the whole lists
  // catches a field that is written in a form the reader takes for another value.
  auto back = ContractList::parse(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back.value(), list.value());

  // One list feeds both markets, and the quantity unit differs. Linear counts in coins, so the
  // smallest quantity is the contract size, 0.0001. Inverse counts in contracts, from 1 to
  // 1000000, and carries 0.0001 as the multiplier: 1 contract times 0.0001 is the same 0.0001
  // coins.
  auto linear = into_unified(list.value(), Exchange::MexcLinear);
  auto inverse = into_unified(list.value(), Exchange::MexcInverse);
  ASSERT_TRUE(linear && inverse);
  const auto& l = linear->at("BTC_USDT");
  EXPECT_EQ(l.symbol, CurrencyPair("BTC", "USDT"));
  EXPECT_EQ(l.quantity_precision, 4);
  EXPECT_EQ(l.price_precision, 1);
  EXPECT_EQ(l.tick_size, 0.1);
  // The linear form has no upper bound on quantity, shown as the largest double. Its 1000000 limit
  // stands in `max_amount` instead.
  EXPECT_EQ(l.max_qty, std::numeric_limits<double>::max());
  EXPECT_EQ(l.min_qty, 0.0001);
  EXPECT_EQ(l.max_amount, 1000000.0);
  EXPECT_EQ(l.min_amount, 1.0);
  EXPECT_FALSE(l.quanto_multiplier);
  EXPECT_EQ(l.exchange, Exchange::MexcLinear);
  const auto& i = inverse->at("BTC_USDT");
  EXPECT_EQ(i.max_qty, 1000000.0);
  EXPECT_EQ(i.min_qty, 1.0);
  EXPECT_EQ(i.quanto_multiplier, 0.0001);
  EXPECT_EQ(i.exchange, Exchange::MexcInverse);
  // A whole contract size of 5 leaves no decimals in the quantity, and a price unit of 1e-7 gives
  // seven in the price.
  EXPECT_EQ(linear->at("PEPE_USDT").quantity_precision, 0);
  EXPECT_EQ(linear->at("PEPE_USDT").price_precision, 7);
}

// Two levels of failure are kept apart: a broken envelope fails the whole parse, while a broken
// contract costs that contract alone.
TEST(MexcContracts, Refusals) {
  const std::string reply = testing::load_fixture("contract_detail.json");
  struct Case {
    std::string text;
    const char* message;
  };
  // The envelope must read.
  const Case cases[] = {
      {with(reply, R"("code": 0,)", R"("code": 2147483648,)"), "i32"},
      {with(reply, R"("success": true,)", ""), "missing field `success`"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    auto r = ContractList::parse(c.text);
    ASSERT_FALSE(r) << c.message;
    EXPECT_NE(r.error().to_string().find(c.message), std::string::npos) << r.error().to_string();
  }
  EXPECT_TRUE(ContractList::parse(with(reply, R"("code": 0,)", R"("code": -2147483648,)")));
  // The threshold is optional: a contract without it reads.
  EXPECT_TRUE(ContractList::parse(with(reply, R"("threshold": "0.5",)", "")));

  // A contract that does not read is skipped with the reader's error; the
  // others are kept.
  struct Skipped {
    std::string from, to, anchor, message;
  };
  // Errors name the field as `base_asset` even where the JSON key is `baseCoin`. Since both keys
  // fill one field, sending the two together is a duplicate. A quoted contract size fails on its
  // type, whereas 70000 has the right type and fails on its value.
  const Skipped skipped[] = {
      {R"("baseCoin": "BTC",)", "", R"("threshold": "0.5",)", "missing field `base_asset`"},
      {R"("baseCoin": "BTC",)", R"("baseCoin": "BTC", "base_asset": "BTC",)", R"("base_asset": "BTC",)",
       "duplicate field `base_asset`"},
      {R"("contractSize": 0.0001,)", R"("contractSize": "0.0001",)", R"("contractSize": "0.0001",)", "invalid type"},
      {R"("maxLeverage": 200,)", R"("maxLeverage": 70000,)", R"("maxLeverage": 70000,)", "invalid value"},
      {R"("threshold": "0.5",)", R"("threshold": true,)", R"("threshold": true,)", "StringOrFloatOpt"},
  };
  // The full count comes from the unedited reply, so the expectation of one contract fewer still
  // holds if the fixture gains contracts.
  const std::size_t all = ContractList::parse(reply).value().data.size();
  for (const auto& c : skipped) {
    const std::string text = with(reply, c.from, c.to);
    auto r = ContractList::parse(text);
    ASSERT_TRUE(r) << c.message << ": " << r.error().to_string();
    EXPECT_EQ(r->data.size(), all - 1) << c.message;
    EXPECT_EQ(r->data.skipped, 1u) << c.message;
    // The list parse succeeds here and has no error to inspect. Reading the edited contract by
    // itself brings out the reason it was left out.
    auto alone = lx_core::serde::from_str<SymbolInfoResult>(testing::record_at(text, c.anchor));
    ASSERT_FALSE(alone) << c.message;
    EXPECT_NE(alone.error().to_string().find(c.message), std::string::npos) << alone.error().to_string();
  }
}

// A reply with 21 fields. The price is a bare number while the other amounts are text, so one read
// covers both forms.
constexpr const char* kCreated =
    R"({"clientOrderId":"c1","cumQty":"0","cumQuote":"0","executedQty":"0","orderId":22542179,"avgPrice":"0.00000",)"
    R"("origQty":"10","price":2.0,"reduceOnly":false,"side":"BUY","positionSide":"BOTH","status":"NEW",)"
    R"("stopPrice":"0","closePosition":false,"symbol":"BTCUSDT","timeInForce":"GTC","type":"LIMIT",)"
    R"("origType":"LIMIT","updateTime":1566818724722,"workingType":"CONTRACT_PRICE","priceProtect":false})";

TEST(MexcFuturesOrders, ReadAndWrittenForms) {
  auto created = from_str<CreateOrderResult>(kCreated);
  ASSERT_TRUE(created) << created.error().to_string();
  auto value = lx_core::serde::to_json_value(created.value());
  ASSERT_TRUE(value.is_object());
  EXPECT_EQ(value.as_object().size(), 21u);
  // The number 2.0 is written back as the text "2", without the trailing decimal, while the order
  // id stays a number.
  EXPECT_EQ(value.as_object().at("price").as_string(), "2");
  EXPECT_EQ(value.as_object().at("order_id").to_number<std::uint64_t>(), 22542179u);

  // A cancel reply has no average price. It must read without one, and its written form has 20
  // fields, one fewer than the created order.
  const std::string cancelled = with(kCreated, R"("avgPrice":"0.00000",)", "");
  auto c = from_str<CancelOrderResult>(cancelled);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(lx_core::serde::to_json_value(c.value()).as_object().size(), 20u);

  // Leniency differs by field: `price` may be a number, but `cumQty` may not, and a quoted order
  // id is refused. The last case shows that the reader checks for leftover text after the closing
  // brace.
  const std::pair<std::string, const char*> refused[] = {
      {with(kCreated, R"("cumQty":"0")", R"("cumQty":0)"), "invalid type"},
      {with(kCreated, R"("orderId":22542179)", R"("orderId":"22542179")"), "invalid type"},
      {with(kCreated, R"("avgPrice":"0.00000",)", R"("avgPrice":"0.00000","avg_price":"1",)"),
       "duplicate field `avg_price`"},
      {with(kCreated, R"("cumQty":"0",)", ""), "missing field `cum_qty`"},
      {std::string(kCreated) + "x", "trailing characters"},
  };
  for (const auto& [text, message] : refused) {
    auto r = from_str<CreateOrderResult>(text);
    ASSERT_FALSE(r) << message;
    EXPECT_NE(r.error().to_string().find(message), std::string::npos) << r.error().to_string();
  }
  // The snake case key alone is accepted. It was refused above because `avgPrice` stood beside it.
  EXPECT_TRUE(from_str<CreateOrderResult>(with(kCreated, R"("avgPrice")", R"("avg_price")")));
}

TEST(MexcFuturesAccount, AssetsPositionsAndRefusals) {
  // The wallet balance has a thousands separator and the available balance is a bare number; they
  // must read as 1000.5 and 80.
  const std::string asset =
      R"({"asset":"USDT","walletBalance":"1,000.5","unrealizedProfit":"0","marginBalance":"0","maintMargin":"0",)"
      R"("initialMargin":"0","positionInitialMargin":"0","openOrderInitialMargin":"0","crossWalletBalance":"0",)"
      R"("crossUnPnl":"0","availableBalance":80,"maxWithdrawAmount":"0","marginAvailable":true,"updateTime":0})";
  const std::string account =
      R"({"feeTier":0,"canTrade":true,"canDeposit":true,"canWithdraw":true,"updateTime":0,"multiAssetsMargin":false,)"
      R"("totalInitialMargin":"0","totalMaintMargin":"0","totalWalletBalance":"0","totalUnrealizedProfit":"0",)"
      R"("totalMarginBalance":"0","totalPositionInitialMargin":"0","totalOpenOrderInitialMargin":"0",)"
      R"("totalCrossWalletBalance":"0","totalCrossUnPnl":"0","availableBalance":"0","maxWithdrawAmount":"0",)"
      R"("assets":[)" + asset + R"(]})";
  auto read = from_str<GetBalanceResult>(account);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->assets.at(0).wallet_balance, 1000.5);
  EXPECT_EQ(read->assets.at(0).available_balance, 80.0);
  // Positions may be missing or null. Once the list is present, each entry has to be complete, as
  // the last refused case shows.
  EXPECT_FALSE(read->positions);
  EXPECT_TRUE(from_str<GetBalanceResult>(with(account, R"("assets")", R"("positions":null,"assets")")));
  // Unlike the contract list, an account has no skipping: one asset without `marginAvailable`
  // fails the whole read. The account's own totals must be text, although an asset's available
  // balance may be a number.
  const std::pair<std::string, const char*> refused[] = {
      {with(account, R"("totalCrossUnPnl":"0",)", ""), "missing field `total_cross_un_pnl`"},
      {with(account, R"("totalWalletBalance":"0")", R"("totalWalletBalance":0)"), "invalid type"},
      {with(account, R"("marginAvailable":true,)", ""), "missing field `margin_available`"},
      {with(account, R"("assets")", R"("positions":[{"symbol":"BTCUSDT"}],"assets")"), "missing field"},
  };
  for (const auto& [text, message] : refused) {
    auto r = from_str<GetBalanceResult>(text);
    ASSERT_FALSE(r) << message;
    EXPECT_NE(r.error().to_string().find(message), std::string::npos) << r.error().to_string();
  }
}

}  // namespace
}  // namespace lx_exchanges::mexc::futures::models
