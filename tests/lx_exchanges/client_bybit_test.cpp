// The factory's Bybit linear and inverse arms against a loopback exchange
// reached through ORVANE_BYBIT_REST_URL: the instrument list is fetched once,
// cached under the market's key and read from the cache by later
// constructions; failures come back as errors and leave no entry behind.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "lx_core/cache/cache.hpp"
#include "lx_core/domain/exchanges/entities/credentials.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "lx_exchanges/bybit/mod.hpp"
#include "lx_exchanges/bybit/models/fixtures.hpp"
#include "lx_exchanges/client.hpp"
#include "lx_exchanges/testing/env_guard.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/local_data_service.hpp"
#include "testing/log_capture.hpp"

namespace lx_exchanges::client {
namespace {

using lx_core::cache::InMemoryCache;
using lx_core::domain::exchanges::CurrencyPair;
using lx_core::domain::exchanges::entities::ApiCredentials;
using lx_core::domain::exchanges::entities::Environment;
using lx_core::domain::exchanges::entities::Exchange;
using testing_support::FakeHttpServer;
using testing_support::Reply;

using TextCache = InMemoryCache<std::string, std::string>;

// The local data service's reply for BTC/USDT and DOGE/USDT.
std::string service_reply() {
  // The tests below lean on this text: it lists two instruments, one of them named DOGEUSDT, and
  // it spells the category as "category":"linear" without spaces, which the inverse test searches
  // for and rewrites.
  return lx_exchanges::bybit::models::testing::load_reply("service_instruments_linear.json");
}

// The kind is a template argument, so each test names the factory arm it wants while the key and
// secret stay the same. The environment defaults to Mainnet because the cache keys worked out in
// the tests are Mainnet keys.
template <CredentialsKind K>
ExchangeCredentials bybit(Environment env = Environment::Mainnet) {
  return ExchangeCredentials::make<K>(ApiCredentials{"key-1", "secret-1", env});
}

// Waits for the factory's asynchronous result, so the request counts and cache contents can be
// checked as soon as this returns. A failed construction comes back as the error side of the
// result, and callers test has_value() before they touch the client.
Res<ClientBox> build(ExchangeCredentials credentials, const SharedCache& cache) {
  return lx_core::runtime::block_on(Client::unified_rest_client(std::move(credentials), cache));
}

// Member order matters: the guard's initializer reads server.base_url(), so the server must be
// declared first, and the guard is then destroyed before the server. GoogleTest makes a new
// fixture object for each test, so request counts and cache entries start from zero.
struct BybitArms : ::testing::Test {
  FakeHttpServer server;
  test::EnvGuard env{"ORVANE_BYBIT_REST_URL", server.base_url()};
  // Held as the concrete cache type, which lets the tests seed entries, read the size and use
  // use_count() to see whether a client still holds a handle.
  std::shared_ptr<TextCache> cache = std::make_shared<TextCache>(100);
};

TEST_F(BybitArms, LinearClientLoadsSymbolInfoOnceAndLaterConstructionsReadTheCache) {
  // The default reply answers every request, so an unwanted second fetch would succeed quietly.
  // Only the request counts further down can reveal it.
  server.set_default(Reply::respond(200, service_reply()));

  // The capture must exist before the build and reach down to Debug, or the raw reply line counted
  // below would be missed.
  testing_support::LogCapture logs(lx_core::log::Level::Debug);
  auto first = build(bybit<CredentialsKind::BybitLinear>(), cache);
  ASSERT_TRUE(first.has_value()) << first.error().diagnostic();
  // This borrows from the box inside first, so first has to stay alive for as long as client is
  // used.
  const auto& client = *first.value();

  // The raw reply is logged once, at Debug; no log line or debug text shows the secret.
  std::size_t raw_replies = 0;
  // The secret is searched for in every record, whatever its source. The counter takes only
  // records of the one target whose message starts with the given text: rfind(text, 0) can match
  // at index 0 only, which makes it a prefix test.
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find("secret-1"), std::string::npos) << record.message;
    if (record.target == "lx_exchanges::bybit::linear::rest::client" &&
        record.message.rfind("Raw response from [get_symbol_info]: ", 0) == 0) {
      EXPECT_EQ(record.level, lx_core::log::Level::Debug);
      ++raw_replies;
    }
  }
  EXPECT_EQ(raw_replies, 1u);
  EXPECT_EQ(lx_core::fmt::debug_string(client).find("secret-1"), std::string::npos);
  // Emptied here so that the later check for no records sees only what happens from this point on,
  // the second construction included.
  logs.clear();
  EXPECT_EQ(client.exchange(), Exchange::BybitLinear);
  EXPECT_EQ(client.client_id(), "bybit-linear_v5");
  EXPECT_EQ(lx_core::runtime::block_on(client.base_url()), server.base_url());

