// The Bitget USDT-margined futures client against scripted replies: the exact
// requests of every operation (method, address, body in key order), the
// order parameters by kind, the refusals that send nothing, the replies read
// into unified records, and the operations Bitget does not offer.

#include <gtest/gtest.h>

#include <cmath>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "lx_core/domain/exchanges/rest_caller.hpp"
#include "lx_exchanges/bitget/fixtures.hpp"
#include "lx_exchanges/bitget/linear/rest/client.hpp"
#include "lx_exchanges/testing/fixtures.hpp"
#include "lx_exchanges/testing/member_edits.hpp"
#include "testing/log_capture.hpp"
#include "testing/scripted_sender.hpp"

namespace lx_exchanges::bitget::linear::rest::client {
namespace {

using lx_core::client::rest::ExchangeClientOptions;
using lx_core::client::rest::HTTPMethod;
using lx_core::domain::exchanges::entities::ClientOrderId;
using lx_core::domain::exchanges::entities::Direction;
using lx_core::domain::exchanges::entities::ExchangeOrderId;
using lx_core::domain::exchanges::entities::LevelAction;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderStatus;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::ParamMap;
using lx_core::domain::exchanges::entities::PositionMargin;
using lx_core::domain::exchanges::entities::PositionSide;
using lx_core::domain::exchanges::entities::TimeInForce;
using lx_exchanges::test::edit;
using lx_exchanges::test::error_text;
using lx_exchanges::test::run;
using testing_support::ScriptedReply;
using testing_support::ScriptedSender;

// Runs the client from call to wire and back without a network. `parts` builds it from the
// contracts fixture and a shared scripted sender, and `Harness` keeps both, so a test can queue a
// reply, run an operation and then read the request that left. A reply has to be queued before the
// call that uses it, while the refusal test queues none and expects the sender to stay untouched.
// Bodies and addresses are compared as whole strings, so key order and number format count.
// Conversion tests start from a fixture and use `edit` to change the member under test.
constexpr const char* kBase = "https://api.bitget.com";
// The ids 1234 and abc come from this reply and not from the request, so finding them in a result
// shows that the answer was read.
constexpr const char* kCreated = R"({"code":"00000","msg":"success","requestTime":1,"data":{"orderId":"1234","clientOid":"abc"}})";

// Moves the caller's share of the sender into the transport, so a caller that holds another share
// still sees the requests. One parse of the fixture feeds both tables, the raw contracts keyed by
// symbol and their unified form, so the two cannot disagree.
ClientParts parts(std::shared_ptr<ScriptedSender> s) {
  ExchangeClientOptions options;
  options.retry_pause = std::chrono::milliseconds(1);
  // With a single attempt, one call makes at most one request. The request counts below rely on
  // this, and a retry could also take the reply scripted for the next call.
  options.max_attempts = 1;
  Transport transport(lx_core::domain::exchanges::common::ExchangeErrorHandler<ErrorHandlerBitget>(
                          "bitget-linear", false, Exchange::BitgetLinear),
                      HeadersBuilderBitget("bg-key-12345678", "secret", "pass"), std::move(s), options);
  auto list = models::ContractList::parse(testing::load_fixture("contracts.json")).value();
  auto unified = models::into_unified(list);
  std::unordered_map<std::string, models::FuturesSymbolInfo> symbols;
  // Copies the contracts, keyed by the exchange's own symbol text such as BTCUSDT; the lookups by
  // pair in the tests resolve to this form.
  for (auto& c : list.data) symbols.emplace(c.symbol, c);
  return ClientParts{std::move(transport), "api.bitget.com", "bitget-linear", std::move(symbols), std::move(unified)};
}

// `sender` must be declared before `client`: members are initialised in declaration order, and
// `client` is built from `sender`. Each test case takes a fresh harness where it counts requests,
// since the sender keeps its record for its whole life.
struct Harness {
  std::shared_ptr<ScriptedSender> sender = std::make_shared<ScriptedSender>();
  Client client{parts(sender)};
  void reply(const std::string& body, std::uint16_t status = 200) { sender->push(ScriptedReply::respond(status, body)); }
  // A wrong count is recorded without stopping the test, so two requests report a failure and
  // still return the first. With none, `at(0)` has no element to return and throws, which ends the
  // test.
  lx_core::client::rest::HttpRequest only_request() const {
    EXPECT_EQ(sender->request_count(), 1u);
    return sender->requests().at(0);
  }
};

// A price is filled in for market orders as well. The expected market bodies hold no price, so
// these orders also show that the client leaves it out.
OrderRequest order(OrderType type, OrderSide side, double qty, double price = 30000) {
  OrderRequest o;
  o.currency_pair = CurrencyPair("BTC", "USDT");
  o.order_type = type;
  o.side = side;
  o.quantity = qty;
  o.price = price;
  return o;
}

// Pins the complete body for six orders. The keys are in alphabetical order whatever order the
// fields or extra parameters were set in, so a new member has to appear at its sorted place in
// these strings.
TEST(BitgetClient, OrderBodiesByKindSentInKeyOrder) {
  OrderRequest post_only = order(OrderType::Kind::Limit, OrderSide::Sell, 1, 30000.5);
  post_only.post_only = true;
  // Set on purpose against `post_only`: the expected force is post_only, so the flag wins over the
  // time in force.
  post_only.time_in_force = TimeInForce::IOC;
  OrderRequest fok = order(OrderType::Kind::Limit, OrderSide::Buy, 1);
  fok.time_in_force = TimeInForce::FOK;
  fok.client_order_id = ClientOrderId("c-1");
  OrderRequest hedge_close = order(OrderType::Kind::Market, OrderSide::Sell, 1);
  // In hedge mode the body gains tradeSide, and `reduce_only` chooses its value: set, it gives
  // close; unset, as in `hedge_open`, it gives open. One-way orders carry no tradeSide at all.
  hedge_close.hedge_mode = hedge_close.reduce_only = true;
  OrderRequest hedge_open = order(OrderType::Kind::Market, OrderSide::Buy, 1);
  hedge_open.hedge_mode = true;
  OrderRequest extras = order(OrderType::Kind::Market, OrderSide::Buy, 1);
  // The extras are treated differently by key: mmp becomes a bare boolean, closeOnTrigger stays
  // text, marginMode replaces the default isolated, the stop price is read as a number and written
  // again (2.50 becomes 2.5), and the unknown note passes through. Referer reaches neither the
  // body nor the headers.
  extras.extra_params = ParamMap{{"mmp", "true"},          {"closeOnTrigger", "false"}, {"marginMode", "crossed"},
                                 {"Referer", "broker"},    {"presetStopLossPrice", "2.50"}, {"note", "x"}};
  // The first order asks for 0.0129 and sends 0.012: the quantity is cut down to the 0.001 step,
  // where rounding to nearest would give 0.013 and order more than was asked.
  const std::pair<OrderRequest, const char*> cases[] = {
      {order(OrderType::Kind::Market, OrderSide::Buy, 0.0129),
       R"({"force":"ioc","marginCoin":"USDT","marginMode":"isolated","orderType":"market","productType":"usdt-futures",)"
       R"("reduceOnly":"NO","side":"buy","size":"0.012","symbol":"BTCUSDT"})"},
      {post_only,
       R"({"force":"post_only","marginCoin":"USDT","marginMode":"isolated","orderType":"limit","price":"30000.5",)"
       R"("productType":"usdt-futures","reduceOnly":"NO","side":"sell","size":"1","symbol":"BTCUSDT"})"},
      {fok,
       R"({"clientOid":"c-1","force":"fok","marginCoin":"USDT","marginMode":"isolated","orderType":"limit","price":"30000",)"
       R"("productType":"usdt-futures","reduceOnly":"NO","side":"buy","size":"1","symbol":"BTCUSDT"})"},
      {hedge_close,
       R"({"force":"ioc","marginCoin":"USDT","marginMode":"isolated","orderType":"market","productType":"usdt-futures",)"
       R"("reduceOnly":"YES","side":"sell","size":"1","symbol":"BTCUSDT","tradeSide":"close"})"},
      {hedge_open,
       R"({"force":"ioc","marginCoin":"USDT","marginMode":"isolated","orderType":"market","productType":"usdt-futures",)"
       R"("reduceOnly":"NO","side":"buy","size":"1","symbol":"BTCUSDT","tradeSide":"open"})"},
      {extras,
       R"({"closeOnTrigger":"false","force":"ioc","marginCoin":"USDT","marginMode":"crossed","mmp":true,"note":"x",)"
       R"("orderType":"market","presetStopLossPrice":"2.5","productType":"usdt-futures","reduceOnly":"NO","side":"buy",)"
       R"("size":"1","symbol":"BTCUSDT"})"},
  };
  // A new harness per order keeps the count in `only_request` at one and stops a reply left over
  // from one case from reaching the next.
  for (const auto& [o, body] : cases) {
    Harness h;
    h.reply(kCreated);
    auto placed = run(h.client.place_order(o));
    ASSERT_TRUE(placed) << placed.error().to_string();
    const auto req = h.only_request();
    EXPECT_EQ(req.method, HTTPMethod::POST);
    EXPECT_EQ(req.url, std::string(kBase) + "/api/v2/mix/order/place-order");
    // Has to be fatal, because the next line dereferences the pointer.
    ASSERT_NE(req.body, nullptr);
    EXPECT_EQ(*req.body, body);
    for (const auto& [name, value] : req.headers) EXPECT_NE(name, "Referer");
    // The result keeps the request's quantity, not the truncated size.
    EXPECT_EQ(placed->quantity, o.quantity);
    EXPECT_EQ(placed->exchange_order_id.str(), "1234");
    EXPECT_EQ(placed->symbol, "BTCUSDT");
  }
}

// No reply is queued anywhere in this test. The refusals come from checks made before sending, and
// the count of zero is as much the point as the message.
TEST(BitgetClient, RefusalsSendNothing) {
  OrderRequest bad_mmp = order(OrderType::Kind::Market, OrderSide::Buy, 1);
  bad_mmp.extra_params = ParamMap{{"mmp", "yes"}};
  OrderRequest bad_stop = order(OrderType::Kind::Market, OrderSide::Buy, 1);
  // The parameter is named presetStopSurplusPrice, but the refusal speaks of takeProfit; the
  // expected text follows the message, not the key.
  bad_stop.extra_params = ParamMap{{"presetStopSurplusPrice", "x"}};
  OrderRequest other_pair = order(OrderType::Kind::Market, OrderSide::Buy, 1);
  other_pair.currency_pair = CurrencyPair("BTC", "EUR");
  // The quantity limits come from the fixture's BTCUSDT contract, 0.001 to 150. So 0.0009 is
  // refused as below the minimum instead of being cut down to zero and sent. NaN has a message of
  // its own, without the range.
  const std::pair<OrderRequest, const char*> cases[] = {
      {order(OrderType::Kind::LimitMaker, OrderSide::Buy, 1), "Invalid order type: LimitMaker"},
      // The order endpoint reads no trigger: the stop would fill at once.
      {order(OrderType::stop_market(Direction::Down, 30000), OrderSide::Sell, 1),
       "BitgetLinear takes no stop orders: Bitget takes trigger orders only through its plan-order endpoint"},
      {order(OrderType::stop_limit(Direction::Up, 30000), OrderSide::Buy, 1), "BitgetLinear takes no stop orders: "},
      {other_pair, R"(This currency pair is invalid: CurrencyPair { base: "BTC", quote: "EUR" })"},
      {order(OrderType::Kind::Market, OrderSide::Buy, 0.0009),
       "The quantity is invalid: 0.0009, quantity must be within: 0.001, and: 150.0"},
      {order(OrderType::Kind::Market, OrderSide::Buy, std::nan("")), "The quantity is invalid: NaN"},
      {bad_mmp, R"(Unable to parse mmp value: "yes", error: ParseBoolError)"},
      {bad_stop, R"(Unable to parse takeProfit value: "x")"},
  };
  for (const auto& [o, message] : cases) {
    Harness h;
    const std::string text = error_text(run(h.client.place_order(o)));
    // `rfind` with position 0 matches only at the start of the text, so the expected message may
    // be a prefix. The stop-limit case uses this to give just the opening words.
    EXPECT_EQ(text.rfind(message, 0), 0u) << text;
    EXPECT_EQ(h.sender->request_count(), 0u);
  }
  // One harness serves the remaining refusals, so the single count at the end of the test covers
  // them together.
  Harness h;
  CancelOrderRequest no_pair;
  // Only the order id is set. An id alone is not enough to cancel, as the request must also name
  // the symbol.
  no_pair.order_id = ExchangeOrderId("1");
  EXPECT_EQ(error_text(run(h.client.cancel_order(no_pair))), "Symbol is required!");
  // The limit is read as an unsigned number, so the minus sign is an invalid digit. A leading plus
  // is accepted, as the query test shows with +25.
  EXPECT_EQ(error_text(run(h.client.get_open_orders(std::nullopt, ParamMap{{"limit", "-1"}}))),
            R"(Unable to parse limit value: "-1", error: InvalidDigit)");
  // This id travels in the address, where & and = would split it into further parameters, so it is
  // refused. An id sent in a JSON body has no such problem: c/1 is accepted when cancelling.
  EXPECT_EQ(error_text(run(h.client.get_order_details(CurrencyPair("BTC", "USDT"), "a&b=c"))),
            R"(Invalid clientOid value: "a&b=c")");
  // Both arguments are missing here and the margin coin is the one reported, which fixes the order
  // of the two checks.
  EXPECT_EQ(error_text(run(h.client.get_account_balance(std::nullopt, std::nullopt))),
            "Account Balance for bitget requires marginCoin in extra params");
  EXPECT_EQ(error_text(run(h.client.get_account_balance(std::nullopt, ParamMap{{"marginCoin", "USDT"}}))),
            "Account Balance for bitget requires Trading Pair params");
  // Parameter names are matched with their case: margincoin does not count as marginCoin.
  EXPECT_EQ(error_text(run(h.client.get_account_balance(std::vector<std::string>{"BTC"}, ParamMap{{"margincoin", "USDT"}}))),
            "Account Balance for bitget requires marginCoin in extra params");
  // An empty list of coins is refused just like no list, so there is no request without a symbol.
  EXPECT_EQ(error_text(run(h.client.get_account_balance(std::vector<std::string>{}, ParamMap{{"marginCoin", "USDT"}}))),
            "Account Balance for bitget requires Trading Pair params");
  EXPECT_EQ(error_text(run(h.client.replace_order({}))), "BitgetLinear has yet to implement replace_order");
  EXPECT_EQ(error_text(run(h.client.place_batch_order({}))), "BitgetLinear has yet to implement place_batch_order");
  // DOGEUSDT is not among the fixture's two contracts. Symbol information is looked up in the
  // client's own table, so a miss is reported without asking the exchange.
  EXPECT_EQ(error_text(run(h.client.get_symbol_info(CurrencyPair("DOGE", "USDT"), std::nullopt))),
            "Unable to find symbol info for DOGEUSDT");
  // Built on the sender of `h`, so the final count also covers this second client. Its raw symbol
  // table is emptied because the hedge-mode query picks its default symbol from there.
  ClientParts bare = parts(h.sender);
  bare.symbol_info.clear();
  EXPECT_EQ(error_text(run(Client(std::move(bare)).get_current_hedge_mode(std::nullopt))),
            "Unable to tell the position mode: BitgetLinear knows no symbol to ask about");
  EXPECT_EQ(h.sender->request_count(), 0u);
}

// Checks only what is sent. The one scripted reply holds null data, which some operations cannot
// read, so their results are dropped on purpose.
TEST(BitgetClient, RequestsOfEveryQuery) {
  const CurrencyPair btc("BTC", "USDT");
  struct Case {
    std::function<void(Client&)> call;
    HTTPMethod method;
    const char* url;
    const char* body;  // null: none
  };
  CancelOrderRequest by_exchange_id;
  by_exchange_id.currency_pair = btc;
  by_exchange_id.order_id = ExchangeOrderId("42");
  // Copied from the other request so that the kind of id is the only difference; that alone
  // switches the body's key from orderId to clientOid.
  CancelOrderRequest by_client_id = by_exchange_id;
  by_client_id.order_id = ClientOrderId("c/1");
  CancelAllOrdersRequest all;
  all.currency_pair = btc;
  // An extra parameter the operation does not use; the expected body is without it.
  all.extra_params = ParamMap{{"x", "y"}};
  // Several inputs are read or accepted but do not show in the address: limit for open orders and
  // for the book, and other for positions. Naming a pair moves the positions query from
  // all-position to single-position. The account address spells the product type in capitals, the
  // other addresses in small letters. For the balance, the coins ETH and BTC give the symbol
  // BTCUSDT, so the second one is used, and the symbol keeps USDT although the margin coin is
  // USDC.
  const Case cases[] = {
      {[&](Client& c) { (void)run(c.cancel_order(by_exchange_id)); }, HTTPMethod::POST, "/api/v2/mix/order/cancel-order",
       R"({"orderId":"42","productType":"usdt-futures","symbol":"BTCUSDT"})"},
      {[&](Client& c) { (void)run(c.cancel_order(by_client_id)); }, HTTPMethod::POST, "/api/v2/mix/order/cancel-order",
       R"({"clientOid":"c/1","productType":"usdt-futures","symbol":"BTCUSDT"})"},
      {[&](Client& c) { (void)run(c.cancel_all_orders(all)); }, HTTPMethod::POST, "/api/v2/mix/order/cancel-all-orders",
       R"({"productType":"usdt-futures","symbol":"BTCUSDT"})"},
      {[&](Client& c) { (void)run(c.get_open_orders(std::nullopt, ParamMap{{"limit", "+25"}})); }, HTTPMethod::GET,
       "/api/v2/mix/order/orders-pending?productType=usdt-futures", nullptr},
      {[&](Client& c) { (void)run(c.get_open_orders(btc, std::nullopt)); }, HTTPMethod::GET,
       "/api/v2/mix/order/orders-pending?productType=usdt-futures&symbol=BTCUSDT", nullptr},
      {[&](Client& c) { (void)run(c.get_order_details(btc, "abc")); }, HTTPMethod::GET,
       "/api/v2/mix/order/detail?clientOid=abc&productType=usdt-futures&symbol=BTCUSDT", nullptr},
      {[&](Client& c) { (void)run(c.get_account_balance(std::vector<std::string>{"ETH", "BTC"}, ParamMap{{"marginCoin", "USDC"}})); },
       HTTPMethod::GET, "/api/v2/mix/account/account?marginCoin=USDC&productType=USDT-FUTURES&symbol=BTCUSDT", nullptr},
      {[&](Client& c) { (void)run(c.get_order_book_snapshot(btc, ParamMap{{"limit", "5"}})); }, HTTPMethod::GET,
       "/api/v2/mix/market/merge-depth?productType=usdt-futures&symbol=BTCUSDT", nullptr},
      {[&](Client& c) { (void)run(c.get_open_positions(std::nullopt, ParamMap{{"other", "1"}})); }, HTTPMethod::GET,
       "/api/v2/mix/position/all-position?marginCoin=USDT&productType=usdt-futures", nullptr},
      {[&](Client& c) { (void)run(c.get_open_positions(btc, ParamMap{{"marginCoin", "USDC"}})); }, HTTPMethod::GET,
       "/api/v2/mix/position/single-position?marginCoin=USDC&productType=usdt-futures&symbol=BTCUSDT", nullptr},
      {[&](Client& c) { (void)run(c.get_current_hedge_mode(ParamMap{{"symbol", "ETHUSDT"}})); }, HTTPMethod::GET,
       "/api/v2/mix/account/account?marginCoin=USDT&productType=USDT-FUTURES&symbol=ETHUSDT", nullptr},
      // Bitget requires the symbol: without one given, the first of the client's list.
      {[&](Client& c) { (void)run(c.get_current_hedge_mode(std::nullopt)); }, HTTPMethod::GET,
       "/api/v2/mix/account/account?marginCoin=USDT&productType=USDT-FUTURES&symbol=BTCUSDT", nullptr},
  };
  for (const auto& c : cases) {
    Harness h;
    // Reports success with nothing in it, so a single text can serve operations whose real answers
    // have different shapes.
    h.reply(R"({"code":"00000","msg":"success","requestTime":1,"data":null})");
    c.call(h.client);
    const auto req = h.only_request();
    EXPECT_EQ(req.method, c.method) << c.url;
    EXPECT_EQ(req.url, std::string(kBase) + c.url);
    // A query without a body must leave the pointer null; an empty string behind it would be a
    // different request and fail here.
    if (c.body == nullptr) {
      EXPECT_EQ(req.body, nullptr) << c.url;
    } else {
      ASSERT_NE(req.body, nullptr) << c.url;
      EXPECT_EQ(*req.body, c.body);
    }
  }
}

TEST(BitgetClient, CancelAllSucceedsWithAWarningPerFailedEntry) {
  // The capture has to exist before the call, since it can only hold what is logged during its
  // life.
  testing_support::LogCapture logs(lx_core::log::Level::Warn);
  Harness h;
  // The envelope reports success while one of the two orders failed. The call succeeds as a whole,
  // and the failed entry is visible only through the warning, which quotes its JSON.
  h.reply(R"({"code":"00000","msg":"success","requestTime":1,"data":{"successList":[{"orderId":"1","clientOid":"a"}],)"
          R"("failureList":[{"orderId":"2","clientOid":"b","errorMsg":"gone","errorCode":"40768"}]}})");
  CancelAllOrdersRequest all;
  all.currency_pair = CurrencyPair("BTC", "USDT");
  ASSERT_TRUE(run(h.client.cancel_all_orders(all)));
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, lx_core::log::Level::Warn);
  EXPECT_NE(records[0].message.find(R"("errorMsg":"gone")"), std::string::npos) << records[0].message;
  // Data of a wholly different shape does not turn the cancel into a failure: the code in the
  // envelope decides, and the lists serve only for the warnings.
  Harness any;
  any.reply(R"({"code":"00000","msg":"success","requestTime":1,"data":"whatever"})");
  EXPECT_TRUE(run(any.client.cancel_all_orders(all)));
}

// Covers three outcomes for the list: a faulty order is dropped and the rest kept, a faulty list
// fails the call, and an absent list counts as no orders.
TEST(BitgetClient, OpenOrdersConvertEachWithItsOwnRecord) {
  Harness h;
  h.reply(testing::load_fixture("orders_pending.json"));
  auto orders = run(h.client.get_open_orders(std::nullopt, std::nullopt));
  ASSERT_TRUE(orders) << orders.error().to_string();
  ASSERT_EQ(orders->size(), 2u);
  const auto& first = orders->at(0);
  EXPECT_EQ(first.exchange_order_id.str(), "1");
  EXPECT_EQ(first.client_order_id.str(), "c1");
  EXPECT_EQ(first.symbol, "BTCUSDT");
  EXPECT_EQ(first.price, 30000.0);
  EXPECT_EQ(first.quantity, 0.5);
  EXPECT_EQ(first.side, OrderSide::Buy);
  EXPECT_EQ(first.order_type, OrderType(OrderType::Kind::Limit));
  EXPECT_EQ(first.reduce_only, false);
  EXPECT_EQ(first.time_in_force, TimeInForce::GTC);
  // `orig` carries the exchange's own record. Checking it on both orders catches a conversion that
  // attaches the wrong entry.
  EXPECT_EQ(first.orig.order_id, "1");
  const auto& second = orders->at(1);
  EXPECT_EQ(second.symbol, "ETHUSDT");
  EXPECT_EQ(second.price, 0.0);  // null price
  EXPECT_EQ(second.quantity, 2.0);
  EXPECT_EQ(second.side, OrderSide::Sell);
  EXPECT_EQ(second.reduce_only, true);
  EXPECT_EQ(second.time_in_force, TimeInForce::IOC);
  EXPECT_EQ(second.client_order_id.str(), "c2");
  EXPECT_EQ(second.orig.order_id, "2");  // its own entry, not the whole list
  EXPECT_EQ(second.orig.margin_coin, "USDT");

  // An order that does not read or convert is skipped with a warning; the other is kept.
  const std::string pending = testing::load_fixture("orders_pending.json");
  // The edits break the order with id 1, so c2 must survive in each case. They cover unknown words
  // for side, type and reduce-only, a size sent as a bare number where text is expected, and a
  // repeated field. In the last one state and status are two names for the same field, so having
  // both counts as a duplicate.
  const std::pair<std::string, const char*> skipped[] = {
      {edit(pending, R"("side":"BUY")", R"("side":"long")"), R"(Unknown side: "long")"},
      {edit(pending, R"("orderType":"LIMIT")", R"("orderType":"stop")"), R"(Unknown type: "stop")"},
      {edit(pending, R"("reduceOnly":"NO")", R"("reduceOnly":"maybe")"), R"(Unknown reduce_only value: "maybe")"},
      {edit(pending, R"("size":"0.5")", R"("size":0.5)"), "skipped 1 of 2 records"},
      {edit(pending, R"("status":"live","side":"BUY")", R"("status":"live","state":"live","side":"BUY")"),
       "duplicate field `status`"},
  };
  for (const auto& [body, message] : skipped) {
    // Made anew for each body, so exactly one warning belongs to the case at hand.
    testing_support::LogCapture logs(lx_core::log::Level::Warn);
    Harness f;
    f.reply(body);
    auto kept = run(f.client.get_open_orders(std::nullopt, std::nullopt));
    ASSERT_TRUE(kept) << message << ": " << kept.error().to_string();
    ASSERT_EQ(kept->size(), 1u) << message;
    EXPECT_EQ(kept->at(0).client_order_id.str(), "c2");
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u) << message;
    EXPECT_NE(records[0].message.find(message), std::string::npos) << records[0].message;
    EXPECT_NE(records[0].message.find(R"("1")"), std::string::npos) << records[0].message;  // names the order
  }
  // Data that is null, or a list member that is an object, has the wrong shape and fails the call
  // instead of passing for an account without orders.
  for (const char* data : {"null", R"({"entrustedList":{}})"}) {
    Harness f;
    f.reply(std::string(R"({"code":"00000","msg":"","requestTime":1,"data":)") + data + "}");
    const std::string text = error_text(run(f.client.get_open_orders(std::nullopt, std::nullopt)));
    EXPECT_NE(text.find("Unable to parse order: "), std::string::npos) << text;
  }
  // In contrast to the previous loop, a null or missing entrustedList, and even data given as an
  // empty array, mean that there are no open orders.
  for (const char* data : {R"({"entrustedList":null})", "{}", "[]"}) {
    Harness e;
    e.reply(std::string(R"({"code":"00000","msg":"","requestTime":1,"data":)") + data + "}");
    auto none = run(e.client.get_open_orders(std::nullopt, std::nullopt));
    ASSERT_TRUE(none) << data << ": " << none.error().to_string();
    EXPECT_TRUE(none->empty());
  }
}

