// The Bitmart spot client against scripted replies: exact requests (method,
// path, query order, headers, no body), the quantity sent, replies read into
// unified records, refusals with nothing sent, and the operations the market
// does not offer.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "lx_core/domain/exchanges/rest_caller.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "lx_exchanges/bitmart/fixtures.hpp"
#include "lx_exchanges/bitmart/spot/rest/client.hpp"
#include "lx_exchanges/testing/fixtures.hpp"
#include "testing/scripted_sender.hpp"

namespace lx_exchanges::bitmart::spot::rest::client {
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

// Milliseconds since the Unix epoch. The same number appears as timestamp in the signed URLs
// below.
constexpr std::uint64_t kNow = 1717200000000;
// The signature covers the timestamp, so a clock that stands still is what makes whole signed URLs
// comparable.
std::uint64_t fixed_clock() { return kNow; }
constexpr const char* kHost = "api-cloud.bitmart.com";

// Builds what a client needs from the symbol fixture, with the scripted sender in place of a
// network. The secret given here must equal the one in signed_url, or the signed URLs won't match.
ClientParts parts(std::shared_ptr<ScriptedSender> s) {
  ExchangeClientOptions options;
  options.retry_pause = std::chrono::milliseconds(1);
  // With a single attempt a failing reply isn't retried, so one scripted reply per call is enough
  // and the request counts stay exact.
  options.max_attempts = 1;
  BitmartFamily::Transport transport(
      lx_core::domain::exchanges::common::ExchangeErrorHandler<error::ErrorHandlerBitmart>("test", false,
                                                                                         Exchange::BitmartSpot),
      HeadersBuilderBitmart(API::Spot, "test-key-0001", "test-secret", 5000), std::move(s), options);
  // Both forms of the symbol list come from this one reply, so the client's native and unified
  // maps agree on the symbols they hold.
  auto reply = models::SymbolListReply::parse(testing::load_fixture("symbols_details.json")).value();
  auto unified = models::into_unified(reply).value();
  std::unordered_map<std::string, models::SymbolInfoResult> symbols;
  // insert_or_assign lets the later of two records with one symbol win, the same rule into_unified
  // follows. Plain insert would keep the first GXC_BTC and make the two maps disagree.
  for (auto& sd : reply.data.symbols) symbols.insert_or_assign(sd.symbol, sd);
  return ClientParts{std::move(transport), kHost, "bitmart-spot", common::HmacSha256Key("test-secret"),
                     std::move(symbols), std::move(unified)};
}

struct Harness {
  // Must be declared before client: members are initialised in declaration order, and client's
  // initialiser reads sender. The shared pointer kept here gives the tests access to the requests
  // after the client has taken its copy.
  std::shared_ptr<ScriptedSender> sender = std::make_shared<ScriptedSender>();
  Client client{parts(sender), &fixed_clock};
  // Queues one reply for a later request, so it has to be called before the operation that will
  // consume it.
  void reply(const std::string& body, std::uint16_t status = 200) { sender->push(ScriptedReply::respond(status, body)); }
};

// Signs with the library's own build_uri, so a comparison with it checks path, parameters and
// timestamp. The signature itself is pinned by the literal in the limit order test, which was
// computed outside the library.
std::string signed_url(const std::string& path, common::Query query) {
  return common::build_uri(kHost, path, std::move(query), common::HmacSha256Key("test-secret"), common::kSigned,
                           &fixed_clock)
      .value();
}

// Without a '?' find gives npos, and npos + 1 wraps to 0, so the whole URL comes back.
std::string query_of(const HttpRequest& r) { return r.url.substr(r.url.find('?') + 1); }

// A complete placement reply of sixteen keys. It includes workingTime, which the reader requires,
// and fills, which the order record doesn't keep.
constexpr const char* kCreated =
    R"({"symbol":"BTCUSDT","orderId":28,"orderListId":-1,"clientOrderId":"abc","transactTime":1507725176595,)"
    R"("price":"30000","origQty":"0.5","executedQty":"0","cummulativeQuoteQty":"0","status":"NEW",)"
    R"("timeInForce":"GTC","type":"LIMIT","side":"BUY","workingTime":1507725176595,)"
    R"("selfTradePreventionMode":"NONE","fills":[{"price":"1"}]})";
// Unlike the placement reply it has no transactTime or workingTime, and it holds two client ids:
// the cancelled order's and the cancellation's own.
constexpr const char* kCancelled =
    R"({"symbol":"BTCUSDT","origClientOrderId":"orig-1","orderId":4,"orderListId":-1,"clientOrderId":"cancel-1",)"
    R"("price":"2","origQty":"1","executedQty":"0","cummulativeQuoteQty":"0","status":"CANCELED",)"
    R"("timeInForce":"GTC","type":"LIMIT","side":"SELL","selfTradePreventionMode":"NONE"})";

// The base defaults to BTC because BTC_USDT is in the symbol fixture; another base, such as XRP,
// tests an unknown pair. Time in force keeps the request's default, which a limit order sends as
// GTC.
OrderRequest order(OrderType::Kind kind, OrderSide side, double qty, double price, const char* base = "BTC") {
  OrderRequest o;
  o.currency_pair = CurrencyPair(base, "USDT");
  o.order_type = OrderType(kind);
  o.side = side;
  o.quantity = qty;
  o.price = price;
  return o;
}

TEST(BitmartSpotClient, LimitOrderIsSignedWithTheBinanceKeyHeaderAndReadFromTheReply) {
  Harness h;
  h.reply(kCreated);
  OrderRequest o = order(OrderType::Kind::Limit, OrderSide::Buy, 0.5, 30000);
  o.client_order_id = ClientOrderId("abc");
  // Neither key may reach the URL: extra parameters the client doesn't know are dropped without an
  // error, while known ones such as stopPrice are passed on, as the next test shows.
  o.extra_params = ParamMap{{"reduceOnly", "true"}, {"foo", "bar"}};
  auto placed = run(h.client.place_order(o));
  ASSERT_TRUE(placed) << placed.error().to_string();
  // In the expected URL the parameters are sorted by name, whatever order the request was filled
  // in, and the signature follows last. Sorting matters because the signature is computed over the
  // query text.
  const auto reqs = h.sender->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, HTTPMethod::POST);
  // The order travels entirely in the query string, even though the method is POST.
  EXPECT_EQ(reqs[0].body, nullptr);
  // The signature computed independently (Python hmac, sha256, key "test-secret").
  EXPECT_EQ(reqs[0].url,
            "https://api-cloud.bitmart.com/api/v3/order?newClientOrderId=abc&price=30000&quantity=0.5&side=BUY&"
            "symbol=BTCUSDT&timeInForce=GTC&timestamp=1717200000000&type=LIMIT&"
            "signature=45b052b912cf1a04c202dcd5992a15928ec502a773a9e148262e5420955eeeb9");
  // Keeps Content-Type and names starting with "X-M", so headers from other layers don't disturb
  // the comparison. Comparing whole vectors also catches an extra key header or a changed order.
  std::vector<std::pair<std::string, std::string>> signer_headers;
  for (const auto& hv : reqs[0].headers)
    if (hv.first == "Content-Type" || hv.first.rfind("X-M", 0) == 0) signer_headers.push_back(hv);
  EXPECT_EQ(signer_headers, (std::vector<std::pair<std::string, std::string>>{
                                {"Content-Type", "application/json"}, {"X-MBX-APIKEY", "test-key-0001"}}));

