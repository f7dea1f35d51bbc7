// Positions and hedge mode of the futures clients.

#include <gtest/gtest.h>

#include <map>

#include "lx_exchanges/bybit/futures/harness.hpp"
#include "lx_exchanges/testing/skipped_positions.hpp"
#include "testing/log_capture.hpp"

namespace lx_exchanges::bybit::futures {
namespace {

using namespace testing;

// One list entry as JSON text, varying by index, symbol and side. The size stays "0.5", so a test
// that needs another size has to edit the finished text.
std::string position_entry(int idx, const std::string& symbol = "BTCUSDT", const std::string& side = "Buy") {
  return R"({"positionIdx":)" + std::to_string(idx) + R"(,"riskId":1,"riskLimitValue":"2000000","symbol":")" + symbol +
         R"(","side":")" + side + R"(","size":"0.5","avgPrice":"26000","positionValue":"13000","tradeMode":0,)"
         R"("autoAddMargin":0,"positionStatus":"Normal","leverage":"10","markPrice":"27000.5","liqPrice":"",)"
         R"("bustPrice":"","positionIM":"1300","positionMM":"65","tpslMode":"Full","takeProfit":"","stopLoss":"",)"
         R"("trailingStop":"0","unrealisedPnl":"1","cumRealisedPnl":"0","createdTime":"1676538056258",)"
         R"("updatedTime":"1697673600000"})";
}

// Joins the entries with commas, so an empty vector gives "list":[]. The category reads linear
// even where the inverse client gets the reply; the tests below rely on that client reading it all
// the same.
std::string position_list(const std::vector<std::string>& entries, const std::string& cursor = "") {
  std::string list;
  for (const auto& e : entries) list += (list.empty() ? "" : ",") + e;
  return ok(R"({"category":"linear","nextPageCursor":")" + cursor + R"(","list":[)" + list + "]}");
}

TEST(BybitFuturesPositions, QueryKeepsOnlyNamedExtraParameters) {
  struct Case {
    std::optional<CurrencyPair> pair;
    ExtraParams extra;
    std::string query;
  };
  // In the second case the pair wins over the extra "symbol" X, "foo" is dropped, and the rest
  // comes out in ascending key order whatever order it was given in. A pair with an empty quote is
  // sent as its base alone, symbol=BTC.
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt, "category=linear"},
      {CurrencyPair("BTC", "USDT"),
       ParamMap{{"baseCoin", "BTC"}, {"settleCoin", "USDT"}, {"limit", "5"}, {"cursor", "c1"}, {"symbol", "X"},
                {"foo", "bar"}},
       "baseCoin=BTC&category=linear&cursor=c1&limit=5&settleCoin=USDT&symbol=BTCUSDT"},
      {CurrencyPair("BTC", ""), std::nullopt, "category=linear&symbol=BTC"},
  };
  for (const auto& c : cases) {
    Harness<linear::rest::Client> h;
    // The reply names a cursor, so a client that did follow pages would send a second request and
    // fail the count below.
    h.reply(position_list({}, "next"));
    auto r = run(h.client.get_open_positions(c.pair, c.extra));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(r->empty());
    const auto reqs = h.requests();
    ASSERT_EQ(reqs.size(), 1u);  // the next page is not requested
    EXPECT_EQ(reqs[0].method, lx_core::client::rest::HTTPMethod::GET);
    EXPECT_EQ(reqs[0].url, url("/v5/position/list?" + c.query));
    EXPECT_TRUE(header(reqs[0], "X-BAPI-SIGN"));
  }
}

// Two replies go through one client: a fixture whose two entries are both kept, then a list where
// one symbol is unknown to the client. The unknown one must not fail the call.
TEST(BybitFuturesPositions, ConvertsEveryEntryOfTheMarketsSymbols) {
  Harness<inverse::rest::Client> h;
  h.reply(load_reply("position_list.json"));
  auto r = run(h.client.get_open_positions(std::nullopt, std::nullopt));
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].exchange, Exchange::BybitInverse);
  EXPECT_EQ(h.only_url(), url("/v5/position/list?category=inverse"));

  // The zero-size entry of a contract listed after the client was made is
  // skipped with one debug line; the list still reads.
  testing_support::LogCapture logs(lx_core::log::Level::Debug);
  std::string listed_later = position_entry(0, "NEWUSDT", "None");
  // The 12 characters replaced are exactly "size":"0.5" with its quotes. If position_entry changes
  // its size text, find gives npos and replace throws.
  listed_later.replace(listed_later.find(R"("size":"0.5")"), 12, R"("size":"0")");
  h.reply(position_list({position_entry(0), listed_later}));
  auto kept = run(h.client.get_open_positions(std::nullopt, std::nullopt));
  ASSERT_TRUE(kept) << kept.error().to_string();
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ(kept->front().symbol, CurrencyPair("BTC", "USDT"));
  // Comparing the whole vector pins the count as well as the text: a second line, or none, fails.
  EXPECT_EQ(lx_exchanges::test::skipped_positions(logs, "lx_exchanges::bybit::inverse::rest::client"),
            std::vector<std::string>{"Skipping the position of NEWUSDT: not a symbol of this client"});
}

