// The Bitmart linear and inverse futures clients against scripted replies:
// exact requests (method, path, query order), the parameters of each order
// kind with the quantity sent and the position-side table, replies read into
// unified records of the client's market, balances per market, positions,
// and the operations the markets do not offer.

#include <gtest/gtest.h>

#include <cmath>

#include "lx_core/domain/exchanges/rest_caller.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "lx_exchanges/bitmart/fixtures.hpp"
#include "lx_exchanges/bitmart/futures/client.hpp"
#include "lx_exchanges/testing/fixtures.hpp"
#include "testing/scripted_sender.hpp"

namespace lx_exchanges::bitmart::futures {
namespace {

using lx_core::client::rest::ExchangeClientOptions;
using lx_core::client::rest::HTTPMethod;
using lx_core::client::rest::HttpRequest;
using lx_core::domain::exchanges::entities::ClientOrderId;
using lx_core::domain::exchanges::entities::Direction;
using lx_core::domain::exchanges::entities::PositionMargin;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::ParamMap;
using lx_core::domain::exchanges::entities::PositionSide;
using lx_core::domain::exchanges::entities::TimeInForce;
using lx_exchanges::test::error_text;
using lx_exchanges::test::run;
using testing_support::ScriptedReply;
using testing_support::ScriptedSender;

// Drives the linear and inverse futures clients through complete calls with the network replaced
// by a ScriptedSender, which hands back queued replies and records what was sent. A Harness wires
// the client, the sender and a contract list read from a fixture together; a test queues a reply,
// runs one call, then checks the unified result and the recorded request. The clock and the secret
// are fixed, so signed URLs can be compared as whole strings. Replies are queued before the call
// that uses them, and requests are read back by position.
constexpr std::uint64_t kNow = 1717200000000;
// Handed to both the client and signed_url; if the two used different clocks, the timestamps and
// therefore the signatures would differ.
std::uint64_t fixed_clock() { return kNow; }
constexpr const char* kHost = "api-cloud.bitmart.com";

// Builds what a client is made of, without any network. The market picks the exchange named in
// errors and records and the API named in the headers, while both markets load the same contract
// fixture, which is why an inverse client can also resolve BTCUSDT.
ClientParts parts(std::shared_ptr<ScriptedSender> s, Market market) {
  ExchangeClientOptions options;
  options.retry_pause = std::chrono::milliseconds(1);
  // One attempt per call keeps a failing reply, such as the 502 in the cancel-all test, from using
  // up further scripted replies.
  options.max_attempts = 1;
  Transport transport(lx_core::domain::exchanges::common::ExchangeErrorHandler<linear::rest::error::ErrorHandlerBitmart>(
                          "test", false, market.exchange),
                      HeadersBuilderBitmart(market.api, "test-key-0001", "test-secret", 5000), std::move(s), options);
  auto list = models::ContractList::parse(testing::load_fixture("contract_details.json")).value();
  auto unified = models::into_unified(list, market.exchange).value();
  std::unordered_map<std::string, models::SymbolInfoResult> symbols;
  // Keyed by the exchange's own symbol text, such as "BTCUSDT", which is how rows in replies name
  // their contract.
  for (auto& c : list.data.symbols) symbols.emplace(c.symbol, c);
  return ClientParts{std::move(transport), kHost, bitmart::to_string(market.api), std::move(symbols),
                     std::move(unified)};
}

// Holds one client of type C with its own sender, so requests and replies of two harnesses never
// mix.
template <class C>
struct Harness {
  // Must stay declared before the client: members are initialised in declaration order, and the
  // client's initialiser passes this pointer on. The test keeps its own share to queue replies and
  // read requests.
  std::shared_ptr<ScriptedSender> sender = std::make_shared<ScriptedSender>();
  // The client type alone decides the market: the linear client gets kLinear, anything else
  // kInverse. The secret has to equal the one in signed_url.
  C client{parts(sender, std::is_same_v<C, linear::rest::client::Client> ? kLinear : kInverse),
           common::HmacSha256Key("test-secret"), &fixed_clock};
  // Queues one reply for a later call; an error reply needs its status given explicitly.
  void reply(const std::string& body, std::uint16_t status = 200) { sender->push(ScriptedReply::respond(status, body)); }
};
using Linear = Harness<linear::rest::client::Client>;
using Inverse = Harness<inverse::rest::client::Client>;

// Builds the expected URL with the same build_uri helper, key and clock, so comparing against it
// checks the path and parameters. The signing itself is pinned by the literal signature in the
// first test.
std::string signed_url(const std::string& path, common::Query query) {
  return common::build_uri(kHost, path, std::move(query), common::HmacSha256Key("test-secret"), common::kSigned,
                           &fixed_clock)
      .value();
}

// The query without "timestamp" and "signature".
std::string params_of(const HttpRequest& r) {
  std::string out;
  // With no '?' in the URL, find returns npos and adding 1 wraps to 0, which the loop takes as
  // "nothing to read", so the result is empty.
  std::size_t at = r.url.find('?') + 1;
  while (at != 0 && at <= r.url.size()) {
    const std::size_t end = r.url.find('&', at);
    const std::string pair = r.url.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // Drops the two parameters that vary with the clock and key. For example
    // "?side=Buy&timestamp=5&type=Market" gives "side=Buy&type=Market".
    if (pair.rfind("timestamp=", 0) != 0 && pair.rfind("signature=", 0) != 0) out += (out.empty() ? "" : "&") + pair;
    // 0 marks the end, since a real parameter can never start at the beginning of the URL.
    at = end == std::string::npos ? 0 : end + 1;
  }
  return out;
}

// A placed-order reply whose values differ on purpose from what the tests request (quantity 10,
// reduce-only, SELL), so a field copied from the request instead of the reply shows up. It has no
// "time" field, which the open-orders test relies on.
constexpr const char* kCreated =
    R"({"clientOrderId":"c1","cumQty":"0","cumQuote":"0","executedQty":"0","orderId":22542179,"avgPrice":"0.0",)"
    R"("origQty":"10","price":"30000","reduceOnly":true,"side":"SELL","positionSide":"BOTH","status":"NEW",)"
    R"("stopPrice":"0","closePosition":false,"symbol":"BTCUSDT","timeInForce":"GTC","type":"LIMIT",)"
    R"("origType":"LIMIT","updateTime":1566818724722,"workingType":"CONTRACT_PRICE","priceProtect":false})";
// Here origQty and price are JSON numbers rather than strings, so reading it also covers that
// form.
constexpr const char* kCancelled =
    R"({"clientOrderId":"c1","cumQty":"0","cumQuote":"0","executedQty":"0","orderId":7,"origQty":10,)"
    R"("origType":"LIMIT","price":2.0,"reduceOnly":false,"side":"BUY","positionSide":"BOTH","status":"CANCELED",)"
    R"("stopPrice":"0","closePosition":false,"symbol":"BTCUSD","timeInForce":"GTC","type":"LIMIT",)"
    R"("updateTime":1,"workingType":"CONTRACT_PRICE","priceProtect":false})";

// The quote picks the contract: USDT gives BTCUSDT and USD gives the inverse BTCUSD. Fields not
// set here keep the defaults of OrderRequest, and tests change them afterwards.
OrderRequest order(OrderType type, OrderSide side, double qty, double price, const char* quote = "USDT") {
  OrderRequest o;
  o.currency_pair = CurrencyPair("BTC", quote);
  o.order_type = type;
  o.side = side;
  o.quantity = qty;
  o.price = price;
  return o;
}

TEST(BitmartFuturesClient, SignedLimitOrderMatchesAnIndependentSignature) {
  Linear h;
  h.reply(kCreated);
  OrderRequest o = order(OrderType::Kind::Limit, OrderSide::Buy, 0.0056, 30000);
  o.client_order_id = ClientOrderId("c1");
  ASSERT_TRUE(run(h.client.place_order(o)));
  const auto req = h.sender->requests().at(0);
  EXPECT_EQ(req.method, HTTPMethod::POST);
  // The parameters travel in the query even for a POST, so there is no body.
  EXPECT_EQ(req.body, nullptr);
  // Python: hmac.new(b"test-secret", query, sha256).hexdigest()
  EXPECT_EQ(req.url,
            "https://api-cloud.bitmart.com/fapi/v1/order?newClientOrderId=c1&positionSide=BOTH&price=30000&"
            "quantity=0.005&side=Buy&symbol=BTCUSDT&timeInForce=GTC&timestamp=1717200000000&type=Limit&"
            "signature=59f9692647d27cacf2c87617f5e72bbb8918f8ce16b160471db537e65b0e1043");
  bool key_header = false;
  // The comparison on the right is evaluated in full before |= applies, so one matching header is
  // enough whatever its position.
  for (const auto& [name, value] : req.headers) key_header |= name == "X-MBX-APIKEY" && value == "test-key-0001";
  EXPECT_TRUE(key_header);
}

TEST(BitmartFuturesClient, OrderParametersByKindAndPositionSide) {
  struct Case {
    OrderRequest o;
    const char* sent;  // the query without timestamp and signature
  };
  OrderRequest post_only = order(OrderType::Kind::Limit, OrderSide::Sell, 1, 30000.5);
  // Post-only can be asked for through the time in force or through the flag set further down;
  // both must send mode=4 and leave timeInForce out.
  post_only.time_in_force = TimeInForce::PostOnly;
  OrderRequest post_only_flag = order(OrderType::Kind::Limit, OrderSide::Buy, 1, 30000);
  post_only_flag.post_only = true;
  OrderRequest ioc = order(OrderType::Kind::Limit, OrderSide::Buy, 1, 30000);
  ioc.time_in_force = TimeInForce::IOC;
  OrderRequest reducing = order(OrderType::Kind::Market, OrderSide::Sell, 1, 30000);
  reducing.reduce_only = true;
  // In hedge mode the position side depends on the order side and on whether the order reduces: a
  // buy opens LONG but reduces SHORT, and a sell does the reverse. The side already tells the two
  // apart, and reduceOnly is not sent.
  const auto hedge = [](OrderSide side, bool reduce) {
    OrderRequest o = order(OrderType::Kind::Market, side, 1, 30000);
    o.hedge_mode = true;
    o.reduce_only = reduce;
    return o;
  };
  OrderRequest extras = order(OrderType::stop_market(Direction::Up, 31000), OrderSide::Buy, 1, 30000);
  // Of these extras only stopPrice, workingType and priceProtect reach the query, with their
  // values unchanged ("TRUE" stays upper case); leverage and reduceOnly are left out.
  extras.extra_params = ParamMap{{"stopPrice", "31500"}, {"workingType", "MARK_PRICE"}, {"priceProtect", "TRUE"},
                                 {"leverage", "20"}, {"reduceOnly", "false"}};
  const Case cases[] = {
      {order(OrderType::Kind::Market, OrderSide::Buy, 0.0056, 30000),
       "positionSide=BOTH&quantity=0.005&side=Buy&symbol=BTCUSDT&type=Market"},
      // Post-only goes out as Bitmart names it, mode 4 ("Maker only").
      {post_only, "mode=4&positionSide=BOTH&price=30000.5&quantity=1&side=Sell&symbol=BTCUSDT&type=Limit"},
      {post_only_flag, "mode=4&positionSide=BOTH&price=30000&quantity=1&side=Buy&symbol=BTCUSDT&type=Limit"},
      {ioc, "positionSide=BOTH&price=30000&quantity=1&side=Buy&symbol=BTCUSDT&timeInForce=IOC&type=Limit"},
      {order(OrderType::stop_limit(Direction::Down, 29000), OrderSide::Sell, 2, 28900),
       "positionSide=BOTH&quantity=2&side=Sell&symbol=BTCUSDT&type=StopLimit"},
      {reducing, "positionSide=BOTH&quantity=1&reduceOnly=true&side=Sell&symbol=BTCUSDT&type=Market"},
      {hedge(OrderSide::Buy, false), "positionSide=LONG&quantity=1&side=Buy&symbol=BTCUSDT&type=Market"},
      {hedge(OrderSide::Buy, true), "positionSide=SHORT&quantity=1&side=Buy&symbol=BTCUSDT&type=Market"},
      {hedge(OrderSide::Sell, false), "positionSide=SHORT&quantity=1&side=Sell&symbol=BTCUSDT&type=Market"},
      {hedge(OrderSide::Sell, true), "positionSide=LONG&quantity=1&side=Sell&symbol=BTCUSDT&type=Market"},
      {extras, "positionSide=BOTH&priceProtect=TRUE&quantity=1&side=Buy&stopPrice=31500&symbol=BTCUSDT&"
               "type=StopMarket&workingType=MARK_PRICE"},
  };
  for (const auto& c : cases) {
    // A fresh harness for each case, so request 0 is always the one made by that case.
    Linear h;
    h.reply(kCreated);
    auto placed = run(h.client.place_order(c.o));
    ASSERT_TRUE(placed) << placed.error().to_string();
    const auto req = h.sender->requests().at(0);
    EXPECT_EQ(req.url.substr(0, req.url.find('?')), "https://api-cloud.bitmart.com/fapi/v1/order");
    EXPECT_EQ(params_of(req), c.sent);
  }
  // Inverse contracts are counted in whole contracts between the volume bounds.
  Inverse h;
  h.reply(kCreated);
  // The fraction is cut off, so 3.7 becomes 3 contracts and not 4.
  ASSERT_TRUE(run(h.client.place_order(order(OrderType::Kind::Market, OrderSide::Buy, 3.7, 30000, "USD"))));
  EXPECT_EQ(params_of(h.sender->requests().at(0)), "positionSide=BOTH&quantity=3&side=Buy&symbol=BTCUSD&type=Market");
}

// Each refusal must happen before anything reaches the sender, so no reply is queued and the
// request count stays 0. The cases cover an unlisted pair, quantities out of range or not a
// number, and text that cannot go into a query.
TEST(BitmartFuturesClient, OrderRefusalsSendNothing) {
  OrderRequest bad_id = order(OrderType::Kind::Limit, OrderSide::Buy, 1, 30000);
  // '#' would begin the fragment of a URL and cut the query short, so the id is refused instead of
  // being sent.
  bad_id.client_order_id = ClientOrderId("a#b");
  OrderRequest bad_extra = order(OrderType::Kind::Limit, OrderSide::Buy, 1, 30000);
  bad_extra.extra_params = ParamMap{{"workingType", "MARK\x01"}};
  const std::pair<OrderRequest, std::string> linear[] = {
      {order(OrderType::Kind::Limit, OrderSide::Buy, 1, 1, "EUR"),
       R"(This currency pair is invalid: CurrencyPair { base: "BTC", quote: "EUR" })"},
      {order(OrderType::Kind::Limit, OrderSide::Buy, 0.0009, 30000), "The quantity is invalid: 0.0009"},
      {order(OrderType::Kind::Limit, OrderSide::Buy, std::nan(""), 30000), "The quantity is invalid: NaN"},
      {bad_id, "unable add parameter to query with key newClientOrderId"},
      {bad_extra, "unable add parameter to query with key workingType"},
  };
  for (const auto& [o, message] : linear) {
    Linear h;
    const std::string text = error_text(run(h.client.place_order(o)));
    // rfind with position 0 tests for a prefix, so whatever follows the expected text in the
    // message is left open.
    EXPECT_EQ(text.rfind(message, 0), 0u) << text;
    EXPECT_EQ(h.sender->request_count(), 0u);
  }
  Inverse h;
  // Above the upper volume bound the order is refused, not lowered to the bound.
  EXPECT_EQ(error_text(run(h.client.place_order(order(OrderType::Kind::Market, OrderSide::Buy, 2e6, 1, "USD"))))
                .rfind("The quantity is invalid: 2000000.0", 0),
            0u);
  EXPECT_EQ(h.sender->request_count(), 0u);
}

// Uses one inverse client for four calls in a row, so the requests checked at the end are numbered
// in call order: place, cancel, then the two open-order queries.
TEST(BitmartFuturesClient, RepliesBecomeUnifiedRecordsOfTheClientsMarket) {
  Inverse h;
  h.reply(kCreated);
  auto placed = run(h.client.place_order(order(OrderType::Kind::Limit, OrderSide::Sell, 1, 30000, "USD")));
  ASSERT_TRUE(placed) << placed.error().to_string();
  // The exchange comes from the client, not from the reply, whose symbol here is the linear
  // BTCUSDT.
  EXPECT_EQ(placed->exchange, Exchange::BitmartInverse);
  EXPECT_EQ(placed->exchange_order_id.str(), "22542179");
  EXPECT_EQ(placed->reduce_only, true);
  // Taken from origQty in the reply; the order asked for 1.
  EXPECT_EQ(placed->quantity, 10.0);
  // The record is moved from here, so every check on its fields has to come before this line.
  auto created = lx_core::domain::exchanges::to_order_response(std::move(placed).value());
  ASSERT_TRUE(created);
  // 21 is the number of fields in kCreated, so the original reply is carried over without losing
  // any.
  EXPECT_EQ(created->orig.as_object().size(), 21u);

  h.reply(kCancelled);
  lx_core::domain::exchanges::CancelOrderRequest cancel;
  cancel.currency_pair = CurrencyPair("BTC", "USD");
  // A client order id makes the request send origClientOrderId, as the URL check below shows.
  cancel.order_id = ClientOrderId("c1");
  auto cancelled = run(h.client.cancel_order(cancel));
  ASSERT_TRUE(cancelled) << cancelled.error().to_string();
  EXPECT_EQ(cancelled->exchange_order_id.str(), "7");
  auto response = lx_core::domain::exchanges::to_order_response(std::move(cancelled).value());
  ASSERT_TRUE(response);
  // The number 2.0 from the reply is kept as the text "2" in the carried-over original.
  EXPECT_EQ(response->orig.as_object().at("price").as_string(), "2");

  const std::string open_order =
      R"({"avgPrice":"0","clientOrderId":"c","cumQuote":"0","executedQty":"0","orderId":1,"origQty":"1",)"
      R"("origType":"LIMIT","price":"1","reduceOnly":false,"side":"BUY","positionSide":"BOTH","status":"NEW",)"
      R"("stopPrice":"0","closePosition":false,"symbol":"BTCUSD","time":1,"timeInForce":"GTC","type":"LIMIT",)"
      R"("updateTime":1,"workingType":"MARK_PRICE","priceProtect":false})";
  h.reply("[" + open_order + "]");
  // The extra "limit" does not reach the request; the URL check below lists the symbol alone.
  auto open = run(h.client.get_open_orders(CurrencyPair("BTC", "USD"), ParamMap{{"limit", "5"}}));
  ASSERT_TRUE(open) << open.error().to_string();
  EXPECT_EQ(open->at(0).exchange, Exchange::BitmartInverse);
  // An order record that does not read (this one lacks "time") is skipped; the others are delivered.
  h.reply(std::string("[") + kCreated + "," + open_order + "]");
  auto partial = run(h.client.get_open_orders(std::nullopt, std::nullopt));
  ASSERT_TRUE(partial) << partial.error().to_string();
  ASSERT_EQ(partial->size(), 1u);
  EXPECT_EQ(partial->at(0).exchange_order_id.str(), "1");

  const auto reqs = h.sender->requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].method, HTTPMethod::DELETE);
  EXPECT_EQ(reqs[1].url, signed_url("/fapi/v1/order", {{"origClientOrderId", "c1"}, {"symbol", "BTCUSD"}}));
  EXPECT_EQ(reqs[2].url, signed_url("/fapi/v1/openOrders", {{"symbol", "BTCUSD"}}));
  // Without a pair the query starts empty, yet it is still signed, so the timestamp and signature
  // are its only parameters.
  EXPECT_EQ(reqs[3].url, signed_url("/fapi/v1/openOrders", {}));
}

