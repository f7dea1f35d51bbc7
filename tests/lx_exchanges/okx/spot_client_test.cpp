// The OKX spot and spot-margin clients over a scripted sender: every
// operation's method, address, body and signature, the checks that come
// before sending (nothing is sent when one fails), and the reading of replies.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <memory>
#include <string>
#include <vector>

#include "lx_core/cache/cache.hpp"
#include "lx_core/domain/exchanges/rest_caller.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "lx_exchanges/okx/spot/rest/client.hpp"
#include "lx_exchanges/okx/spotmargin/rest/client.hpp"
#include "lx_exchanges/testing/env_guard.hpp"
#include "lx_exchanges/testing/fixtures.hpp"
#include "testing/scripted_sender.hpp"

namespace lx_exchanges::okx::spot::rest {
namespace {

using lx_core::client::rest::HttpRequest;
using lx_core::domain::exchanges::config::RestConfigCachedWithAPIPassphrase;
using lx_core::domain::exchanges::entities::ClientOrderId;
using lx_core::domain::exchanges::entities::ExchangeOrderId;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::TimeInForce;
using lx_core::runtime::block_on;
using testing_support::ScriptedReply;
using testing_support::ScriptedSender;

std::string fixture(const char* name) { return lx_exchanges::test::load_fixture("okx", name); }
// Milliseconds since 1970, which the headers show as 2020-12-08T09:08:57.715Z. A fixed time makes
// the signature the same on each run.
std::uint64_t fixed_clock() { return 1607418537715ull; }

// Mainnet without a cache is the default; the Testnet check passes both arguments. The credentials
// here must match those given to the HeadersBuilderOkx that recomputes the signature.
RestConfigCachedWithAPIPassphrase<> config(Environment env = Environment::Mainnet,
                                           lx_core::cache::SharedCache cache = nullptr) {
  RestConfigCachedWithAPIPassphrase<> c;
  c.api_key = "okx-key-0001";
  c.api_secret = "okx-secret";
  c.api_passphrase = "okx-pass";
  c.environment = env;
  c.cache = std::move(cache);
  return c;
}

// A client of `C` built from the instrument fixture (two list requests),
// with the requests of its construction cleared.
template <class C>
struct Harness {
  // Shared with the client, so replies can still be queued and requests read after construction.
  std::shared_ptr<ScriptedSender> sender = std::make_shared<ScriptedSender>();
  // Optional because create can fail; it then stays empty.
  std::optional<C> client;
  // Index of the first request that belongs to the test itself; sent() starts reading there.
  std::size_t construction_requests = 0;