  // The reply's orderId is the number 28; the unified record holds it as text.
  EXPECT_EQ(placed->exchange_order_id.str(), "28");
  EXPECT_EQ(placed->client_order_id.str(), "abc");
  EXPECT_EQ(placed->symbol, "BTCUSDT");
  EXPECT_EQ(placed->quantity, 0.5);
  EXPECT_EQ(placed->exchange, Exchange::BitmartSpot);
  // Moves out of placed, so the checks on placed have to come before this line.
  auto response = lx_core::domain::exchanges::to_order_response(std::move(placed).value());
  ASSERT_TRUE(response);
  const auto& orig = response->orig.as_object();
  // The reply has sixteen keys and the record fifteen: fills is left out.
  EXPECT_EQ(orig.size(), 15u);
  // The original record is written with its own snake_case names, not the exchange's camelCase
  // ones. Ids remain numbers, and prices and quantities remain text, which keeps their exact
  // digits.
  EXPECT_EQ(orig.at("order_id").to_number<std::uint64_t>(), 28u);
  EXPECT_EQ(orig.at("order_list_id").as_int64(), -1);
  EXPECT_EQ(orig.at("price").as_string(), "30000");
  EXPECT_EQ(orig.at("orig_quantity").as_string(), "0.5");
}

TEST(BitmartSpotClient, ParametersByKindAndTheQuantitySent) {
  // BTC_USDT: smallest size 0.00001.
  struct Case {
    OrderRequest o;
    const char* sent;  // the query without timestamp and signature
  };
  // The quantity is cut down to the step, not rounded to the nearest: 0.1234567 / 0.00001 is
  // 12345.67, so 0.12345 is sent, where rounding would give 0.12346.
  OrderRequest post_only = order(OrderType::Kind::Limit, OrderSide::Sell, 0.1234567, 0.1);
  post_only.time_in_force = TimeInForce::PostOnly;
  OrderRequest stop = order(OrderType::Kind::StopLimit, OrderSide::Buy, 1, 100);
  // Both keys are ones the client knows, so they appear in the query, sorted in among the order's
  // own parameters.
  stop.extra_params = ParamMap{{"stopPrice", "99.5"}, {"icebergQty", "0.1"}};
  // The market order is given a price of 30000, yet its expected query has neither price nor
  // timeInForce. PostOnly goes out as the value of timeInForce while the type stays LIMIT.
  const Case cases[] = {
      {order(OrderType::Kind::Market, OrderSide::Buy, 0.5, 30000), "quantity=0.5&side=BUY&symbol=BTCUSDT&type=MARKET"},
      {post_only, "price=0.1&quantity=0.12345&side=SELL&symbol=BTCUSDT&timeInForce=PostOnly&type=LIMIT"},
      {stop, "icebergQty=0.1&quantity=1&side=BUY&stopPrice=99.5&symbol=BTCUSDT&type=STOPLIMIT"},
  };
  for (const auto& c : cases) {
    // A new harness per case, so request 0 is the one this case sent.
    Harness h;
    // The same reply serves the three kinds of order. Its contents aren't compared here, but it
    // must read as a created order for place_order to succeed.
    h.reply(kCreated);
    ASSERT_TRUE(run(h.client.place_order(c.o)));
    const std::string q = query_of(h.sender->requests().at(0));
    std::string without;
    // Splits the query at '&'. For "a=1&b=2", of length 7, the pairs are [0,3) and [4,7); then at
    // becomes 8 and the loop ends. The min turns npos into the end of the text, so the last pair
    // is taken too.
    for (std::size_t at = 0; at <= q.size();) {
      const std::size_t end = std::min(q.find('&', at), q.size());
      const std::string pair = q.substr(at, end - at);
      // The prefixes include '=', so a parameter whose name merely begins with one of these words
      // would still be compared.
      if (pair.rfind("timestamp=", 0) != 0 && pair.rfind("signature=", 0) != 0)
        without += (without.empty() ? "" : "&") + pair;
      at = end + 1;
    }
    EXPECT_EQ(without, c.sent);
  }

  OrderRequest bad_id = order(OrderType::Kind::Limit, OrderSide::Buy, 1, 10);
  // An '&' in an id would end the parameter and begin a second quantity. The client refuses such a
  // value instead of escaping it, and the same goes for the '#' in stopPrice below.
  bad_id.client_order_id = ClientOrderId("a&quantity=9");
  OrderRequest bad_extra = order(OrderType::Kind::Limit, OrderSide::Buy, 1, 10);
  bad_extra.extra_params = ParamMap{{"stopPrice", "1#2"}};
  // 0.000001 is below the step of 0.00001, so cutting it down leaves nothing to send. The message
  // shows the quantity as requested, not the zero it would become.
  const std::pair<OrderRequest, std::string> refusals[] = {
      {order(OrderType::Kind::Limit, OrderSide::Buy, 1, 10, "XRP"),
       R"(This currency pair is invalid: CurrencyPair { base: "XRP", quote: "USDT" })"},
      {order(OrderType::Kind::Limit, OrderSide::Buy, 0.000001, 10), "The quantity is invalid: 1e-6"},
      {order(OrderType::Kind::Limit, OrderSide::Buy, std::numeric_limits<double>::quiet_NaN(), 10),
       "The quantity is invalid: NaN"},
      {bad_id, "unable add parameter to query with key newClientOrderId"},
      {bad_extra, "unable add parameter to query with key stopPrice"},
  };
  // No reply is queued because these orders must fail before sending. The texts are compared as
  // prefixes, so a message may carry further detail at its end.
  for (const auto& [o, message] : refusals) {
    Harness h;
    const std::string text = error_text(run(h.client.place_order(o)));
    EXPECT_EQ(text.rfind(message, 0), 0u) << text;
    EXPECT_EQ(h.sender->request_count(), 0u);
  }
}

