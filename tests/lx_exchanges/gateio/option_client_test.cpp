// The Gate.io options client over a scripted sender: the contract records
// and their conversion, the naming of contracts from a request, every
// operation's method, address, body and signature, the checks that come
// before sending (nothing is sent when one fails), and the reading of replies.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "lx_core/cache/cache.hpp"
#include "lx_core/client/rest/json_body.hpp"
#include "lx_core/domain/exchanges/rest_caller.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/serde/write.hpp"
#include "lx_exchanges/common/quantity.hpp"
#include "lx_exchanges/gateio/option/rest/client.hpp"
#include "lx_exchanges/testing/env_guard.hpp"
#include "lx_exchanges/testing/fixtures.hpp"
#include "testing/scripted_sender.hpp"

namespace lx_exchanges::gateio::option::rest {
namespace {

using lx_core::Error;
using lx_core::client::rest::HttpRequest;
using lx_core::domain::exchanges::ReplaceOrderRequest;
using lx_core::client::rest::HTTPMethod;
using lx_core::domain::exchanges::config::RestConfigCachedWithAPI;
using lx_core::domain::exchanges::entities::ClientOrderId;
using lx_core::domain::exchanges::entities::Environment;
using lx_core::domain::exchanges::entities::ExchangeOrderId;
using lx_core::domain::exchanges::entities::OptionType;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::ParamMap;
using lx_core::domain::exchanges::entities::PositionSide;
using lx_core::domain::exchanges::entities::TimeInForce;
using lx_core::runtime::block_on;
using testing_support::ScriptedReply;
using testing_support::ScriptedSender;
using TextCache = lx_core::cache::InMemoryCache<std::string, std::string>;

// These names must match the contracts in the fixtures, since the client finds a contract's
// multiplier and size limits by this exact text. The parts are the pair, the delivery date, the
// strike and C or P.
constexpr const char* kPut = "BTC_USDT-20240628-65000-P";   // multiplier 0.1, sizes 3..100
constexpr const char* kCall = "BTC_USDT-20240628-65000-C";  // multiplier 0.01, sizes 1..10000
constexpr const char* kEth = "ETH_USDT-20240628-3500-C";    // multiplier 10, sizes 1..1000
// A delivery instant on 2024-06-28, the last millisecond of that UTC day.
constexpr const char* kLastMsOfDay = "1719619199999";

std::string fixture(const char* name) { return lx_exchanges::test::load_fixture("gateio", name); }
// Stands in for the clock, so every signature uses a known time. expected_sign holds the same
// number as text; if the two differ, all signature checks fail.
std::uint64_t fixed_seconds() { return 1541993715; }

// The key and secret are repeated in expected_sign and have to stay equal to the ones there.
RestConfigCachedWithAPI<> config(Environment env = Environment::Mainnet, lx_core::cache::SharedCache cache = nullptr) {
  RestConfigCachedWithAPI<> c;
  c.api_key = "gate-key-0001";
  c.api_secret = "gate-secret-0001";
  c.environment = env;
  c.cache = std::move(cache);
  return c;
}

// All three values are texts. The default date falls on 28 June 2024, so ("65000", "put") gives
// the name in kPut and ("65000", "c") the one in kCall.
ParamMap option_params(const char* price, const char* type, const char* date = kLastMsOfDay) {
  return ParamMap{{"option_price", price}, {"option_delivery_date", date}, {"option_type", type}};
}

// A client built from the BTC and ETH contract fixtures, with the requests
// of its construction set aside.
struct Harness {
  // Shared with the client, so a test can go on queueing replies and looking at requests after the
  // client has been built or moved elsewhere.
  std::shared_ptr<ScriptedSender> sender = std::make_shared<ScriptedSender>();
  // Stays empty when creation fails, so a test has to assert that it holds a client before using
  // it.
  std::optional<Client> client;
  std::size_t construction_requests = 0;

