#include "orvane/runtime/backtest/setup.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "lx_core/client/rest/http.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "orvane/datasource/topic.hpp"
#include "orvane/runtime/backtest/cache_files.hpp"
#include "orvane/runtime/backtest/failing_calls.hpp"
#include "orvane/runtime/runtime.hpp"
#include "orvane/runtime/runtime_fixtures.hpp"
#include "testing/local_data_service.hpp"
#include "testing/log_capture.hpp"
#include "testing/scripted_sender.hpp"

namespace orvane::runtime {
namespace {

namespace fs = std::filesystem;
namespace entities = lx_core::domain::exchanges::entities;
using lx_core::runtime::block_on;
using testing_support::LogCapture;
using namespace std::chrono_literals;

// The local data service in a child process, on a free loopback port.
class LocalService : public testing_support::LocalDataService {
 public:
  using LocalDataService::LocalDataService;
  bool start() { return ready(); }
  const std::string& http() const { return rest_url(); }
};

constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kStart = 1'704'067'200'000;  // 2024-01-01T00:00:00Z
const std::string kCandle = "candles-1h-BTC/USDT-bybit";
const std::string kData = "glassnode|1h|market/price_usd_close?a=BTC&i=1h";

lx_core::utils::time::UtcDateTime at(std::int64_t ms) { return lx_core::utils::time::UtcDateTime(std::chrono::milliseconds(ms)); }
std::string paginateless_key(const std::string& topic) {
  return datasource::DatasourceTopicHijacker::recreate_paginateless_topic(topic);
}
std::int64_t num(const datasource::Row& r, const char* f) { return std::stoll(r.at(f)); }
// The cache file name of `key` for the data service at $DATASOURCE_RESTFUL_HOST.
std::string file_of(const std::string& key) {
  return *cache_file_name(key, cache_source(std::getenv("DATASOURCE_RESTFUL_HOST"))->tag);
}

// The text of the file at `path`.
std::string text_of(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::int64_t> ends(const datasource::Rows& rows) {
  std::vector<std::int64_t> out;
  for (const auto& r : rows) out.push_back(num(r, "end_time"));
  return out;
}
// The prices of a candle row: a row without them is not played.
const std::string kPrices = R"(,"open":"1","high":"1","low":"1","close":"1")";

datasource::Rows rows_of(const BacktestData& d, const std::string& topic) {
  datasource::Rows out;
  for (const auto& r : d.rows) {
    if (r.topic == topic) out.push_back(r.row);
  }
  return out;
}

class BacktestSetup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service = new LocalService();
    if (!service->start()) {
      delete service;
      service = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }
  void SetUp() override {
    if (service == nullptr) GTEST_SKIP() << "the local data service could not be started (no interpreter known to the test build?)";
    setenv("DATASOURCE_RESTFUL_HOST", service->http().c_str(), 1);
    char tmpl[] = "/tmp/orvane-btsetup-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    unsetenv("DATASOURCE_RESTFUL_HOST");
    if (!dir.empty()) fs::remove_all(dir);
  }

  strategy::BacktestStrategyParams params(std::int64_t start, std::int64_t end, std::uint16_t data_count = 5,
                                          std::optional<std::string> cache = std::nullopt) {
    strategy::BacktestStrategyParams p;
    p.candle_topics = {kCandle};
    p.datasource_topics = {kData};
    p.start_date = at(start);
    p.end_date = at(end);
    p.data_count = data_count;
    p.api_key = "K";
    p.api_secret = "S";
    p.cache_path = std::move(cache);
    return p;
  }

  BacktestSetupOptions options() {
    entities::UnifiedSymbolInfo info;
    info.symbol = entities::CurrencyPair("BTC", "USDT");
    info.exchange = entities::Exchange::BybitLinear;
    info.price_precision = 2;
    info.quantity_precision = 3;
    BacktestSetupOptions o;
    o.symbol_info = fixed_symbol_info({{"BTCUSDT", info}});
    o.rest.make_client = [this]() -> lx_core::Res<std::shared_ptr<lx_core::client::rest::HttpSender>> {
      ++fetches;
      return lx_core::client::rest::create_client();
    };
    return o;
  }

  lx_core::Res<BacktestData> run(strategy::BacktestStrategyParams p) { return run(std::move(p), options()); }
  lx_core::Res<BacktestData> run(strategy::BacktestStrategyParams p, BacktestSetupOptions o) {
    return block_on(setup_backtest(std::move(p), std::move(o)));
  }

  static LocalService* service;
  std::string dir;
  int fetches = 0;
};
LocalService* BacktestSetup::service = nullptr;

void expect_in_play_order(const BacktestData& d) {
  for (std::size_t i = 1; i < d.rows.size(); ++i) {
    ASSERT_LE(num(d.rows[i - 1].row, "end_time"), num(d.rows[i].row, "end_time")) << i;
  }
}

TEST_F(BacktestSetup, FetchesWarmUpWindowAndSymbolInformationAndEachWindowGetsItsOwnRows) {
  const std::int64_t end = kStart + 12 * kHour;
  auto first = run(params(kStart, end));
  ASSERT_TRUE(first) << first.error().diagnostic();

  // Warm-up: the data_count candles that end at the window start; every topic key present.
  ASSERT_EQ(first->datacount.size(), 2u);
  const datasource::Rows& warm = first->datacount.at(kCandle);
  ASSERT_EQ(warm.size(), 5u);
  EXPECT_EQ(num(warm.back(), "end_time"), kStart);
  EXPECT_TRUE(first->datacount.contains(kData));

  // Window: the twelve candles that start in it and close by its end.
  const datasource::Rows candles = rows_of(*first, kCandle);
  ASSERT_EQ(candles.size(), 12u);
  EXPECT_EQ(num(candles.front(), "start_time"), kStart);
  EXPECT_EQ(num(candles.back(), "end_time"), end);
  const datasource::Rows data = rows_of(*first, kData);
  ASSERT_FALSE(data.empty());
  for (const auto& r : data) {
    EXPECT_GE(num(r, "start_time"), kStart);
    EXPECT_LE(num(r, "start_time"), end);
  }
  expect_in_play_order(*first);
  // Among equal end times candle rows come first.
  for (std::size_t i = 1; i < first->rows.size(); ++i) {
    const auto& a = first->rows[i - 1];
    const auto& b = first->rows[i];
    if (a.row.at("end_time") == b.row.at("end_time")) {
      EXPECT_FALSE(a.topic == kData && b.topic == kCandle);
    }
  }
  EXPECT_EQ(first->symbol_info.rfind("[[\"BTC/USDT\",{", 0), 0u) << first->symbol_info;

  // A second set-up in the same process with another window fetches its own rows.
  const std::int64_t later = kStart + 24 * kHour;
  auto second = run(params(later, later + 6 * kHour, 3));
  ASSERT_TRUE(second) << second.error().diagnostic();
  EXPECT_EQ(second->datacount.at(kCandle).size(), 3u);
  const datasource::Rows candles2 = rows_of(*second, kCandle);
  ASSERT_EQ(candles2.size(), 6u);
  EXPECT_EQ(num(candles2.front(), "start_time"), later);
  EXPECT_EQ(rows_of(*first, kCandle).size(), 12u);  // the first result is untouched
}

TEST_F(BacktestSetup, BadInputIsRefusedBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::function<void(strategy::BacktestStrategyParams&, BacktestSetupOptions&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"end before start", [](auto& p, auto&) { p.end_date = at(kStart - 1); },
       "The backtest's end_time 2023-12-31T23:59:59.999Z is before its start_time 2024-01-01T00:00:00.000Z"},
      {"candle topic without a pair", [](auto& p, auto&) { p.candle_topics = {"candles-1h-BTCUSDT-bybit"}; },
       "Invalid candle topic: candles-1h-BTCUSDT-bybit"},
      {"candle topic too short", [](auto& p, auto&) { p.candle_topics = {"candles-1h"}; },
       "Invalid candle topic: candles-1h"},
      {"malformed datasource topic", [](auto& p, auto&) { p.datasource_topics = {"glassnode"}; }, ""},
      {"malformed datasource topic with cache", [this](auto& p, auto&) {
         p.datasource_topics = {"glassnode"};
         p.cache_path = dir;
       }, ""},
      {"datasource interval the coinglass table refuses, with cache", [this](auto& p, auto&) {
         p.datasource_topics = {"coinglass|1h|oi?symbol=BTC&interval=3d"};
         p.cache_path = dir;
       }, "Invalid interval \"3d\" in topic: coinglass|1h|oi?symbol=BTC&interval=3d"},
      {"datasource interval the coinglass table refuses, without a cache", [](auto& p, auto&) {
         p.datasource_topics = {"coinglass|1h|oi?symbol=BTC&interval=3d"};
       }, "Invalid interval \"3d\" in topic: coinglass|1h|oi?symbol=BTC&interval=3d"},
      {"no symbol information source", [](auto&, auto& o) { o.symbol_info = nullptr; },
       "No symbol information source for the backtest"},
      {"start before the service's first day", [](auto& p, auto&) { p.start_date = at(1'230'767'999'999); },
       "The backtest window 2008-12-31T23:59:59.999Z .. 2024-01-01T01:00:00.000Z starts before "
       "2009-01-01T00:00:00.000Z, the earliest time the data service holds"},
      {"start at the first representable day", [](auto& p, auto&) { p.start_date = at(-62'135'596'800'000); }, ""},
      {"end at the last representable day", [](auto& p, auto&) { p.end_date = at(253'402'300'799'999); },
       "The backtest window 2024-01-01T00:00:00.000Z .. 9999-12-31T23:59:59.999Z needs 69916180 rows of "
       "candles-1h-BTC/USDT-bybit, more than the 10000000 a backtest may fetch per topic"},
      {"one-minute bars beyond the page bound", [](auto& p, auto&) {
         p.start_date = at(1'230'768'000'000);
         p.end_date = at(1'230'768'000'000 + 10'000'001LL * 60'000);
         p.candle_topics = {"candles-1m-BTC/USDT-bybit"};
         p.data_count = 0;
       }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = params(kStart, kStart + kHour);
    auto o = options();
    c.change(p, o);
    fetches = 0;
    auto r = run(p, o);
    ASSERT_FALSE(r);
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().to_string(), c.message);
    }
    EXPECT_EQ(fetches, 0);
  }
}

// The failure is the caller's to report: the log holds it at debug level.
TEST_F(BacktestSetup, FailedFetchIsLoggedAndAsksForShutdown) {
  ASSERT_TRUE(service->admin("fail_rest?count=4&status=500", "{\"error\":\"boom\"}"));
  LogCapture logs;
  int shutdowns = 0;
  auto o = options();
  o.on_fetch_failure = [&shutdowns]() -> boost::asio::awaitable<void> {
    ++shutdowns;
    co_return;
  };
  auto r = run(params(kStart, kStart + kHour), o);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("with 500 Internal Server Error 4 times (waited 0.2 s, 0.4 s and 0.8 s between "
                                       "them): \"boom\""),
            std::string::npos)
      << r.error().to_string();
  EXPECT_EQ(shutdowns, 1);
  bool logged = false;
  for (const auto& rec : logs.records()) {
    logged |= rec.level == lx_core::log::Level::Debug && rec.target == "orvane::runtime" &&
              rec.message.rfind("Failed to fetch historical candles: ", 0) == 0;
    EXPECT_GT(rec.level, lx_core::log::Level::Warn) << rec.message;
  }
  EXPECT_TRUE(logged);
}