TEST(BitmartFuturesClient, CancelAllTreatsCode200AsSuccessAndAFailingStatusAsAnError) {
  Linear h;
  h.reply(R"({"code":200,"msg":"The operation of cancel all open order is done."})");
  EXPECT_TRUE(run(h.client.cancel_all_orders({CurrencyPair("BTC", "USDT"), std::nullopt})));
  // An empty list with a successful status also counts as done.
  h.reply("[]");
  EXPECT_TRUE(run(h.client.cancel_all_orders({CurrencyPair("BTC", "USDT"), std::nullopt})));
  h.reply(R"({"code":-2011,"msg":"Unknown order sent."})", 400);
  EXPECT_NE(error_text(run(h.client.cancel_all_orders({CurrencyPair("BTC", "USDT"), std::nullopt})))
                .find("Unknown order sent."),
            std::string::npos);
  // The body is not JSON, so no error code can be read from it and the failing status alone must
  // make the call fail.
  h.reply("bad gateway", 502);
  EXPECT_FALSE(run(h.client.cancel_all_orders({CurrencyPair("BTC", "USDT"), std::nullopt})));
  // Outside cancel-all, code 200 is an error.
  h.reply(R"({"code":200,"msg":"success"})");
  EXPECT_NE(error_text(run(h.client.get_open_orders(std::nullopt, std::nullopt))).find("success"), std::string::npos);
  EXPECT_EQ(h.sender->requests().at(0).method, HTTPMethod::DELETE);
  EXPECT_EQ(h.sender->requests().at(0).url, signed_url("/fapi/v1/allOpenOrders", {{"symbol", "BTCUSDT"}}));
}

