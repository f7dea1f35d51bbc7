// The factory's Binance arms against a loopback exchange reached through
// ORVANE_BINANCE_REST_URL: the exchange information is fetched once,
// unsigned, and cached under the family's key (spot and spot margin share
// the spot entry; USD-M and COIN-M keep their own); Demo is refused before
// the cache or the network.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "lx_core/cache/cache.hpp"
#include "lx_core/domain/exchanges/entities/credentials.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "lx_exchanges/binance/fixtures.hpp"
#include "lx_exchanges/binance/mod.hpp"
#include "lx_exchanges/client.hpp"
#include "lx_exchanges/common/signing.hpp"
#include "lx_exchanges/testing/env_guard.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/local_data_service.hpp"
#include "testing/log_capture.hpp"

namespace lx_exchanges::client {
namespace {

using lx_core::cache::InMemoryCache;
using lx_core::domain::exchanges::entities::ApiCredentials;
using lx_core::domain::exchanges::entities::Environment;
using lx_core::domain::exchanges::entities::Exchange;
using testing_support::FakeHttpServer;
using testing_support::Reply;
using TextCache = InMemoryCache<std::string, std::string>;

// The market is picked by the template argument, so one helper serves the five arms tested here.
// The key and secret are fixed because later checks look for "key-1" in a request header,
// recompute a signature with "secret-1" and search debug text for it. Mainnet is the default;
// tests of the other environments pass theirs explicitly.
template <CredentialsKind K>
ExchangeCredentials binance(Environment env = Environment::Mainnet) {
  return ExchangeCredentials::make<K>(ApiCredentials{"key-1", "secret-1", env});
}

// Runs the asynchronous factory to its end on the calling thread and hands back either the client
// or the error. The credentials are consumed, so each build needs its own value, while the cache
// is passed on as given: builds that name the same cache can find each other's entries.
Res<ClientBox> build(ExchangeCredentials credentials, const SharedCache& cache) {
  return lx_core::runtime::block_on(Client::unified_rest_client(std::move(credentials), cache));
}

// Member order matters here. The server must exist before its address can go into the environment
// variable, and the variable must be set before the key is derived from it. Destruction runs the
// other way, so the guard goes before the server it points to.
struct BinanceArms : ::testing::Test {
  FakeHttpServer server;
  test::EnvGuard env{"ORVANE_BINANCE_REST_URL", server.base_url()};
  std::shared_ptr<TextCache> cache = std::make_shared<TextCache>(100);
  // The key contains the address in force when it is computed, so this initialiser has to stay
  // below the guard. It is the spot family's Mainnet key, the one the spot and spot margin tests
  // look up directly.
  std::string key = binance::get_cache_key(binance::API::Spot, Environment::Mainnet, "symbol_info").value();
};

// Three builds run on one cache: spot, spot margin, then spot again. The first has to fetch and
// store; the other two have to succeed from the stored text, which the request count near the end
// confirms.
TEST_F(BinanceArms, SpotFetchesOnceAndSpotMarginSharesTheEntry) {
  server.set_default(Reply::respond(200, binance::testing::load_fixture("exchange_info.json")));
  // The key is the family, the address and the entry name joined by underscores. With the address
  // in it, text fetched from one server is not found by a client aimed at another.
  EXPECT_EQ(key, "binance-spot_" + server.base_url() + "_symbol_info");

  auto spot = build(binance<CredentialsKind::BinanceSpot>(), cache);
  ASSERT_TRUE(spot.has_value()) << spot.error().diagnostic();
  EXPECT_EQ(spot.value()->exchange(), Exchange::BinanceSpot);
  EXPECT_EQ(spot.value()->client_id(), "binance-spot");
  // The client itself must report the overridden address, so its later calls go to the loopback
  // server as well.
  EXPECT_EQ(lx_core::runtime::block_on(spot.value()->base_url()), server.base_url());
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  // Comparing the whole target, not a prefix, shows that no query follows the path: neither a
  // timestamp nor a signature is sent, although the key header is.
  EXPECT_EQ(reqs[0].target, "/api/v3/exchangeInfo");
  EXPECT_EQ(reqs[0].header("X-MBX-APIKEY"), "key-1");
  // The lookup result wraps an optional: value() unwraps the result, and the optional then says
  // whether the entry was found.
  const auto stored = cache->get(key).value();
  ASSERT_TRUE(stored.has_value());
  // rfind with start position 0 can match only at the very beginning, so comparing with 0 is a
  // "starts with" test. The same idiom is used for stored texts, log messages and targets below.
  EXPECT_EQ(stored->rfind(R"({"timezone":"UTC","server_time":)", 0), 0u);

  auto margin = build(binance<CredentialsKind::BinanceSpotMargin>(), cache);
  ASSERT_TRUE(margin.has_value()) << margin.error().diagnostic();
  EXPECT_EQ(margin.value()->exchange(), Exchange::BinanceSpotMargin);
  // The id names the family, not the market, so spot margin reports the spot id. The exchange
  // value is what tells the two clients apart.
  EXPECT_EQ(margin.value()->client_id(), "binance-spot");
  auto symbols = lx_core::runtime::block_on(margin.value()->unified_symbol_info(std::nullopt, std::nullopt));
  ASSERT_TRUE(symbols);
  // The cached text came from the spot build, yet the symbols carry the spot margin exchange. The
  // label therefore has to come from the client being built and not from the shared entry.
  EXPECT_EQ(symbols->at("BTCUSDT").exchange, Exchange::BinanceSpotMargin);
  ASSERT_TRUE(build(binance<CredentialsKind::BinanceSpot>(), cache).has_value());
  EXPECT_EQ(server.request_count(), 1u);
  // Printing a client for debugging must not reveal the secret; npos means the text was not found.
  EXPECT_EQ(lx_core::fmt::debug_string(*spot.value()).find("secret-1"), std::string::npos);
}

TEST_F(BinanceArms, DemoIsRefusedBeforeTheCacheOrTheNetwork) {
  // Elements of a braced list are const, so the loop variable is a copy by value; that copy can
  // then be moved into the build.
  for (auto credentials : {binance<CredentialsKind::BinanceSpot>(Environment::Demo),
                           binance<CredentialsKind::BinanceSpotMargin>(Environment::Demo)}) {
    auto r = build(std::move(credentials), cache);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "not implemented: Demo environment is not supported on Binance");
  }
  // Nothing was requested and nothing stored, for either market. No reply was prepared, since none
  // should be needed.
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(cache->size(), 0u);
}

// Covers two kinds of bad text: a cached entry that cannot be read, which leads to a new fetch,
// and a server reply that cannot be read, which ends the build with an error.
TEST_F(BinanceArms, UnreadableCacheIsFetchedAgainAndBadRepliesAreParsingErrors) {
  // The broken text goes in under the spot key before any build. The spot margin build below meets
  // it because both markets look under that key.
  ASSERT_TRUE(cache->insert(key, "{not json").has_value());
  server.push(Reply::respond(200, binance::testing::load_fixture("exchange_info.json")));
  ASSERT_TRUE(build(binance<CredentialsKind::BinanceSpotMargin>(), cache).has_value());
  EXPECT_EQ(server.request_count(), 1u);
  // The fetched text has replaced the broken entry, so a later build will not meet it again.
  EXPECT_EQ(cache->get(key).value()->rfind("{\"timezone\"", 0), 0u);

  // A second cache is needed because the first now holds a good entry, which would satisfy the
  // build without a request and leave the bad reply unread.
  auto fresh = std::make_shared<TextCache>(100);
  // The status is 200 on purpose: the failure then comes from parsing the body and not from the
  // HTTP status.
  server.push(Reply::respond(200, "<html>502 Bad Gateway</html>"));
  auto r = build(binance<CredentialsKind::BinanceSpot>(), fresh);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find("Unable to parse symbol info: "), std::string::npos) << r.error().to_string();
  // A reply is parsed before it is stored, so an unreadable one leaves the cache empty.
  EXPECT_EQ(fresh->size(), 0u);
}