// Keeps the address of every request a client sends.
class RecordingSender final : public lx_core::client::rest::HttpSender {
 public:
  RecordingSender(std::shared_ptr<lx_core::client::rest::HttpSender> inner, std::vector<std::string>* urls)
      : inner_(std::move(inner)), urls_(urls) {}
  boost::asio::awaitable<lx_core::client::rest::SendOutcome> send(lx_core::client::rest::HttpRequest request,
                                                                  lx_core::client::rest::SteadyTime deadline) override {
    urls_->push_back(request.url);
    return inner_->send(std::move(request), deadline);
  }
  std::string debug() const override { return inner_->debug(); }

 private:
  std::shared_ptr<lx_core::client::rest::HttpSender> inner_;
  std::vector<std::string>* urls_;
};

TEST_F(BacktestSetup, FailedPagesAreRetriedUnlessTheServiceRefusesThem) {
  struct Case {
    const char* fault;
    int requests;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"fail_rest?count=2&status=503", 3, true},
      {"drop_rest?count=1", 2, true},
      {"fail_rest?count=1&status=404", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    std::vector<std::string> sent;
    auto o = options();
    o.rest.make_client = [&sent]() -> lx_core::Res<std::shared_ptr<lx_core::client::rest::HttpSender>> {
      return std::shared_ptr<lx_core::client::rest::HttpSender>(
          std::make_shared<RecordingSender>(lx_core::client::rest::create_client(), &sent));
    };
    auto p = params(kStart, kStart + 6 * kHour, 0);
    p.datasource_topics = {};
    ASSERT_TRUE(service->admin(c.fault));
    auto r = run(p, o);
    EXPECT_EQ(static_cast<int>(sent.size()), c.requests);
    ASSERT_EQ(static_cast<bool>(r), c.ok);
    if (c.ok) {
      EXPECT_EQ(rows_of(*r, kCandle).size(), 6u);
    }
  }
}

TEST_F(BacktestSetup, AWindowEndingAfterNowPlaysEachCandleOnceInOrderWithOrWithoutCache) {
  // The service's clock stands ten minutes back: no row closes after it.
  const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch()).count();
  const std::int64_t service_now = now_ms / 60'000 * 60'000 - 10 * 60'000;
  LocalService fixed("K", "S", {"--now-ms", std::to_string(service_now)});
  ASSERT_TRUE(fixed.start());
  setenv("DATASOURCE_RESTFUL_HOST", fixed.http().c_str(), 1);

  const std::string minute = "candles-1m-BTC/USDT-bybit";
  const std::int64_t start = service_now - 20 * kHour;
  auto p = params(start, now_ms + 5 * 24 * kHour, 3);
  p.candle_topics = {minute};
  auto fresh = run(p);
  ASSERT_TRUE(fresh) << fresh.error().diagnostic();
  p.cache_path = dir;
  auto cached = run(p);
  ASSERT_TRUE(cached) << cached.error().diagnostic();

  const datasource::Rows candles = rows_of(*fresh, minute);
  ASSERT_EQ(candles.size(), 1200u);
  EXPECT_EQ(num(candles.front(), "start_time"), start);
  EXPECT_EQ(num(candles.back(), "end_time"), service_now);
  for (std::size_t i = 1; i < candles.size(); ++i)
    ASSERT_EQ(num(candles[i], "start_time"), num(candles[i - 1], "end_time")) << i;
  // A series' rows close after the start: the first, across it, began before.
  const datasource::Rows series = rows_of(*fresh, kData);
  for (std::size_t i = 0; i < series.size(); ++i) {
    EXPECT_GT(num(series[i], "end_time"), start);
    if (i > 0) {
      EXPECT_GE(num(series[i], "start_time"), start);
    }
  }
  ASSERT_EQ(fresh->datacount.at(minute).size(), 3u);
  EXPECT_EQ(num(fresh->datacount.at(minute).back(), "end_time"), start);

  EXPECT_EQ(cached->rows, fresh->rows);
  EXPECT_EQ(cached->datacount.at(minute), fresh->datacount.at(minute));
}

