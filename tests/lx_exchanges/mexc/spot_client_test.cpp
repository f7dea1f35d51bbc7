// The MEXC spot client against scripted replies: exact requests (method,
// path, query order, headers, no body), the order checks and the quantities
// sent, replies read into unified records, and the operations the market
// does not offer.

#include <gtest/gtest.h>

#include <limits>

#include "lx_core/domain/exchanges/rest_caller.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "lx_exchanges/mexc/fixtures.hpp"
#include "lx_exchanges/mexc/spot/rest/client.hpp"
#include "lx_exchanges/testing/fixtures.hpp"
#include "testing/scripted_sender.hpp"

namespace lx_exchanges::mexc::spot::rest::client {
namespace {

using lx_core::client::rest::ExchangeClientOptions;
using lx_core::client::rest::HTTPMethod;
using lx_core::client::rest::HttpRequest;
using lx_core::domain::exchanges::CancelAllOrdersRequest;
using lx_core::domain::exchanges::CancelOrderRequest;
using lx_core::domain::exchanges::CurrencyPair;
using lx_core::domain::exchanges::OrderRequest;
using lx_core::domain::exchanges::UnifiedRestAdapter;
using lx_core::domain::exchanges::entities::ClientOrderId;
using lx_core::domain::exchanges::entities::Exchange;
using lx_core::domain::exchanges::entities::ExchangeOrderId;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::ParamMap;
using lx_core::domain::exchanges::entities::TimeInForce;
using lx_exchanges::test::error_text;
using lx_exchanges::test::run;
using testing_support::ScriptedReply;
using testing_support::ScriptedSender;

// The client and `signed_url` both take the time from this fixed value. With a running clock, the
// expected and the sent URLs of signed requests could differ from one call to the next.
constexpr std::uint64_t kNow = 1717200000000;
std::uint64_t fixed_clock() { return kNow; }

// Builds what a client needs around the scripted sender, with the symbol tables taken from the
// fixture so that no request is spent on loading them. The secret must match the one in
// `signed_url`, or the expected signatures would not agree.
ClientParts parts(std::shared_ptr<ScriptedSender> s) {
  ExchangeClientOptions options;
  options.retry_pause = std::chrono::milliseconds(1);
  // One attempt means that a call uses up one scripted reply. With retries, a failing call could
  // take the reply meant for the next one and add requests to the recorded list.
  options.max_attempts = 1;
  MexcFamily::Transport transport(
      lx_core::domain::exchanges::common::ExchangeErrorHandler<error::ErrorHandlerMexc>("test", false,
                                                                                      Exchange::MexcSpot),
      HeadersBuilderMexc(API::Spot, "test-key-0001", "test-secret", 5000), std::move(s), options);
  auto info = models::SymbolInfoResult::parse(testing::load_fixture("exchange_info.json")).value();
  auto unified = models::into_unified(info).value();
  std::unordered_map<std::string, models::SymbolData> symbols;
  // The records are copied into a map keyed by the joined symbol, such as BTCUSDT. `info` keeps
  // its own records.
  for (auto& sd : info.symbols) symbols.emplace(sd.symbol, sd);
  return ClientParts{std::move(transport), "api.mexc.com", "mexc-spot", common::HmacSha256Key("test-secret"),
                     std::move(symbols), std::move(unified)};
}

// `sender` must stay declared before `client`: members are initialized in declaration order, and
// the client is built from the sender. The pointer is shared, so a test can still queue replies
// and read the recorded requests after the client has taken its copy.
struct Harness {
  std::shared_ptr<ScriptedSender> sender = std::make_shared<ScriptedSender>();
  Client client{parts(sender), &fixed_clock};
  // Replies are queued and answered in order, so each one is pushed before the call that should
  // receive it. The status is 200 unless a test asks for a failure.
  void reply(const std::string& body, std::uint16_t status = 200) { sender->push(ScriptedReply::respond(status, body)); }
};

// The expected URL is built with the same signing function the client's requests are compared
// against. A mismatch therefore points to the path, a parameter or its position. The lists passed
// in are written in alphabetical key order.
std::string signed_url(const std::string& path, common::Query query) {
  return common::build_uri("api.mexc.com", path, std::move(query), common::HmacSha256Key("test-secret"),
                           common::kSigned, &fixed_clock)
      .value();
}

// Without a question mark, `find` gives npos, and adding 1 wraps to 0, so the whole URL comes
// back.
std::string query_of(const HttpRequest& r) { return r.url.substr(r.url.find('?') + 1); }

constexpr const char* kCreated =
    R"({"symbol":"BTCUSDT","orderId":"C02__413716547293327360","orderListId":-1,"clientOrderId":"abc",)"
    R"("transactTime":1717200000001,"price":"30000","origQty":"0.5","executedQty":"0",)"
    R"("cummulativeQuoteQty":"0","status":"NEW","timeInForce":"GTC","type":"LIMIT","side":"BUY"})";
// The reply has two client ids: that of the order being cancelled and that of the cancel itself.
// They differ so that the test can tell which one ends up in the unified record.
constexpr const char* kCancelled =
    R"({"symbol":"BTCUSDT","origClientOrderId":"orig-1","orderId":"C02__8a1b","clientOrderId":"cancel-1",)"
    R"("price":"1.5","origQty":"2","executedQty":"0","cummulativeQuoteQty":"0","status":"CANCELED",)"
    R"("timeInForce":"GTC","type":"LIMIT","side":"SELL"})";

// The default pair is ETHUSDT, whose limits the quantity cases are worked out for. The client id
// and extra parameters are left for the test to set.
OrderRequest order(OrderType::Kind kind, OrderSide side, double qty, double price, const char* base = "ETH") {
  OrderRequest o;
  o.currency_pair = CurrencyPair(base, "USDT");
  o.order_type = OrderType(kind);
  o.side = side;
  o.quantity = qty;
  o.price = price;
  return o;
}

TEST(MexcSpotClient, LimitOrderRequestHeadersAndReply) {
  Harness h;
  h.reply(kCreated);
  OrderRequest o = order(OrderType::Kind::Limit, OrderSide::Buy, 0.5, 30000, "BTC");
  o.client_order_id = ClientOrderId("abc");
  // One extra is known and two are not: `foo`, and `stopprice` with the wrong case. Only
  // `quoteOrderQty` appears in the expected URL, so unknown names are dropped without failing the
  // order, and names are matched by exact case.
  o.extra_params = ParamMap{{"quoteOrderQty", "10"}, {"foo", "bar"}, {"stopprice", "1"}};
  auto placed = run(h.client.place_order(o));
  ASSERT_TRUE(placed) << placed.error().to_string();
  const auto reqs = h.sender->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, HTTPMethod::POST);
  EXPECT_EQ(reqs[0].body, nullptr);
  // The parameters travel in the query and the body stays null. `timeInForce` is sent as GTC
  // although the test sets none on the order.
  EXPECT_EQ(reqs[0].url, signed_url("/api/v3/order", {{"newClientOrderId", "abc"},
                                                      {"price", "30000"},
                                                      {"quantity", "0.5"},
                                                      {"quoteOrderQty", "10"},
                                                      {"side", "BUY"},
                                                      {"symbol", "BTCUSDT"},
                                                      {"timeInForce", "GTC"},
                                                      {"type", "LIMIT"}}));
  // Keeps just the content type and the headers starting with "X-M", so other headers the
  // transport may add do not affect the comparison. Their relative order is kept and checked.
  std::vector<std::pair<std::string, std::string>> signer_headers;
  for (const auto& hv : reqs[0].headers)
    if (hv.first == "Content-Type" || hv.first.rfind("X-M", 0) == 0) signer_headers.push_back(hv);
  EXPECT_EQ(signer_headers, (std::vector<std::pair<std::string, std::string>>{
                                {"Content-Type", "application/json"}, {"X-MEXC-APIKEY", "test-key-0001"}}));