TEST(BitmartSpotClient, CancelOpenOrdersBalanceAndBook) {
  // One harness for the whole test: the seven calls are made in turn, and their requests are
  // compared together at the end, so a call added here needs its entry at the same place in
  // expected.
  Harness h;
  h.reply(kCancelled);
  CancelOrderRequest cancel;
  cancel.currency_pair = CurrencyPair("BTC", "USDT");
  // The type of the id decides the parameter: an ExchangeOrderId is sent as orderId, and the
  // ClientOrderId further down as origClientOrderId.
  cancel.order_id = ExchangeOrderId("4");
  auto cancelled = run(h.client.cancel_order(cancel));
  ASSERT_TRUE(cancelled) << cancelled.error().to_string();
  EXPECT_EQ(cancelled->exchange_order_id.str(), "4");
  cancel.order_id = ClientOrderId("my-1");
  h.reply(kCancelled);
  ASSERT_TRUE(run(h.client.cancel_order(cancel)));
  // An empty array is a valid answer to cancelling all orders; having nothing to cancel is no
  // error.
  h.reply("[]");
  ASSERT_TRUE(run(h.client.cancel_all_orders(CancelAllOrdersRequest{CurrencyPair("BTC", "USDT"), std::nullopt})));
  h.reply("[]");
  // Parameter names are case-sensitive: limit and orderId are sent, whereas LIMIT is dropped. The
  // limit of 1000 is the largest value accepted.
  auto open = run(h.client.get_open_orders(CurrencyPair("BTC", "USDT"),
                                           ParamMap{{"orderId", "7"}, {"limit", "1000"}, {"LIMIT", "1"}}));
  ASSERT_TRUE(open) << open.error().to_string();
  EXPECT_TRUE(open->empty());
  // The first coin uses camelCase keys and the second snake_case ones; the reader takes both.
  h.reply(R"([{"coin":"BTC","depositAllEnable":true,"free":"1.5","freeze":"0","ipoable":"0","ipoing":"0",)"
          R"("isLegalMoney":false,"locked":"0.5","name":"Bitcoin","networkList":[]},)"
          R"({"coin":"USDT","deposit_all_enable":true,"free":"0","freeze":"0","ipoable":"0","ipoing":"0",)"
          R"("is_legal_money":false,"locked":"0","name":"Tether","network_list":[]}])");
  // Neither the coin list nor the extra parameter has an effect: the request has no parameters
  // beyond the signing ones, and BTC and USDT both come back although ETH was asked for.
  auto balance = run(h.client.get_account_balance(std::vector<std::string>{"ETH"}, ParamMap{{"a", "b"}}));
  ASSERT_TRUE(balance) << balance.error().to_string();
  ASSERT_EQ(balance->size(), 2u);
  // The wallet balance is free plus locked, 1.5 + 0.5 = 2.0, while the available balance is the
  // free part alone.
  EXPECT_EQ(balance->at(0).wallet_balance, 2.0);
  EXPECT_EQ(balance->at(0).available_balance, 1.5);
  // A spot balance has no margin, so the field stays empty instead of being zero.
  EXPECT_FALSE(balance->at(0).initial_margin);
  EXPECT_EQ(balance->at(1).coin, "USDT");
  EXPECT_EQ(balance->at(1).exchange, Exchange::BitmartSpot);
  h.reply(R"({"lastUpdateId":42,"bids":[["1.5","2"],["1.6","0"]],"asks":[]})");
  auto book = run(h.client.get_order_book_snapshot(CurrencyPair("BTC", "USDT"), std::nullopt));
  ASSERT_TRUE(book) << book.error().to_string();
  EXPECT_EQ(book->symbol, CurrencyPair("BTC", "USDT"));
  EXPECT_EQ(book->exchange, Exchange::BitmartSpot);
  // The snapshot keeps the levels as sent: 1.6 stays second although it is the higher bid, and its
  // quantity of 0 doesn't remove it.
  ASSERT_EQ(book->bids.size(), 2u);
  EXPECT_EQ(book->bids.at(1).price, 1.6);
  h.reply(R"({"lastUpdateId":1,"bids":[],"asks":[]})");
  // A given limit replaces the default of 50, which the previous call without parameters sends.
  ASSERT_TRUE(run(h.client.get_order_book_snapshot(CurrencyPair("BTC", "USDT"), ParamMap{{"limit", "5"}})));

  const auto reqs = h.sender->requests();
  // The signed calls write the symbol as BTCUSDT, but the order book asks for BTC_USDT and goes
  // out with no timestamp or signature, so its URLs can be written in full.
  const std::pair<HTTPMethod, std::string> expected[] = {
      {HTTPMethod::DELETE, signed_url("/api/v3/order", {{"orderId", "4"}, {"symbol", "BTCUSDT"}})},
      {HTTPMethod::DELETE, signed_url("/api/v3/order", {{"origClientOrderId", "my-1"}, {"symbol", "BTCUSDT"}})},
      {HTTPMethod::DELETE, signed_url("/api/v3/openOrders", {{"symbol", "BTCUSDT"}})},
      {HTTPMethod::GET, signed_url("/api/v3/openOrders", {{"limit", "1000"}, {"orderId", "7"}, {"symbol", "BTCUSDT"}})},
      {HTTPMethod::GET, signed_url("/sapi/v1/capital/config/getall", {})},
      {HTTPMethod::GET, "https://api-cloud.bitmart.com/api/v3/depth?limit=50&symbol=BTC_USDT"},
      {HTTPMethod::GET, "https://api-cloud.bitmart.com/api/v3/depth?limit=5&symbol=BTC_USDT"},
  };
  // Has to be an ASSERT: the loop indexes expected by the number of requests, so a surplus request
  // would read past its end.
  ASSERT_EQ(reqs.size(), std::size(expected));
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].method, expected[i].first) << i;
    EXPECT_EQ(reqs[i].url, expected[i].second) << i;
  }
}