TEST(BitgetClient, OrderDetailsConvert) {
  Harness d;
  d.reply(testing::load_fixture("order_detail.json"));
  auto detail = run(d.client.get_order_details(CurrencyPair("BTC", "USDT"), "abc"));
  ASSERT_TRUE(detail) << detail.error().to_string();
  EXPECT_EQ(detail->symbol, CurrencyPair("BTC", "USDT"));
  // The fixture's state is cancelled with 0.4 of 1 filled. The filled volume is what separates
  // this status from plain Cancelled, which the edited reply with volume 0 gives below.
  EXPECT_EQ(detail->status, OrderStatus::PartiallyFilledCancelled);
  EXPECT_EQ(detail->price, 101.0);  // the average price once partly filled
  EXPECT_EQ(detail->size, 1.0);
  // Size 1 less the filled 0.4. The value comes from floating-point arithmetic, so it is compared
  // with a small tolerance and not exactly.
  EXPECT_DOUBLE_EQ(detail->remain_size, 0.6);
  EXPECT_TRUE(detail->is_reduce_only);  // Bitget sends "YES" as well as "yes"
  EXPECT_FALSE(detail->is_hedge_mode);
  EXPECT_EQ(detail->order_time.time_since_epoch().count(), 1695823012595);
  EXPECT_EQ(detail->updated_time.time_since_epoch().count(), 1695823012700);

  const std::string base = testing::load_fixture("order_detail.json");
  // The harness lives only inside the lambda; the result is returned by value, so nothing refers
  // to it afterwards. The pair and the id asked for stay the same whatever the edited body says.
  const auto detail_of = [](const std::string& body) {
    Harness x;
    x.reply(body);
    return run(x.client.get_order_details(CurrencyPair("BTC", "USDT"), "abc"));
  };
  // Only the filled volume changes; the average price of 101 stays in the reply. The price of 100
  // expected below therefore shows that the average is ignored when nothing was filled.
  const std::string unfilled = edit(base, R"("baseVolume":"0.4")", R"("baseVolume":"0")");
  auto created = detail_of(edit(unfilled, R"("state":"cancelled")", R"("state":"live")"));
  EXPECT_EQ(created->price, 100.0);
  auto no_fill = detail_of(unfilled);
  EXPECT_EQ(no_fill->status, OrderStatus::Cancelled);
  EXPECT_EQ(no_fill->price, 100.0);  // an average with nothing filled is no price
  // The reverse case: 0.4 is filled but the average is blank or zero, so the order's own price of
  // 100 stands in for it and a price of 0 is not reported.
  for (const char* blank : {R"("priceAvg":"")", R"("priceAvg":"0")"})
    EXPECT_EQ(detail_of(edit(base, R"("priceAvg":"101")", blank))->price, 100.0) << blank;
  // A blank position mode is taken as hedge mode, while one_way_mode in the unedited fixture gives
  // false.
  auto hedge = detail_of(edit(base, R"("posMode":"one_way_mode")", R"("posMode":"")"));
  EXPECT_TRUE(hedge->is_hedge_mode);
  for (const auto& [text, reduce] : {std::pair{"yes", true}, std::pair{"Yes", true}, std::pair{"NO", false},
                                     std::pair{"no", false}}) {
    auto d2 = detail_of(edit(base, R"("reduceOnly":"YES")", std::string(R"("reduceOnly":")") + text + "\""));
    ASSERT_TRUE(d2) << text;
    EXPECT_EQ(d2->is_reduce_only, reduce) << text;
  }
  // The pair comes from the reply and not from the question, which was for BTC and USDT. A symbol
  // that does not end in USDT is not split: its whole text becomes the base and USDT the quote.
  auto other = detail_of(edit(base, R"("symbol":"BTCUSDT")", R"("symbol":"ETHUSDC")"));
  EXPECT_EQ(other->symbol, CurrencyPair("ETHUSDC", "USDT"));
  // This is the largest signed 64-bit number, so it still reads as an integer. It is refused by
  // the range check on the time, which names the field and the value.
  EXPECT_NE(error_text(detail_of(edit(base, R"("cTime":"1695823012595")", R"("cTime":"9223372036854775807")")))
                .find("Unable to parse order details from Bitget: cTime out of range: 9223372036854775807"),
            std::string::npos);
  EXPECT_EQ(error_text(detail_of(edit(base, R"("side":"sell")", R"("side":"short")"))), R"(Unknown side: "short")");
}

