// The options client against scripted replies with a fixed clock: exact
// requests (method, path, query with "timestamp" in its place and "signature"
// last, no body), the option symbol, the checks that refuse before sending,
// the replies read into unified records and the operations the market does
// not offer.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lx_core/domain/exchanges/rest_caller.hpp"
#include "lx_exchanges/binance/fixtures.hpp"
#include "lx_exchanges/binance/option/rest/client.hpp"
#include "lx_exchanges/common/option_symbol.hpp"
#include "testing/log_capture.hpp"
#include "testing/scripted_sender.hpp"

namespace lx_exchanges::binance::option::rest::client {
namespace {

using lx_core::client::rest::ExchangeClientOptions;
using lx_core::client::rest::HTTPMethod;
using lx_core::client::rest::HttpRequest;
using lx_core::domain::exchanges::ReplaceOrderRequest;
using lx_core::domain::exchanges::UnifiedRestAdapter;
using lx_core::domain::exchanges::entities::ClientOrderId;
using lx_core::domain::exchanges::entities::ExchangeOrderId;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::ParamMap;
using lx_core::domain::exchanges::entities::PositionMargin;
using lx_core::domain::exchanges::entities::PositionSide;
using lx_core::domain::exchanges::entities::TimeInForce;
using binance::testing::load_fixture;
using test::edit;
using test::error_text;
using test::run;
using testing_support::ScriptedReply;
using testing_support::ScriptedSender;
using K = OrderType::Kind;

// Earlier than the fixture's expiry, and shared by the client and url(), so both sign the same
// timestamp.
constexpr std::uint64_t kNow = 1719460000000;
std::uint64_t fixed_clock() { return kNow; }
constexpr const char* kHost = "eapi.binance.com";
// 2024-06-28T08:00:00Z, the fixture's expiry.
const std::string kJun28 = "1719561600000";

// Builds the client's inputs from one exchange-info text. Tests pass an edited text to take a
// filter away and leave the other settings alone.
ClientParts parts(std::shared_ptr<ScriptedSender> sender,
                  const std::string& info_text = load_fixture("eapi_exchange_info.json")) {
  auto info = models::SymbolInfoResult::parse(info_text).value();
  ExchangeClientOptions options;
  options.retry_pause = std::chrono::milliseconds(1);
  // A single attempt keeps one operation to one request, which the request counts below rely on.
  options.max_attempts = 1;
  Transport transport(lx_core::domain::exchanges::common::ExchangeErrorHandler<ErrorHandlerBinanceOption>(
                          "test", false, Exchange::BinanceOption),
                      HeadersBuilderBinance(API::Option, "test-key-0001", "test-secret", 5000), std::move(sender),
                      options);
  // A fixture whose symbols do not convert leaves the unified map empty.
  auto unified = models::into_unified(info).value_or(SymbolInfoMap{});
  SymbolMap symbols;
  // If a symbol were listed twice, the later entry would replace the earlier one.
  for (auto& s : info.option_symbols) symbols.insert_or_assign(s.symbol, s);
  return ClientParts{std::move(transport), kHost, "binance-option", common::HmacSha256Key("test-secret"),
                     std::move(symbols), std::move(unified)};
}

// One client with its own sender. The tests make a new one per case, so requests().at(0) is the
// request of that case and no reply is left over from another.
struct Harness {
  std::shared_ptr<ScriptedSender> sender = std::make_shared<ScriptedSender>();
  // Must follow sender, since parts(sender) runs while the members are initialised in declaration
  // order.
  Client client{parts(sender), &fixed_clock};