  explicit Harness(lx_core::cache::SharedCache cache = nullptr) {
    // Keeps the address variable out of the way while the client is built, as a value set on the
    // machine running the tests could otherwise replace the addresses they compare.
    test::EnvGuard env("ORVANE_GATEIO_REST_URL", std::nullopt);
    // Creation fetches the BTC contracts first and the ETH contracts second, so the replies must
    // be queued in this order and before create() runs.
    sender->push(ScriptedReply::respond(200, fixture("option_contracts_btc.json")));
    sender->push(ScriptedReply::respond(200, fixture("option_contracts_eth.json")));
    auto built = block_on(Client::create(config(Environment::Mainnet, std::move(cache)), std::nullopt, sender,
                                         &fixed_seconds));
    // GoogleTest's ASSERT macros return from the function and so cannot be used in a constructor.
    // This records the failure, and the check below leaves the client empty.
    EXPECT_TRUE(built) << built.error().to_string();
    if (built) client.emplace(std::move(built).value());
    construction_requests = sender->request_count();
  }
  // Queues the answer for a request still to come, so it has to be called before the operation
  // that sends it.
  void reply(const std::string& body, std::uint16_t status = 200) {
    sender->push(ScriptedReply::respond(status, body));
  }
  std::size_t sent_since_construction() const { return sender->request_count() - construction_requests; }
};

// Matches the name exactly, including its case. The marker for an absent header tells it apart
// from one that was sent empty, and cannot be mistaken for a signature.
std::string header(const HttpRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "<none>";
}

// Works the signature out again from the request as it was sent: method, address with its query,
// and body. Comparing it with the SIGN header shows that what the client signed is what it sent,
// for example that no query parameter was added afterwards.
std::string expected_sign(const HttpRequest& r) {
  const HeadersBuilderGateIo check(API::Option, "gate-key-0001", "gate-secret-0001");
  std::optional<std::string> body;
  if (r.body) body = *r.body;
  return check.sign(HeadersBuilderGateIo::sign_text(r.method, boost::urls::url_view(r.url), body, "1541993715"));
}

// An ExchangeError gives its bare message, without the text that to_string() would put around it.
// Other errors give their full text.
std::string message_of(const Error& e) {
  const auto* ex = e.downcast<lx_core::domain::exchanges::common::ExchangeError>();
  return ex ? ex->message : e.to_string();
}

// Drops the value and keeps success or error, so operations with different result types can share
// one table of functions that return Res<void>.
template <class T>
Res<void> done(Res<T> r) {
  if (r) return {};
  return lx_core::Err<Error>{std::move(r).error()};
}

// By default a limit buy of the kPut contract, whose multiplier is 0.1 and whose sizes run from 3
// to 100. Quantities are in the base currency, so 0.3 is the smallest order that passes and 10 the
// largest.
OrderRequest order(double qty, double price, OrderType::Kind kind = OrderType::Kind::Limit,
                   OrderSide side = OrderSide::Buy, ParamMap params = option_params("65000", "put")) {
  OrderRequest o;
  o.currency_pair = CurrencyPair("BTC", "USDT");
  o.quantity = qty;
  o.price = price;
  o.order_type = OrderType(kind);
  o.side = side;
  o.time_in_force = TimeInForce::GTC;
  o.extra_params = std::move(params);
  return o;
}

// ---------------------------------------------------------------- records

TEST(GateIoOptionRecords, ContractReadsLenientPricesAndRefusesWrongKinds) {
  auto contracts = lx_core::serde::from_str<std::vector<models::SymbolInfoResult>>(fixture("option_contracts_btc.json"));
  ASSERT_TRUE(contracts) << contracts.error().debug();
  ASSERT_EQ(contracts->size(), 2u);
  // Strike and multiplier as texts in one record, as numbers in the other.
  EXPECT_EQ(contracts->at(0).strike_price, 65000.0);
  EXPECT_EQ(contracts->at(0).multiplier, 0.01);
  EXPECT_EQ(contracts->at(1).strike_price, 65000.0);
  EXPECT_EQ(contracts->at(1).multiplier, 0.1);
  EXPECT_EQ(contracts->at(0).bid1_price, "1190");
  EXPECT_EQ(contracts->at(0).ask1_price, 1250.5);

  // Each case changes its own copy of this record in one member, so that member alone explains the
  // error.
  const boost::json::value good = boost::json::parse(fixture("option_contracts_btc.json")).as_array().at(0);
  struct Case {
    const char* name;
    const char* key;
    boost::json::value value;  // null in a case named "missing" removes the key
    const char* error;         // part of the reader's error, in its debug form
  };
  // The errors are compared in debug form, which escapes quotes inside the text; hence the
  // backslashes around 30 in the first row.
  const Case cases[] = {
      {"bid1_size as text", "bid1_size", "30", "string \\\"30\\\", expected f64"},
      {"bid1_price as number", "bid1_price", 1190, "integer `1190`, expected a string"},
      {"create_time with a fraction", "create_time", 1.5, "1.5"},
      {"expiration_time negative", "expiration_time", -1, "-1"},
      {"a null member", "tag", nullptr, "null"},
      {"missing bid1_price", "bid1_price", nullptr, "missing field `bid1_price`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::json::object changed = good.as_object();
    // The case's name decides here, because a null `value` alone cannot say whether the member
    // should be null or gone. The two fail with different errors, so a case meant to remove its
    // key must have a name that starts with "missing".
    if (std::string_view(c.name).starts_with("missing")) {
      changed.erase(c.key);
    } else {
      changed[c.key] = c.value;
    }
    auto read = lx_core::serde::from_str<models::SymbolInfoResult>(boost::json::serialize(changed));
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().debug().find(c.error), std::string::npos) << read.error().debug();
  }
}

TEST(GateIoOptionRecords, ContractConvertsToUnifiedOptionInformation) {
  auto contracts = lx_core::serde::from_str<std::vector<models::SymbolInfoResult>>(fixture("option_contracts_btc.json"));
  ASSERT_TRUE(contracts);
  auto call = models::into_unified(contracts->at(0));
  ASSERT_TRUE(call) << call.error().to_string();
  EXPECT_EQ(call->symbol, CurrencyPair("BTC", "USDT"));
  EXPECT_EQ(call->quantity_precision, 2);
  EXPECT_EQ(call->price_precision, 1);
  EXPECT_EQ(call->tick_size, 0.1);
  // Quantity limits are contract limits times the multiplier 0.01: sizes 1 to 10000 become 0.01 to
  // 100. The amounts below remain in contracts.
  EXPECT_EQ(call->min_qty, 0.01);
  EXPECT_EQ(call->max_qty, 100.0);
  EXPECT_EQ(call->min_amount, 1.0);
  EXPECT_EQ(call->max_amount, 10000.0);
  EXPECT_EQ(call->quanto_multiplier, 0.01);
  EXPECT_EQ(call->exchange, Exchange::GateIoOption);
  ASSERT_TRUE(call->option_info);
  EXPECT_EQ(call->option_info->option_type, OptionType::Call);
  EXPECT_EQ(call->option_info->settle_coin, "USDT");
  EXPECT_EQ(call->option_info->price, 65000.0);
  // 1719561600000 is 08:00 UTC on 28 June 2024. The cast brings the clock's own unit to
  // milliseconds, which may be finer and differs between platforms.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(call->option_info->delivery_time.time_since_epoch()),
            std::chrono::milliseconds(1719561600000));

  models::SymbolInfoResult put = contracts->at(1);
  // An expiry of 0 is taken as the epoch itself and not as a missing time.
  put.expiration_time = 0;
  auto epoch = models::into_unified(put);
  ASSERT_TRUE(epoch);
  EXPECT_EQ(epoch->option_info->option_type, OptionType::Put);
  EXPECT_EQ(epoch->option_info->delivery_time.time_since_epoch().count(), 0);