  // Both replies are queued before create runs, since create sends its list requests at once. The
  // checks are EXPECT because a gtest ASSERT returns from the function and cannot be used in a
  // constructor.
  Harness() {
    // A local object, so it covers the whole of create and ends with the constructor. The
    // addresses expected below are written out in full and would not match if this variable
    // pointed elsewhere.
    test::EnvGuard env("ORVANE_OKX_REST_URL", std::nullopt);
    sender->push(ScriptedReply::respond(200, fixture("instruments_spot.json")));
    sender->push(ScriptedReply::respond(200, fixture("instruments_spot.json")));
    // The clock goes in as a function pointer, which is how the timestamp and the signature become
    // predictable.
    auto built = block_on(C::create(config(), std::nullopt, sender, &fixed_clock));
    EXPECT_TRUE(built) << built.error().to_string();
    if (built) client.emplace(std::move(built).value());
    // Counted after create has finished, so both list requests fall before the mark.
    construction_requests = sender->request_count();
  }
  // Queues a reply with status 200. It has to be called before the operation that will consume it.
  void reply(const std::string& body) { sender->push(ScriptedReply::respond(200, body)); }
  // Returns a copy of the requests made since construction; the sender's own list is left as it
  // is.
  std::vector<HttpRequest> sent() const {
    auto all = sender->requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(construction_requests), all.end()};
  }
  // Checks that exactly one request was sent since construction. The copy is kept in `last`, so
  // the returned reference outlives the call, but the next call of only() replaces the vector and
  // ends earlier references. A test that needs this for several operations builds a new Harness
  // for each.
  const HttpRequest& only() {
    last = sent();
    EXPECT_EQ(last.size(), 1u);
    return last.front();
  }
  std::vector<HttpRequest> last;
};

// The message of an exchange error, else the error's text.
std::string message_of(const Error& e) {
  // downcast gives a null pointer when the error is of another kind, and the general text is used
  // instead.
  const auto* ex = e.downcast<lx_core::domain::exchanges::common::ExchangeError>();
  return ex ? ex->message : e.to_string();
}

std::string header(const HttpRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "<none>";
}

// The quote currency is fixed to USDT; a limit buy is the default. For market orders the price
// still matters: it is used to work out the order's value.
OrderRequest order(const char* base, double qty, double price, OrderType::Kind kind = OrderType::Kind::Limit,
                   OrderSide side = OrderSide::Buy) {
  OrderRequest o;
  o.currency_pair = CurrencyPair(base, "USDT");
  o.quantity = qty;
  o.price = price;
  o.order_type = OrderType(kind);
  o.side = side;
  return o;
}

TEST(OkxSpotClient, ConstructionAndIdentity) {
  Harness<Client> h;
  ASSERT_TRUE(h.client);
  // One request for each of the two queued replies.
  EXPECT_EQ(h.construction_requests, 2u);
  const auto reqs = h.sender->requests();
  EXPECT_EQ(reqs[0].url, "https://aws.okx.com/api/v5/public/instruments?instType=SPOT");
  EXPECT_EQ(header(reqs[0], "x-simulated-trading"), "0");
  // The clock value 1607418537715 with its milliseconds kept: .715 at the end.
  EXPECT_EQ(header(reqs[0], "OK-ACCESS-TIMESTAMP"), "2020-12-08T09:08:57.715Z");
  EXPECT_EQ(h.client->client_id(), "okx-spot");
  EXPECT_EQ(block_on(h.client->base_url()), "aws.okx.com");
  EXPECT_EQ(h.client->exchange(), Exchange::OkxSpot);
  // The same fixture answered both list requests, and the result still counts two instruments, not
  // four.
  EXPECT_EQ(h.client->symbol_info().size(), 2u);

  // No reply is queued for these lookups, so they must be answered from the list loaded at
  // construction.
  auto one = block_on(h.client->get_symbol_info(CurrencyPair("BTC", "USDT"), std::nullopt));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  auto missing = block_on(h.client->get_symbol_info(CurrencyPair("DOGE", "USDT"), std::nullopt));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Unable to find symbol info for DOGE-USDT");

  // Testnet is refused before the cache or the network.
  auto sender = std::make_shared<ScriptedSender>();
  auto cache = lx_core::cache::make_in_memory_cache(4);
  // This sender has no scripted reply, and the count of zero below shows that the refusal came
  // before any request.
  auto testnet = block_on(Client::create(config(Environment::Testnet, cache), std::nullopt, sender));
  ASSERT_FALSE(testnet);
  EXPECT_EQ(testnet.error().to_string(), "Testnet is not supported on OKX");
  EXPECT_EQ(sender->request_count(), 0u);
}

// Calls order_params directly, so nothing is sent and no reply is needed. Spot and margin cases
// share one table because the same order can give different bodies on the two markets.
TEST(OkxSpotClient, PlacementBodiesBySpotAndMargin) {
  struct Case {
    const char* name;
    bool margin;
    OrderRequest order;
    // Compared as exact text, so the order of keys counts: they are expected in alphabetical
    // order.
    std::string body;
  };
  // Takes the order by value, applies the change and returns it, so a table row can set fields
  // that order() has no argument for.
  auto with = [](OrderRequest o, auto&& change) {
    change(o);
    return o;
  };
  // The numbers sit on the edges. 0.123456 BTC is cut, not rounded, to 0.12345, while the price is
  // left alone. A market buy of 0.5 at 2.0 is worth exactly 1.0 and just passes. A spot market buy
  // names base_ccy, so sz stays 0.5 ETH; on margin sz is in quote, and 0.125 at 100 gives 12.5,
  // cut to 12. On margin ccy follows the side: USDT for a buy, ETH for a sell.
  const Case cases[] = {
      {"spot limit, px uncut, sz cut to minSz", false, order("BTC", 0.123456, 25000.5),
       R"({"instId":"BTC-USDT","ordType":"limit","px":"25000.5","side":"buy","sz":"0.12345","tdMode":"cash"})"},
      {"spot market buy at notional 1.0", false, order("ETH", 0.5, 2.0, OrderType::Kind::Market),
       R"({"instId":"ETH-USDT","ordType":"market","side":"buy","sz":"0.5","tdMode":"cash","tgtCcy":"base_ccy"})"},
      {"spot market sell", false, order("ETH", 0.5, 0.0, OrderType::Kind::Market, OrderSide::Sell),
       R"({"instId":"ETH-USDT","ordType":"market","side":"sell","sz":"0.5","tdMode":"cash"})"},
      {"spot LimitMaker is a post-only limit order", false, order("ETH", 0.5, 2000.0, OrderType::Kind::LimitMaker),
       R"({"instId":"ETH-USDT","ordType":"post_only","px":"2000","side":"buy","sz":"0.5","tdMode":"cash"})"},
      {"margin LimitMaker too", true, order("ETH", 0.5, 2000.0, OrderType::Kind::LimitMaker, OrderSide::Sell),
       R"({"ccy":"ETH","instId":"ETH-USDT","ordType":"post_only","px":"2000","quickMgnType":"auto_borrow",)"
       R"("side":"sell","sz":"0.5","tdMode":"cross"})"},
      {"spot post-only with id and extras", false,
       with(order("BTC", 1.0, 100.0),
            [](OrderRequest& o) {
              // The flag alone turns a limit order into ordType post_only, the same result as the
              // LimitMaker kind.
              o.post_only = true;
              // Letters and digits only, so it passes the id check that refuses "abc-1" further
              // down.
              o.client_order_id = ClientOrderId("Ab12");
              // One stopLossPrice fills both slOrdPx and slTriggerPx, auto_borrow becomes
              // quickMgnType, and the unknown key foo is dropped without an error.
              o.extra_params = lx_core::domain::exchanges::entities::ParamMap{
                  {"stopLossPrice", "90"}, {"auto_borrow", "auto_borrow"}, {"foo", "x"}};
            }),
       R"({"clOrdId":"Ab12","instId":"BTC-USDT","ordType":"post_only","px":"100","quickMgnType":"auto_borrow",)"
       R"("side":"buy","slOrdPx":"90","slTriggerPx":"90","sz":"1","tdMode":"cash"})"},
      {"margin market buy in quote, ccy by side", true, order("ETH", 0.125, 100.0, OrderType::Kind::Market),
       R"({"ccy":"USDT","instId":"ETH-USDT","ordType":"market","quickMgnType":"auto_borrow","side":"buy",)"
       R"("sz":"12","tdMode":"cross"})"},
      {"spot IOC limit is OKX's ioc type with its price", false,
       with(order("ETH", 0.5, 2000.0), [](OrderRequest& o) { o.time_in_force = TimeInForce::IOC; }),
       R"({"instId":"ETH-USDT","ordType":"ioc","px":"2000","side":"buy","sz":"0.5","tdMode":"cash"})"},
      {"margin FOK limit is fok", true,
       with(order("ETH", 0.25, 2000.0, OrderType::Kind::Limit, OrderSide::Sell),
            [](OrderRequest& o) { o.time_in_force = TimeInForce::FOK; }),
       R"({"ccy":"ETH","instId":"ETH-USDT","ordType":"fok","px":"2000","quickMgnType":"auto_borrow","side":"sell",)"
       R"("sz":"0.25","tdMode":"cross"})"},
      {"margin limit sell", true, order("ETH", 0.25, 2000.0, OrderType::Kind::Limit, OrderSide::Sell),
       R"({"ccy":"ETH","instId":"ETH-USDT","ordType":"limit","px":"2000","quickMgnType":"auto_borrow","side":"sell",)"
       R"("sz":"0.25","tdMode":"cross"})"},
  };
  // Built once for all cases, as building a body leaves no request behind.
  Harness<Client> spot;
  Harness<spotmargin::rest::Client> margin;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Casting one arm to the common base gives the conditional a single type, so the result is a
    // reference to the harness's client and not a copy.
    const SpotClient& client = c.margin ? static_cast<const SpotClient&>(*margin.client) : *spot.client;
    auto body = client.order_params(c.order);
    // Must stop here on failure, because the next line takes the value.
    ASSERT_TRUE(body) << body.error().to_string();
    EXPECT_EQ(lx_core::client::rest::write_json(body.value()).value(), c.body);
  }
}