TEST_F(BacktestSetup, UnlistedPairFailsAfterTheFetchesAndWritesNoCacheFile) {
  auto o = options();
  o.symbol_info = fixed_symbol_info({});
  auto r = run(params(kStart, kStart + kHour, 2, dir), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Failed to find symbol info for 'BTC/USDT'");
  EXPECT_GT(fetches, 0);
  EXPECT_TRUE(fs::is_empty(dir));
}

// --- With a cache directory -------------------------------------------------

TEST_F(BacktestSetup, EmptyCacheDirectoryIsFilledAndThenServesTheSameWindowWithoutRequests) {
  const std::int64_t end = kStart + 12 * kHour;
  auto first = run(params(kStart, end, 5, dir));
  ASSERT_TRUE(first) << first.error().diagnostic();
  EXPECT_TRUE(fs::exists(dir + "/" + file_of(kCandle)));
  EXPECT_TRUE(fs::exists(dir + "/" + file_of(kData)));

  // Candles that start in the window and have closed by its end; five before.
  const datasource::Rows candles = rows_of(*first, kCandle);
  ASSERT_EQ(candles.size(), 12u);
  EXPECT_EQ(num(candles.front(), "start_time"), kStart);
  EXPECT_EQ(num(candles.back(), "end_time"), end);
  ASSERT_EQ(first->datacount.at(kCandle).size(), 5u);
  EXPECT_EQ(num(first->datacount.at(kCandle).back(), "end_time"), kStart);
  EXPECT_EQ(first->datacount.at(kData).size(), 5u);
  expect_in_play_order(*first);

  fetches = 0;
  auto again = run(params(kStart, end, 5, dir));
  ASSERT_TRUE(again) << again.error().diagnostic();
  EXPECT_EQ(fetches, 0);
  EXPECT_EQ(again->rows, first->rows);
  EXPECT_EQ(again->datacount, first->datacount);

}

// A cache file that is there but does not read for the system's reasons is
// told once, naming it and the reason, its rows fetched and the file left
// as it was; with the data service down too, the run fails naming both.
TEST_F(BacktestSetup, ACacheFileThatDoesNotReadIsToldFetchedAndLeftAsItWas) {
  if (!testing_calls::kStandsIn) GTEST_SKIP() << "no stand-in for the system calls in this build";
  using testing_calls::Call;
  const std::int64_t end = kStart + 6 * kHour;
  auto p = params(kStart, end, 5, dir);
  p.datasource_topics.clear();
  auto first = run(p);
  ASSERT_TRUE(first) << first.error().diagnostic();
  const std::string file = dir + "/" + file_of(kCandle);
  const auto slurp = [&] {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const std::string before = slurp();
  const std::tuple<Call, int, std::string> cases[] = {
      {Call::Open, EIO, "its open failed: Input/output error"},
      {Call::Open, EMFILE, "its open failed: Too many open files"},
      {Call::Stat, EIO, "its stat failed: Input/output error"},
      {Call::Read, EIO, "its read failed: Input/output error"},
  };
  for (const auto& [call, error, why] : cases) {
    SCOPED_TRACE(why);
    LogCapture logs;
    testing_calls::FailingCall failing(call, file, error);
    fetches = 0;
    auto again = run(p);
    ASSERT_TRUE(again) << again.error().diagnostic();
    EXPECT_GT(fetches, 0);
    EXPECT_EQ(again->rows, first->rows);
    EXPECT_EQ(again->datacount, first->datacount);
    std::vector<std::string> warned;
    for (const auto& r : logs.records()) {
      if (r.level == lx_core::log::Level::Warn || r.level == lx_core::log::Level::Error) warned.push_back(r.message);
    }
    EXPECT_EQ(warned, std::vector<std::string>{"The cache file " + file + " of " + kCandle + " cannot be read (" + why +
                                               "); its rows are fetched again and the file is left as it was"});
    EXPECT_EQ(slurp(), before);
  }
  // The data service down: both are named.
  testing_calls::FailingCall failing(Call::Open, file, EIO);
  auto o = options();
  o.rest.make_client = []() -> lx_core::Res<std::shared_ptr<lx_core::client::rest::HttpSender>> {
    auto down = std::make_shared<testing_support::ScriptedSender>();
    down->set_default(testing_support::ScriptedReply::fail("connection refused"));
    return std::shared_ptr<lx_core::client::rest::HttpSender>(down);
  };
  auto down = run(p, o);
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().to_string().find("The cache file " + file + " of " + kCandle + " cannot be read (its open "
                                          "failed: Input/output error), and the data service could not be asked "
                                          "for its rows: error sending request: connection refused"),
            std::string::npos)
      << down.error().to_string();
  EXPECT_EQ(slurp(), before);
}

// A cache file that opens but does not parse, the data service down: the
// run fails naming both what the file holds and the service's error, of a
// candle file and of a data series' alike.
TEST_F(BacktestSetup, AnUnparsableCacheFileWithTheServiceDownFailsNamingBoth) {
  const auto p = params(kStart, kStart + 6 * kHour, 5, dir);
  auto first = run(p);
  ASSERT_TRUE(first) << first.error().diagnostic();
  auto o = options();
  o.rest.make_client = []() -> lx_core::Res<std::shared_ptr<lx_core::client::rest::HttpSender>> {
    auto down = std::make_shared<testing_support::ScriptedSender>();
    down->set_default(testing_support::ScriptedReply::fail("connection refused"));
    return std::shared_ptr<lx_core::client::rest::HttpSender>(down);
  };
  for (const std::string& key : {kData, kCandle}) {
    SCOPED_TRACE(key);
    const std::string file = dir + "/" + file_of(key);
    { std::ofstream(file, std::ios::trunc) << "{\"rows\": [{\"start_time\""; }
    auto down = run(p, o);
    ASSERT_FALSE(down);
    const std::string text = down.error().to_string();
    const auto named = text.find("The cache file " + file + " of " + key + " cannot be read (");
    EXPECT_NE(named, std::string::npos) << text;
    EXPECT_NE(text.find("), and the data service could not be asked for its rows: error sending request: "
                        "connection refused",
                        named),
              std::string::npos)
        << text;
  }
}

// A data series' file of rows alone, as earlier versions wrote it, tells
// nothing but its rows: its windows are asked again once, and the file then
// keeps them beside its rows.
TEST_F(BacktestSetup, ASeriesFileOfRowsAloneIsAskedAgainOnceAndThenKeepsItsSpans) {
  const auto p = params(kStart, kStart + 12 * kHour, 5, dir);
  auto first = run(p);
  ASSERT_TRUE(first) << first.error().diagnostic();
  const std::string path = dir + "/" + file_of(kData);
  const auto written = read_cache_file(path);
  ASSERT_EQ(written.status, CacheRead::Status::Ok);
  ASSERT_TRUE(written.covered);
  ASSERT_TRUE(write_rows_file(path, written.rows, false));

  fetches = 0;
  auto asked = run(p);
  ASSERT_TRUE(asked) << asked.error().diagnostic();
  EXPECT_GT(fetches, 0);
  EXPECT_EQ(asked->rows, first->rows);
  EXPECT_EQ(asked->datacount, first->datacount);
  const auto mended = read_cache_file(path);
  ASSERT_TRUE(mended.covered);
  EXPECT_EQ(*mended.covered, *written.covered);

  fetches = 0;
  auto again = run(p);
  ASSERT_TRUE(again) << again.error().diagnostic();
  EXPECT_EQ(fetches, 0);
  EXPECT_EQ(again->rows, first->rows);
}

TEST_F(BacktestSetup, PartialCacheFilesAreMergedWithTheMissingRangeAndNoRowIsPlayedTwice) {
  struct Case {
    const char* name;
    std::int64_t first_start, first_end;  // window cached first
  };
  const std::int64_t start = kStart, end = kStart + 24 * kHour;
  const std::vector<Case> cases = {
      {"tail missing", start, start + 10 * kHour},
      {"head missing", start + 12 * kHour, end},
      // The history is asked an interval wider than it holds: two hours
      // later leaves it short of four.
      {"too little warm-up", start + 2 * kHour, end},
  };
  auto fresh_dir = dir + "/fresh";
  fs::create_directory(fresh_dir);
  auto expected = run(params(start, end, 4, fresh_dir));
  ASSERT_TRUE(expected) << expected.error().diagnostic();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sub = dir + "/" + std::to_string(&c - cases.data());
    fs::create_directory(sub);
    ASSERT_TRUE(run(params(c.first_start, c.first_end, 4, sub)));
    fetches = 0;
    auto merged = run(params(start, end, 4, sub));
    ASSERT_TRUE(merged) << merged.error().diagnostic();
    EXPECT_GT(fetches, 0);
    EXPECT_EQ(merged->rows, expected->rows);
    EXPECT_EQ(merged->datacount, expected->datacount);

    // The file holds the union, one row per end time, in order.
    auto file = read_cache_file(sub + "/" + file_of(kCandle));
    ASSERT_EQ(file.status, CacheRead::Status::Ok);
    const auto e = ends(file.rows);
    EXPECT_TRUE(std::is_sorted(e.begin(), e.end()));
    EXPECT_EQ(std::adjacent_find(e.begin(), e.end()), e.end());
    EXPECT_LE(e.front(), start - 3 * kHour);
    EXPECT_EQ(e.back(), end);
  }
}