  // One contract without "_" in its underlying fails the whole map.
  std::vector<models::SymbolInfoResult> list = contracts.value();
  list.at(1).underlying = "BTCUSDT";
  auto map = models::into_unified(list);
  ASSERT_FALSE(map);
  EXPECT_EQ(map.error().to_string(), "Failed to convert into UnifiedSymbolInfo");
}

TEST(GateIoOptionRecords, OrderRecordReadsAndWritesItsJsonValue) {
  auto record = lx_core::serde::from_str<models::CreateOrderResult>(fixture("option_order.json"));
  ASSERT_TRUE(record) << record.error().debug();
  EXPECT_EQ(record->order_status, "open");  // sent as "status"
  EXPECT_EQ(record->price, 12.5);            // sent as text
  EXPECT_FALSE(record->finish_time);
  EXPECT_EQ(record->left, -30);
  // The written value: 15 members, prices as texts, the state under "order_status".
  EXPECT_EQ(lx_core::serde::to_json(record.value()),
            R"({"id":2,"create_time":1719302400,"finish_time":null,"finish_as":null,"order_status":"open",)"
            R"("contract":"BTC_USDT-20240628-65000-P","size":-30.0,"iceberg":0,"price":"12.5","is_close":false,)"
            R"("is_liq":false,"tif":"GTC","left":-30,"fill_price":"0","text":"t-abc"})");

  const std::string order = fixture("option_order.json");
  // The order's opening brace is cut off because the text in front brings its own. The fixture's
  // "status" then meets "order_status" for the same field.
  auto both = lx_core::serde::from_str<models::CancelOrderResult>(
      R"({"order_status":"open",)" + order.substr(order.find('{') + 1));
  ASSERT_FALSE(both);
  EXPECT_NE(both.error().debug().find("duplicate field `order_status`"), std::string::npos) << both.error().debug();
  // Array form, read by position. The finish time arrives as a text, is held as an integer and is
  // written back as a text again. The order is finished, so this field has a value, unlike in the
  // open order above.
  auto finished = lx_core::serde::from_str<models::GetOrderResult>(
      R"([7,1,"1719302401","filled","finished","C",1.5,0,3,true,false,"ioc",0,"2.5","x"])");
  ASSERT_TRUE(finished) << finished.error().debug();
  EXPECT_EQ(finished->finish_time, 1719302401u);
  EXPECT_EQ(finished->tif, TimeInForce::IOC);
  EXPECT_EQ(lx_core::serde::to_json(finished.value()).find(R"("finish_time":"1719302401")") != std::string::npos,
            true);
  // A single character after the closing brace makes the whole read fail, so a valid beginning is
  // not enough.
  auto trailing = lx_core::serde::from_str<models::CreateOrderResult>(order + "x");
  EXPECT_FALSE(trailing);
}

TEST(GateIoOptionRecords, CloseOrderAndPositionReaders) {
  using Close = std::optional<models::PositionCloseOrder>;
  struct Case {
    const char* json;
    bool ok;
    Close expected;
  };
  // A null is a successful read of no close order, which is not the same as a failure. The price
  // may be a text or a number, but id must be a non-negative number and is_liq a real boolean, so
  // 0 is refused. Unknown members such as "x" are skipped in the object form, while the array form
  // must hold all three values.
  const Case cases[] = {
      {"null", true, std::nullopt},
      {R"({"id":12,"price":"0.25","is_liq":false})", true, models::PositionCloseOrder{12, 0.25, false}},
      {R"({"id":12,"price":0.25,"is_liq":true,"x":{"y":[1]}})", true, models::PositionCloseOrder{12, 0.25, true}},
      {"[12,0.25,false]", true, models::PositionCloseOrder{12, 0.25, false}},
      {"[12,0.25]", false, std::nullopt},
      {R"({"id":"12","price":0.25,"is_liq":false})", false, std::nullopt},
      {R"({"id":-1,"price":0.25,"is_liq":false})", false, std::nullopt},
      {R"({"id":12,"price":0.25,"is_liq":0})", false, std::nullopt},
      {R"({"id":12,"price":0.25})", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = lx_core::serde::from_str<Close>(c.json);
    // Asserted so that the value is only looked at when the read has succeeded.
    ASSERT_EQ(static_cast<bool>(read), c.ok);
    if (c.ok) {
      EXPECT_EQ(read.value(), c.expected);
    }
  }

  auto positions = lx_core::serde::from_str<std::vector<models::Position>>(fixture("option_positions.json"));
  ASSERT_TRUE(positions) << positions.error().debug();
  // A size of -3 with multiplier 0.01 gives the quantity 0.03; the sign moves into the side, which
  // makes this a short.
  auto short_one = models::into_unified(positions->at(0), 0.01);
  ASSERT_TRUE(short_one);
  EXPECT_EQ(short_one->quantity, 0.03);
  EXPECT_EQ(short_one->value, 6.0);
  EXPECT_EQ(short_one->position_side, PositionSide::OneWayShort);
  EXPECT_EQ(short_one->liquidation_price, 1234.5);
  EXPECT_EQ(short_one->cumulative_realized_pnl, -1.5);
  EXPECT_EQ(short_one->leverage, 1.0);
  EXPECT_EQ(short_one->symbol.base, "BTC");
  // A position of size 0 still converts and is reported as long with quantity 0. Callers therefore
  // cannot take the side as proof that something is held.
  auto flat = models::into_unified(positions->at(1), 10.0);
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->quantity, 0.0);
  EXPECT_EQ(flat->position_side, PositionSide::OneWayLong);
  EXPECT_EQ(flat->liquidation_price, 0.0);

  // size and user only as JSON numbers.
  boost::json::array changed = boost::json::parse(fixture("option_positions.json")).as_array();
  changed.at(0).as_object()["size"] = "-3";
  EXPECT_FALSE(lx_core::serde::from_str<std::vector<models::Position>>(boost::json::serialize(changed)));
}

TEST(GateIoOptionRecords, ContractsDivideAsDecimals) {
  struct Case {
    double quantity, multiplier, contracts;
  };
  // In binary, 0.3 / 0.1 is 2.9999999999999996, which would round down to 2 contracts; dividing as
  // decimals gives 3. What does not fill a contract is dropped, never rounded up: 0.29 / 0.1 gives
  // 2, and 2.5 / 1 gives 2.
  const Case cases[] = {{0.3, 0.1, 3.0}, {2.5, 1.0, 2.0}, {0.29, 0.1, 2.0}, {100.0, 10.0, 10.0}, {0.07, 0.01, 7.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quantity);
    EXPECT_EQ(common::whole_contracts(c.quantity, c.multiplier).value(), c.contracts);
  }
  EXPECT_EQ(common::contracts_quantity(3.0, 0.1).value(), 0.3);
  // The way back drops the sign, so 7 contracts short and 7 long give the same quantity of 0.07.
  EXPECT_EQ(common::contracts_quantity(-7.0, 0.01).value(), 0.07);
  EXPECT_EQ(common::contracts_quantity(10.0, 10.0).value(), 100.0);
  // A zero multiplier and an infinite quantity both come back as errors, so no infinite or
  // undefined contract count gets into an order.
  EXPECT_FALSE(common::whole_contracts(1.0, 0.0));
  EXPECT_FALSE(common::whole_contracts(std::numeric_limits<double>::infinity(), 1.0));
}

// ---------------------------------------------------------------- contract names

TEST(GateIoOptionClient, ContractNamesFromTheRequest) {
  const CurrencyPair btc("BTC", "USDT");
  struct Case {
    const char* name;
    ExtraParams params;
    const char* expected;  // nullptr: refused with `error`
    const char* error;
  };
  // The type may be a word or a letter in either case. The price goes in as given, so "50000.0"
  // keeps its ".0" and names another contract text than "50000". The date is the UTC day:
  // 1719619200000 is one millisecond after kLastMsOfDay and gives 20240629. Absent parameters
  // leave their places empty, while an empty type is refused. A price containing "&" is refused
  // because it would add a parameter to the query.
  const Case cases[] = {
      {"call", option_params("50000", "Call"), "BTC_USDT-20240628-50000-C", nullptr},
      {"c", option_params("50000", "c"), "BTC_USDT-20240628-50000-C", nullptr},
      {"PUT", option_params("50000.0", "PUT"), "BTC_USDT-20240628-50000.0-P", nullptr},
      {"the next UTC day", option_params("1", "p", "1719619200000"), "BTC_USDT-20240629-1-P", nullptr},
      {"no type", ParamMap{{"option_price", "7"}}, "BTC_USDT--7-", nullptr},
      {"no parameters", std::nullopt, "BTC_USDT---", nullptr},
      {"unknown type", option_params("1", "x"), nullptr, "Invalid option_type: x"},
      {"empty type", option_params("1", ""), nullptr, "Invalid option_type: "},
      {"date not in ms", option_params("1", "c", "2024-06-28"), nullptr, nullptr},
      {"price that changes the query", option_params("1&side=buy", "c"), nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto name = option_contract_name(btc, c.params);
    if (c.expected) {
      ASSERT_TRUE(name) << name.error().to_string();
      EXPECT_EQ(name.value(), c.expected);
    } else {
      ASSERT_FALSE(name);
      // Rows without an error text only require that the name is refused.
      if (c.error) {
        EXPECT_EQ(name.error().to_string(), c.error);
      }
    }
  }
}

// ---------------------------------------------------------------- construction

TEST(GateIoOptionClient, ConstructionFetchesBothUnderlyingsAndKeysByContractName) {
  auto cache = std::make_shared<TextCache>(8);
  Harness h(cache);
  ASSERT_TRUE(h.client);
  const auto reqs = h.sender->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].url, "https://fx-api.gateio.ws/api/v4/options/contracts?underlying=BTC_USDT");
  EXPECT_EQ(reqs[1].url, "https://fx-api.gateio.ws/api/v4/options/contracts?underlying=ETH_USDT");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, HTTPMethod::GET);
    EXPECT_EQ(header(r, "SIGN"), expected_sign(r));
  }
  EXPECT_EQ(h.client->client_id(), "gateio-option");
  EXPECT_EQ(h.client->exchange(), Exchange::GateIoOption);
  EXPECT_EQ(block_on(h.client->base_url()), "fx-api.gateio.ws");
  EXPECT_EQ(h.client->cross_margin_base_url(), "api.gateio.ws");
  // Two BTC contracts and one ETH contract, merged into one map under their contract names.
  EXPECT_EQ(h.client->symbol_info().size(), 3u);
  EXPECT_EQ(h.client->unified_symbol_info().at(kEth).quanto_multiplier, 10.0);

  const std::string text = lx_core::fmt::debug_string(*h.client);
  EXPECT_EQ(text.find("gate-secret"), std::string::npos);
  EXPECT_LT(text.find("get_cross_margin_base_url"), text.find("client_id"));
  EXPECT_NE(text.find("SymbolInfoResult { is_active: true"), std::string::npos);

  // Symbol lookup: all, one by its parameters, or an error naming the contract.
  EXPECT_EQ(block_on(h.client->get_symbol_info(std::nullopt, option_params("1", "c")))->size(), 3u);
  // "P" is accepted as the type here and leads to the put listed under kPut. Only that entry comes
  // back, still keyed by its name.
  auto one = block_on(h.client->get_symbol_info(CurrencyPair("BTC", "USDT"), option_params("65000", "P")));
  ASSERT_TRUE(one) << one.error().to_string();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_TRUE(one->count(kPut));
  // A pair without option parameters does not mean all contracts of that pair. It gives a name
  // with empty parts, which no contract has.
  auto none = block_on(h.client->get_symbol_info(CurrencyPair("BTC", "USDT"), std::nullopt));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "Unable to find symbol info for BTC_USDT---");

  // The unified map is cached under the options' own key; a hit still
  // fetches both lists and keeps the cached map.
  const std::string key = get_cache_key(API::Option, Environment::Mainnet, "option_symbol_info").value();
  ASSERT_TRUE(cache->get(key).value().has_value());
  // Replaces the cached map with an empty one, so the second client shows where its data comes
  // from: three contracts from the fetched lists, but an empty unified map from the cache.
  ASSERT_TRUE(cache->insert(key, "{}").has_value());
  Harness again(cache);
  ASSERT_TRUE(again.client);
  EXPECT_EQ(again.construction_requests, 2u);
  EXPECT_EQ(again.client->symbol_info().size(), 3u);
  EXPECT_TRUE(again.client->unified_symbol_info().empty());
}