TEST(BinanceArmsOnTheLocalService, SpotLoadsTheServiceSymbolsAndSpotMarginReusesThem) {
  auto cache = std::make_shared<TextCache>(100);
  // Declared outside the block because the address is needed again after the service is gone.
  std::string address;
  {
    // The inner block bounds the service's life: its destructor runs at the closing brace, after
    // the guard declared below it has been destroyed.
    testing_support::LocalDataService service;
    // GTEST_SKIP returns from the test, so on a machine where the service cannot start the test
    // counts as skipped, not failed.
    if (!service.ready()) GTEST_SKIP() << "the local data service did not start";
    address = service.rest_url();
    test::EnvGuard env{"ORVANE_BINANCE_REST_URL", address};
    auto spot = build(binance<CredentialsKind::BinanceSpot>(), cache);
    ASSERT_TRUE(spot.has_value()) << spot.error().diagnostic();
    auto symbols = lx_core::runtime::block_on(spot.value()->unified_symbol_info(std::nullopt, std::nullopt));
    ASSERT_TRUE(symbols);
    EXPECT_EQ(symbols->at("BTCUSDT").symbol, lx_core::domain::exchanges::CurrencyPair("BTC", "USDT"));
    EXPECT_EQ(cache->size(), 1u);
  }
  // The service has stopped: a request to its address would fail, so the
  // margin client is built from the cache alone.
  test::EnvGuard env{"ORVANE_BINANCE_REST_URL", address};
  // The guard above sets the same address again because it is part of the cache key. With another
  // address the lookup would miss and the build would turn to the network.
  auto margin = build(binance<CredentialsKind::BinanceSpotMargin>(), cache);
  ASSERT_TRUE(margin.has_value()) << margin.error().diagnostic();
  EXPECT_EQ(margin.value()->exchange(), Exchange::BinanceSpotMargin);
  EXPECT_EQ(margin.value()->client_id(), "binance-spot");
}