  const auto requests = server.requests();
  // An ASSERT rather than an EXPECT, because the next lines index requests[0] and must not run on
  // an empty list.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/v5/market/instruments-info?category=linear&limit=1000");

  // One entry, under the linear family's key for the address in use.
  const auto key = bybit::get_cache_key(bybit::API::LinearV5, Environment::Mainnet, "symbol_info");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(cache->size(), 1u);
  auto stored = cache->get(key.value());
  // A lookup has two layers: the outer result says whether the cache answered, the inner optional
  // whether the key has an entry. The && checks them in that order, so the inner one is not read
  // from a failed lookup.
  ASSERT_TRUE(stored.has_value() && stored.value().has_value());
  EXPECT_NE(stored.value()->find("\"DOGEUSDT\""), std::string::npos);

  // With neither a pair nor extra parameters the whole list comes back. Passing a pair, as done
  // next, narrows it, and the returned map is keyed by the exchange's own symbol, "BTCUSDT" for
  // BTC/USDT.
  auto all = lx_core::runtime::block_on(client.unified_symbol_info(std::nullopt, std::nullopt));
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all.value().size(), 2u);
  auto btc = lx_core::runtime::block_on(client.unified_symbol_info(CurrencyPair("BTC", "USDT"), std::nullopt));
  ASSERT_TRUE(btc.has_value());
  ASSERT_EQ(btc.value().count("BTCUSDT"), 1u);

  // A second construction with the same cache (here the backtest's key-less
  // credentials, Bybit linear on the main network) sends nothing, logs
  // nothing and sees the same list.
  auto second = build(ExchangeCredentials::from_exchange_public(), cache);
  ASSERT_TRUE(second.has_value()) << second.error().diagnostic();
  // Still the one request from the first construction. The capture is also still running at Debug,
  // so a second raw reply would show up in the records.
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(logs.records().empty());
  auto again = lx_core::runtime::block_on(second.value()->unified_symbol_info(std::nullopt, std::nullopt));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again.value(), all.value());

  // Neither the factory nor the clients keep the cache.
  EXPECT_EQ(cache.use_count(), 1);

  // A new cache asks again.
  auto fresh = build(bybit<CredentialsKind::BybitLinear>(), std::make_shared<TextCache>(100));
  ASSERT_TRUE(fresh.has_value()) << fresh.error().diagnostic();
  // The count goes from 1 to 2 although the credentials match the first construction's, so what
  // spares a request is the cache passed in and not some store shared by the whole process.
  EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(BybitArms, InverseArmAsksForItsCategoryUnderItsOwnKey) {
  std::string reply = service_reply();
  // The 19 is the length of the text being replaced: 10 for "category" with its quotes, 1 for the
  // colon and 8 for "linear" with its quotes. The new text is one character longer, which
  // std::string::replace handles. If the fixture lost this spelling, find would return npos and
  // replace would throw std::out_of_range.
  reply.replace(reply.find("\"category\":\"linear\""), 19, "\"category\":\"inverse\"");
  server.set_default(Reply::respond(200, reply));

  // Linear is built first, so the inverse request is the second one recorded and can be checked as
  // requests[1]. Both arms receive the same rewritten reply.
  auto linear = build(bybit<CredentialsKind::BybitLinear>(), cache);
  auto inverse = build(bybit<CredentialsKind::BybitInverse>(), cache);
  ASSERT_TRUE(linear.has_value()) << linear.error().diagnostic();
  ASSERT_TRUE(inverse.has_value()) << inverse.error().diagnostic();
  EXPECT_EQ(inverse.value()->exchange(), Exchange::BybitInverse);
  EXPECT_EQ(inverse.value()->client_id(), "bybit-inverse_v5");

  // The markets never share an entry: each construction asked once.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/v5/market/instruments-info?category=inverse&limit=1000");
  // Two entries after two constructions: had the keys been equal, the second arm would have found
  // the first arm's list and both counts would be 1.
  EXPECT_EQ(cache->size(), 2u);
}