  void reply(const std::string& body, std::uint16_t status = 200) {
    sender->push(ScriptedReply::respond(status, body));
  }
  std::vector<HttpRequest> requests() const { return sender->requests(); }
};

// The signed address of `query` (sorted, timestamp in its place) on the host.
std::string url(const std::string& path, Query query) {
  return common::build_uri(kHost, path, std::move(query), common::HmacSha256Key("test-secret"), common::kSigned,
                           &fixed_clock)
      .value();
}

// The parameters travel in the address, for POST and DELETE too, so the body is expected to be
// absent. Comparing the whole address covers the parameter order, the timestamp and the signature
// at once.
void expect_request(const HttpRequest& r, HTTPMethod method, const std::string& expected) {
  EXPECT_EQ(r.method, method);
  EXPECT_EQ(r.url, expected);
  EXPECT_EQ(r.body, nullptr);
}

// The three extra parameters that, with the base coin, name an option contract; the defaults give
// BTC-240628-60000-C, which the fixture lists.
ParamMap option(const std::string& type = "call", const std::string& strike = "60000") {
  return ParamMap{{"option_delivery_date", kJun28}, {"option_price", strike}, {"option_type", type}};
}

// A buy on BTC/USDT. The remaining fields keep their defaults until a test changes them on the
// returned copy.
OrderRequest order(OrderType type, double qty, double price, ExtraParams extra = option()) {
  OrderRequest o;
  o.currency_pair = CurrencyPair("BTC", "USDT");
  o.order_type = type;
  o.side = OrderSide::Buy;
  o.quantity = qty;
  o.price = price;
  o.extra_params = std::move(extra);
  return o;
}

// The symbol is put together from text alone and is not looked up here: a part that is not given
// stays empty but keeps its dash, so no parameters at all yield "BTC---".
TEST(BinanceOptionSymbol, BaseDateStrikeAndType) {
  struct Case {
    ExtraParams extra;
    const char* symbol;  // nullptr: refused with `error`
    const char* error;
  };
  // The second date, 1719619199999, is 23:59:59.999 UTC on the day of the fixture's expiry, the
  // last millisecond that still gives 240628. The strike is copied as written, so "60000.0" does
  // not become "60000".
  const Case cases[] = {
      // Any moment of the UTC day gives its date; the quote of the pair plays no part.
      {option("call"), "BTC-240628-60000-C", nullptr},
      {ParamMap{{"option_delivery_date", "1719619199999"}, {"option_type", "P"}}, "BTC-240628--P", nullptr},
      {option("C"), "BTC-240628-60000-C", nullptr},
      {option("CALL"), "BTC-240628-60000-C", nullptr},
      {option("put"), "BTC-240628-60000-P", nullptr},
      {option("p"), "BTC-240628-60000-P", nullptr},
      {option("Put", "60000.0"), "BTC-240628-60000.0-P", nullptr},
      {std::nullopt, "BTC---", nullptr},
      {ParamMap{{"option_price", "70000"}}, "BTC--70000-", nullptr},
      // Anything else is refused, never taken for a put.
      {option("callable"), nullptr, R"(Invalid option_type value: "callable", only c, call, p or put are valid!)"},
      {option(""), nullptr, R"(Invalid option_type value: "", only c, call, p or put are valid!)"},
  };
  for (const auto& c : cases) {
    // The pair is quoted in USDC while the other tests use USDT, and the symbols come out the
    // same.
    auto s = common::option_symbol(CurrencyPair("BTC", "USDC"), c.extra, Exchange::BinanceOption);
    if (c.symbol != nullptr) {
      ASSERT_TRUE(s) << s.error().to_string();
      EXPECT_EQ(s->symbol, c.symbol);
    } else {
      EXPECT_EQ(error_text(s), c.error);
    }
  }
  // A delivery date that does not read fails with the date reader's error.
  EXPECT_FALSE(common::option_symbol(CurrencyPair("BTC", "USDT"), ParamMap{{"option_delivery_date", "28JUN24"}},
                                     Exchange::BinanceOption));
}

// Each case pairs an order with the exact query it must produce, so a parameter that is missing,
// extra or formatted differently changes the address and fails.
TEST(BinanceOptionClient, PlacementQueries) {
  struct Case {
    OrderRequest request;
    Query sent;
  };
  // post_only takes precedence over the time in force: the IOC set here is not sent, and
  // "PostOnly" goes out instead.
  auto post_only = order(OrderType(K::Limit), 2, 600);
  post_only.post_only = true;
  post_only.time_in_force = TimeInForce::IOC;
  // A market order sends neither price nor time in force, even though both a price and post_only
  // are set on it.
  auto market = order(OrderType(K::Market), 0.5, 600);
  market.post_only = true;
  auto reduce = order(OrderType(K::Limit), 1, 600.5);
  reduce.reduce_only = true;
  // In hedge mode the reduce-only flag is left out of the query; without it the same order sends
  // "reduceOnly".
  auto hedged = reduce;
  hedged.hedge_mode = true;
  // Extra parameters pass through a filter: "isMmp" and "newOrderRespType" are sent, while
  // "stopPrice" is dropped, and so are the option_ keys, which serve to build the symbol. The
  // quantity of 100 equals the lot maximum, so that bound is inclusive.
  auto extras = order(OrderType(K::Limit), 100, 5, option());
  extras.extra_params->insert({{"isMmp", "true"}, {"newOrderRespType", "RESULT"}, {"stopPrice", "1"}});
  extras.client_order_id = ClientOrderId("my-order-1");
  // The quantity of 2.9 is cut to 2, not rounded up to 3.
  auto eth = order(OrderType(K::Limit), 2.9, 12.5, option("c", "3500"));
  eth.currency_pair = CurrencyPair("ETH", "USDT");
  // The side and symbol shared by the BTC cases; with() adds what is particular to one case.
  const Query btc_c{{"side", "BUY"}, {"symbol", "BTC-240628-60000-C"}};
  const auto with = [&btc_c](Query extra) {
    Query q = btc_c;
    q.insert(extra.begin(), extra.end());
    return q;
  };
  const Case cases[] = {
      {post_only, with({{"price", "600"}, {"quantity", "2"}, {"timeInForce", "PostOnly"}, {"type", "LIMIT"}})},
      {market, with({{"quantity", "0.5"}, {"type", "MARKET"}})},
      {reduce, with({{"price", "600.5"}, {"quantity", "1"}, {"reduceOnly", "true"}, {"timeInForce", "GTC"},
                     {"type", "LIMIT"}})},
      {hedged, with({{"price", "600.5"}, {"quantity", "1"}, {"timeInForce", "GTC"}, {"type", "LIMIT"}})},
      {extras, with({{"clientOrderId", "my-order-1"}, {"isMmp", "true"}, {"newOrderRespType", "RESULT"},
                     {"price", "5"}, {"quantity", "100"}, {"timeInForce", "GTC"}, {"type", "LIMIT"}})},
      // A whole-number lot minimum keeps no decimals.
      {eth, {{"price", "12.5"}, {"quantity", "2"}, {"side", "BUY"}, {"symbol", "ETH-240628-3500-C"},
             {"timeInForce", "GTC"}, {"type", "LIMIT"}}},
  };
  // The same creation reply answers every case, because only the request is under test here.
  for (const auto& c : cases) {
    Harness h;
    h.reply(load_fixture("eapi_order_created.json"));
    auto placed = run(h.client.place_order(c.request));
    ASSERT_TRUE(placed) << placed.error().to_string();
    ASSERT_EQ(h.requests().size(), 1u);
    expect_request(h.requests()[0], HTTPMethod::POST, url("/eapi/v1/order", c.sent));
  }
}

// 1.239 goes out as 1.23: the quantity is cut to the two decimals of the 0.01 lot minimum, never
// raised above what was asked.
TEST(BinanceOptionClient, PlacementCutsTheLotAndReadsTheReply) {
  Harness h;
  // Created before the call, since the raw reply is logged while the operation runs.
  testing_support::LogCapture logs(lx_core::log::Level::Debug);
  h.reply(load_fixture("eapi_order_created.json"));
  auto placed = run(h.client.place_order(order(OrderType(K::Limit), 1.239, 600)));
  ASSERT_TRUE(placed) << placed.error().to_string();
  // The signature computed independently (Python hmac, sha256, key "test-secret").
  EXPECT_EQ(h.requests().at(0).url,
            "https://eapi.binance.com/eapi/v1/order?price=600&quantity=1.23&side=BUY&symbol=BTC-240628-60000-C"
            "&timeInForce=GTC&timestamp=1719460000000&type=LIMIT"
            "&signature=d3cd35ae833fc6414e1dfe00fb364b1c38f0bcb065b3987ef0608ddb87041b1e");
  EXPECT_EQ(h.requests().at(0).body, nullptr);

  EXPECT_EQ(placed->exchange_order_id.str(), "4611875134427365377");
  EXPECT_EQ(placed->client_order_id.str(), "my-order-1");
  EXPECT_EQ(placed->symbol, "BTC-240628-60000-C");
  EXPECT_EQ(placed->exchange, Exchange::BinanceOption);
  // The order is moved from here on, so the checks on its own fields come first.
  auto response = lx_core::domain::exchanges::to_order_response(std::move(placed).value());
  ASSERT_TRUE(response);
  // The raw record is kept under snake_case names, and amounts remain text. "source" is absent
  // because the creation reply has no such field; the cancel reply has it, which is why that test
  // counts 22 fields and not 21.
  const auto& orig = response->orig.as_object();
  EXPECT_EQ(orig.size(), 21u);
  EXPECT_EQ(orig.begin()->key(), "avg_price");
  EXPECT_EQ((orig.end() - 1)->key(), "update_time");
  EXPECT_EQ(orig.at("price").as_string(), "600");
  EXPECT_EQ(orig.at("quantity").as_string(), "1.23");
  EXPECT_FALSE(orig.contains("source"));
  bool raw_logged = false;
  // A match must have the client's target, the Debug level and this prefix: rfind from position 0
  // succeeds only at the start of the message.
  for (const auto& r : logs.records())
    raw_logged |= r.target == kLogTarget && r.level == lx_core::log::Level::Debug &&
                  r.message.rfind("Raw response from [place_order]: ", 0) == 0;
  EXPECT_TRUE(raw_logged);
}

// Each of these orders must be turned down before anything reaches the sender. No reply is
// scripted, so the refusal has to come from the client's own checks.
TEST(BinanceOptionClient, PlacementRefusalsSendNothing) {
  // Placed in a query unescaped, this id would add a second quantity parameter to the order, so
  // the '&' is refused.
  auto unsafe_id = order(OrderType(K::Limit), 1, 600);
  unsafe_id.client_order_id = ClientOrderId("a&quantity=100");
  // Takes the lot filter out of the fixture and leaves the price-percentage filter behind it. The
  // searched text spans a line break, so it must match the fixture's layout exactly, indentation
  // included.
  auto no_lot_text = edit(load_fixture("eapi_exchange_info.json"),
                          R"({"filterType": "LOT_SIZE", "minQty": "0.01", "maxQty": "100", "stepSize": "0.01"},
        {"filterType": "PERCENT_PRICE")",
                          R"({"filterType": "PERCENT_PRICE")");
  // By default a case compares the whole message and uses the unedited fixture; the trailing
  // members are given only where a case differs.
  struct Case {
    OrderRequest request;
    const char* message;  // the whole text, or (with `contains`) a part of it
    bool contains = false;
    std::string info = load_fixture("eapi_exchange_info.json");
  };
  // The first two orders name symbols that are not listed: "BTC---" and a strike of 70000. The
  // quantities 100.001 and 0.009 lie just outside the range of 0.01 to 100. NaN is refused as
  // well, although comparing it with either bound is false. The last two cases show that a symbol
  // without its lot or price filter cannot be traded.
  const Case cases[] = {
      {order(OrderType(K::Limit), 1, 600, std::nullopt),
       R"(This currency pair is invalid: CurrencyPair { base: "BTC", quote: "USDT" })"},
      {order(OrderType(K::Limit), 1, 600, option("call", "70000")),
       R"(This currency pair is invalid: CurrencyPair { base: "BTC", quote: "USDT" })"},
      {order(OrderType(K::Limit), 100.001, 600), "The quantity is invalid: 100.001, quantity must be within: 0.01 and: 100.0"},
      {order(OrderType(K::Limit), 0.009, 600), "The quantity is invalid: 0.009, quantity must be within: 0.01 and: 100.0"},
      {order(OrderType(K::Limit), std::nan(""), 600), "The quantity is invalid: NaN, quantity must be within: 0.01 and: 100.0"},
      {order(OrderType(K::Limit), 1, 600, option("x")), R"(Invalid option_type value: "x", only c, call, p or put are valid!)"},
      {order(OrderType(K::Limit), 1, 600, ParamMap{{"option_delivery_date", "soon"}}), "", true},
      // An unlisted strike never reaches the query.
      {order(OrderType(K::Limit), 1, 600, option("call", "6&type=MARKET")), "This currency pair is invalid: ", true},
      {unsafe_id, "it contains '&'", true},
      {order(OrderType(K::Limit), 1, 600), "no min_qty", false, no_lot_text},
      {order(OrderType(K::Limit), 1, 600), "no min_price", false,
       edit(load_fixture("eapi_exchange_info.json"),
            R"({"filterType": "PRICE_FILTER", "minPrice": "5", "maxPrice": "99999", "tickSize": "5"},)", "")},
  };
  for (const auto& c : cases) {
    auto sender = std::make_shared<ScriptedSender>();
    // Built per case because the symbol data is part of the client; a shared Harness would use the
    // default fixture.
    Client client(parts(sender, c.info), &fixed_clock);
    const std::string text = error_text(run(client.place_order(c.request)));
    if (c.contains)
      EXPECT_NE(text.find(c.message), std::string::npos) << text;
    else
      EXPECT_EQ(text, c.message);
    // An error alone would not be enough, since it could also arise after sending.
    EXPECT_EQ(sender->request_count(), 0u) << c.message;
  }
}

TEST(BinanceOptionClient, ReplyFailures) {
  struct Case {
    std::uint16_t status;
    std::string body;
    const char* message;
  };
  // These replies carry status 200, so success cannot be judged by the status alone. One error
  // code yields the exchange's message by itself, another has the code appended. A record short of
  // one field and a body of the wrong shape both fail as parse errors.
  const Case cases[] = {
      // An error body is an error whatever the status.
      {200, R"({"code":-1111,"msg":"Precision is over the maximum."})", "Precision is over the maximum."},
      {200, R"({"code":-1015,"msg":"Too many new orders"})", "Too many new orders (code -1015)"},
      {200, edit(load_fixture("eapi_order_created.json"), R"(, "mmp": false)", ""),
       "Unable to parse order: "},
      {200, "[]", "Unable to parse order: "},
  };
  for (const auto& c : cases) {
    Harness h;
    h.reply(c.body, c.status);
    const std::string text = error_text(run(h.client.place_order(order(OrderType(K::Limit), 1, 600))));
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
  }
  // The same incomplete reply again, now checking that the parse error also names the field that
  // was missing.
  Harness h;
  h.reply(edit(load_fixture("eapi_order_created.json"), R"(, "mmp": false)", ""));
  EXPECT_NE(error_text(run(h.client.place_order(order(OrderType(K::Limit), 1, 600)))).find("missing field `mmp`"),
            std::string::npos);
}

TEST(BinanceOptionClient, CancelAndCancelAll) {
  // Both rounds use the digits "123456789", so it is the type of the id, not its content, that
  // selects "orderId" or "origClientOrderId".
  for (const bool by_exchange_id : {true, false}) {
    Harness h;
    h.reply(load_fixture("eapi_order_cancelled.json"));
    CancelOrderRequest cancel;
    cancel.currency_pair = CurrencyPair("BTC", "USDT");
    cancel.extra_params = option("Call");
    if (by_exchange_id)
      cancel.order_id = ExchangeOrderId("123456789");
    else
      cancel.order_id = ClientOrderId("123456789");
    auto cancelled = run(h.client.cancel_order(cancel));
    ASSERT_TRUE(cancelled) << cancelled.error().to_string();
    expect_request(h.requests().at(0), HTTPMethod::DELETE,
                   url("/eapi/v1/order", {{by_exchange_id ? "orderId" : "origClientOrderId", "123456789"},
                                          {"symbol", "BTC-240628-60000-C"}}));
    // The ids in the result come from the reply and not from the request, which asked for
    // 123456789.
    EXPECT_EQ(cancelled->exchange_order_id.str(), "4611875134427365377");
    EXPECT_EQ(cancelled->client_order_id.str(), "my-order-1");
    EXPECT_EQ(cancelled->exchange, Exchange::BinanceOption);
    auto response = lx_core::domain::exchanges::to_order_response(std::move(cancelled).value());
    ASSERT_TRUE(response);
    EXPECT_EQ(response->orig.as_object().size(), 22u);
    EXPECT_EQ(response->orig.as_object().at("source").as_string(), "API");
    EXPECT_EQ(response->orig.as_object().at("price").as_string(), "600");
  }
  {
    // Without a pair there is no base coin to build a symbol from, so the cancel is refused before
    // sending, even with a valid order id.
    Harness h;
    CancelOrderRequest cancel;
    cancel.order_id = ExchangeOrderId("1");
    EXPECT_EQ(error_text(run(h.client.cancel_order(cancel))), "Symbol is required!");
    EXPECT_EQ(h.sender->request_count(), 0u);
  }
  // Cancel-all: the exchange's {"code":0} reply is a success; a failing status
  // whose body passed the error table is not; an error code is the error.
  struct Case {
    std::uint16_t status;
    const char* body;
    bool ok;
  };
  // The reply is not required to be JSON: with status 200 an unreadable body still counts as
  // success. The last case shows that an error code overrides a good status.
  const Case cases[] = {
      {200, R"({"code":0,"msg":"success"})", true},
      {200, "not json", true},
      {500, "Internal error", false},
      {200, R"({"code":-2013,"msg":"Order does not exist."})", false},
  };
  for (const auto& c : cases) {
    Harness h;
    h.reply(c.body, c.status);
    auto r = run(h.client.cancel_all_orders(CancelAllOrdersRequest{CurrencyPair("BTC", "USDT"), std::nullopt}));
    EXPECT_EQ(r.has_value(), c.ok) << c.body;
    // No option parameters are given, so the symbol keeps its empty parts as "BTC---". The request
    // is checked for the failing replies too.
    expect_request(h.requests().at(0), HTTPMethod::DELETE, url("/eapi/v1/allOpenOrders", {{"symbol", "BTC---"}}));
  }
}

TEST(BinanceOptionClient, OpenOrdersQueryAndLimitRule) {
  struct Case {
    std::optional<CurrencyPair> pair;
    ExtraParams extra;
    Query sent;
  };
  // Option parameters have no effect without a pair. With one, "option_type" becomes the last part
  // of the symbol and is not sent under its own name. Known filters go through even when empty,
  // like "endTime"; "side" and the lower-case "orderid" are dropped, so names match by exact case.
  const Case cases[] = {
      {std::nullopt, std::nullopt, {}},
      {std::nullopt, option(), {}},
      {CurrencyPair("BTC", "USDT"), std::nullopt, {{"symbol", "BTC---"}}},
      {CurrencyPair("BTC", "USDT"),
       ParamMap{{"limit", "1000"}, {"orderId", "7"}, {"startTime", "1"}, {"endTime", ""}, {"orderid", "8"},
                {"side", "BUY"}, {"option_type", "p"}},
       {{"endTime", ""}, {"limit", "1000"}, {"orderId", "7"}, {"startTime", "1"}, {"symbol", "BTC---P"}}},
      // A checked limit goes as its digits.
      {std::nullopt, ParamMap{{"limit", "+50"}}, {{"limit", "50"}}},
      {std::nullopt, ParamMap{{"limit", "0001"}}, {{"limit", "1"}}},
  };
  for (const auto& c : cases) {
    Harness h;
    h.reply("[]");
    auto r = run(h.client.get_open_orders(c.pair, c.extra));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(r->empty());
    expect_request(h.requests().at(0), HTTPMethod::GET, url("/eapi/v1/openOrders", c.sent));
  }
  // The values just outside the range; 1 and 1000 themselves are accepted in the cases above.
  for (const char* limit : {"0", "1001"}) {
    Harness h;
    EXPECT_EQ(error_text(run(h.client.get_open_orders(std::nullopt, ParamMap{{"limit", limit}}))),
              "Invalid limit request params input, only 1 to 1000 are valid!");
    EXPECT_EQ(h.sender->request_count(), 0u);
  }
  // Text that does not read as a whole number gets a different error from a number out of range.
  // "-5" belongs here, not above, although "+50" reads; so do a leading space and a number too
  // long for the integer type.
  for (const char* limit : {"-5", "5.0", "", " 5", "1234567890123456789012345678901234567890"}) {
    Harness h;
    EXPECT_EQ(error_text(run(h.client.get_open_orders(std::nullopt, ParamMap{{"limit", limit}}))).rfind(
                  "Unable to parse limit value: ", 0),
              0u)
        << limit;
    EXPECT_EQ(h.sender->request_count(), 0u);
  }
}

// The two entries differ in key style, so both spellings must lead to the same unified fields.
TEST(BinanceOptionClient, OpenOrdersReply) {
  Harness h;
  h.reply(load_fixture("eapi_open_orders.json"));
  auto r = run(h.client.get_open_orders(std::nullopt, std::nullopt));
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].exchange_order_id.str(), "4611875134427365377");
  // The second entry uses the snake_case keys, a grouped price and the largest id.
  EXPECT_EQ((*r)[1].exchange_order_id.str(), "18446744073709551615");
  EXPECT_EQ((*r)[1].price, 1250.5);
  EXPECT_EQ((*r)[1].side, OrderSide::Sell);
  EXPECT_EQ((*r)[1].time_in_force, TimeInForce::IOC);
  EXPECT_EQ((*r)[1].reduce_only, true);
  // The original record keeps the exchange's status text beside the unified fields.
  EXPECT_EQ((*r)[1].orig.status, "PARTIALLY_FILLED");

