// The KuCoin linear and inverse futures clients over a scripted sender: every
// operation's method, address, query and body, the checks that come before
// sending (nothing is sent when one fails), the reading of replies and the
// unified forms.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lx_core/domain/exchanges/rest_caller.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "lx_exchanges/kucoin/inverse/rest/client.hpp"
#include "lx_exchanges/kucoin/linear/rest/client.hpp"
#include "lx_exchanges/testing/env_guard.hpp"
#include "lx_exchanges/testing/fixtures.hpp"
#include "testing/scripted_sender.hpp"

namespace lx_exchanges::kucoin::futures {
namespace {

using lx_core::client::rest::HttpRequest;
using lx_core::client::rest::HTTPMethod;
using lx_core::domain::exchanges::entities::ClientOrderId;
using lx_core::domain::exchanges::entities::Direction;
using lx_core::domain::exchanges::entities::Environment;
using lx_core::domain::exchanges::entities::ExchangeOrderId;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::ParamMap;
using lx_core::domain::exchanges::entities::ReplaceOrderRequest;
using lx_core::domain::exchanges::entities::TimeInForce;
using lx_core::runtime::block_on;
using testing_support::ScriptedReply;
using testing_support::ScriptedSender;

std::string fixture(const char* name) { return lx_exchanges::test::load_fixture("kucoin", name); }
// The clock handed to the clients. Its value opens the signed text, so the signature checks
// further down spell out the same 1547015186532.
std::uint64_t fixed_millis() { return 1547015186532; }

// The signature checks below build their own signer from these same literals, so a changed key,
// secret or passphrase has to be changed there too.
Config config(Environment env = Environment::Mainnet) {
  Config c;
  c.api_key = "kc-key-0001";
  c.api_secret = "kc-secret-0001";
  c.api_passphrase = "kc-pass-0001";
  c.environment = env;
  return c;
}

// A client of `C` built from the contract fixture, with the request of its
// construction kept apart.
template <class C>
struct Harness {
  // The client and the harness hold the same sender, which lets a test queue replies and read
  // requests after the client has been built.
  std::shared_ptr<ScriptedSender> sender = std::make_shared<ScriptedSender>();
  // Stays empty when creation fails, so the tests assert it before they dereference it.
  std::optional<C> client;
  std::size_t construction_requests = 0;

  // Creating a client fetches the contract list, so that reply has to be queued before `create`
  // runs. The override variable is cleared meanwhile, so that the host follows from `env` and not
  // from the shell.
  explicit Harness(Environment env = Environment::Mainnet, const std::string& contracts = fixture("futures_contracts_active.json")) {
    test::EnvGuard guard("ORVANE_KUCOIN_REST_URL", std::nullopt);
    sender->push(ScriptedReply::respond(200, contracts));
    auto built = block_on(C::create(config(env), std::nullopt, sender, &fixed_millis));
    // This has to be EXPECT and not ASSERT: a fatal assertion returns a void expression, which a
    // constructor cannot do. The failure is recorded here and `client` is left empty.
    EXPECT_TRUE(built) << built.error().to_string();
    if (built) client.emplace(std::move(built).value());
    // Taken after creation, this count is the offset from which `sent()` starts. Without it, the
    // checks that nothing was sent would see the contract request.
    construction_requests = sender->request_count();
  }
  void reply(const std::string& body, std::uint16_t status = 200) { sender->push(ScriptedReply::respond(status, body)); }
  std::vector<HttpRequest> sent() const {
    auto all = sender->requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(construction_requests), all.end()};
  }
  // Needs at least one request sent after construction, because `back()` on an empty vector is
  // undefined.
  HttpRequest last() const { return sent().back(); }
  // The unified client sends through the harness's sender too, so `reply()` and `last()` work the
  // same for calls made through it.
  std::unique_ptr<lx_core::domain::exchanges::UnifiedRestClient> unified() const {
    return lx_core::domain::exchanges::make_unified_client<C>(*client);
  }
};

std::string header(const HttpRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "<none>";
}

// A request without a body gives a JSON null. Comparing parsed values ignores the order of keys
// but not the kind of number: a body with 9 does not equal an expected 9.0, nor does "5" equal 5.
boost::json::value body_of(const HttpRequest& r) { return r.body ? boost::json::parse(*r.body) : boost::json::value(); }

// Takes the bare message when the error is an exchange error, so that tests can compare it without
// the text `to_string()` may put around it.
std::string message_of(const Error& e) {
  const auto* ex = e.downcast<lx_core::domain::exchanges::common::ExchangeError>();
  return ex ? ex->message : e.to_string();
}

// A baseline that both markets accept, from which each case departs by an edit. The leverage is
// there because placement refuses an order that has no extra parameters. The quantity is in base
// units on the linear market and in contracts on the inverse one.
OrderRequest order(CurrencyPair pair, double qty, OrderType type = OrderType::Kind::Limit, double price = 30000.0) {
  OrderRequest o;
  o.currency_pair = std::move(pair);
  o.quantity = qty;
  o.price = price;
  o.order_type = type;
  o.side = OrderSide::Buy;
  o.time_in_force = TimeInForce::GTC;
  o.client_order_id = ClientOrderId("cid-1");
  o.extra_params = ParamMap{{"leverage", "5"}};
  return o;
}

const char* kPlaced = R"({"code":"200000","data":{"orderId":"5bd6e9286d99522a52e458de"}})";

TEST(KucoinFuturesClient, ConstructionIdentityAndContractMaps) {
  Harness<linear::rest::Client> linear;
  ASSERT_TRUE(linear.client);
  const auto construction = linear.sender->requests().front();
  EXPECT_EQ(construction.method, HTTPMethod::GET);
  EXPECT_EQ(construction.url, "https://api-futures.kucoin.com/api/v1/contracts/active");
  EXPECT_EQ(header(construction, "KC-API-KEY"), "kc-key-0001");
  EXPECT_EQ(linear.client->client_id(), "kucoin-linear_contract");
  EXPECT_EQ(linear.client->exchange(), Exchange::KucoinLinear);
  EXPECT_EQ(block_on(linear.client->base_url()), "api-futures.kucoin.com");
  // Raw and unified records under KuCoin's own contract symbol.
  EXPECT_EQ(linear.client->symbol_info().count("ETHUSDCM"), 1u);
  EXPECT_EQ(linear.client->unified_symbol_info().at("ETHUSDCM").symbol, CurrencyPair("ETH", "USDC"));
  EXPECT_EQ(linear.client->unified_symbol_info().at("XBTUSDTM").symbol, CurrencyPair("BTC", "USDT"));
  // The list holds both markets' contracts: the inverse XBTUSDM (multiplier
  // -1) is no linear contract, and every linear size is positive.
  EXPECT_EQ(linear.client->symbol_info().count("XBTUSDM"), 0u);
  EXPECT_EQ(linear.client->unified_symbol_info().count("XBTUSDM"), 0u);
  for (const auto& [key, info] : linear.client->unified_symbol_info()) {
    // A linear size is worked out from the contract's multiplier, so a zero or negative one would
    // give orders a meaningless size. The loop checks this for the whole map, whatever contracts
    // the fixture holds.
    EXPECT_GT(info.min_qty, 0.0) << key;
    EXPECT_GT(*info.quanto_multiplier, 0.0) << key;
  }
  const std::string debug = lx_core::fmt::debug_string(*linear.client);
  // `rfind` with position 0 matches at the start or not at all, so this is a prefix check that
  // leaves the rest of the text free to change.
  EXPECT_EQ(debug.rfind("Client { rest_client: ExchangeClient", 0), 0u) << debug;
  EXPECT_EQ(debug.find("kc-secret-0001"), std::string::npos);
  EXPECT_EQ(debug.find("kc-pass-0001"), std::string::npos);

  // Demo has to reach the sandbox futures host, which shows that the environment in the config
  // decides the address of the very first request.
  Harness<inverse::rest::Client> inverse(Environment::Demo);
  ASSERT_TRUE(inverse.client);
  EXPECT_EQ(inverse.sender->requests().front().url, "https://api-sandbox-futures.kucoin.com/api/v1/contracts/active");
  EXPECT_EQ(inverse.client->client_id(), "kucoin-inverse_contract");
  EXPECT_EQ(inverse.client->exchange(), Exchange::KucoinInverse);
  ASSERT_EQ(inverse.client->unified_symbol_info().size(), 1u);
  ASSERT_EQ(inverse.client->symbol_info().size(), 1u);
  // The map key keeps KuCoin's XBT while the pair inside says BTC. The multiplier of -1 in the
  // list comes out as 1.0, so inverse quantities are plain contract counts.
  const auto& xbt = inverse.client->unified_symbol_info().at("XBTUSDM");
  EXPECT_EQ(xbt.symbol, CurrencyPair("BTC", "USD"));
  EXPECT_EQ(xbt.quanto_multiplier, 1.0);
  EXPECT_EQ(xbt.min_qty, 1.0);

  // These lookups are answered from the maps filled at construction, which the check for no sent
  // requests at the end confirms. The three linear contracts are XBTUSDTM, ETHUSDCM and SOLUSDTM.
  auto all = block_on(linear.client->get_symbol_info(std::nullopt, std::nullopt));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  auto one = block_on(linear.client->get_symbol_info(CurrencyPair("BTC", "USDT"), std::nullopt));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->count("XBTUSDTM"), 1u);
  // A pair that is not listed is an error and not an empty map, so a caller need not check for
  // emptiness after a success.
  auto missing = block_on(linear.client->get_symbol_info(CurrencyPair("DOGE", "USDT"), std::nullopt));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Unable to find symbol info for DOGEUSDT");
  EXPECT_TRUE(linear.sent().empty());
}

