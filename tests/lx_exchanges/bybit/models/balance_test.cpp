/*
 * Checks that wallet balance and collateral replies are read correctly and that wallet balances
 * convert into one flat list of unified balances. Fixture text, often with one spot edited, goes
 * through Response<T>::parse, and into_unified then walks the accounts and their coins. A record
 * that does not read costs only itself and gives one warning, while a list of the wrong type fails
 * the whole reply. Wallet numbers may be blank and then read as nullopt; the collateral numbers
 * tested here may not.
 */
#include "lx_exchanges/bybit/models/balance.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "lx_core/serde/read.hpp"
#include "lx_exchanges/bybit/models.hpp"
#include "lx_exchanges/bybit/models/fixtures.hpp"

namespace lx_exchanges::bybit::models {
namespace {

using lx_core::domain::exchanges::entities::Exchange;
using testing::edit;
using testing::load_reply;

using testing::expect_refused;
using testing::expect_skipped;

TEST(BybitBalanceReader, ReadsAccountsAndCoins) {
  auto r = Response<GetBalanceResult>::parse(load_reply("wallet_balance.json"));
  // ASSERT rather than EXPECT, since the lines below reach into the parsed value, which a failed
  // parse does not have.
  ASSERT_TRUE(r) << r.error();
  const auto& list = r->result.list;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].accountType, "UNIFIED");
  EXPECT_EQ(list[0].totalEquity, 3.31216591);
  // A written zero reads as 0.0 and stays apart from a number that is not given, which is nullopt
  // in the second account below.
  EXPECT_EQ(list[0].accountIMRate, 0.0);
  EXPECT_EQ(list[1].accountType, "FUND");
  EXPECT_EQ(list[1].accountIMRate, std::nullopt);
  EXPECT_EQ(list[1].totalPerpUPL, std::nullopt);

  ASSERT_EQ(list[0].coin.size(), 2u);
  const GetBalanceData& btc = list[0].coin[0];
  EXPECT_EQ(btc.coin, "BTC");
  EXPECT_EQ(btc.usdValue, 12345.67);  // "12,345.67"
  EXPECT_EQ(btc.availableToWithdraw, 0.0005);
  EXPECT_EQ(btc.totalPositionIM, 0.25);
  // bonus is kept as text, so "0" is not turned into a number, and a bare 0 is refused in the next
  // test.
  EXPECT_EQ(btc.bonus, "0");
  const GetBalanceData& usdt = list[0].coin[1];
  EXPECT_EQ(usdt.equity, 2.5);                    // a JSON number
  EXPECT_EQ(usdt.walletBalance, std::nullopt);    // ""
  EXPECT_EQ(usdt.totalPositionMM, std::nullopt);  // null
  EXPECT_EQ(usdt.usdValue, std::nullopt);         // "UNKNOWN"
  EXPECT_EQ(usdt.unrealisedPnl, -1.5);
  EXPECT_EQ(usdt.bonus, std::nullopt);  // key left out
  // The number of coins in this account is not asserted, so at(0) is used: it throws on an empty
  // list where [] would read past the end.
  EXPECT_EQ(list[1].coin.at(0).bonus, std::nullopt);  // null
}