  // A body that is not a list fails, and so does a list with one broken entry: unlike positions
  // further down, open orders are not returned in part.
  for (const std::string& body : {std::string("{}"), edit(load_fixture("eapi_open_orders.json"), R"("mmp": true)", "")}) {
    Harness bad;
    bad.reply(body);
    EXPECT_NE(error_text(run(bad.client.get_open_orders(std::nullopt, std::nullopt))).find("Unable to parse order: "),
              std::string::npos);
  }
}

// The side of a position comes from both the "side" field and the sign of the quantity, and the
// result carries an unsigned quantity.
TEST(BinanceOptionClient, PositionsConvertWithTheirSideRules) {
  Harness h;
  h.reply(load_fixture("eapi_position.json"));
  auto r = run(h.client.get_open_positions(CurrencyPair("BTC", "USDT"), option("c")));
  ASSERT_TRUE(r) << r.error().to_string();
  expect_request(h.requests().at(0), HTTPMethod::GET,
                 url("/eapi/v1/position", {{"symbol", "BTC-240628-60000-C"}}));
  ASSERT_EQ(r->size(), 2u);
  const auto& hedge = (*r)[0];
  // The position's symbol becomes the currency pair again, found through the loaded symbol data,
  // even though the request named the full option symbol.
  EXPECT_EQ(hedge.symbol, CurrencyPair("BTC", "USDT"));
  EXPECT_EQ(hedge.position_side, PositionSide::HedgeLong);
  EXPECT_DOUBLE_EQ(hedge.quantity, 0.1);
  EXPECT_DOUBLE_EQ(hedge.value, 100.0);
  EXPECT_DOUBLE_EQ(hedge.unrealized_pnl, 5.0);
  const auto& short_ = (*r)[1];
  EXPECT_EQ(short_.position_side, PositionSide::OneWayShort);
  // The fixture holds -2: the sign has moved into the OneWayShort side and the quantity is its
  // absolute value.
  EXPECT_DOUBLE_EQ(short_.quantity, 2.0);
  EXPECT_DOUBLE_EQ(short_.value, 400.0);
  // Fields with no counterpart for options get fixed values: leverage 1, liquidation price 0 and
  // cross margin. With leverage 1 the initial margin equals the value.
  for (const auto& p : *r) {
    EXPECT_EQ(p.leverage, 1.0);
    EXPECT_EQ(p.liquidation_price, 0.0);
    EXPECT_EQ(p.initial_margin, p.value);
    EXPECT_EQ(p.margin, PositionMargin::Cross);
    EXPECT_EQ(p.exchange, Exchange::BinanceOption);
    EXPECT_FALSE(p.cumulative_realized_pnl.has_value());
  }

  // Without a pair no symbol is sent; a closed LONG is Closed.
  Harness closed;
  // Negative zero compares equal to zero, so neither its sign nor the LONG side keeps the position
  // open.
  closed.reply(edit(load_fixture("eapi_position.json"), R"("quantity": "0.1")", R"("quantity": "-0.0")"));
  auto c = run(closed.client.get_open_positions(std::nullopt, option()));
  ASSERT_TRUE(c) << c.error().to_string();
  expect_request(closed.requests().at(0), HTTPMethod::GET, url("/eapi/v1/position", {}));
  EXPECT_EQ(c->at(0).position_side, PositionSide::Closed);
}