  EXPECT_EQ(placed->exchange_order_id.str(), "C02__413716547293327360");
  EXPECT_EQ(placed->client_order_id.str(), "abc");
  EXPECT_EQ(placed->exchange, Exchange::MexcSpot);
  EXPECT_FALSE(placed->reduce_only);
  // The conversion takes `placed` by move, which is why the checks on its fields come first.
  auto response = lx_core::domain::exchanges::to_order_response(std::move(placed).value());
  ASSERT_TRUE(response);
  const auto& orig = response->orig.as_object();
  // The original record is written under the project's snake case names and not as the raw reply.
  // Its key order is part of the check, and the working time, absent from the reply, is present as
  // null.
  EXPECT_EQ(orig.begin()->key(), "client_order_id");
  EXPECT_EQ(orig.at("order_id").as_string(), "C02__413716547293327360");
  EXPECT_EQ(orig.at("price").as_string(), "30000");
  EXPECT_TRUE(orig.at("working_time").is_null());
}

TEST(MexcSpotClient, QuantityRulesAndSentForms) {
  // ETHUSDT: base-size step 0.01, order value between 5 and 1000000.
  struct Case {
    OrderType::Kind kind;
    OrderSide side;
    double qty;
    double price;
    const char* sent;  // the query up to "&symbol"
  };
  // Quantities are cut down to the step, not rounded: 1.239 holds 123 whole steps of 0.01 and is
  // sent as 1.23, where rounding would give 1.24 and exceed what was asked. Market orders leave
  // the price out of the query, but it still counts for the value check. Whole numbers are sent
  // without decimals, so 1.0 becomes 1.
  const Case cases[] = {
      {OrderType::Kind::Limit, OrderSide::Sell, 1.239, 100, "price=100&quantity=1.23&side=SELL"},
      // A market buy sends the cut base quantity; quote sizing is the quoteOrderQty extra.
      {OrderType::Kind::Market, OrderSide::Buy, 1.239, 100.5, "quantity=1.23&side=BUY"},
      {OrderType::Kind::Market, OrderSide::Sell, 1.239, 100.5, "quantity=1.23&side=SELL"},
      {OrderType::Kind::Limit, OrderSide::Buy, 1.0, 10, "price=10&quantity=1&side=BUY"},
      {OrderType::Kind::LimitMaker, OrderSide::Buy, 1.0, 10, "quantity=1&side=BUY"},
  };
  for (const auto& c : cases) {
    // A new harness for each case makes request 0 the one under test.
    Harness h;
    // The scripted answer is for BTCUSDT although the order is for ETHUSDT. The client accepts it,
    // since it does not compare the reply's symbol with the request.
    h.reply(kCreated);
    ASSERT_TRUE(run(h.client.place_order(order(c.kind, c.side, c.qty, c.price))));
    const std::string q = query_of(h.sender->requests().at(0));
    // Cutting at "&symbol" leaves the pair and what follows it out of the comparison, so the
    // expected text holds just the part that varies between cases.
    EXPECT_EQ(q.substr(0, q.find("&symbol")), c.sent);
  }

  const std::string invalid = "The quantity is invalid: ";
  // The lookup is case-sensitive: "eth" does not find ETHUSDT.
  OrderRequest unknown = order(OrderType::Kind::Limit, OrderSide::Buy, 1, 10, "eth");
  OrderRequest bad_id = order(OrderType::Kind::Limit, OrderSide::Buy, 1, 10);
  // Values go into the query unencoded, so an ampersand here would end the id and add a second
  // `quantity` parameter. The order must fail before it is signed.
  bad_id.client_order_id = ClientOrderId("a&quantity=9");
  OrderRequest bad_extra = order(OrderType::Kind::Limit, OrderSide::Buy, 1, 10);
  bad_extra.extra_params = ParamMap{{"stopPrice", "1\n"}};
  // 0.009 at 1000 is worth 9, within the value bounds, but it is less than one step of 0.01. The
  // others fail on value: 1 times 1 is below 5, 2 times 600000 is 1200000 and above 1000000, and a
  // market order at price 0 is worth nothing. NaN needs care because comparisons with it are
  // false, so a plain "too small or too large" test would let it through.
  const std::pair<OrderRequest, std::string> refusals[] = {
      {unknown, R"(This currency pair is invalid: CurrencyPair { base: "eth", quote: "USDT" })"},
      {order(OrderType::Kind::Limit, OrderSide::Sell, 0.009, 1000), invalid + "0.009, quantity must be within: 0.01"},
      // The value bounds fail with the same text, naming only the step.
      {order(OrderType::Kind::Limit, OrderSide::Buy, 1, 1), invalid + "1.0, quantity must be within: 0.01"},
      {order(OrderType::Kind::Limit, OrderSide::Buy, 2, 600000), invalid + "2.0, quantity must be within: 0.01"},
      {order(OrderType::Kind::Market, OrderSide::Buy, 1, 0), invalid + "1.0, quantity must be within: 0.01"},
      {order(OrderType::Kind::Limit, OrderSide::Buy, std::numeric_limits<double>::quiet_NaN(), 10),
       invalid + "NaN, quantity must be within: 0.01"},
      {bad_id, "unable add parameter to query with key newClientOrderId: the value cannot be sent unencoded, it "
               "contains '&'"},
      {bad_extra, "unable add parameter to query with key stopPrice: the value cannot be sent unencoded, it "
                  "contains a control character"},
  };
  for (const auto& [o, message] : refusals) {
    Harness h;
    EXPECT_EQ(error_text(run(h.client.place_order(o))), message);
    // No reply was queued, and the count of zero shows that the order was stopped before it
    // reached the sender.
    EXPECT_EQ(h.sender->request_count(), 0u);
  }
}

// One harness serves the whole sequence. Each reply is queued just before its call, and the
// recorded requests are compared at the end in the order of the calls, so a call added in the
// middle also needs its entry in `expected`.
TEST(MexcSpotClient, CancelOpenOrdersBalanceAndBook) {
  Harness h;
  h.reply(kCancelled);
  CancelOrderRequest cancel;
  cancel.currency_pair = CurrencyPair("BTC", "USDT");
  cancel.order_id = ExchangeOrderId("C02__8a1b");
  auto cancelled = run(h.client.cancel_order(cancel));
  ASSERT_TRUE(cancelled) << cancelled.error().to_string();
  // The unified record carries the id of the cancelled order, "orig-1". Using "cancel-1" would
  // leave the caller unable to match the cancel to the order it placed.
  EXPECT_EQ(cancelled->client_order_id.str(), "orig-1");
  EXPECT_EQ(cancelled->exchange_order_id.str(), "C02__8a1b");
  // The kind of id selects the parameter: an exchange id is sent as `orderId`, a client id as
  // `origClientOrderId`.
  cancel.order_id = ClientOrderId("my-1");
  h.reply(kCancelled);
  ASSERT_TRUE(run(h.client.cancel_order(cancel)));
  h.reply("[]");
  ASSERT_TRUE(run(h.client.cancel_all_orders(CancelAllOrdersRequest{CurrencyPair("BTC", "USDT"), std::nullopt})));
  // MEXC's own shapes: an immediate-or-cancel order type, a client id left
  // out or null, a time in force null.
  h.reply(R"([{"symbol":"BTCUSDT","orderId":"C02__1","clientOrderId":"x","price":"1","origQty":"2",)"
          R"("timeInForce":"GTC","type":"LIMIT","side":"BUY"},)"
          R"({"symbol":"BTCUSDT","orderId":"C02__2","price":"1","origQty":"2","timeInForce":null,)"
          R"("type":"IMMEDIATE_OR_CANCEL","side":"SELL","stopPrice":null},)"
          R"({"symbol":"BTCUSDT","orderId":"C02__3","clientOrderId":null,"price":"1","origQty":"2",)"
          R"("type":"FILL_OR_KILL","side":"BUY"}])");
  // The pair argument wins over a `symbol` extra: "X" does not appear in the expected URL, while
  // `orderId` and `limit` pass through. A limit of 1000 is the highest one accepted.
  auto open = run(h.client.get_open_orders(CurrencyPair("BTC", "USDT"),
                                           ParamMap{{"orderId", "7"}, {"limit", "1000"}, {"symbol", "X"}}));
  ASSERT_TRUE(open) << open.error().to_string();
  ASSERT_EQ(open->size(), 3u);
  EXPECT_EQ(open->at(0).exchange_order_id.str(), "C02__1");
  EXPECT_EQ(open->at(0).exchange, Exchange::MexcSpot);
  // A missing client id and a null one both give an empty id, so neither keeps the rest of the
  // list from being read.
  EXPECT_EQ(open->at(1).client_order_id.str(), "");
  EXPECT_EQ(open->at(1).order_type, OrderType(OrderType::Kind::Limit));
  EXPECT_EQ(open->at(1).time_in_force, TimeInForce::IOC);
  EXPECT_EQ(open->at(2).client_order_id.str(), "");
  EXPECT_EQ(open->at(2).order_type, OrderType(OrderType::Kind::Limit));
  EXPECT_EQ(open->at(2).time_in_force, TimeInForce::FOK);
  h.reply(R"([{"coin":"BTC","depositAllEnable":true,"free":"1.5","freeze":"0","ipoable":"0","ipoing":"0",)"
          R"("isLegalMoney":false,"locked":"0.5","name":"Bitcoin","networkList":[]}])");
  // The coin list and the extra parameter do not reach the request, whose expected query has no
  // parameters of its own. The BTC record is returned although ETH was named.
  auto balance = run(h.client.get_account_balance(std::vector<std::string>{"ETH"}, ParamMap{{"a", "b"}}));
  ASSERT_TRUE(balance) << balance.error().to_string();
  // The wallet balance is free plus locked, 1.5 + 0.5 = 2.0, while the available balance is the
  // free part alone.
  EXPECT_EQ(balance->at(0).wallet_balance, 2.0);
  EXPECT_EQ(balance->at(0).available_balance, 1.5);
  EXPECT_EQ(balance->at(0).exchange, Exchange::MexcSpot);
  h.reply(R"({"lastUpdateId":42,"bids":[["1.5","2"]],"asks":[]})");
  auto book = run(h.client.get_order_book_snapshot(CurrencyPair("ETH", "BTC"), std::nullopt));
  ASSERT_TRUE(book) << book.error().to_string();
  EXPECT_EQ(book->symbol, CurrencyPair("ETH", "BTC"));  // the requested pair, listed or not
  EXPECT_EQ(book->exchange, Exchange::MexcSpot);
  EXPECT_EQ(book->bids.at(0).price, 1.5);
  // The reply carries an update id but no time, and the snapshot must still have a time set.
  EXPECT_GT(book->last_update_time.time_since_epoch().count(), 0);

  const auto reqs = h.sender->requests();
  // The order book is the one public request: its URL is spelled out in full, without a signature,
  // and shows the depth of 20 used when the caller gives none.
  const std::pair<HTTPMethod, std::string> expected[] = {
      {HTTPMethod::DELETE, signed_url("/api/v3/order", {{"orderId", "C02__8a1b"}, {"symbol", "BTCUSDT"}})},
      {HTTPMethod::DELETE, signed_url("/api/v3/order", {{"origClientOrderId", "my-1"}, {"symbol", "BTCUSDT"}})},
      {HTTPMethod::DELETE, signed_url("/api/v3/openOrders", {{"symbol", "BTCUSDT"}})},
      {HTTPMethod::GET, signed_url("/api/v3/openOrders", {{"limit", "1000"}, {"orderId", "7"}, {"symbol", "BTCUSDT"}})},
      {HTTPMethod::GET, signed_url("/sapi/v1/capital/config/getall", {})},
      {HTTPMethod::GET, "https://api.mexc.com/api/v3/depth?limit=20&symbol=ETHBTC"},
  };
  // This must be an assertion, because the loop indexes `expected` by the number of recorded
  // requests.
  ASSERT_EQ(reqs.size(), std::size(expected));
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].method, expected[i].first) << i;
    EXPECT_EQ(reqs[i].url, expected[i].second) << i;
  }
}