// The futures arms: each market fetches its own exchange information once,
// unsigned, and caches it under its own family's key.
TEST_F(BinanceArms, FuturesArmsFetchOnceEachUnderTheirOwnKey) {
  // Capture starts before the first build and at Debug level, since the raw response records
  // checked below are written at that level during construction.
  testing_support::LogCapture logs(lx_core::log::Level::Debug);
  // Queued replies are handed out in order, so the linear list must be pushed first and the linear
  // client built first. Swapping one pair without the other would give each arm the wrong market's
  // list.
  server.push(Reply::respond(200, binance::testing::load_fixture("fapi_exchange_info.json")));
  server.push(Reply::respond(200, binance::testing::load_fixture("dapi_exchange_info.json")));
  // Testnet is accepted by both futures arms, and the overridden address applies to it too: the
  // requests arrive at the loopback server.
  auto linear = build(binance<CredentialsKind::BinanceLinear>(Environment::Testnet), cache);
  ASSERT_TRUE(linear.has_value()) << linear.error().diagnostic();
  auto inverse = build(binance<CredentialsKind::BinanceInverse>(Environment::Testnet), cache);
  ASSERT_TRUE(inverse.has_value()) << inverse.error().diagnostic();
  EXPECT_EQ(linear.value()->client_id(), "binance-linear_contract");
  EXPECT_EQ(inverse.value()->client_id(), "binance-inverse_contract");
  EXPECT_EQ(inverse.value()->exchange(), Exchange::BinanceInverse);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/fapi/v1/exchangeInfo");
  EXPECT_EQ(reqs[1].target, "/dapi/v1/exchangeInfo");
  EXPECT_EQ(cache->size(), 2u);
  // The address is the same for both arms, so the family name at the front is what keeps the two
  // entries apart.
  const auto stored =
      cache->get("binance-linear_contract_" + server.base_url() + "_symbol_info").value();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->rfind(R"({"timezone":"UTC","server_time":1565246363776,"futures_type":)", 0), 0u);
  ASSERT_TRUE(cache->get("binance-inverse_contract_" + server.base_url() + "_symbol_info").value().has_value());
  // Each comparison below adds 1 when true and 0 when false, giving one count per client.
  int linear_raw = 0, inverse_raw = 0;
  for (const auto& r : logs.records()) {
    // Other captured records are passed over; the level check applies just to the raw response
    // records.
    if (r.message.rfind("Raw response from [get_symbol_info]: ", 0) != 0) continue;
    EXPECT_EQ(r.level, lx_core::log::Level::Debug) << r.target;
    linear_raw += r.target == "lx_exchanges::binance::linear::rest::client";
    inverse_raw += r.target == "lx_exchanges::binance::inverse::rest::client";
  }
  // One record per market matches one fetch per market, each logged under its own client's target.
  EXPECT_EQ(linear_raw, 1);
  EXPECT_EQ(inverse_raw, 1);

  // Rebuilds read the cache; Demo is refused before anything.
  ASSERT_TRUE(build(binance<CredentialsKind::BinanceLinear>(Environment::Testnet), cache).has_value());
  ASSERT_TRUE(build(binance<CredentialsKind::BinanceInverse>(Environment::Testnet), cache).has_value());
  for (auto credentials : {binance<CredentialsKind::BinanceLinear>(Environment::Demo),
                           binance<CredentialsKind::BinanceInverse>(Environment::Demo)}) {
    auto r = build(std::move(credentials), cache);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "not implemented: Demo environment is not supported on Binance");
  }
  // Still the two requests from the first builds: the two rebuilds and the two refusals added
  // none.
  EXPECT_EQ(server.request_count(), 2u);
}

