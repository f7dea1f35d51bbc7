// The manager engine in a scratch working directory: the user configuration
// file created, loaded, refreshed and refused with its texts, and every
// request kind answered or refused at once.

#include "orvane/strategy/manager_strategy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>

#include "lx_core/runtime/block_on.hpp"
#include "orvane/strategy/request.hpp"
#include "orvane/trader/orders/common.hpp"
#include "orvane/trader/exchange/exchange_trader.hpp"
#include "testing/log_capture.hpp"

// Every umask() call of this test program (the engine's included) is
// counted: the umask is the whole process's, so a call that sets it to read
// it gives the files other threads make meanwhile the wrong mode.
namespace {
std::atomic<int> g_umask_calls{0};
}  // namespace

extern "C" mode_t umask(mode_t mask) noexcept {
  g_umask_calls.fetch_add(1);
  return static_cast<mode_t>(::syscall(SYS_umask, mask));
}

namespace orvane::strategy {
namespace {

namespace ent = lx_core::domain::exchanges::entities;
namespace fs = std::filesystem;
using ent::Exchange;
using lx_core::runtime::block_on;
using namespace std::chrono_literals;

const ent::CurrencyPair kBtc{"BTC", "USDT"};

// True when a captured record's message holds `text`.
bool has(const testing_support::LogCapture& logs, const std::string& text) {
  for (const auto& r : logs.records())
    if (r.message.find(text) != std::string::npos) return true;
  return false;
}

// Runs each test in a fresh directory of its own.
class ManagerStrategyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    dir_ = fs::temp_directory_path() /
           ("orvane-manager-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }

  static void write_config(const std::string& text) {
    // Written beside and renamed, as an editor saving the file would.
    { std::ofstream("config.json.new", std::ios::binary) << text; }
    fs::rename("config.json.new", "config.json");
  }
  static std::string read_config() {
    std::ifstream in("config.json", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static std::unique_ptr<ManagerStrategy> engine(std::chrono::milliseconds refresh = 10s) {
    auto [tx, rx] = trader::signal_channel();
    auto made = block_on(trader::ExchangeTrader::manager_new({}, "keys.json", lx_core::cache::make_in_memory_cache(8),
                                                             1, std::move(rx)));
    EXPECT_TRUE(made) << made.error().to_string();
    ManagerStrategyParams params{1, "keys.json"};
    auto built =
        block_on(ManagerStrategyBuilder().params(params).trader(std::move(made).value()).refresh_period(refresh).build());
    EXPECT_TRUE(built);
    return std::move(built).value();
  }

  static std::string config_of(ManagerStrategy& e) {
    auto v = block_on(e.get_config());
    return v ? boost::json::serialize(*v) : v.error().to_string();
  }

  // Waits (bounded) until the configuration reads `want`.
  static std::string wait_config(ManagerStrategy& e, const std::string& want) {
    std::string got;
    for (int i = 0; i < 200; ++i) {
      got = config_of(e);
      if (got == want) break;
      std::this_thread::sleep_for(10ms);
    }
    return got;
  }

 private:
  fs::path previous_;
  fs::path dir_;
};

// Creating the file is the normal first start in a directory: said at info,
// not as a warning.
TEST_F(ManagerStrategyTest, AMissingFileIsCreatedWithAnEmptyObjectAndTwoInfoRecords) {
  testing_support::LogCapture logs;
  auto e = engine(20ms);
  EXPECT_EQ(config_of(*e), "null");  // nothing loaded before init
  ASSERT_TRUE(block_on(e->init()));
  EXPECT_EQ(read_config(), "{}");
  std::vector<std::string> info;
  for (const auto& r : logs.records()) {
    if (r.message.find("config.json") == std::string::npos) continue;
    EXPECT_EQ(r.level, lx_core::log::Level::Info) << r.message;
    info.push_back(r.message);
  }
  EXPECT_EQ(info, (std::vector<std::string>{
                      "Unable to find config.json from running directory. Creating default config.json at running "
                      "directory",
                      "Successfully created default config.json at running directory"}));
  EXPECT_EQ(wait_config(*e, "{}"), "{}");
  // No temporary file is left beside it.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(".")) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"config.json"});
}

// The file is made with the mode the process's umask gives, the umask only
// read, never set.
TEST_F(ManagerStrategyTest, TheCreatedFileTakesTheUmasksModeWithoutTheUmaskChanging) {
  const mode_t before = ::umask(027);
  g_umask_calls = 0;
  auto e = engine();
  ASSERT_TRUE(block_on(e->init()));
  EXPECT_EQ(g_umask_calls.load(), 0);
  struct stat st {};
  ASSERT_EQ(::stat("config.json", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ::umask(before);
}

TEST_F(ManagerStrategyTest, AnExistingObjectIsLoadedSortedWithTheLastDuplicateKept) {
  write_config(R"({"b": 1, "a": {"z": true, "y": [1, 2]}, "c": 1, "c": 2})");
  auto e = engine();
  ASSERT_TRUE(block_on(e->init()));
  EXPECT_EQ(config_of(*e), R"({"a":{"y":[1,2],"z":true},"b":1,"c":2})");
  // The file is never rewritten.
  EXPECT_EQ(read_config(), R"({"b": 1, "a": {"z": true, "y": [1, 2]}, "c": 1, "c": 2})");
}

// A zero with a huge exponent is zero (the JSON reader alone makes NaN of it);
// a huge non-zero number stays infinite, as Python reads both.
TEST_F(ManagerStrategyTest, AZeroWithAHugeExponentIsZero) {
  write_config(R"({"a":0e400,"b":[-0.0e999],"c":1e400})");
  auto e = engine();
  ASSERT_TRUE(block_on(e->init()));
  const auto got = block_on(e->get_config());
  ASSERT_TRUE(got);
  const auto& v = got->as_object();
  EXPECT_EQ(v.at("a").as_double(), 0.0);
  EXPECT_EQ(v.at("b").as_array().at(0).as_double(), 0.0);
  EXPECT_TRUE(std::isinf(v.at("c").as_double()));
}

TEST_F(ManagerStrategyTest, InitRefusesAFileThatIsNotAJsonObject) {
  struct Case {
    std::string content;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"[1,2]", "config.json is not valid Object! [1,2]"},
      {" [ 1 , 2 ] ", "config.json is not valid Object! [1,2]"},
      {"", "config.json is not valid JSON: "},
      {"{\"a\":", "config.json is not valid JSON: "},
  };
  for (const auto& c : cases) {
    write_config(c.content);
    auto e = engine();
    auto r = block_on(e->init());
    ASSERT_FALSE(r) << c.content;
    const auto text = r.error().to_string();
    EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
    if (c.prefix.back() == ' ') {
      EXPECT_EQ(text.back(), '!') << text;
    }
  }
}

// A file over 1 MiB is refused unread; a long document that is no object is
// quoted in part, so that the refusal stays a line long. Both are told once
// by the refresh, however many passes meet them.
TEST_F(ManagerStrategyTest, ALargeFileIsRefusedAndALongDocumentQuotedInPart) {
  const std::string big = "./config.json holds more than 1 MiB (1048576 bytes), the most a user configuration may hold; "
                          "it is not read";
  std::string numbers = "[";
  for (int i = 0; i < 100000; ++i) numbers += (i ? "," : "") + std::to_string(1000000 + i);
  numbers += "]";
  std::string euros = "[\"a";
  for (int i = 0; i < 100; ++i) euros += "\xE2\x82\xAC";
  euros += "\"]";
  const auto tail = [](std::size_t shown, std::size_t file) {
    return "... (its first " + std::to_string(shown) + " bytes; the file holds " + std::to_string(file) + " bytes)";
  };
  struct Case {
    std::string content;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {std::string("{}") + std::string(std::size_t{2} << 20, ' '), big},
      {std::string("{}") + std::string((std::size_t{1} << 20) - 1, ' '), big},
      {numbers, "config.json is not valid Object! " + numbers.substr(0, 200) + tail(200, numbers.size())},
      // Cut where a character begins: 3 bytes, then 3-byte characters.
      {euros, "config.json is not valid Object! " + euros.substr(0, 198) + tail(198, euros.size())},
  };
  for (const auto& c : cases) {
    write_config(c.content);
    auto e = engine();
    auto r = block_on(e->init());
    ASSERT_FALSE(r) << c.refusal;
    EXPECT_EQ(r.error().to_string(), c.refusal);
  }
  // A file of exactly 1 MiB is read.
  write_config(R"({"a": 1})" + std::string((std::size_t{1} << 20) - 8, ' '));
  auto e = engine(20ms);
  ASSERT_TRUE(block_on(e->init()));
  EXPECT_EQ(config_of(*e), R"({"a":1})");

  testing_support::LogCapture logs;
  const auto warned = [&](const std::string& text) {
    std::size_t n = 0;
    for (const auto& r : logs.records()) n += r.level == lx_core::log::Level::Warn && r.message == text;
    return n;
  };
  const std::vector<std::pair<std::string, std::string>> refreshed = {
      {std::string(std::size_t{2} << 20, ' '), "Failed to load user_config for refresh: " + big},
      {numbers, "Read user config.json is not JSON Object: " + numbers.substr(0, 200) + tail(200, numbers.size())},
  };
  for (const auto& [content, line] : refreshed) {
    write_config(content);
    for (int i = 0; i < 300 && warned(line) == 0; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);  // several passes
    EXPECT_EQ(warned(line), 1u) << line.substr(0, 80);
  }
  EXPECT_EQ(config_of(*e), R"({"a":1})");
}

TEST_F(ManagerStrategyTest, EditsReachTheNextPassAndBadContentKeepsTheLastObject) {
  write_config(R"({"risk": 1})");
  auto e = engine(20ms);
  ASSERT_TRUE(block_on(e->init()));
  EXPECT_EQ(config_of(*e), R"({"risk":1})");

  write_config(R"({"risk": 2})");
  EXPECT_EQ(wait_config(*e, R"({"risk":2})"), R"({"risk":2})");

  testing_support::LogCapture logs;
  write_config("[]");
  for (int i = 0; i < 200 && !has(logs, "Read user config.json is not JSON Object: []"); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(has(logs, "Read user config.json is not JSON Object: []"));
  EXPECT_EQ(config_of(*e), R"({"risk":2})");

  write_config("{oops");
  for (int i = 0; i < 200 && !has(logs, ", is it valid JSON?"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(has(logs, "Failed to read from config.json: "));

  fs::remove("config.json");
  for (int i = 0; i < 200 && !has(logs, "Failed to load user_config for refresh: "); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(has(logs, "Failed to load user_config for refresh: No such file or directory"));
  EXPECT_EQ(config_of(*e), R"({"risk":2})");

  // A lasting fault is one warning, however many passes meet it; its end is
  // one more.
  std::this_thread::sleep_for(150ms);  // several passes
  const auto warned = [&](const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& r : logs.records())
      n += r.level == lx_core::log::Level::Warn && r.message.rfind(prefix, 0) == 0;
    return n;
  };
  EXPECT_EQ(warned("Failed to load user_config for refresh: "), 1u);
  EXPECT_EQ(warned("Read user config.json is not JSON Object: "), 1u);
  write_config(R"({"risk": 3})");
  EXPECT_EQ(wait_config(*e, R"({"risk":3})"), R"({"risk":3})");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(warned("config.json reads again"), 1u);
}

// A config.json that is not a file (a folder in its place, a named pipe) is
// told as what it is: at init the connect fails with it, later the last
// object is kept with one warning, and never as a file cut half-way.
TEST_F(ManagerStrategyTest, AConfigThatIsNotAFileIsToldAsWhatItIs) {
  fs::create_directory("config.json");
  {
    auto e = engine();
    auto r = block_on(e->init());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "./config.json is a directory, not a file");
  }
  fs::remove("config.json");
  write_config(R"({"risk": 1})");
  auto e = engine(20ms);
  ASSERT_TRUE(block_on(e->init()));
  testing_support::LogCapture logs;
  const std::string told = "Failed to load user_config for refresh: ./config.json is ";
  struct Case {
    std::function<void()> make;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {[] { fs::create_directory("config.json"); }, "a directory"},
      {[] { ASSERT_EQ(::mkfifo("config.json", 0600), 0); }, "a named pipe"},
  };
  for (const auto& c : cases) {
    fs::remove("config.json");
    c.make();
    const std::string line = told + c.kind + ", not a file";
    for (int i = 0; i < 500 && !has(logs, line); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(has(logs, line)) << c.kind;
    EXPECT_FALSE(has(logs, "is it valid JSON")) << c.kind;
    EXPECT_EQ(config_of(*e), R"({"risk":1})");
    fs::remove("config.json");
    write_config(R"({"risk": 1})");
    for (int i = 0; i < 500 && !has(logs, "config.json reads again"); ++i) std::this_thread::sleep_for(10ms);
    logs.clear();
  }
}

TEST_F(ManagerStrategyTest, TheRefreshTaskStopsWithTheEngine) {
  write_config(R"({"a": 1})");
  {
    auto e = engine(10ms);
    ASSERT_TRUE(block_on(e->init()));
  }
  std::this_thread::sleep_for(30ms);
  testing_support::LogCapture logs;
  write_config("[]");
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(has(logs, "Read user config.json is not JSON Object"));
}

std::string outcome_of(const std::optional<StrategyResponse>& r) {
  return std::visit([](const auto& reply) { return reply.outcome ? std::string("ok") : reply.outcome.error(); }, *r);
}

TEST_F(ManagerStrategyTest, EveryRequestIsAnsweredOrRefusedAtOnce) {
  write_config(R"({"k": "v"})");
  auto e = engine();
  ASSERT_TRUE(block_on(e->init()));
  {
    // A market of the keys file: its state holds no market data.
    auto live = e->trader_mut().live_state();
    auto g = block_on(live->write());
    (*g)[Exchange::BybitLinear] = trader::blank_trader_state({});
  }
  const std::string no_client = "No REST client for okx_linear: the exchange-keys file has no credentials for it";
  struct Case {
    StrategyRequest request;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {request::GetCurrentPrice{new_request_id(), Exchange::BybitLinear, kBtc},
       "No current price for BTC/USDT on bybit_linear: a manager runtime follows no candle topics and keeps no "
       "prices; get_order_book(exchange, symbol) asks the market for its current book"},
      {request::GetCurrentPrice{new_request_id(), Exchange::OkxLinear, kBtc},
       no_client},
      {request::SymbolInfo{new_request_id(), Exchange::OkxLinear, kBtc}, no_client},
      {request::GetConfig{new_request_id()}, "ok"},
      {request::InitializeSymbolInfo{new_request_id(), "[]"}, "Symbol info is initialized when running Live"},
      {request::WriteBacktestResult{new_request_id()}, "Backtest performance is not supported in LiveTrade"},
      {request::Position{new_request_id(), Exchange::OkxLinear, kBtc}, no_client},
      {request::AllPosition{new_request_id(), Exchange::OkxLinear}, no_client},
      {request::HandleOrderUpdate{new_request_id(), ent::UnifiedOrderUpdate{}}, "ok"},
  };
  for (const auto& c : cases) {
    const auto name = debug_string(c.request);
    auto answer = block_on(serve_request(*e, c.request));
    ASSERT_TRUE(answer) << name;
    EXPECT_EQ(response_id(*answer), request_id(c.request)) << name;
    EXPECT_EQ(outcome_of(answer), c.outcome) << name;
  }
  auto config = block_on(serve_request(*e, request::GetConfig{new_request_id()}));
  auto* reply = std::get_if<GetConfigReply>(&*config);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(boost::json::serialize(reply->outcome.value()), R"({"k":"v"})");
}

TEST_F(ManagerStrategyTest, OrderUpdatesWriteNoneOfTheLiveEnginesStepLines) {
  write_config("{}");
  auto e = engine();
  ASSERT_TRUE(block_on(e->init()));
  testing_support::LogCapture logs(lx_core::log::Level::Debug);
  ASSERT_TRUE(block_on(e->handle_order_update(new_request_id(), ent::UnifiedOrderUpdate{})));
  EXPECT_FALSE(has(logs, "Invoking handle order update"));
  EXPECT_FALSE(has(logs, "Returning from order update handling"));
  EXPECT_TRUE(has(logs, "Entering verify order update, "));
  EXPECT_NE(e->debug_string().find("ManagerStrategyParams { active_order_interval: 1, exchange_keys_path: \"keys.json\" }"),
            std::string::npos)
      << e->debug_string();
}

}  // namespace
}  // namespace orvane::strategy
