/*
 * Runs setup_backtest against a real HTTP service in a child process and checks the rows, errors
 * and cache files that come out. The fixture starts one service for the whole suite, hands its URL
 * over through an environment variable, and gives each test a fresh temporary directory. Tests
 * build parameters and options with the fixture's helpers, block on the coroutine and inspect the
 * result. A counter in the client factory shows whether anything went to the network, so tests
 * that reuse it reset it between runs. Failures are armed through the service's admin endpoint
 * just before the run that should meet them.
 */
#include "orvane/runtime/backtest_setup.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "lx_core/client/rest/http.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "orvane/datasource/topic.hpp"
#include "orvane/runtime/cache_files.hpp"
#include "orvane/runtime/runtime.hpp"
#include "orvane/runtime/runtime_fixtures.hpp"
#include "testing/log_capture.hpp"

namespace orvane::runtime {
namespace {

namespace fs = std::filesystem;
namespace entities = lx_core::domain::exchanges::entities;
using lx_core::runtime::block_on;
using testing_support::LogCapture;
using namespace std::chrono_literals;

#ifdef ORVANE_TEST_PYTHON
constexpr const char* kPython = ORVANE_TEST_PYTHON;
#else
// An empty path makes LocalService::start return false, and the fixture then skips its tests
// instead of failing them.
constexpr const char* kPython = "";
#endif

// The local data service in a child process, on a free loopback port.
class LocalService {
 public:
  // Forks, runs the Python service with its stdout on a pipe, and reads that pipe until a line
  // starting with READY gives the URL. Returns false without a usable interpreter, or when the
  // output ends before such a line, as it does if the child exits early.
  bool start() {
    if (std::string(kPython).empty() || access(kPython, X_OK) != 0) return false;
    int out[2];
    if (pipe(out) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
#ifdef ORVANE_SOURCE_DIR
      // Python's -m looks modules up from the working directory, so the child has to stand in the
      // source tree to find the testing package.
      if (chdir(ORVANE_SOURCE_DIR) != 0) _exit(127);
#endif
      execl(kPython, kPython, "-m", "testing.datasource_service", "--api-key", "K", "--api-secret", "S", "--port",
            "0", static_cast<char*>(nullptr));
      // Reached only if execl failed. _exit skips the exit handlers and stdio buffers copied from
      // the test process, which must not run a second time in the child.
      _exit(127);
    }
    // The parent has to drop its copy of the write end. While it stayed open, fgets would never
    // see end of file after the child died, and the loop below would hang.
    close(out[1]);
    out_ = fdopen(out[0], "r");
    char line[512];
    while (fgets(line, sizeof line, out_) != nullptr) {
      std::string l(line);
      if (l.rfind("READY ", 0) == 0) {
        // Takes the word after the six characters of "READY ". For "READY abc def" the next space
        // is at 9, so 9 - 6 = 3 characters are kept: "abc".
        http_ = l.substr(6, l.find(' ', 6) - 6);
        return true;
      }
    }
    return false;
  }
  ~LocalService() {
    // The guard matters because pid_ stays -1 when no child was started, and kill(-1, ...) would
    // signal every process this user may signal. waitpid then reaps the child so that no zombie is
    // left.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ != nullptr) fclose(out_);
  }
  const std::string& http() const { return http_; }

