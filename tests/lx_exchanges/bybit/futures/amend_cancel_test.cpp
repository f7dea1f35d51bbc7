// Amendment and cancellation of single orders, and cancel-all.

#include <gtest/gtest.h>

#include "lx_core/domain/exchanges/rest_caller.hpp"
#include "lx_exchanges/bybit/futures/harness.hpp"
#include "testing/log_capture.hpp"

namespace lx_exchanges::bybit::futures {
namespace {

using namespace testing;
using lx_core::domain::exchanges::UnifiedRestAdapter;
using lx_core::domain::exchanges::common::ExchangeError;
using lx_core::domain::exchanges::common::ExchangeErrorKind;
using lx_core::domain::exchanges::entities::ClientOrderId;
using lx_core::domain::exchanges::entities::ExchangeOrderId;
using lx_core::domain::exchanges::entities::OrderId;
using lx_core::domain::exchanges::entities::OrderType;

// Shared by the amendment and cancellation tests. It carries both ids, so a result can show either
// one, whichever kind the request was made with.
const std::string kIds = ok(R"({"orderId":"e-1","orderLinkId":"c-1"})");

// Builds an amendment of BTCUSDT that also sets reduce-only, post-only, hedge mode and an order
// type. The expected bodies below contain none of these, which shows that an amendment sends only
// the category, id, price, quantity and symbol. The default quantity has more digits than the
// 0.001 step, so it also exercises the cut.
ReplaceOrderRequest amendment(OrderId id, double qty = 0.123456, double price = 27000.55) {
  ReplaceOrderRequest r;
  r.currency_pair = CurrencyPair("BTC", "USDT");
  r.quantity = qty;
  r.order_id = std::move(id);
  r.price = price;
  r.reduce_only = true;
  r.order_type = OrderType::Kind::Limit;
  r.post_only = true;
  r.hedge_mode = true;
  return r;
}

// Sends each amendment through a client of its own and compares the address, the exact body text
// and the Referer header. Bodies are compared as strings, so the alphabetical order of the keys is
// part of the expectation.
TEST(BybitFuturesAmend, LinearBodyHeaderAndResult) {
  struct Case {
    ReplaceOrderRequest request;
    std::string body;
    // An empty value means that the header must be absent, not that it is blank.
    std::optional<std::string> referer;
  };
  // Takes the request by value, so each case gets its own copy with the extra parameters added.
  auto with_extra = [](ReplaceOrderRequest r, ParamMap m) {
    r.extra_params = std::move(m);
    return r;
  };
  // First case: 0.123456 is cut to "0.123", and an exchange id goes out as orderId. Second: a
  // client id goes out as orderLinkId, the upper limit of 100 is accepted, and a price of 0 is
  // sent as "0" rather than left out. Third: the lower limit of 0.001 is accepted and Referer
  // moves into the header. The unusable mmp and triggerDirection values are dropped without an
  // error, while batch placement refuses a bad mmp.
  const std::vector<Case> cases{
      {amendment(ExchangeOrderId("e-1")),
       R"({"category":"linear","orderId":"e-1","price":"27000.55","qty":"0.123","symbol":"BTCUSDT"})", std::nullopt},
      {amendment(ClientOrderId("c-1"), 100, 0),
       R"({"category":"linear","orderLinkId":"c-1","price":"0","qty":"100","symbol":"BTCUSDT"})", std::nullopt},
      {with_extra(amendment(ExchangeOrderId("e-1"), 0.001),
                  {{"Referer", "broker-1"}, {"mmp", "maybe"}, {"triggerDirection", "9"}}),
       R"({"category":"linear","orderId":"e-1","price":"27000.55","qty":"0.001","symbol":"BTCUSDT"})", "broker-1"},
  };
  for (const auto& c : cases) {
    // A new harness per case keeps the record at one request, so index 0 is the request of this
    // case.
    Harness<linear::rest::Client> h;
    h.reply(kIds);
    auto r = run(h.client.replace_order(c.request));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->exchange_order_id.str(), "e-1");
    // The reply holds only ids, so the price can only come from the request. The order type stays
    // empty although the request set Limit.
    EXPECT_EQ(r->price, c.request.price);
    EXPECT_EQ(r->order_type, std::nullopt);
    const auto reqs = h.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].url, url("/v5/order/amend"));
    EXPECT_EQ(*reqs[0].body, c.body);
    EXPECT_EQ(header(reqs[0], "Referer"), c.referer);
  }
}