TEST(GateIoOptionClient, ConstructionFailures) {
  test::EnvGuard env("ORVANE_GATEIO_REST_URL", std::nullopt);
  auto cache = std::make_shared<TextCache>(8);
  auto sender = std::make_shared<ScriptedSender>();
  // No reply is queued, because the environment is refused before the first request, as the count
  // of 0 confirms.
  auto demo = block_on(Client::create(config(Environment::Demo, cache), std::nullopt, sender));
  ASSERT_FALSE(demo);
  EXPECT_EQ(demo.error().to_string(), "not implemented: Demo environment is not supported on GateIO");
  EXPECT_EQ(sender->request_count(), 0u);

  // A contract that does not convert: nothing is cached.
  sender->push(ScriptedReply::respond(200, fixture("option_contracts_btc.json")));
  std::string eth = fixture("option_contracts_eth.json");
  // Only the underlying's separator is removed; 10 is the length of the text with its quotes. Both
  // lists are read, and it is the conversion of this one contract that fails the construction.
  eth.replace(eth.find("\"ETH_USDT\""), 10, "\"ETHUSDT\"");
  sender->push(ScriptedReply::respond(200, eth));
  auto bad = block_on(Client::create(config(Environment::Mainnet, cache), std::nullopt, sender));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "Failed to convert into UnifiedSymbolInfo");
  // Storing must come after the whole conversion. A partial map left in the cache would be picked
  // up by the next client.
  EXPECT_EQ(cache->size(), 0u);

  // A failed first list ends it before the second; an object is no list.
  sender->push(ScriptedReply::respond(200, R"({"label":"INVALID_KEY","message":"bad key"})"));
  const std::size_t before = sender->request_count();
  auto refused = block_on(Client::create(config(Environment::Testnet, cache), std::nullopt, sender));
  ASSERT_FALSE(refused);
  EXPECT_EQ(message_of(refused.error()), "INVALID_KEY");
  // Exactly one request went out: the error in the first reply stops creation before the ETH list
  // is asked for. The status was 200, so the label in the body is what marked it as an error.
  EXPECT_EQ(sender->request_count() - before, 1u);
  EXPECT_EQ(sender->requests().back().url,
            "https://fx-api-testnet.gateio.ws/api/v4/options/contracts?underlying=BTC_USDT");
  sender->push(ScriptedReply::respond(200, R"({"name":"x"})"));
  auto object = block_on(Client::create(config(Environment::Mainnet, cache), std::nullopt, sender));
  ASSERT_FALSE(object);
  EXPECT_EQ(message_of(object.error()).rfind("Unable to parse symbol_info: ", 0), 0u);
}