// Follows one server through three requests: an inverse list that fails to parse, a linear list
// that loads, and a signed batch cancel.
TEST_F(BinanceArms, FuturesParsePrefixesAndTheBatchListOnTheWire) {
  server.push(Reply::respond(200, "<html>502</html>"));
  auto bad = build(binance<CredentialsKind::BinanceInverse>(), cache);
  ASSERT_FALSE(bad.has_value());
  // The inverse arm's parse failure carries a different prefix from the spot arm's "Unable to
  // parse symbol info: ".
  EXPECT_NE(bad.error().to_string().find("Unable to parse order: "), std::string::npos) << bad.error().to_string();
  EXPECT_EQ(cache->size(), 0u);

  server.push(Reply::respond(200, binance::testing::load_fixture("fapi_exchange_info.json")));
  auto linear = build(binance<CredentialsKind::BinanceLinear>(), cache);
  ASSERT_TRUE(linear.has_value()) << linear.error().diagnostic();
  // This reply is for the cancel call, so it is queued after the list that construction consumes.
  // An empty array counts as a successful answer.
  server.push(Reply::respond(200, "[]"));
  using lx_core::domain::exchanges::CancelOrderRequest;
  using lx_core::domain::exchanges::CurrencyPair;
  using lx_core::domain::exchanges::entities::ExchangeOrderId;
  const CurrencyPair pair("BTC", "USDT");
  auto cancelled = lx_core::runtime::block_on(linear.value()->unified_batch_cancel_order(
      {CancelOrderRequest{pair, ExchangeOrderId("101"), std::nullopt},
       CancelOrderRequest{pair, ExchangeOrderId("102"), std::nullopt}}));
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().to_string();
  const auto reqs = server.requests();
  // The failed inverse fetch is request 0, the linear fetch is 1, and the cancel is 2, which is
  // why index 2 is examined below.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].method, "DELETE");
  // The query arrives as signed: the signature is the HMAC of the text before it.
  const std::string& target = reqs[2].target;
  // Both ids travel in one parameter as the percent-encoded list [101,102]. The check stops at
  // "timestamp=" because the value after it changes from run to run.
  EXPECT_EQ(target.rfind("/fapi/v1/batchOrders?symbol=BTCUSDT&orderIdList=%5B101%2C102%5D&timestamp=", 0), 0u)
      << target;
  // q is the first character after the question mark, and sig is where "&signature=" begins. For
  // "/p?a=1&signature=ff" they are 3 and 6, so the signed text is the 3 characters "a=1".
  const auto q = target.find('?') + 1;
  const auto sig = target.rfind("&signature=");
  // "&signature=" is 11 characters long, so the signature starts at sig + 11. The HMAC is
  // recomputed over the encoded query exactly as it arrived; encoding it again after signing would
  // break the match.
  EXPECT_EQ(target.substr(sig + 11), common::HmacSha256Key("secret-1").sign_hex(target.substr(q, sig - q)));
  EXPECT_EQ(reqs[2].header("X-MBX-APIKEY"), "key-1");
}