TEST(OkxSpotClient, PlaceOrderSendsSignedAndReadsTheFirstEntry) {
  Harness<Client> h;
  h.reply(fixture("order_create_reply.json"));
  auto placed = block_on(h.client->place_order(order("BTC", 0.5, 100.0)));
  ASSERT_TRUE(placed) << placed.error().to_string();
  // Refers into h.last, so it is good only until only() is called again.
  const HttpRequest& r = h.only();
  EXPECT_EQ(r.method, lx_core::client::rest::HTTPMethod::POST);
  EXPECT_EQ(r.url, "https://aws.okx.com/api/v5/trade/order");
  EXPECT_EQ(*r.body, R"({"instId":"BTC-USDT","ordType":"limit","px":"100","side":"buy","sz":"0.5","tdMode":"cash"})");
  // Built from the same credentials as config(). The signature comparison therefore checks which
  // text was signed: timestamp, method, path without the host, then the body exactly as sent.
  const HeadersBuilderOkx check(API::Spot, "okx-key-0001", "okx-secret", "okx-pass", Environment::Mainnet);
  EXPECT_EQ(header(r, "OK-ACCESS-SIGN"),
            check.sign("2020-12-08T09:08:57.715ZPOST/api/v5/trade/order" + *r.body));
  EXPECT_EQ(header(r, "OK-ACCESS-PASSPHRASE"), "okx-pass");
  // The ids come from the reply, while the quantity below equals the one requested.
  EXPECT_EQ(placed->exchange_order_id, ExchangeOrderId("101"));
  EXPECT_EQ(placed->client_order_id, ClientOrderId("b1"));
  // Written with a slash here; the records of open orders carry OKX's dashed form, BTC-USDT.
  EXPECT_EQ(placed->symbol, "BTC/USDT");
  EXPECT_EQ(placed->quantity, 0.5);
  EXPECT_EQ(placed->exchange, Exchange::OkxSpot);

  // orig through the unified interface: the record's own field names.
  h.reply(fixture("order_create_reply.json"));
  // The unified client owns a copy of the client. The copy still sends through the harness's
  // sender, which is why a reply queued on h reaches it.
  auto unified = lx_core::domain::exchanges::make_unified_client<Client>(Client(*h.client));
  auto response = block_on(unified->unified_create_order(order("BTC", 0.5, 100.0)));
  ASSERT_TRUE(response);
  // orig is written with the record's names, order_id and order_link_id, and not with OKX's ordId
  // and clOrdId.
  EXPECT_EQ(boost::json::serialize(response->orig),
            R"({"order_id":"101","order_link_id":"b1","s_code":"0","s_msg":"","tag":""})");

  // An empty data list and text after the envelope are parsing errors, never aborts.
  for (const auto& [body, message] : std::initializer_list<std::pair<const char*, const char*>>{
           {R"({"code":"0","msg":"","data":[]})", "Unable to parse order: empty data list"},
           {R"({"code":"0","msg":"","data":[]} x)", "Unable to parse response.content: "}}) {
    // The second body is a complete envelope followed by a stray x, so the reader must look past
    // the closing brace to refuse it.
    h.reply(body);
    auto bad = block_on(h.client->place_order(order("BTC", 0.5, 100.0)));
    ASSERT_FALSE(bad);
    const auto* e = bad.error().downcast<lx_core::domain::exchanges::common::ExchangeError>();
    // Stops before the pointer is used; an error of another kind would give null.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->error_type.kind(), lx_core::domain::exchanges::common::ExchangeErrorKind::ParsingError);
    // Only the start is compared, since the JSON reader may add its own text after the colon.
    EXPECT_EQ(e->message.rfind(message, 0), 0u) << e->message;
  }
}