// The first half covers calls that end before anything is sent, confirmed by one request count.
// Replies are queued only after that check; the second half covers answers that cannot be read or
// report an error.
TEST(MexcSpotClient, RefusalsNotOfferedAndReadingFailures) {
  Harness h;
  EXPECT_EQ(error_text(run(h.client.cancel_order(CancelOrderRequest{}))), "Symbol is required!");
  // The limit is checked in two steps. Text that is not a number fails in parsing, and the message
  // quotes it; a number outside 1 to 1000 fails on range. Both 0 and 1001 lie one step beyond the
  // ends.
  const std::pair<const char*, const char*> limits[] = {
      {"0", "Invalid limit request params input, only 1 to 1000 are valid!"},
      {"1001", "Invalid limit request params input, only 1 to 1000 are valid!"},
      {"", R"(Unable to parse limit value: "", error: ParseIntError { kind: Empty })"},
      {"abc", R"(Unable to parse limit value: "abc", error: ParseIntError { kind: InvalidDigit })"},
  };
  for (const auto& [limit, message] : limits)
    EXPECT_EQ(error_text(run(h.client.get_open_orders(std::nullopt, ParamMap{{"limit", limit}}))), message);
  // An equals sign in a value is refused like the ampersand in a client id, and the error names
  // the parameter that held it.
  EXPECT_NE(error_text(run(h.client.get_open_orders(std::nullopt, ParamMap{{"startTime", "1=2"}})))
                .find("with key startTime"),
            std::string::npos);
  EXPECT_EQ(error_text(run(h.client.get_open_positions(std::nullopt, std::nullopt))),
            "Rest API does not support get open positions!");
  // Replacing an order has its own wording, "does not support", which differs from the "has yet to
  // implement" of the operations listed next. Callers that compare the text will see two forms.
  EXPECT_EQ(error_text(run(h.client.replace_order({}))), "MexcSpot does not support replace_order");
  // The calls run while the array is being built, so each entry already holds the error text
  // beside the operation name it must end with.
  const std::pair<std::string, std::string> not_offered[] = {
      {error_text(run(h.client.get_funding_rate({}))), "get_funding_rate"},
      {error_text(run(h.client.get_current_hedge_mode({}))), "get_current_hedge_mode"},
      {error_text(run(h.client.place_batch_order({}))), "place_batch_order"},
      {error_text(run(h.client.cancel_batch_order({}))), "cancel_batch_order"},
      {error_text(run(h.client.replace_batch_order({}))), "replace_batch_order"},
      {error_text(run(h.client.get_spot_margin_info({}))), "get_spot_margin_info"},
  };
  for (const auto& [text, op] : not_offered) EXPECT_EQ(text, "MexcSpot has yet to implement " + op);
  EXPECT_EQ(error_text(run(h.client.get_order_details(CurrencyPair("BTC", "USDT"), "1"))), "not yet implemented");
  // The symbol is joined from the pair as given, so lower case finds nothing. Without a pair, the
  // listed symbols are returned from the tables loaded at construction, again without a request.
  EXPECT_EQ(error_text(run(h.client.get_symbol_info(CurrencyPair("btc", "usdt"), std::nullopt))),
            "Unable to find symbol info for btcusdt");
  EXPECT_EQ(run(h.client.get_symbol_info(std::nullopt, std::nullopt))->size(), 2u);
  EXPECT_EQ(h.sender->request_count(), 0u);

  // An empty object is valid JSON but has the wrong shape for a list of orders. The prefix of the
  // error tells which kind of record was being read.
  h.reply("{}");
  EXPECT_NE(error_text(run(h.client.get_open_orders(std::nullopt, std::nullopt))).find("Unable to parse order: "),
            std::string::npos);
  h.reply("{}");
  EXPECT_NE(error_text(run(h.client.get_order_book_snapshot(CurrencyPair("BTC", "USDT"), std::nullopt)))
                .find("Unable to parse order book: "),
            std::string::npos);
  // The order itself is valid, 1 at 10 being worth 10, so it is sent, and the failure comes from
  // reading the blank reply.
  h.reply("  ");
  EXPECT_NE(error_text(run(h.client.place_order(order(OrderType::Kind::Limit, OrderSide::Buy, 1, 10))))
                .find("Unable to parse order: "),
            std::string::npos);
  // With an error status, the exchange's own message has to reach the caller. When the body is not
  // JSON, as in the next case, the raw text is carried instead, so the cause is not lost.
  h.reply(R"({"code":-2011,"msg":"Unknown order sent."})", 400);
  EXPECT_NE(error_text(run(h.client.cancel_all_orders(CancelAllOrdersRequest{CurrencyPair("BTC", "USDT"), {}})))
                .find("Unknown order sent."),
            std::string::npos);
  h.reply("not json", 400);
  EXPECT_NE(error_text(run(h.client.cancel_all_orders(CancelAllOrdersRequest{CurrencyPair("BTC", "USDT"), {}})))
                .find("not json"),
            std::string::npos);
}