// A cached window asks only what a later window and its history lack: a
// window apart from the file's asks its own stretch (never the one between,
// whose rows the file does not gain), and a window a day longer than a
// data series' cached one asks that day from an interval before it.
TEST_F(BacktestSetup, ACachedWindowAsksOnlyTheStretchesALaterWindowLacks) {
  constexpr std::int64_t kDay = 24 * kHour;
  const std::string flow = "cryptoquant|1h|btc/flow?window=hour";
  struct Case {
    const char* name;
    std::vector<std::string> candles, series;
    std::int64_t cached_start, cached_end, start, end;
    // What the questions of the second run ask, in order; none: it asks no
    // more questions than a run of its window without a cache.
    std::vector<std::string> asks;
  };
  const std::int64_t june = kStart + 152 * kDay, year_before = kStart - 365 * kDay;
  const std::vector<Case> cases = {
      {"candles, a year before", {kCandle}, {}, june, june + kDay, year_before, year_before + kDay, {}},
      {"candles, months after", {kCandle}, {}, kStart, kStart + kDay, june, june + kDay, {}},
      {"window series, a year before", {}, {kData}, june, june + kDay, year_before, year_before + kDay, {}},
      {"counted series, a year before", {}, {flow}, june, june + kDay, year_before, year_before + kDay, {}},
      {"window series, months after", {}, {kData}, kStart, kStart + kDay, june, june + kDay, {}},
      // The day's 24 candles, by count back from its end to the file's last
      // candle: the history the file holds is not asked again.
      {"candles, a day longer", {kCandle}, {}, kStart, kStart + 7 * kDay, kStart, kStart + 8 * kDay,
       {"count=25&start=1704758400000"}},
      // Both ends moved: the two stretches, each as that end alone asks it.
      {"candles, a day earlier and longer", {kCandle}, {}, kStart, kStart + 7 * kDay, kStart - kDay,
       kStart + 8 * kDay, {"count=24&start=1704027600000", "count=25&start=1704758400000"}},
      // A start moved back: the new stretch and its history alone, by count
      // back from the file's first candle (eleven hours before the old
      // start); an hour back the file holds the history already.
      {"candles, a day earlier", {kCandle}, {}, kStart, kStart + 7 * kDay, kStart - kDay, kStart + 7 * kDay,
       {"count=24&start=1704027600000"}},
      {"candles, two hours earlier", {kCandle}, {}, kStart, kStart + 7 * kDay, kStart - 2 * kHour,
       kStart + 7 * kDay, {"count=2&start=1704027600000"}},
      {"candles, an hour earlier", {kCandle}, {}, kStart, kStart + 7 * kDay, kStart - kHour, kStart + 7 * kDay, {}},
      // A series' window reaching past what its file holds is asked as a run
      // without a cache asks it: a row that starts in the stretch the first
      // window filled may end in the day after it.
      {"window series, a day longer", {}, {kData}, kStart, kStart + 7 * kDay, kStart, kStart + 8 * kDay, {}},
      {"counted series, a day longer", {}, {flow}, kStart, kStart + 7 * kDay, kStart, kStart + 8 * kDay, {}},
  };
  std::vector<std::string> urls;
  auto o = [&]() {
    auto out = options();
    out.rest.make_client = [&urls]() -> lx_core::Res<std::shared_ptr<lx_core::client::rest::HttpSender>> {
      return std::shared_ptr<lx_core::client::rest::HttpSender>(
          std::make_shared<RecordingSender>(lx_core::client::rest::create_client(), &urls));
    };
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sub = dir + "/" + std::to_string(&c - cases.data());
    auto p = [&](std::int64_t start, std::int64_t end, std::optional<std::string> cache) {
      auto out = params(start, end, 10, std::move(cache));
      out.candle_topics = c.candles;
      out.datasource_topics = c.series;
      return out;
    };
    urls.clear();
    auto expected = run(p(c.start, c.end, std::nullopt), o());
    ASSERT_TRUE(expected) << expected.error().diagnostic();
    const std::size_t without_cache = urls.size();
    ASSERT_TRUE(run(p(c.cached_start, c.cached_end, sub), o()));
    const std::string file = sub + "/" + file_of(c.candles.empty() ? paginateless_key(c.series[0]) : kCandle);
    const std::size_t cached_rows = read_cache_file(file).rows.size();

    urls.clear();
    auto second = run(p(c.start, c.end, sub), o());
    ASSERT_TRUE(second) << second.error().diagnostic();
    EXPECT_EQ(second->rows, expected->rows);
    EXPECT_EQ(second->datacount, expected->datacount);
    std::string asked;
    for (const auto& u : urls) asked += "\n  " + u;
    if (!c.asks.empty()) {
      ASSERT_EQ(urls.size(), c.asks.size()) << asked;
      for (std::size_t i = 0; i < urls.size(); ++i) EXPECT_NE(urls[i].find(c.asks[i]), std::string::npos) << asked;
    } else {
      EXPECT_LE(urls.size(), without_cache) << asked;
      // The file keeps what it held and gains no row between the windows.
      const auto read = read_cache_file(file);
      const std::size_t expected_rows =
          expected->rows.size() + expected->datacount.begin()->second.size() + cached_rows;
      EXPECT_LE(read.rows.size(), expected_rows + 2);  // a fetch by count may reach a row past them
      EXPECT_GE(read.rows.size(), cached_rows);
    }
    // The same window again asks nothing.
    urls.clear();
    auto again = run(p(c.start, c.end, sub), o());
    ASSERT_TRUE(again) << again.error().diagnostic();
    EXPECT_TRUE(urls.empty()) << urls.size();
    EXPECT_EQ(again->rows, expected->rows);
  }
}

TEST_F(BacktestSetup, FlaggedFileIsServedWithTheWarmUpItHasAndUnusableFilesAreRefetched) {
  // The series begins an hour into the window: no warm-up exists, nothing is fetched.
  std::string text = "[";
  for (int i = 1; i <= 11; ++i) {
    const std::int64_t s = kStart + i * kHour;
    text += std::string(i > 1 ? "," : "") + "{\"start_time\":\"" + std::to_string(s) + "\",\"end_time\":\"" +
            std::to_string(s + kHour) + "\"" + kPrices + (i == 1 ? ",\"is_earliest\":\"true\"" : "") + "}";
  }
  std::ofstream(dir + "/" + file_of(kCandle)) << text << "]";
  std::ofstream(dir + "/" + file_of(kData)) << "[{\"start_time\":\"1\"";  // cut short

  LogCapture logs;
  auto r = run(params(kStart, kStart + 12 * kHour, 5, dir));
  ASSERT_TRUE(r) << r.error().diagnostic();
  EXPECT_TRUE(r->datacount.at(kCandle).empty());
  const datasource::Rows candles = rows_of(*r, kCandle);
  ASSERT_EQ(candles.size(), 11u);
  for (const auto& c : candles) EXPECT_FALSE(c.contains("is_earliest"));
  EXPECT_FALSE(rows_of(*r, kData).empty());

  bool warned = false;
  for (const auto& rec : logs.records()) {
    warned |= rec.level == lx_core::log::Level::Warn &&
              rec.message.rfind("The cache file " + dir + "/" + file_of(kData) + " of " + kData + " cannot be read (",
                                0) == 0;
  }
  EXPECT_TRUE(warned);
  // The candle file was not fetched for, so it is left as it was; the data file is whole again.
  EXPECT_TRUE(read_cache_file(dir + "/" + file_of(kCandle)).earliest);
  EXPECT_EQ(read_cache_file(dir + "/" + file_of(kData)).status, CacheRead::Status::Ok);
}