// Both futures arms load from one service address into one cache, and their separate family keys
// leave two entries at the end.
TEST(BinanceArmsOnTheLocalService, FuturesLoadTheServiceSymbols) {
  testing_support::LocalDataService service;
  if (!service.ready()) GTEST_SKIP() << "the local data service did not start";
  test::EnvGuard env{"ORVANE_BINANCE_REST_URL", service.rest_url()};
  auto cache = std::make_shared<TextCache>(100);
  auto linear = build(binance<CredentialsKind::BinanceLinear>(), cache);
  ASSERT_TRUE(linear.has_value()) << linear.error().diagnostic();
  auto symbols = lx_core::runtime::block_on(linear.value()->unified_symbol_info(std::nullopt, std::nullopt));
  ASSERT_TRUE(symbols);
  EXPECT_EQ(symbols->at("BTCUSDT").symbol, lx_core::domain::exchanges::CurrencyPair("BTC", "USDT"));
  auto inverse = build(binance<CredentialsKind::BinanceInverse>(), cache);
  ASSERT_TRUE(inverse.has_value()) << inverse.error().diagnostic();
  auto coin = lx_core::runtime::block_on(inverse.value()->unified_symbol_info(std::nullopt, std::nullopt));
  ASSERT_TRUE(coin);
  // The map is keyed by the exchange's own name, suffix included, while the symbol inside is the
  // plain currency pair.
  EXPECT_EQ(coin->at("BTCUSD_PERP").symbol, lx_core::domain::exchanges::CurrencyPair("BTC", "USD"));
  EXPECT_EQ(coin->at("BTCUSD_PERP").quanto_multiplier, std::optional<double>(100.0));
  EXPECT_EQ(cache->size(), 2u);
}

// The options arm: one unsigned fetch of the options exchange information,
// cached under "binance-option_<address>_symbol_info"; the options market has
// no test network, so Testnet is refused like Demo, before the cache or the
// network.
TEST_F(BinanceArms, OptionFetchesOnceAndRefusesTestnetAndDemo) {
  testing_support::LogCapture logs(lx_core::log::Level::Debug);
  // A default reply is in place before the refused builds, so a request sent by mistake would be
  // answered and show up in the count instead of failing for another reason.
  server.set_default(Reply::respond(200, binance::testing::load_fixture("eapi_exchange_info.json")));
  for (const auto env : {Environment::Testnet, Environment::Demo}) {
    auto r = build(binance<CredentialsKind::BinanceOption>(env), cache);
    ASSERT_FALSE(r.has_value());
    // The two refusals have different texts: the Testnet one speaks of Binance options, the Demo
    // one is the text the other Binance arms give.
    EXPECT_EQ(r.error().to_string(), env == Environment::Testnet
                                         ? "not implemented: Testnet environment is not supported on Binance options"
                                         : "not implemented: Demo environment is not supported on Binance");
  }
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(cache->size(), 0u);

  auto option = build(binance<CredentialsKind::BinanceOption>(), cache);
  ASSERT_TRUE(option.has_value()) << option.error().diagnostic();
  EXPECT_EQ(option.value()->exchange(), Exchange::BinanceOption);
  EXPECT_EQ(option.value()->client_id(), "binance-option");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/eapi/v1/exchangeInfo");
  EXPECT_EQ(reqs[0].header("X-MBX-APIKEY"), "key-1");
  const auto stored = cache->get("binance-option_" + server.base_url() + "_symbol_info").value();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->rfind(R"({"timezone":"UTC","server_time":1719460000000,"option_contracts":)", 0), 0u);
  // A record adds 1 only if level, target and message prefix all match, so raw counts the option
  // client's raw responses.
  int raw = 0;
  for (const auto& r : logs.records())
    raw += r.level == lx_core::log::Level::Debug && r.target == "lx_exchanges::binance::option::rest::client" &&
           r.message.rfind("Raw response from [get_symbol_info]: ", 0) == 0;
  EXPECT_EQ(raw, 1);
  EXPECT_EQ(lx_core::fmt::debug_string(*option.value()).find("secret-1"), std::string::npos);

  // The rebuild must be served from the cache. The default reply would answer a second fetch as
  // well, so the request count is what proves there was none.
  ASSERT_TRUE(build(binance<CredentialsKind::BinanceOption>(), cache).has_value());
  EXPECT_EQ(server.request_count(), 1u);
}