// Seeded: the members of the order query's answer that may hold no value
// made "", "0" or left out, with or without a fill: the answer reads, and
// its price is the fills' average once something filled, else the order's
// own.
TEST(BitgetClient, OrderDetailsWithoutValuesStillRead) {
  // Parsed once and copied per round, so the edits of one round do not carry over into the next.
  const boost::json::value base = boost::json::parse(testing::load_fixture("order_detail.json"));
  for (const auto& round : lx_exchanges::test::no_value_rounds({"priceAvg"},
                                                              "baseVolume", 88, {}, 100)) {
    boost::json::value reply = base;
    // A reference into `reply`, so the edits below change the very document that is serialized as
    // the answer.
    auto& data = reply.at("data").as_object();
    for (const auto& [key, raw] : round.edits) {
      // An edit with a value holds JSON text to put in the member's place; one without a value
      // removes the member.
      if (raw)
        data[key] = boost::json::parse(*raw);
      else
        data.erase(key);
    }
    Harness h;
    h.reply(boost::json::serialize(reply));
    auto u = run(h.client.get_order_details(CurrencyPair("BTC", "USDT"), "abc"));
    ASSERT_TRUE(u) << boost::json::serialize(data) << ": " << u.error().to_string();
    // The condition covers both parts before the `?`: 101, the average, is expected only if
    // something filled and the round left priceAvg alone. Otherwise the order's own price of 100
    // is.
    EXPECT_EQ(u->price, !round.nothing_filled && round.kept("priceAvg") ? 101.0 : 100.0) << boost::json::serialize(data);
  }
}