// A cache file damaged at random: the set-up names the file, fetches what
// the damage took again and plays what a whole file plays; the file is
// written back as the service filled it.
TEST_F(BacktestSetup, RandomlyDamagedCacheFilesAreNamedFetchedAgainAndWrittenAnew) {
  const auto p = params(kStart, kStart + 12 * kHour, 5, dir);
  auto reference = run(p);
  ASSERT_TRUE(reference) << reference.error().diagnostic();
  const std::string path = dir + "/" + file_of(kCandle);
  std::ifstream in(path);
  const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(whole.empty());
  const auto first = read_cache_file(path);
  auto needed = [](const RowList& rows) {
    std::vector<std::int64_t> out;
    for (auto e : ends(rows)) {
      if (e >= kStart - 4 * kHour) out.push_back(e);
    }
    return out;
  };

  const std::vector<std::string> fields = {"start_time", "end_time", "open", "high", "low", "close"};
  const std::vector<std::string> junk = {"", "abc", "nan", "1.5x", "99999999999999999999", "-inf"};
  std::mt19937 rng(8701);
  for (int round = 0; round < 12; ++round) {
    std::string text = whole;
    if (round % 4 == 3) {
      text.resize(rng() % text.size());  // cut short: the file does not read
    } else {
      // A time or a price of one to three rows made unreadable.
      for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) {
        const std::string key = "\"" + fields[rng() % fields.size()] + "\":\"";
        std::vector<std::size_t> at;
        for (auto k = text.find(key); k != std::string::npos; k = text.find(key, k + 1)) at.push_back(k);
        const std::size_t from = at[rng() % at.size()] + key.size();
        text.replace(from, text.find('"', from) - from, junk[rng() % junk.size()]);
      }
    }
    SCOPED_TRACE(text);
    std::ofstream(path, std::ios::trunc) << text;
    LogCapture logs;
    auto again = run(p);
    ASSERT_TRUE(again) << again.error().diagnostic();
    EXPECT_EQ(again->rows, reference->rows);
    EXPECT_EQ(again->datacount, reference->datacount);
    bool named = false;
    for (const auto& rec : logs.records()) {
      named |= rec.level == lx_core::log::Level::Warn && rec.message.rfind("The cache file " + path + " of " + kCandle + " ", 0) == 0;
    }
    EXPECT_TRUE(named);
    // The file holds the warm-up and the window again, each row sound.
    const auto file = read_cache_file(path, nullptr, CachedRowCheck::Candle);
    ASSERT_EQ(file.status, CacheRead::Status::Ok);
    EXPECT_EQ(file.damaged, 0u);
    EXPECT_EQ(needed(file.rows), needed(first.rows));
  }
}

// A backtest started inside an interval plays first the row across its
// start, of candles and a series alike, as a live run started then hands it
// over; the history holds the rows closed by the start. With a cache, the
// same, whichever window filled it.
TEST_F(BacktestSetup, TheRowAcrossTheStartIsPlayedFirstAndTheHistoryHoldsTheRowsClosedByIt) {
  constexpr std::int64_t kMinute = 60'000;
  const std::string one = "candles-1m-BTC/USDT-bybit", five = "candles-5m-BTC/USDT-bybit";
  const std::string series = "coinglass|5m|futures/openInterest/ohlc-history?symbol=BTC&interval=5m";
  auto across = [&](std::int64_t start, std::optional<std::string> cache) {
    auto p = params(start, kStart + 20 * kMinute, 3, std::move(cache));
    p.candle_topics = {one, five};
    p.datasource_topics = {series};
    return p;
  };
  const std::int64_t start = kStart + 150'000;  // 00:02:30
  auto plain = run(across(start, std::nullopt));
  ASSERT_TRUE(plain) << plain.error().diagnostic();
  struct Want {
    std::string topic;
    std::int64_t first_end, last_history_end;
    std::size_t played;
  };
  const std::vector<Want> wants = {{one, kStart + 3 * kMinute, kStart + 2 * kMinute, 18},
                                   {five, kStart + 5 * kMinute, kStart, 4},
                                   {paginateless_key(series), kStart + 5 * kMinute, kStart, 4}};
  for (const auto& w : wants) {
    SCOPED_TRACE(w.topic);
    const auto played = rows_of(*plain, w.topic);
    ASSERT_EQ(played.size(), w.played);
    EXPECT_EQ(num(played.front(), "end_time"), w.first_end);
    const auto& history = plain->datacount.at(w.topic);
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(num(history.back(), "end_time"), w.last_history_end);
  }
  ASSERT_FALSE(plain->rows.empty());
  EXPECT_EQ((*plain->rows.begin()).topic, one);
  EXPECT_EQ(num((*plain->rows.begin()).row, "end_time"), kStart + 3 * kMinute);
  expect_in_play_order(*plain);

  // From a cache filled by this window, and by a window from 00:00.
  for (const std::int64_t filled_from : {start, kStart}) {
    SCOPED_TRACE(filled_from);
    fs::remove_all(dir);
    fs::create_directories(dir);
    ASSERT_TRUE(run(across(filled_from, dir)));
    auto cached = run(across(start, dir));
    ASSERT_TRUE(cached) << cached.error().diagnostic();
    EXPECT_EQ(cached->rows, plain->rows);
    EXPECT_EQ(cached->datacount, plain->datacount);
    fetches = 0;
    auto again = run(across(start, dir));
    ASSERT_TRUE(again) << again.error().diagnostic();
    EXPECT_EQ(fetches, 0);
    EXPECT_EQ(again->rows, plain->rows);
  }
}