TEST(BybitBalanceReader, SkipsAnAccountOrCoinThatDoesNotRead) {
  // Each case gives the text to replace, its replacement and the message expected in the warning.
  // The text must match the fixture down to spaces and line breaks. Exactly one warning is allowed
  // per case, so a bad coin must not also cost the account around it. The last case sets "coin" to
  // null and moves the old list under the unknown key "x", which keeps the JSON well formed.
  expect_skipped<GetBalanceResult>(
      load_reply("wallet_balance.json"),
      {
          // Every number key must be there, whatever its value.
          {R"("accountIMRate": "0",)", "", "missing field `accountIMRate`"},
          {R"("totalMaintenanceMargin": "0",)", "", "missing field `totalMaintenanceMargin`"},
          {R"("equity": 2.5,)", "", "missing field `equity`"},
          {R"("coin": "ETH")", R"("coin": "ETH", "coin": "ETH")", "duplicate field `coin`"},
          {R"("bonus": "0",)", R"("bonus": 0,)", "invalid type: integer `0`, expected a string"},
          {R"("walletBalance": "0.001",)", R"("walletBalance": true,)",
           "data did not match any variant of untagged enum StringOrFloatOpt"},
          {R"("accountType": "FUND",)", R"("accountType": null,)", "invalid type: null, expected a string"},
          {R"("coin": [
          {
            "availableToBorrow": "0")",
           R"("coin": null, "x": [
          {
            "availableToBorrow": "0")",
           "invalid type: null, expected a sequence"},
      });
  // The first missing key in declared order is named; the other coins and accounts are kept.
  const std::string base = load_reply("wallet_balance.json");
  // The capture has to exist before the parse, as the warning is logged while the list is read.
  testing_support::LogCapture logs(lx_core::log::Level::Warn);
  // Both keys are taken from the same coin. equity is declared before cumRealisedPnl, so the
  // single warning names equity.
  auto r = Response<GetBalanceResult>::parse(
      edit(edit(base, R"("equity": "7", )", ""), R"("cumRealisedPnl": "0", )", ""));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_NE(logs.records()[0].message.find("missing field `equity`"), std::string::npos) << logs.records()[0].message;
  const auto all = Response<GetBalanceResult>::parse(base);
  ASSERT_TRUE(all);
  // The edited reply is counted against the unedited one, so the check holds whatever number of
  // coins the fixture has: one coin fewer, and as many accounts as before.
  std::size_t coins = 0, kept = 0;
  for (const auto& account : all->result.list) coins += account.coin.size();
  for (const auto& account : r->result.list) kept += account.coin.size();
  EXPECT_EQ(r->result.list.size(), all->result.list.size());
  EXPECT_EQ(kept + 1, coins);

  // A reply whose list itself does not read still fails.
  expect_refused<GetBalanceResult>(base, {{R"("list": [)", R"("list": {}, "x": [)",
                                           "invalid type: map, expected a sequence"}});
}

TEST(BybitBalanceReader, PositionalForm) {
  // An array gives a struct's values in declared order, here all 14. The sixth value, a bare 2,
  // lands in availableToBorrow and the thirteenth, "9", in cumRealisedPnl. null, "" and "UNKNOWN"
  // are accepted in number places here too.
  auto coin = lx_core::serde::from_str<GetBalanceData>(
      R"(["BTC", "1", null, "", "UNKNOWN", 2, "3", "4", "5", "6", "7", "8", "9", null])");
  ASSERT_TRUE(coin) << coin.error();
  EXPECT_EQ(coin->equity, 1.0);
  EXPECT_EQ(coin->availableToBorrow, 2.0);
  EXPECT_EQ(coin->cumRealisedPnl, 9.0);

  // Ten values for eleven fields: in the array form a missing value is reported by length, not by
  // the name of a field.
  auto account = lx_core::serde::from_str<GetBalanceFullData>(R"(["SPOT", "", "", "", "", "", "", "", "", ""])");
  ASSERT_FALSE(account);
  EXPECT_EQ(account.error().message, "invalid length 10, expected struct GetBalanceFullData with 11 elements");
  // The outer array stands for the struct itself, so "[]" lacks the value for its one field and is
  // not read as an empty list of accounts.
  auto result = lx_core::serde::from_str<GetBalanceResult>("[]");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "invalid length 0, expected struct GetBalanceResult with 1 element");
}