TEST(MexcSpotClient, UnifiedAdapterAndRedactedDebugForm) {
  auto sender = std::make_shared<ScriptedSender>();
  // The adapter builds its own client from the same parts. Errors from the client must pass
  // through it with their text intact, as the order lookup shows.
  UnifiedRestAdapter<Client> adapter(parts(sender), &fixed_clock);
  EXPECT_EQ(adapter.client_id(), "mexc-spot");
  EXPECT_EQ(adapter.exchange(), Exchange::MexcSpot);
  auto details = run(adapter.unified_get_order(CurrencyPair("BTC", "USDT"), "1"));
  ASSERT_FALSE(details);
  EXPECT_NE(details.error().to_string().find("not yet implemented"), std::string::npos);
  const std::string text = lx_core::fmt::debug_string(adapter.native());
  EXPECT_EQ(text.rfind("Client { rest_client: ExchangeClient { ", 0), 0u) << text;
  // The debug form shows the first four characters of the key, "test", and masks the rest. The two
  // searches after it make sure that neither the full key nor the secret appears elsewhere in the
  // text, for example in the signing key held by the client.
  EXPECT_NE(text.find(R"(HeadersBuilderMexc { api_type: Spot, api_key: "test***")"), std::string::npos) << text;
  EXPECT_EQ(text.find("test-secret"), std::string::npos);
  EXPECT_EQ(text.find("test-key-0001"), std::string::npos);
  EXPECT_EQ(sender->request_count(), 0u);
}

}  // namespace
}  // namespace lx_exchanges::mexc::spot::rest::client