// One changed byte of a cached file, where its rows would still read (a
// digit of a close within its candle, a digit of a series value, a key
// name): the file's checksum tells it, the set-up names the file, asks the
// data service for its rows again and plays what the service gave.
TEST_F(BacktestSetup, AByteChangedInACacheFileIsToldAskedAgainAndNeverPlayed) {
  const auto p = params(kStart, kStart + 12 * kHour, 5, dir);
  auto reference = run(p);
  ASSERT_TRUE(reference) << reference.error().diagnostic();
  struct Case {
    const char* name;
    std::string topic;
    std::string key;  // the byte after the n-th of these texts changes
    int nth;
  };
  const std::vector<Case> cases = {
      {"a digit of a close", kCandle, "\"close\":\"", 8},
      {"a digit of a series value", kData, "\"value\":\"", 8},
      {"a key name", kCandle, "\"volume\"", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/" + file_of(c.topic);
    const std::string whole = text_of(path);
    std::size_t at = 0;
    for (int k = 0; k <= c.nth; ++k) at = whole.find(c.key, k == 0 ? 0 : at + 1);
    ASSERT_NE(at, std::string::npos);
    // A value's last digit (a close stays within its candle), or a key's
    // first letter.
    at = c.key.back() == '"' && c.key[c.key.size() - 2] == ':' ? whole.find('"', at + c.key.size()) - 1 : at + 1;
    std::string text = whole;
    text[at] = text[at] == '7' ? '3' : '7';
    std::ofstream(path, std::ios::trunc) << text;
    LogCapture logs;
    fetches = 0;
    auto again = run(p);
    ASSERT_TRUE(again) << again.error().diagnostic();
    EXPECT_GT(fetches, 0);
    EXPECT_EQ(again->rows, reference->rows);
    EXPECT_EQ(again->datacount, reference->datacount);
    int told = 0;
    for (const auto& rec : logs.records()) {
      told += rec.level == lx_core::log::Level::Warn &&
              rec.message.rfind("The cache file " + path + " of " + c.topic + " holds ", 0) == 0 &&
              rec.message.find("do not match their checksum); they are fetched again and the file is written anew") !=
                  std::string::npos;
    }
    EXPECT_EQ(told, 1);
    // Written anew: the next run asks nothing.
    fetches = 0;
    auto third = run(p);
    ASSERT_TRUE(third) << third.error().diagnostic();
    EXPECT_EQ(fetches, 0);
    EXPECT_EQ(third->rows, reference->rows);
  }
}

// A file of the earlier form, without checksums, plays its rows; once the
// run writes it, for rows it brings, it carries them.
TEST_F(BacktestSetup, ACacheFileWithoutChecksumsPlaysAndGainsThemWhenNextWritten) {
  const std::int64_t end = kStart + 12 * kHour;
  auto reference = run(params(kStart, end, 5, dir));
  ASSERT_TRUE(reference) << reference.error().diagnostic();
  const std::string path = dir + "/" + file_of(kCandle);
  const std::string whole = text_of(path);
  // The earlier form: the bare array of rows.
  const std::size_t rows_at = whole.find('[');
  std::ofstream(path, std::ios::trunc) << whole.substr(rows_at, whole.find("],\"sums\"") + 1 - rows_at);
  ASSERT_TRUE(read_cache_file(path).unchecked);
  fetches = 0;
  auto again = run(params(kStart, end, 5, dir));
  ASSERT_TRUE(again) << again.error().diagnostic();
  EXPECT_EQ(fetches, 0);
  EXPECT_EQ(again->rows, reference->rows);
  EXPECT_EQ(again->datacount, reference->datacount);
  // A window an hour longer writes the file, with its checksums.
  auto longer = run(params(kStart, end + kHour, 5, dir));
  ASSERT_TRUE(longer) << longer.error().diagnostic();
  const auto read = read_cache_file(path, nullptr, CachedRowCheck::Candle, kHour);
  ASSERT_EQ(read.status, CacheRead::Status::Ok);
  EXPECT_FALSE(read.unchecked);
  EXPECT_EQ(read.damaged, 0u);
  EXPECT_EQ(rows_of(*longer, kCandle).size(), 13u);
}

// A series without a fixed interval is served from its file only where the
// spans it was asked for hold the answer: each window plays as it does
// without a cache, and asked again, from the file alone.
TEST_F(BacktestSetup, BlockTopicFilesServeWhatTheirSpansHoldAndPlayAsWithoutACache) {
  const std::string block = "cryptoquant|1h|btc/network-data/blockreward?window=block";
  auto p = [&](std::int64_t start, std::int64_t end, std::optional<std::string> cache) {
    auto out = params(start, end, 3, std::move(cache));
    out.candle_topics = {};
    out.datasource_topics = {block};
    return out;
  };
  struct Window {
    const char* name;
    std::int64_t start, end;
  };
  const std::vector<Window> windows = {
      {"first", kStart, kStart + 6 * kHour},
      {"thirty seconds wider at both ends", kStart - 30'000, kStart + 6 * kHour + 30'000},
      {"inside", kStart + kHour, kStart + 5 * kHour},
      {"longer", kStart, kStart + 12 * kHour},
  };
  for (const auto& w : windows) {
    SCOPED_TRACE(w.name);
    auto expected = run(p(w.start, w.end, std::nullopt));
    ASSERT_TRUE(expected) << expected.error().diagnostic();
    ASSERT_FALSE(expected->rows.empty());
    EXPECT_EQ(expected->datacount.at(paginateless_key(block)).size(), 3u);
    fetches = 0;
    auto cached = run(p(w.start, w.end, dir));
    ASSERT_TRUE(cached) << cached.error().diagnostic();
    EXPECT_GT(fetches, 0);
    EXPECT_EQ(cached->rows, expected->rows);
    EXPECT_EQ(cached->datacount, expected->datacount);
    fetches = 0;
    auto again = run(p(w.start, w.end, dir));
    ASSERT_TRUE(again) << again.error().diagnostic();
    EXPECT_EQ(fetches, 0);
    EXPECT_EQ(again->rows, expected->rows);
    EXPECT_EQ(again->datacount, expected->datacount);
  }
  // A window of the last day is asked again at each run: the data service
  // may still be filling it.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() / kHour * kHour;
  auto recent = run(p(now - 5 * kHour, now - 2 * kHour, dir));
  ASSERT_TRUE(recent) << recent.error().diagnostic();
  fetches = 0;
  auto recent_again = run(p(now - 5 * kHour, now - 2 * kHour, dir));
  ASSERT_TRUE(recent_again) << recent_again.error().diagnostic();
  EXPECT_GT(fetches, 0);
  EXPECT_EQ(recent_again->rows, recent->rows);
  EXPECT_EQ(recent_again->datacount, recent->datacount);

  // The file keeps what it was asked and answered beside its rows: an
  // answer by count as the window it holds whole (the rows that start
  // after its oldest one).
  const auto file = read_cache_file(dir + "/" + file_of(paginateless_key(block)));
  ASSERT_EQ(file.status, CacheRead::Status::Ok);
  ASSERT_TRUE(file.covered);
  EXPECT_FALSE(file.covered->windows.empty());
}

TEST_F(BacktestSetup, RuntimeSetUpUsesItsBacktestConfigurationAndRefusesOtherModes) {
  auto live = block_on(Runtime::create(RuntimeConfig::live(testing_fixtures::live_params()), {},
                                       testing_fixtures::scripted_live_options()));
  ASSERT_TRUE(live) << live.error().to_string();
  auto refused = block_on(setup_backtest(std::shared_ptr<const Runtime>(*live), options()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Not backtest");
  EXPECT_EQ(fetches, 0);

  RuntimeOptions quiet;
  quiet.watch_stop_signals = false;
  auto p = params(kStart, kStart + 2 * kHour, 2);
  p.initial_capital = 1000.0;
  auto backtest = block_on(Runtime::create(RuntimeConfig::backtest(p), {}, quiet));
  ASSERT_TRUE(backtest) << backtest.error().to_string();
  std::shared_ptr<const Runtime> runtime = *backtest;
  auto data = block_on(setup_backtest(runtime, options()));
  ASSERT_TRUE(data) << data.error().diagnostic();
  EXPECT_EQ(rows_of(*data, kCandle).size(), 2u);

  // A failed fetch asks the runtime to shut down and still ends with the fetch's error.
  ASSERT_TRUE(service->admin("fail_rest?count=4&status=500", "{\"error\":\"boom\"}"));
  auto failed = block_on(setup_backtest(runtime, options()));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("boom"), std::string::npos);
}

TEST_F(BacktestSetup, SymbolInformationFromTheBybitLinearClientOfTheFactory) {
  setenv("ORVANE_BYBIT_REST_URL", service->http().c_str(), 1);
  auto o = options();
  o.symbol_info = bybit_linear_symbol_info();
  auto p = params(kStart, kStart + kHour, 1);
  p.candle_topics = {kCandle, "candles-1h-ETH/USDT-bybit"};
  auto r = run(p, o);
  ASSERT_TRUE(r) << r.error().diagnostic();
  EXPECT_EQ(r->symbol_info.rfind("[[\"BTC/USDT\",{", 0), 0u) << r->symbol_info;
  EXPECT_NE(r->symbol_info.find("],[\"ETH/USDT\",{"), std::string::npos) << r->symbol_info;
  EXPECT_NE(r->symbol_info.find("\"exchange\":\"bybit_linear\""), std::string::npos) << r->symbol_info;

  p.candle_topics = {"candles-1h-QQQ/USDT-bybit"};
  o.symbol_info = bybit_linear_symbol_info();
  auto unlisted = run(p, o);
  unsetenv("ORVANE_BYBIT_REST_URL");
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error().to_string(), "Failed to find symbol info for 'QQQ/USDT'");
}

// A symbol-information source whose exchange cannot be reached.
SymbolInfoSource unreachable_symbol_info() {
  return []() -> boost::asio::awaitable<lx_core::Res<SymbolInfoLookup>> {
    co_return lx_core::err(lx_core::Error("Could not fetch Bybit's symbol information: no route"));
  };
}

std::string kept_symbol_file(const std::string& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(".symbol-info-bybit-linear@", 0) == 0) return e.path().string();
  }
  return {};
}

// A source that counts the set-ups that asked it.
SymbolInfoSource counted(SymbolInfoSource inner, int& asked) {
  return [inner = std::move(inner), &asked]() {
    ++asked;
    return inner();
  };
}

// The kept file's time set `age` back from now (ahead of now when negative).
void age_file(const std::string& path, std::chrono::seconds age) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

