// Wallet balance, order book and funding rate of the futures clients.

#include <gtest/gtest.h>

#include "lx_exchanges/bybit/futures/harness.hpp"
#include "testing/log_capture.hpp"

namespace lx_exchanges::bybit::futures {
namespace {

using namespace testing;
using lx_core::domain::exchanges::common::ExchangeError;
using lx_core::domain::exchanges::common::ExchangeErrorKind;

// Each row builds both clients but uses one, picked by the linear flag. The rows show where the
// coins go. The linear query leaves out both the coins argument and a coin extra parameter. The
// inverse query joins the argument with commas, so BTC and ETH become coin=BTC,ETH, and the extra
// coin X is dropped. An empty inverse list gives no coin key, the same as passing no list.
TEST(BybitFuturesBalance, AccountTypeAndCoins) {
  using Coins = std::optional<std::vector<std::string>>;
  struct Case {
    bool linear;
    Coins coins;
    ParamMap extra;
    std::string query;
  };
  const std::vector<Case> cases{
      {true, std::nullopt, {{"account_type", "UNIFIED"}}, "accountType=UNIFIED"},
      {true, Coins({"BTC", "ETH"}), {{"account_type", "CONTRACT"}, {"coin", "BTC"}}, "accountType=CONTRACT"},
      {false, Coins({"BTC", "ETH"}), {{"account_type", "UNIFIED"}, {"coin", "X"}}, "accountType=UNIFIED&coin=BTC,ETH"},
      {false, Coins(std::vector<std::string>{}), {{"account_type", "UNIFIED"}}, "accountType=UNIFIED"},
  };
  for (const auto& c : cases) {
    // Fresh harnesses per row keep the request count at one. A shared sender would add up the
    // requests of earlier rows.
    Harness<linear::rest::Client> lin;
    Harness<inverse::rest::Client> inv;
    auto& sender = c.linear ? lin.sender : inv.sender;
    sender->push(ScriptedReply::respond(200, load_reply("wallet_balance.json")));
    auto r = c.linear ? run(lin.client.get_account_balance(c.coins, c.extra))
                      : run(inv.client.get_account_balance(c.coins, c.extra));
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->size(), 3u);  // two coins of the first account, then one of the second
    EXPECT_EQ((*r)[0].coin, "BTC");
    EXPECT_EQ((*r)[2].coin, "ETH");
    // The exchange is set by the client that made the call, since both clients read the same
    // fixture.
    EXPECT_EQ((*r)[2].exchange, c.linear ? Exchange::BybitLinear : Exchange::BybitInverse);
    const auto reqs = sender->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].url, url("/v5/account/wallet-balance?" + c.query));
  }
}

// A missing account_type and an unaccepted one give different messages. The empty string counts as
// present, so it gets the second message, and the comparison is case-sensitive, so "unified" is
// refused. No reply is queued, because the check has to fail before a request goes out.
TEST(BybitFuturesBalance, RefusedBeforeSending) {
  struct Case {
    ExtraParams extra;
    std::string error;
  };
  const std::vector<Case> cases{
      {std::nullopt, "Account type is required!"},
      {ParamMap{{"coin", "BTC"}}, "Account type is required!"},
      {ParamMap{{"account_type", "unified"}}, "Invalid account type, only UNIFIED or CONTRACT are valid!"},
      {ParamMap{{"account_type", ""}}, "Invalid account type, only UNIFIED or CONTRACT are valid!"},
  };
  for (const auto& c : cases) {
    Harness<inverse::rest::Client> h;
    EXPECT_EQ(error_text(run(h.client.get_account_balance(std::vector<std::string>{"BTC"}, c.extra))), c.error);
    EXPECT_EQ(h.sender->request_count(), 0u);
  }
}

// Both clients run under one log capture, so a single raw record in total proves that the linear
// client logs none. The inverse reply is deliberately unreadable: its raw text must be logged even
// when parsing fails.
TEST(BybitFuturesBalance, RawReplyLoggedByInverseOnly) {
  testing_support::LogCapture logs(lx_core::log::Level::Debug);
  Harness<linear::rest::Client> lin;
  Harness<inverse::rest::Client> inv;
  lin.reply(load_reply("wallet_balance.json"));
  inv.reply(ok("{}"));
  ASSERT_TRUE(run(lin.client.get_account_balance(std::nullopt, ParamMap{{"account_type", "UNIFIED"}})));
  auto unread = run(inv.client.get_account_balance(std::nullopt, ParamMap{{"account_type", "UNIFIED"}}));
  ASSERT_FALSE(unread);
  // Matching stops at the start of the parser's message, so the test does not depend on which
  // missing field is named first.
  EXPECT_NE(unread.error().to_string().find("Message: Unable to parse balance: Error(\"missing field"),
            std::string::npos)
      << unread.error().to_string();
  std::vector<std::string> raw;
  for (const auto& r : logs.records()) {
    // rfind with position 0 is a starts-with test. The text up to the closing bracket of
    // [get_account_balance] is 39 characters, so cutting at 40 keeps the whole method name for the
    // check below and drops the payload.
    if (r.message.rfind("Raw response from [", 0) == 0) raw.push_back(r.target + " " + r.message.substr(0, 40));
  }
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0].rfind("lx_exchanges::bybit::inverse::rest::client Raw response from [get_account_balance]", 0), 0u);
}