// Fills in only the account-wide wallet and available balances. The one asset row is fixed and
// holds different figures (wallet "1,234.5", margin 90, available 80, withdrawable 70), so each
// expected value shows which level and which field it was read from.
std::string account(const char* wallet, const char* available) {
  return std::string(R"({"feeTier":0,"canTrade":true,"canDeposit":true,"canWithdraw":true,"updateTime":0,)"
                     R"("multiAssetsMargin":false,"totalInitialMargin":"12.5","totalMaintMargin":"1",)"
                     R"("totalWalletBalance":")") +
         wallet +
         R"(","totalUnrealizedProfit":"-3","totalMarginBalance":"0","totalPositionInitialMargin":"0",)"
         R"("totalOpenOrderInitialMargin":"0","totalCrossWalletBalance":"0","totalCrossUnPnl":"0",)"
         R"("availableBalance":")" +
         available +
         R"(","maxWithdrawAmount":"0","assets":[{"asset":"USDT","walletBalance":"1,234.5",)"
         R"("unrealizedProfit":"0","marginBalance":"90","maintMargin":"x","initialMargin":"0",)"
         R"("positionInitialMargin":"0","openOrderInitialMargin":"0","crossWalletBalance":"0","crossUnPnl":"0",)"
         R"("availableBalance":80,"maxWithdrawAmount":"70","marginAvailable":true,"updateTime":0}],)"
         R"("positions":null})";
}