TEST_F(BybitArms, FailuresComeBackAsErrorsAndStoreNothing) {
  struct Case {
    const char* name;
    Reply reply;
    const char* text;  // part of the error's display text
  };
  // The cases fail at different stages: a non-zero retCode in a 200 reply, a zero retCode whose
  // result has no list to parse, and an HTTP error status. The last has an empty text, which find
  // locates at 0 in any string, so for that case only the failure and the untouched cache are
  // really checked.
  const Case cases[] = {
      {"exchange refusal", Reply::respond(200, R"({"retCode":10001,"retMsg":"params error","result":{},"retExtInfo":{},"time":1})"),
       "params error"},
      {"unreadable reply", Reply::respond(200, R"({"retCode":0,"retMsg":"OK","result":{"category":"linear"}})"),
       "Unable to parse symbol info: "},
      {"server error", Reply::respond(503, "down"), ""},
  };
  for (const Case& c : cases) {
    // Each pass queues its reply just before the construction meant to receive it. The cache is
    // shared by all passes, so an entry left by one case would also fail the size check of the
    // next.
    server.push(c.reply);
    auto result = build(bybit<CredentialsKind::BybitLinear>(), cache);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_NE(result.error().to_string().find(c.text), std::string::npos) << c.name << ": " << result.error().diagnostic();
    EXPECT_EQ(cache->size(), 0u) << c.name;
    // The error path has to let go of the cache handle too; a count above 1 would mean that
    // something still holds it.
    EXPECT_EQ(cache.use_count(), 1) << c.name;
  }
}

TEST_F(BybitArms, UnreadableCachedTextIsAMissAndIsFetchedAgain) {
  // This must be the very key the factory works out for itself. With a different one the broken
  // text would stay where it was seeded, and the DOGEUSDT check below would fail.
  const auto key = bybit::get_cache_key(bybit::API::LinearV5, Environment::Mainnet, "symbol_info");
  ASSERT_TRUE(key.has_value());
  // The text stops after the first key, so the entry is present but cannot be parsed as JSON. That
  // is a different path from a key with no entry.
  ASSERT_TRUE(cache->insert(key.value(), "{\"category\":").has_value());
  server.set_default(Reply::respond(200, service_reply()));

  testing_support::LogCapture logs(lx_core::log::Level::Warn);
  auto result = build(bybit<CredentialsKind::BybitLinear>(), cache);
  ASSERT_TRUE(result.has_value()) << result.error().diagnostic();
  EXPECT_EQ(server.request_count(), 1u);
  // The entry is replaced by the fetched list, and the miss was reported.
  auto stored = cache->get(key.value()).value();
  ASSERT_TRUE(stored.has_value());
  EXPECT_NE(stored->find("\"DOGEUSDT\""), std::string::npos);
  // Asserted before front() is called, since front() on an empty container is undefined. The check
  // after it expects the report of the miss to be the first record captured.
  ASSERT_FALSE(logs.records().empty());
  EXPECT_NE(logs.records().front().message.find("fetching it again"), std::string::npos);
}

TEST_F(BybitArms, MissingCacheHandleIsRefusedBeforeAnythingIsSent) {
  // The nullptr becomes an empty handle. The server has no reply set in this test, and the request
  // count confirms that none was needed.
  auto result = build(bybit<CredentialsKind::BybitLinear>(), nullptr);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "No symbol cache was given to the client factory");
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(BybitArms, DemoIsRefusedBeforeAnythingIsSent) {
  // A valid cache is passed here, so the refusal can only come from the environment. The empty
  // cache afterwards shows that nothing was stored on the way.
  auto result = build(bybit<CredentialsKind::BybitInverse>(Environment::Demo), cache);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "not implemented: Demo environment is not supported on Bybit");
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(cache->size(), 0u);
}

TEST(BybitCopyTradeArm, BuildsFromTheLocalServiceCopyListOnce) {
  testing_support::LocalDataService service;
  // GTEST_SKIP returns from the test, so the service's address is not read unless the service is
  // ready.
  if (!service.ready()) GTEST_SKIP() << "the local data service could not start";
  test::EnvGuard env("ORVANE_BYBIT_REST_URL", service.rest_url());
  auto cache = lx_core::cache::make_in_memory_cache(100);

  auto first = build(bybit<CredentialsKind::BybitCopyTrade>(), cache);
  ASSERT_TRUE(first.has_value()) << first.error().diagnostic();
  EXPECT_EQ(first.value()->exchange(), Exchange::BybitCopyTrade);
  EXPECT_EQ(first.value()->client_id(), "bybit-v3");
  auto btc = lx_core::runtime::block_on(first.value()->unified_symbol_info(CurrencyPair("BTC", "USDT"), std::nullopt));
  ASSERT_TRUE(btc.has_value()) << btc.error().to_string();
  // The client reports BybitCopyTrade, but the entries it hands out carry BybitLinear. Code that
  // compares the two fields must allow for that.
  EXPECT_EQ(btc.value().at("BTCUSDT").exchange, Exchange::BybitLinear);

  // The list is cached as {"list":[...]} under the v3 key; a rebuild reads it.
  const auto key = bybit::get_cache_key(bybit::API::V3, Environment::Mainnet, "symbol_info");
  ASSERT_TRUE(key.has_value());
  auto stored = cache->get(key.value());
  ASSERT_TRUE(stored && stored.value().has_value());
  EXPECT_EQ(stored.value()->rfind(R"({"list":[{"symbol":)", 0), 0u);
  auto again = build(bybit<CredentialsKind::BybitCopyTrade>(), cache);
  ASSERT_TRUE(again.has_value()) << again.error().diagnostic();
  auto all_first = lx_core::runtime::block_on(first.value()->unified_symbol_info(std::nullopt, std::nullopt));
  auto all_again = lx_core::runtime::block_on(again.value()->unified_symbol_info(std::nullopt, std::nullopt));
  ASSERT_TRUE(all_first.has_value() && all_again.has_value());
  // The rebuild is judged by content alone: both maps must be equal entry by entry. No request
  // count is checked in this test.
  EXPECT_EQ(all_again.value(), all_first.value());
  // By now the cache holds a list from the Mainnet construction, so this also shows that a filled
  // cache does not get Demo past the refusal.
  auto demo = build(bybit<CredentialsKind::BybitCopyTrade>(Environment::Demo), cache);
  ASSERT_FALSE(demo.has_value());
  EXPECT_EQ(demo.error().to_string(), "not implemented: Demo environment is not supported on Bybit");
}

