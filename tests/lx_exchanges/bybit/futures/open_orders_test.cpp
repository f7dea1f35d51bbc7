// Open orders (with the linear paging) and order details.

#include <gtest/gtest.h>

#include "lx_core/domain/exchanges/rest_caller.hpp"
#include "lx_exchanges/bybit/futures/harness.hpp"
#include "testing/log_capture.hpp"

namespace lx_exchanges::bybit::futures {
namespace {

using namespace testing;
using lx_core::domain::exchanges::UnifiedRestAdapter;
using lx_core::domain::exchanges::entities::OrderStatus;

// One order entry of the fixture with some fields replaced.
std::string order_entry(const std::string& id, std::initializer_list<std::pair<const char*, boost::json::value>> set = {}) {
  // The fixture is parsed anew on each call, and entry is a copy of its first order, so changes
  // made for one test entry do not reach another.
  auto reply = boost::json::parse(load_reply("open_orders_reply.json"));
  auto entry = reply.at("result").at("list").at(0).as_object();
  entry["orderId"] = id;
  // The replacements are applied after the id, so an orderId among them would win. A key the
  // fixture lacks is added.
  for (const auto& [k, v] : set) entry[k] = v;
  return boost::json::serialize(entry);
}

// Builds a whole reply of count orders whose ids are first_id plus an index: page(3, "def",
// "linear", "p") holds p0, p1 and p2. Pages of one test need different prefixes if their orders
// are to be told apart after merging. The cursor and category are pasted into the JSON as they
// are, so they must not need escaping. A count of 0 gives an empty list.
std::string page(std::size_t count, const std::string& cursor, const std::string& category = "linear",
                 const std::string& first_id = "o") {
  std::string list;
  // The comma goes before each entry except the first, so the list has no trailing comma, which
  // JSON does not allow.
  for (std::size_t i = 0; i < count; ++i) list += (i ? "," : "") + order_entry(first_id + std::to_string(i));
  return ok(R"({"category":")" + category + R"(","nextPageCursor":")" + cursor + R"(","list":[)" + list + "]}");
}

// Gives the part after the question mark, or an empty string when the URL has none, so that tests
// can compare parameters without repeating the host and path.
std::string query_of(const HttpRequest& r) {
  const auto q = r.url.find('?');
  return q == std::string::npos ? std::string() : r.url.substr(q + 1);
}

// Without a limit parameter a page counts as full at 20 orders. The first page is full and names
// "abc", so a second request follows. The second holds 3 orders, which ends the paging although it
// names the cursor "def". No limit is added to the query.
TEST(BybitFuturesOpenOrders, LinearFollowsFullPages) {
  Harness<linear::rest::Client> h;
  h.reply(page(20, "abc"));
  h.reply(page(3, "def", "linear", "p"));
  auto r = run(h.client.get_open_orders(std::nullopt, std::nullopt));
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 23u);
  EXPECT_EQ((*r)[0].exchange_order_id.str(), "o0");
  EXPECT_EQ((*r)[22].exchange_order_id.str(), "p2");
  EXPECT_EQ((*r)[22].orig.orderId, "p2");  // its own entry, not the pages'
  EXPECT_EQ((*r)[0].orig.orderId, "o0");
  const auto reqs = h.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].url, url("/v5/order/realtime?category=linear"));
  EXPECT_EQ(query_of(reqs[1]), "category=linear&cursor=abc");
}

// The limit sets both the query value and the size of a full page. Two pages of 5 are full, and
// the empty third one ends the paging. The caller's cursor xyz serves the first request and is
// then replaced by n1 and n2. "+2" is read as a number and sent as 2, foo is dropped, and the pair
// and the client's own category win over the symbol and category passed in.
TEST(BybitFuturesOpenOrders, LinearLimitAndCursorFromExtraParameters) {
  Harness<linear::rest::Client> h;
  h.reply(page(5, "n1"));
  h.reply(page(5, "n2"));
  h.reply(page(0, ""));
  auto r = run(h.client.get_open_orders(CurrencyPair("BTC", "USDT"),
                                        ParamMap{{"limit", "5"}, {"cursor", "xyz"}, {"openOnly", "+2"}, {"foo", "bar"},
                                                 {"symbol", "ETHUSDT"}, {"category", "spot"}}));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->size(), 10u);
  const auto reqs = h.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(query_of(reqs[0]), "category=linear&cursor=xyz&limit=5&openOnly=2&symbol=BTCUSDT");
  EXPECT_EQ(query_of(reqs[1]), "category=linear&cursor=n1&limit=5&openOnly=2&symbol=BTCUSDT");
  EXPECT_EQ(query_of(reqs[2]), "category=linear&cursor=n2&limit=5&openOnly=2&symbol=BTCUSDT");
}