// Bitmart answers the open-order and balance lists in its envelope
// ({"code":1000,"message":"OK","trace":..,"data":[..]}); the bare list reads too.
TEST(BitmartSpotClient, ListRepliesReadInBitmartsEnvelope) {
  const std::string order =
      R"({"symbol":"BTCUSDT","orderId":9,"orderListId":-1,"clientOrderId":"c9","price":"30000","origQty":"0.5",)"
      R"("executedQty":"0","cummulativeQuoteQty":"0","status":"NEW","timeInForce":"GTC","type":"LIMIT",)"
      R"("side":"BUY","workingTime":1,"selfTradePreventionMode":"NONE","stopPrice":"0","icebergQty":"0",)"
      R"("time":1,"updateTime":1,"isWorking":true,"origQuoteOrderQty":"0"})";
  const std::string coin =
      R"({"coin":"BTC","depositAllEnable":true,"free":"1.5","freeze":"0","ipoable":"0","ipoing":"0",)"
      R"("isLegalMoney":false,"locked":"0.5","name":"Bitcoin","networkList":[]})";
  // Wraps one record in four shapes: a bare list, the envelope without and with trace, and an
  // envelope whose data is an object holding the list under "list".
  const auto shapes = [](const std::string& record) {
    return std::vector<std::string>{
        "[" + record + "]",
        R"({"code":1000,"message":"OK","data":[)" + record + "]}",
        R"({"code":1000,"message":"OK","trace":"886fb6ae-456b-4654-b4e0-d681ac05cea1","data":[)" + record + "]}",
        R"({"code":1000,"trace":"t","message":"OK","data":{"list":[)" + record + "]}}",
    };
  };
  Harness h;
  for (const std::string& body : shapes(order)) {
    // Adds the body to a failure's output, which is how to tell which of the four shapes didn't
    // read.
    SCOPED_TRACE(body);
    h.reply(body);
    auto open = run(h.client.get_open_orders(CurrencyPair("BTC", "USDT"), std::nullopt));
    ASSERT_TRUE(open) << open.error().to_string();
    ASSERT_EQ(open->size(), 1u);
    EXPECT_EQ(open->at(0).exchange_order_id.str(), "9");
    EXPECT_EQ(open->at(0).client_order_id.str(), "c9");
    EXPECT_EQ(open->at(0).quantity, 0.5);
  }
  for (const std::string& body : shapes(coin)) {
    SCOPED_TRACE(body);
    h.reply(body);
    auto balance = run(h.client.get_account_balance(std::nullopt, std::nullopt));
    ASSERT_TRUE(balance) << balance.error().to_string();
    ASSERT_EQ(balance->size(), 1u);
    EXPECT_EQ(balance->at(0).coin, "BTC");
    EXPECT_EQ(balance->at(0).wallet_balance, 2.0);
  }
  // An envelope without its list is no list.
  h.reply(R"({"code":1000,"message":"OK","trace":"t"})");
  // Without data the error names that field. In the next case data is present but is an object
  // with no list, which fails as an unreadable reply instead.
  EXPECT_NE(error_text(run(h.client.get_open_orders(std::nullopt, std::nullopt))).find("missing field `data`"),
            std::string::npos);
  h.reply(R"({"code":1000,"message":"OK","data":{"page":1}})");
  EXPECT_NE(error_text(run(h.client.get_account_balance(std::nullopt, std::nullopt))).find("Unable to parse order: "),
            std::string::npos);
}