TEST(BitmartFuturesClient, BalancesPerMarket) {
  Linear linear;
  linear.reply(account("100.5", "95"));
  // Neither the coin filter nor the extra parameter has an effect: the USDT row comes back, and
  // the request checked at the end has an empty query before signing.
  auto l = run(linear.client.get_account_balance(std::vector<std::string>{"BTC"}, ParamMap{{"a", "b"}}));
  ASSERT_TRUE(l) << l.error().to_string();
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ(l->at(0).coin, "USDT");
  // The linear record mixes two levels: wallet balance, initial margin and unrealised profit are
  // account-wide totals, while the available balance (70, the withdrawable amount) and margin
  // balance (90) come from the asset row.
  EXPECT_EQ(l->at(0).wallet_balance, 100.5);
  EXPECT_EQ(l->at(0).available_balance, 70.0);
  EXPECT_EQ(l->at(0).initial_margin, 12.5);
  EXPECT_EQ(l->at(0).margin_balance, 90.0);
  EXPECT_FALSE(l->at(0).maintenance_margin);  // "x" does not parse
  EXPECT_EQ(l->at(0).equity, 90.0);  // the margin balance, not the available balance
  EXPECT_EQ(l->at(0).unrealised_pnl, -3.0);
  EXPECT_EQ(l->at(0).exchange, Exchange::BitmartLinear);
  linear.reply(account("1,000", "NaN"));
  l = run(linear.client.get_account_balance(std::nullopt, std::nullopt));
  ASSERT_TRUE(l) << l.error().to_string();
  // The account-wide total "1,000" with its comma reads as 0 here, whereas the asset row's
  // "1,234.5" below reads as 1234.5, so the two go through different conversions.
  EXPECT_EQ(l->at(0).wallet_balance, 0.0);
  EXPECT_EQ(l->at(0).equity, 90.0);

  Inverse inverse;
  inverse.reply(account("100.5", "95"));
  auto i = run(inverse.client.get_account_balance(std::nullopt, std::nullopt));
  ASSERT_TRUE(i) << i.error().to_string();
  // The inverse record takes its balances from the asset row alone, including the available
  // balance of 80, and leaves the margin and equity fields empty.
  EXPECT_EQ(i->at(0).wallet_balance, 1234.5);
  EXPECT_EQ(i->at(0).available_balance, 80.0);
  EXPECT_FALSE(i->at(0).initial_margin);
  EXPECT_FALSE(i->at(0).margin_balance);
  EXPECT_FALSE(i->at(0).equity);
  EXPECT_EQ(i->at(0).exchange, Exchange::BitmartInverse);
  // An account reply that lacks the required fields fails the call instead of giving an empty
  // list.
  inverse.reply(R"({"feeTier":0})");
  EXPECT_NE(error_text(run(inverse.client.get_account_balance(std::nullopt, std::nullopt)))
                .find("Unable to parse order: "), std::string::npos);
  EXPECT_EQ(linear.sender->requests().at(0).url, signed_url("/fapi/v2/account", {}));
  EXPECT_EQ(inverse.sender->requests().at(0).url, signed_url("/fapi/v2/account", {}));
}