TEST(BitgetClient, BalanceBookAndPositionsConvert) {
  Harness b;
  b.reply(testing::load_fixture("account.json"));
  auto balances = run(b.client.get_account_balance(std::vector<std::string>{"BTC"}, ParamMap{{"marginCoin", "USDC"}}));
  ASSERT_TRUE(balances) << balances.error().to_string();
  ASSERT_EQ(balances->size(), 1u);
  const auto& balance = balances->at(0);
  // The call asked for USDC and the fixture answers for USDT: the coin in the result is the one
  // the reply names.
  EXPECT_EQ(balance.coin, "USDT");
  EXPECT_EQ(balance.equity, 1000.5);
  EXPECT_EQ(balance.unrealised_pnl, -20.0);
  // Derived, not sent: equity less the unrealised result, 1000.5 - (-20) = 1020.5.
  EXPECT_EQ(balance.wallet_balance, 1020.5);
  EXPECT_EQ(balance.margin_balance, 1000.5);
  EXPECT_EQ(balance.initial_margin, std::nullopt);  // not in the answer
  EXPECT_EQ(balance.maintenance_margin, std::nullopt);
  EXPECT_EQ(balance.available_balance, 800.0);
  const std::string account = testing::load_fixture("account.json");
  Harness blank;
  // A blank equity counts as 0, so the same subtraction gives 0 - (-20) = 20 and the balance still
  // reads.
  blank.reply(edit(account, R"("usdtEquity":"1000.5")", R"("usdtEquity":"")"));
  EXPECT_EQ(run(blank.client.get_account_balance(std::vector<std::string>{"BTC"}, ParamMap{{"marginCoin", "USDT"}}))
                ->at(0)
                .wallet_balance,
            20.0);
  Harness lever;
  // Blank text is tolerated in the equity, but a number sent as text is not: the leverage must be
  // a bare number or the whole balance fails.
  lever.reply(edit(account, R"("crossedMarginLeverage":20)", R"("crossedMarginLeverage":"20")"));
  EXPECT_NE(error_text(run(lever.client.get_account_balance(std::vector<std::string>{"BTC"}, ParamMap{{"marginCoin", "USDT"}})))
                .find("Message: Unable to parse balance: "),
            std::string::npos);
  // The USDT-futures client reports the account of its own margin coin only.
  for (const auto& [coin, kept] : {std::pair{"usdt", true}, std::pair{"BTC", false}, std::pair{"USDC", false}}) {
    Harness m;
    m.reply(edit(account, R"("marginCoin":"USDT")", std::string(R"("marginCoin":")") + coin + "\""));
    auto got = run(m.client.get_account_balance(std::vector<std::string>{"BTC"}, ParamMap{{"marginCoin", coin}}));
    ASSERT_TRUE(got) << coin << ": " << got.error().to_string();
    ASSERT_EQ(got->size(), kept ? 1u : 0u) << coin;
    if (kept) {
      EXPECT_EQ(got->at(0).coin, "USDT");
    }
  }
  Harness mode;
  mode.reply(account);
  EXPECT_EQ(run(mode.client.get_current_hedge_mode(std::nullopt)).value(), true);
  Harness one_way;
  one_way.reply(edit(account, R"("posMode":"hedge_mode")", R"("posMode":"one_way_mode")"));
  EXPECT_EQ(run(one_way.client.get_current_hedge_mode(std::nullopt)).value(), false);

  Harness k;
  k.reply(testing::load_fixture("merge_depth.json"));
  auto book = run(k.client.get_order_book_snapshot(CurrencyPair("BTC", "USDT"), std::nullopt));
  ASSERT_TRUE(book) << book.error().to_string();
  ASSERT_EQ(book->asks.size(), 1u);
  ASSERT_EQ(book->bids.size(), 2u);
  EXPECT_EQ(book->asks[0].price, 101.5);
  EXPECT_EQ(book->asks[0].quantity, 2.0);
  EXPECT_EQ(book->bids[1].price, 100.0);
  EXPECT_EQ(book->bids[0].price_action, LevelAction::Add);
  EXPECT_EQ(book->last_update_time.time_since_epoch().count(), 1695870968804);
  EXPECT_FALSE(book->last_update_id);
  EXPECT_EQ(book->symbol, CurrencyPair("BTC", "USDT"));
  const std::string depth = testing::load_fixture("merge_depth.json");
  // A book is taken whole or not at all, unlike the lists of orders and positions. Prices sent as
  // text, a level of three numbers, a bare number for the time and a missing member each fail the
  // snapshot.
  for (const auto& [from, to] : std::initializer_list<std::pair<const char*, const char*>>{
           {"[[101.5,2]]", R"([["101.5","2"]])"},
           {"[[101.5,2]]", "[[101.5,2,1]]"},
           {R"("ts":"1695870968804")", R"("ts":1695870968804)"},
           {R"(,"isMaxPrecision":"NO")", ""}}) {
    Harness bad;
    bad.reply(edit(depth, from, to));
    EXPECT_NE(error_text(run(bad.client.get_order_book_snapshot(CurrencyPair("BTC", "USDT"), std::nullopt)))
                  .find("Message: Unable to parse fee rate from Bitget: "),
              std::string::npos)
        << to;
  }

  Harness p;
  p.reply(testing::load_fixture("positions.json"));
  auto positions = run(p.client.get_open_positions(std::nullopt, std::nullopt));
  ASSERT_TRUE(positions) << positions.error().to_string();
  ASSERT_EQ(positions->size(), 2u);
  const auto& btc = positions->at(0);
  EXPECT_EQ(btc.symbol, CurrencyPair("BTC", "USDT"));
  EXPECT_EQ(btc.quantity, 2.0);
  EXPECT_EQ(btc.value, 200.0);
  EXPECT_EQ(btc.initial_margin, 20.0);
  EXPECT_EQ(btc.cumulative_realized_pnl, 1.5);
  EXPECT_EQ(btc.position_side, PositionSide::OneWayLong);
  EXPECT_EQ(btc.margin, PositionMargin::Isolated);
  // Does not end in USDT, so the text stays whole as the base. The skip cases below compare `kept`
  // with this base.
  EXPECT_EQ(positions->at(1).symbol, CurrencyPair("ETHPERP", "USDT"));
  EXPECT_EQ(positions->at(1).position_side, PositionSide::HedgeShort);
  // A position that does not read or convert is skipped with a warning naming it; the others are kept.
  const std::string list = testing::load_fixture("positions.json");
  struct Bad {
    std::string body;
    const char* kept;     // the symbol of the position still returned
    const char* message;  // in the warning
  };
  // A bad holdSide is reported through the position mode, because the two together determine the
  // side: both is no valid side under one_way_mode. The margin mode must be spelled crossed; this
  // edit hits the second position, so BTC is the one kept there.
  const Bad bad_positions[] = {
      {edit(list, R"("holdSide":"long")", R"("holdSide":"both")"), "ETHPERP", "invalid position index: one_way_mode"},
      {edit(list, R"("posMode":"one_way_mode")", R"("posMode":"single_mode")"), "ETHPERP",
       "invalid position index: single_mode"},
      {edit(list, R"("marginMode":"crossed")", R"("marginMode":"cross")"), "BTC", "invalid trade mode: cross"},
      {edit(list, R"("total":"2")", R"("total":2)"), "ETHPERP", "skipped 1 of 2 records"},
  };
  for (const auto& c : bad_positions) {
    testing_support::LogCapture logs(lx_core::log::Level::Warn);
    Harness bad;
    bad.reply(c.body);
    auto kept = run(bad.client.get_open_positions(std::nullopt, std::nullopt));
    ASSERT_TRUE(kept) << c.message << ": " << kept.error().to_string();
    ASSERT_EQ(kept->size(), 1u) << c.message;
    EXPECT_EQ(kept->at(0).symbol.base, c.kept);
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u) << c.message;
    EXPECT_NE(records[0].message.find(c.message), std::string::npos) << records[0].message;
  }
  Harness unreadable;
  // An object in place of the list fails the call, since there are no single records to skip.
  unreadable.reply(R"({"code":"00000","msg":"success","requestTime":1,"data":{}})");
  EXPECT_EQ(error_text(run(unreadable.client.get_open_positions(std::nullopt, std::nullopt)))
                .rfind("Type: ParsingError Message: Unable to parse positions: ", 0),
            0u);
  Harness closed;
  // A holdSide of None is a valid answer: the position stays in the list, marked as closed, and is
  // not skipped.
  closed.reply(edit(list, R"("holdSide":"long")", R"("holdSide":"None")"));
  EXPECT_EQ(run(closed.client.get_open_positions(std::nullopt, std::nullopt))->at(0).position_side,
            PositionSide::Closed);
}