TEST(BitmartSpotClient, RefusalsNotOfferedAndReadingFailures) {
  Harness h;
  // A default request has no currency pair, and that is checked before anything else about the
  // order is needed.
  EXPECT_EQ(error_text(run(h.client.cancel_order(CancelOrderRequest{}))), "Symbol is required!");
  CancelOrderRequest bad_cancel;
  bad_cancel.currency_pair = CurrencyPair("BTC", "USDT");
  bad_cancel.order_id = ClientOrderId("x&symbol=ETHUSDT");
  EXPECT_NE(error_text(run(h.client.cancel_order(bad_cancel))).find("with key origClientOrderId"), std::string::npos);
  // The limit is checked locally: 0 is just below the range of 1 to 1000, and text that isn't a
  // number gets a message of its own quoting the input.
  EXPECT_EQ(error_text(run(h.client.get_open_orders(std::nullopt, ParamMap{{"limit", "0"}}))),
            "Invalid limit request params input, only 1 to 1000 are valid!");
  EXPECT_EQ(error_text(run(h.client.get_open_orders(std::nullopt, ParamMap{{"limit", "abc"}}))),
            R"(Unable to parse limit value: "abc", error: ParseIntError { kind: InvalidDigit })");
  // The order book's limit isn't held to a number here; what stops "5&a=1" is the check on query
  // values, which names the key.
  EXPECT_NE(error_text(run(h.client.get_order_book_snapshot(CurrencyPair("BTC", "USDT"), ParamMap{{"limit", "5&a=1"}})))
                .find("with key limit"),
            std::string::npos);
  // Three wordings for operations that aren't available: a fixed sentence for positions, "does not
  // support" for replace_order, and "has yet to implement" for those in the table below.
  EXPECT_EQ(error_text(run(h.client.get_open_positions(std::nullopt, std::nullopt))),
            "Rest API does not support get open positions!");
  EXPECT_EQ(error_text(run(h.client.replace_order({}))), "BitmartSpot does not support replace_order");
  const std::pair<std::string, std::string> not_offered[] = {
      {error_text(run(h.client.get_funding_rate({}))), "get_funding_rate"},
      {error_text(run(h.client.get_current_hedge_mode({}))), "get_current_hedge_mode"},
      {error_text(run(h.client.place_batch_order({}))), "place_batch_order"},
      {error_text(run(h.client.cancel_batch_order({}))), "cancel_batch_order"},
      {error_text(run(h.client.replace_batch_order({}))), "replace_batch_order"},
      {error_text(run(h.client.get_spot_margin_info({}))), "get_spot_margin_info"},
      {error_text(run(h.client.get_order_details(CurrencyPair("BTC", "USDT"), "1"))), "get_order_details"},
  };
  for (const auto& [text, op] : not_offered) EXPECT_EQ(text, "BitmartSpot has yet to implement " + op);
  // Symbol info is answered from the maps the client was built with, so no reply is queued. The
  // pair BTC, USDT is looked up under the key BTC_USDT.
  auto one = run(h.client.get_symbol_info(CurrencyPair("BTC", "USDT"), std::nullopt));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->count("BTC_USDT"), 1u);
  EXPECT_EQ(error_text(run(h.client.get_symbol_info(CurrencyPair("XRP", "USDT"), std::nullopt))),
            "Unable to find symbol info for XRP_USDT");
  // Without a pair the whole map comes back: three symbols, since the fixture's duplicate has been
  // merged.
  EXPECT_EQ(run(h.client.get_symbol_info(std::nullopt, std::nullopt))->size(), 3u);
  // Covers every call above, so it must stay ahead of the first queued reply; the calls below do
  // send.
  EXPECT_EQ(h.sender->request_count(), 0u);

  // A single coin object is neither a list nor an envelope with one, so the whole reply fails.
  h.reply(R"({"coin":"BTC"})");
  EXPECT_NE(error_text(run(h.client.get_account_balance(std::nullopt, std::nullopt))).find("Unable to parse order: "),
            std::string::npos);
  // A coin that does not read is skipped (with a warning), not the whole list.
  h.reply(R"([{"coin":"BTC","depositAllEnable":true,"free":1.5,"freeze":"0","ipoable":"0","ipoing":"0",)"
          R"("isLegalMoney":false,"locked":"0.5","name":"Bitcoin","networkList":[]}])");
  auto skipped = run(h.client.get_account_balance(std::nullopt, std::nullopt));
  ASSERT_TRUE(skipped) << skipped.error().to_string();
  // Here free is the number 1.5 where text is expected. The one coin is skipped, and the call
  // succeeds with an empty list.
  EXPECT_TRUE(skipped->empty());
  // An order book isn't treated like the balance list: one level with a numeric price fails the
  // entire snapshot, so a caller doesn't get a book with a level missing.
  h.reply(R"({"lastUpdateId":1,"bids":[[1.5,"2"]],"asks":[]})");
  EXPECT_NE(error_text(run(h.client.get_order_book_snapshot(CurrencyPair("BTC", "USDT"), std::nullopt)))
                .find("Unable to parse order book: "),
            std::string::npos);
  // A placement reply without "workingTime" is not a created order.
  h.reply(R"({"symbol":"BTCUSDT","orderId":28,"orderListId":-1,"clientOrderId":"abc","transactTime":1,)"
          R"("price":"1","origQty":"1","executedQty":"0","cummulativeQuoteQty":"0","status":"NEW",)"
          R"("timeInForce":"GTC","type":"LIMIT","side":"BUY","selfTradePreventionMode":"NONE"})");
  const std::string parse = error_text(run(h.client.place_order(order(OrderType::Kind::Limit, OrderSide::Buy, 1, 10))));
  EXPECT_NE(parse.find("Unable to parse order: "), std::string::npos) << parse;
  // The error uses the record's field name, working_time, not the reply's key workingTime.
  EXPECT_NE(parse.find("working_time"), std::string::npos) << parse;
  // With status 400 the body is read as Bitmart's error, and both its text and its code reach the
  // caller. The single attempt set in parts makes this one reply enough.
  h.reply(R"({"code":-1003,"msg":"slow down"})", 400);
  EXPECT_NE(error_text(run(h.client.cancel_all_orders(CancelAllOrdersRequest{CurrencyPair("BTC", "USDT"), {}})))
                .find("slow down (code -1003)"),
            std::string::npos);
}