// The amount is passed as text so that cases such as "-0" and "NaN" reach the parser exactly as
// written.
std::string position(const char* symbol, const char* amount, const char* side, const char* margin = "cross") {
  return std::string(R"({"entryPrice":"30000","marginType":")") + margin +
         R"(","isAutoAddMargin":"false","isolatedMargin":"0","leverage":"20","liquidationPrice":"0",)"
         R"("markPrice":"30100","positionAmt":")" +
         amount + R"(","symbol":")" + symbol + R"(","unRealizedProfit":"1","positionSide":")" + side +
         R"(","updateTime":1717200000000})";
}

TEST(BitmartFuturesClient, PositionsConvertOrFailTheCall) {
  struct Case {
    const char* amount;
    const char* side;
    PositionSide expected;
    double quantity;
  };
  // A zero amount means closed whatever the side says, and "-0" counts as zero. With BOTH the sign
  // gives the direction, so -0.5 is a one-way short of 0.5; with LONG or SHORT the label decides
  // and the sign is dropped, so -0.5 LONG is a hedge long of 0.5.
  const Case cases[] = {
      {"0", "LONG", PositionSide::Closed, 0},          {"-0", "SHORT", PositionSide::Closed, 0},
      {"-0.5", "BOTH", PositionSide::OneWayShort, 0.5}, {"-0.5", "LONG", PositionSide::HedgeLong, 0.5},
      {"2", "BOTH", PositionSide::OneWayLong, 2},       {"2", "SHORT", PositionSide::HedgeShort, 2},
  };
  for (const auto& c : cases) {
    Linear h;
    h.reply("[" + position("BTCUSDT", c.amount, c.side) + "]");
    auto positions = run(h.client.get_open_positions(CurrencyPair("BTC", "USDT"), std::nullopt));
    ASSERT_TRUE(positions) << positions.error().to_string();
    ASSERT_EQ(positions->size(), 1u);
    const auto& p = positions->at(0);
    EXPECT_EQ(p.position_side, c.expected) << c.amount << c.side;
    EXPECT_EQ(p.quantity, c.quantity) << c.amount << c.side;
    EXPECT_EQ(p.margin, PositionMargin::Cross);
    EXPECT_EQ(p.exchange, Exchange::BitmartLinear);
    EXPECT_EQ(p.symbol, CurrencyPair("BTC", "USDT"));
    EXPECT_EQ(h.sender->requests().at(0).url, signed_url("/fapi/v2/positionRisk", {{"symbol", "BTCUSDT"}}));
  }
  // One unreadable row fails the whole call, even when the row before it is good, unlike open
  // orders, where it is skipped. Margin types match by exact case, so "ISOLATED" is refused while
  // "isolated" is read further down. NaN is neither zero, positive nor negative, so it has no
  // side.
  const std::pair<std::string, std::string> failures[] = {
      {"[" + position("BTCUSDT", "1", "BOTH", "ISOLATED") + "]", "Unknown margin type: ISOLATED"},
      {"[" + position("BTCUSDT", "1", "BOTH") + "," + position("DOGEUSDT", "1", "BOTH") + "]",
       "Symbol DOGEUSDT not found"},
      {"[" + position("BTCUSDT", "NaN", "BOTH") + "]", "Unable to determine position side"},
  };
  for (const auto& [body, message] : failures) {
    Inverse h;
    h.reply(body);
    EXPECT_EQ(error_text(run(h.client.get_open_positions(std::nullopt, std::nullopt))), message);
  }
  Inverse h;
  h.reply("[" + position("BTCUSD", "-3", "BOTH", "isolated") + "]");
  auto inverse = run(h.client.get_open_positions(std::nullopt, std::nullopt));
  ASSERT_TRUE(inverse) << inverse.error().to_string();
  EXPECT_EQ(inverse->at(0).exchange, Exchange::BitmartInverse);
  EXPECT_EQ(inverse->at(0).margin, PositionMargin::Isolated);
  EXPECT_EQ(h.sender->requests().at(0).url, signed_url("/fapi/v2/positionRisk", {}));
  // An object that is neither a list nor an envelope with "data" is an error, not an empty set of
  // positions.
  h.reply("{}");
  EXPECT_NE(error_text(run(h.client.get_open_positions(std::nullopt, std::nullopt)))
                .find("Unable to parse positions: "), std::string::npos);
}