TEST(BinanceOptionClient, PositionFailuresFailTheOperation) {
  const std::string base = load_fixture("eapi_position.json");
  struct Case {
    std::string body;
    const char* message;
  };
  // These failures end the whole call even though the other position in the reply is fine: a
  // caller must not take a shortened list for its full exposure. NaN is neither above, below nor
  // equal to zero, so no side can be derived from it.
  const Case cases[] = {
      {"{}", "Unable to parse positions: "},
      // A position never silently dropped: an unknown symbol or an undeterminable side fails.
      {edit(base, R"("symbol": "BTC-240628-60000-P")", R"("symbol": "BTC-240705-60000-P")"),
       "Symbol BTC-240705-60000-P not found"},
      {edit(base, R"("quantity": "-2")", R"("quantity": "NaN")"), "Unable to determine position side"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.reply(c.body);
    const std::string text = error_text(run(h.client.get_open_positions(std::nullopt, std::nullopt)));
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
  }
  // A record that does not read is skipped with a warning naming it; the other position is returned.
  const Case unreadable[] = {
      {edit(base, R"("entryPrice": "200")", R"("entryPrice": 200)"), "record 1: invalid type: integer `200`"},
      {edit(base, R"("side": "LONG")", R"("side": "long")"), "record 0: unknown variant `long`"},
  };
  for (const auto& c : unreadable) {
    Harness h;
    h.reply(c.body);
    testing_support::LogCapture logs(lx_core::log::Level::Warn);
    auto positions = run(h.client.get_open_positions(std::nullopt, std::nullopt));
    ASSERT_TRUE(positions) << positions.error().to_string();
    EXPECT_EQ(positions->size(), 1u);
    // Exactly one entry, so the readable position must not log a warning of its own.
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_NE(logs.records()[0].message.find(c.message), std::string::npos) << logs.records()[0].message;
  }
}

// The balance request has no parameters of its own, so its query consists of the timestamp and
// signature.
TEST(BinanceOptionClient, BalanceFromTheAssetListWithItsRawReplyAtDebug) {
  Harness h;
  testing_support::LogCapture logs(lx_core::log::Level::Debug);
  h.reply(load_fixture("eapi_account.json"));
  auto r = run(h.client.get_account_balance(std::nullopt, std::nullopt));
  ASSERT_TRUE(r) << r.error().to_string();
  expect_request(h.requests().at(0), HTTPMethod::GET, url("/eapi/v2/account", {}));
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].coin, "USDT");
  EXPECT_EQ((*r)[0].wallet_balance, 1000.5);
  EXPECT_EQ((*r)[0].available_balance, 900.25);
  EXPECT_EQ((*r)[1].coin, "BTC");
  EXPECT_EQ((*r)[1].available_balance, 0.25);
  for (const auto& b : *r) {
    EXPECT_EQ(b.exchange, Exchange::BinanceOption);
    // The optional figures stay unset and are not filled with zeros, which a caller could mistake
    // for real amounts.
    EXPECT_FALSE(b.equity || b.margin_balance || b.initial_margin || b.maintenance_margin || b.unrealised_pnl);
  }
  bool raw_logged = false;
  for (const auto& rec : logs.records())
    raw_logged |= rec.target == kLogTarget && rec.level == lx_core::log::Level::Debug &&
                  rec.message.rfind("Raw response from [get_account_balance]: ", 0) == 0;
  EXPECT_TRUE(raw_logged);

  Harness bad;
  // One character after otherwise valid JSON must fail the reply, so trailing text is not ignored.
  bad.reply(load_fixture("eapi_account.json") + "x");
  EXPECT_NE(error_text(run(bad.client.get_account_balance(std::nullopt, std::nullopt))).find("Unable to parse order: "),
            std::string::npos);
}

