// Order placement of the futures clients: the body, the checks made before
// sending, the extra parameters and the Referer header.

#include <gtest/gtest.h>

#include "lx_core/domain/exchanges/rest_caller.hpp"
#include "lx_exchanges/bybit/futures/harness.hpp"

namespace lx_exchanges::bybit::futures {
namespace {

using namespace testing;
using lx_core::domain::exchanges::UnifiedRestAdapter;
using lx_core::domain::exchanges::common::ExchangeError;
using lx_core::domain::exchanges::common::ExchangeErrorKind;
using lx_core::domain::exchanges::entities::ClientOrderId;
using lx_core::domain::exchanges::entities::Direction;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::TimeInForce;
using Kind = OrderType::Kind;

// The reply to a successful placement. Its orderLinkId does not depend on the request, so a test
// that reads my-1 knows that the value came from the reply.
const std::string kCreated = ok(R"({"orderId":"1321003749386327552","orderLinkId":"my-1"})");

// The price is set although a market order has no use for it, so that tests can show it being left
// out of the body, and so that a row which only changes the type to a limit order already has one.
// Inverse tests pass USD and a larger quantity, since 0.5 lies below the inverse minimum of 1.
OrderRequest market_buy(double qty = 0.5, const std::string& base = "BTC", const std::string& quote = "USDT") {
  OrderRequest o;
  o.currency_pair = CurrencyPair(base, quote);
  o.side = OrderSide::Buy;
  o.order_type = Kind::Market;
  o.time_in_force = TimeInForce::GTC;
  o.quantity = qty;
  o.price = 27000.55;
  return o;
}

// The JSON text of one body key, or "-" when the key is absent.
std::string key(const std::string& body, const std::string& name) {
  // The parsed value is kept in a variable because f points into it. Serializing the field keeps
  // its JSON type visible: the text "2" comes back with its quotes and the number 2 without, which
  // is how the tables tell the two apart.
  const auto v = boost::json::parse(body);
  const auto* f = v.as_object().if_contains(name);
  return f ? boost::json::serialize(*f) : "-";
}

// Places one order through a new harness of client type C and returns the body it sent. The
// success check is an EXPECT because ASSERT macros return without a value and so cannot be used in
// a function that returns a string.
template <class C>
std::string placed_body(OrderRequest order) {
  Harness<C> h;
  h.reply(kCreated);
  auto r = run(h.client.place_order(std::move(order)));
  EXPECT_TRUE(r) << r.error().to_string();
  return h.only_body();
}

// The body is compared as a whole string, which pins the key order, the absence of other keys and
// the type of each value: positionIdx and qty are text, while reduceOnly is a boolean. The price
// is set on the order but must not be sent.
TEST(BybitFuturesPlacement, LinearMarketOrderExactRequest) {
  Harness<linear::rest::Client> h;
  h.reply(kCreated);
  auto order = market_buy();
  auto r = run(h.client.place_order(order));
  ASSERT_TRUE(r) << r.error().to_string();
  const auto reqs = h.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, lx_core::client::rest::HTTPMethod::POST);
  EXPECT_EQ(reqs[0].url, url("/v5/order/create"));
  EXPECT_EQ(*reqs[0].body,
            R"({"category":"linear","orderType":"Market","positionIdx":"0","qty":"0.5","reduceOnly":false,)"
            R"("side":"Buy","symbol":"BTCUSDT","timeInForce":"GTC"})");
  EXPECT_EQ(header(reqs[0], "Referer"), std::nullopt);
  EXPECT_EQ(r->exchange_order_id.str(), "1321003749386327552");
  EXPECT_EQ(r->client_order_id.str(), "my-1");
  // The reply holds nothing but ids, so the symbol and quantity of the response are taken from the
  // order.
  EXPECT_EQ(r->symbol, "BTC/USDT");
  EXPECT_EQ(r->quantity, 0.5);
  EXPECT_EQ(r->exchange, Exchange::BybitLinear);
}

// Three differences from the linear body show here. reduceOnly is sent as text, post-only changes
// the time in force even on a market order, and hedge mode leaves positionIdx at 0.
TEST(BybitFuturesPlacement, InverseMarketOrderExactRequest) {
  auto order = market_buy(3, "BTC", "USD");
  order.client_order_id = ClientOrderId("c-1");
  order.post_only = true;
  order.hedge_mode = true;
  EXPECT_EQ(placed_body<inverse::rest::Client>(order),
            R"({"category":"inverse","orderLinkId":"c-1","orderType":"Market","positionIdx":"0","qty":"3",)"
            R"("reduceOnly":"false","side":"Buy","symbol":"BTCUSD","timeInForce":"PostOnly"})");
}

// Each row names just the keys it is about. In linear hedge mode positionIdx follows the position
// and not the side: a buy acts on 1 and a sell on 2, and reduce-only swaps them, because a
// reducing buy closes the sell position. Trigger direction is 1 for up and 2 for down, as a
// number.
TEST(BybitFuturesPlacement, BodyKeysByOrderShape) {
  struct Case {
    const char* name;
    bool linear;
    OrderRequest order;
    std::vector<std::pair<std::string, std::string>> expected;  // key -> JSON text ("-" absent)
  };
  // Takes the order by value and returns the edited copy, so a row can be written as one
  // expression without touching the others.
  auto with = [](OrderRequest o, auto f) {
    f(o);
    return o;
  };
  // Linear quantities are cut, not rounded, to the decimals of the instrument's minimum. With a
  // minimum of 0.001, 0.123456 becomes 0.123; with a whole minimum, 2.9 becomes 2 and not 3. The
  // inverse client sends 2.9 as it is. On the linear side post-only replaces the time in force of
  // a limit order, while a market order keeps its own.
  const std::vector<Case> cases{
      {"stop limit down", true, with(market_buy(), [](OrderRequest& o) { o.order_type = OrderType::stop_limit(Direction::Down, 26000.5); }),
       {{"orderType", R"("Limit")"}, {"price", R"("27000.55")"}, {"triggerPrice", R"("26000.5")"}, {"triggerDirection", "2"}}},
      {"stop market up", true, with(market_buy(), [](OrderRequest& o) { o.order_type = OrderType::stop_market(Direction::Up, 28000); }),
       {{"orderType", R"("Market")"}, {"price", "-"}, {"triggerPrice", R"("28000")"}, {"triggerDirection", "1"}}},
      {"post-only limit", true, with(market_buy(), [](OrderRequest& o) { o.order_type = Kind::Limit; o.post_only = true; o.time_in_force = TimeInForce::IOC; }),
       {{"timeInForce", R"("PostOnly")"}, {"price", R"("27000.55")"}}},
      {"post-only market keeps its time in force", true, with(market_buy(), [](OrderRequest& o) { o.post_only = true; o.time_in_force = TimeInForce::FOK; }),
       {{"timeInForce", R"("FOK")"}}},
      {"hedge buy", true, with(market_buy(), [](OrderRequest& o) { o.hedge_mode = true; }), {{"positionIdx", R"("1")"}}},
      {"hedge reduce-only buy", true, with(market_buy(), [](OrderRequest& o) { o.hedge_mode = true; o.reduce_only = true; }),
       {{"positionIdx", R"("2")"}, {"reduceOnly", "true"}}},
      {"hedge sell", true, with(market_buy(), [](OrderRequest& o) { o.hedge_mode = true; o.side = OrderSide::Sell; }),
       {{"positionIdx", R"("2")"}, {"side", R"("Sell")"}}},
      {"hedge reduce-only sell", true, with(market_buy(), [](OrderRequest& o) { o.hedge_mode = true; o.side = OrderSide::Sell; o.reduce_only = true; }),
       {{"positionIdx", R"("1")"}}},
      {"linear quantity cut to the minimum's decimals", true, with(market_buy(0.123456), [](OrderRequest&) {}), {{"qty", R"("0.123")"}}},
      {"linear whole minimum", true, market_buy(2.9, "ETH", "USDT"), {{"qty", R"("2")"}}},
      {"inverse quantity uncut", false, market_buy(2.9, "BTC", "USD"), {{"qty", R"("2.9")"}}},
      {"inverse stop limit up", false, with(market_buy(5, "BTC", "USD"), [](OrderRequest& o) { o.order_type = OrderType::stop_limit(Direction::Up, 28000); }),
       {{"orderType", R"("Limit")"}, {"price", R"("27000.55")"}, {"triggerPrice", R"("28000")"}, {"triggerDirection", "1"}}},
      {"inverse stop market down", false, with(market_buy(5, "BTC", "USD"), [](OrderRequest& o) { o.order_type = OrderType::stop_market(Direction::Down, 26000.5); }),
       {{"orderType", R"("Market")"}, {"price", "-"}, {"triggerPrice", R"("26000.5")"}, {"triggerDirection", "2"}}},
      {"inverse take profit", false, with(market_buy(5, "BTC", "USD"), [](OrderRequest& o) { o.order_type = Kind::TakeProfit; }),
       {{"orderType", R"("TakeProfit")"}}},
      {"inverse limit", false, with(market_buy(5, "BTC", "USD"), [](OrderRequest& o) { o.order_type = Kind::Limit; o.reduce_only = true; }),
       {{"price", R"("27000.55")"}, {"reduceOnly", R"("true")"}}},
  };
  for (const auto& c : cases) {
    const std::string body =
        c.linear ? placed_body<linear::rest::Client>(c.order) : placed_body<inverse::rest::Client>(c.order);
    for (const auto& [k, v] : c.expected) EXPECT_EQ(key(body, k), v) << c.name << ": " << k << " in " << body;
  }
}

// The same extra parameter can take a different JSON type in each market. stopLoss 50000.0 is the
// text "50000" for linear and the number 5E4 for inverse. NaN has no JSON number, so it turns into
// the text "NaN" or into null. Extra parameters are applied over the client's own keys: qty 7
// replaces the order's quantity, and category spot replaces the market's category.
TEST(BybitFuturesPlacement, ExtraParametersByMarket) {
  struct Case {
    ParamMap extra;
    std::string key;
    std::string linear;   // JSON text of the key in the linear body
    std::string inverse;  // ... and in the inverse body
  };
  const std::vector<Case> cases{
      {{{"mmp", "true"}}, "mmp", "true", "true"},
      {{{"stopLoss", "50000.0"}}, "stopLoss", R"("50000")", "5E4"},
      {{{"takeProfit", "nan"}}, "takeProfit", R"("NaN")", "null"},
      {{{"closeOnTrigger", "false"}}, "closeOnTrigger", R"("false")", "false"},
      {{{"triggerDirection", "+2"}}, "triggerDirection", "2", "2"},
      {{{"qty", "7"}}, "qty", R"("7")", R"("7")"},
      {{{"category", "spot"}}, "category", R"("spot")", R"("spot")"},
      {{{"tpslMode", "Full"}}, "tpslMode", R"("Full")", R"("Full")"},
      {{{"Referer", "broker-1"}}, "Referer", "-", R"("broker-1")"},
  };
  for (const auto& c : cases) {
    auto lin = market_buy();
    lin.extra_params = c.extra;
    // The quantity of 5 meets the inverse minimum, so the order reaches the point where extra
    // parameters are written.
    auto inv = market_buy(5, "BTC", "USD");
    inv.extra_params = c.extra;
    EXPECT_EQ(key(placed_body<linear::rest::Client>(lin), c.key), c.linear) << c.key;
    EXPECT_EQ(key(placed_body<inverse::rest::Client>(inv), c.key), c.inverse) << c.key;
  }
}

// Completes the Referer row of the table above: the linear client moves the code out of the body
// into a header, and the inverse client leaves it in the body and sets no header.
TEST(BybitFuturesPlacement, RefererHeaderOnLinearOnly) {
  Harness<linear::rest::Client> lin;
  lin.reply(kCreated);
  auto order = market_buy();
  order.extra_params = ParamMap{{"Referer", "broker-1"}};
  ASSERT_TRUE(run(lin.client.place_order(order)));
  EXPECT_EQ(header(lin.requests().at(0), "Referer"), "broker-1");

  // An empty code is no header at all.
  Harness<linear::rest::Client> empty;
  empty.reply(kCreated);
  // The map is replaced as a whole, so the code of the first order does not carry over to this
  // one.
  order.extra_params = ParamMap{{"Referer", ""}};
  ASSERT_TRUE(run(empty.client.place_order(order)));
  EXPECT_EQ(header(empty.requests().at(0), "Referer"), std::nullopt);
  EXPECT_EQ(key(empty.only_body(), "Referer"), "-");

  Harness<inverse::rest::Client> inv;
  inv.reply(kCreated);
  auto inv_order = market_buy(5, "BTC", "USD");
  inv_order.extra_params = ParamMap{{"Referer", "broker-1"}};
  ASSERT_TRUE(run(inv.client.place_order(inv_order)));
  EXPECT_EQ(header(inv.requests().at(0), "Referer"), std::nullopt);
}

// The rows also fix the order of the checks. A take-profit order for an unknown pair reports the
// order type, so the type is looked at before the pair. A request count of zero on both senders
// shows that each refusal comes before sending.
TEST(BybitFuturesPlacement, RefusedBeforeSending) {
  struct Case {
    bool linear;
    OrderRequest order;
    std::string error;
  };
  // The default pair and quantity are valid, so the extra parameter is the one thing that can
  // cause the refusal.
  auto extra = [](ParamMap m, double qty = 0.5) {
    auto o = market_buy(qty);
    o.extra_params = std::move(m);
    return o;
  };
  auto take_profit_unknown_pair = market_buy(1, "XRP", "USDT");
  take_profit_unknown_pair.order_type = Kind::TakeProfit;
  auto limit_maker = market_buy();
  limit_maker.order_type = Kind::LimitMaker;
  // NaN needs its own row because comparisons with it are false: a test for below the minimum or
  // above the maximum would let it pass. The triggerDirection rows separate reading from range. 3
  // is read and then refused, -1 fails on its sign because the type is unsigned, and 256 overflows
  // where 3 does not. Booleans must be exactly true or false, and leading spaces are not trimmed
  // from numbers.
  const std::vector<Case> cases{
      {true, take_profit_unknown_pair, "Invalid order type: TakeProfit"},
      {true, limit_maker, "Invalid order type: LimitMaker"},
      {true, market_buy(1, "XRP", "USDT"), R"(This currency pair is invalid: CurrencyPair { base: "XRP", quote: "USDT" })"},
      {false, market_buy(1, "XRP", "USD"), R"(This currency pair is invalid: CurrencyPair { base: "XRP", quote: "USD" })"},
      {true, market_buy(0), "The quantity is invalid: 0.0, quantity must be within: 0.001, and: 100.0"},
      {true, market_buy(100.0001), "The quantity is invalid: 100.0001, quantity must be within: 0.001, and: 100.0"},
      {true, market_buy(std::nan("")), "The quantity is invalid: NaN, quantity must be within: 0.001, and: 100.0"},
      {false, market_buy(0.5, "BTC", "USD"), "The quantity is invalid: 0.5, quantity must be within: 1.0, and: 1000000.0"},
      {true, extra({{"mmp", "True"}}), R"(Unable to parse mmp value: "True", error: ParseBoolError)"},
      {true, extra({{"triggerDirection", "3"}}), R"(Unable to parse triggerDirection value: 3, error: "value must be 1 or 2")"},
      {true, extra({{"triggerDirection", "abc"}}),
       R"(Unable to parse triggerDirection value: "abc", error: ParseIntError { kind: InvalidDigit })"},
      {true, extra({{"triggerDirection", ""}}), R"(Unable to parse triggerDirection value: "", error: ParseIntError { kind: Empty })"},
      {true, extra({{"triggerDirection", "-1"}}),
       R"(Unable to parse triggerDirection value: "-1", error: ParseIntError { kind: InvalidDigit })"},
      {true, extra({{"triggerDirection", "256"}}),
       R"(Unable to parse triggerDirection value: "256", error: ParseIntError { kind: PosOverflow })"},
      {true, extra({{"stopLoss", ""}}), R"(Unable to parse stopLoss value: "", error: ParseFloatError { kind: Empty })"},
      {true, extra({{"takeProfit", " 1"}}), R"(Unable to parse takeProfit value: " 1", error: ParseFloatError { kind: Invalid })"},
      {true, extra({{"closeOnTrigger", "yes"}}), R"(Unable to parse closeOnTrigger value: "yes", error: ParseBoolError)"},
  };
  for (const auto& c : cases) {
    Harness<linear::rest::Client> lin;
    Harness<inverse::rest::Client> inv;
    auto r = c.linear ? run(lin.client.place_order(c.order)) : run(inv.client.place_order(c.order));
    EXPECT_EQ(error_text(r), c.error);
    EXPECT_EQ(lin.sender->request_count() + inv.sender->request_count(), 0u) << c.error;
  }
}

TEST(BybitFuturesPlacement, ParseMmpValue) {
  EXPECT_TRUE(parse_mmp_value("true").value());
  EXPECT_FALSE(parse_mmp_value("false").value());
  // The quote inside the value is escaped in the message, so the reported text stays clearly
  // delimited.
  EXPECT_EQ(error_text(parse_mmp_value("tr\"ue")), R"(Unable to parse mmp value: "tr\"ue", error: ParseBoolError)");
}

// A numeric orderId does not read as text, so a reply that arrived well still ends in a
// ParsingError. The order may exist on the exchange at that point, which sets this error apart
// from the refusals made before sending.
TEST(BybitFuturesPlacement, UnreadableReplyAndUnifiedResponse) {
  Harness<linear::rest::Client> h;
  h.reply(ok(R"({"orderId":1})"));
  auto r = run(h.client.place_order(market_buy()));
  ASSERT_FALSE(r);
  const auto* ex = r.error().downcast<ExchangeError>();
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(ex->error_type.kind(), ExchangeErrorKind::ParsingError);
  EXPECT_EQ(ex->message.rfind("Unable to parse order: Error(", 0), 0u) << ex->message;

  // The adapter shares the harness's sender, so the next queued reply is its answer. It gets
  // filled instrument and symbol maps, because placement checks the pair and the quantity limits
  // before it sends.
  UnifiedRestAdapter<linear::rest::Client> adapter(
      scripted_transport(h.sender, Exchange::BybitLinear, API::LinearV5), kHost, "id", default_instruments(),
      default_symbols(Exchange::BybitLinear));
  h.reply(kCreated);
  auto placed = run(adapter.unified_create_order(market_buy()));
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->exchange, Exchange::BybitLinear);
  EXPECT_EQ(placed->exchange_order_id.str(), "1321003749386327552");
  EXPECT_EQ(placed->client_order_id.str(), "my-1");
  // The unified response keeps the result object as its original record, without the envelope
  // around it.
  EXPECT_EQ(placed->orig, boost::json::parse(R"({"orderId":"1321003749386327552","orderLinkId":"my-1"})"));
}

}  // namespace
}  // namespace lx_exchanges::bybit::futures
