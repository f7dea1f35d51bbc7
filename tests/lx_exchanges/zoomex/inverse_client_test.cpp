// The Zoomex inverse (v1) client against scripted replies: the signed query
// (order of keys, "sign" last, a caller's timestamp replaced, the signature
// against an independently computed HMAC), the v1 reply check, every
// operation's request and reply conversion, the v1 record readers on
// fixtures, and the operations the market does not offer.

#include "lx_exchanges/zoomex/inverse/rest/client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "lx_core/serde/read.hpp"
#include "lx_core/serde/write.hpp"
#include "lx_exchanges/testing/fixtures.hpp"
#include "testing/log_capture.hpp"
#include "testing/scripted_sender.hpp"

namespace lx_exchanges::zoomex::inverse::rest {
namespace {

namespace entities = lx_core::domain::exchanges::entities;
using client::Client;
using entities::Environment;
using entities::Exchange;
using entities::OrderSide;
using entities::OrderType;
using entities::ParamMap;
using lx_core::client::rest::HTTPMethod;
using lx_core::domain::exchanges::common::ExchangeError;
using lx_core::domain::exchanges::common::ExchangeErrorKind;
using lx_exchanges::test::edit;
using lx_exchanges::test::error_text;
using lx_exchanges::test::run;
using testing_support::ScriptedReply;
using testing_support::ScriptedSender;

// Milliseconds. The same number is written out as the timestamp in the expected queries, and those
// queries are signed, so changing it invalidates the expected signatures as well.
constexpr std::uint64_t kNow = 1717200000000;
std::uint64_t fixed_clock() { return kNow; }

std::string fixture(const std::string& name) { return lx_exchanges::test::load_fixture("zoomex", name); }

// A client wired to a scripted sender. The sender is shared, so a test can queue replies and look
// at requests while the client holds the same object. It is declared before the client because
// members are initialised in declaration order and the client's initialiser uses it.
struct Harness {
  std::shared_ptr<ScriptedSender> sender = std::make_shared<ScriptedSender>();
  Client client = Client::make(Environment::Mainnet, "test-key-0001", "test-secret", std::nullopt, sender,
                               &fixed_clock)
                      .value();
  // Queues one reply with status 200. It has to be queued before the operation that consumes it
  // runs.
  void reply(const std::string& body) { sender->push(ScriptedReply::respond(200, body)); }
  // Returns a copy of the latest request. At least one must have been sent, because back() on an
  // empty list is undefined.
  lx_core::client::rest::HttpRequest last() const { return sender->requests().back(); }
};

// The text after the first '?'. Without a '?', find gives npos, npos + 1 wraps to 0, and the whole
// URL comes back.
std::string query_of(const std::string& url) { return url.substr(url.find('?') + 1); }

// A BTC/USD order, which the requests spell as BTCUSD. Fields not set here keep their defaults,
// and the cases that need them set them afterwards.
entities::OrderRequest order(OrderType type, OrderSide side, double qty, double price) {
  entities::OrderRequest o;
  o.currency_pair = entities::CurrencyPair("BTC", "USD");
  o.order_type = type;
  o.side = side;
  o.quantity = qty;
  o.price = price;
  return o;
}

TEST(ZoomexInverseSigning, SignedQueryMatchesAnIndependentSignature) {
  Harness h;
  // hmac.new(b"test-secret", query, sha256) over the sorted query, in Python.
  const std::string query =
      "api_key=test-key-0001&close_on_trigger=false&order_type=Limit&price=30000&qty=1&recv_window=1500&"
      "side=Buy&symbol=BTCUSD&time_in_force=GTC&timestamp=1717200000000";
  h.reply(fixture("v1_create_order.json"));
  // Quantity 1 and price 30000 are doubles, yet the query must show them as "1" and "30000", since
  // the signature is computed over that exact text.
  auto placed = run(h.client.place_order(order(OrderType::Kind::Limit, OrderSide::Buy, 1, 30000)));
  ASSERT_TRUE(placed) << placed.error().to_string();
  const auto r = h.last();
  EXPECT_EQ(r.method, HTTPMethod::POST);
  // The whole URL is compared, so key order, number formatting and the digest are all checked at
  // once. The digest covers the query as it stands before "&sign=" is appended.
  EXPECT_EQ(r.url, "https://openapi.zoomex.com/private/v1/order/create/inverse?" + query +
                       "&sign=a3cb36249587b60eda945a0ccdfd5db4b7462fa9e0a567fdc66cee678e86202a");
  // Even a POST carries its parameters in the URL, so there is no body.
  EXPECT_EQ(r.body, nullptr);
  // The inverse family signs nothing in headers.
  for (const auto& [name, value] : r.headers) EXPECT_NE(name.rfind("X-BAPI-", 0), 0u) << name;

  // A caller's timestamp and api_key are replaced; only the public list is unsigned.
  auto signed_uri = h.client.build_uri("/p", {{"qty", "2"}, {"symbol", "BTCUSD"}, {"timestamp", "1"}, {"api_key", "x"}},
                                       true);
  // Each key occurs once: "timestamp" holds the clock's value instead of "1", and "api_key" the
  // client's key instead of "x". The caller's "qty" and "symbol" pass through and are sorted in
  // with the rest.
  EXPECT_EQ(query_of(signed_uri.value()),
            "api_key=test-key-0001&qty=2&recv_window=1500&symbol=BTCUSD&timestamp=1717200000000&"
            "sign=5d579b8182ea3d1074de6a6004c68c27d476717a159e206e55ef9ddb766e260d");
  // With signing off and no parameters, the URL ends at the path: no '?', key, window or timestamp
  // is added.
  EXPECT_EQ(h.client.build_uri("/public/v1/symbols", {}, false).value(), "https://openapi.zoomex.com/public/v1/symbols");
  // Outside text that would change the signed query is refused, nothing sent.
  auto bad = order(OrderType::Kind::Limit, OrderSide::Buy, 1, 30000);
  // Pasted in as it is, this value would read as stop_loss=1 followed by a second quantity, qty=9,
  // and the signature would cover it.
  bad.extra_params = ParamMap{{"stop_loss", "1&qty=9"}};
  EXPECT_NE(error_text(run(h.client.place_order(bad))).find("cannot be sent unencoded"), std::string::npos);
  // The count stays at the one placement made at the top of the test. build_uri only builds text,
  // and the refused order stops before the sender.
  EXPECT_EQ(h.sender->request_count(), 1u);
}

TEST(ZoomexInverseErrors, ReplyCheck) {
  using error::ErrorHandlerZoomex;
  // The clock is in milliseconds and check_error_at takes nanoseconds, hence the factor of one
  // million. The product, about 1.7e18, still fits a signed 64-bit integer, whose limit is about
  // 9.2e18.
  const std::int64_t now = std::int64_t(kNow) * 1'000'000;
  // Runs the check on a bare body at the fixed time. An empty result means the reply was accepted.
  const auto check = [&](const std::string& body) {
    lx_core::client::rest::RestResponse r;
    r.content = body;
    return ErrorHandlerZoomex::check_error_at(r, now);
  };
  // Code 0 is success whatever the message says, and a reset time far in the past has no effect on
  // it.
  EXPECT_FALSE(check(R"({"ret_code":0,"ret_msg":"anything","rate_limit_reset_ms":5})"));

  // The reset time is absolute. 1717200002000 minus the current 1717200000000 leaves 2000 ms,
  // which is the two-second retry delay expected below.
  auto limited = check(R"({"ret_code":10006,"ret_msg":"Too many visits!","rate_limit_reset_ms":1717200002000})");
  ASSERT_TRUE(limited);
  EXPECT_TRUE(limited->error_type.is(ExchangeErrorKind::RateLimit));
  ASSERT_TRUE(limited->error_type.retry_after());
  EXPECT_EQ(limited->error_type.retry_after()->to_chrono(), std::chrono::seconds(2));
  // A rate-limit error carries just its kind and delay. The reply's message and code are dropped.
  EXPECT_EQ(limited->message, "");
  EXPECT_EQ(limited->code, std::nullopt);

  // The same code with a lower-case message and a reset of 0 becomes Unknown and keeps its message
  // and code, so code 10006 alone does not make a rate-limit error.
  auto other_case = check(R"({"ret_code":10006,"ret_msg":"too many visits!","rate_limit_reset_ms":0})");
  ASSERT_TRUE(other_case);
  EXPECT_EQ(*other_case, (ExchangeError{lx_core::domain::exchanges::common::ExchangeErrorType(ExchangeErrorKind::Unknown),
                                        "too many visits!", 10006}));

  // In turn: no rate_limit_reset_ms, an empty body, no ret_msg, and a ret_code given as text.
  // Three of them report code 0 and still fail, because a reply has to have its required fields in
  // the right types before its code counts.
  for (const char* unreadable : {R"({"ret_code":0,"ret_msg":"OK"})", "", R"({"ret_code":0,"rate_limit_reset_ms":1})",
                                 R"({"ret_code":"0","ret_msg":"OK","rate_limit_reset_ms":1})"}) {
    auto e = check(unreadable);
    ASSERT_TRUE(e) << unreadable;
    EXPECT_TRUE(e->error_type.is(ExchangeErrorKind::ParsingError)) << unreadable;
    // rfind with start position 0 can match only at the beginning, so a result of 0 means "starts
    // with".
    EXPECT_EQ(e->message.rfind("Unable to parse response.content: ", 0), 0u) << e->message;
    // Only the empty body leaves the message ending in a newline; the other bodies do not.
    EXPECT_EQ(e->message.back() == '\n', std::string(unreadable).empty()) << e->message;
  }
}

// Calls order_params directly, so neither a sender nor a signature is involved and the cases can
// compare just the order's own parameters.
TEST(ZoomexInverseClient, PlacementParameters) {
  struct Case {
    const char* name;
    OrderType type;
    double qty;
    double price;
    bool reduce_only;
    std::optional<ParamMap> extras;
    const char* params;  // the query without the signing parameters
  };
  // Keys are expected in ascending order. reduce_only appears when the request sets it or the
  // extras name it, and in the last case the extras' "false" wins over the request's true.
  // close_on_trigger goes the other way: "true" in the extras still gives false. The quantity
  // 0.0000001 must come out in plain decimals, not as 1e-07.
  const std::vector<Case> cases = {
      {"market order sends its price", OrderType::Kind::Market, 0.1, 0, false, std::nullopt,
       "close_on_trigger=false&order_type=Market&price=0&qty=0.1&side=Sell&symbol=BTCUSD&time_in_force=GTC"},
      {"tiny quantity without exponent", OrderType::Kind::Limit, 0.0000001, 100, false, std::nullopt,
       "close_on_trigger=false&order_type=Limit&price=100&qty=0.0000001&side=Sell&symbol=BTCUSD&time_in_force=GTC"},
      {"extras copied, close_on_trigger kept false, others dropped", OrderType::Kind::Limit, 100, 2.5, false,
       ParamMap{{"close_on_trigger", "true"}, {"stop_loss", "9"}, {"tp_trigger_by", "MarkPrice"},
                {"order_link_id", "x"}},
       "close_on_trigger=false&order_type=Limit&price=2.5&qty=100&side=Sell&stop_loss=9&symbol=BTCUSD&"
       "time_in_force=GTC&tp_trigger_by=MarkPrice"},
      {"reduce-only request", OrderType::Kind::Market, 1, 0, true, std::nullopt,
       "close_on_trigger=false&order_type=Market&price=0&qty=1&reduce_only=true&side=Sell&symbol=BTCUSD&"
       "time_in_force=GTC"},
      {"extras name reduce_only", OrderType::Kind::Market, 1, 0, true, ParamMap{{"reduce_only", "false"}},
       "close_on_trigger=false&order_type=Market&price=0&qty=1&reduce_only=false&side=Sell&symbol=BTCUSD&"
       "time_in_force=GTC"},
  };
  for (const auto& c : cases) {
    auto o = order(c.type, OrderSide::Sell, c.qty, c.price);
    o.reduce_only = c.reduce_only;
    o.extra_params = c.extras;
    // Set in each case although no expected text contains an order_link_id. The exact comparison
    // below would show it if it were sent.
    o.client_order_id = entities::ClientOrderId("not-sent");
    std::string got;
    // Joins the pairs in the order the client returns them, so the comparison also checks that
    // order. The separator is left out while the text is still empty.
    for (const auto& [k, v] : Client::order_params(o)) got += (got.empty() ? "" : "&") + k + "=" + v;
    EXPECT_EQ(got, c.params) << c.name;
  }
}

TEST(ZoomexInverseClient, OrdersReadIntoUnifiedRecords) {
  Harness h;
  h.reply(fixture("v1_create_order.json"));
  auto placed = run(h.client.place_order(order(OrderType::Kind::Limit, OrderSide::Buy, 1, 30000)));
  ASSERT_TRUE(placed) << placed.error().to_string();
  EXPECT_EQ(placed->exchange_order_id.str(), "335fd977-e5a5-4781-b6d0-c772d5bfb95b");
  EXPECT_EQ(placed->client_order_id.str(), "");
  // The request asked for 30000, so 30000.5 can come only from the reply: the record describes the
  // order as the exchange reports it.
  EXPECT_EQ(placed->price, 30000.5);
  EXPECT_EQ(placed->symbol, "BTCUSD");
  // The flag stays unset here, which is different from being false.
  EXPECT_EQ(placed->reduce_only, std::nullopt);
  EXPECT_EQ(placed->exchange, Exchange::ZoomexInverse);
  // The orig form: long keys, numbers as decimal strings.
  const std::string orig = lx_core::serde::to_json(placed->orig);
  EXPECT_NE(orig.find(R"("user_id":"1")"), std::string::npos) << orig;
  EXPECT_NE(orig.find(R"("price":"30000.5")"), std::string::npos) << orig;
  EXPECT_NE(orig.find(R"("cumulative_executed_fee":"0")"), std::string::npos) << orig;

  // An order_id alone is enough for a cancellation reply. The record then has an empty client id
  // and no price.
  h.reply(R"({"ret_code":0,"ret_msg":"OK","result":{"order_id":"abc"},"rate_limit_reset_ms":1})");
  entities::CancelOrderRequest cancel;
  cancel.currency_pair = entities::CurrencyPair("BTC", "USD");
  // An exchange id is sent as order_id. The reply names "abc" instead of "123", which shows that
  // the returned id is read from the reply.
  cancel.order_id = entities::OrderId(entities::ExchangeOrderId("123"));
  cancel.extra_params = ParamMap{{"x", "y"}};
  auto cancelled = run(h.client.cancel_order(cancel));
  ASSERT_TRUE(cancelled) << cancelled.error().to_string();
  EXPECT_EQ(cancelled->exchange_order_id.str(), "abc");
  EXPECT_EQ(cancelled->client_order_id.str(), "");
  EXPECT_EQ(cancelled->price, std::nullopt);
  EXPECT_EQ(cancelled->orig.order_id, "abc");
  EXPECT_EQ(h.last().method, HTTPMethod::POST);
  // Only the start of the URL is compared, up to the timestamp's value.
  EXPECT_EQ(h.last().url.rfind("https://openapi.zoomex.com/private/v1/order/cancel/inverse?api_key=test-key-0001&"
                               "order_id=123&recv_window=1500&symbol=BTCUSD&timestamp=",
                               0),
            0u)
      << h.last().url;
  // A client id goes out under order_link_id instead of order_id.
  cancel.order_id = entities::OrderId(entities::ClientOrderId("mine"));
  // The id must be text. The number 7 makes the reply unreadable, and that is reported as a parse
  // error.
  h.reply(R"({"ret_code":0,"ret_msg":"OK","result":{"order_id":7},"rate_limit_reset_ms":1})");
  EXPECT_NE(error_text(run(h.client.cancel_order(cancel))).find("Unable to parse order: "), std::string::npos);
  // The failure above came after sending, so the last request is this cancellation.
  EXPECT_NE(h.last().url.find("&order_link_id=mine&"), std::string::npos);

  h.reply(fixture("v1_order_list.json"));
  // Of these extras, limit and page are passed on, and orderStatus is dropped. The symbol comes
  // from the currency pair, so the extra "ETHUSD" is replaced by BTCUSD.
  auto listed = run(h.client.get_open_orders(entities::CurrencyPair("BTC", "USD"),
                                             ParamMap{{"limit", "20"}, {"page", "2"}, {"orderStatus", "New"},
                                                      {"symbol", "ETHUSD"}}));
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->at(0).orig.cumulative_executed_fee, 0.00127779);
  EXPECT_EQ(listed->at(1).exchange_order_id.str(), "abc");
  // Unlike the placement and the cancellation above, this entry does yield a client id.
  EXPECT_EQ(listed->at(1).client_order_id.str(), "mine-1");
  EXPECT_EQ(listed->at(1).price, 0.5);
  EXPECT_EQ(listed->at(1).exchange, Exchange::ZoomexInverse);
  EXPECT_EQ(h.last().method, HTTPMethod::GET);
  // orderStatus would sort between limit and page, so this prefix also proves that it was left
  // out.
  EXPECT_EQ(h.last().url.rfind("https://openapi.zoomex.com/private/v1/order/list/inverse?api_key=test-key-0001&"
                               "limit=20&page=2&recv_window=1500&symbol=BTCUSD&timestamp=",
                               0),
            0u)
      << h.last().url;
}

TEST(ZoomexInverseModels, RecordReadersHoldTheirRules) {
  using OrderList = models::Response<models::GetOrderResult>;
  // Each case below changes one fragment of this text. The fragments must match the fixture's
  // spelling exactly, so an edit to the fixture may need one here as well.
  const std::string list = fixture("v1_order_list.json");
  struct Case {
    const char* from;
    const char* to;
    const char* expect;  // the start of the reader's message
  };
  // An order that does not read is skipped with a warning; the others are kept.
  const std::vector<Case> skipped = {
      {R"("cumulative_executed_fee":0,)", R"("cumulative_executed_fee":0,"cum_exec_fee":0,)",
       "duplicate field `cumulative_executed_fee`"},
      {R"("price":0.5)", R"("price":"")", ""},
      {R"("tp_trigger_by":"LastPrice")", R"("tp_trigger_by":"")", ""},
      {R"("order_id":"abc")", R"("order_id":1)", ""},
  };
  // The unedited list is the baseline against which the lengths below are measured.
  const auto all = lx_core::serde::from_str<OrderList>(list);
  ASSERT_TRUE(all);
  for (const auto& c : skipped) {
    // Created anew for each case, so the count of one warning below belongs to this case alone.
    testing_support::LogCapture logs(lx_core::log::Level::Warn);
    auto r = lx_core::serde::from_str<OrderList>(edit(list, c.from, c.to));
    ASSERT_TRUE(r) << c.to << ": " << r.error().message;
    // Exactly one order is lost, and the reply as a whole still reads.
    EXPECT_EQ(r->result.data.size() + 1, all->result.data.size()) << c.to;
    ASSERT_EQ(logs.records().size(), 1u) << c.to;
    // With an empty expected text this asks only that the message contain ": ", so those cases do
    // not depend on the reader's wording.
    EXPECT_NE(logs.records()[0].message.find(std::string(": ") + c.expect), std::string::npos)
        << logs.records()[0].message;
  }

  // The symbol list the client reads: a symbol that does not read is skipped.
  using Symbols = models::Response<lx_core::serde::SkippingList<models::SymbolInfoResult>>;
  const std::string symbols = fixture("v1_symbols.json");
  auto read = lx_core::serde::from_str<Symbols>(symbols);
  ASSERT_TRUE(read) << read.error().message;
  // Short and long lot-size keys read alike.
  EXPECT_EQ(read->result[0].lot_size_filter.quantity_step, 1.0);
  EXPECT_EQ(read->result[1].lot_size_filter.quantity_step, 0.1);
  // True when the text reads, the list is one shorter than the unedited one, and the list's own
  // skip counter says one. The counter separates a skipped symbol from one that was simply not in
  // the text.
  const auto one_skipped = [&](const std::string& text) {
    auto r = lx_core::serde::from_str<Symbols>(text);
    return r && r->result.size() + 1 == read->result.size() && r->result.skipped == 1;
  };
  // Each value fails on its own ground: 256 is one above the largest 8-bit unsigned number, -1 is
  // negative, 2.5 is fractional, and the last is a number written as text.
  for (const char* price_scale : {"256", "-1", "2.5", R"("4")"}) {
    // The long search text ties the edit to the BTCUSD entry, since a bare price_scale fragment
    // could match another symbol.
    EXPECT_TRUE(one_skipped(edit(symbols, R"("name":"BTCUSD","alias":"BTCUSD","status":"Trading","base_currency":"BTC","quote_currency":"USD","price_scale":2)",
                                 std::string(R"("name":"BTCUSD","alias":"BTCUSD","status":"Trading","base_currency":"BTC","quote_currency":"USD","price_scale":)") + price_scale)))
        << price_scale;
  }
  // The two spellings name one field, so giving both costs the symbol its place even though the
  // values agree.
  EXPECT_TRUE(one_skipped(edit(symbols, R"("qty_step":1,)", R"("qty_step":1,"quantity_step":1,)")));
  {
    testing_support::LogCapture logs(lx_core::log::Level::Warn);
    // This edit removes both alias and status, and the single warning names status.
    EXPECT_TRUE(one_skipped(edit(symbols, R"("name":"ETHUSD","alias":"ETHUSD","status":"Trading",)", R"("name":"ETHUSD",)")));
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_NE(logs.records()[0].message.find("missing field `status`"), std::string::npos) << logs.records()[0].message;
  }

  auto unified = models::into_unified(read->result, Exchange::ZoomexInverse);
  ASSERT_TRUE(unified) << unified.error().to_string();
  const auto& eth = unified->at("ETHUSD");
  EXPECT_EQ(eth.symbol, entities::CurrencyPair("ETH", "USD"));
  // Two decimals are enough for a tick of 0.05, and one is enough for a minimum quantity of 0.1,
  // in line with the precisions expected here.
  EXPECT_EQ(eth.tick_size, 0.05);
  EXPECT_EQ(eth.price_precision, 2);
  EXPECT_EQ(eth.quantity_precision, 1);
  EXPECT_EQ(eth.min_qty, 0.1);
  EXPECT_EQ(eth.max_qty, 1000000.0);
  auto bad_tick = read->result;
  // The tick size is stored as text, so a word can sit in the record and fails only on conversion.
  // That failure rejects the whole map instead of skipping one symbol.
  bad_tick[0].price_filter.tick_size = "half";
  EXPECT_FALSE(models::into_unified(bad_tick, Exchange::ZoomexInverse));
}

TEST(ZoomexInverseClient, BalanceSymbolsAndNotOffered) {
  Harness h;
  h.reply(fixture("v1_wallet_balance.json"));
  // Neither argument narrows the result: two coins come back although only BTC is asked for.
  auto balances = run(h.client.get_account_balance(std::vector<std::string>{"BTC"}, ParamMap{{"a", "b"}}));
  ASSERT_TRUE(balances) << balances.error().to_string();
  ASSERT_EQ(balances->size(), 2u);
  // Looks the coins up by name, because the order of the balances is not something the test relies
  // on.
  for (const auto& b : *balances) {
    EXPECT_EQ(b.exchange, Exchange::ZoomexInverse);
    EXPECT_EQ(b.equity, std::nullopt);
    if (b.coin == "BTC") {
      EXPECT_EQ(b.available_balance, 999.99987471);
    }
    if (b.coin == "ETH") {
      EXPECT_EQ(b.wallet_balance, 12.0);
    }
  }
  // "a" would sort before api_key, and "coin" between api_key and recv_window, so this prefix
  // shows that neither the extra nor the currency list was sent.
  EXPECT_EQ(query_of(h.last().url).rfind("api_key=test-key-0001&recv_window=1500&timestamp=", 0), 0u);
  // A balance given as text is not accepted. Unlike orders and symbols, one unreadable entry fails
  // the whole reply, and the message uses the same "order" wording.
  h.reply(edit(fixture("v1_wallet_balance.json"), R"("available_balance":0,)", R"("available_balance":"0.5",)"));
  EXPECT_NE(error_text(run(h.client.get_account_balance(std::nullopt, std::nullopt))).find("Unable to parse order: "),
            std::string::npos);

  h.reply(fixture("v1_symbols.json"));
  // The pair does not filter anything: both symbols are returned. The URL checked below has no
  // query, so this call goes out unsigned.
  auto symbols = run(h.client.get_symbol_info(entities::CurrencyPair("BTC", "USD"), std::nullopt));
  ASSERT_TRUE(symbols) << symbols.error().to_string();
  EXPECT_EQ(symbols->size(), 2u);
  EXPECT_EQ(h.last().url, "https://openapi.zoomex.com/public/v1/symbols");

  // Taken before the refusals so that the last line can show that none of them reached the sender.
  const std::size_t sent = h.sender->request_count();
  // The operations do not share one wording, so each text is compared in full.
  EXPECT_EQ(error_text(run(h.client.get_open_positions(std::nullopt, std::nullopt))),
            "zoomex_inverse API does not support get open positions yet!");
  EXPECT_EQ(error_text(run(h.client.get_order_book_snapshot({}, std::nullopt))),
            "ZoomexInverse does not support get_order_book_snapshot");
  EXPECT_EQ(error_text(run(h.client.replace_order({}))), "ZoomexInverse does not support replace_order");
  EXPECT_EQ(error_text(run(h.client.get_funding_rate({}))), "ZoomexInverse has yet to implement get_funding_rate");
  EXPECT_EQ(error_text(run(h.client.get_current_hedge_mode(std::nullopt))),
            "ZoomexInverse has yet to implement get_current_hedge_mode");
  EXPECT_EQ(error_text(run(h.client.cancel_all_orders({}))), "not yet implemented");
  EXPECT_EQ(error_text(run(h.client.get_order_details({}, "1"))), "not yet implemented");
  // A request without a pair or an id ends here, while the filled-in cancellations earlier were
  // sent.
  EXPECT_EQ(error_text(run(h.client.cancel_order({}))), "not yet implemented");
  EXPECT_EQ(h.sender->request_count(), sent);
}

TEST(ZoomexInverseClient, ConstructionCredentialsAndDebugForm) {
  // One sender serves the clients built below, so the request count near the end covers them
  // together.
  auto sender = std::make_shared<ScriptedSender>();
  // Demo is refused while the client is being made, so no client exists that could send to it.
  EXPECT_EQ(error_text(Client::make(Environment::Demo, "k", "s", std::nullopt, sender)),
            "not implemented: Demo environment is not supported on Zoomex");
  auto testnet = Client::make(Environment::Testnet, "k", "s", std::string("mine"), sender).value();
  // An id supplied by the caller is kept as given. The anonymous client below falls back to the
  // name of its API family.
  EXPECT_EQ(testnet.client_id(), "mine");
  // The result is the bare host, without a scheme.
  EXPECT_EQ(run(testnet.base_url()), "openapi-testnet.zoomex.com");

  // Without credentials a signed operation fails before anything is sent.
  auto anonymous = Client::make(Environment::Mainnet, std::nullopt, std::nullopt, std::nullopt, sender).value();
  EXPECT_EQ(anonymous.client_id(), "zoomex-inverse_contract");
  auto refused = run(anonymous.get_account_balance(std::nullopt, std::nullopt));
  ASSERT_FALSE(refused);
  // downcast yields a null pointer when the error holds another type, so it is checked before use.
  const auto* e = refused.error().downcast<ExchangeError>();
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->error_type.is(ExchangeErrorKind::Authentication));
  EXPECT_EQ(sender->request_count(), 0u);

  Harness h;
  const std::string text = lx_core::fmt::debug_string(h.client);
  // Checks the outer shape only, because the text in between may change with the nested client's
  // fields.
  EXPECT_EQ(text.rfind("Client { rest_client: ExchangeClient { ", 0), 0u) << text;
  EXPECT_NE(text.find("recv_window: 1500"), std::string::npos) << text;
  // Neither the secret nor the full key may turn up in the debug text, which could end up in a
  // log.
  EXPECT_EQ(text.find("test-secret"), std::string::npos);
  EXPECT_EQ(text.find("test-key-0001"), std::string::npos);
}

}  // namespace
}  // namespace lx_exchanges::zoomex::inverse::rest