// Index 0 in the last entry means no hedge mode, 1 or 2 means hedge mode. The list 0, 0, 2 gives
// true, while 2, 1, 0 gives false although two of its entries carry hedge indexes, so neither the
// first entry nor a search for a nonzero one would pass.
TEST(BybitFuturesHedgeMode, DecidedByTheLastEntry) {
  struct Case {
    std::vector<int> indexes;
    bool hedge;
  };
  for (const auto& c : std::vector<Case>{{{0, 0, 2}, true}, {{1}, true}, {{2, 1, 0}, false}}) {
    Harness<linear::rest::Client> h;
    std::vector<std::string> entries;
    for (int i : c.indexes) entries.push_back(position_entry(i));
    h.reply(position_list(entries));
    auto r = run(h.client.get_current_hedge_mode(std::nullopt));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, c.hedge);
    // With no extra parameters the whole category is asked for, and the client adds limit=200
    // itself.
    EXPECT_EQ(h.only_url(), url("/v5/position/list?category=linear&limit=200"));
  }
}

TEST(BybitFuturesHedgeMode, SymbolFromExtraParameters) {
  Harness<inverse::rest::Client> h;
  h.reply(position_list({position_entry(0)}));
  // The symbol goes out as written, lower case and dash included. The caller's limit of 5 does not
  // replace the client's 200.
  auto r = run(h.client.get_current_hedge_mode(ParamMap{{"symbol", "btc-usd"}, {"limit", "5"}}));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(h.only_url(), url("/v5/position/list?category=inverse&limit=200&symbol=btc-usd"));

  // A map that is present but lacks a symbol is refused, with or without other entries. That
  // differs from std::nullopt, which the test above shows to be a valid request for the whole
  // category.
  for (const ExtraParams& extra : {ExtraParams(ParamMap{}), ExtraParams(ParamMap{{"limit", "5"}})}) {
    Harness<linear::rest::Client> refused;
    EXPECT_EQ(error_text(run(refused.client.get_current_hedge_mode(extra))),
              "Symbol is required to be passed in extra_param for get_position_info");
    EXPECT_EQ(refused.sender->request_count(), 0u);
  }

  // The symbol is a value of the signed query: a text that would change it is refused unsent.
  Harness<linear::rest::Client> hostile;
  EXPECT_EQ(error_text(run(hostile.client.get_current_hedge_mode(ParamMap{{"symbol", "BTCUSDT+x"}}))),
            R"(Invalid character in the symbol value: "BTCUSDT+x")");
  EXPECT_EQ(hostile.sender->request_count(), 0u);
}

TEST(BybitFuturesHedgeMode, EmptyListAndUnreadableReplyAreErrors) {
  Harness<linear::rest::Client> h;
  // Without a last entry there is nothing to decide from, so the result is an error and not false.
  h.reply(position_list({}));
  auto empty = run(h.client.get_current_hedge_mode(std::nullopt));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "Unable to tell the position mode: Bybit returned no position entry");

  // An array stands where the result object is expected. Just the start of the message is
  // compared, because the parser's own text follows it.
  h.reply(ok("[]"));
  auto unread = run(h.client.get_current_hedge_mode(std::nullopt));
  ASSERT_FALSE(unread);
  EXPECT_NE(unread.error().to_string().find("Unable to parse position info from Bybit: "), std::string::npos);
}

// The raw reply is a debug record on every market: at info the transport's
// RESPONSE line is the reply's one record.
TEST(BybitFuturesPositions, RawReplyIsADebugRecordOnEveryMarket) {
  // The capture starts before the clients exist and at debug level, so it also collects records of
  // no interest here; the prefix check in the loop drops them.
  testing_support::LogCapture logs(lx_core::log::Level::Debug);
  Harness<linear::rest::Client> lin;
  Harness<inverse::rest::Client> inv;
  lin.reply(position_list({}));
  inv.reply(position_list({}));
  ASSERT_TRUE(run(lin.client.get_open_positions(std::nullopt, std::nullopt)));
  ASSERT_TRUE(run(inv.client.get_open_positions(std::nullopt, std::nullopt)));
  std::map<std::string, int> raw;
  for (const auto& r : logs.records()) {
    if (r.message.rfind("Raw response from [get_open_positions]: ", 0) != 0) continue;
    EXPECT_EQ(r.level, lx_core::log::Level::Debug) << r.target;
    ++raw[r.target];
  }
  // Counting by target shows that each client logs under its own name, once per call. A missing
  // record, a double one or an extra target makes the maps differ.
  EXPECT_EQ(raw, (std::map<std::string, int>{{"lx_exchanges::bybit::inverse::rest::client", 1},
                                             {"lx_exchanges::bybit::linear::rest::client", 1}}));
}

}  // namespace
}  // namespace lx_exchanges::bybit::futures