// ---------------------------------------------------------------- operations

TEST(GateIoOptionClient, PlacementBodies) {
  auto with = [](OrderRequest o, auto&& change) {
    change(o);
    return o;
  };
  struct Case {
    const char* name;
    OrderRequest order;
    std::string body;
  };
  // All bodies are for kPut, with the quantity divided by 0.1 and rounded down. 0.55 becomes 5
  // contracts, negative for a sell. A market order is sent with price 0 and "ioc", even when
  // post-only is set. Otherwise post-only comes before the time in force, so FOK turns into "poc".
  // A client id gets the prefix "t-" and brings "close":false with it. 100 contracts, the upper
  // limit itself, are still accepted.
  const Case cases[] = {
      {"limit buy: 0.3 at 0.1 is 3 contracts", order(0.3, 12.5),
       R"({"contract":"BTC_USDT-20240628-65000-P","price":12.5,"reduce_only":false,"size":3.0,"tif":"gtc"})"},
      {"market sell: price 0, ioc over post-only", with(order(0.55, 12.5, OrderType::Kind::Market, OrderSide::Sell),
                                                         [](OrderRequest& o) { o.post_only = true; }),
       R"({"contract":"BTC_USDT-20240628-65000-P","price":0.0,"reduce_only":false,"size":-5.0,"tif":"ioc"})"},
      {"post-only, reduce-only, client id", with(order(1.0, 20.0),
                                                 [](OrderRequest& o) {
                                                   o.post_only = true;
                                                   o.reduce_only = true;
                                                   o.time_in_force = TimeInForce::FOK;
                                                   o.client_order_id = ClientOrderId("truths-cid-1");
                                                 }),
       R"({"close":false,"contract":"BTC_USDT-20240628-65000-P","price":20.0,"reduce_only":true,"size":10.0,)"
       R"("text":"t-truths-cid-1","tif":"poc"})"},
      {"fok", with(order(10.0, 20.0), [](OrderRequest& o) { o.time_in_force = TimeInForce::FOK; }),
       R"({"contract":"BTC_USDT-20240628-65000-P","price":20.0,"reduce_only":false,"size":100.0,"tif":"fok"})"},
  };
  Harness h;
  ASSERT_TRUE(h.client);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.reply(fixture("option_order.json"));
    auto placed = block_on(h.client->place_order(c.order));
    ASSERT_TRUE(placed) << placed.error().to_string();
    const HttpRequest last = h.sender->requests().back();
    EXPECT_EQ(last.method, HTTPMethod::POST);
    EXPECT_EQ(last.url, "https://fx-api.gateio.ws/api/v4/options/orders");
    EXPECT_EQ(header(last, "SIGN"), expected_sign(last));
    ASSERT_TRUE(last.body);
    // The body is compared as text, so the order of the members and the form of the numbers, such
    // as 3.0, are part of what is checked.
    EXPECT_EQ(*last.body, c.body);
  }
}