TEST(BybitFuturesOpenOrders, LinearPagingEndsWithoutAFurtherCursor) {
  // A full page naming no further cursor, or the same one again, ends the
  // paging instead of asking for the same page forever.
  for (const auto& [first, second] : std::vector<std::pair<std::string, std::string>>{{"", ""}, {"same", "same"}}) {
    Harness<linear::rest::Client> h;
    h.reply(page(20, first));
    h.reply(page(20, second, "linear", "q"));
    // The default is another full page, so a client that asked once more than it should would get
    // a valid answer and be caught by the request count instead of by a missing reply.
    h.sender->set_default(ScriptedReply::respond(200, page(20, second, "linear", "z")));
    auto r = run(h.client.get_open_orders(std::nullopt, std::nullopt));
    ASSERT_TRUE(r) << r.error().to_string();
    // With an empty cursor the first page is the last one and the second reply stays unused. With
    // "same", the cursor is new after the first page and repeated after the second, so two
    // requests are made.
    EXPECT_EQ(h.sender->request_count(), first.empty() ? 1u : 2u);
  }
}

// Comparing with just the previous cursor would not end this loop, because neighbouring cursors
// differ; the client has to remember the ones it has already seen.
TEST(BybitFuturesOpenOrders, LinearPagingEndsOnACursorNamedBefore) {
  // Cursors that go round ("a", "b", "a", ...) end the paging at the first repeat.
  Harness<linear::rest::Client> h;
  h.reply(page(20, "a"));
  h.reply(page(20, "b", "linear", "q"));
  // The default answers the third request, once the two queued replies are used up, and names "a"
  // again.
  h.sender->set_default(ScriptedReply::respond(200, page(20, "a", "linear", "z")));
  auto r = run(h.client.get_open_orders(std::nullopt, std::nullopt));
  ASSERT_TRUE(r) << r.error().to_string();
  // The third page's orders are kept although its cursor is a repeat: 3 pages of 20 make 60. The
  // repeat stops the next request, not the page that carries it.
  EXPECT_EQ(r->size(), 60u);
  const auto reqs = h.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(query_of(reqs[2]), "category=linear&cursor=b");
}

TEST(BybitFuturesOpenOrders, EachOfEightHundredOrdersCarriesOnlyItsOwnEntry) {
  // 16 full pages of 50: had each order held the whole list as its record,
  // 800 orders would hold 640,000 entries.
  Harness<linear::rest::Client> h;
  // Every page is full, so the empty cursor of the last one is what ends the paging. The dash
  // keeps ids unique: without it, order 10 of page 1 and order 0 of page 11 would both be p110.
  for (int p = 0; p < 16; ++p)
    h.reply(page(50, p == 15 ? "" : "c" + std::to_string(p), "linear", "p" + std::to_string(p) + "-"));
  auto r = run(h.client.get_open_orders(std::nullopt, ParamMap{{"limit", "50"}}));
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 800u);
  EXPECT_EQ(h.requests().size(), 16u);
  for (const auto& o : *r) {
    // The entries come from one fixture and differ only in their id, so this is the check that
    // would notice an order carrying another order's entry.
    EXPECT_EQ(o.orig.orderId, o.exchange_order_id.str());
    EXPECT_EQ(o.orig.symbol, o.symbol);
    EXPECT_EQ(o.orig.qty, o.quantity);
  }
  EXPECT_EQ((*r)[799].orig.orderId, "p15-49");
}

