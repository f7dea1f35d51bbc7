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
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "local_data_service.hpp"
#include "lx_exchanges/testing/env_guard.hpp"
#include "orvane/runtime/run_impl.hpp"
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

const Venue kBybit{"bybit",
                   R"({"exchange":"bybit_linear","api_key":"flood-key","api_secret":"flood-secret","environment":"mainnet"})",
                   "ORVANE_BYBIT_WS_URL", "orderLinkId", "bybit-order-1"};

using UpdateHandler = std::function<Async<Unit>(StrategyRequestFn, ent::UnifiedOrderUpdate)>;

// A live run on `v`'s market, its private stream on the fake exchange, whose
// strategy's on_order_update is `on_update`.
class FloodRun {
 public:
  FloodRun(const Venue& v, UpdateHandler on_update)
      : venue_(v),
        keys_(std::filesystem::temp_directory_path() /
              ("orvane-flood-keys-" + std::to_string(::getpid()) + "-" + v.protocol + ".json")) {
    std::ofstream(keys_) << "[" << v.entry << "]";
    auto h = recording_handler(std::make_shared<CallLog>());
    h.on_order_update = std::move(on_update);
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
    p.exchange_keys_path = keys_.string();
    p.active_order_interval = 60;
    auto made = block_on(Runtime::create(RuntimeConfig::live(p), h, o));
    EXPECT_TRUE(made) << made.error().to_string();
    if (made) rt_ = std::move(made).value();
  }
  ~FloodRun() {
    run_.reset();
    std::filesystem::remove(keys_);
  }

  // Starts the run and waits until its private stream has subscribed.
  bool start() {
    if (!rt_ || !fake_.ready() || !service_.ready()) return false;
    // As start_live_run: on every way out the run is sent Shutdown and awaited.
    run_.emplace(rt_->start(nullptr), [rt = rt_] { (void)block_on(rt->shutdown()); });
    return fake_
        .admin("wait_subscribed", std::string(R"({"count":1,"timeout":30,"protocol":")") + venue_.protocol + "\"}")
        .has_value();
  }
  // The fake exchange pushes `count` updates of the fixture order, numbered.
  bool push(std::int64_t count) {
    return fake_
        .admin("push_burst", std::string(R"({"protocol":")") + venue_.protocol + R"(","count":)" +
                                 std::to_string(count) + R"(,"sequence_field":")" + venue_.sequence_field + "\"}")
        .has_value();
  }
  // Still going on.
  bool going() const { return run_ && run_->wait_for(0s) == std::future_status::timeout; }
  // Ends the run by its own stop; its result.
  lx_core::Res<Performance> stop() {
    StrategyRequest shutdown = strategy::request::Shutdown{new_request_id()};
    (void)block_on(rt_->strategy_request_fn()(std::move(shutdown)));
    if (run_->wait_for(30s) != std::future_status::ready) return lx_core::fail("the run did not end");
    return run_->get();
  }

 private:
  Venue venue_;
  testing_support::FakeExchange fake_{{{"flood-key", "flood-secret", "flood-pass"}}};
  LocalDataService service_{"K", "S"};
  lx_exchanges::test::EnvGuard data_rest_{"DATASOURCE_RESTFUL_HOST", service_.rest_url()};
  lx_exchanges::test::EnvGuard data_ws_{"DATASOURCE_WS_URL", service_.ws_url()};
  lx_exchanges::test::EnvGuard ws_{venue_.ws_env, fake_.ws_url()};
  lx_exchanges::test::EnvGuard rest_{"ORVANE_BINANCE_REST_URL", fake_.rest_url()};  // the listen key
  std::filesystem::path keys_;
  std::shared_ptr<Runtime> rt_;
  std::optional<testing_support::RunGuard<lx_core::Res<Performance>>> run_;
};

class LiveOrderFlood : public ::testing::TestWithParam<Venue> {};