TEST(GateIoOptionClient, PlacementRefusalsSendNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    OrderRequest order;
    std::string error;
  };
  // The checks work on two scales. 0.09 is less than one contract of 0.1 and is refused as a
  // quantity. 0.29 is 2 whole contracts, below the contract's minimum of 3, and 10.1 is 101, above
  // its maximum of 100; both are refused by contract count. Market orders go through the same size
  // check.
  const Case cases[] = {
      {"stop order", order(1.0, 20.0, OrderType::Kind::StopLimit),
       "GateIoOption does not support order type " + OrderType(OrderType::Kind::StopLimit).to_string()},
      {"no option parameters", order(1.0, 20.0, OrderType::Kind::Limit, OrderSide::Buy, ParamMap{}),
       "This currency pair is invalid: " + CurrencyPair("BTC", "USDT").debug_string()},
      {"unknown option type", order(1.0, 20.0, OrderType::Kind::Limit, OrderSide::Buy, option_params("65000", "x")),
       "Invalid option_type: x"},
      {"below one contract", order(0.09, 20.0), "The quantity is invalid: 0.09, quantity must be greater: 0.1"},
      {"quantity not a number", order(nan, 20.0), "The quantity is invalid: NaN, quantity must be greater: 0.1"},
      {"price not finite", order(1.0, std::numeric_limits<double>::infinity()), "The price is invalid: inf"},
      {"below the minimum size", order(0.29, 20.0), "The quote amount is invalid: 2.0, quote amount must be greater: 3"},
      {"above the maximum size", order(10.1, 20.0),
       "The quote amount is invalid: 101.0, quote amount must be greater: 3"},
      {"market order too", order(0.2, 0.0, OrderType::Kind::Market),
       "The quote amount is invalid: 2.0, quote amount must be greater: 3"},
      {"client id that cannot follow t-", [] {
         OrderRequest o = order(1.0, 20.0);
         o.client_order_id = ClientOrderId("cid#1");
         return o;
       }(),
       "The client order id \"cid#1\" cannot be sent to Gate.io: it must be 1 to 28 characters of 0-9, A-Z, a-z, _, "
       "- and ."},
  };
  Harness h;
  ASSERT_TRUE(h.client);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No reply is queued for these orders, as each must stop before sending. The count after the
    // loop covers all rows at once.
    auto placed = block_on(h.client->place_order(c.order));
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().to_string(), c.error);
  }
  EXPECT_EQ(h.sent_since_construction(), 0u);
}