TEST(KucoinFuturesClient, AContractThatDoesNotReadIsSkipped) {
  // A number in place of the symbol spoils one record of the list. That contract is dropped and
  // construction still succeeds, leaving two of the three linear contracts.
  const std::string list =
      test::edit(fixture("futures_contracts_active.json"), R"("symbol": "SOLUSDTM")", R"("symbol": 5)");
  Harness<linear::rest::Client> h(Environment::Mainnet, list);
  ASSERT_TRUE(h.client);
  EXPECT_EQ(h.client->symbol_info().count("XBTUSDTM"), 1u);
  EXPECT_EQ(h.client->symbol_info().count("ETHUSDCM"), 1u);
  EXPECT_EQ(h.client->unified_symbol_info().size(), 2u);
}

TEST(KucoinFuturesClient, LinearOrderBodies) {
  Harness<linear::rest::Client> h;
  ASSERT_TRUE(h.client);
  struct Case {
    const char* name;
    std::function<void(OrderRequest&)> edit;
    const char* body;
  };
  // Sizes go out in lots of the contract. With 0.001 BTC a lot, 0.0099 is 9.9 lots and is cut to
  // 9, since rounding up would order more than the caller asked for.
  const Case cases[] = {
      {"limit: lots truncated", [](OrderRequest& o) { o.quantity = 0.0099; },
       R"({"symbol":"XBTUSDTM","clientOid":"cid-1","size":9.0,"price":30000.0,"side":"buy","type":"limit",
           "timeInForce":"GTC","leverage":"5"})"},
      {"lots divided in decimal",
       [](OrderRequest& o) {
         o.currency_pair = CurrencyPair("SOL", "USDT");
         // In binary floating point 0.3 / 0.1 is 2.9999999999999996, which truncation would turn
         // into 2 lots. Dividing in decimal gives the 3 expected here.
         o.quantity = 0.3;
         // The baseline's price of 30000 is still set on the order, yet a market order's body must
         // not carry it.
         o.order_type = OrderType::Kind::Market;
         o.side = OrderSide::Sell;
         o.time_in_force = TimeInForce::IOC;
         // The flag is written as the string "true" and not as a JSON boolean; the comparison
         // tells the two apart.
         o.reduce_only = true;
       },
       R"({"symbol":"SOLUSDTM","clientOid":"cid-1","size":3.0,"side":"sell","type":"market","timeInForce":"IOC",
           "reduceOnly":"true","leverage":"5"})"},
      {"stop market carries its trigger",
       [](OrderRequest& o) { o.order_type = OrderType::stop_market(Direction::Down, 25000.5); },
       R"({"symbol":"XBTUSDTM","clientOid":"cid-1","size":1.0,"stop":"down","stopPrice":25000.5,
           "stopPriceType":"TP","side":"buy","type":"market","timeInForce":"GTC","leverage":"5"})"},
      {"stop limit, post only",
       [](OrderRequest& o) {
         o.order_type = OrderType::stop_limit(Direction::Up, 31000.0);
         o.post_only = true;
         // Post-only wins over the time in force: the body has "postOnly" and no "timeInForce",
         // although IOC is set here.
         o.time_in_force = TimeInForce::IOC;
       },
       R"({"symbol":"XBTUSDTM","clientOid":"cid-1","size":1.0,"price":30000.0,"stop":"up","stopPrice":31000.0,
           "stopPriceType":"TP","side":"buy","type":"limit","postOnly":"true","leverage":"5"})"},
      {"post-only time in force", [](OrderRequest& o) { o.time_in_force = TimeInForce::PostOnly; },
       R"({"symbol":"XBTUSDTM","clientOid":"cid-1","size":1.0,"price":30000.0,"side":"buy","type":"limit",
           "postOnly":"true","leverage":"5"})"},
      {"extras override and pass",
       [](OrderRequest& o) {
         // The order type asks for a trigger up at 1.0 while the extras say down at 100, and the
         // extras win. Their price stays a string, "100", whereas a price from the order type is
         // sent as a number.
         o.order_type = OrderType::stop_market(Direction::Up, 1.0);
         o.extra_params = ParamMap{{"stop", "down"},      {"stopPrice", "100"},  {"stopPriceType", "TP"},
                                   {"forceHold", "true"}, {"closeOrder", "false"}, {"remark", "note"},
                                   {"visibleSize", "1"}};
       },
       R"({"symbol":"XBTUSDTM","clientOid":"cid-1","size":1.0,"stop":"down","stopPrice":"100",
           "stopPriceType":"TP","side":"buy","type":"market","timeInForce":"GTC","forceHold":"true",
           "closeOrder":"false","remark":"note"})"},
  };
  for (const auto& c : cases) {
    // Every case starts from a fresh order, so no edit leaks into the next one. The 0.001 BTC is
    // exactly one lot, hence the size 1.0 in the cases that leave the quantity alone.
    OrderRequest o = order(CurrencyPair("BTC", "USDT"), 0.001);
    c.edit(o);
    // The reply is queued before the call because `block_on` runs the whole exchange, sending and
    // reading, before it returns.
    h.reply(kPlaced);
    auto placed = block_on(h.client->place_order(o));
    ASSERT_TRUE(placed) << c.name << ": " << placed.error().to_string();
    const HttpRequest r = h.last();
    EXPECT_EQ(r.method, HTTPMethod::POST) << c.name;
    EXPECT_EQ(r.url, "https://api-futures.kucoin.com/api/v1/orders") << c.name;
    EXPECT_EQ(body_of(r), boost::json::parse(c.body)) << c.name << ": " << *r.body;
    EXPECT_EQ(placed->quantity, o.quantity) << c.name;  // base units, not lots
  }
  // The signature covers the body as sent.
  const HttpRequest r = h.last();
  // The check uses the raw body string. Parsing and writing it again could change key order or
  // number format, and the signature would no longer match the bytes sent.
  const HeadersBuilderKucoin check(API::LinearContract, "kc-key-0001", "kc-secret-0001", "kc-pass-0001");
  EXPECT_EQ(header(r, "KC-API-SIGN"), check.sign("1547015186532POST/api/v1/orders" + *r.body));
}