TEST_P(LiveOrderFlood, EveryPushReachesTheStrategyOnceInOrderAndTheRunGoesOn) {
  constexpr std::int64_t kPushes = 200'000;
  const Venue& v = GetParam();
  auto sequence = std::make_shared<Sequence>();
  sequence->prefix = v.fixture_id;
  sequence->count = kPushes;
  auto all_in = sequence->all_in.get_future();
  // Now and then the strategy takes its time (say, a request of its own),
  // while the exchange goes on writing.
  FloodRun flood(v, [sequence](StrategyRequestFn, ent::UnifiedOrderUpdate u) -> Async<Unit> {
    if (sequence->see(u.client_order_id) % 40'000 == 1) {
      boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, 250ms);
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    co_return Unit{};
  });
  ASSERT_TRUE(flood.start());

  ASSERT_TRUE(testing_support::reset_peak_resident());
  const auto before = testing_support::resident_bytes();
  ASSERT_TRUE(before);
  ASSERT_TRUE(flood.push(kPushes));
  ASSERT_EQ(all_in.wait_for(60s * kSlowdown), std::future_status::ready) << sequence->seen_so_far() << " of " << kPushes;
  const auto peak = testing_support::peak_resident_bytes();

  EXPECT_EQ(sequence->out_of_order, 0);
  EXPECT_TRUE(flood.going()) << "the run ended";
  ASSERT_TRUE(peak);
  if (testing_support::kResidentIsTheProgramsOwn) {
    EXPECT_LT(*peak - *before, std::int64_t{64} << 20) << "peak resident memory grew by " << (*peak - *before);
  }

  // The run ends by its own stop.
  auto result = flood.stop();
  EXPECT_TRUE(result) << result.error().to_string();
}

// A strategy whose on_order_update does not return while the exchange goes
// on pushing: the updates wait for it, all of them (each reaches it once
// it returns), and one warning names the handler and what waits once they
// pass the bound; one line says so once they are back under it.
TEST(LiveOrderBacklog, UpdatesWaitingForAHandlerThatDoesNotReturnAreWarnedOfOnceNamingIt) {
  constexpr std::int64_t kPushes = static_cast<std::int64_t>(kWaitingUpdatesBound) + 2'000;
  const Venue& v = kBybit;
  RunLogCapture cap(lx_core::log::Level::Info);
  auto sequence = std::make_shared<Sequence>();
  sequence->prefix = v.fixture_id;
  sequence->count = kPushes;
  auto all_in = sequence->all_in.get_future();
  auto held = std::make_shared<std::atomic<bool>>(true);
  // The first update holds the handler until the test lets it go.
  FloodRun flood(v, [sequence, held](StrategyRequestFn, ent::UnifiedOrderUpdate u) -> Async<Unit> {
    if (sequence->see(u.client_order_id) == 1) {
      boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
      while (held->load()) {
        pause.expires_after(5ms);
        co_await pause.async_wait(boost::asio::use_awaitable);
      }
    }
    co_return Unit{};
  });
  ASSERT_TRUE(flood.start());
  ASSERT_TRUE(flood.push(kPushes));

  const std::string waiting = " order updates wait for it (about ";
  auto lines = [&](lx_core::log::Level level, const std::string& part) {
    std::vector<std::string> out;
    for (const auto& r : cap.records())
      if (r.level == level && r.message.find(part) != std::string::npos) out.push_back(r.message);
    return out;
  };
  auto wait_for_line = [&](lx_core::log::Level level, const std::string& part) {
    const auto until = std::chrono::steady_clock::now() + 60s * kSlowdown;
    while (lines(level, part).empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    return !lines(level, part).empty();
  };
  ASSERT_TRUE(wait_for_line(lx_core::log::Level::Warn, waiting));
  held->store(false);
  ASSERT_EQ(all_in.wait_for(60s * kSlowdown), std::future_status::ready) << sequence->seen_so_far() << " of " << kPushes;
  ASSERT_TRUE(wait_for_line(lx_core::log::Level::Info,
                            "] The order updates waiting for on_order_update are back under 10,000 ("));

  const auto warned = lines(lx_core::log::Level::Warn, waiting);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].rfind("[Runtime] on_order_update has taken no order update for ", 0), 0u) << warned[0];
  EXPECT_NE(warned[0].find(": 1"), std::string::npos) << warned[0];  // 10,000 to 12,000 of them
  EXPECT_NE(warned[0].find(" MB), held in memory until it takes them"), std::string::npos) << warned[0];
  EXPECT_EQ(sequence->out_of_order, 0);
  EXPECT_TRUE(flood.going()) << "the run ended";
  auto result = flood.stop();
  EXPECT_TRUE(result) << result.error().to_string();
}

INSTANTIATE_TEST_SUITE_P(
    Streams, LiveOrderFlood,
    ::testing::Values(
        kBybit,
        Venue{"okx",
              R"({"exchange":"okx_linear","api_key":"flood-key","api_secret":"flood-secret","api_passphrase":"flood-pass","environment":"mainnet"})",
              "ORVANE_OKX_WS_URL", "clOrdId", "okx-order-1"},
        Venue{"binance",
              R"({"exchange":"binance_linear","api_key":"flood-key","api_secret":"flood-secret","environment":"mainnet"})",
              "ORVANE_BINANCE_WS_URL", "c", "binance-order-1"}),
    [](const auto& param_info) { return std::string(param_info.param.protocol); });

}  // namespace
}  // namespace orvane::runtime