// One order with an unknown type must not cost the caller the rest of the list. The two readable
// orders come back in their original sequence, and a warning tells how many were skipped, which
// order it was and which value did not read.
TEST(BybitFuturesOpenOrders, AnOrderThatDoesNotReadIsSkippedAndNamed) {
  testing_support::LogCapture logs(lx_core::log::Level::Warn);
  Harness<linear::rest::Client> h;
  h.reply(ok(R"({"category":"linear","nextPageCursor":"","list":[)" + order_entry("good-1") + "," +
             order_entry("odd-1", {{"orderType", "Iceberg"}}) + "," + order_entry("good-2") + "]}"));
  auto r = run(h.client.get_open_orders(std::nullopt, std::nullopt));
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].exchange_order_id.str(), "good-1");
  EXPECT_EQ((*r)[1].exchange_order_id.str(), "good-2");
  std::size_t named = 0;
  // The bool of the whole condition is added as 0 or 1. All three texts must be in the same
  // record, and the count of 1 below also rules out a repeated warning.
  for (const auto& w : logs.records())
    named += w.message.find("skipped 1 of 3 records") != std::string::npos &&
             w.message.find("Iceberg") != std::string::npos && w.message.find("odd-1") != std::string::npos;
  EXPECT_EQ(named, 1u);
}

// The 20 orders already read are not returned when the next page fails. The caller gets the error,
// so a partial list cannot pass for the complete set of open orders.
TEST(BybitFuturesOpenOrders, SecondPageFailureDropsTheFirst) {
  Harness<linear::rest::Client> h;
  h.reply(page(20, "abc"));
  h.reply(R"({"retCode":10016,"retMsg":"Server error","result":{},"retExtInfo":{},"time":1})");
  auto r = run(h.client.get_open_orders(std::nullopt, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("Server error"), std::string::npos);
}

// The page is full and names a further cursor, which would make the linear client go on. The
// inverse client returns these 20 orders after one request. baseCoin is passed through, while the
// unknown foo is dropped.
TEST(BybitFuturesOpenOrders, InverseSendsOneRequest) {
  Harness<inverse::rest::Client> h;
  h.reply(page(20, "abc", "inverse"));
  auto r = run(h.client.get_open_orders(CurrencyPair("BTC", "USD"), ParamMap{{"baseCoin", "BTC"}, {"foo", "bar"}}));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->size(), 20u);
  EXPECT_EQ((*r)[0].exchange, Exchange::BybitInverse);
  EXPECT_EQ(h.only_url(), url("/v5/order/realtime?baseCoin=BTC&category=inverse&symbol=BTCUSD"));
}

// Reading and range checking fail with different messages. 0 and 51 are read as numbers and then
// refused by the range, while 300 already overflows the number type and gives the parse error. In
// the same way openOnly 3 is a number outside the accepted set, and "x" is no number.
TEST(BybitFuturesOpenOrders, ExtraParameterChecks) {
  struct Case {
    ParamMap extra;
    std::string error;
  };
  const std::vector<Case> cases{
      {{{"limit", "0"}}, "Invalid limit request params input, must within 1 to 50!"},
      {{{"limit", "51"}}, "Invalid limit request params input, must within 1 to 50!"},
      {{{"limit", "300"}}, R"(Unable to parse limit value: "300", error: ParseIntError { kind: PosOverflow })"},
      {{{"limit", "abc"}}, R"(Unable to parse limit value: "abc", error: ParseIntError { kind: InvalidDigit })"},
      {{{"limit", ""}}, R"(Unable to parse limit value: "", error: ParseIntError { kind: Empty })"},
      {{{"openOnly", "3"}}, "Invalid openOnly request params input, only 0,1,2 are valid!"},
      {{{"openOnly", "x"}}, R"(Unable to parse openOnly value: "x", error: ParseIntError { kind: InvalidDigit })"},
  };
  // Both clients run through the same table, so a change to the wording or the limits of one has
  // to be made for the other too.
  for (const auto& c : cases) {
    Harness<linear::rest::Client> lin;
    Harness<inverse::rest::Client> inv;
    EXPECT_EQ(error_text(run(lin.client.get_open_orders(std::nullopt, c.extra))), c.error);
    EXPECT_EQ(error_text(run(inv.client.get_open_orders(std::nullopt, c.extra))), c.error);
    EXPECT_EQ(lin.sender->request_count() + inv.sender->request_count(), 0u);
  }
  // The linear limit is read as a 64-bit number before anything is sent.
  Harness<linear::rest::Client> h;
  EXPECT_EQ(error_text(run(h.client.get_open_orders(std::nullopt, ParamMap{{"limit", "99999999999999999999"}}))),
            R"(Unable to parse limit value: "99999999999999999999", error: ParseIntError { kind: PosOverflow })");
}