TEST_F(BacktestSetup, TheCacheFolderServesTheSymbolInformationWhenTheExchangeCannotBeReached) {
  auto p = params(kStart, kStart + kHour, 1, dir);
  // Cold: no file serves, the exchange's error as without a cache, and
  // that the folder keeps none.
  auto o = options();
  o.symbol_info = unreachable_symbol_info();
  auto cold = run(p, o);
  ASSERT_FALSE(cold);
  const std::string cold_text = cold.error().to_string();
  const std::string cold_head = "Could not fetch Bybit's symbol information: no route; the symbol information file " +
                                (fs::path(dir) / ".symbol-info-bybit-linear@").string();
  EXPECT_EQ(cold_text.substr(0, cold_head.size()), cold_head);
  EXPECT_TRUE(cold_text.ends_with(".json does not serve: it does not exist")) << cold_text;

  auto first = run(p);
  ASSERT_TRUE(first) << first.error().diagnostic();
  const std::string kept = kept_symbol_file(dir);
  ASSERT_FALSE(kept.empty());
  // Older than what serves without asking the exchange.
  age_file(kept, 2h);
  const auto written = fs::last_write_time(kept);
  {
    LogCapture logs(lx_core::log::Level::Warn);
    auto warm = run(p, o);
    ASSERT_TRUE(warm) << warm.error().diagnostic();
    EXPECT_EQ(warm->symbol_info, first->symbol_info);
    std::vector<std::string> told;
    for (const auto& rec : logs.records()) {
      if (rec.message.find("symbol information") != std::string::npos) told.push_back(rec.message);
    }
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], "Could not fetch Bybit's symbol information: no route; the backtest uses the symbol "
                       "information kept in " + kept);
  }
  // A run that reaches the exchange and gets what the file holds leaves it
  // but for its time: the exchange confirmed it just now.
  const auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(kept.c_str(), &st), 0);
    return st.st_ino;
  };
  const auto before = inode();
  ASSERT_TRUE(run(p));
  EXPECT_EQ(inode(), before);
  EXPECT_GT(fs::last_write_time(kept), written);

  // A file that does not serve fails as a cold folder does, saying why; the
  // next run that reaches the exchange writes it anew.
  const std::string good = text_of(kept);
  struct Damage {
    const char* name;
    std::string text;
    const char* why;
  };
  const std::vector<Damage> damages = {
      {"empty", "", "it is empty"},
      {"not JSON", "\x01\xff{[", "1 of its entries do not read"},
      {"cut short", good.substr(0, good.size() / 2), "1 of its entries do not read"},
      {"another pair only", std::regex_replace(good, std::regex("BTC"), "ETH"), "it holds none of BTC/USDT"},
      {"too large", std::string((std::size_t{16} << 20) + 1, ' '), "it is larger than 16 MiB"},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.name);
    std::ofstream(kept, std::ios::trunc) << d.text;
    auto refused = run(p, o);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Could not fetch Bybit's symbol information: no route; the symbol "
                                           "information file " + kept + " does not serve: " + std::string(d.why));
    ASSERT_TRUE(run(p));
    age_file(kept, 2h);
    auto warm = run(p, o);
    ASSERT_TRUE(warm) << warm.error().diagnostic();
    EXPECT_EQ(warm->symbol_info, first->symbol_info);
  }
}

TEST_F(BacktestSetup, SymbolInformationTheExchangeGaveLatelyServesWithoutAskingIt) {
  auto p = params(kStart, kStart + kHour, 1, dir);
  auto first = run(p);
  ASSERT_TRUE(first) << first.error().diagnostic();
  const std::string kept = kept_symbol_file(dir);
  ASSERT_FALSE(kept.empty());
  const std::string good = text_of(kept);
  struct Case {
    const char* name;
    std::string text;
    std::chrono::seconds age;
    bool asks;
  };
  const std::vector<Case> cases = {
      {"given a minute ago", good, 60s, false},
      {"given two hours ago", good, 2h, true},
      {"its time ahead of now", good, -1h, true},
      {"lacking the pair", std::regex_replace(good, std::regex("BTC"), "ETH"), 60s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(kept, std::ios::trunc) << c.text;
    age_file(kept, c.age);
    int asked = 0;
    auto o = options();
    o.symbol_info = counted(o.symbol_info, asked);
    LogCapture logs(lx_core::log::Level::Warn);
    auto r = run(p, o);
    ASSERT_TRUE(r) << r.error().diagnostic();
    EXPECT_EQ(r->symbol_info, first->symbol_info);
    EXPECT_EQ(asked, c.asks ? 1 : 0);
    EXPECT_TRUE(logs.records().empty()) << logs.records().front().message;
    // Asked, the exchange confirmed the file: the next run does not ask.
    asked = 0;
    ASSERT_TRUE(run(p, o));
    EXPECT_EQ(asked, 0);
  }
}

// --- Against scripted answers ---------------------------------------------------

class BacktestSetupScripted : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("DATASOURCE_RESTFUL_HOST", "http://127.0.0.1:9", 1);
    char tmpl[] = "/tmp/orvane-btsetup-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    unsetenv("DATASOURCE_RESTFUL_HOST");
    fs::remove_all(dir);
  }
  BacktestSetupOptions options() {
    BacktestSetupOptions o;
    entities::UnifiedSymbolInfo info;
    info.symbol = entities::CurrencyPair("BTC", "USDT");
    o.symbol_info = fixed_symbol_info({{"BTCUSDT", info}});
    o.rest.make_client = [this]() -> lx_core::Res<std::shared_ptr<lx_core::client::rest::HttpSender>> {
      return std::shared_ptr<lx_core::client::rest::HttpSender>(sender);
    };
    return o;
  }
  strategy::BacktestStrategyParams params(std::uint16_t data_count, bool cached) {
    strategy::BacktestStrategyParams p;
    p.candle_topics = {kCandle};
    p.start_date = at(kStart);
    p.end_date = at(kStart + 6 * kHour);
    p.data_count = data_count;
    if (cached) p.cache_path = dir;
    return p;
  }
  void answer(const std::string& topic, const std::string& rows) {
    sender->push(testing_support::ScriptedReply::respond(200, "{\"" + topic + "\":[" + rows + "]}"));
  }
  static std::string candles(int from_hour, int to_hour) {
    std::string out;
    for (int h = from_hour; h < to_hour; ++h) {
      const std::int64_t s = kStart + h * kHour;
      out += std::string(out.empty() ? "" : ",") + "{\"start_time\":\"" + std::to_string(s) +
             "\",\"end_time\":\"" + std::to_string(s + kHour) + "\"" + kPrices + "}";
    }
    return out;
  }

  std::shared_ptr<testing_support::ScriptedSender> sender = std::make_shared<testing_support::ScriptedSender>();
  std::string dir;
};

TEST_F(BacktestSetupScripted, SeriesBeginningInsideTheWindowIsMarkedEarliestAndThenServedFromItsFile) {
  answer(kCandle, candles(2, 6));  // asked for 6 + 3 + 1 candles, the series has only four
  answer(kCandle, "");
  auto first = block_on(setup_backtest(params(3, true), options()));
  ASSERT_TRUE(first) << first.error().diagnostic();
  EXPECT_TRUE(first->datacount.at(kCandle).empty());
  EXPECT_EQ(rows_of(*first, kCandle).size(), 4u);
  auto file = read_cache_file(dir + "/" + file_of(kCandle));
  ASSERT_EQ(file.status, CacheRead::Status::Ok);
  EXPECT_TRUE(file.earliest);

  const auto sent = sender->requests().size();
  auto again = block_on(setup_backtest(params(3, true), options()));
  ASSERT_TRUE(again) << again.error().diagnostic();
  EXPECT_EQ(sender->requests().size(), sent);  // nothing fetched: no earlier rows exist
  EXPECT_EQ(again->rows, first->rows);
  EXPECT_EQ(again->datacount, first->datacount);

  // A longer window fetches only the tail from the file's last row and keeps the mark.
  answer(kCandle, candles(5, 9));
  auto p = params(3, true);
  p.end_date = at(kStart + 9 * kHour);
  auto longer = block_on(setup_backtest(p, options()));
  ASSERT_TRUE(longer) << longer.error().diagnostic();
  ASSERT_EQ(sender->requests().size(), sent + 1);
  const auto last = sender->requests()[sent].url;
  EXPECT_NE(last.find("count=4"), std::string::npos) << last;  // (9h - 5h) / 1h
  EXPECT_EQ(rows_of(*longer, kCandle).size(), 7u);
  auto merged = read_cache_file(dir + "/" + file_of(kCandle));
  EXPECT_TRUE(merged.earliest);
  EXPECT_EQ(merged.rows.size(), 7u);
}