TEST(BybitBalanceConversion, OneBalancePerCoinInOrder) {
  auto r = Response<GetBalanceResult>::parse(load_reply("wallet_balance.json"));
  ASSERT_TRUE(r) << r.error();
  GetBalanceResult result = r->result;
  // The extra account goes into a copy, so the parsed reply stays as it was read.
  result.list.push_back(GetBalanceFullData{});  // an account without coins adds nothing

  auto b = into_unified(result, Exchange::BybitSpotMargin);
  ASSERT_TRUE(b);
  // Two coins from the first account, one from the second and none from the added one make three,
  // in the order of the reply.
  ASSERT_EQ(b->size(), 3u);
  EXPECT_EQ((*b)[0].coin, "BTC");
  EXPECT_EQ((*b)[1].coin, "USDT");
  EXPECT_EQ((*b)[2].coin, "ETH");

  const auto& btc = (*b)[0];
  EXPECT_EQ(btc.wallet_balance, 0.001);
  // Taken from availableToWithdraw, which this coin gives. The wallet less the margin would be
  // 0.001 - 0.25, below zero.
  EXPECT_EQ(btc.available_balance, 0.0005);
  EXPECT_EQ(btc.initial_margin, 0.25);
  EXPECT_EQ(btc.maintenance_margin, 0.0);
  EXPECT_EQ(btc.equity, 0.001);
  EXPECT_EQ(btc.exchange, Exchange::BybitSpotMargin);

  const auto& usdt = (*b)[1];
  EXPECT_EQ(usdt.wallet_balance, 0.0);  // blank
  EXPECT_EQ(usdt.available_balance, 0.0);
  // This total belongs to the account around the coin, so it differs from the coin's own equity of
  // 2.5.
  EXPECT_EQ(usdt.margin_balance, 3.00326056);  // the account's
  EXPECT_EQ(usdt.initial_margin, std::nullopt);
  // totalPositionMM was null and stays absent here, whereas the blank wallet balance above became
  // 0. A caller can still tell an unknown margin from a margin of zero.
  EXPECT_EQ(usdt.maintenance_margin, std::nullopt);
  EXPECT_EQ(usdt.unrealised_pnl, -1.5);
  EXPECT_EQ(usdt.equity, 2.5);
  EXPECT_EQ((*b)[2].margin_balance, 7.0);  // the account leaves its totals blank: the coin's equity
}

// Long 0.1 BTC at 40,000 marked at 40,500 on a wallet of 10,000 USDT, as the
// exchange answers it: equity and margin balance are both the wallet plus
// the unrealised profit, 10,050.
TEST(BybitBalanceConversion, EquityAndMarginBalanceAreTheWalletPlusTheUnrealisedProfit) {
  // 0.1 x (40,500 - 40,000) gives the profit of 50. availableToWithdraw is blank, so the available
  // balance has to come from other fields.
  const std::string reply = R"({"retCode":0,"retMsg":"OK","result":{"list":[{
      "accountType":"UNIFIED","accountIMRate":"0.0404","accountMMRate":"0.0041","totalEquity":"10050",
      "totalWalletBalance":"10000","totalMarginBalance":"10050","totalAvailableBalance":"9645",
      "totalPerpUPL":"50","totalInitialMargin":"405","totalMaintenanceMargin":"40.5","accountLTV":"0",
      "coin":[{"coin":"USDT","equity":"10050","usdValue":"10050","walletBalance":"10000","availableToWithdraw":"",
        "borrowAmount":"0","availableToBorrow":"","accruedInterest":"0","totalOrderIM":"0","totalPositionIM":"405",
        "totalPositionMM":"40.5","unrealisedPnl":"50","cumRealisedPnl":"0","bonus":"0","locked":"0",
        "collateralSwitch":true,"marginCollateral":true}]}]},"retExtInfo":{},"time":1700000000000})";
  auto r = Response<GetBalanceResult>::parse(reply);
  ASSERT_TRUE(r) << r.error();
  auto b = into_unified(r->result, Exchange::BybitLinear);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->size(), 1u);
  const auto& usdt = b->front();
  EXPECT_EQ(usdt.wallet_balance, 10000.0);
  EXPECT_EQ(usdt.unrealised_pnl, 50.0);
  // The exchange's equity already contains the profit: 10,000 + 50. Adding unrealised_pnl to it
  // once more would give 10,100.
  EXPECT_EQ(usdt.equity, 10050.0);
  EXPECT_EQ(usdt.margin_balance, 10050.0);
  // With availableToWithdraw blank the result is the wallet less the initial margin, 9,595, and
  // not the account's totalAvailableBalance of 9,645.
  EXPECT_EQ(usdt.available_balance, 10000.0 - 405.0);
}