TEST(BitgetClient, UnifiedOperationsWrapTheNativeOnes) {
  // Only the sender of this harness is used. The unified client wraps a separate `Client` built on
  // it, and the queued replies are taken in order: the first create succeeds, the second is
  // refused.
  auto h = std::make_shared<Harness>();
  h->reply(kCreated);
  h->reply(R"({"code":"40762","msg":"balance too low","requestTime":1,"data":null})");
  auto unified = lx_core::domain::exchanges::make_unified_client<Client>(Client(parts(h->sender)));
  auto created = run(unified->unified_create_order(order(OrderType::Kind::Market, OrderSide::Buy, 1)));
  ASSERT_TRUE(created);
  EXPECT_EQ(created->exchange, Exchange::BitgetLinear);
  EXPECT_EQ(created->exchange_order_id.str(), "1234");
  EXPECT_EQ(created->client_order_id.str(), "abc");
  // Compared as JSON values, so the order of the keys does not matter. Only the data member is
  // kept, without the envelope around it.
  EXPECT_EQ(created->orig, boost::json::parse(R"({"clientOid":"abc","orderId":"1234"})"));
  auto refused = run(unified->unified_create_order(order(OrderType::Kind::Market, OrderSide::Buy, 1)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string().rfind("An error occurred while calling the exchange's rest API: ", 0), 0u);
  auto replaced = run(unified->unified_replace_order({}));
  ASSERT_FALSE(replaced);
  EXPECT_NE(replaced.error().to_string().find("BitgetLinear has yet to implement replace_order"), std::string::npos);
  // Two creates and nothing more: the refused one was not sent again, and the replace stopped
  // before sending.
  EXPECT_EQ(h->sender->request_count(), 2u);
  EXPECT_EQ(unified->client_id(), "bitget-linear");
  EXPECT_EQ(run(unified->base_url()), "api.bitget.com");
}

}  // namespace
}  // namespace lx_exchanges::bitget::linear::rest::client