TEST(BybitOptionArm, BuildsFromTheLocalServiceOptionListAndFindsItsOptions) {
  testing_support::LocalDataService service;
  if (!service.ready()) GTEST_SKIP() << "the local data service could not start";
  test::EnvGuard env("ORVANE_BYBIT_REST_URL", service.rest_url());
  auto cache = lx_core::cache::make_in_memory_cache(100);

  auto first = build(bybit<CredentialsKind::BybitOption>(), cache);
  ASSERT_TRUE(first.has_value()) << first.error().diagnostic();
  EXPECT_EQ(first.value()->exchange(), Exchange::BybitOption);
  EXPECT_EQ(first.value()->client_id(), "bybit-option_v5");
  auto all = lx_core::runtime::block_on(first.value()->unified_symbol_info(std::nullopt, std::nullopt));
  ASSERT_TRUE(all.has_value()) << all.error().to_string();
  // Without this check an empty list would let the loop below pass without testing a single
  // option.
  ASSERT_FALSE(all.value().empty());

  // Every listed option is found again from its base and the three option
  // parameters a strategy passes.
  for (const auto& [symbol, info] : all.value()) {
    ASSERT_TRUE(info.option_info.has_value()) << symbol;
    EXPECT_EQ(info.exchange, Exchange::BybitOption);
    // Finds the character after the second dash, where the strike begins. In a symbol such as
    // "BTC-28JUN24-65000-C" the dashes sit at 3, 11 and 17, so strike_at is 12 and substr(12, 17 -
    // 12) gives "65000". The last letter then selects "call" for C and "put" for anything else.
    const auto strike_at = symbol.find('-', symbol.find('-') + 1) + 1;
    // The delivery time is passed as whole milliseconds since the clock's epoch, written in
    // decimal, because the parameter map takes text.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
        info.option_info->delivery_time.time_since_epoch()).count();
    const lx_core::domain::exchanges::entities::ParamMap extra{
        {"option_delivery_date", std::to_string(millis)},
        {"option_price", symbol.substr(strike_at, symbol.rfind('-') - strike_at)},
        {"option_type", symbol.back() == 'C' ? "call" : "put"}};
    auto one = lx_core::runtime::block_on(
        first.value()->unified_symbol_info(CurrencyPair(info.symbol.base, "USDT"), extra));
    ASSERT_TRUE(one.has_value()) << symbol << ": " << one.error().to_string();
    // Looks for this exact symbol in the answer rather than checking the size, so the test does
    // not demand that the answer holds nothing else.
    EXPECT_EQ(one.value().count(symbol), 1u) << symbol;
  }

  // A rebuild reads the cached list; Demo has no host.
  auto again = build(bybit<CredentialsKind::BybitOption>(), cache);
  ASSERT_TRUE(again.has_value()) << again.error().diagnostic();
  auto all_again = lx_core::runtime::block_on(again.value()->unified_symbol_info(std::nullopt, std::nullopt));
  ASSERT_TRUE(all_again.has_value());
  EXPECT_EQ(all_again.value(), all.value());
  auto demo = build(bybit<CredentialsKind::BybitOption>(Environment::Demo), cache);
  ASSERT_FALSE(demo.has_value());
  EXPECT_EQ(demo.error().to_string(), "not implemented: Demo environment is not supported on Bybit");
}

}  // namespace
}  // namespace lx_exchanges::client