TEST(KucoinFuturesClient, InverseOrderBodiesCountContracts) {
  Harness<inverse::rest::Client> h;
  ASSERT_TRUE(h.client);
  // Both spellings of bitcoin have to lead to the one contract XBTUSDM. The quantity 5.0 is
  // already a number of contracts and goes out as it is, with no division into lots.
  for (const auto& pair : {CurrencyPair("XBT", "USD"), CurrencyPair("BTC", "USD")}) {
    OrderRequest o = order(pair, 5.0, OrderType::stop_market(Direction::Down, 20000.0));
    // An unknown time in force does not refuse the order; it is sent as GTC.
    o.time_in_force = TimeInForce::UNKNOWN;
    h.reply(kPlaced);
    auto placed = block_on(h.client->place_order(o));
    ASSERT_TRUE(placed) << placed.error().to_string();
    EXPECT_EQ(body_of(h.last()), boost::json::parse(R"({"symbol":"XBTUSDM","clientOid":"cid-1","size":5.0,
        "stop":"down","stopPrice":20000.0,"stopPriceType":"TP","side":"buy","type":"market","timeInForce":"GTC",
        "leverage":"5"})"));
    // The placed order is named after the pair the caller passed, joined by a slash, and not after
    // the contract symbol in the body.
    EXPECT_EQ(placed->symbol, pair.symbol(U'/'));
    EXPECT_EQ(placed->exchange, Exchange::KucoinInverse);
  }
}