TEST(OkxSpotClient, RefusalsSendNothing) {
  Harness<Client> h;
  auto with_id = order("BTC", 0.5, 100.0);
  // The dash breaks the rule of letters and digits only.
  with_id.client_order_id = ClientOrderId("abc-1");
  // Has an order id but no pair, so the missing pair is the only thing wrong.
  CancelOrderRequest no_pair;
  no_pair.order_id = ExchangeOrderId("1");
  auto stop_limit = order("BTC", 0.5, 50100.0);
  // Replaces the plain limit kind with one that carries a trigger at 50000, below the limit price
  // of 50100.
  stop_limit.order_type = OrderType::stop_limit(lx_core::domain::exchanges::entities::Direction::Up, 50000.0);
  struct Case {
    const char* name;
    // The operations return different result types; each row wraps its call and keeps only success
    // or the error, so one loop can run them all.
    std::function<Res<void>()> run;
    std::string message;
  };
  // The returned function runs after place has returned, so the order is captured by copy. The
  // harness is captured by reference and outlives the table.
  const auto place = [&h](OrderRequest o) {
    return [&h, o] { auto r = block_on(h.client->place_order(o)); return r ? Res<void>{} : Res<void>{lx_core::Err<Error>{r.error()}}; };
  };
  // The same pattern for one extra parameter: name and value are copied into the returned
  // function.
  const auto open_orders = [&h](std::string param, std::string value) {
    return [&h, param, value] {
      auto r = block_on(h.client->get_open_orders(std::nullopt, lx_core::domain::exchanges::entities::ParamMap{{param, value}}));
      return r ? Res<void>{} : Res<void>{lx_core::Err<Error>{r.error()}};
    };
  };
  // Each row has one fault. 0.000001 BTC is under the minimum of 0.00001, and 101 ETH is over the
  // maximum of 100. NaN needs its own row because both "less than" and "greater than" are false
  // for it, so a plain range test would let it through. A market buy of 0.4 at 2.0 is worth 0.8,
  // under 1.0. An & inside a filter value would begin a second query parameter, so the value is
  // refused, not sent.
  const Case cases[] = {
      {"unknown pair", place(order("DOGE", 1.0, 1.0)), "This currency pair is invalid: CurrencyPair { base: \"DOGE\", quote: \"USDT\" }"},
      {"below minimum", place(order("BTC", 0.000001, 1.0)),
       "The quantity is invalid: 1e-6, quantity must be within: 1e-5, and: 9999999999.0"},
      {"above maximum", place(order("ETH", 101.0, 1.0)), "The quantity is invalid: 101.0, quantity must be within: 0.01, and: 100.0"},
      {"not a number", place(order("ETH", std::nan(""), 1.0)), "The quantity is invalid: NaN, quantity must be within: 0.01, and: 100.0"},
      {"market buy below 1.0", place(order("ETH", 0.4, 2.0, OrderType::Kind::Market)),
       "The quantity is invalid: 0.4, in market order the quantity multiply market price must be more than 1.0"},
      {"stop-limit: OKX takes triggers only as algo orders",
       place(stop_limit),
       "OkxSpot takes no stop orders: OKX takes trigger orders only through its algo-order endpoint "
       "(/api/v5/trade/order-algo), which this engine does not have"},
      {"client id", place(with_id),
       "ClientOrderId can only exists a combination of case-sensitive alphanumerics, all numbers, or all letters of up to 32 characters."},
      {"cancel without pair", [&h, no_pair] { auto r = block_on(h.client->cancel_order(no_pair)); return r ? Res<void>{} : Res<void>{lx_core::Err<Error>{r.error()}}; },
       "Currency pair is required"},
      {"limit zero", open_orders("limit", "0"), "Invalid limit request params input, must within 1 to 50!"},
      {"limit 101", open_orders("limit", "101"), "Invalid limit request params input, must within 1 to 50!"},
      {"limit text", open_orders("limit", "abc"), "Unable to parse limit value: \"abc\", error: ParseIntError { kind: InvalidDigit }"},
      {"limit empty", open_orders("limit", ""), "Unable to parse limit value: \"\", error: ParseIntError { kind: Empty }"},
      {"filter smuggles a key", open_orders("state", "live&instId=ETH-USDT"), "Invalid state value: \"live&instId=ETH-USDT\""},
      {"cancel all", [&h] { return block_on(h.client->cancel_all_orders(CancelAllOrdersRequest{})); }, "OKX has no [cancel_all_orders]"},
      {"positions", [&h] { auto r = block_on(h.client->get_open_positions(std::nullopt, std::nullopt)); return r ? Res<void>{} : Res<void>{lx_core::Err<Error>{r.error()}}; },
       "Rest API does not support get open positions!"},
      {"order details", [&h] { auto r = block_on(h.client->get_order_details(CurrencyPair("BTC", "USDT"), "x")); return r ? Res<void>{} : Res<void>{lx_core::Err<Error>{r.error()}}; },
       "not yet implemented"},
      {"replace", [&h] { auto r = block_on(h.client->replace_order({})); return r ? Res<void>{} : Res<void>{lx_core::Err<Error>{r.error()}}; },
       "OkxSpot does not support replace_order"},
      {"funding rate", [&h] { auto r = block_on(h.client->get_funding_rate(CurrencyPair("BTC", "USDT"))); return r ? Res<void>{} : Res<void>{lx_core::Err<Error>{r.error()}}; },
       "OkxSpot has yet to implement get_funding_rate"},
      {"balance ccy", [&h] { auto r = block_on(h.client->get_account_balance(std::vector<std::string>{"BTC&x=1"}, std::nullopt)); return r ? Res<void>{} : Res<void>{lx_core::Err<Error>{r.error()}}; },
       "Invalid ccy value: \"BTC&x=1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.run();
    // Ends the whole test at the first operation that succeeds, because the next line reads the
    // error.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.message);
  }
  // A batch fails whole on its first bad order.
  auto batch = block_on(h.client->place_batch_order({order("BTC", 0.5, 100.0), order("ETH", 0.001, 1.0), order("DOGE", 1, 1)}));
  ASSERT_FALSE(batch);
  // The orders are checked in sequence: BTC passes, ETH at 0.001 is under its minimum of 0.01, and
  // the unknown DOGE pair behind it is not the one reported. The valid BTC order is not sent
  // either.
  EXPECT_EQ(batch.error().to_string(), "The quantity is invalid: 0.001, quantity must be within: 0.01, and: 100.0");
  // Covers the table and the batch together, since sent() reaches back to the end of construction.
  EXPECT_TRUE(h.sent().empty());
}

// Each group gets its own Harness, because only() expects a single request since construction.
TEST(OkxSpotClient, QueriesAndBatches) {
  Harness<Client> h;
  // Open orders: the query, "+20" sent as digits, the kind mapping.
  h.reply(fixture("open_orders_reply.json"));
  auto open = block_on(h.client->get_open_orders(
      CurrencyPair("BTC", "USDT"), lx_core::domain::exchanges::entities::ParamMap{{"limit", "+20"}, {"state", "live"}, {"foo", "1"}}));
  ASSERT_TRUE(open) << open.error().to_string();
  // The parameters come out in alphabetical order and the unknown foo is left out. A raw + in a
  // query is often read as a space, so the parsed number is written back as 20.
  EXPECT_EQ(h.only().url, "https://aws.okx.com/api/v5/trade/orders-pending?instId=BTC-USDT&instType=SPOT&limit=20&state=live");
  ASSERT_EQ(open->size(), 2u);
  // OKX's post-only type comes back as two facts: the kind LimitMaker and the time in force
  // PostOnly.
  EXPECT_EQ((*open)[0].order_type, OrderType(OrderType::Kind::LimitMaker));
  EXPECT_EQ((*open)[0].time_in_force, TimeInForce::PostOnly);
  EXPECT_EQ((*open)[0].symbol, "BTC-USDT");
  EXPECT_EQ((*open)[0].reduce_only, false);  // "reduceOnly": "false"
  EXPECT_EQ((*open)[1].time_in_force, TimeInForce::IOC);
  EXPECT_EQ((*open)[1].quantity, 0.25);

  // Balance: flat details, equity read when it is a number.
  h.sender = std::make_shared<ScriptedSender>();
  Harness<Client> b;
  b.reply(fixture("balance_reply.json"));
  auto balances = block_on(b.client->get_account_balance(std::vector<std::string>{"BTC", "USDT"}, std::nullopt));
  ASSERT_TRUE(balances) << balances.error().to_string();
  // The currencies are joined with a plain comma in one ccy parameter, in the order given.
  EXPECT_EQ(b.only().url, "https://aws.okx.com/api/v5/account/balance?ccy=BTC,USDT");
  ASSERT_EQ(balances->size(), 2u);
  EXPECT_EQ((*balances)[0].wallet_balance, 100.25);
  EXPECT_EQ((*balances)[0].available_balance, 1234.5);
  EXPECT_EQ((*balances)[0].equity, 12.5);
  // No figure stays nullopt, so it cannot be mistaken for a profit of zero; the second record has
  // a real one, -0.25.
  EXPECT_EQ((*balances)[0].unrealised_pnl, std::nullopt);
  EXPECT_EQ((*balances)[1].unrealised_pnl, -0.25);

  // Book: 25 levels asked, the first book used, levels kept in order.
  Harness<Client> k;
  k.reply(fixture("books_reply.json"));
  auto book = block_on(k.client->get_order_book_snapshot(CurrencyPair("BTC", "USDT"), std::nullopt));
  ASSERT_TRUE(book) << book.error().to_string();
  // No depth was passed, so 25 is the client's own default.
  EXPECT_EQ(k.only().url, "https://aws.okx.com/api/v5/market/books?instId=BTC-USDT&sz=25");
  ASSERT_EQ(book->asks.size(), 2u);
  EXPECT_EQ(book->asks[0].price, 41006.8);
  EXPECT_EQ(book->bids[0].quantity, 0.30178218);
  EXPECT_EQ(lx_core::utils::time::unix_millis(book->last_update_time), 1500u);
  // The harness can be reused here because only() is not called again after this second request.
  k.reply(R"({"code":"0","msg":"","data":[]})");
  auto no_book = block_on(k.client->get_order_book_snapshot(CurrencyPair("BTC", "USDT"), std::nullopt));
  ASSERT_FALSE(no_book);
  EXPECT_EQ(message_of(no_book.error()), "Unable to parse ob_data: empty data list");

  // A batch of which OKX accepted a part (code 2): every entry reaches the caller.
  Harness<Client> p;
  p.reply(fixture("batch_create_partial.json"));
  auto batch = block_on(p.client->place_batch_order({order("BTC", 0.5, 100.0), order("ETH", 1.0, 10.0)}));
  // A partly accepted batch counts as success for the call as a whole. The caller has to read each
  // entry's s_code to learn which orders failed.
  ASSERT_TRUE(batch) << batch.error().to_string();
  EXPECT_EQ(p.only().url, "https://aws.okx.com/api/v5/trade/batch-orders");
  // `last` was filled by the only() call just above, so these two checks must stay in this order.
  EXPECT_EQ(*p.last.front().body,
            R"([{"instId":"BTC-USDT","ordType":"limit","px":"100","side":"buy","sz":"0.5","tdMode":"cash"},)"
            R"({"instId":"ETH-USDT","ordType":"limit","px":"10","side":"buy","sz":"1","tdMode":"cash"}])");
  ASSERT_EQ(batch->size(), 2u);
  // The refused ETH order keeps its place and its own code in the result.
  EXPECT_EQ((*batch)[1].orig.s_code, "51008");

  // Batch cancellation: one object per request, the entry codes kept.
  Harness<Client> c;
  // The second entry fails with 51400 although the envelope says 0.
  c.reply(R"({"code":"0","msg":"","data":[{"ordId":"1","clOrdId":"","sCode":"0","sMsg":""},)"
          R"({"ordId":"","clOrdId":"my-id","sCode":"51400","sMsg":"gone"}]})");
  CancelOrderRequest by_exchange;
  by_exchange.currency_pair = CurrencyPair("BTC", "USDT");
  by_exchange.order_id = ExchangeOrderId("1");
  // Copied from the first request, so pair and all else match and only the kind of id differs.
  CancelOrderRequest by_client = by_exchange;
  // order_id holds either kind of id, and the kind picks the key in the body: ordId or clOrdId.
  by_client.order_id = ClientOrderId("my-id");
  auto cancelled = block_on(c.client->cancel_batch_order({by_exchange, by_client}));
  ASSERT_TRUE(cancelled) << cancelled.error().to_string();
  EXPECT_EQ(*c.only().body, R"([{"instId":"BTC-USDT","ordId":"1"},{"clOrdId":"my-id","instId":"BTC-USDT"}])");
  // The call succeeds even so, and the failure shows only in the entry's own code.
  EXPECT_EQ((*cancelled)[1].orig.code, "51400");
}

TEST(OkxSpotClient, ErrorRepliesReachTheCallerUnchanged) {
  Harness<Client> h;
  // Here the envelope itself carries 51008, so the call fails; in the partial batch the same code
  // sat in one entry and the call succeeded.
  h.reply(R"({"code":"51008","msg":"Insufficient balance","data":[]})");
  auto placed = block_on(h.client->place_order(order("BTC", 0.5, 100.0)));
  ASSERT_FALSE(placed);
  const auto* e = placed.error().downcast<lx_core::domain::exchanges::common::ExchangeError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->error_type.kind(), lx_core::domain::exchanges::common::ExchangeErrorKind::InvalidOrder);
  // The code arrives as text and is kept as a number, so a caller can compare it directly.
  EXPECT_EQ(e->code, 51008);
}

}  // namespace
}  // namespace lx_exchanges::okx::spot::rest