// These requests fail before the transport is used. No reply is scripted, and the count at the end
// of each half confirms that nothing was sent.
TEST(BybitFuturesAmend, RefusedBeforeSending) {
  Harness<linear::rest::Client> h;
  // The quantity stays valid for BTCUSDT, and XRPUSDT is not among the default instruments, so the
  // pair alone causes the refusal.
  auto unknown = amendment(ExchangeOrderId("e-1"));
  unknown.currency_pair = CurrencyPair("XRP", "USDT");
  EXPECT_EQ(error_text(run(h.client.replace_order(unknown))),
            R"(This currency pair is invalid: CurrencyPair { base: "XRP", quote: "USDT" })");
  // 0.0009 lies just below the minimum of 0.001. The text shows the quantity as it was given, not
  // cut to the step, which would have made it 0.
  EXPECT_EQ(error_text(run(h.client.replace_order(amendment(ExchangeOrderId("e-1"), 0.0009)))),
            "The quantity is invalid: 0.0009, quantity must be within: 0.001, and: 100.0");
  EXPECT_EQ(h.sender->request_count(), 0u);

  Harness<inverse::rest::Client> inv;
  // A quantity of 5 fits BTCUSD, whose range is 1 to 1000000, and the pair is known. The refusal
  // therefore comes from the market, not from the request.
  auto inverse_ok = amendment(ExchangeOrderId("e-1"), 5);
  inverse_ok.currency_pair = CurrencyPair("BTC", "USD");
  EXPECT_EQ(error_text(run(inv.client.replace_order(inverse_ok))), "BybitInverse does not support replace_order");
  EXPECT_EQ(inv.sender->request_count(), 0u);
}

TEST(BybitFuturesAmend, ExchangeRefusalArrivesUnchanged) {
  Harness<linear::rest::Client> h;
  // The reply has HTTP status 200, so the non-zero retCode alone turns it into an error. Code
  // 110001 maps to InvalidOrder, and the exchange's text and code are kept.
  h.reply(R"({"retCode":110001,"retMsg":"order not exists or too late to replace","result":{},"retExtInfo":{},"time":1})");
  auto r = run(h.client.replace_order(amendment(ExchangeOrderId("e-1"))));
  ASSERT_FALSE(r);
  const auto* ex = r.error().downcast<ExchangeError>();
  // The downcast gives a null pointer for another error type, so it is checked before it is read.
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(*ex, (ExchangeError{ExchangeErrorKind::InvalidOrder, "order not exists or too late to replace", 110001}));
}

// Covers both markets and both kinds of id. In the linear case orderFilter is given but not sent.
// In the inverse case the pair has no quote, so the symbol is the bare "BTC". That is no key of
// the default instruments, so cancellation does not depend on a match there.
TEST(BybitFuturesCancel, BodyByOrderIdKind) {
  struct Case {
    bool linear;
    CancelOrderRequest request;
    std::string body;
  };
  const std::vector<Case> cases{
      {true, CancelOrderRequest{CurrencyPair("BTC", "USDT"), ExchangeOrderId("e-1"), ParamMap{{"orderFilter", "Order"}}},
       R"({"category":"linear","orderId":"e-1","symbol":"BTCUSDT"})"},
      {false, CancelOrderRequest{CurrencyPair("BTC", ""), ClientOrderId("c-1"), std::nullopt},
       R"({"category":"inverse","orderLinkId":"c-1","symbol":"BTC"})"},
  };
  for (const auto& c : cases) {
    Harness<linear::rest::Client> lin;
    Harness<inverse::rest::Client> inv;
    // Both clients exist in each round, but only the sender of the chosen market gets a reply, and
    // only its record is read.
    auto& sender = c.linear ? lin.sender : inv.sender;
    sender->push(ScriptedReply::respond(200, kIds));
    auto r = c.linear ? run(lin.client.cancel_order(c.request)) : run(inv.client.cancel_order(c.request));
    ASSERT_TRUE(r) << r.error().to_string();
    // The client id is read from the reply: the linear case sends only e-1 and still gets c-1
    // back.
    EXPECT_EQ(r->client_order_id.str(), "c-1");
    EXPECT_EQ(r->exchange, c.linear ? Exchange::BybitLinear : Exchange::BybitInverse);
    const auto reqs = sender->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].url, url("/v5/order/cancel"));
    EXPECT_EQ(*reqs[0].body, c.body);
  }
}