TEST(KucoinFuturesClient, PlacementRefusalsSendNothing) {
  Harness<linear::rest::Client> linear;
  Harness<inverse::rest::Client> inverse;
  ASSERT_TRUE(linear.client && inverse.client);
  struct Case {
    bool on_linear;
    std::function<void(OrderRequest&)> edit;
    const char* text;
  };
  // Limits are checked after conversion to lots: 2000 BTC at 0.001 a lot is the 2000000.0 in the
  // text. Booleans are accepted in lower case, so "True" and "TRUE" are refused, and a remark
  // holding '&' or '=' is refused as well.
  const Case cases[] = {
      {true, [](OrderRequest& o) { o.currency_pair = CurrencyPair("DOGE", "USDT"); },
       R"(This currency pair is invalid: CurrencyPair { base: "DOGE", quote: "USDT" })"},
      {true, [](OrderRequest& o) { o.quantity = 0.0005; },
       "The quantity is invalid: 0.0005, quantity must be greater: 0.001"},
      {true, [](OrderRequest& o) { o.quantity = 2000.0; },
       "The quote amount is invalid: 2000000.0, quote amount must be greater: 1.0"},
      {false, [](OrderRequest& o) { o.quantity = 0.5; },
       "The CONT amount is invalid: 0.5, CONT amount must be greater: 1.0"},
      {false, [](OrderRequest& o) { o.quantity = 20000000.0; },
       "The CONT amount is invalid: 20000000.0, CONT amount must be greater: 1.0"},
      {true, [](OrderRequest& o) { o.time_in_force = TimeInForce::FOK; },
       "KucoinLinear does not support time in force FOK"},
      {false, [](OrderRequest& o) { o.time_in_force = TimeInForce::FOK; },
       "KucoinInverse does not support time in force FOK"},
      {true, [](OrderRequest& o) { o.extra_params.reset(); }, "Leverage must be specified "},
      {true, [](OrderRequest& o) { (*o.extra_params)["stop"] = "UP"; },
       "Either down or up. Requires stopPrice and stopPriceType to be defined "},
      {false, [](OrderRequest& o) { (*o.extra_params)["stopPriceType"] = "XP"; },
       "Either TP, IP or MP, Need to be defined if stop is specified."},
      {true, [](OrderRequest& o) { (*o.extra_params)["forceHold"] = "True"; },
       R"(Unable to parse forceHold value: "True", error: ParseBoolError)"},
      {false, [](OrderRequest& o) { (*o.extra_params)["closeOrder"] = "TRUE"; },
       R"(Unable to parse closeOrder value: "TRUE", error: ParseBoolError)"},
      {true, [](OrderRequest& o) { (*o.extra_params)["remark"] = "a&b=c"; }, R"(Invalid remark value: "a&b=c")"},
  };
  for (const auto& c : cases) {
    // Both starting orders are the smallest allowed, one lot of 0.001 BTC or one contract. They
    // would pass unedited, so a refusal comes from the edit alone.
    OrderRequest o = order(c.on_linear ? CurrencyPair("BTC", "USDT") : CurrencyPair("XBT", "USD"), c.on_linear ? 0.001 : 1.0);
    c.edit(o);
    auto r = c.on_linear ? block_on(linear.client->place_order(o)) : block_on(inverse.client->place_order(o));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  // Checked once after the loop, this covers all the cases together: a single order that slipped
  // through to the sender would fail it.
  EXPECT_TRUE(linear.sent().empty());
  EXPECT_TRUE(inverse.sent().empty());
}

TEST(KucoinFuturesClient, UnifiedCreateAndCancelKeepTheRecords) {
  Harness<linear::rest::Client> h;
  ASSERT_TRUE(h.client);
  auto unified = h.unified();
  OrderRequest o = order(CurrencyPair("BTC", "USDT"), 0.001);
  // Without a client order id the client makes one up and sends it. The checks below recognise a
  // random UUID: 36 characters, with the version digit 4 at index 14, where the third group
  // begins.
  o.client_order_id.reset();
  h.reply(R"({"code":"200000","data":{"orderId":"abc"}})");
  auto created = block_on(unified->unified_create_order(o));
  ASSERT_TRUE(created);
  EXPECT_EQ(created->exchange_order_id, ExchangeOrderId("abc"));
  EXPECT_EQ(created->client_order_id, ClientOrderId(""));
  // `orig` holds the reply as the parsed record writes it, so KuCoin's "orderId" appears here as
  // "order_id".
  EXPECT_EQ(boost::json::serialize(created->orig), R"({"order_id":"abc"})");
  EXPECT_EQ(created->exchange, Exchange::KucoinLinear);
  const std::string generated(body_of(h.last()).at("clientOid").as_string());
  EXPECT_EQ(generated.size(), 36u);
  EXPECT_EQ(generated[14], '4');

  // The identifier becomes part of the request path. One with slashes and ".." would address
  // something else, so it is refused before anything is sent, which the unchanged request count
  // shows.
  const std::size_t sent = h.sent().size();
  CancelOrderRequest sneaky;
  sneaky.order_id = ExchangeOrderId("a/../b");
  EXPECT_FALSE(block_on(h.client->cancel_order(sneaky)));
  EXPECT_EQ(h.sent().size(), sent);

  struct Reply {
    const char* body;
    const char* message;
  };
  // Cancelling one order by KuCoin's identifier must name at least one cancelled order, so an
  // empty list is an error even under a success code. The second text says `result` because that
  // is the field's own name, for which "data" is an alias; column 17 is the end of the body.
  const Reply bad[] = {
      {R"({"code":"200000","data":{"cancelledOrderIds":[]}})", "Unable to parse cancel order: empty cancelled order id list"},
      {R"({"code":"200000"})", "Unable to parse cancel order: Error(\"missing field `result`\", line: 1, column: 17)"},
  };
  for (const auto& b : bad) {
    h.reply(b.body);
    CancelOrderRequest cancel;
    cancel.order_id = ExchangeOrderId("abc");
    auto r = block_on(h.client->cancel_order(cancel));
    ASSERT_FALSE(r);
    EXPECT_EQ(message_of(r.error()), b.message);
  }
  // A success code without data is still a failure to the caller. Only the start of the message is
  // fixed here, as the rest comes from the JSON reader.
  h.reply(R"({"code":"200000","msg":"x"})");
  auto unread = block_on(h.client->place_order(order(CurrencyPair("BTC", "USDT"), 0.001)));
  ASSERT_FALSE(unread);
  EXPECT_EQ(message_of(unread.error()).rfind("Unable to parse order: ", 0), 0u);
}

// KuCoin cancels by its own identifier on "/api/v1/orders/<id>" and by the
// client identifier on "/api/v1/orders/client-order/<id>?symbol=<contract>",
// answering the cancelled identifiers or the client identifier.
TEST(KucoinFuturesClient, CancelByEitherIdentifier) {
  Harness<linear::rest::Client> linear;
  Harness<inverse::rest::Client> inverse;
  ASSERT_TRUE(linear.client && inverse.client);
  using lx_core::domain::exchanges::entities::OrderId;
  struct Case {
    bool on_linear;
    OrderId id;
    CurrencyPair pair;
    const char* reply;
    const char* url;
    const char* exchange_order_id;
    const char* client_order_id;
    const char* orig;
  };
  // When KuCoin answers several cancelled identifiers, the first becomes the order's identifier
  // and the whole list stays in `orig`. In the cases by client identifier, the exchange identifier
  // is left empty.
  const Case cases[] = {
      {true, ExchangeOrderId("abc"), CurrencyPair("BTC", "USDT"),
       R"({"code":"200000","data":{"cancelledOrderIds":["a","b"]}})",
       "https://api-futures.kucoin.com/api/v1/orders/abc", "a", "", R"({"cancelled_order_ids":["a","b"]})"},
      {true, ClientOrderId("cid-9"), CurrencyPair("BTC", "USDT"), R"({"code":"200000","data":{"clientOid":"cid-9"}})",
       "https://api-futures.kucoin.com/api/v1/orders/client-order/cid-9?symbol=XBTUSDTM", "", "cid-9",
       R"({"cancelled_order_ids":[],"client_order_id":"cid-9"})"},
      {true, ClientOrderId("cid-9"), CurrencyPair("ETH", "USDC"), R"({"code":"200000","data":{"clientOid":"cid-9"}})",
       "https://api-futures.kucoin.com/api/v1/orders/client-order/cid-9?symbol=ETHUSDCM", "", "cid-9",
       R"({"cancelled_order_ids":[],"client_order_id":"cid-9"})"},
      {false, ClientOrderId("cid-7"), CurrencyPair("XBT", "USD"), R"({"code":"200000","data":{"clientOid":"cid-7"}})",
       "https://api-futures.kucoin.com/api/v1/orders/client-order/cid-7?symbol=XBTUSDM", "", "cid-7",
       R"({"cancelled_order_ids":[],"client_order_id":"cid-7"})"},
      // A reply without the identifier still names the order asked for.
      {false, ClientOrderId("cid-7"), CurrencyPair("XBT", "USD"), R"({"code":"200000","data":{}})",
       "https://api-futures.kucoin.com/api/v1/orders/client-order/cid-7?symbol=XBTUSDM", "", "cid-7",
       R"({"cancelled_order_ids":[],"client_order_id":"cid-7"})"},
  };
  // The two harnesses are different types, so the check is a generic lambda; a plain function
  // would have to be written twice or made a template.
  const auto check = [](auto& h, const Case& c) {
    SCOPED_TRACE(c.url);
    h.reply(c.reply);
    CancelOrderRequest cancel;
    cancel.order_id = c.id;
    cancel.currency_pair = c.pair;
    auto cancelled = block_on(h.unified()->unified_cancel_order(cancel));
    ASSERT_TRUE(cancelled) << cancelled.error().to_string();
    EXPECT_EQ(h.last().method, HTTPMethod::DELETE);
    EXPECT_EQ(h.last().url, c.url);
    EXPECT_EQ(cancelled->exchange_order_id, ExchangeOrderId(c.exchange_order_id));
    EXPECT_EQ(cancelled->client_order_id, ClientOrderId(c.client_order_id));
    EXPECT_EQ(boost::json::serialize(cancelled->orig), c.orig);
  };
  // The cases run in order and the inverse ones come last, so the inverse client's last request is
  // the cid-7 cancel whose signature is checked next. New inverse cases at the end would change
  // that.
  for (const auto& c : cases) c.on_linear ? check(linear, c) : check(inverse, c);
  // The signature covers the query.
  const HttpRequest r = inverse.last();
  // A DELETE has no body, so the signed text ends with the query. Leaving out "?symbol=XBTUSDM"
  // would give a signature that does not fit the address sent.
  const HeadersBuilderKucoin signer(API::InverseContract, "kc-key-0001", "kc-secret-0001", "kc-pass-0001");
  EXPECT_EQ(header(r, "KC-API-SIGN"),
            signer.sign("1547015186532DELETE/api/v1/orders/client-order/cid-7?symbol=XBTUSDM"));

  // Without a pair there is no contract to name: nothing is sent.
  const std::size_t before = linear.sent().size();
  CancelOrderRequest no_pair;
  no_pair.order_id = ClientOrderId("cid-9");
  auto refused = block_on(linear.client->cancel_order(no_pair));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Currency pair is required");
  EXPECT_EQ(linear.sent().size(), before);
}

TEST(KucoinFuturesClient, CancelAllAndOpenOrdersQueries) {
  Harness<linear::rest::Client> linear;
  Harness<inverse::rest::Client> inverse;
  ASSERT_TRUE(linear.client && inverse.client);

  // Here an empty list is a success, since there may simply have been nothing to cancel. This
  // differs from cancelling one order by KuCoin's identifier, where it is an error.
  linear.reply(R"({"code":"200000","data":{"cancelledOrderIds":[]}})");
  CancelAllOrdersRequest all;
  all.currency_pair = CurrencyPair("BTC", "USDT");
  ASSERT_TRUE(block_on(linear.client->cancel_all_orders(all)));
  EXPECT_EQ(linear.last().method, HTTPMethod::DELETE);
  EXPECT_EQ(linear.last().url, "https://api-futures.kucoin.com/api/v1/orders?symbol=XBTUSDTM");

  const std::string page = fixture("futures_orders.json");
  linear.reply(page);
  // The caller's "side" and "startAt" pass through, but "status" is forced to active, so that
  // "done" cannot turn this into a list of finished orders. "currentPage" is dropped because the
  // client does the paging itself. The query comes out sorted by key.
  auto orders = block_on(linear.client->get_open_orders(
      CurrencyPair("BTC", "USDT"),
      ParamMap{{"side", "buy"}, {"status", "done"}, {"currentPage", "2"}, {"startAt", "1"}}));
  ASSERT_TRUE(orders) << orders.error().to_string();
  EXPECT_EQ(linear.last().url, "https://api-futures.kucoin.com/api/v1/orders?side=buy&startAt=1&status=active&symbol=XBTUSDTM");
  ASSERT_EQ(orders->size(), 2u);
  EXPECT_EQ((*orders)[0].quantity, 20.0);  // 20000 lots of 0.001
  EXPECT_EQ((*orders)[0].price, 3600.0);
  EXPECT_EQ((*orders)[0].reduce_only, true);
  EXPECT_EQ((*orders)[0].client_order_id, ClientOrderId("5ce24c16b210233c36ee321d"));
  EXPECT_EQ((*orders)[1].client_order_id, ClientOrderId(""));
  EXPECT_EQ((*orders)[1].quantity, 3.0);  // ETHUSDTM is not listed: lots as sent

  inverse.reply(page);
  auto inverse_orders = block_on(inverse.client->get_open_orders(CurrencyPair("XBT", "USD"), std::nullopt));
  ASSERT_TRUE(inverse_orders);
  EXPECT_EQ(inverse.last().url, "https://api-futures.kucoin.com/api/v1/orders?status=active&symbol=XBTUSDM");

  const std::size_t before = linear.sent().size();
  // A value with '&' in it would add a second parameter to the query, here a side the caller never
  // named as such. It is refused by value, before sending.
  auto refused = block_on(linear.client->get_open_orders(std::nullopt, ParamMap{{"type", "limit&side=sell"}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), R"(Invalid type value: "limit&side=sell")");
  EXPECT_EQ(linear.sent().size(), before);
}

// KuCoin lists the open orders of both markets together: each client keeps
// its own contracts' orders (and those of an unlisted contract settling in
// its market's currency), in the unit it trades.
TEST(KucoinFuturesClient, OpenOrdersKeepTheirMarketsContracts) {
  Harness<linear::rest::Client> linear;
  Harness<inverse::rest::Client> inverse;
  ASSERT_TRUE(linear.client && inverse.client);
  // What a market is expected to keep of the shared list, in the order of the reply: the symbol
  // and the quantity after conversion to the unit that market trades.
  struct Kept {
    const char* symbol;
    double quantity;
    bool reduce_only;
  };
  struct Case {
    bool on_linear;
    std::vector<Kept> kept;
  };
  const Case cases[] = {
      // 2000 lots of 0.001 XBT, 5 lots of 0.01 ETH; DOGEUSDTM is not listed and keeps its lots.
      {true, {{"XBTUSDTM", 2.0, false}, {"ETHUSDCM", 0.05, false}, {"DOGEUSDTM", 7.0, false}}},
      // Contracts, as sent; reduceOnly as KuCoin says.
      {false, {{"XBTUSDM", 100.0, true}}},
  };
  const auto check = [](auto& h, const Case& c) {
    SCOPED_TRACE(c.on_linear ? "linear" : "inverse");
    // Both clients get the same reply and no pair is given, so any difference between the results
    // comes from the client's own filtering and not from the request.
    h.reply(fixture("futures_orders_both_markets.json"));
    auto orders = block_on(h.unified()->unified_get_open_orders(std::nullopt, std::nullopt));
    ASSERT_TRUE(orders) << orders.error().to_string();
    // Fatal on purpose: the loop below indexes `orders` by the expected count and would otherwise
    // read past the end, or miss an order of the other market at the tail.
    ASSERT_EQ(orders->size(), c.kept.size());
    for (std::size_t i = 0; i < c.kept.size(); ++i) {
      EXPECT_EQ(orders->at(i).symbol, c.kept[i].symbol);
      // Converted quantities are products such as 5 lots times 0.01, which need not equal the
      // literal 0.05 bit for bit, so the comparison allows a few units in the last place.
      EXPECT_DOUBLE_EQ(orders->at(i).quantity, c.kept[i].quantity) << c.kept[i].symbol;
      EXPECT_EQ(orders->at(i).reduce_only, c.kept[i].reduce_only) << c.kept[i].symbol;
      EXPECT_EQ(orders->at(i).exchange, c.on_linear ? Exchange::KucoinLinear : Exchange::KucoinInverse);
    }
  };
  for (const auto& c : cases) c.on_linear ? check(linear, c) : check(inverse, c);
}

// A USDC-margined contract is named as KuCoin lists it (ETHUSDCM), in every
// request and in the symbol map.
TEST(KucoinFuturesClient, UsdcContractsAreNamedFromTheContractList) {
  Harness<linear::rest::Client> h;
  ASSERT_TRUE(h.client);
  const CurrencyPair eth_usdc("ETH", "USDC");
  auto info = block_on(h.client->get_symbol_info(eth_usdc, std::nullopt));
  ASSERT_TRUE(info) << info.error().to_string();
  ASSERT_EQ(info->count("ETHUSDCM"), 1u);
  EXPECT_EQ(info->at("ETHUSDCM").symbol, eth_usdc);
  // The key callers look the pair up under.
  EXPECT_EQ(eth_usdc.symbol_by_exchange(Exchange::KucoinLinear), "ETHUSDCM");

  h.reply(kPlaced);
  // This contract's lot is 0.01 ETH, so 0.05 makes the 5 lots checked in the body. The 0.001 lot
  // of XBTUSDTM would have given 50.
  auto placed = block_on(h.client->place_order(order(eth_usdc, 0.05)));
  ASSERT_TRUE(placed) << placed.error().to_string();
  EXPECT_EQ(body_of(h.last()).at("symbol"), "ETHUSDCM");
  EXPECT_EQ(body_of(h.last()).at("size"), 5.0);

  // Each operation is wrapped in a callable so that it runs inside the loop, after its reply has
  // been queued. The results have different types and are reduced to success or failure; the
  // address is what matters here.
  struct Case {
    std::function<bool()> run;
    std::string reply;
    const char* url;
  };
  const Case cases[] = {
      {[&] {
         CancelAllOrdersRequest all;
         all.currency_pair = eth_usdc;
         return static_cast<bool>(block_on(h.client->cancel_all_orders(all)));
       },
       R"({"code":"200000","data":{"cancelledOrderIds":[]}})", "https://api-futures.kucoin.com/api/v1/orders?symbol=ETHUSDCM"},
      {[&] { return static_cast<bool>(block_on(h.client->get_open_orders(eth_usdc, std::nullopt))); },
       R"({"code":"200000","data":{"currentPage":1,"pageSize":50,"totalNum":0,"totalPage":0,"items":[]}})",
       "https://api-futures.kucoin.com/api/v1/orders?status=active&symbol=ETHUSDCM"},
      {[&] { return static_cast<bool>(block_on(h.client->get_order_book_snapshot(eth_usdc, std::nullopt))); },
       fixture("futures_level2_snapshot.json"), "https://api-futures.kucoin.com/api/v1/level2/snapshot?symbol=ETHUSDCM"},
      {[&] { return static_cast<bool>(block_on(h.client->get_funding_rate(eth_usdc))); }, fixture("futures_contract.json"),
       "https://api-futures.kucoin.com/api/v1/contracts/ETHUSDCM"},
  };
  // The lambdas capture the harness and the pair by reference, which holds because they run here,
  // in the scope that owns both.
  for (const auto& c : cases) {
    h.reply(c.reply);
    EXPECT_TRUE(c.run()) << c.url;
    EXPECT_EQ(h.last().url, c.url);
  }
}

TEST(KucoinFuturesClient, BalanceBookAndFundingRate) {
  Harness<linear::rest::Client> h;
  ASSERT_TRUE(h.client);
  const std::string overview = fixture("futures_account_overview.json");

  h.reply(overview);
  // The unknown parameter x=y must not reach the address; the query checked below has the currency
  // and the fixed type alone.
  auto one = block_on(h.client->get_account_balance(std::nullopt, ParamMap{{"x", "y"}}));
  ASSERT_TRUE(one);
  // Without a currency KuCoin answers the XBT account: the linear market names USDT.
  EXPECT_EQ(h.last().url, "https://api-futures.kucoin.com/api/v1/account-overview?currency=USDT&type=trade");
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].coin, "USDT");
  EXPECT_EQ((*one)[0].wallet_balance, 99.8999305281);
  // "marginBalance" leaves out the unrealised profit; "accountEquity" adds it.
  EXPECT_EQ((*one)[0].margin_balance, 99.8999305281);
  EXPECT_EQ((*one)[0].equity, 99.8999305281);

  // One request goes out for each named coin, so two coins need two queued replies. The requests
  // follow the order of the caller's list.
  h.reply(overview);
  h.reply(overview);
  const std::size_t before = h.sent().size();
  auto two = block_on(h.client->get_account_balance(std::vector<std::string>{"USDT", "XBT"}, std::nullopt));
  ASSERT_TRUE(two);
  auto sent = h.sent();
  ASSERT_EQ(sent.size(), before + 2);
  EXPECT_EQ(sent[before].url, "https://api-futures.kucoin.com/api/v1/account-overview?currency=USDT&type=trade");
  EXPECT_EQ(sent[before + 1].url, "https://api-futures.kucoin.com/api/v1/account-overview?currency=XBT&type=trade");
  // An empty list is not the same as no list: it asks for nothing, sends nothing and gives an
  // empty result, while leaving the list out falls back to USDT.
  auto none = block_on(h.client->get_account_balance(std::vector<std::string>{}, std::nullopt));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(h.sent().size(), before + 2);

  h.reply(fixture("futures_level2_snapshot.json"));
  // Times in the replies are kept to the millisecond, so one taken right after this line could
  // round down to just before it. The second of slack keeps the later comparisons from failing on
  // that.
  const auto start = std::chrono::system_clock::now() - std::chrono::seconds(1);
  auto book = block_on(h.client->get_order_book_snapshot(CurrencyPair("BTC", "USDT"), std::nullopt));
  ASSERT_TRUE(book) << book.error().to_string();
  EXPECT_EQ(h.last().url, "https://api-futures.kucoin.com/api/v1/level2/snapshot?symbol=XBTUSDTM");
  EXPECT_EQ(book->symbol, CurrencyPair("BTC", "USDT"));
  EXPECT_EQ(book->last_update_id, 100u);
  ASSERT_EQ(book->asks.size(), 2u);
  EXPECT_EQ(book->asks[0].price, 5000.0);
  EXPECT_EQ(book->bids[1].quantity, 100.0);
  // The snapshot's own time ("ts", nanoseconds), to the millisecond.
  EXPECT_EQ(book->last_update_time.time_since_epoch().count(), 1604643655040);
  // The edit removes the field along with the comma and line break before it, which keeps the JSON
  // valid. It therefore depends on the fixture's exact layout, indentation included.
  h.reply(test::edit(fixture("futures_level2_snapshot.json"), R"(,
    "ts": 1604643655040584408)", ""));
  auto untimed = block_on(h.client->get_order_book_snapshot(CurrencyPair("BTC", "USDT"), std::nullopt));
  ASSERT_TRUE(untimed) << untimed.error().to_string();
  // Without a time of its own the snapshot is stamped with the current time, so the test can only
  // bound it from below.
  EXPECT_GE(untimed->last_update_time, start);

  const std::string contract = fixture("futures_contract.json");
  h.reply(contract);
  auto rate = block_on(h.client->get_funding_rate(CurrencyPair("BTC", "USDT")));
  ASSERT_TRUE(rate) << rate.error().to_string();
  EXPECT_EQ(h.last().url, "https://api-futures.kucoin.com/api/v1/contracts/XBTUSDTM");
  EXPECT_EQ(rate->funding_rate, 0.0001);
  EXPECT_EQ(rate->mark_price, 67005.11);
  EXPECT_EQ(rate->next_funding_time.time_since_epoch().count(), 20736436);

  // Both fields may be null in a contract. The rate then reads as 0.0 and the next funding time
  // falls back to the current time, so the call still succeeds.
  h.reply(test::edit(test::edit(contract, R"("fundingFeeRate": "0.0001")", R"("fundingFeeRate": null)"),
                     R"("nextFundingRateTime": 20736436)", R"("nextFundingRateTime": null)"));
  auto unset = block_on(h.client->get_funding_rate(CurrencyPair("BTC", "USDT")));
  ASSERT_TRUE(unset);
  EXPECT_EQ(unset->funding_rate, 0.0);
  EXPECT_GE(unset->next_funding_time, start);

  // This is the largest 64-bit integer, far outside any usable time. The client has to answer an
  // error instead of letting a conversion overflow.
  h.reply(test::edit(contract, R"("nextFundingRateTime": 20736436)", R"("nextFundingRateTime": 9223372036854775807)"));
  EXPECT_FALSE(block_on(h.client->get_funding_rate(CurrencyPair("BTC", "USDT"))));
  // The funding rate does not use the low price, but the contract record requires the field, so
  // its absence fails the whole read.
  h.reply(test::edit(contract, R"("lowPrice": 65812.3,)", ""));
  auto unread = block_on(h.client->get_funding_rate(CurrencyPair("BTC", "USDT")));
  ASSERT_FALSE(unread);
  EXPECT_EQ(message_of(unread.error()).rfind("Unable to parse positions: ", 0), 0u);
}

TEST(KucoinFuturesClient, InverseBalanceAsksEachSettleCoin) {
  Harness<inverse::rest::Client> h;
  ASSERT_TRUE(h.client);
  // The fixture describes a USDT account, so its currency is changed to match the coin this client
  // asks for. The one inverse contract settles in XBT, which makes that the only request when the
  // caller names no coin.
  h.reply(test::edit(fixture("futures_account_overview.json"), R"("currency": "USDT")", R"("currency": "XBT")"));
  auto balances = block_on(h.client->get_account_balance(std::nullopt, std::nullopt));
  ASSERT_TRUE(balances) << balances.error().to_string();
  ASSERT_EQ(h.sent().size(), 1u);
  EXPECT_EQ(h.last().url, "https://api-futures.kucoin.com/api/v1/account-overview?currency=XBT&type=trade");
  ASSERT_EQ(balances->size(), 1u);
  EXPECT_EQ(balances->at(0).coin, "XBT");
}

TEST(KucoinFuturesClient, OpenOrdersFollowEveryPage) {
  Harness<linear::rest::Client> h;
  ASSERT_TRUE(h.client);
  const std::string page = fixture("futures_orders.json");
  const std::string first = test::edit(page, R"("totalPage": 1)", R"("totalPage": 2)");
  // The second page gets its own order id, because two identical pages could not show that both
  // were read, or in which order they were joined.
  const std::string second =
      test::edit(test::edit(first, R"("currentPage": 1)", R"("currentPage": 2)"), R"("id": "5cdfc138b21023a909e5ad55")",
                 R"("id": "page-2-order")");
  h.reply(first);
  h.reply(second);
  auto orders = block_on(h.client->get_open_orders(CurrencyPair("BTC", "USDT"), std::nullopt));
  ASSERT_TRUE(orders) << orders.error().to_string();
  const auto sent = h.sent();
  ASSERT_EQ(sent.size(), 2u);
  // The first request leaves "currentPage" out; it appears from the second page on. The client
  // learns from the first reply's "totalPage" of 2 that it has to go on.
  EXPECT_EQ(sent[0].url, "https://api-futures.kucoin.com/api/v1/orders?status=active&symbol=XBTUSDTM");
  EXPECT_EQ(sent[1].url, "https://api-futures.kucoin.com/api/v1/orders?currentPage=2&status=active&symbol=XBTUSDTM");
  // Two orders on each page make four, so index 2 is the first order of the second page.
  ASSERT_EQ(orders->size(), 4u);
  EXPECT_EQ(orders->at(0).exchange_order_id, ExchangeOrderId("5cdfc138b21023a909e5ad55"));
  EXPECT_EQ(orders->at(2).exchange_order_id, ExchangeOrderId("page-2-order"));

  // An order that does not read is skipped; the others are delivered.
  h.reply(test::edit(page, R"("side": "buy")", R"("side": "sideways")"));
  auto partial = block_on(h.client->get_open_orders(std::nullopt, std::nullopt));
  ASSERT_TRUE(partial) << partial.error().to_string();
  ASSERT_EQ(partial->size(), 1u);
  EXPECT_EQ(partial->at(0).symbol, "ETHUSDTM");

  // A list that never ends is refused after its last allowed page.
  const std::string endless = test::edit(page, R"("totalPage": 1)", R"("totalPage": 1000000)");
  // Exactly as many replies are queued as the client may ask for, and the request count below
  // confirms that it stops at 100 although "totalPage" promises a million.
  for (int i = 0; i < 100; ++i) h.reply(endless);
  const std::size_t before = h.sent().size();
  auto capped = block_on(h.client->get_open_orders(std::nullopt, std::nullopt));
  // Reaching the limit is an error and not a shortened list, so a caller cannot mistake the orders
  // read so far for the complete set.
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().to_string(), "The open-order list did not end within 100 pages");
  EXPECT_EQ(h.sent().size(), before + 100);
  EXPECT_EQ(h.last().url, "https://api-futures.kucoin.com/api/v1/orders?currentPage=100&status=active");
}