TEST(GateIoOptionClient, EveryOtherOperationSendsItsSignedRequest) {
  Harness h;
  ASSERT_TRUE(h.client);
  CancelOrderRequest cancel;
  cancel.order_id = ClientOrderId("abc");
  cancel.currency_pair = CurrencyPair("ETH", "USDT");  // not sent
  // Has more parameters than the request may use. "side" and "underlying" are passed on, "limit"
  // is not, and the option parameters turn into the contract name.
  CancelAllOrdersRequest all;
  all.currency_pair = CurrencyPair("BTC", "USDT");
  all.extra_params = option_params("65000", "c");
  (*all.extra_params)["side"] = "bid";
  (*all.extra_params)["underlying"] = "BTC_USDT";
  (*all.extra_params)["limit"] = "5";
  const std::string order_reply = fixture("option_order.json");

  struct Case {
    const char* name;
    std::string reply;
    std::function<Res<void>(const Client&)> run;
    HTTPMethod method;
    std::string url;
  };
  // The open-orders row shows which parameters a caller controls: limit and offset pass through,
  // but "status" stays "open" and the contract comes from the option parameters, whatever the
  // caller puts under those keys. Only the account and the position requests go out without any
  // query or contract.
  const Case cases[] = {
      {"cancel by client id: its t- text, no body", order_reply,
       [&](const Client& c) { return done(block_on(c.cancel_order(cancel))); }, HTTPMethod::DELETE,
       "https://fx-api.gateio.ws/api/v4/options/orders/t-abc"},
      {"cancel all: side and underlying in the signed query", "[]",
       [&](const Client& c) { return block_on(c.cancel_all_orders(all)); }, HTTPMethod::DELETE,
       "https://fx-api.gateio.ws/api/v4/options/orders?contract=BTC_USDT-20240628-65000-C&side=bid&underlying=BTC_USDT"},
      {"open orders with filters", "[" + order_reply + "]",
       [](const Client& c) {
         ParamMap params = option_params("65000", "P");
         params["limit"] = "10";
         params["offset"] = "2";
         params["status"] = "finished";
         params["contract"] = "other";
         return done(block_on(c.get_open_orders(CurrencyPair("BTC", "USDT"), params)));
       },
       HTTPMethod::GET,
       "https://fx-api.gateio.ws/api/v4/options/orders?contract=BTC_USDT-20240628-65000-P&limit=10&offset=2&status=open"},
      {"positions", fixture("option_positions.json"),
       [](const Client& c) { return done(block_on(c.get_open_positions(std::nullopt, std::nullopt))); },
       HTTPMethod::GET, "https://fx-api.gateio.ws/api/v4/options/positions"},
      {"balance: the options account", fixture("options_account.json"),
       [](const Client& c) { return done(block_on(c.get_account_balance(std::nullopt, std::nullopt))); },
       HTTPMethod::GET, "https://fx-api.gateio.ws/api/v4/options/accounts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = h.sender->request_count();
    h.reply(c.reply);
    auto result = c.run(*h.client);
    ASSERT_TRUE(result) << result.error().to_string();
    // Exactly one request per operation; this also guarantees that the last request, read next,
    // belongs to this case.
    ASSERT_EQ(h.sender->request_count() - before, 1u);
    const HttpRequest r = h.sender->requests().back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.url, c.url);
    EXPECT_EQ(header(r, "KEY"), "gate-key-0001");
    EXPECT_EQ(header(r, "SIGN"), expected_sign(r));
    // A body may be missing or empty. These requests carry all their data in the address.
    EXPECT_TRUE(!r.body || r.body->empty());
  }

  // Refused before sending.
  const std::size_t before = h.sender->request_count();
  // The order id becomes part of the path, where "/" and ".." would lead to another address. The
  // table's lambda refers to this same object, so the change has to come after the loop.
  cancel.order_id = ExchangeOrderId("1/../2");
  EXPECT_FALSE(block_on(h.client->cancel_order(cancel)));
  // An "&" in the value would add a parameter of its own to the query, so the value is refused
  // instead of being passed on.
  all.extra_params = ParamMap{{"side", "bid&x=1"}};
  EXPECT_FALSE(block_on(h.client->cancel_all_orders(all)));
  // Option parameters alone are not enough here: the contract name starts with the pair, so the
  // request cannot be formed without it.
  auto no_symbol = block_on(h.client->get_open_orders(std::nullopt, option_params("1", "c")));
  ASSERT_FALSE(no_symbol);
  EXPECT_EQ(no_symbol.error().to_string(), "Symbol is required!");
  EXPECT_EQ(h.sender->request_count(), before);
}

TEST(GateIoOptionClient, RepliesReadIntoUnifiedRecords) {
  Harness h;
  ASSERT_TRUE(h.client);
  h.reply(fixture("option_order.json"));
  CancelOrderRequest cancel;
  cancel.order_id = ExchangeOrderId("2");
  auto cancelled = block_on(h.client->cancel_order(cancel));
  ASSERT_TRUE(cancelled) << cancelled.error().to_string();
  EXPECT_EQ(cancelled->exchange_order_id, ExchangeOrderId("2"));
  EXPECT_EQ(cancelled->client_order_id, ClientOrderId("abc"));  // "t-abc" without its "t-"
  EXPECT_EQ(cancelled->side, OrderSide::Sell);
  EXPECT_EQ(cancelled->quantity, 3.0);  // 30 contracts of 0.1
  EXPECT_EQ(cancelled->order_type, OrderType(OrderType::Kind::Limit));
  EXPECT_EQ(cancelled->exchange, Exchange::GateIoOption);

  // A multiplier-10 contract reports 10 contracts as 100.
  std::string eth = fixture("option_order.json");
  eth.replace(eth.find(kPut), std::string(kPut).size(), kEth);
  // Changes the first "-30," only. The result of 100 below comes from this value, 10 contracts of
  // multiplier 10, and its positive sign makes the order a buy.
  eth.replace(eth.find("-30,"), 4, "10,");
  eth.replace(eth.find("\"gtc\""), 5, "\"ioc\"");
  h.reply("[" + eth + "]");
  auto open = block_on(h.client->get_open_orders(CurrencyPair("ETH", "USDT"), option_params("3500", "c")));
  ASSERT_TRUE(open) << open.error().to_string();
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ(open->at(0).quantity, 100.0);
  EXPECT_EQ(open->at(0).side, OrderSide::Buy);
  EXPECT_EQ(open->at(0).order_type, OrderType(OrderType::Kind::Market));

  // Replies the client cannot convert.
  std::string unknown = fixture("option_order.json");
  unknown.replace(unknown.find(kPut), std::string(kPut).size(), "BTC_USDT-20990101-1-C");
  // The contract is in neither list fetched at construction, so there is no multiplier for it. The
  // request has already been sent by then; only the reading of its reply fails.
  h.reply(unknown);
  auto not_listed = block_on(h.client->cancel_order(cancel));
  ASSERT_FALSE(not_listed);
  EXPECT_EQ(not_listed.error().to_string(),
            "Cannot find symbol info for BTC_USDT-20990101-1-C in exchange gate_io_option");
  std::string closing = fixture("option_order.json");
  // A size of 0 has no sign and therefore no side, so the reply cannot be converted.
  closing.replace(closing.find("-30,"), 4, "0,");
  h.reply(closing);
  EXPECT_FALSE(block_on(h.client->cancel_order(cancel)));
  // Sent with status 200, so the client has to recognise the error from the label in the body.
  h.reply(R"({"label":"ORDER_NOT_FOUND","message":"gone"})");
  auto missing = block_on(h.client->cancel_order(cancel));
  ASSERT_FALSE(missing);
  EXPECT_EQ(message_of(missing.error()), "ORDER_NOT_FOUND");

  // Positions and balances.
  h.reply(fixture("option_positions.json"));
  auto positions = block_on(h.client->get_open_positions(std::nullopt, std::nullopt));
  ASSERT_TRUE(positions) << positions.error().to_string();
  ASSERT_EQ(positions->size(), 2u);
  EXPECT_EQ(positions->at(0).quantity, 0.03);
  EXPECT_EQ(positions->at(0).exchange, Exchange::GateIoOption);
  std::string stranger = fixture("option_positions.json");
  // One readable position in an unlisted contract fails the whole call, since its quantity cannot
  // be worked out. This differs from a position that cannot be read at all, which is left out
  // further below.
  stranger.replace(stranger.find(kEth), std::string(kEth).size(), "ETH_USDT-20990101-1-C");
  h.reply(stranger);
  auto unknown_position = block_on(h.client->get_open_positions(std::nullopt, std::nullopt));
  ASSERT_FALSE(unknown_position);
  EXPECT_EQ(unknown_position.error().to_string(),
            "Cannot find symbol info for ETH_USDT-20990101-1-C in exchange gate_io_option");
  h.reply(fixture("options_account.json"));
  auto balances = block_on(h.client->get_account_balance(std::nullopt, std::nullopt));
  ASSERT_TRUE(balances) << balances.error().to_string();
  ASSERT_EQ(balances->size(), 1u);
  const auto& b = balances->at(0);
  EXPECT_EQ(b.coin, "USDT");
  EXPECT_EQ(b.wallet_balance, 1650.443022);
  EXPECT_EQ(b.available_balance, 1627.743022);
  EXPECT_EQ(b.equity, 1610.343022);
  EXPECT_EQ(b.unrealised_pnl, -13.7);
  EXPECT_EQ(b.initial_margin, 15.0);
  EXPECT_EQ(b.maintenance_margin, 8.0);
  EXPECT_EQ(b.exchange, Exchange::GateIoOption);

  // Labels by what was read; a position that does not read is skipped.
  h.reply("[]");
  // The account must be an object and the positions must be a list. Each operation puts its own
  // label in front of the error, so the message tells which reply was unreadable.
  auto no_account = block_on(h.client->get_account_balance(std::nullopt, std::nullopt));
  ASSERT_FALSE(no_account);
  EXPECT_EQ(message_of(no_account.error()).rfind("Unable to parse balance: ", 0), 0u);
  h.reply("{}");
  auto no_list = block_on(h.client->get_open_positions(std::nullopt, std::nullopt));
  ASSERT_FALSE(no_list);
  EXPECT_EQ(message_of(no_list.error()).rfind("Unable to parse positions: ", 0), 0u);
  boost::json::array one_bad = boost::json::parse(fixture("option_positions.json")).as_array();
  // Size is read only from a number, so this text spoils the second position. The first one is
  // kept and the call succeeds with a shorter list, which means a caller sees no error for the
  // entry that is gone.
  one_bad.at(1).as_object()["size"] = "0";
  h.reply(boost::json::serialize(one_bad));
  auto kept = block_on(h.client->get_open_positions(std::nullopt, std::nullopt));
  ASSERT_TRUE(kept) << kept.error().to_string();
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ(kept->at(0).symbol.base, "BTC");
}