// The candles a set-up plays and writes to its file are judged once: a
// played candle its file's reader would leave out (one that lasts two
// intervals) is still not written, and the next run finds nothing damaged.
TEST_F(BacktestSetupScripted, APlayedCandleTheReaderWouldLeaveOutIsNotWritten) {
  const std::string longer = R"({"start_time":")" + std::to_string(kStart + 3 * kHour) + R"(","end_time":")" +
                             std::to_string(kStart + 5 * kHour) + "\"" + kPrices + "}";
  answer(kCandle, candles(0, 3) + "," + longer + "," + candles(4, 6));
  answer(kCandle, "");
  auto first = block_on(setup_backtest(params(1, true), options()));
  ASSERT_TRUE(first) << first.error().diagnostic();
  EXPECT_EQ(rows_of(*first, kCandle).size(), 6u);  // played, as without a cache
  auto file = read_cache_file(dir + "/" + file_of(kCandle), nullptr, CachedRowCheck::Candle, kHour);
  ASSERT_EQ(file.status, CacheRead::Status::Ok);
  EXPECT_EQ(file.damaged, 0u) << file.first_damage;
  for (std::size_t i = 0; i < file.rows.size(); ++i) {
    const auto v = file.rows.view(i);
    EXPECT_EQ(std::stoll(std::string(*v.find("end_time"))) - std::stoll(std::string(*v.find("start_time"))), kHour);
  }
  EXPECT_EQ(file.rows.size(), 5u);
}

TEST_F(BacktestSetupScripted, AnAnswerThatDoesNotTellWhereTheSeriesBeginsMarksNothingAndTheNextRunAsksAgain) {
  const auto window = [&](int from_hour, int to_hour) {
    auto p = params(3, true);
    p.start_date = at(kStart + from_hour * kHour);
    p.end_date = at(kStart + to_hour * kHour);
    return p;
  };
  struct Case {
    const char* name;
    std::vector<std::string> filler;  // the answers of a run of hours 0 .. 6 before
    std::vector<testing_support::ScriptedReply> answers;
    int from_hour, to_hour;
    std::size_t played;
    std::string again;  // the sound answer of the next run (asked up to the file's first candle or last)
  };
  const std::string refused = "{\"error\":\"busy\"}";
  const std::vector<Case> cases = {
      // The folder of a later window, its first candle four hours before it;
      // an earlier window the data service cannot be asked for.
      {"the service could not be asked", {candles(-4, 6)},
       {testing_support::ScriptedReply::respond(400, refused)}, -6, 0, 4, candles(-10, 0)},
      // Asked for ten candles, the service gives four, then the same four
      // again for the candles before them.
      {"answers outside the question", {},
       {testing_support::ScriptedReply::respond(200, "{\"" + kCandle + "\":[" + candles(2, 6) + "]}"),
        testing_support::ScriptedReply::respond(200, "{\"" + kCandle + "\":[" + candles(2, 6) + "]}")},
       0, 6, 4, candles(-4, 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    sender = std::make_shared<testing_support::ScriptedSender>();
    for (const auto& rows : c.filler) answer(kCandle, rows);
    if (!c.filler.empty()) {
      ASSERT_TRUE(block_on(setup_backtest(window(0, 6), options())));
    }
    for (const auto& reply : c.answers) sender->push(reply);
    LogCapture logs(lx_core::log::Level::Warn);
    auto first = block_on(setup_backtest(window(c.from_hour, c.to_hour), options()));
    ASSERT_TRUE(first) << first.error().diagnostic();
    EXPECT_EQ(rows_of(*first, kCandle).size(), c.played);
    // Of a service that repeated its page, the count's warning says what it
    // did, not that it lacks the candles it was not asked for again.
    std::size_t counts = 0;
    for (const auto& rec : logs.records()) {
      if (rec.message.rfind("Only ", 0) != 0 || rec.message.find(" candles of ") == std::string::npos) continue;
      ++counts;
      EXPECT_EQ(rec.message.find("the data service lacks"), std::string::npos) << rec.message;
      if (!c.filler.empty()) continue;
      EXPECT_NE(rec.message.find("(the data service answered the question for 2 of them with candles it had given)"),
                std::string::npos)
          << rec.message;
    }
    EXPECT_EQ(counts, 1u);
    auto file = read_cache_file(dir + "/" + file_of(kCandle));
    ASSERT_EQ(file.status, CacheRead::Status::Ok);
    EXPECT_FALSE(file.earliest);

    // A sound answer next time: the window asked again, played whole.
    const auto sent = sender->requests().size();
    answer(kCandle, c.again);
    auto again = block_on(setup_backtest(window(c.from_hour, c.to_hour), options()));
    ASSERT_TRUE(again) << again.error().diagnostic();
    EXPECT_EQ(sender->requests().size(), sent + 1);
    EXPECT_EQ(rows_of(*again, kCandle).size(), 6u);
    EXPECT_EQ(again->datacount.at(kCandle).size(), 3u);
  }
}

TEST_F(BacktestSetupScripted, MalformedRowsFromTheServiceFailWithTheirText) {
  struct Case {
    const char* name;
    std::string row;
    bool cached;
    std::string message;
  };
  const std::string inside = "{\"start_time\":\"" + std::to_string(kStart + 3 * kHour) + "\"";
  const std::vector<Case> cases = {
      {"no end time", inside + "}", false, "End time not present in data."},
      {"end time not a number", inside + ",\"end_time\":\"soon\"}", false, "Received NaN time in data"},
      {"cached, no start time", "{\"end_time\":\"5\"}", true,
       "A candle of topic candles-1h-BTC/USDT-bybit has no integer start_time"},
      {"cached, no end time", inside + "}", true, "End time not present in data."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sender = std::make_shared<testing_support::ScriptedSender>();
    answer(kCandle, candles(0, 2) + "," + c.row);
    answer(kCandle, "");
    auto r = block_on(setup_backtest(params(0, c.cached), options()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.message);
    EXPECT_TRUE(fs::is_empty(dir));
  }
}

TEST_F(BacktestSetupScripted, AWindowWithoutCandlesIsRefusedNamingWhatTheServiceHolds) {
  const std::string window = "No candles of candles-1h-BTC/USDT-bybit in the backtest window "
                             "2024-01-01T00:00:00.000Z .. 2024-01-01T06:00:00.000Z";
  const std::string marked = kCandle + "|Normalized";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> answers;  // topic and rows; no topic: "{}"
    std::string message;
  };
  const std::vector<Case> cases = {
      {"nothing at all", {{"", ""}, {"", ""}, {"", ""}}, window + ": the data service holds no candles of this topic"},
      {"after its last candle",
       {{marked, candles(-3, 0)}, {marked, ""}, {kCandle, candles(-1, 0)}, {kCandle, candles(-1, 0)}},
       window + ": the data service's latest candle of this topic starts at 2023-12-31T23:00:00.000Z"},
      {"before its first candle",
       {{"", ""}, {"", ""}, {kCandle, candles(10, 11)}},
       window + ": the data service holds no candle of this topic that closes by the window's end; its latest "
                "starts at 2024-01-01T10:00:00.000Z"},
      {"in a gap",
       {{marked, candles(-2, 0)}, {marked, ""}, {kCandle, candles(-1, 0)}, {kCandle, candles(10, 11)}},
       window + ": the data service's latest candle of this topic that closes by the window's end starts at "
                "2023-12-31T23:00:00.000Z, its latest at 2024-01-01T10:00:00.000Z"},
      {"the question of what it holds refused", {{"", ""}, {"404", ""}}, window},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sender = std::make_shared<testing_support::ScriptedSender>();
    for (const auto& [topic, rows] : c.answers) {
      if (topic.empty()) {
        sender->push(testing_support::ScriptedReply::respond(200, "{}"));
      } else if (topic == "404") {
        sender->push(testing_support::ScriptedReply::respond(404, "{\"error\":\"Not found\"}"));
      } else {
        answer(topic, rows);
      }
    }
    auto r = block_on(setup_backtest(params(0, false), options()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.message);
    EXPECT_EQ(sender->requests().size(), c.answers.size());
  }

  // A window no candle fits in names the window's first candle, without a
  // question to the service.
  sender = std::make_shared<testing_support::ScriptedSender>();
  answer(kCandle, candles(-1, 0));  // the window's one page
  auto p = params(0, false);
  p.start_date = at(kStart + 10 * 60'000);
  p.end_date = at(kStart + 50 * 60'000);
  auto r = block_on(setup_backtest(p, options()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "No candles of candles-1h-BTC/USDT-bybit in the backtest window 2024-01-01T00:10:00.000Z .. "
            "2024-01-01T00:50:00.000Z: the first candle of this topic to close after the window's start starts at "
            "2024-01-01T00:00:00.000Z and closes at 2024-01-01T01:00:00.000Z, after its end (a candle plays when it "
            "closes after the window's start and by its end)");
  EXPECT_EQ(sender->requests().size(), 1u);
}

}  // namespace
}  // namespace orvane::runtime