// Every operation the market does not offer answers its text through the
// unified interface.
void expect_not_offered(const lx_core::domain::exchanges::UnifiedRestClient& unified, const std::string& name,
                        const std::string& text_form) {
  // The unified interface puts this sentence before the client's own text, so every expected
  // string below starts with it.
  const std::string prefix = "An error occurred while calling the exchange's rest API: ";
  // The lambda is generic because the operations return different result types. A success yields
  // "<no error>", so an operation that starts to work shows up as a mismatch and the error of a
  // successful result is not read.
  auto text = [](auto r) { return r ? std::string("<no error>") : r.error().to_string(); };
  EXPECT_EQ(text(block_on(unified.unified_replace_order(ReplaceOrderRequest{}))),
            prefix + name + " does not support replace_order");
  // This text uses the lower-case form of the market's name, which is why the function takes both
  // forms as parameters.
  EXPECT_EQ(text(block_on(unified.unified_get_open_positions(std::nullopt, std::nullopt))),
            prefix + text_form + " API does not support get open positions yet!");
  EXPECT_EQ(text(block_on(unified.unified_batch_create_order({}))), prefix + name + " has yet to implement place_batch_order");
  EXPECT_EQ(text(block_on(unified.unified_batch_replace_order({}))),
            prefix + name + " has yet to implement replace_batch_order");
  EXPECT_EQ(text(block_on(unified.unified_batch_cancel_order({}))), prefix + name + " has yet to implement cancel_batch_order");
  EXPECT_EQ(text(block_on(unified.unified_get_spot_margin_info({}))),
            prefix + name + " has yet to implement get_spot_margin_info");
  EXPECT_EQ(text(block_on(unified.unified_get_current_hedge_mode(std::nullopt))),
            prefix + name + " has yet to implement get_current_hedge_mode");
  // This refusal names no market, so the same text is expected from both clients.
  EXPECT_EQ(text(block_on(unified.unified_get_order(CurrencyPair("BTC", "USDT"), "x"))), prefix + "not yet implemented");
}