TEST(BitmartFuturesClient, ListRepliesReadInBitmartsEnvelope) {
  const std::string order_record =
      R"({"avgPrice":"0","clientOrderId":"c","cumQuote":"0","executedQty":"0","orderId":9,"origQty":"1",)"
      R"("origType":"LIMIT","price":"1","reduceOnly":false,"side":"BUY","positionSide":"BOTH","status":"NEW",)"
      R"("stopPrice":"0","closePosition":false,"symbol":"BTCUSDT","time":1,"timeInForce":"GTC","type":"LIMIT",)"
      R"("updateTime":1,"workingType":"MARK_PRICE","priceProtect":false})";
  // The list is the envelope's "data", or held in it under the name of what it lists.
  const std::string envelopes[] = {
      R"({"code":1000,"message":"Ok","data":[)" + order_record + R"(],"trace":"b9c2e1"})",
      R"({"code":1000,"message":"OK","trace":"b9c2e1","data":{"orders":[)" + order_record + "]}}",
      R"({"data":{"current_page":1,"orders":[)" + order_record + R"(,{"orderId":"x"}]},"code":1000})",
  };
  for (const std::string& body : envelopes) {
    Linear h;
    h.reply(body);
    auto open = run(h.client.get_open_orders(std::nullopt, std::nullopt));
    ASSERT_TRUE(open) << body << ": " << open.error().to_string();
    ASSERT_EQ(open->size(), 1u) << body;
    EXPECT_EQ(open->at(0).exchange_order_id.str(), "9");
  }
  Linear h;
  // "data" is present but holds no list of orders, so the call must fail; an empty result would
  // look like having no open orders.
  h.reply(R"({"code":1000,"message":"OK","trace":"t","data":{"page":1}})");
  EXPECT_NE(error_text(run(h.client.get_open_orders(std::nullopt, std::nullopt))).find("Unable to parse order: "),
            std::string::npos);
  h.reply(R"({"code":1000,"message":"OK","trace":"t"})");
  EXPECT_NE(error_text(run(h.client.get_open_orders(std::nullopt, std::nullopt))).find("missing field `data`"),
            std::string::npos);
  // A repeated key is refused rather than letting the first or last one win.
  h.reply(R"({"code":1000,"message":"OK","trace":"t","data":[],"data":[]})");
  EXPECT_NE(error_text(run(h.client.get_open_orders(std::nullopt, std::nullopt))).find("duplicate field `data`"),
            std::string::npos);
  // Positions accept the same envelope, here with the list directly under "data".
  h.reply(R"({"code":1000,"message":"OK","trace":"t","data":[)" + position("BTCUSDT", "2", "BOTH") + "]}");
  auto positions = run(h.client.get_open_positions(std::nullopt, std::nullopt));
  ASSERT_TRUE(positions) << positions.error().to_string();
  ASSERT_EQ(positions->size(), 1u);
  EXPECT_EQ(positions->at(0).quantity, 2.0);
}