  // POST /admin/<action>?<query>
  bool admin(const std::string& action_query, std::string body = {}) {
    // The key and secret sent here must match the ones given to the child on its command line in
    // start().
    auto client = lx_core::client::rest::create_client();
    lx_core::client::rest::HttpRequest req;
    req.method = lx_core::client::rest::HTTPMethod::POST;
    req.url = http_ + "/admin/" + action_query;
    req.headers = {{"x-orvane-api-key", "K"}, {"x-orvane-api-secret", "S"}};
    req.body = std::make_shared<const std::string>(std::move(body));
    auto out = block_on(client->send(std::move(req), std::chrono::steady_clock::now() + 5s));
    // The outcome is a variant: get_if gives null when it holds something other than a response,
    // so a failed request and a status other than 200 both return false.
    auto* r = std::get_if<lx_core::client::rest::HttpResponse>(&out);
    return r != nullptr && r->status == 200;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::string http_;
};

constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kStart = 1'704'067'200'000;  // 2024-01-01T00:00:00Z
const std::string kCandle = "candles-1h-BTC/USDT-bybit";
const std::string kData = "glassnode|1h|market/price_usd_close?a=BTC&i=1h";

lx_core::utils::time::UtcDateTime at(std::int64_t ms) { return lx_core::utils::time::UtcDateTime(std::chrono::milliseconds(ms)); }
// Rows of the block topic are looked up under this rebuilt key and not under the topic string
// passed in; see the block topic test.
std::string paginateless_key(const std::string& topic) {
  return datasource::DatasourceTopicHijacker::recreate_paginateless_topic(topic);
}
// Row fields are text. A missing field makes at() throw and a non-numeric one makes stoll throw,
// which GoogleTest reports as a failure of the test.
std::int64_t num(const Row& r, const char* f) { return std::stoll(r.at(f)); }

std::vector<std::int64_t> ends(const Rows& rows) {
  std::vector<std::int64_t> out;
  for (const auto& r : rows) out.push_back(num(r, "end_time"));
  return out;
}
// Keeps the order of d.rows, so front() and back() of the result are the first and last rows
// played for that topic.
Rows rows_of(const BacktestData& d, const std::string& topic) {
  Rows out;
  for (const auto& r : d.rows) {
    if (r.topic == topic) out.push_back(r.row);
  }
  return out;
}

// Shares one service between the tests, while the directory and the fetch counter are new for
// each, since GoogleTest builds a new fixture object per test.
class BacktestSetup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service = new LocalService();
    if (!service->start()) {
      // A null service is the sign SetUp looks for. Deleting the object also stops a child that
      // started but never reported ready.
      delete service;
      service = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }
  void SetUp() override {
    if (service == nullptr) GTEST_SKIP() << "the local data service could not be started (ORVANE_TEST_PYTHON unset?)";
    // Neither params() nor options() carries the service's address, so it travels in the
    // environment, and TearDown removes it again.
    setenv("DATASOURCE_RESTFUL_HOST", service->http().c_str(), 1);
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/orvane-btsetup-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    unsetenv("DATASOURCE_RESTFUL_HOST");
    // TearDown also runs after a skipped SetUp, when dir is still empty.
    if (!dir.empty()) fs::remove_all(dir);
  }

  // Without a cache argument the run uses no cache directory, which also changes which candles
  // belong to the window: see the 13 against 12 candles in the tests below.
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
    // Counts clients made, not requests sent: zero proves that nothing was fetched through this
    // factory, while a larger number says only that fetching took place. The lambda holds this, so
    // the options must not outlive the fixture.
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

// Compares as numbers, not text, and allows equal end times, since a candle and a data row may
// close together. ASSERT_LE leaves only this helper, so the calling test goes on after a failure.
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
  const Rows& warm = first->datacount.at(kCandle);
  ASSERT_EQ(warm.size(), 5u);
  EXPECT_EQ(num(warm.back(), "end_time"), kStart);
  EXPECT_TRUE(first->datacount.contains(kData));

  // Window: twelve bars ask for thirteen candles, counted back from the end.
  const Rows candles = rows_of(*first, kCandle);
  // The thirteenth candle is the one that closes exactly at kStart. It is also the last warm-up
  // row checked above.
  ASSERT_EQ(candles.size(), 13u);
  EXPECT_EQ(num(candles.front(), "end_time"), kStart);
  EXPECT_EQ(num(candles.back(), "end_time"), end);
  const Rows data = rows_of(*first, kData);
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
  // rfind with position 0 tests for a prefix; the fields after the opening brace are left open.
  EXPECT_EQ(first->symbol_info.rfind("[[\"BTC/USDT\",{", 0), 0u) << first->symbol_info;