// ---------------------------------------------------------------- collateral

TEST(BybitCollateralReader, ReadsEntries) {
  auto r = Response<CollateralInfoList>::parse(load_reply("collateral_info.json"));
  ASSERT_TRUE(r) << r.error();
  const auto& list = r->result.list;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].currency, "BTC");
  EXPECT_EQ(list[0].maxBorrowingAmount, 1000000.0);  // "1,000,000"
  EXPECT_EQ(list[0].hourlyBorrowRate, list[1].hourlyBorrowRate);  // "0.0001" and 0.0001
  // This field and borrowUsageRate stay text while their neighbours become numbers, which is why
  // the second entry can hold "" here without being skipped.
  EXPECT_EQ(list[0].freeBorrowingAmount, "0");
  EXPECT_EQ(list[0].borrowUsageRate, "0.5");
  EXPECT_TRUE(list[0].borrowable);
  EXPECT_TRUE(list[0].marginCollateral);
  EXPECT_TRUE(list[0].collateralSwitch);
  EXPECT_EQ(list[0].collateralRatio, 0.95);
  EXPECT_EQ(list[1].freeBorrowingAmount, "");
  EXPECT_FALSE(list[1].borrowable);
  // The limit can be infinite, so code that calculates with it must not count on a finite number.
  EXPECT_EQ(list[1].freeBorrowingLimit, std::numeric_limits<double>::infinity());
  EXPECT_EQ(list[1].borrowAmount, 1.5);

  // A list without entries is a valid reply and gives no error.
  auto empty = Response<CollateralInfoList>::parse(R"({"retCode":0,"retMsg":"OK","result":{"list":[]},)"
                                                   R"("retExtInfo":{},"time":1})");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->result.list.empty());
}

TEST(BybitCollateralReader, SkipsACurrencyThatDoesNotRead) {
  // The number fields are stricter than those of the wallet: a blank collateralRatio or a null
  // availableToBorrow makes the entry unreadable instead of reading as nullopt. Flags must be JSON
  // booleans, so the string "true" is refused.
  expect_skipped<CollateralInfoList>(
      load_reply("collateral_info.json"),
      {
          {R"("collateralRatio": "0.95")", R"("collateralRatio": "")", "error while parsing a float"},
          {R"("availableToBorrow": "3",)", R"("availableToBorrow": null,)",
           "data did not match any variant of untagged enum StringOrFloat"},
          {R"("borrowable": true,)", R"("borrowable": "true",)", R"(invalid type: string "true", expected a boolean)"},
          {R"("freeBorrowingAmount": "0",)", R"("freeBorrowingAmount": 0,)",
           "invalid type: integer `0`, expected a string"},
          {R"("borrowAmount": "1.5",)", R"("borrowAmount": "1.5", "borrowAmount": "1.5",)",
           "duplicate field `borrowAmount`"},
          {R"("marginCollateral": false,)", "", "missing field `marginCollateral`"},
      });
  const std::string base = load_reply("collateral_info.json");
  testing_support::LogCapture logs(lx_core::log::Level::Warn);
  // The entry loses two fields, its currency and, by renaming the key to "x", its collateralRatio.
  // One warning is expected, and it names the field declared first.
  auto r = Response<CollateralInfoList>::parse(
      edit(edit(base, R"("currency": "BTC",)", ""), R"("collateralRatio": "0.95")", R"("x": 1)"));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_NE(logs.records()[0].message.find("missing field `currency`"), std::string::npos)
      << logs.records()[0].message;

  // Twelve values for thirteen fields. As with the wallet structs, a short array is refused by its
  // length.
  auto twelve = lx_core::serde::from_str<GetCollateralInfo>(
      R"(["BTC", 1, 2, "0", 3, 4, 5, 6, true, "0", true, false])");
  ASSERT_FALSE(twelve);
  EXPECT_EQ(twelve.error().message, "invalid length 12, expected struct GetCollateralInfo with 13 elements");
}

}  // namespace
}  // namespace lx_exchanges::bybit::models