TEST(GateIoOptionClient, UnifiedOperations) {
  Harness h;
  ASSERT_TRUE(h.client);
  // Moves the client out of the harness, so h.client must not be used after this. The sender is
  // shared and still serves the moved client, which is why h.reply and the request counts keep
  // working.
  auto unified = lx_core::domain::exchanges::make_unified_client<Client>(std::move(*h.client));
  h.reply(fixture("option_order.json"));
  auto placed = block_on(unified->unified_create_order(order(3.0, 12.5)));
  ASSERT_TRUE(placed) << placed.error().to_string();
  EXPECT_EQ(placed->exchange, Exchange::GateIoOption);
  // 15 members, sorted; prices as texts, the size a float, no finish time as null.
  const boost::json::object& orig = placed->orig.as_object();
  std::string keys;
  // Joins the keys in the object's own order, so the check covers the sorting as well as the set
  // of names.
  for (const auto& kv : orig) keys += std::string(kv.key()) + " ";
  EXPECT_EQ(keys,
            "contract create_time fill_price finish_as finish_time iceberg id is_close is_liq left order_status price "
            "size text tif ");
  EXPECT_EQ(orig.at("price"), "12.5");
  EXPECT_EQ(orig.at("fill_price"), "0");
  EXPECT_TRUE(orig.at("size").is_double());
  EXPECT_EQ(orig.at("size").as_double(), -30.0);
  // to_number accepts any number kind that holds the value exactly, so this check does not depend
  // on whether the integer is stored as signed or unsigned.
  EXPECT_EQ(orig.at("left").to_number<std::int64_t>(), -30);
  EXPECT_TRUE(orig.at("finish_time").is_null());
  EXPECT_EQ(orig.at("tif"), "GTC");

  // The three operations below end in an error without sending anything, so the count must not
  // change. They report two different errors: one for an operation not implemented and one for an
  // operation not supported.
  const std::size_t before = h.sender->request_count();
  auto funding = block_on(unified->unified_funding_rate(CurrencyPair("BTC", "USDT")));
  ASSERT_FALSE(funding);
  EXPECT_EQ(funding.error().exchange_error()->to_string(), "GateIoOption has yet to implement get_funding_rate");
  ReplaceOrderRequest replace;
  replace.order_id = ExchangeOrderId("2");
  auto replaced = block_on(unified->unified_replace_order(replace));
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().exchange_error()->to_string(), "GateIoOption does not support replace_order");
  auto book = block_on(unified->unified_order_book_snapshot(CurrencyPair("BTC", "USDT"), std::nullopt));
  ASSERT_FALSE(book);
  EXPECT_EQ(book.error().exchange_error()->to_string(), "GateIoOption does not support get_order_book_snapshot");
  EXPECT_EQ(h.sender->request_count(), before);
}

}  // namespace
}  // namespace lx_exchanges::gateio::option::rest