// Contrasts a cached text that cannot be used, which is fetched again, with a reply that parses
// but holds a symbol that cannot be understood, which fails the build.
TEST_F(BinanceArms, OptionUnreadableCacheIsFetchedAgainAndBadSymbolsFail) {
  const std::string option_key = "binance-option_" + server.base_url() + "_symbol_info";
  // This entry is valid JSON but has a single field. It still has to count as a miss, so
  // readability depends on the expected fields and not on syntax alone.
  ASSERT_TRUE(cache->insert(option_key, R"({"timezone":"UTC"})").has_value());
  server.push(Reply::respond(200, binance::testing::load_fixture("eapi_exchange_info.json")));
  ASSERT_TRUE(build(binance<CredentialsKind::BinanceOption>(), cache).has_value());
  EXPECT_EQ(server.request_count(), 1u);
  // The prefix reaches as far as server_time, which the planted text lacked, so a match proves the
  // entry was replaced.
  EXPECT_EQ(cache->get(option_key).value()->rfind(R"({"timezone":"UTC","server_time":)", 0), 0u);

  // A symbol that names no strike fails the construction; the reply stays cached.
  auto fresh = std::make_shared<TextCache>(100);
  // The edit cuts the strike and the side from one symbol's name and leaves the reply readable, so
  // the failure arises while the option details are taken from the name.
  server.push(Reply::respond(
      200, test::edit(binance::testing::load_fixture("eapi_exchange_info.json"), "ETH-240628-3500-C", "ETH-240628")));
  auto r = build(binance<CredentialsKind::BinanceOption>(), fresh);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Failed to extract option info from symbol ETH-240628");
  // The reply was stored before its symbols were interpreted. An unparseable reply, by contrast,
  // leaves the cache empty.
  EXPECT_EQ(fresh->size(), 1u);
}

TEST(BinanceArmsOnTheLocalService, OptionLoadsTheServiceOptions) {
  testing_support::LocalDataService service;
  if (!service.ready()) GTEST_SKIP() << "the local data service did not start";
  test::EnvGuard env{"ORVANE_BINANCE_REST_URL", service.rest_url()};
  auto cache = std::make_shared<TextCache>(100);
  auto option = build(binance<CredentialsKind::BinanceOption>(), cache);
  ASSERT_TRUE(option.has_value()) << option.error().diagnostic();
  auto symbols = lx_core::runtime::block_on(option.value()->unified_symbol_info(std::nullopt, std::nullopt));
  ASSERT_TRUE(symbols);
  std::size_t btc = 0;
  for (const auto& [name, info] : *symbols) {
    // An assertion, not an expectation: the lines below dereference option_info, so the test has
    // to stop here if it is absent.
    ASSERT_TRUE(info.option_info.has_value()) << name;
    EXPECT_EQ(info.exchange, Exchange::BinanceOption);
    EXPECT_EQ(info.option_info->settle_coin, "USDT");
    // Two truth values are compared, so both directions are checked: a name ending in C must be a
    // call, and one with another ending must not be.
    EXPECT_EQ(info.option_info->option_type == lx_core::domain::exchanges::entities::OptionType::Call,
              name.back() == 'C')
        << name;
    btc += info.symbol == lx_core::domain::exchanges::CurrencyPair("BTC", "USDT");
  }
  // The expected count belongs to the service's own data, so it has to change if the options
  // served there change.
  EXPECT_EQ(btc, 18u);
  EXPECT_EQ(cache->size(), 1u);
}

}  // namespace
}  // namespace lx_exchanges::client