TEST(KucoinFuturesClient, OperationsNotOfferedSendNothing) {
  Harness<linear::rest::Client> linear;
  Harness<inverse::rest::Client> inverse;
  ASSERT_TRUE(linear.client && inverse.client);
  // `unified()` returns a temporary unique_ptr, which lives until the end of the full expression.
  // The reference passed in is therefore valid for the whole call but must not be kept.
  expect_not_offered(*linear.unified(), "KucoinLinear", "kucoin_linear");
  expect_not_offered(*inverse.unified(), "KucoinInverse", "kucoin_inverse");
  // The order book is checked apart from the shared list because the markets differ: the linear
  // client does read snapshots, the inverse one refuses them.
  auto book = block_on(inverse.unified()->unified_order_book_snapshot(CurrencyPair("XBT", "USD"), std::nullopt));
  ASSERT_FALSE(book);
  EXPECT_EQ(book.error().to_string(),
            "An error occurred while calling the exchange's rest API: KucoinInverse does not support get_order_book_snapshot");
  // The refusals must come from the clients themselves and not from KuCoin, so neither sender may
  // have seen a request beyond the contract list.
  EXPECT_TRUE(linear.sent().empty());
  EXPECT_TRUE(inverse.sent().empty());
}

}  // namespace
}  // namespace lx_exchanges::kucoin::futures
