/*
 * Drives the exchange-neutral REST interface through two fake connectors and checks what reaches
 * the caller. A unified_ call on the type-erased client goes to a native method of the connector,
 * whose typed reply is reduced to common fields plus the raw record as a JSON value. Native
 * failures surface as the Exchange kind of error, and records that do not write as valid JSON as
 * the SerDe kind. Operations a connector leaves out are answered by defaults inherited from
 * RestClient. The operations are coroutines, so the tests pass them to run(), which drives a
 * private event loop until the result is there.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "lx_core/domain/exchanges/common/error.hpp"
#include "lx_core/domain/exchanges/rest_caller.hpp"
#include "lx_core/domain/exchanges/traits.hpp"
#include "lx_core/fmt/debug.hpp"

namespace {

using namespace lx_core::domain::exchanges;
using namespace lx_core::domain::exchanges::entities;
using lx_core::Error;
using lx_core::Res;
using lx_core::domain::exchanges::common::ExchangeError;
using lx_core::domain::exchanges::common::ExchangeErrorKind;

// Runs one operation to completion on a fresh event loop.
template <class T>
Task<void> store(Task<T> task, std::optional<T>& out) {
  // task is a by-value parameter, so the coroutine frame owns it across the suspension. out is a
  // reference and must outlive the coroutine, which holds because run() keeps it on its stack
  // until the loop is done.
  out.emplace(co_await std::move(task));
}
template <class T>
T run(Task<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, store(std::move(task), out), boost::asio::detached);
  // Blocks until the loop has no work left, by which time store() has filled out. The dereference
  // below depends on that.
  io.run();
  return std::move(*out);
}

// Reply records of the fake exchange.
struct CreateReply {
  std::string order_id;
};
// There are no fields to describe, so its Codec below writes a fixed empty object.
struct CancelReply {};
// A record whose writer produces broken JSON when `broken` is set
// (1: a cut-off object, 2: a bare word).
struct OddReply {
  int broken = 0;
};

// The conversion a connector declares for its record.
Res<UnifiedOrder<CreateReply>> into_unified(const CreateReply& r, Exchange exchange) {
  UnifiedOrder<CreateReply> u;
  u.exchange_order_id = ExchangeOrderId(r.order_id);
  u.exchange = exchange;
  u.orig = r;
  return u;
}
// Compile-time checks that the conversion has to fit the context arguments: CreateReply converts
// when an Exchange is supplied but not without one, and OddReply has no into_unified at all.
static_assert(Unified<CreateReply, UnifiedOrder<CreateReply>, Exchange>);
static_assert(!Unified<CreateReply, UnifiedOrder<CreateReply>>);
static_assert(!Unified<OddReply, UnifiedOrder<OddReply>, Exchange>);

}  // namespace

// A template of lx_core cannot be specialised inside the unnamed namespace, so that is closed
// above and reopened below. This specialisation makes order_id appear in JSON as orderId.
template <>
struct lx_core::serde::Describe<CreateReply> {
  static constexpr std::string_view name = "CreateReply";
  static constexpr auto fields = std::make_tuple(field<&CreateReply::order_id>("orderId"));
};
template <>
struct lx_core::serde::Codec<CancelReply> {
  static void write(Writer& w, const CancelReply&) { w.raw("{}"); }
};
template <>
struct lx_core::serde::Codec<OddReply> {
  // raw() lets the fake emit invalid JSON: 1 gives an object cut off after five characters, 2 a
  // bare word, and other values the valid array [1].
  static void write(Writer& w, const OddReply& r) { w.raw(r.broken == 1 ? "{\"a\":" : r.broken == 2 ? "oops" : "[1]"); }
};

namespace {

// Echoes the order's fields into a reply. An order without a client id gets "generated", as the
// open orders of the fake do.
UnifiedOrder<CreateReply> created(const OrderRequest& o, std::string id) {
  UnifiedOrder<CreateReply> u;
  u.exchange_order_id = ExchangeOrderId(id);
  u.client_order_id = o.client_order_id.value_or(ClientOrderId("generated"));
  u.symbol = o.currency_pair.to_string();
  u.price = o.price;
  u.quantity = o.quantity;
  u.side = o.side;
  u.exchange = Exchange::BybitLinear;
  u.orig = CreateReply{id};
  return u;
}

// A market that offers a few operations, and has no counterpart of amending.
class FakeLinearClient : public RestClient<FakeLinearClient> {
 public:
  // Operations listed here are answered with "does not support". Those the class merely lacks,
  // such as cancel_batch_order, get "has yet to implement".
  static constexpr NativeOps kDoesNotSupport{NativeOp::replace_order, NativeOp::get_order_book_snapshot};

  Exchange exchange() const { return Exchange::BybitLinear; }
  std::string client_id() const { return "fake-1"; }
  Task<std::string> base_url() const { co_return "https://api.fake.test"; }

  Task<Res<UnifiedOrder<CreateReply>>> place_order(OrderRequest order) const {
    // A quantity of zero is the tests' switch for a typed failure. The code 10003 lets them check
    // that the original error is still reachable behind the unified one.
    if (order.quantity <= 0) co_return lx_core::Err<Error>{ExchangeError{ExchangeErrorKind::Authentication, "bad key", 10003}.to_error()};
    co_return created(order, "1001");
  }
  Task<Res<UnifiedOrder<CancelReply>>> cancel_order(CancelOrderRequest request) const {
    UnifiedOrder<CancelReply> u;
    u.exchange_order_id = ExchangeOrderId(request.order_id.str());
    // The client id below is derived from this one, so cancelling 77 comes back with c-77.
    u.client_order_id = ClientOrderId("c-" + request.order_id.str());
    u.exchange = Exchange::BybitLinear;
    co_return u;
  }
  Task<Res<void>> cancel_all_orders(CancelAllOrdersRequest request) const {
    // A default-constructed request has an empty base and fails here, with a plain message and not
    // an ExchangeError.
    if (request.currency_pair.base.empty()) co_return lx_core::fail("no pair");
    co_return lx_core::Unit{};
  }
  Task<Res<std::vector<UnifiedOrder<CreateReply>>>> get_open_orders(std::optional<CurrencyPair>,
                                                                    ExtraParams params) const {
    // Presence alone decides: an empty ParamMap still counts as given and triggers the failure.
    if (params) co_return lx_core::fail("timed out");
    OrderRequest o;
    o.currency_pair = CurrencyPair("BTC", "USDT");
    o.price = 100.5;
    o.quantity = 2;
    auto priced = created(o, "1");
    auto bare = created(o, "2");
    // The second order loses price and quantity to show how absent values come out of the
    // reduction.
    bare.price.reset();
    bare.quantity.reset();
    co_return std::vector{priced, bare};
  }
  Task<Res<std::vector<UnifiedOrder<OddReply>>>> place_batch_order(std::vector<OrderRequest> orders) const {
    std::vector<UnifiedOrder<OddReply>> out;
    for (const auto& o : orders) {
      UnifiedOrder<OddReply> u;
      // The size is read before the push, so ids count from 0 in request order.
      u.exchange_order_id = ExchangeOrderId(std::to_string(out.size()));
      // Orders passed here must carry a client id, because the optional is dereferenced directly.
      // Those built by order() do.
      u.client_order_id = *o.client_order_id;
      u.exchange = Exchange::BybitLinear;
      // A negative price selects the kind of broken record: -1 becomes 1, -2 becomes 2, and
      // ordinary prices give 0.
      u.orig.broken = o.price < 0 ? static_cast<int>(-o.price) : 0;
      out.push_back(u);
    }
    co_return out;
  }
  Task<Res<bool>> get_current_hedge_mode(ExtraParams) const { co_return true; }
  Task<Res<SymbolInfoMap>> get_symbol_info(std::optional<CurrencyPair>, ExtraParams) const {
    UnifiedSymbolInfo info;
    info.symbol = CurrencyPair("BTC", "USDT");
    info.exchange = Exchange::BybitLinear;
    co_return SymbolInfoMap{{"BTCUSDT", info}};
  }
};

// A market for which nothing has been built yet.
class BareClient : public RestClient<BareClient> {
 public:
  // Only the three identity methods exist, so operations fall through to the defaults. With no
  // kDoesNotSupport of its own, the class gets the phrase "has yet to implement" for the
  // operations tried below.
  Exchange exchange() const { return Exchange::BinanceSpot; }
  std::string client_id() const { return "bare"; }
  Task<std::string> base_url() const { co_return "https://bare.test"; }
};

OrderRequest order(double qty, std::string cid, double price = 10.0) {
  OrderRequest o;
  o.currency_pair = CurrencyPair("BTC", "USDT");
  o.quantity = qty;
  o.price = price;
  o.client_order_id = ClientOrderId(cid);
  return o;
}

class UnifiedAdapter : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so no test sees a client that another has
  // used.
  std::unique_ptr<UnifiedRestClient> client = make_unified_client<FakeLinearClient>();
};

TEST_F(UnifiedAdapter, CreateReducesToOrderResponse) {
  // The order reaches place_order, which answers 1001 and echoes abc. Symbol, price, quantity and
  // side are in the native reply but not in the reduced one, as the debug text below shows.
  auto r = run(client->unified_create_order(order(1, "abc")));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exchange, Exchange::BybitLinear);
  EXPECT_EQ(r->exchange_order_id, ExchangeOrderId("1001"));
  EXPECT_EQ(r->client_order_id, ClientOrderId("abc"));
  // orig holds the record as its Describe specialisation writes it, so the key is orderId and not
  // order_id.
  EXPECT_EQ(r->orig, boost::json::parse("{\"orderId\":\"1001\"}"));
  EXPECT_EQ(lx_core::fmt::debug_string(*r),
            "OrderResponse { exchange: BybitLinear, exchange_order_id: ExchangeOrderId(\"1001\"), "
            "client_order_id: ClientOrderId(\"abc\"), orig: Object {\"orderId\": String(\"1001\")} }");

  // A cancellation keeps only the identifiers; its record writes as {}.
  auto c = run(client->unified_cancel_order(CancelOrderRequest{std::nullopt, ExchangeOrderId("77"), std::nullopt}));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->exchange_order_id, ExchangeOrderId("77"));
  EXPECT_EQ(c->client_order_id, ClientOrderId("c-77"));
  EXPECT_EQ(c->orig, boost::json::object());
}

TEST_F(UnifiedAdapter, NativeFailureArrivesUnchangedAsExchange) {
  auto r = run(client->unified_create_order(order(0, "abc")));
  ASSERT_FALSE(r);
  const UnifiedRestClientError& e = r.error();
  EXPECT_EQ(e.kind(), UnifiedRestClientError::Kind::Exchange);
  ASSERT_NE(e.exchange_error(), nullptr);
  EXPECT_EQ(e.serde_error(), nullptr);
  // The downcast succeeds only if the native error object itself is carried along, not just its
  // text.
  const ExchangeError* inner = e.exchange_error()->downcast<ExchangeError>();
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->code, 10003);
  EXPECT_EQ(e.to_string(), "An error occurred while calling the exchange's rest API: " + inner->to_string());
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(e.to_string().rfind("An error occurred while calling the exchange's rest API: Type: Authentication", 0),
            0u);
  EXPECT_EQ(e.debug(), "Exchange(" + inner->to_string() + ")");

  auto all = run(client->unified_cancel_all_orders(CancelAllOrdersRequest{}));
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().to_string(), "An error occurred while calling the exchange's rest API: no pair");
}

TEST_F(UnifiedAdapter, BatchKeepsOrderAndFirstBadRecordEndsIt) {
  auto three = run(client->unified_batch_create_order({order(1, "a"), order(1, "b"), order(1, "c")}));
  ASSERT_TRUE(three);
  ASSERT_EQ(three->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*three)[i].client_order_id, ClientOrderId(std::string(1, static_cast<char>('a' + i))));
    // The fake made this id from the text of the index, so an id built from the number must
    // compare equal to it.
    EXPECT_EQ((*three)[i].exchange_order_id, ExchangeOrderId(i));
    EXPECT_EQ((*three)[i].orig, boost::json::parse("[1]"));
  }
  // An empty batch is a success with no entries, not an error.
  auto none = run(client->unified_batch_create_order({}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Records b and c are both broken, through prices -1 and -2. The error has to be that of b,
  // whose text ends after five characters, hence column 5; the good record a is not returned.
  auto broken = run(client->unified_batch_create_order({order(1, "a"), order(1, "b", -1), order(1, "c", -2)}));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), UnifiedRestClientError::Kind::SerDe);
  ASSERT_NE(broken.error().serde_error(), nullptr);
  EXPECT_EQ(broken.error().exchange_error(), nullptr);
  EXPECT_EQ(broken.error().to_string(),
            "An error occurred while parsing the response from the exchange's rest API: "
            "EOF while parsing a value at line 1 column 5");
  EXPECT_EQ(broken.error().debug(), "SerDe(Error(\"EOF while parsing a value\", line: 1, column: 5))");
}

TEST_F(UnifiedAdapter, OpenOrdersAndPassThroughOperations) {
  auto open = run(client->unified_get_open_orders(std::nullopt, std::nullopt));
  ASSERT_TRUE(open);
  ASSERT_EQ(open->size(), 2u);
  EXPECT_EQ((*open)[0].price, 100.5);
  EXPECT_EQ((*open)[0].quantity, 2.0);
  EXPECT_EQ((*open)[1].exchange_order_id, ExchangeOrderId("2"));
  // The optionals that were reset arrive as 0.0, so a missing price reads the same as a price of
  // zero.
  EXPECT_EQ((*open)[1].price, 0.0);
  EXPECT_EQ((*open)[1].quantity, 0.0);
  EXPECT_EQ((*open)[1].symbol, "BTC/USDT");

  auto failed = run(client->unified_get_open_orders(std::nullopt, ParamMap{}));
  ASSERT_FALSE(failed);
  // message() gives the inner text alone; the fixed prefix belongs to to_string() of the unified
  // error.
  EXPECT_EQ(failed.error().exchange_error()->message(), "timed out");

  auto all = run(client->unified_cancel_all_orders(CancelAllOrdersRequest{CurrencyPair("BTC", "USDT"), {}}));
  EXPECT_TRUE(all);
  auto hedge = run(client->unified_get_current_hedge_mode(std::nullopt));
  ASSERT_TRUE(hedge);
  EXPECT_TRUE(*hedge);
  auto infos = run(client->unified_symbol_info(std::nullopt, std::nullopt));
  ASSERT_TRUE(infos);
  EXPECT_EQ(infos->at("BTCUSDT").symbol, CurrencyPair("BTC", "USDT"));
}

TEST_F(UnifiedAdapter, IdentityIsStable) {
  EXPECT_EQ(run(client->base_url()), "https://api.fake.test");
  EXPECT_EQ(run(client->base_url()), run(client->base_url()));
  EXPECT_EQ(client->exchange(), Exchange::BybitLinear);
  EXPECT_EQ(client->client_id(), "fake-1");
  // An order is placed between the two exchange() checks to show that use does not change the
  // identity.
  EXPECT_TRUE(run(client->unified_create_order(order(1, "x"))));
  EXPECT_EQ(client->exchange(), Exchange::BybitLinear);
  EXPECT_EQ(lx_core::fmt::debug_string(*client), "RestClient { exchange: BybitLinear, client_id: \"fake-1\" }");
}

TEST(UnifiedAdapterDefaults, OperationsNotOfferedAnswerTheMarketsPhrase) {
  auto linear = make_unified_client<FakeLinearClient>();
  auto bare = make_unified_client<BareClient>();
  const std::string prefix = "An error occurred while calling the exchange's rest API: ";

  // The answer names the native operation, cancel_batch_order, and not the unified method that was
  // called.
  auto batch = run(linear->unified_batch_cancel_order({}));
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().to_string(), prefix + "BybitLinear has yet to implement cancel_batch_order");
  // This operation and the snapshot below are both in kDoesNotSupport, which changes the phrase.
  auto replace = run(linear->unified_replace_order(ReplaceOrderRequest{}));
  ASSERT_FALSE(replace);
  EXPECT_EQ(replace.error().exchange_error()->message(), "BybitLinear does not support replace_order");
  auto book = run(linear->unified_order_book_snapshot(CurrencyPair("BTC", "USDT"), std::nullopt));
  ASSERT_FALSE(book);
  EXPECT_EQ(book.error().exchange_error()->message(), "BybitLinear does not support get_order_book_snapshot");

  // An unexpected success reads "ok" and fails the comparison, so error() is not touched when
  // there is no error.
  auto msg = [](const auto& r) { return r ? std::string("ok") : r.error().exchange_error()->message(); };
  // Each row pairs the answer to a unified call with the native name it must mention. The two can
  // differ: unified_funding_rate is reported as get_funding_rate, and unified_create_order as
  // place_order.
  const std::vector<std::pair<std::string, std::string>> got{
      {msg(run(bare->unified_create_order(order(1, "a")))), "place_order"},
      {msg(run(bare->unified_cancel_all_orders({}))), "cancel_all_orders"},
      {msg(run(bare->unified_get_open_orders(std::nullopt, std::nullopt))), "get_open_orders"},
      {msg(run(bare->unified_get_open_positions(std::nullopt, std::nullopt))), "get_open_positions"},
      {msg(run(bare->unified_get_wallet_balance(std::nullopt, std::nullopt))), "get_account_balance"},
      {msg(run(bare->unified_funding_rate(CurrencyPair("BTC", "USDT")))), "get_funding_rate"},
      {msg(run(bare->unified_batch_create_order({}))), "place_batch_order"},
      {msg(run(bare->unified_batch_replace_order({}))), "replace_batch_order"},
      {msg(run(bare->unified_get_spot_margin_info({"BTC"}))), "get_spot_margin_info"},
      {msg(run(bare->unified_get_order(CurrencyPair("BTC", "USDT"), "c"))), "get_order_details"},
  };
  for (const auto& [text, op] : got) EXPECT_EQ(text, "BinanceSpot has yet to implement " + op);
}

TEST(OrderResponseDebug, JsonValueForms) {
  // Integers, negatives and fractions all print as Number. Null has no parentheses, and an empty
  // object closes its braces without a space.
  OrderResponse r{Exchange::OkxSpot, ExchangeOrderId("9"), ClientOrderId("c"),
                  boost::json::parse("{\"a\":[1,-2,1.5,true,null],\"b\":{}}")};
  EXPECT_EQ(lx_core::fmt::debug_string(r),
            "OrderResponse { exchange: OkxSpot, exchange_order_id: ExchangeOrderId(\"9\"), client_order_id: "
            "ClientOrderId(\"c\"), orig: Object {\"a\": Array [Number(1), Number(-2), Number(1.5), Bool(true), "
            "Null], \"b\": Object {}} }");
  r.orig = boost::json::parse("{\"k\":\"v\"}");
  // In pretty form even a lone scalar such as "v" moves to its own line inside its wrapper, while
  // the object's brace stays beside the word Object.
  EXPECT_EQ(lx_core::fmt::debug_string(r, true),
            "OrderResponse {\n"
            "    exchange: OkxSpot,\n"
            "    exchange_order_id: ExchangeOrderId(\n"
            "        \"9\",\n"
            "    ),\n"
            "    client_order_id: ClientOrderId(\n"
            "        \"c\",\n"
            "    ),\n"
            "    orig: Object {\n"
            "        \"k\": String(\n"
            "            \"v\",\n"
            "        ),\n"
            "    },\n"
            "}");
}

}  // namespace