// Answers from the symbol data loaded at construction, which is why no reply is scripted and no
// request may appear.
TEST(BinanceOptionClient, SymbolInfoLookup) {
  Harness h;
  // Without a pair the whole map is returned and the option parameters are not even read: the type
  // "x" would be refused otherwise.
  auto all = run(h.client.get_symbol_info(std::nullopt, option("x")));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  // The quote is USDC although the listing is in USDT; the lookup goes by the built symbol, which
  // leaves the quote out.
  auto one = run(h.client.get_symbol_info(CurrencyPair("BTC", "USDC"), option("c")));
  ASSERT_TRUE(one) << one.error().to_string();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->begin()->first, "BTC-240628-60000-C");
  EXPECT_EQ(error_text(run(h.client.get_symbol_info(CurrencyPair("BTC", "USDT"), std::nullopt))),
            "Unable to find symbol info for BTC---");
  // The lookup compares text, not numbers, so "60000.0" misses the listed strike 60000.
  EXPECT_EQ(error_text(run(h.client.get_symbol_info(CurrencyPair("BTC", "USDT"), option("c", "60000.0")))),
            "Unable to find symbol info for BTC-240628-60000.0-C");
  EXPECT_EQ(h.sender->request_count(), 0u);
}

// Calls go through the adapter, the interface shared by the exchanges, and must return an error
// naming the operation instead of reaching the sender.
TEST(BinanceOptionClient, OperationsNotOfferedSendNothing) {
  auto sender = std::make_shared<ScriptedSender>();
  UnifiedRestAdapter<Client> unified(Client(parts(sender), &fixed_clock));
  const std::string prefix = "An error occurred while calling the exchange's rest API: BinanceOption ";
  const CurrencyPair pair("BTC", "USDT");
  // Two wordings are kept apart: "does not support" and "has yet to implement". The name in the
  // message is the client's method, so unified_get_order reports get_order_details.
  const std::pair<std::string, std::string> answers[] = {
      {error_text(run(unified.unified_replace_order(ReplaceOrderRequest{}))), "does not support replace_order"},
      {error_text(run(unified.unified_order_book_snapshot(pair, std::nullopt))),
       "does not support get_order_book_snapshot"},
      {error_text(run(unified.unified_get_current_hedge_mode(std::nullopt))),
       "has yet to implement get_current_hedge_mode"},
      {error_text(run(unified.unified_funding_rate(pair))), "has yet to implement get_funding_rate"},
      {error_text(run(unified.unified_batch_create_order({}))), "has yet to implement place_batch_order"},
      {error_text(run(unified.unified_batch_cancel_order({}))), "has yet to implement cancel_batch_order"},
      {error_text(run(unified.unified_batch_replace_order({}))), "has yet to implement replace_batch_order"},
      {error_text(run(unified.unified_get_spot_margin_info({}))), "has yet to implement get_spot_margin_info"},
      {error_text(run(unified.unified_get_order(pair, "abc"))), "has yet to implement get_order_details"},
  };
  for (const auto& [text, tail] : answers) EXPECT_EQ(text, prefix + tail);
  EXPECT_EQ(sender->request_count(), 0u);
}

// The debug form of a client may end up in logs, so it must show the settings and symbol filters
// but neither the API key nor the secret.
TEST(BinanceOptionClient, DebugFormHidesTheKeys) {
  Harness h;
  const std::string text = lx_core::fmt::debug_string(h.client);
  EXPECT_EQ(text.rfind("Client { rest_client: ", 0), 0u) << text;
  // The key's entry is still printed by name; the two checks that follow make sure its value does
  // not appear anywhere in the text.
  EXPECT_NE(text.find(R"(base_url: "eapi.binance.com", client_id: "binance-option", rkey: )"), std::string::npos);
  EXPECT_EQ(text.find("test-secret"), std::string::npos);
  EXPECT_EQ(text.find("test-key-0001"), std::string::npos);
  EXPECT_NE(text.find("PriceFilter { min_price: 5.0, max_price: 99999.0, tick_size: 5.0 }"), std::string::npos);
}

}  // namespace
}  // namespace lx_exchanges::binance::option::rest::client