  // A second set-up in the same process with another window fetches its own rows.
  const std::int64_t later = kStart + 24 * kHour;
  auto second = run(params(later, later + 6 * kHour, 3));
  ASSERT_TRUE(second) << second.error().diagnostic();
  EXPECT_EQ(second->datacount.at(kCandle).size(), 3u);
  const Rows candles2 = rows_of(*second, kCandle);
  ASSERT_EQ(candles2.size(), 7u);
  EXPECT_EQ(num(candles2.front(), "end_time"), later);
  EXPECT_EQ(rows_of(*first, kCandle).size(), 13u);  // the first result is untouched
}

TEST_F(BacktestSetup, BadInputIsRefusedBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::function<void(strategy::BacktestStrategyParams&, BacktestSetupOptions&)> change;
    std::string message;
  };
  // An empty message means that only the refusal is checked, not its wording. The malformed
  // datasource topic appears twice so that it is refused both with and without a cache directory.
  const std::vector<Case> cases = {
      {"end before start", [](auto& p, auto&) { p.end_date = at(kStart - 1); },
       "The backtest's end_date 2023-12-31T23:59:59.999Z is before its start_date 2024-01-01T00:00:00.000Z"},
      {"candle topic without a pair", [](auto& p, auto&) { p.candle_topics = {"candles-1h-BTCUSDT-bybit"}; },
       "Invalid candle topic: candles-1h-BTCUSDT-bybit"},
      {"candle topic too short", [](auto& p, auto&) { p.candle_topics = {"candles-1h"}; },
       "Invalid candle topic: candles-1h"},
      {"malformed datasource topic", [](auto& p, auto&) { p.datasource_topics = {"glassnode"}; }, ""},
      {"malformed datasource topic with cache", [this](auto& p, auto&) {
         p.datasource_topics = {"glassnode"};
         p.cache_path = dir;
       }, ""},
      {"no symbol information source", [](auto&, auto& o) { o.symbol_info = nullptr; },
       "No symbol information source for the backtest"},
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
  // An empty window is allowed: one bar asks for one candle.
  auto empty = run(params(kStart, kStart, 0));
  ASSERT_TRUE(empty) << empty.error().diagnostic();
  EXPECT_EQ(rows_of(*empty, kCandle).size(), 1u);
  EXPECT_TRUE(empty->datacount.at(kCandle).empty());
}

TEST_F(BacktestSetup, FailedFetchIsLoggedAndAsksForShutdown) {
  // Arms a single failure, which the next matching request uses up, so it must come before the
  // run. The log message checked below shows that the candle fetch was the one that met it.
  ASSERT_TRUE(service->admin("fail_rest?count=1&status=500", "{\"error\":\"boom\"}"));
  LogCapture logs;
  int shutdowns = 0;
  auto o = options();
  o.on_fetch_failure = [&shutdowns]() -> boost::asio::awaitable<void> {
    ++shutdowns;
    co_return;
  };
  auto r = run(params(kStart, kStart + kHour), o);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("boom"), std::string::npos) << r.error().to_string();
  EXPECT_EQ(shutdowns, 1);
  bool logged = false;
  for (const auto& rec : logs.records()) {
    logged |= rec.level == lx_core::log::Level::Error && rec.target == "orvane::runtime" &&
              rec.message.rfind("Failed to fetch historical candles: ", 0) == 0;
  }
  EXPECT_TRUE(logged);
}

TEST_F(BacktestSetup, UnlistedPairFailsAfterTheFetchesAndWritesNoCacheFile) {
  auto o = options();
  // A source that knows no pairs, unlike the null source in the bad input cases, which is refused
  // before any fetch.
  o.symbol_info = fixed_symbol_info({});
  auto r = run(params(kStart, kStart + kHour, 2, dir), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Failed to find symbol info for 'BTC/USDT'");
  // Together these two checks fix the order: fetching comes before the symbol lookup, and cache
  // files are written only after the lookup has succeeded.
  EXPECT_GT(fetches, 0);
  EXPECT_TRUE(fs::is_empty(dir));
}

// --- With a cache directory -------------------------------------------------

TEST_F(BacktestSetup, EmptyCacheDirectoryIsFilledAndThenServesTheSameWindowWithoutRequests) {
  const std::int64_t end = kStart + 12 * kHour;
  auto first = run(params(kStart, end, 5, dir));
  ASSERT_TRUE(first) << first.error().diagnostic();
  // The slash of the pair would be read as a directory separator, so the file name has an
  // underscore in its place.
  EXPECT_TRUE(fs::exists(dir + "/.candles-1h-BTC_USDT-bybit.json"));
  EXPECT_TRUE(fs::exists(dir + "/" + *cache_file_name(kData)));

  // Candles that start in the window and have closed by its end; five before.
  const Rows candles = rows_of(*first, kCandle);
  // One fewer than the thirteen of an uncached run: the candle closing at kStart opened an hour
  // before the window and counts as warm-up here.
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

TEST_F(BacktestSetup, PartialCacheFilesAreMergedWithTheMissingRangeAndNoRowIsPlayedTwice) {
  struct Case {
    const char* name;
    std::int64_t first_start, first_end;  // window cached first
  };
  const std::int64_t start = kStart, end = kStart + 24 * kHour;
  // Each first run leaves a file lacking a different part of the full window. In the last case
  // four warm-up candles before start + 1h reach back to start - 3h, while the full window needs
  // them from start - 4h, so one candle is short.
  const std::vector<Case> cases = {
      {"tail missing", start, start + 10 * kHour},
      {"head missing", start + 12 * kHour, end},
      {"too little warm-up", start + kHour, end},
  };
  // The reference also comes from a cached run, in a directory of its own, because an uncached run
  // selects its window candles by another rule and would not compare equal.
  auto fresh_dir = dir + "/fresh";
  fs::create_directory(fresh_dir);
  auto expected = run(params(start, end, 4, fresh_dir));
  ASSERT_TRUE(expected) << expected.error().diagnostic();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pointer difference is the case's index, giving directories 0, 1 and 2, so that no case
    // is served from another's files.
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
    auto file = read_cache_file(sub + "/.candles-1h-BTC_USDT-bybit.json");
    ASSERT_EQ(file.status, CacheRead::Status::Ok);
    const auto e = ends(file.rows);
    // Sorted and without equal neighbours means strictly increasing, so no end time occurs twice
    // anywhere in the file.
    EXPECT_TRUE(std::is_sorted(e.begin(), e.end()));
    EXPECT_EQ(std::adjacent_find(e.begin(), e.end()), e.end());
    // Four warm-up candles ending at start have end times from start - 3h to start. The file may
    // reach further back, hence a bound and not an exact value.
    EXPECT_LE(e.front(), start - 3 * kHour);
    EXPECT_EQ(e.back(), end);
  }
}

TEST_F(BacktestSetup, FlaggedFileIsServedWithTheWarmUpItHasAndUnusableFilesAreRefetched) {
  // The series begins an hour into the window: no warm-up exists, nothing is fetched.
  std::string text = "[";
  // Eleven candles opening at kStart + 1h to kStart + 11h, the last closing at the window's end.
  // The is_earliest mark on the first says that nothing older exists, so the missing warm-up is no
  // reason to fetch.
  for (int i = 1; i <= 11; ++i) {
    const std::int64_t s = kStart + i * kHour;
    text += std::string(i > 1 ? "," : "") + "{\"start_time\":\"" + std::to_string(s) + "\",\"end_time\":\"" +
            std::to_string(s + kHour) + "\"" + (i == 1 ? ",\"is_earliest\":\"true\"" : "") + "}";
  }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the run reads it.
  std::ofstream(dir + "/.candles-1h-BTC_USDT-bybit.json") << text << "]";
  std::ofstream(dir + "/" + *cache_file_name(kData)) << "[{\"start_time\":\"1\"";  // cut short

  LogCapture logs;
  auto r = run(params(kStart, kStart + 12 * kHour, 5, dir));
  ASSERT_TRUE(r) << r.error().diagnostic();
  EXPECT_TRUE(r->datacount.at(kCandle).empty());
  const Rows candles = rows_of(*r, kCandle);
  ASSERT_EQ(candles.size(), 11u);
  // The mark belongs to the cache file and must not reach the rows a strategy is given.
  for (const auto& c : candles) EXPECT_FALSE(c.contains("is_earliest"));
  EXPECT_FALSE(rows_of(*r, kData).empty());

  bool warned = false;
  for (const auto& rec : logs.records()) {
    warned |= rec.level == lx_core::log::Level::Warn &&
              rec.message.rfind("Failed to open cache data at " + dir + " for " + kData + ": ", 0) == 0;
  }
  EXPECT_TRUE(warned);
  // The candle file was not fetched for, so it is left as it was; the data file is whole again.
  EXPECT_TRUE(read_cache_file(dir + "/.candles-1h-BTC_USDT-bybit.json").earliest);
  EXPECT_EQ(read_cache_file(dir + "/" + *cache_file_name(kData)).status, CacheRead::Status::Ok);
}

TEST_F(BacktestSetup, BlockTopicFilesAllowAMinuteAtEitherEndAndFetchAMissingTail) {
  const std::string block = "cryptoquant|1h|btc/network-data/blockreward?window=block";
  auto p = [&](std::int64_t start, std::int64_t end) {
    auto out = params(start, end, 3, dir);
    out.candle_topics = {};
    out.datasource_topics = {block};
    return out;
  };
  auto first = run(p(kStart, kStart + 6 * kHour));
  ASSERT_TRUE(first) << first.error().diagnostic();
  ASSERT_FALSE(first->rows.empty());
  // Without candle topics there is no pair to look up, so the symbol information is an empty JSON
  // array.
  EXPECT_EQ(first->symbol_info, "[]");

  // Thirty seconds off at both ends: served from the file.
  fetches = 0;
  auto shifted = run(p(kStart - 30'000, kStart + 6 * kHour + 30'000));
  ASSERT_TRUE(shifted) << shifted.error().diagnostic();
  EXPECT_EQ(fetches, 0);

  // A file that ends hours before the window's end fetches the tail.
  auto longer = run(p(kStart, kStart + 12 * kHour));
  ASSERT_TRUE(longer) << longer.error().diagnostic();
  EXPECT_GT(fetches, 0);
  const Rows rows = rows_of(*longer, paginateless_key(block));
  ASSERT_FALSE(rows.empty());
  // A lower bound is enough to show that the tail was fetched, as the file from the first run was
  // made for a window ending at kStart + 6h.
  EXPECT_GE(num(rows.back(), "start_time"), kStart + 10 * kHour);
  const auto e = ends(rows);
  EXPECT_EQ(std::adjacent_find(e.begin(), e.end()), e.end());
}

TEST_F(BacktestSetup, RuntimeSetUpUsesItsBacktestConfigurationAndRefusesOtherModes) {
  auto live = block_on(Runtime::create(RuntimeConfig::live(testing_fixtures::live_params()), {},
                                       testing_fixtures::scripted_live_options()));
  ASSERT_TRUE(live) << live.error().to_string();
  auto refused = block_on(setup_backtest(std::shared_ptr<const Runtime>(*live), options()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Not backtest");
  EXPECT_EQ(fetches, 0);

  // Keeps the runtime from watching for SIGINT in the test process.
  RuntimeOptions quiet;
  quiet.watch_sigint = false;
  auto p = params(kStart, kStart + 2 * kHour, 2);
  p.initial_capital = 1000.0;
  auto backtest = block_on(Runtime::create(RuntimeConfig::backtest(p), {}, quiet));
  ASSERT_TRUE(backtest) << backtest.error().to_string();
  std::shared_ptr<const Runtime> runtime = *backtest;
  auto data = block_on(setup_backtest(runtime, options()));
  ASSERT_TRUE(data) << data.error().diagnostic();
  // No cache directory is set, so the bars plus one rule applies: two hours give three candles.
  EXPECT_EQ(rows_of(*data, kCandle).size(), 3u);

  // A failed fetch asks the runtime to shut down and still ends with the fetch's error.
  ASSERT_TRUE(service->admin("fail_rest?count=1&status=500", "{\"error\":\"boom\"}"));
  auto failed = block_on(setup_backtest(runtime, options()));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("boom"), std::string::npos);
}

}  // namespace
}  // namespace orvane::runtime