TEST(BybitFuturesCancel, SymbolRequiredAndUnreadableReply) {
  Harness<linear::rest::Client> h;
  EXPECT_EQ(error_text(run(h.client.cancel_order(CancelOrderRequest{std::nullopt, ExchangeOrderId("e-1"), {}}))),
            "Symbol is required!");
  EXPECT_EQ(h.sender->request_count(), 0u);

  // The envelope reports success, but its result has no ids, so the failure comes from reading the
  // order. Only the start of the text is compared, because the reader's own detail follows it.
  h.reply(ok("{}"));
  auto r = run(h.client.cancel_order(CancelOrderRequest{CurrencyPair("BTC", "USDT"), ExchangeOrderId("e-1"), {}}));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("Unable to parse order: "), std::string::npos);

  // The adapter shares the harness's sender and takes the next scripted reply. Both of its maps
  // are empty, which is enough for a cancellation.
  UnifiedRestAdapter<linear::rest::Client> adapter(scripted_transport(h.sender, Exchange::BybitLinear, API::LinearV5),
                                                   kHost, "id", FuturesSymbolMap{}, SymbolInfoMap{});
  h.reply(kIds);
  auto unified = run(adapter.unified_cancel_order(CancelOrderRequest{CurrencyPair("BTC", "USDT"), ExchangeOrderId("e-1"), {}}));
  ASSERT_TRUE(unified);
  // The unified response keeps the content of "result" alone, without the envelope around it.
  EXPECT_EQ(unified->orig, boost::json::parse(R"({"orderId":"e-1","orderLinkId":"c-1"})"));
}

// Checks which filters reach the body, that the raw reply is logged, and that only the envelope
// decides between success and failure. The capture is set to Debug and starts before the call.
TEST(BybitFuturesCancelAll, FiltersAndUnreadReply) {
  testing_support::LogCapture logs(lx_core::log::Level::Debug);
  Harness<linear::rest::Client> lin;
  // A string stands where a list would be expected. The call still succeeds, so the content of
  // "result" is not checked.
  lin.reply(ok(R"({"list":"anything"})"));
  auto r = run(lin.client.cancel_all_orders(CancelAllOrdersRequest{
      CurrencyPair("BTC", "USDT"),
      ParamMap{{"baseCoin", ""}, {"settleCoin", "USDT"}, {"orderFilter", "StopOrder"}, {"stopOrderType", "Stop"}}}));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(lin.only_url(), url("/v5/order/cancel-all"));
  // An empty baseCoin is sent as an empty string rather than dropped, while stopOrderType does not
  // appear at all.
  EXPECT_EQ(lin.only_body(),
            R"({"baseCoin":"","category":"linear","orderFilter":"StopOrder","settleCoin":"USDT","symbol":"BTCUSDT"})");
  bool logged = false;
  for (const auto& rec : logs.records()) {
    // rfind with position 0 can match only at the start, so this tests for a prefix. The raw reply
    // follows it and is not compared.
    if (rec.message.rfind("Raw response from [cancel_all_orders]: ", 0) == 0) logged = true;
  }
  EXPECT_TRUE(logged);

  // A Bybit error code still fails the call.
  Harness<inverse::rest::Client> refused;
  refused.reply(R"({"retCode":10003,"retMsg":"API key is invalid.","result":{},"retExtInfo":{},"time":1})");
  auto refused_all = run(refused.client.cancel_all_orders(CancelAllOrdersRequest{CurrencyPair("BTC", "USD"), std::nullopt}));
  ASSERT_FALSE(refused_all);
  EXPECT_EQ(refused.only_body(), R"({"category":"inverse","symbol":"BTCUSD"})");
  const auto* ex = refused_all.error().downcast<ExchangeError>();
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(ex->error_type.kind(), ExchangeErrorKind::Authentication);
}

}  // namespace
}  // namespace lx_exchanges::bybit::futures