// The limit passed here does not appear in the expected URL: the linear snapshot request carries
// the category and the symbol and nothing from this extra parameter.
TEST(BybitFuturesOrderBook, LinearSnapshot) {
  Harness<linear::rest::Client> h;
  h.reply(load_reply("orderbook.json"));
  auto book = run(h.client.get_order_book_snapshot(CurrencyPair("BTC", "USDT"), ParamMap{{"limit", "50"}}));
  ASSERT_TRUE(book) << book.error().to_string();
  EXPECT_EQ(book->symbol, CurrencyPair("BTC", "USDT"));
  EXPECT_EQ(book->exchange, Exchange::BybitLinear);
  EXPECT_EQ(book->bids.size(), 3u);
  EXPECT_EQ(h.only_url(), url("/v5/market/orderbook?category=linear&symbol=BTCUSDT"));

  // The reply's symbol, not the caller's pair, is looked up.
  Harness<linear::rest::Client> unknown(SymbolInfoMap{});
  // The reply itself is readable, so the error can come only from the empty symbol map.
  unknown.reply(load_reply("orderbook.json"));
  EXPECT_EQ(error_text(run(unknown.client.get_order_book_snapshot(CurrencyPair("BTC", "USDT"), std::nullopt))),
            "cannot find symbol info for symbol: BTCUSDT");

  // The result is an array here instead of an object, so the request succeeds but the book cannot
  // be read from it.
  h.reply(ok("[]"));
  auto unread = run(h.client.get_order_book_snapshot(CurrencyPair("BTC", "USDT"), std::nullopt));
  ASSERT_FALSE(unread);
  EXPECT_NE(unread.error().to_string().find("Unable to parse fee rate from Bybit: "), std::string::npos);
}

// The refusal comes back as an error value, and no reply is queued because nothing may be sent.
TEST(BybitFuturesOrderBook, InverseDoesNotSupportIt) {
  Harness<inverse::rest::Client> h;
  EXPECT_EQ(error_text(run(h.client.get_order_book_snapshot(CurrencyPair("BTC", "USD"), std::nullopt))),
            "BybitInverse does not support get_order_book_snapshot");
  EXPECT_EQ(h.sender->request_count(), 0u);
}

TEST(BybitFuturesFundingRate, FirstEntryOfTheTicker) {
  Harness<linear::rest::Client> h;
  h.reply(load_reply("tickers.json"));
  auto rate = run(h.client.get_funding_rate(CurrencyPair("BTC", "USDT")));
  ASSERT_TRUE(rate) << rate.error().to_string();
  EXPECT_EQ(rate->symbol, CurrencyPair("BTC", "USDT"));
  // The rate is negative in the fixture, so this also shows that the sign survives the conversion
  // from text.
  EXPECT_DOUBLE_EQ(rate->funding_rate, -0.000212);
  EXPECT_EQ(rate->exchange, Exchange::BybitLinear);
  EXPECT_EQ(h.only_url(), url("/v5/market/tickers?category=linear&symbol=BTCUSDT"));
}

// The capture must exist before the call, since it is searched afterwards for two records: one
// naming the pair and one holding the raw reply.
TEST(BybitFuturesFundingRate, InverseLabelQueryAndLevel) {
  testing_support::LogCapture logs(lx_core::log::Level::Debug);
  Harness<inverse::rest::Client> h;
  // The shared fixture is for BTCUSDT. Its symbol is rewritten so that the reply fits the inverse
  // pair being asked for.
  h.reply(models::testing::edit(load_reply("tickers.json"), R"("symbol": "BTCUSDT")", R"("symbol": "BTCUSD")"));
  auto rate = run(h.client.get_funding_rate(CurrencyPair("BTC", "USD")));
  ASSERT_TRUE(rate) << rate.error().to_string();
  EXPECT_EQ(rate->exchange, Exchange::BybitInverse);
  EXPECT_EQ(h.only_url(), url("/v5/market/tickers?category=inverse&symbol=BTCUSD"));
  bool label = false, raw = false;
  // The two flags are independent. The label may come from any target or level, while the raw
  // record must match in target, level and prefix at once. The label writes the pair with a slash,
  // unlike the BTCUSD of the query.
  for (const auto& r : logs.records()) {
    if (r.message.find("Recent Funding rate for 'BTC/USD'") != std::string::npos) label = true;
    if (r.target == "lx_exchanges::bybit::inverse::rest::client" && r.level == lx_core::log::Level::Debug &&
        r.message.rfind("Raw response from [get_funding_rate]: ", 0) == 0)
      raw = true;
  }
  EXPECT_TRUE(label);
  EXPECT_TRUE(raw);
}

// An empty list is an error that names the symbol, so a caller cannot mistake a missing rate for a
// rate of zero.
TEST(BybitFuturesFundingRate, EmptyListUnknownSymbolAndUnreadable) {
  Harness<linear::rest::Client> h;
  h.reply(ok(R"({"category":"linear","list":[]})"));
  EXPECT_EQ(error_text(run(h.client.get_funding_rate(CurrencyPair("BTC", "USDT")))),
            "No funding rate in the reply for BTCUSDT");

  Harness<linear::rest::Client> unknown(SymbolInfoMap{});
  unknown.reply(load_reply("tickers.json"));
  EXPECT_EQ(error_text(run(unknown.client.get_funding_rate(CurrencyPair("BTC", "USDT")))),
            "cannot find symbol info for symbol: BTCUSDT");

  // This body is not JSON at all, so reading fails at the envelope, before any ticker is looked
  // at.
  h.reply("<html>");
  auto unread = run(h.client.get_funding_rate(CurrencyPair("BTC", "USDT")));
  ASSERT_FALSE(unread);
  const auto* ex = unread.error().downcast<ExchangeError>();
  // The downcast gives a null pointer when the error is of another type, so the test must stop
  // here before the next line dereferences it.
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(ex->error_type.kind(), ExchangeErrorKind::ParsingError);
}

}  // namespace
}  // namespace lx_exchanges::bybit::futures
