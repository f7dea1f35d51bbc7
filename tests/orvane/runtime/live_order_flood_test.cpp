// A live run under a flood of order pushes: the fake exchange writes them as
// fast as the socket takes them, and every update reaches on_order_update
// once, in order, while the run goes on and its memory stays bounded.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "local_data_service.hpp"
#include "lx_exchanges/testing/env_guard.hpp"
#include "runtime_fixtures.hpp"
#include "testing/fake_exchange.hpp"
#include "testing/process_memory.hpp"

namespace orvane::runtime {
namespace {

// A sanitizer build runs the flood several times slower (tests/CMakeLists.txt).
constexpr int kSlowdown = ORVANE_TEST_SLOWDOWN;

namespace ex = lx_core::domain::exchanges;
namespace ent = lx_core::domain::exchanges::entities;
using namespace testing_fixtures;
using lx_core::runtime::block_on;
using namespace std::chrono_literals;

// The updates as on_order_update sees them: their client order ids must be
// the fixture's id followed by 0, 1, 2, ... Kept as counters, so that
// watching costs no memory.
struct Sequence {
  std::string prefix;
  std::int64_t count = 0;
  std::mutex mutex;
  std::int64_t seen = 0;
  std::int64_t out_of_order = 0;
  std::promise<void> all_in;

  // How many were seen, this one included.
  std::int64_t see(const std::string& client_order_id) {
    std::lock_guard lock(mutex);
    const std::string expected = prefix + std::to_string(seen);
    if (client_order_id != expected) ++out_of_order;
    if (++seen == count) all_in.set_value();
    return seen;
  }
  // How many were seen so far, while pushes may still come in.
  std::int64_t seen_so_far() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

struct Venue {
  const char* protocol;
  const char* entry;           // the keys file
  const char* ws_env;
  const char* sequence_field;  // numbered by the fake for each push
  const char* fixture_id;      // the fixture order's client order id
};

void PrintTo(const Venue& v, std::ostream* os) { *os << v.protocol; }

class LiveOrderFlood : public ::testing::TestWithParam<Venue> {};

TEST_P(LiveOrderFlood, EveryPushReachesTheStrategyOnceInOrderAndTheRunGoesOn) {
  constexpr std::int64_t kPushes = 200'000;
  const Venue& v = GetParam();
  testing_support::FakeExchange fake({{"flood-key", "flood-secret", "flood-pass"}});
  ASSERT_TRUE(fake.ready());
  LocalDataService service("K", "S");
  ASSERT_TRUE(service.ready());
  lx_exchanges::test::EnvGuard data_rest{"DATASOURCE_RESTFUL_HOST", service.rest_url()};
  lx_exchanges::test::EnvGuard data_ws{"DATASOURCE_WS_URL", service.ws_url()};
  lx_exchanges::test::EnvGuard ws{v.ws_env, fake.ws_url()};
  lx_exchanges::test::EnvGuard rest{"ORVANE_BINANCE_REST_URL", fake.rest_url()};  // the listen key
  const auto keys = std::filesystem::temp_directory_path() /
                    ("orvane-flood-keys-" + std::to_string(::getpid()) + "-" + v.protocol + ".json");
  std::ofstream(keys) << "[" << v.entry << "]";

  auto sequence = std::make_shared<Sequence>();
  sequence->prefix = v.fixture_id;
  sequence->count = kPushes;
  auto all_in = sequence->all_in.get_future();
  auto h = recording_handler(std::make_shared<CallLog>());
  // Now and then the strategy takes its time (say, a request of its own),
  // while the exchange goes on writing.
  h.on_order_update = [sequence](StrategyRequestFn, ent::UnifiedOrderUpdate u) -> Async<Unit> {
    if (sequence->see(u.client_order_id) % 40'000 == 1) {
      boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, 250ms);
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    co_return Unit{};
  };
  RuntimeOptions o;
  o.watch_stop_signals = false;
  o.trader_seams.make_client = [](ent::ExchangeCredentials c,
                                  lx_core::cache::SharedCache) -> trader::Task<trader::exchange_trader::RestClient> {
    ent::UnifiedSymbolInfo eth;  // the OKX fixture's swap: contracts of 0.1 ETH
    eth.symbol = ent::CurrencyPair("ETH", "USDT");
    eth.quantity_precision = 2;
    eth.price_precision = 2;
    eth.quanto_multiplier = 0.1;
    co_return std::make_shared<const SymbolsOnlyClient>(c.exchange(), ent::SymbolInfoMap{{"ETH-USDT-SWAP", eth}});
  };
  auto p = live_params();
  p.api_key = "K";
  p.api_secret = "S";
  p.exchange_keys_path = keys.string();
  p.active_order_interval = 60;
  auto rt = block_on(Runtime::create(RuntimeConfig::live(p), h, o));
  ASSERT_TRUE(rt) << rt.error().to_string();
  auto run = start_live_run(*rt);
  ASSERT_TRUE(fake.admin("wait_subscribed", std::string(R"({"count":1,"timeout":30,"protocol":")") + v.protocol + "\"}"));

  ASSERT_TRUE(testing_support::reset_peak_resident());
  const auto before = testing_support::resident_bytes();
  ASSERT_TRUE(before);
  ASSERT_TRUE(fake.admin("push_burst", std::string(R"({"protocol":")") + v.protocol + R"(","count":)" +
                                           std::to_string(kPushes) + R"(,"sequence_field":")" + v.sequence_field +
                                           "\"}"));
  ASSERT_EQ(all_in.wait_for(60s * kSlowdown), std::future_status::ready) << sequence->seen_so_far() << " of " << kPushes;
  const auto peak = testing_support::peak_resident_bytes();

  EXPECT_EQ(sequence->out_of_order, 0);
  EXPECT_EQ(run.wait_for(0s), std::future_status::timeout) << "the run ended";
  ASSERT_TRUE(peak);
  EXPECT_LT(*peak - *before, std::int64_t{64} << 20) << "peak resident memory grew by " << (*peak - *before);

  // The run ends by its own stop.
  StrategyRequest stop = strategy::request::Shutdown{new_request_id()};
  (void)block_on((*rt)->strategy_request_fn()(std::move(stop)));
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  auto result = run.get();
  EXPECT_TRUE(result) << result.error().to_string();
  std::filesystem::remove(keys);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, LiveOrderFlood,
    ::testing::Values(
        Venue{"bybit",
              R"({"exchange":"bybit_linear","api_key":"flood-key","api_secret":"flood-secret","environment":"mainnet"})",
              "ORVANE_BYBIT_WS_URL", "orderLinkId", "bybit-order-1"},
        Venue{"okx",
              R"({"exchange":"okx_linear","api_key":"flood-key","api_secret":"flood-secret","api_passphrase":"flood-pass","environment":"mainnet"})",
              "ORVANE_OKX_WS_URL", "clOrdId", "okx-order-1"},
        Venue{"binance",
              R"({"exchange":"binance_linear","api_key":"flood-key","api_secret":"flood-secret","environment":"mainnet"})",
              "ORVANE_BINANCE_WS_URL", "c", "binance-order-1"}),
    [](const auto& param_info) { return std::string(param_info.param.protocol); });

}  // namespace
}  // namespace orvane::runtime