namespace lx_exchanges::okx::spot::rest {
namespace {

// Uses the helpers above: an unnamed namespace reopened in the same translation unit is the same
// namespace.
TEST(OkxSpotMarginClient, WhereTheMarginMarketDiffers) {
  Harness<spotmargin::rest::Client> h;
  ASSERT_TRUE(h.client);
  EXPECT_EQ(h.client->exchange(), Exchange::OkxSpotMargin);
  // Both markets answer with the same client id, so exchange() is what tells them apart.
  EXPECT_EQ(h.client->client_id(), "okx-spot");

  // Borrowing terms: the named currencies in the reply's order, the daily rate per hour.
  h.reply(R"({"code":"0","msg":"","data":[{"basic":[{"ccy":"ETH","quota":"10","rate":"0.24"},)"
          R"({"ccy":"BTC","quota":"0","rate":"0.024"},{"ccy":"USDT","quota":"5","rate":"0.1"}],"vip":[],"regular":[]}]})");
  // Three names are asked and two records come back: lower-case btc adds nothing. ETH comes first
  // because the reply lists it first, and USDT is left out because it was not named.
  auto terms = block_on(h.client->get_spot_margin_info({"BTC", "ETH", "btc"}));
  ASSERT_TRUE(terms) << terms.error().to_string();
  const HttpRequest& r = h.only();
  EXPECT_EQ(r.url, "https://aws.okx.com/api/v5/public/interest-rate-loan-quota");
  // The public address gets this header too.
  EXPECT_EQ(header(r, "x-simulated-trading"), "0");
  ASSERT_EQ(terms->size(), 2u);
  EXPECT_EQ((*terms)[0].coin, "ETH");
  EXPECT_EQ((*terms)[0].max_borrow_amount, 10.0);
  // The daily 0.24 divided by 24 hours is 0.01. The comparison allows the last few bits that a
  // division can leave.
  EXPECT_DOUBLE_EQ((*terms)[0].hourly_interest_rate, 0.01);
  EXPECT_TRUE((*terms)[0].borrowable);
  EXPECT_EQ((*terms)[1].coin, "BTC");
  // A quota of 0 means that nothing can be borrowed; ETH with a quota of 10 can.
  EXPECT_FALSE((*terms)[1].borrowable);
  EXPECT_EQ((*terms)[1].exchange, Exchange::OkxSpotMargin);

  // Balances carry no equity or profit on this market.
  h.reply(fixture("balance_reply.json"));
  // The same fixture as in the spot test, where equity read 12.5 and the second profit -0.25. The
  // empty values here therefore come from the margin client and not from the reply.
  auto balances = block_on(h.client->get_account_balance(std::nullopt, std::nullopt));
  ASSERT_TRUE(balances) << balances.error().to_string();
  EXPECT_EQ((*balances)[0].equity, std::nullopt);
  EXPECT_EQ((*balances)[1].unrealised_pnl, std::nullopt);
  EXPECT_EQ((*balances)[1].exchange, Exchange::OkxSpotMargin);

  // This harness has already sent two requests of its own, so the count is taken here and compared
  // after the refused calls.
  const std::size_t before = h.sender->request_count();
  auto book = block_on(h.client->get_order_book_snapshot(CurrencyPair("BTC", "USDT"), std::nullopt));
  ASSERT_FALSE(book);
  EXPECT_EQ(book.error().to_string(), "OkxSpotMargin does not support get_order_book_snapshot");
  auto amend = block_on(h.client->replace_batch_order({}));
  ASSERT_FALSE(amend);
  // The wording differs on purpose from the order book message: "does not support" there, "has yet
  // to implement" here, and callers see the text as it stands.
  EXPECT_EQ(amend.error().to_string(), "OkxSpotMargin has yet to implement replace_batch_order");
  EXPECT_EQ(h.sender->request_count(), before);

  // The spot client offers no borrowing terms.
  Harness<Client> spot;
  // No reply is queued, as the refusal needs none.
  auto none = block_on(spot.client->get_spot_margin_info({"BTC"}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "OkxSpot has yet to implement get_spot_margin_info");
}

}  // namespace
}  // namespace lx_exchanges::okx::spot::rest