TEST(BitmartFuturesClient, BookSymbolInfoNotOfferedAndDebugForm) {
  Linear h;
  h.reply(R"({"lastUpdateId":9,"bids":[["1.5","2"]],"asks":[["1.6","0"]]})");
  auto book = run(h.client.get_order_book_snapshot(CurrencyPair("BTC", "USDT"), std::nullopt));
  ASSERT_TRUE(book) << book.error().to_string();
  EXPECT_EQ(book->exchange, Exchange::BitmartLinear);
  EXPECT_EQ(book->last_update_id, 9u);
  // A level with quantity 0 is kept in the snapshot, not filtered out.
  EXPECT_EQ(book->asks.at(0).quantity, 0.0);
  h.reply(R"({"lastUpdateId":9,"bids":[],"asks":[]})");
  ASSERT_TRUE(run(h.client.get_order_book_snapshot(CurrencyPair("BTC", "USDT"), ParamMap{{"limit", "1000"}})));
  // The '?' makes the limit unfit for a query, so the call fails before sending. No reply is
  // queued for it, and the request count below stays at 3 for four calls.
  EXPECT_NE(error_text(run(h.client.get_order_book_snapshot(CurrencyPair("BTC", "USDT"), ParamMap{{"limit", "5?"}})))
                .find("with key limit"),
            std::string::npos);
  // The update id must be a JSON number; as a string it makes the whole book unreadable.
  h.reply(R"({"lastUpdateId":"9","bids":[],"asks":[]})");
  EXPECT_NE(error_text(run(h.client.get_order_book_snapshot(CurrencyPair("BTC", "USDT"), std::nullopt)))
                .find("Unable to parse order book: "), std::string::npos);
  const auto reqs = h.sender->requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The book is public, so the URL has no timestamp or signature. The limit is 50 unless the
  // caller passes one.
  EXPECT_EQ(reqs[0].url, "https://api-cloud.bitmart.com/fapi/v1/depth?limit=50&symbol=BTCUSDT");
  EXPECT_EQ(reqs[1].url, "https://api-cloud.bitmart.com/fapi/v1/depth?limit=1000&symbol=BTCUSDT");

  Inverse i;
  EXPECT_EQ(run(i.client.get_symbol_info(CurrencyPair("BTC", "USD"), std::nullopt))->count("BTCUSD"), 1u);
  // Symbol info is answered from the contract list given at construction, with no request: the
  // whole list without a pair, one entry with it.
  EXPECT_EQ(run(i.client.get_symbol_info(std::nullopt, std::nullopt))->size(), 3u);
  // An empty quote leaves "BTC" as the symbol to look up, which no contract has.
  EXPECT_EQ(error_text(run(i.client.get_symbol_info(CurrencyPair("BTC", ""), std::nullopt))),
            "Unable to find symbol info for BTC");
  // Two different refusals: "does not support" for replace_order and "has yet to implement" for
  // the calls that follow. Each names the client's own market.
  EXPECT_EQ(error_text(run(i.client.replace_order({}))), "BitmartInverse does not support replace_order");
  EXPECT_EQ(error_text(run(i.client.get_funding_rate({}))), "BitmartInverse has yet to implement get_funding_rate");
  EXPECT_EQ(error_text(run(i.client.get_current_hedge_mode({}))),
            "BitmartInverse has yet to implement get_current_hedge_mode");
  EXPECT_EQ(error_text(run(i.client.place_batch_order({}))), "BitmartInverse has yet to implement place_batch_order");
  EXPECT_EQ(error_text(run(i.client.get_order_details(CurrencyPair("BTC", "USD"), "1"))),
            "BitmartInverse has yet to implement get_order_details");
  EXPECT_EQ(error_text(run(h.client.get_order_details(CurrencyPair("BTC", "USDT"), "1"))),
            "BitmartLinear has yet to implement get_order_details");
  EXPECT_EQ(error_text(run(i.client.cancel_order({}))), "Symbol is required!");
  // Covers the whole inverse part above: lookups, refusals and the cancel without a symbol all end
  // without reaching the sender.
  EXPECT_EQ(i.sender->request_count(), 0u);
  EXPECT_EQ(i.client.client_id(), "bitmart-inverse_contract");
  const std::string text = lx_core::fmt::debug_string(i.client);
  EXPECT_EQ(text.rfind("Client { rest_client: ExchangeClient { ", 0), 0u) << text;
  EXPECT_NE(text.find("HeadersBuilderBitmart { api_type: InverseContract"), std::string::npos) << text;
  // The debug text may describe the client, but neither the secret nor the full API key may appear
  // in it, since such text tends to end up in logs.
  EXPECT_EQ(text.find("test-secret"), std::string::npos);
  EXPECT_EQ(text.find("test-key-0001"), std::string::npos);
}

}  // namespace
}  // namespace lx_exchanges::bitmart::futures