// An empty list is a success with no orders. An unknown category, by contrast, fails the whole
// call, unlike an unknown order type, which costs one entry.
TEST(BybitFuturesOpenOrders, EmptyListUnknownCategoryAndUnifiedView) {
  Harness<linear::rest::Client> h;
  h.reply(page(0, ""));
  auto empty = run(h.client.get_open_orders(std::nullopt, std::nullopt));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  h.reply(page(1, "", "futures"));
  EXPECT_EQ(error_text(run(h.client.get_open_orders(std::nullopt, std::nullopt))), R"(Unknown category: "futures")");

  // The adapter is built on the harness's sender, so replies queued through the harness answer its
  // requests as well. Its instrument and symbol maps are empty, which shows that reading open
  // orders does not need them.
  UnifiedRestAdapter<linear::rest::Client> adapter(scripted_transport(h.sender, Exchange::BybitLinear, API::LinearV5),
                                                   kHost, "id", FuturesSymbolMap{}, SymbolInfoMap{});
  h.reply(page(3, ""));
  auto unified = run(adapter.unified_get_open_orders(CurrencyPair("ETH", "USDT"), std::nullopt));
  ASSERT_TRUE(unified);
  ASSERT_EQ(unified->size(), 3u);
  EXPECT_EQ((*unified)[2].exchange_order_id.str(), "o2");
  EXPECT_EQ((*unified)[2].price, 1600.0);
}