TEST(BitmartSpotClient, UnifiedAdapterAndRedactedDebugForm) {
  auto sender = std::make_shared<ScriptedSender>();
  // The adapter builds the client itself from these arguments; sender is kept outside to count
  // requests at the end.
  UnifiedRestAdapter<Client> adapter(parts(sender), &fixed_clock);
  EXPECT_EQ(adapter.client_id(), "bitmart-spot");
  EXPECT_EQ(adapter.exchange(), Exchange::BitmartSpot);
  // The native client's refusal must come through the adapter with its text intact, not be
  // replaced by a general error.
  auto details = run(adapter.unified_get_order(CurrencyPair("BTC", "USDT"), "1"));
  ASSERT_FALSE(details);
  EXPECT_NE(details.error().to_string().find("BitmartSpot has yet to implement get_order_details"), std::string::npos);
  const std::string text = lx_core::fmt::debug_string(adapter.native());
  EXPECT_EQ(text.rfind("Client { rest_client: ExchangeClient { ", 0), 0u) << text;
  // The debug form shows the first four characters of the key and then asterisks, so
  // "test-key-0001" becomes "test***".
  EXPECT_NE(text.find(R"(HeadersBuilderBitmart { api_type: Spot, api_key: "test***")"), std::string::npos) << text;
  // The symbols sit in an unordered map, whose order isn't fixed, so the entry is searched for
  // anywhere in the text.
  EXPECT_NE(text.find(R"("BTC_USDT": SymbolInfoResult { symbol: "BTC_USDT", status: "trading")"), std::string::npos)
      << text;
  // The secret is held in two places, the headers builder and the signing key, and must appear in
  // the output of neither. A new field that holds a credential needs the same masking to keep this
  // check passing.
  EXPECT_EQ(text.find("test-secret"), std::string::npos);
  EXPECT_EQ(text.find("test-key-0001"), std::string::npos);
  EXPECT_EQ(sender->request_count(), 0u);
}

}  // namespace
}  // namespace lx_exchanges::bitmart::spot::rest::client