// The values are taken from the first entry of the reply, not from the caller: BTC/USDT is asked
// for and 1000PEPE/USDT comes back. A cancelled order with something filled becomes
// PartiallyFilledCancelled. The 0.04 filled and the 0.06 remaining make up a quantity of 0.1.
TEST(BybitFuturesOrderDetails, LinearQueryAndConversion) {
  Harness<linear::rest::Client> h;
  // A second order follows in the list to prove that the first one is used.
  const std::string second = order_entry("second");
  h.reply(ok(R"({"category":"linear","nextPageCursor":"","list":[)" +
             order_entry("first", {{"symbol", "1000PEPEUSDT"},
                                   {"orderStatus", "Cancelled"},
                                   {"cumExecQty", "0.04"},
                                   {"createdTime", "1700000000123"}}) +
             "," + second + "]}"));
  auto r = run(h.client.get_order_details(CurrencyPair("BTC", "USDT"), "abc123"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(h.only_url(), url("/v5/order/realtime?category=linear&orderLinkId=abc123&symbol=BTCUSDT"));
  EXPECT_EQ(r->symbol, CurrencyPair("1000PEPE", "USDT"));
  EXPECT_EQ(r->exchange_order_id, "first");
  EXPECT_EQ(r->client_order_id, "test-000005");
  EXPECT_EQ(r->status, OrderStatus::PartiallyFilledCancelled);
  EXPECT_DOUBLE_EQ(r->filled_size, 0.04);
  EXPECT_DOUBLE_EQ(r->remain_size, 0.06);
  // The order time counts milliseconds, the same unit as createdTime, so the number must come
  // through unchanged.
  EXPECT_EQ(r->order_time.time_since_epoch().count(), 1700000000123);
  EXPECT_EQ(r->exchange, Exchange::BybitLinear);
  EXPECT_FALSE(r->is_hedge_mode);
}

// The quote is USDT in all three rows. BTCUSDT loses its ending, ETHPERP has no such ending and
// stays whole as the base, and USDTUSDT loses both copies, which leaves an empty base. An empty
// filled quantity counts as nothing filled, so that order is plainly Cancelled.
TEST(BybitFuturesOrderDetails, SymbolStatusAndTimeRules) {
  struct Case {
    std::string symbol;
    std::string status;
    std::string filled;
    CurrencyPair pair;
    OrderStatus expected;
  };
  const std::vector<Case> cases{
      {"BTCUSDT", "Cancelled", "0", CurrencyPair("BTC", "USDT"), OrderStatus::Cancelled},
      {"ETHPERP", "Cancelled", "", CurrencyPair("ETHPERP", "USDT"), OrderStatus::Cancelled},
      {"USDTUSDT", "Filled", "0.10", CurrencyPair("", "USDT"), OrderStatus::Filled},
  };
  for (const auto& c : cases) {
    Harness<linear::rest::Client> h;
    h.reply(ok(R"({"category":"linear","nextPageCursor":"","list":[)" +
               order_entry("x", {{"symbol", boost::json::string(c.symbol)},
                                 {"orderStatus", boost::json::string(c.status)},
                                 {"cumExecQty", boost::json::string(c.filled)},
                                 {"createdTime", "99999999999999999"}}) +
               "]}"));
    // The second of slack allows for the coarser order time: cut to milliseconds, it could
    // otherwise fall just before a clock reading taken earlier.
    const auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
    auto r = run(h.client.get_order_details(CurrencyPair("BTC", "USDT"), ""));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->symbol, c.pair);
    EXPECT_EQ(r->status, c.expected);
    // A creation time beyond the date range gives the time of conversion.
    EXPECT_GE(r->order_time, before);
    // An empty client order id is still sent as an empty orderLinkId, not left out of the query.
    EXPECT_EQ(query_of(h.requests().at(0)), "category=linear&orderLinkId=&symbol=BTCUSDT");
  }
}

// The order is priced as its private stream prices it: at the average of its
// fills once it has any (a market order's own price is 0), else at its own
// (an average with nothing filled is no price).
TEST(BybitFuturesOrderDetails, PricedAtTheAverageOfItsFills) {
  struct Case {
    const char* type;
    const char* price;
    const char* average;
    const char* filled;
    double expected;
  };
  // The average is used when both it and the filled quantity are above zero. Row three has an
  // average but no fills, and row four has fills but an average of 0, so both fall back to the
  // order's own 39000. An empty average in the last row is accepted and treated as none.
  for (const auto& c : std::vector<Case>{{"Market", "0", "40000.5", "1", 40000.5},
                                        {"Limit", "39000", "38999.5", "1", 38999.5},
                                        {"Limit", "39000", "38999.5", "0", 39000.0},
                                        {"Limit", "39000", "0", "1", 39000.0},
                                        {"Limit", "39000", "", "0", 39000.0}}) {
    Harness<linear::rest::Client> h;
    h.reply(ok(R"({"category":"linear","nextPageCursor":"","list":[)" +
               order_entry("x", {{"orderType", c.type}, {"price", c.price}, {"avgPrice", c.average},
                                 {"cumExecQty", c.filled}}) +
               "]}"));
    auto r = run(h.client.get_order_details(CurrencyPair("ETH", "USDT"), "c"));
    ASSERT_TRUE(r) << r.error().to_string();
    // Exact comparison works because these prices are whole numbers or halves, which a double
    // holds without rounding.
    EXPECT_EQ(r->price, c.expected) << c.type << " " << c.price << " " << c.average;
  }
}

// An empty list is a success for get_open_orders but an error here, since the caller asked for one
// particular order.
TEST(BybitFuturesOrderDetails, MissingOrderAndInverse) {
  Harness<linear::rest::Client> h;
  h.reply(page(0, ""));
  EXPECT_EQ(error_text(run(h.client.get_order_details(CurrencyPair("BTC", "USDT"), "c"))), "Order does not exist");

  Harness<inverse::rest::Client> inv;
  EXPECT_EQ(error_text(run(inv.client.get_order_details(CurrencyPair("BTC", "USD"), "c"))), "not yet implemented");
  EXPECT_EQ(inv.sender->request_count(), 0u);
}

}  // namespace
}  // namespace lx_exchanges::bybit::futures
