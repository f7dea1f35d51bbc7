#include "orvane/runtime/backtest/cache_files.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "lx_core/serde/read.hpp"
#include "lx_core/utils/crc32c.hpp"
#include "orvane/runtime/backtest/failing_calls.hpp"
#include "orvane/runtime/candle_check.hpp"
#include "testing/log_capture.hpp"

namespace orvane::runtime {
namespace {

namespace fs = std::filesystem;
using testing_support::LogCapture;

datasource::Row row(long long start, long long end, std::string v = "x") {
  return datasource::Row{{"start_time", std::to_string(start)}, {"end_time", std::to_string(end)}, {"v", std::move(v)}};
}

std::vector<std::string> values(const datasource::Rows& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.at("v"));
  return out;
}

// One to three random cuts, insertions of `junk`, erasures and flipped bytes.
void damage(std::string& text, const std::vector<std::string>& junk, std::mt19937& rng) {
  for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) {
    const std::size_t at = rng() % (text.size() + 1);
    switch (rng() % 4) {
      case 0: text.resize(at); break;
      case 1: text.insert(at, junk[rng() % junk.size()]); break;
      case 2: if (at < text.size()) text.erase(at, 1 + rng() % 8); break;
      default: if (at < text.size()) text[at] = static_cast<char>(rng() % 256); break;
    }
  }
}

// The text of a file of fewer than 1,000 rows, `text` up to the end of its
// last row: the rows closed and their one checksum after them.
std::string with_sum(const std::string& text) {
  char sum[9];
  std::snprintf(sum, sizeof sum, "%08x", lx_core::utils::crc32c(text));
  return text + "],\"sums\":[\"" + sum + "\"]}";
}

class CacheFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-cache-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  void put(const std::string& name, const std::string& text) { std::ofstream(dir + "/" + name) << text; }
  std::string get(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::string dir;
};

TEST(RowOrder, SortIsStableByNumericEndTime) {
  datasource::Rows rows{row(0, 100, "a"), row(0, 20, "b"), row(0, 100, "c"), row(0, 3, "d")};
  ASSERT_TRUE(sort_by_end_time(rows));
  EXPECT_EQ(values(rows), (std::vector<std::string>{"d", "b", "a", "c"}));  // numeric, not text order
}

TEST(RowOrder, MalformedTimesFailWithTheirTextsAndLeaveTheRowsAlone) {
  struct Case {
    datasource::Row bad;
    const char* message;
  };
  const std::vector<Case> cases = {
      {datasource::Row{{"start_time", "0"}}, "End time not present in data."},
      {datasource::Row{{"start_time", "0"}, {"end_time", "12x"}}, "Received NaN time in data"},
      {datasource::Row{{"start_time", "0"}, {"end_time", "-5"}}, "Received NaN time in data"},
      {datasource::Row{{"start_time", "0"}, {"end_time", ""}}, "Received NaN time in data"},
  };
  for (const auto& c : cases) {
    datasource::Rows rows{row(0, 9, "a"), c.bad, row(0, 1, "b")};
    const datasource::Rows before = rows;
    auto sorted = sort_by_end_time(rows);
    ASSERT_FALSE(sorted);
    EXPECT_EQ(sorted.error().to_string(), c.message);
    EXPECT_EQ(rows, before);
  }
  auto start = row_start_time(datasource::Row{{"end_time", "1"}});
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().to_string(), "Start time not present in data.");
}

TEST(CacheFileName, FileFormOfTheKeyAndItsSourceAndNoControlCharacters) {
  EXPECT_EQ(cache_file_path("", ".a.json"), "./.a.json");  // never the root directory
  EXPECT_EQ(cache_file_path("cache", ".a.json"), "cache/.a.json");
  EXPECT_EQ(cache_file_name("candles-1h-BTC/USDT-bybit", "0123456789abcdef"),
            ".candles-1h-BTC_USDT-bybit@0123456789abcdef.json");
  EXPECT_EQ(cache_file_name(std::string("candles-1h-BTC/USDT\0-bybit", 26), "0123456789abcdef"), std::nullopt);
  EXPECT_EQ(cache_file_name("glassnode|1h|a\nb", "0123456789abcdef"), std::nullopt);
  EXPECT_EQ(cache_file_name("glassnode|1h|a\x7f", "0123456789abcdef"), std::nullopt);
}

TEST(CacheSource, OneServiceOneTagAndNoCredentialInEither) {
  const auto local = cache_source("http://127.0.0.1:8080");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->address, "http://127.0.0.1:8080");
  ASSERT_EQ(local->tag.size(), 16u);
  EXPECT_EQ(local->tag.find_first_not_of("0123456789abcdef"), std::string::npos) << local->tag;

  // Written differently, the same service.
  const auto plain = cache_source("https://data.example.com/api");
  ASSERT_TRUE(plain);
  for (const char* same : {"HTTPS://Data.Example.com:443/api/", "https://reader:s3cr3t@data.example.com/api?token=t0k#f"}) {
    SCOPED_TRACE(same);
    const auto other = cache_source(same);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->address, plain->address);
    EXPECT_EQ(other->tag, plain->tag);
  }
  EXPECT_EQ(plain->address, "https://data.example.com/api");

  // Another port, path or host: another service.
  for (const char* different : {"http://127.0.0.1:8081", "http://127.0.0.1:8080/v2", "http://localhost:8080"}) {
    SCOPED_TRACE(different);
    const auto other = cache_source(different);
    ASSERT_TRUE(other);
    EXPECT_NE(other->tag, local->tag);
  }
  EXPECT_FALSE(cache_source("127.0.0.1:8080/x y"));
  EXPECT_FALSE(cache_source("file:///tmp/data"));
}

TEST(CacheSource, AnyTextIsTakenOrRefusedAndCredentialsNeverChangeTheTag) {
  std::mt19937 rng(20240101);
  const std::string alphabet = "abcXYZ019:/@?#%[]._-~ \t\x01\xc3\xa9";
  auto pick = [&](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += alphabet[rng() % alphabet.size()];
    return out;
  };
  for (int i = 0; i < 2000; ++i) {
    const std::string host = "h" + std::to_string(rng() % 50) + ".example";
    const std::string base = (rng() % 2 ? "http://" : "https://") + host + ":" + std::to_string(1 + rng() % 65535);
    const std::string text = rng() % 3 == 0 ? pick(rng() % 40) : base + "/" + pick(rng() % 12);
    const auto source = cache_source(text);
    if (!source) continue;
    ASSERT_EQ(source->tag.size(), 16u) << text;
    // The same address with a user, a password, a query and a fragment.
    const auto at = text.find("://");
    if (at == std::string::npos) continue;
    const auto dressed = cache_source(text.substr(0, at + 3) + "u" + std::to_string(i) + ":p%40ss@" +
                                      text.substr(at + 3) + "?key=" + std::to_string(i) + "#x");
    if (!dressed) continue;
    EXPECT_EQ(dressed->tag, source->tag) << text;
    EXPECT_EQ(dressed->address, source->address) << text;
  }
}

TEST_F(CacheFiles, ReadingJudgesTheFileAndStripsTheFlag) {
  EXPECT_EQ(read_cache_file(dir + "/.none.json").status, CacheRead::Status::Missing);

  put("garbage.json", "[{\"start_time\":");
  EXPECT_EQ(read_cache_file(dir + "/garbage.json").status, CacheRead::Status::Unusable);
  put("number.json", "[{\"start_time\":\"1\",\"end_time\":2}]");
  EXPECT_EQ(read_cache_file(dir + "/number.json").status, CacheRead::Status::Unusable);
  put("nostart.json", "[{\"end_time\":\"2\"}]");
  auto nostart = read_cache_file(dir + "/nostart.json");
  EXPECT_EQ(nostart.status, CacheRead::Status::Empty);  // its one row is damaged
  EXPECT_EQ(nostart.damaged, 1u);
  put("empty.json", "[]");
  EXPECT_EQ(read_cache_file(dir + "/empty.json").status, CacheRead::Status::Empty);

  // Out of order, the flag on the first and on a later row.
  put("ok.json",
      "[{\"start_time\":\"20\",\"end_time\":\"30\",\"v\":\"b\",\"is_earliest\":\"true\"},"
      "{\"start_time\":\"10\",\"end_time\":\"20\",\"v\":\"a\",\"is_earliest\":\"true\"}]");
  auto ok = read_cache_file(dir + "/ok.json");
  ASSERT_EQ(ok.status, CacheRead::Status::Ok);
  EXPECT_TRUE(ok.earliest);  // decided on the file's first row
  EXPECT_EQ(values(ok.rows), (std::vector<std::string>{"a", "b"}));
  for (const auto& r : ok.rows) EXPECT_FALSE(r.contains("is_earliest"));
}

std::string candle_json(long long start, const std::string& close = "2", bool flag = false) {
  return "{\"start_time\":\"" + std::to_string(start) + "\",\"end_time\":\"" + std::to_string(start + 60) +
         "\",\"open\":\"2\",\"high\":\"3\",\"low\":\"1\",\"close\":\"" + close + "\"" +
         (flag ? ",\"is_earliest\":\"true\"" : "") + "}";
}

TEST_F(CacheFiles, DamagedRowsAreLeftOutCountedAndTheFirstNamed) {
  struct Case {
    std::string text;
    CachedRowCheck check;
    std::vector<long long> kept;  // start times
    std::size_t damaged;
    std::string first;
    bool earliest;
    std::int64_t grid = 0;  // of the candles' topic
  };
  const std::vector<Case> cases = {
      // A candle that is not one, as a candle and as any row.
      {"[" + candle_json(0, "2", true) + "," + candle_json(60, "nan") + "," + candle_json(120, "9") + "]",
       CachedRowCheck::Candle, {0}, 2,
       "the row starting at 1970-01-01T00:00:00.060Z is not a candle: close \"nan\" is not a number", true},
      {"[" + candle_json(0) + "," + candle_json(60, "nan") + "]", CachedRowCheck::Any, {0, 60}, 0, "", false},
      // The first row damaged: the file no longer shows where the series begins.
      {"[" + candle_json(0, "0", true) + "," + candle_json(60) + "]", CachedRowCheck::Candle, {60}, 1,
       "the row starting at 1970-01-01T00:00:00.000Z is not a candle: close \"0\" is not above zero", false},
      // Times that do not read, and a series row that ends before it starts.
      {R"([{"end_time":"5"},{"start_time":"7","end_time":"x"},{"start_time":"9","end_time":"8"},)"
       R"({"start_time":"10","end_time":"20"}])",
       CachedRowCheck::Series, {10}, 3,
       "a row without a readable start_time (Start time not present in data.)", false},
      {R"([{"start_time":"7","end_time":"x"}])", CachedRowCheck::Any, {}, 1,
       "the row starting at 1970-01-01T00:00:00.007Z has no readable end_time (Received NaN time in data)", false},
      // Rows sharing a start time: none of them can be told to be the
      // series' own, so all are left out; rows sharing only an end time are
      // all the series' own, in order of their ends then starts.
      {"[" + candle_json(0, "2", true) + "," + candle_json(60) + "," + candle_json(60, "2.5") + "," + candle_json(120) +
           "]",
       CachedRowCheck::Candle, {0, 120}, 2, "2 rows start at 1970-01-01T00:00:00.060Z", true},
      {R"([{"start_time":"10","end_time":"20","is_earliest":"true"},{"start_time":"30","end_time":"40"},)"
       R"({"start_time":"10","end_time":"30"}])",
       CachedRowCheck::Series, {30}, 2, "2 rows start at 1970-01-01T00:00:00.010Z", false},
      {R"([{"start_time":"30","end_time":"40"},{"start_time":"20","end_time":"30"},{"start_time":"10","end_time":"30"}])",
       CachedRowCheck::Any, {10, 20, 30}, 0, "", false},
      // The first damaged row in the file is named, whatever its damage.
      {"[" + candle_json(0) + "," + candle_json(60) + "," + candle_json(120, "nan") + "," + candle_json(60) + "]",
       CachedRowCheck::Candle, {0}, 3, "2 rows start at 1970-01-01T00:00:00.060Z", false},
      {"[" + candle_json(0) + "," + candle_json(60, "nan") + "," + candle_json(120) + "," + candle_json(120) + "]",
       CachedRowCheck::Candle, {0}, 3,
       "the row starting at 1970-01-01T00:00:00.060Z is not a candle: close \"nan\" is not a number", false},
      // A candle moved off its topic's grid, or not lasting one interval;
      // without a grid (or as any row) its times stand.
      {"[" + candle_json(0, "2", true) + "," + candle_json(90) + "," + candle_json(120) + "]", CachedRowCheck::Candle,
       {0, 120}, 1, "the row starting at 1970-01-01T00:00:00.090Z is off its interval's grid", true, 60},
      {"[" + candle_json(0, "2", true) + R"(,{"start_time":"60","end_time":"90","open":"2","high":"3","low":"1",)"
       R"("close":"2"},)" + candle_json(120) + "]",
       CachedRowCheck::Candle, {0, 120}, 1,
       "the row starting at 1970-01-01T00:00:00.060Z ends at 1970-01-01T00:00:00.090Z, not one interval after it "
       "starts", true, 60},
      {"[" + candle_json(30, "2", true) + "," + candle_json(60) + "]", CachedRowCheck::Candle, {60}, 1,
       "the row starting at 1970-01-01T00:00:00.030Z is off its interval's grid", false, 60},
      {"[" + candle_json(0) + "," + candle_json(90) + "]", CachedRowCheck::Candle, {0, 90}, 0, "", false},
      {"[" + candle_json(0) + "," + candle_json(90) + "]", CachedRowCheck::Any, {0, 90}, 0, "", false, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    put("f.json", c.text);
    const auto read = read_cache_file(dir + "/f.json", nullptr, c.check, c.grid);
    EXPECT_EQ(read.damaged, c.damaged);
    EXPECT_EQ(read.first_damage, c.first);
    if (c.kept.empty()) {
      EXPECT_EQ(read.status, CacheRead::Status::Empty);
      continue;
    }
    ASSERT_EQ(read.status, CacheRead::Status::Ok);
    EXPECT_EQ(read.earliest, c.earliest);
    std::vector<long long> starts;
    for (const auto& r : read.rows) starts.push_back(std::stoll(r.at("start_time")));
    EXPECT_EQ(starts, c.kept);
  }
}

// A file carries a checksum of each stretch of 1,000 rows: one changed byte
// anywhere in a stretch's text (a digit of a value, a key name, a span, a
// checksum) leaves out that stretch's rows alone, named once; a file of an
// earlier form, without checksums, reads as its rows alone tell.
TEST_F(CacheFiles, AChangedByteFailsTheChecksumOfItsStretchAndAFileWithoutChecksumsStillReads) {
  const std::string path = dir + "/.s.json";
  RowList candles;
  for (int i = 0; i < 2500; ++i) {
    candles.push_back(datasource::Row{{"start_time", std::to_string(i * 60)}, {"end_time", std::to_string(i * 60 + 60)},
                                      {"open", "2"}, {"high", "3"}, {"low", "1"}, {"close", "2.5"}, {"volume", "7"}});
  }
  ASSERT_TRUE(write_rows_file(path, candles, true));
  const std::string whole = get(path);
  ASSERT_EQ(whole.rfind("{\"rows\":[", 0), 0u);
  const auto sound = read_cache_file(path, nullptr, CachedRowCheck::Candle, 60);
  ASSERT_EQ(sound.status, CacheRead::Status::Ok);
  EXPECT_EQ(sound.rows.size(), 2500u);
  EXPECT_EQ(sound.damaged, 0u);
  EXPECT_FALSE(sound.unchecked);
  EXPECT_TRUE(sound.earliest);

  // The place of the `n`-th `key` of the text.
  auto nth = [&](const std::string& key, int n) {
    std::size_t at = 0;
    for (int k = 0; k <= n; ++k) at = whole.find(key, k == 0 ? 0 : at + 1);
    return at;
  };
  struct Case {
    const char* name;
    std::size_t at;  // the byte changed
    char to;
    std::size_t damaged;
    std::string first;
    bool earliest;
  };
  const std::string second = "rows 1001 to 2000 of the file do not match their checksum";
  const std::vector<Case> cases = {
      {"a digit of a close", nth("\"close\":\"2.5\"", 1500) + 11, '6', 1000, second, true},
      {"a digit of a time", nth("\"start_time\":\"", 1200) + 14, '9', 1000, second, true},
      {"a key name", nth("\"volume\"", 1001) + 1, '7', 1000, second, true},
      {"the first row's flag", nth("\"is_earliest\"", 0) + 1, 'x', 1000,
       "rows 1 to 1000 of the file do not match their checksum", false},
      {"the last stretch", nth("\"low\":\"1\"", 2499) + 7, '0', 500,
       "rows 2001 to 2500 of the file do not match their checksum", true},
      {"a checksum", whole.rfind('"') - 1, whole[whole.rfind('"') - 1] == '0' ? '1' : '0', 500,
       "rows 2001 to 2500 of the file do not match their checksum", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = whole;
    ASSERT_LT(c.at, text.size());
    ASSERT_NE(text[c.at], c.to);
    text[c.at] = c.to;
    put(".s.json", text);
    const auto read = read_cache_file(path, nullptr, CachedRowCheck::Candle, 60);
    ASSERT_EQ(read.status, CacheRead::Status::Ok);
    EXPECT_EQ(read.damaged, c.damaged);
    EXPECT_EQ(read.first_damage, c.first);
    EXPECT_EQ(read.rows.size(), 2500 - c.damaged);
    EXPECT_EQ(read.earliest, c.earliest);
    for (const auto& r : read.rows) {
      EXPECT_EQ(r.at("close"), "2.5");
      EXPECT_EQ(r.at("volume"), "7");
    }
  }
  // Rows cut away with their text: the stretch they were in fails.
  std::string cut = whole;
  const std::size_t from = nth(",{\"close\"", 2399), to = cut.find("]", from);
  cut.erase(from, to - from);
  put(".s.json", cut);
  const auto shorter = read_cache_file(path, nullptr, CachedRowCheck::Candle, 60);
  ASSERT_EQ(shorter.status, CacheRead::Status::Ok);
  EXPECT_EQ(shorter.damaged, 400u);
  EXPECT_EQ(shorter.rows.size(), 2000u);

  // The earlier forms: an array, and an object without checksums.
  const std::string rows_text = whole.substr(8, whole.find("],\"sums\"") + 1 - 8);
  for (const std::string& text : {rows_text, "{\"rows\":" + rows_text + "}"}) {
    std::string changed = text;
    changed[changed.find("\"close\":\"2.5\"") + 11] = '6';  // a close still within its candle
    put(".s.json", changed);
    const auto old = read_cache_file(path, nullptr, CachedRowCheck::Candle, 60);
    ASSERT_EQ(old.status, CacheRead::Status::Ok);
    EXPECT_TRUE(old.unchecked);
    EXPECT_EQ(old.damaged, 0u);
    EXPECT_EQ(old.rows.size(), 2500u);
    EXPECT_EQ(old.rows.view(0).find("close"), "2.6");
  }

  // A series file: a byte of its spans fails its first stretch, and the
  // spans are no longer told.
  Coverage covered;
  covered.windows = {{0, 200'000}};
  ASSERT_TRUE(write_rows_file(path, {row(10, 20, "a"), row(20, 35, "b")}, false, 0, &covered));
  std::string series = get(path);
  ASSERT_TRUE(read_cache_file(path, nullptr, CachedRowCheck::Series).covered);
  series[series.find("200000")] = '3';
  put(".s.json", series);
  const auto spans = read_cache_file(path, nullptr, CachedRowCheck::Series);
  EXPECT_EQ(spans.status, CacheRead::Status::Empty);
  EXPECT_EQ(spans.damaged, 2u);
  EXPECT_EQ(spans.first_damage, "rows 1 to 2 of the file do not match their checksum");
  EXPECT_FALSE(spans.covered);
}

// A byte changed at random anywhere in a file of this form: what is read is
// rows exactly as written, or nothing.
TEST_F(CacheFiles, AByteChangedAtRandomNeverReadsAsAnotherRow) {
  const std::string path = dir + "/.r.json";
  RowList candles;
  std::map<std::string, datasource::Row> written;
  for (int i = 0; i < 2500; ++i) {
    datasource::Row r{{"start_time", std::to_string(i * 60)}, {"end_time", std::to_string(i * 60 + 60)},
                      {"open", "20"}, {"high", "30"}, {"low", "10"}, {"close", std::to_string(11 + i % 19)}};
    written.emplace(r.at("start_time"), r);
    candles.push_back(std::move(r));
  }
  ASSERT_TRUE(write_rows_file(path, candles, false));
  const std::string whole = get(path);
  std::mt19937 rng(148);
  for (int round = 0; round < 300; ++round) {
    std::string text = whole;
    const std::size_t at = rng() % text.size();
    text[at] = static_cast<char>(text[at] + 1 + rng() % 255);
    SCOPED_TRACE(at);
    put(".r.json", text);
    const auto read = read_cache_file(path, nullptr, CachedRowCheck::Candle, 60);
    ASSERT_NE(read.status, CacheRead::Status::Missing);
    for (const auto& r : read.rows) {
      const auto it = written.find(r.at("start_time"));
      ASSERT_NE(it, written.end());
      ASSERT_EQ(r, it->second);
    }
  }
}

// Any damage to a file: never a crash; what is read is sound rows in order.
TEST_F(CacheFiles, RandomlyDamagedFilesReadAsSoundRowsOrNotAtAll) {
  std::string whole = "[";
  for (int i = 0; i < 12; ++i) whole += (i ? "," : "") + candle_json(i * 60, std::to_string(1 + i % 3), i == 0);
  whole += "]";
  const std::vector<std::string> junk = {"", "nan", "-1", "0", "1e999", "abc", "\"", "{", "]", ",", "\\u0000", "9"};
  std::mt19937 rng(87);
  for (int round = 0; round < 1000; ++round) {
    std::string text = whole;
    damage(text, junk, rng);
    SCOPED_TRACE(text);
    put("r.json", text);
    const auto read = read_cache_file(dir + "/r.json", nullptr, CachedRowCheck::Candle);
    if (read.status == CacheRead::Status::Unusable) {
      EXPECT_FALSE(read.reason.empty());
      continue;
    }
    ASSERT_NE(read.status, CacheRead::Status::Missing);
    EXPECT_EQ(read.damaged == 0, read.first_damage.empty());
    std::uint64_t last = 0;
    for (std::size_t i = 0; i < read.rows.size(); ++i) {
      const rows::RowView v = read.rows.view(i);
      ASSERT_TRUE(row_start_time(v));
      auto end = row_end_time(v);
      ASSERT_TRUE(end);
      EXPECT_TRUE(i == 0 || *end > last);
      last = *end;
      EXPECT_FALSE(candle_fault(v)) << i;
      EXPECT_FALSE(v.find(kEarliestFlag));
    }
  }
}

// A JSON string of `s`: escaped where JSON needs it, and at random where
// it does not (a file the engine did not write, or wrote otherwise).
std::string json_text(const std::string& s, std::mt19937& rng) {
  std::string out = "\"";
  for (const char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || (c < 0x80 && rng() % 16 == 0)) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04x", c);
      out += hex;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// Rows of every text, each written as the engine writes one or with
// escapes and blanks anywhere JSON allows them, read back as they were.
TEST_F(CacheFiles, RowsOfAnyTextInAnyJsonFormReadBackAsWritten) {
  const std::vector<std::string> pieces = {"a", "7", ".", "-", " ", "\"", "\\", "\n", "\x01", "\x7f", "\xc3\xa9", "}", ",", ":"};
  const std::vector<std::string> blanks = {"", "", "", " ", "\n", "\t "};
  std::mt19937 rng(6105);
  for (int round = 0; round < 60; ++round) {
    std::string text = "[";
    std::vector<datasource::Row> written;
    const int n = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      datasource::Row r{{"start_time", std::to_string(i * 60)}, {"end_time", std::to_string(i * 60 + 60)}};
      for (int f = static_cast<int>(rng() % 3); f > 0; --f) {
        std::string name = "f", value;
        for (int k = static_cast<int>(rng() % 3); k > 0; --k) name += pieces[rng() % pieces.size()];
        for (int k = static_cast<int>(rng() % 6); k > 0; --k) value += pieces[rng() % pieces.size()];
        if (name == "start_time" || name == "end_time" || name == kEarliestFlag) continue;
        r[name] = value;
      }
      const bool plain = rng() % 2 == 0;
      const auto blank = [&] { return plain ? std::string() : blanks[rng() % blanks.size()]; };
      text += (i ? "," : "") + blank() + "{";
      bool first = true;
      for (const auto& [name, value] : r) {
        text += (first ? "" : ",") + blank() + json_text(name, rng) + blank() + ":" + blank() + json_text(value, rng) + blank();
        first = false;
      }
      text += "}";
      written.push_back(std::move(r));
    }
    text += "]";
    SCOPED_TRACE(text);
    put("any.json", text);
    const auto read = read_cache_file(dir + "/any.json");
    ASSERT_EQ(read.status, CacheRead::Status::Ok) << read.reason;
    ASSERT_EQ(read.rows.size(), written.size());
    for (std::size_t i = 0; i < written.size(); ++i) EXPECT_EQ(read.rows.view(i).to_row(), written[i]) << i;
  }
}

// Rows that name the same fields, of values of every length and text, each
// written as the engine writes one or not quite (blanks, escapes, names out
// of order, repeated, missing or added): read back as they were, and a file
// cut short anywhere reads as no rows at all.
TEST_F(CacheFiles, RowsOfTheSameNamesInAnyFormReadBackAsWrittenAndCutOnesDoNot) {
  const std::vector<std::string> pieces = {"a", "7", ".", "-", " ", "\"", "\\", "\n", "\x01", "\x7f", "\xc3\xa9",
                                           "}", ",", ":", "1234567", "abcdefgh"};
  const std::vector<std::string> names = {"a", "ab", "end_time", "start_time"};
  std::mt19937 rng(6106);
  for (int round = 0; round < 80; ++round) {
    std::string text = "[";
    std::vector<datasource::Row> written;
    const int n = 1 + static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) {
      std::vector<std::pair<std::string, std::string>> members;
      for (const auto& name : names) {
        std::string value;
        if (name == "start_time" || name == "end_time") {
          value = std::to_string(i * 60 + (name == "end_time" ? 60 : 0));
        } else {
          // Plain texts most of the time, of each length up to past two words.
          const bool plain = rng() % 4 != 0;
          for (int k = static_cast<int>(rng() % 20); k > 0; --k) {
            value += plain ? std::string(1, "0123456789.xyz"[rng() % 14]) : pieces[rng() % pieces.size()];
          }
        }
        members.emplace_back(name, value);
      }
      switch (rng() % 8) {
        case 0: std::swap(members[0], members[1]); break;       // names out of order
        case 1: members.emplace_back("a", "again"); break;       // a name repeated: the last wins
        case 2: members.erase(members.begin() + 1); break;       // one missing
        case 3: members.emplace_back("b", "more"); break;        // one more
        default: break;
      }
      datasource::Row r;
      for (const auto& [name, value] : members) r[name] = value;
      const bool plain = rng() % 3 != 0;
      text += i ? "," : "";
      text += plain || rng() % 2 ? "{" : " {";
      for (std::size_t m = 0; m < members.size(); ++m) {
        const std::string blank = plain || rng() % 2 ? "" : " ";
        text += (m ? "," : "") + blank + json_text(members[m].first, rng) + ":" + blank + json_text(members[m].second, rng);
      }
      text += "}";
      written.push_back(std::move(r));
    }
    text += "]";
    SCOPED_TRACE(text);
    put("same.json", text);
    const auto read = read_cache_file(dir + "/same.json");
    ASSERT_EQ(read.status, CacheRead::Status::Ok) << read.reason;
    ASSERT_EQ(read.rows.size(), written.size());
    for (std::size_t i = 0; i < written.size(); ++i) EXPECT_EQ(read.rows.view(i).to_row(), written[i]) << i;
    const std::size_t cut = 1 + rng() % (text.size() - 1);
    put("same.json", text.substr(0, cut));
    EXPECT_EQ(read_cache_file(dir + "/same.json").status, CacheRead::Status::Unusable) << cut;
  }
}

TEST_F(CacheFiles, WritingReplacesTheFileWholeAndFlagsOnlyTheFirstRow) {
  const std::string path = dir + "/.t.json";
  put(".t.json", "old content that is longer than the new one ..............................");
  ASSERT_TRUE(write_rows_file(path, {row(1, 2, "a"), row(2, 3, "b")}, true));
  EXPECT_EQ(get(path), with_sum("{\"rows\":[{\"end_time\":\"2\",\"is_earliest\":\"true\",\"start_time\":\"1\",\"v\":\"a\"},"
                                "{\"end_time\":\"3\",\"start_time\":\"2\",\"v\":\"b\"}"));
  auto back = read_cache_file(path);
  ASSERT_EQ(back.status, CacheRead::Status::Ok);
  EXPECT_TRUE(back.earliest);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(CacheFiles, AFailedWriteIsLoggedAndLeavesNoFileElsewhere) {
  const auto cwd = fs::current_path();
  fs::current_path(dir);
  LogCapture logs;
  // A folder that vanished: nothing lands in the working directory, where no
  // later run would look for it.
  const datasource::Row candle{{"start_time", "0"}, {"end_time", "3600000"}, {"open", "1"}, {"high", "1"}, {"low", "1"},
                   {"close", "1"}};
  write_cache_file(dir + "/absent", "candles-1h-BTC/USDT-bybit", ".candles-1h-BTC_USDT-bybit.json", {candle}, false);
  EXPECT_FALSE(fs::exists(dir + "/.candles-1h-BTC_USDT-bybit.json"));

  fs::current_path(cwd);

  const auto records = logs.records();
  auto has = [&](lx_core::log::Level level, const std::string& text) {
    for (const auto& r : records) {
      if (r.level == level && r.message.find(text) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(has(lx_core::log::Level::Error, "Failed to write cache file " + dir +
                                                  "/absent/.candles-1h-BTC_USDT-bybit.json of candles-1h-BTC/USDT-bybit: "
                                                  "its make failed: No such file or directory"));
  EXPECT_FALSE(has(lx_core::log::Level::Info, "Wrote the cache file"));
}

using Spans = std::vector<std::pair<std::int64_t, std::int64_t>>;

TEST_F(CacheFiles, TheObjectFormCarriesItsSpansAndTheFlagItsTime) {
  const std::string path = dir + "/.b.json";
  Coverage covered;
  covered.windows = {{100, 200}};
  covered.closed = {{kSeriesFirstRow, 50}, {60, 90}};
  ASSERT_TRUE(write_rows_file(path, {row(10, 20, "a"), row(20, 35, "b")}, true, 7, &covered));
  EXPECT_EQ(get(path), with_sum("{\"closed\":[[null,50],[60,90]],\"windows\":[[100,200]],\"rows\":["
                                "{\"end_time\":\"20\",\"is_earliest\":\"7\",\"start_time\":\"10\",\"v\":\"a\"},"
                                "{\"end_time\":\"35\",\"start_time\":\"20\",\"v\":\"b\"}"));
  auto back = read_cache_file(path);
  ASSERT_EQ(back.status, CacheRead::Status::Ok);
  EXPECT_TRUE(back.earliest);
  EXPECT_EQ(back.empty_from, 7);
  ASSERT_TRUE(back.covered);
  EXPECT_EQ(*back.covered, covered);
  EXPECT_EQ(values(back.rows), (std::vector<std::string>{"a", "b"}));
  // The questions answered, when there are any, in a member of their own.
  covered.asked.windows = {{100, 300}};
  covered.asked.latest = {{kSeriesFirstRow, 90}};
  ASSERT_TRUE(write_rows_file(path, {row(10, 20, "a")}, false, 0, &covered));
  EXPECT_EQ(get(path), with_sum("{\"closed\":[[null,50],[60,90]],\"windows\":[[100,200]],"
                                "\"asked\":{\"windows\":[[100,300]],\"latest\":[[null,90]]},\"rows\":["
                                "{\"end_time\":\"20\",\"start_time\":\"10\",\"v\":\"a\"}"));
  back = read_cache_file(path);
  ASSERT_EQ(back.status, CacheRead::Status::Ok);
  ASSERT_TRUE(back.covered);
  EXPECT_EQ(*back.covered, covered);
  // An array has no spans; a flag of any other text reaches the series' first row.
  put("a.json", R"([{"start_time":"1","end_time":"2","is_earliest":"yes"}])");
  auto plain = read_cache_file(dir + "/a.json");
  ASSERT_EQ(plain.status, CacheRead::Status::Ok);
  EXPECT_FALSE(plain.covered);
  EXPECT_EQ(plain.empty_from, kSeriesFirstRow);

  struct Case {
    const char* text;
    CacheRead::Status status;
  };
  const std::vector<Case> cases = {
      {R"({"rows":[{"start_time":"1","end_time":"2"}],"note":{"any":[1,"x"]}})", CacheRead::Status::Ok},
      {R"({"rows":[]})", CacheRead::Status::Empty},
      {R"({"windows":[[1,2]]})", CacheRead::Status::Unusable},                      // no rows
      {R"({"rows":[],"rows":[]})", CacheRead::Status::Unusable},                    // rows twice
      {R"({"rows":[],"windows":[[null,2]]})", CacheRead::Status::Unusable},          // a window from nowhere
      {R"({"rows":[],"closed":[[3,2]]})", CacheRead::Status::Unusable},              // ends before it starts
      {R"({"rows":[],"windows":[[1,"2"]]})", CacheRead::Status::Unusable},           // a text
      {R"({"rows":[],"windows":[[1,99999999999999999999]]})", CacheRead::Status::Unusable},
      {R"({"rows":[],"windows":[[1,2,3]]})", CacheRead::Status::Unusable},
      {R"({"rows":[],"asked":{"windows":[[1,2]],"later":{"x":[]}}})", CacheRead::Status::Empty},
      {R"({"rows":[],"asked":{"windows":[[null,2]]}})", CacheRead::Status::Unusable},
      {R"({"rows":[],"asked":[[1,2]]})", CacheRead::Status::Unusable},
      {R"({"rows":[]} [])", CacheRead::Status::Unusable},
      {R"({"rows":[])", CacheRead::Status::Unusable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    put("c.json", c.text);
    const auto read = read_cache_file(dir + "/c.json");
    EXPECT_EQ(read.status, c.status);
    EXPECT_EQ(read.status == CacheRead::Status::Unusable, !read.reason.empty());
  }
  // A damaged row leaves the spans untold: they no longer describe the file.
  put("d.json", R"({"windows":[[0,100]],"rows":[{"start_time":"1","end_time":"2"},{"start_time":"5"}]})");
  const auto damaged = read_cache_file(dir + "/d.json");
  ASSERT_EQ(damaged.status, CacheRead::Status::Ok);
  EXPECT_EQ(damaged.damaged, 1u);
  EXPECT_FALSE(damaged.covered);
}

TEST(CacheCoverage, SpansJoinOnlyWhereNoRowCanFallBetweenThem) {
  struct Case {
    const char* name;
    Spans windows, closed;
    Spans tidy_windows, tidy_closed;
  };
  constexpr std::int64_t kFirst = kSeriesFirstRow;
  const std::vector<Case> cases = {
      // Overlapping windows stay two: a row may start before the second and end after the first.
      {"windows overlap", {{0, 10}, {5, 20}}, {}, {{0, 10}, {5, 20}}, {}},
      {"window inside another", {{0, 10}, {2, 8}, {0, 10}}, {}, {{0, 10}}, {}},
      // Closed spans that meet or touch are one.
      {"closed touch", {}, {{0, 10}, {11, 20}, {30, 40}}, {}, {{0, 20}, {30, 40}}},
      {"closed from the first row", {}, {{5, 10}, {kFirst, 6}}, {}, {{kFirst, 10}}},
      // A window continued by a closed span that starts by its end; one inside a closed span goes.
      {"window continued", {{0, 10}}, {{8, 30}}, {{0, 30}}, {{8, 30}}},
      {"window and a later closed span", {{0, 10}}, {{12, 30}}, {{0, 10}}, {{12, 30}}},
      {"window inside a closed span", {{5, 10}}, {{0, 30}}, {}, {{0, 30}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Coverage cov{c.windows, c.closed};
    cov.tidy();
    EXPECT_EQ(cov.windows, c.tidy_windows);
    EXPECT_EQ(cov.closed, c.tidy_closed);
  }
  // Questions asked: each once, none the spans hold; of those for the latest
  // rows by one time, the one whose answer held the most.
  Coverage asked{{{0, 10}}, {}, {{{0, 20}, {2, 8}, {0, 20}}, {{40, 90}, {kFirst, 90}, {5, 60}}}};
  asked.tidy();
  EXPECT_EQ(asked.asked.windows, (Spans{{0, 20}}));
  EXPECT_EQ(asked.asked.latest, (Spans{{5, 60}, {kFirst, 90}}));

  const Coverage cov{{{0, 10}, {5, 20}}, {{30, 50}}};
  EXPECT_TRUE(cov.holds_window(0, 10));
  EXPECT_TRUE(cov.holds_window(6, 20));
  EXPECT_FALSE(cov.holds_window(0, 20));  // the two windows together do not
  EXPECT_TRUE(cov.holds_window(35, 50));
  EXPECT_FALSE(cov.holds_window(25, 50));
}

// Any damage to a file of the object form: never a crash; it reads as sound
// rows in order with spans that end after they start, or not at all.
TEST_F(CacheFiles, RandomlyDamagedObjectFilesReadAsSoundRowsAndSpansOrNotAtAll) {
  std::string rows = "[";
  for (int i = 0; i < 8; ++i) {
    rows += std::string(i ? "," : "") + R"({"start_time":")" + std::to_string(i * 70) + R"(","end_time":")" +
            std::to_string(i * 70 + 60) + R"(","v":"x"})";
  }
  const std::string whole = R"({"closed":[[null,50],[60,90]],"windows":[[100,200],[150,400]],)"
                            R"("asked":{"windows":[[0,500]],"latest":[[null,600]]},"rows":)" + rows + "]}";
  const std::vector<std::string> junk = {"", "null", "-1", "0", "1e999", "[", "]", "{", "}", ",", "\"", ":",
                                         "99999999999999999999", "\"rows\":[]", "[[1,2]]", "true"};
  std::mt19937 rng(1931);
  std::size_t ok = 0;
  for (int round = 0; round < 2000; ++round) {
    std::string text = whole;
    damage(text, junk, rng);
    SCOPED_TRACE(text);
    put("o.json", text);
    const auto read = read_cache_file(dir + "/o.json", nullptr, CachedRowCheck::Series);
    ASSERT_NE(read.status, CacheRead::Status::Missing);
    if (read.status == CacheRead::Status::Unusable) {
      EXPECT_FALSE(read.reason.empty());
      continue;
    }
    if (read.status != CacheRead::Status::Ok) continue;
    ++ok;
    std::uint64_t last = 0;
    for (std::size_t i = 0; i < read.rows.size(); ++i) {
      auto end = row_end_time(read.rows.view(i));
      ASSERT_TRUE(end);
      EXPECT_TRUE(i == 0 || *end > last);
      last = *end;
    }
    if (!read.covered) continue;
    EXPECT_EQ(read.damaged, 0u);
    const auto& c = *read.covered;
    for (const auto& spans : {c.windows, c.closed, c.asked.windows, c.asked.latest}) {
      for (const auto& [a, b] : spans) EXPECT_LE(a, b);
    }
    for (const auto& spans : {c.windows, c.asked.windows}) {
      for (const auto& [a, b] : spans) EXPECT_NE(a, kSeriesFirstRow);
    }
  }
  EXPECT_GT(ok, 0u);
}

TEST_F(CacheFiles, TemporaryFilesNoWriterHoldsAreRemovedAndHeldOnesKept) {
  const std::string tag = "@0123456789abcdef";
  put(".a" + tag + ".json.tmp-4194301-3", "[{");  // its writer died: no one holds it
  put(".a" + tag + ".2.json.tmp-4194301-4", "[{");  // of a part, alike
  put(".b" + tag + ".json.tmp-1-0", "[{");        // held below, as a live writer holds its file
  // Not a cache file's: no tag, a tag too short, a name of another kind.
  const std::vector<std::string> others = {".c.json.tmp-1-2",           ".c@0123.json.tmp-1-2",
                                           "a" + tag + ".json.tmp-1-2",   ".a" + tag + ".json.tmp-1",
                                           ".a" + tag + ".json.tmp-x-1", ".a" + tag + ".json",
                                           ".a" + tag + ".txt.tmp-1-2",  ".a" + tag + ".x2.json.tmp-1-2"};
  for (const auto& other : others) put(other, "kept");
  fs::create_directory(dir + "/.d" + tag + ".json.tmp-5-5");  // not a file
  ASSERT_EQ(::mkfifo((dir + "/.e" + tag + ".json.tmp-5-6").c_str(), 0600), 0);  // never waited on
  const int held = ::open((dir + "/.b" + tag + ".json.tmp-1-0").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  EXPECT_EQ(remove_left_temporaries(dir), 2u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = others;
  expected.push_back(".b" + tag + ".json.tmp-1-0");
  expected.push_back(".d" + tag + ".json.tmp-5-5");
  expected.push_back(".e" + tag + ".json.tmp-5-6");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  ::close(held);  // its writer dies
  EXPECT_EQ(remove_left_temporaries(dir), 1u);
  EXPECT_FALSE(fs::exists(dir + "/.b" + tag + ".json.tmp-1-0"));
  EXPECT_EQ(remove_left_temporaries(dir + "/absent"), 0u);
}

// Cleaners that run all the time never take a file from a writer: each
// write lands whole, and nothing is left behind.
TEST_F(CacheFiles, WritersAndCleanersAtOnceNeverLoseAWrite) {
  RowList rows;
  for (int i = 0; i < 2000; ++i) rows.push_back(row(i * 10, i * 10 + 10, std::string(40, 'v')));
  std::atomic<bool> done{false};
  std::vector<std::thread> cleaners;
  for (int c = 0; c < 2; ++c) {
    cleaners.emplace_back([&] {
      while (!done) remove_left_temporaries(dir);
    });
  }
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 60; ++i) {
        if (!write_rows_file(dir + "/.w" + std::to_string(w) + "@0123456789abcdef.json", rows, i % 2 == 0)) ++failed;
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  for (auto& t : cleaners) t.join();
  EXPECT_EQ(failed, 0);
  for (int w = 0; w < 3; ++w) {
    const auto read = read_cache_file(dir + "/.w" + std::to_string(w) + "@0123456789abcdef.json");
    ASSERT_EQ(read.status, CacheRead::Status::Ok);
    EXPECT_EQ(read.rows.size(), rows.size());
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3);
}

// A one-minute candle starting at minute `m`, its close `close`.
datasource::Row minute_candle(long long m, const std::string& close) {
  return datasource::Row{{"start_time", std::to_string(m * 60'000)}, {"end_time", std::to_string((m + 1) * 60'000)},
             {"open", "1"}, {"high", "10"}, {"low", "1"}, {"close", close}};
}

RowList minute_candles(long long from, long long to, const std::string& close) {
  RowList out;
  for (long long m = from; m < to; ++m) out.push_back(minute_candle(m, close));
  return out;
}

// The (start minute, close) of each row of a candle file.
std::vector<std::pair<long long, std::string>> minutes_of(const RowList& rows) {
  std::vector<std::pair<long long, std::string>> out;
  for (const auto& r : rows) out.emplace_back(std::stoll(r.at("start_time")) / 60'000, r.at("close"));
  return out;
}

constexpr const char* kMinuteTopic = "candles-1m-BTC/USDT-bybit";
const std::string kMinuteFile = ".candles-1m-BTC_USDT-bybit@0123456789abcdef.json";

// The names in the folder other than the minute file and its parts.
std::vector<std::string> leftovers(const std::string& dir) {
  const std::string stem = kMinuteFile.substr(0, kMinuteFile.size() - 5);
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    const bool part = name.size() > stem.size() + 6 && name.rfind(stem + ".", 0) == 0 && name.ends_with(".json") &&
                      std::all_of(name.begin() + static_cast<std::ptrdiff_t>(stem.size() + 1), name.end() - 5,
                                  [](char c) { return c >= '0' && c <= '9'; });
    if (name != kMinuteFile && !part) out.push_back(name);
  }
  return out;
}

std::string minute_part(const std::string& dir, int n) {
  return dir + "/" + kMinuteFile.substr(0, kMinuteFile.size() - 5) + "." + std::to_string(n) + ".json";
}

// Each run writes what it fetched as if the folder were as it read it, the
// others' files written since: every run's rows stay, one per start time.
TEST_F(CacheFiles, WritersOfOneCandleFileKeepEachOthersRowsOnePerStart) {
  const std::string path = dir + "/" + kMinuteFile;
  // Three runs read an empty folder, then write in turn: disjoint days of rows.
  write_cache_file(dir, kMinuteTopic, kMinuteFile, minute_candles(100, 110, "1"), true, 50);
  write_cache_file(dir, kMinuteTopic, kMinuteFile, minute_candles(200, 210, "2"), false);
  write_cache_file(dir, kMinuteTopic, kMinuteFile, minute_candles(300, 310, "3"), false);
  auto read = read_cache_file(path, nullptr, CachedRowCheck::Candle, 60'000);
  ASSERT_EQ(read.status, CacheRead::Status::Ok);
  EXPECT_EQ(read.damaged, 0u);
  std::vector<std::pair<long long, std::string>> expected;
  for (const auto& [from, close] : {std::pair{100, "1"}, std::pair{200, "2"}, std::pair{300, "3"}}) {
    for (long long m = from; m < from + 10; ++m) expected.emplace_back(m, close);
  }
  EXPECT_EQ(minutes_of(read.rows), expected);
  // The first run's flag tells of the first row still.
  EXPECT_TRUE(read.earliest);
  EXPECT_EQ(read.empty_from, 50);

  // A run over both ends of the second day: its candles replace theirs, once each.
  write_cache_file(dir, kMinuteTopic, kMinuteFile, minute_candles(195, 215, "4"), false);
  read = read_cache_file(path, nullptr, CachedRowCheck::Candle, 60'000);
  ASSERT_EQ(read.rows.size(), 40u);
  expected.clear();
  for (long long m = 100; m < 110; ++m) expected.emplace_back(m, "1");
  for (long long m = 195; m < 215; ++m) expected.emplace_back(m, "4");
  for (long long m = 300; m < 310; ++m) expected.emplace_back(m, "3");
  EXPECT_EQ(minutes_of(read.rows), expected);

  // A run with rows before the first: its own flag, or none.
  write_cache_file(dir, kMinuteTopic, kMinuteFile, minute_candles(90, 95, "5"), false);
  read = read_cache_file(path, nullptr, CachedRowCheck::Candle, 60'000);
  EXPECT_EQ(read.rows.size(), 45u);
  EXPECT_FALSE(read.earliest);
  write_cache_file(dir, kMinuteTopic, kMinuteFile, minute_candles(80, 81, "6"), true);
  read = read_cache_file(path, nullptr, CachedRowCheck::Candle, 60'000);
  EXPECT_TRUE(read.earliest);
  EXPECT_EQ(read.empty_from, kSeriesFirstRow);
}

TEST(CacheMerge, RowsOnePerStartTheOneThatEndsFirstSpansOfBothAndTheFlagOfTheFirstRow) {
  CacheContent ours{{row(0, 10, "ours"), row(10, 30, "ours"), row(50, 60, "ours")}, true, -5, Coverage{{{0, 60}}, {}}};
  CacheContent disk{{row(0, 5, "disk"), row(10, 40, "disk"), row(50, 60, "disk"), row(100, 110, "disk")}, true, -9,
                    Coverage{{{100, 110}}, {{kSeriesFirstRow, -1}}}};
  const auto merged = merge_cache_content(ours, disk);
  std::vector<std::string> got;
  for (const auto& r : merged.rows) got.push_back(r.at("start_time") + "-" + r.at("end_time") + " " + r.at("v"));
  EXPECT_EQ(got, (std::vector<std::string>{"0-5 disk", "10-30 ours", "50-60 ours", "100-110 disk"}));
  // Both begin at 0: the wider of their flags.
  EXPECT_TRUE(merged.earliest);
  EXPECT_EQ(merged.empty_from, -9);
  ASSERT_TRUE(merged.covered);
  EXPECT_EQ(merged.covered->windows, (Spans{{0, 60}, {100, 110}}));
  EXPECT_EQ(merged.covered->closed, (Spans{{kSeriesFirstRow, -1}}));

  struct Case {
    const char* name;
    CacheContent ours, disk;
    bool earliest;
    std::int64_t empty_from;
  };
  const std::vector<Case> cases = {
      {"the file begins earlier, without a flag", {{row(10, 20)}, true}, {{row(0, 10)}, false}, false, kSeriesFirstRow},
      {"the file begins earlier, flagged", {{row(10, 20)}, true, 5}, {{row(0, 10)}, true, -3}, true, -3},
      {"this run begins earlier", {{row(0, 10)}, true, -2}, {{row(10, 20)}, true, 5}, true, -2},
      // A row that starts before the first by end time: no side tells of it.
      {"a longer row starts before", {{row(10, 20)}, true}, {{row(0, 40)}, false}, false, kSeriesFirstRow},
      {"nothing on the disk", {{row(10, 20)}, true, 3}, {}, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = merge_cache_content(c.ours, c.disk);
    EXPECT_EQ(m.earliest, c.earliest);
    if (c.earliest) {
      EXPECT_EQ(m.empty_from, c.empty_from);
    }
    EXPECT_FALSE(m.covered);  // the form of this run's file: an array
  }
}

// A data series' file: the spans each run was answered are the file's, its
// rows those of both; a file of an earlier version (an array) still merges.
TEST_F(CacheFiles, WritersOfOneSeriesFileUniteTheirSpansAndRows) {
  const std::string name = ".glassnode|1h|p@0123456789abcdef.json";
  const std::string path = dir + "/" + name;
  put(name, R"([{"start_time":"0","end_time":"10","v":"old"},{"start_time":"5"}])");  // a damaged row too
  const Coverage first{{{100, 200}}, {}};
  write_cache_file(dir, "glassnode|1h|p", name, {row(100, 110, "a"), row(150, 160, "a")}, false, kSeriesFirstRow,
                   &first);
  const Coverage second{{{300, 400}}, {{kSeriesFirstRow, 50}}};
  write_cache_file(dir, "glassnode|1h|p", name, {row(100, 105, "b"), row(300, 310, "b")}, false, kSeriesFirstRow,
                   &second);
  const auto read = read_cache_file(path, nullptr, CachedRowCheck::Series);
  ASSERT_EQ(read.status, CacheRead::Status::Ok);
  EXPECT_EQ(read.damaged, 0u);
  std::vector<std::string> got;
  for (const auto& r : read.rows) got.push_back(r.at("start_time") + " " + r.at("v"));
  EXPECT_EQ(got, (std::vector<std::string>{"0 old", "100 b", "150 a", "300 b"}));
  ASSERT_TRUE(read.covered);
  EXPECT_EQ(read.covered->windows, (Spans{{100, 200}, {300, 400}}));
  EXPECT_EQ(read.covered->closed, (Spans{{kSeriesFirstRow, 50}}));
}

// Rows already held leave the file as it is; a lock held too long leaves it
// too, told once, and the next writer after it adds its rows.
TEST_F(CacheFiles, AFileIsRewrittenOnlyWithNewRowsAndALockHeldTooLongIsToldNotAwaited) {
  const std::string path = dir + "/" + kMinuteFile;
  write_cache_file(dir, kMinuteTopic, kMinuteFile, minute_candles(0, 20, "1"), false);
  const int inode = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(inode, 0);
  struct stat before {};
  ASSERT_EQ(::fstat(inode, &before), 0);
  write_cache_file(dir, kMinuteTopic, kMinuteFile, minute_candles(5, 15, "1"), false);  // held already
  struct stat named {};
  ASSERT_EQ(::stat(path.c_str(), &named), 0);
  EXPECT_EQ(named.st_ino, before.st_ino);

  // Another writer holds the file.
  ASSERT_EQ(::flock(inode, LOCK_EX), 0);
  LogCapture logs;
  const auto started = std::chrono::steady_clock::now();
  write_cache_file(dir, kMinuteTopic, kMinuteFile, minute_candles(40, 50, "2"), false, kSeriesFirstRow, nullptr,
                   std::chrono::milliseconds(200));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
  ASSERT_EQ(::stat(path.c_str(), &named), 0);
  EXPECT_EQ(named.st_ino, before.st_ino);
  bool told = false;
  for (const auto& r : logs.records()) {
    told = told || (r.level == lx_core::log::Level::Warn &&
                    r.message == "The cache file " + path + " of " + kMinuteTopic +
                                     " was held by another writer for longer than 0.2 s; it is left as it was, "
                                     "without the rows this run fetched");
  }
  EXPECT_TRUE(told);
  ::close(inode);
  write_cache_file(dir, kMinuteTopic, kMinuteFile, minute_candles(40, 50, "2"), false);
  EXPECT_EQ(read_cache_file(path, nullptr, CachedRowCheck::Candle, 60'000).rows.size(), 30u);
  // Nothing but the file (and the part of its later rows) is left in the folder.
  EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
}

// A run whose rows go on after what the file holds adds only those, as the
// file's next part: the bytes of the file and its parts stay as they were.
// Rows before or among those held, or another flag, write the file whole
// again, without parts.
TEST_F(CacheFiles, LaterRowsAreAddedAsAPartAndTheFileIsNeverRewrittenForThem) {
  const std::string path = dir + "/" + kMinuteFile;
  write_cache_file(dir, kMinuteTopic, kMinuteFile, minute_candles(0, 1500, "1"), true);
  const std::string file = get(path);
  // Each run writes what it read with what it fetched, as the set-up does.
  write_cache_file(dir, kMinuteTopic, kMinuteFile, minute_candles(0, 1600, "1"), true);
  EXPECT_EQ(get(path), file);
  const std::string first = get(minute_part(dir, 1));
  RowList later = minute_candles(1500, 1600, "1");
  ASSERT_TRUE(write_rows_file(dir + "/expected.json", later, false));
  EXPECT_EQ(first, get(dir + "/expected.json"));  // the new rows alone
  fs::remove(dir + "/expected.json");
  // Another process's rows, after those: a part of their own.
  write_cache_file(dir, kMinuteTopic, kMinuteFile, minute_candles(1700, 1710, "2"), false);
  EXPECT_EQ(get(path), file);
  EXPECT_EQ(get(minute_part(dir, 1)), first);
  auto read = read_cache_file(path, nullptr, CachedRowCheck::Candle, 60'000);
  ASSERT_EQ(read.status, CacheRead::Status::Ok);
  EXPECT_EQ(read.parts, 2u);
  EXPECT_TRUE(read.as_written);
  EXPECT_TRUE(read.earliest);
  std::vector<std::pair<long long, std::string>> expected = minutes_of(minute_candles(0, 1600, "1"));
  for (const auto& m : minutes_of(minute_candles(1700, 1710, "2"))) expected.push_back(m);
  EXPECT_EQ(minutes_of(read.rows), expected);
  // Nothing new: nothing written.
  write_cache_file(dir, kMinuteTopic, kMinuteFile, minute_candles(1700, 1710, "2"), false);
  EXPECT_FALSE(fs::exists(minute_part(dir, 3)));

  // Rows between those held: the file whole, its parts gone.
  write_cache_file(dir, kMinuteTopic, kMinuteFile, minute_candles(1650, 1660, "3"), false);
  EXPECT_TRUE(leftovers(dir).empty());
  EXPECT_FALSE(fs::exists(minute_part(dir, 1)));
  read = read_cache_file(path, nullptr, CachedRowCheck::Candle, 60'000);
  ASSERT_EQ(read.status, CacheRead::Status::Ok);
  EXPECT_EQ(read.parts, 0u);
  EXPECT_EQ(read.rows.size(), 1620u);
  EXPECT_TRUE(read.earliest);
  // A changed row among those held: written whole too.
  write_cache_file(dir, kMinuteTopic, kMinuteFile, minute_candles(1710, 1720, "4"), false);
  ASSERT_TRUE(fs::exists(minute_part(dir, 1)));
  write_cache_file(dir, kMinuteTopic, kMinuteFile, minute_candles(1715, 1716, "5"), false);
  EXPECT_FALSE(fs::exists(minute_part(dir, 1)));
  read = read_cache_file(path, nullptr, CachedRowCheck::Candle, 60'000);
  EXPECT_EQ(read.rows.size(), 1630u);
  EXPECT_EQ(minutes_of(read.rows)[1625], (std::pair<long long, std::string>{1715, "5"}));
}

// A reading of some rows passes over, unread, the file and the parts whose
// rows all end before them, and the rows of a part before them: a byte
// changed there is no damage of its, one changed among the rows it reads
// is (the rows of that stretch it reads). A file its first part does not
// follow is read whole.
TEST_F(CacheFiles, AReadingOfLaterRowsPassesOverTheRowsBeforeThemUnread) {
  const std::string path = dir + "/" + kMinuteFile;
  const auto minute = [](long long m) { return static_cast<std::int64_t>(m) * 60'000; };
  const auto make = [&] {
    fs::remove_all(dir);
    fs::create_directories(dir);
    write_cache_file(dir, kMinuteTopic, kMinuteFile, minute_candles(0, 1500, "1"), true);
    // A part of three stretches (from minutes 1500, 2500 and 3500), and one after.
    write_cache_file(dir, kMinuteTopic, kMinuteFile, minute_candles(1500, 4000, "1"), false);
    write_cache_file(dir, kMinuteTopic, kMinuteFile, minute_candles(4000, 4100, "1"), false);
    ASSERT_TRUE(fs::exists(minute_part(dir, 2)));
  };
  // The close of the row of minute `m` changed in `file`.
  const auto change = [&](const std::string& file, long long m) {
    std::string text = get(file);
    const auto at = text.find(R"({"close":"1","end_time":")" + std::to_string(minute(m + 1)) + "\"");
    ASSERT_NE(at, std::string::npos);
    text[at + 10] = '7';
    std::ofstream(file, std::ios::trunc) << text;
  };
  struct Case {
    const char* name;
    int file;  // 0: the file, else its part
    long long changed;
    long long from;  // the rows that end from this minute on are read
    std::size_t damaged;
    std::size_t rows;
  };
  const std::vector<Case> cases = {
      {"in the file, before the rows read", 0, 10, 2600, 0, 1501},
      {"in a stretch of the part before them", 1, 1600, 2600, 0, 1501},
      {"in a stretch of the part they begin in", 1, 3000, 2600, 901, 600},
      {"in the file, among the rows read", 0, 1450, 1400, 500, 2600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    change(c.file == 0 ? path : minute_part(dir, c.file), c.changed);
    auto read = read_cache_file(path, nullptr, CachedRowCheck::Candle, 60'000, EndRange{minute(c.from), minute(4100)});
    ASSERT_EQ(read.status, CacheRead::Status::Ok);
    EXPECT_EQ(read.damaged, c.damaged);
    EXPECT_EQ(read.parts, 2u);
    EXPECT_TRUE(read.part_fault.empty()) << read.part_fault;
    EXPECT_FALSE(read.earliest);
    ASSERT_EQ(read.rows.size(), c.rows);
    EXPECT_EQ(minutes_of(read.rows).back().first, 4099);
  }
  // Rows past all the file holds: none, from any of it.
  make();
  EXPECT_EQ(read_cache_file(path, nullptr, CachedRowCheck::Candle, 60'000, EndRange{minute(5000), minute(6000)}).status,
            CacheRead::Status::Empty);
  // A first part of rows before the file's last: the file is read whole.
  change(path, 10);
  ASSERT_TRUE(write_rows_file(minute_part(dir, 1), minute_candles(100, 200, "2"), false));
  auto stale = read_cache_file(path, nullptr, CachedRowCheck::Candle, 60'000, EndRange{minute(2600), minute(4100)});
  EXPECT_GT(stale.damaged, 0u);
  EXPECT_NE(stale.part_fault.find("its rows do not all come after those before it"), std::string::npos)
      << stale.part_fault;
}

// A run that read a sound file to its last part writes the rows after it
// without reading the file again: a file it cannot tell from the one it
// read (its bytes changed behind it, say) gets a part of those rows alone.
// Once another writer added a part or wrote the file since, what it holds
// is read and merged: no writer's rows are lost.
TEST_F(CacheFiles, ARunAddsItsLaterRowsUnreadUnlessAnotherWriterCameBetween) {
  const std::string path = dir + "/" + kMinuteFile;
  write_cache_file(dir, kMinuteTopic, kMinuteFile, minute_candles(0, 10, "1"), false);
  // A run's reading into its store, then its fetched rows after it.
  const auto run = [&](long long to, const std::string& close) {
    auto store = std::make_shared<rows::RowStore>();
    auto read = read_cache_file(path, store, CachedRowCheck::Candle, 60'000);
    EXPECT_TRUE(read.seen);
    const auto vouched = static_cast<std::uint32_t>(store->size());
    RowList rows = read.rows;
    const long long from = read.rows.empty() ? 0 : std::stoll(read.rows.to_rows().back().at("start_time")) / 60'000 + 1;
    for (long long m = from; m < to; ++m) rows.push_back(minute_candle(m, close));
    return std::tuple{rows, vouched, *read.seen};
  };
  {
    auto [rows, vouched, seen] = run(20, "2");
    // The file's bytes changed behind the run, its name and size kept: the
    // run cannot tell, and adds its rows alone.
    std::string text = get(path);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    text[text.find("\"close\":\"1\"") + 9] = '9';
    {
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      f.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    write_cache_file(dir, kMinuteTopic, kMinuteFile, rows, false, kSeriesFirstRow, nullptr, kCacheLockWait, vouched,
                     &seen);
    EXPECT_EQ(get(path), text);  // not read, not written
    ASSERT_TRUE(fs::exists(minute_part(dir, 1)));
    const auto read = read_cache_file(path, nullptr, CachedRowCheck::Candle, 60'000);
    EXPECT_EQ(read.damaged, 10u);  // the changed stretch, found by the next reading
    EXPECT_EQ(minutes_of(read.rows), minutes_of(minute_candles(10, 20, "2")));
  }
  write_cache_file(dir, kMinuteTopic, kMinuteFile, minute_candles(0, 20, "1"), false);  // written whole
  ASSERT_FALSE(fs::exists(minute_part(dir, 1)));
  for (const bool whole : {false, true}) {
    SCOPED_TRACE(whole);
    for (int n = 0; n < 3; ++n) fs::remove(n == 0 ? path : minute_part(dir, n));
    write_cache_file(dir, kMinuteTopic, kMinuteFile, minute_candles(0, 20, "1"), false);
    auto [rows, vouched, seen] = run(40, "3");
    // Another writer between this run's reading and its write.
    write_cache_file(dir, kMinuteTopic, kMinuteFile, minute_candles(100, 110, "4"), false);  // a part
    if (whole) write_cache_file(dir, kMinuteTopic, kMinuteFile, minute_candles(50, 55, "4"), false);
    write_cache_file(dir, kMinuteTopic, kMinuteFile, rows, false, kSeriesFirstRow, nullptr, kCacheLockWait, vouched,
                     &seen);
    const auto read = read_cache_file(path, nullptr, CachedRowCheck::Candle, 60'000);
    ASSERT_EQ(read.status, CacheRead::Status::Ok);
    EXPECT_EQ(read.damaged, 0u);
    auto expected = minutes_of(minute_candles(0, 20, "1"));
    for (const auto& m : minutes_of(minute_candles(20, 40, "3"))) expected.push_back(m);
    if (whole) {
      for (const auto& m : minutes_of(minute_candles(50, 55, "4"))) expected.push_back(m);
    }
    for (const auto& m : minutes_of(minute_candles(100, 110, "4"))) expected.push_back(m);
    EXPECT_EQ(minutes_of(read.rows), expected);
  }
}

// A part that does not read, carries spans or no checksums, or whose rows
// do not come after those before it is passed over with the parts after
// it, told once; the next write writes the file whole. A part's damaged
// stretch is left out alone, named by its rows' places after the file's.
TEST_F(CacheFiles, APartThatDoesNotFollowIsPassedOverAndADamagedOneLeftOutAlone) {
  const std::string path = dir + "/" + kMinuteFile;
  write_cache_file(dir, kMinuteTopic, kMinuteFile, minute_candles(0, 10, "1"), false);
  write_cache_file(dir, kMinuteTopic, kMinuteFile, minute_candles(10, 20, "2"), false);
  write_cache_file(dir, kMinuteTopic, kMinuteFile, minute_candles(20, 30, "3"), false);
  const std::string part = get(minute_part(dir, 1));
  ASSERT_FALSE(part.empty());
  struct Case {
    const char* name;
    std::string text;  // of part 1
    std::size_t rows;  // read
    std::string fault;
    std::size_t damaged = 0;
  };
  std::string changed = part;
  changed[changed.find("\"close\":\"2\"") + 9] = '7';
  const std::string earlier = [&] {
    const std::string p = dir + "/e.json";
    EXPECT_TRUE(write_rows_file(p, minute_candles(5, 15, "2"), false));
    return get(p);
  }();
  fs::remove(dir + "/e.json");
  const std::string stem = "its part " + minute_part(dir, 1);
  const std::vector<Case> cases = {
      {"sound", part, 30, ""},
      {"cut short", part.substr(0, part.size() / 2), 10, stem + " is passed over ("},
      {"no checksums", part.substr(8, part.find("],\"sums\"") + 1 - 8), 10,
       stem + " is passed over (it is not a part of rows alone with their checksums)"},
      {"rows before", earlier, 10, stem + " is passed over (its rows do not all come after those before it)"},
      {"a changed byte", changed, 20, "", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(minute_part(dir, 1), std::ios::trunc) << c.text;
    const auto read = read_cache_file(path, nullptr, CachedRowCheck::Candle, 60'000);
    ASSERT_EQ(read.status, CacheRead::Status::Ok);
    EXPECT_EQ(read.rows.size(), c.rows);
    EXPECT_EQ(read.part_fault.substr(0, c.fault.size()), c.fault);
    EXPECT_EQ(read.part_fault.empty(), c.fault.empty());
    EXPECT_EQ(read.damaged, c.damaged);
    if (c.damaged > 0) {
      EXPECT_EQ(read.first_damage, "rows 11 to 20 of the file do not match their checksum");
    }
    EXPECT_EQ(read.as_written, c.fault.empty() && c.damaged == 0);
  }
  // The next write writes the file whole, without parts.
  write_cache_file(dir, kMinuteTopic, kMinuteFile, minute_candles(0, 30, "1"), false);
  EXPECT_FALSE(fs::exists(minute_part(dir, 1)));
  EXPECT_FALSE(fs::exists(minute_part(dir, 2)));
  const auto read = read_cache_file(path, nullptr, CachedRowCheck::Candle, 60'000);
  EXPECT_EQ(read.rows.size(), 30u);
  EXPECT_TRUE(read.part_fault.empty());
}

// A file and its parts damaged at random: never a crash; what is read is
// rows exactly as written, in order.
TEST_F(CacheFiles, RandomlyDamagedPartsReadAsRowsAsWrittenOrNotAtAll) {
  const std::string path = dir + "/" + kMinuteFile;
  std::map<std::string, datasource::Row> written;
  for (int w = 0; w < 4; ++w) {
    RowList rows = minute_candles(w * 700, (w + 1) * 700, std::to_string(w + 2));
    for (const auto& r : rows) written.emplace(r.at("start_time"), r);
    write_cache_file(dir, kMinuteTopic, kMinuteFile, rows, false);
  }
  ASSERT_TRUE(fs::exists(minute_part(dir, 3)));
  std::vector<std::string> names = {path, minute_part(dir, 1), minute_part(dir, 2), minute_part(dir, 3)};
  std::vector<std::string> texts;
  for (const auto& n : names) texts.push_back(get(n));
  const std::vector<std::string> junk = {"", "nan", "-1", "0", "\"", "{", "]", ",", "9", "\"rows\":[]",
                                         "{\"start_time\":\"60000\",\"end_time\":\"120000\"}"};
  std::mt19937 rng(5107);
  for (int round = 0; round < 400; ++round) {
    const std::size_t which = rng() % names.size();
    std::string text = texts[which];
    damage(text, junk, rng);
    std::ofstream(names[which], std::ios::trunc) << text;
    const auto read = read_cache_file(path, nullptr, CachedRowCheck::Candle, 60'000);
    std::ofstream(names[which], std::ios::trunc) << texts[which];
    ASSERT_NE(read.status, CacheRead::Status::Missing);
    std::uint64_t last = 0;
    for (std::size_t i = 0; i < read.rows.size(); ++i) {
      const datasource::Row r = read.rows.view(i).to_row();
      const auto it = written.find(r.at("start_time"));
      ASSERT_NE(it, written.end());
      ASSERT_EQ(r, it->second);
      const auto end = std::stoull(r.at("end_time"));
      ASSERT_TRUE(i == 0 || end > last);
      last = end;
    }
  }
}

// A row its checksum vouches for is taken as it was written: its fields are
// not judged again (a writer judged them); a file without checksums, of an
// earlier form, has its rows judged as they are read, and a write of it, if
// only of the rows it holds, writes it whole in this form.
TEST_F(CacheFiles, RowsTheirChecksumsVouchForAreNotJudgedAgainAndAnEarlierFormIsWrittenAnew) {
  const std::string path = dir + "/" + kMinuteFile;
  RowList rows = minute_candles(0, 3, "1");
  datasource::Row odd = minute_candle(3, "nan");  // no candle a writer of the cache keeps
  rows.push_back(odd);
  ASSERT_TRUE(write_rows_file(path, rows, false));
  const auto vouched = read_cache_file(path, nullptr, CachedRowCheck::Candle, 60'000);
  ASSERT_EQ(vouched.status, CacheRead::Status::Ok);
  EXPECT_EQ(vouched.damaged, 0u);
  ASSERT_EQ(vouched.rows.size(), 4u);
  EXPECT_EQ(vouched.rows.view(3).find("close"), "nan");

  const std::string text = get(path);
  put(kMinuteFile, text.substr(8, text.find("],\"sums\"") + 1 - 8));  // the rows alone: an earlier form
  const auto judged = read_cache_file(path, nullptr, CachedRowCheck::Candle, 60'000);
  ASSERT_EQ(judged.status, CacheRead::Status::Ok);
  EXPECT_TRUE(judged.unchecked);
  EXPECT_EQ(judged.damaged, 1u);
  EXPECT_EQ(judged.rows.size(), 3u);
  write_cache_file(dir, kMinuteTopic, kMinuteFile, minute_candles(0, 3, "1"), false);
  const auto anew = read_cache_file(path, nullptr, CachedRowCheck::Candle, 60'000);
  EXPECT_FALSE(anew.unchecked);
  EXPECT_EQ(anew.rows.size(), 3u);
  EXPECT_EQ(get(path).rfind("{\"rows\":[", 0), 0u);
}

// Writers at once, each with rows the others lack and none of theirs: every
// row of every writer is in the file at the end.
TEST_F(CacheFiles, WritersAtOnceLoseNoRows) {
  constexpr int kWriters = 4, kRounds = 15;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        const long long from = (i * kWriters + w) * 100;
        write_cache_file(dir, kMinuteTopic, kMinuteFile, minute_candles(from, from + 100, std::to_string(w + 1)),
                         false);
      }
    });
  }
  for (auto& t : writers) t.join();
  const auto read = read_cache_file(dir + "/" + kMinuteFile, nullptr, CachedRowCheck::Candle, 60'000);
  ASSERT_EQ(read.status, CacheRead::Status::Ok);
  EXPECT_EQ(read.damaged, 0u);
  EXPECT_EQ(read.rows.size(), static_cast<std::size_t>(kWriters * kRounds * 100));
  EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
}

// The warnings a piece of the test logged.
std::vector<std::string> warnings(const LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.records()) {
    if (r.level == lx_core::log::Level::Warn) out.push_back(r.message);
  }
  return out;
}

// A name in a cache file's place that is not a regular file is never waited
// on, by the reader nor the writer: a folder is left alone, anything else set
// aside (never over an earlier one) and the file written in its place; each
// told by one warning.
TEST_F(CacheFiles, ANameThatIsNotAFileIsNeverWaitedOnAndSetAsideOrLeftAlone) {
  const std::string path = dir + "/" + kMinuteFile;
  const std::string lost = dir + "/elsewhere.json";
  const std::string left =
      "; it is left as it was, without the rows this run fetched";
  const std::string written = " and the file is written in its place";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string warning;
    bool set_aside;
  };
  const auto fifo = [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); };
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  const std::vector<Case> cases = {
      {"a pipe", fifo, "is a named pipe, not a file; it is set aside as " + path + ".set-aside-1" + written, true},
      {"a pipe, one set aside before",
       [&] {
         put(kMinuteFile + ".set-aside-1", "earlier");
         fifo();
       },
       "is a named pipe, not a file; it is set aside as " + path + ".set-aside-2" + written, true},
      {"a link", [&] { fs::create_symlink(lost, path); },
       "is a symbolic link, not a file; it is set aside as " + path + ".set-aside-1" + written, true},
      {"a socket",
       [&] {
         sockaddr_un at{};
         at.sun_family = AF_UNIX;
         ASSERT_LT(path.size(), sizeof at.sun_path);
         std::copy(path.begin(), path.end(), at.sun_path);
         ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
       },
       "is a socket, not a file; it is set aside as " + path + ".set-aside-1" + written, true},
      {"a folder", [&] { fs::create_directory(path); }, "is a folder, not a file" + left, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
    put("elsewhere.json", "[]");
    c.make();
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    const auto read = read_cache_file(path, nullptr, CachedRowCheck::Candle, 60'000);
    EXPECT_EQ(read.status, CacheRead::Status::Missing);
    EXPECT_EQ(read.reason, "not a regular file");

    LogCapture logs;
    write_cache_file(dir, kMinuteTopic, kMinuteFile, minute_candles(0, 10, "1"), false);
    EXPECT_EQ(warnings(logs), std::vector<std::string>{"The cache file " + path + " of " + kMinuteTopic + " " +
                                                       c.warning});
    EXPECT_EQ(get(lost), "[]");  // a link's file is never written through it
    if (!c.set_aside) {
      struct stat after {};
      ASSERT_EQ(::lstat(path.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      continue;
    }
    EXPECT_EQ(read_cache_file(path, nullptr, CachedRowCheck::Candle, 60'000).rows.size(), 10u);
    // The name set aside is the one that was there.
    const std::string aside = c.warning.substr(c.warning.find(path + ".set-aside-"), path.size() + 12);
    struct stat moved {};
    ASSERT_EQ(::lstat(aside.c_str(), &moved), 0);
    EXPECT_EQ(moved.st_ino, before.st_ino);
    if (fs::exists(path + ".set-aside-1") && aside != path + ".set-aside-1") {
      EXPECT_EQ(get(path + ".set-aside-1"), "earlier");
    }
    // No file of the folder is taken for a cache file's temporary one.
    EXPECT_EQ(remove_left_temporaries(dir), 0u);
  }
  ::close(listener);
}

// A file that does not open (too many open files, no permission) is never
// replaced: the rows other runs wrote stay, told by one warning.
TEST_F(CacheFiles, AFileThatDoesNotOpenIsLeftAsItWas) {
  const std::string path = dir + "/" + kMinuteFile;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  struct Case {
    const char* reason;
    std::function<void()> refuse, allow;
  };
  const std::vector<Case> cases = {
      {"Too many open files",
       [&] {
         // Every descriptor from the lowest free one on is refused.
         const int lowest = ::dup(0);
         ASSERT_GE(lowest, 0);
         ::close(lowest);
         rlimit low = limit;
         low.rlim_cur = static_cast<rlim_t>(lowest);
         ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
       },
       [&] { ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0); }},
      // The folder stays writable: only the file does not open (for a user
      // the file's permissions bind).
      {"Permission denied", [&] { fs::permissions(path, fs::perms::none); },
       [&] { fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    if (std::string_view(c.reason) == "Permission denied" && ::geteuid() == 0) continue;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' own checks open descriptors (a pipe to test memory),
    // and with none left they report faults that are not there.
    if (std::string_view(c.reason) == "Too many open files") continue;
#endif
    fs::remove(path);
    write_cache_file(dir, kMinuteTopic, kMinuteFile, minute_candles(0, 10, "1"), false);
    const std::string before = get(path);
    LogCapture logs;
    c.refuse();
    write_cache_file(dir, kMinuteTopic, kMinuteFile, minute_candles(20, 30, "2"), false);
    c.allow();
    EXPECT_EQ(warnings(logs), std::vector<std::string>{"The cache file " + path + " of " + kMinuteTopic +
                                                       " cannot be opened (" + c.reason +
                                                       "); it is left as it was, without the rows this run fetched"});
    EXPECT_EQ(get(path), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  }
}

// A file written whole whose folder cannot be flushed (no descriptor left to
// open the folder with) is there: one warning says so, no error. The limit
// is raised a descriptor at a time until the file is written, so the write
// that tells is the one whose folder alone found none.
TEST_F(CacheFiles, AFileWrittenWholeWhoseFolderCannotBeFlushedIsToldAsThat) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' own checks need descriptors";
#endif
  const std::string path = dir + "/" + kMinuteFile;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "over a file" : "a new file");
    bool told = false;
    for (int spare = 0; spare < 8 && !told; ++spare) {
      fs::remove(path);
      if (existing) write_cache_file(dir, kMinuteTopic, kMinuteFile, minute_candles(0, 10, "1"), false);
      LogCapture logs;
      const int lowest = ::dup(0);
      ASSERT_GE(lowest, 0);
      ::close(lowest);
      rlimit low = limit;
      low.rlim_cur = static_cast<rlim_t>(lowest + spare);
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
      write_cache_file(dir, kMinuteTopic, kMinuteFile, minute_candles(20, 30, "2"), false);
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
      const auto read = read_cache_file(path, nullptr, CachedRowCheck::Candle, 60'000);
      if (read.rows.size() != (existing ? 20u : 10u)) continue;  // not written: too few descriptors yet
      // Written: told as that, and only that, when the folder did not open.
      for (const auto& r : logs.records()) EXPECT_NE(r.level, lx_core::log::Level::Error) << r.message;
      const auto said = warnings(logs);
      if (said.empty()) break;  // the folder opened too
      EXPECT_EQ(said, std::vector<std::string>{"The cache file " + path + " of " + kMinuteTopic +
                                               " was written whole, but its folder could not be flushed to the disk "
                                               "(Too many open files): a power loss may yet undo the write"});
      told = true;
    }
    EXPECT_TRUE(told) << "no limit left the folder alone without a descriptor";
  }
}

// A file holds only rows its reader keeps: a candle off its grid is not
// written, so the next run with the same rows reads it whole and writes
// nothing. The flag stays with the first row kept unless a row before it
// is no candle at all (the file no longer shows where the series begins).
TEST_F(CacheFiles, OnlyRowsTheReaderKeepsAreWrittenAndTheNextRunWritesNothing) {
  const std::string path = dir + "/" + kMinuteFile;
  const auto shifted = [](long long m, long long by_ms) {
    datasource::Row r = minute_candle(m, "9");
    r["start_time"] = std::to_string(m * 60'000 + by_ms);
    r["end_time"] = std::to_string((m + 1) * 60'000 + by_ms);
    return r;
  };
  datasource::Row broken = minute_candle(9, "9");
  broken["high"] = "0.5";  // below its low
  struct Case {
    const char* name;
    datasource::Row extra;
    bool earliest;
  };
  const std::vector<Case> cases = {
      {"off the grid, among the rows", shifted(12, 30'000), true},
      {"off the grid, before the first", shifted(9, 30'000), true},
      {"not one interval long", [&] {
         datasource::Row r = minute_candle(25, "9");
         r["end_time"] = std::to_string(27 * 60'000);
         return r;
       }(), true},
      {"not a candle, before the first", broken, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    datasource::Rows rows = minute_candles(10, 20, "1");
    rows.push_back(c.extra);
    ASSERT_TRUE(sort_by_end_time(rows));
    write_cache_file(dir, kMinuteTopic, kMinuteFile, rows, true, 5);
    const auto read = read_cache_file(path, nullptr, CachedRowCheck::Candle, 60'000);
    ASSERT_EQ(read.status, CacheRead::Status::Ok);
    EXPECT_EQ(read.damaged, 0u) << read.first_damage;
    EXPECT_EQ(minutes_of(read.rows), minutes_of(minute_candles(10, 20, "1")));
    EXPECT_EQ(read.earliest, c.earliest);
    struct stat first {};
    ASSERT_EQ(::stat(path.c_str(), &first), 0);
    write_cache_file(dir, kMinuteTopic, kMinuteFile, rows, true, 5);
    struct stat second {};
    ASSERT_EQ(::stat(path.c_str(), &second), 0);
    EXPECT_EQ(second.st_ino, first.st_ino);
  }
  // A data series' row that ends before it starts: left out, and the spans
  // its rows were answered in with it.
  const std::string name = ".glassnode|1h|p@0123456789abcdef.json";
  const Coverage covered{{{0, 100}}, {}};
  write_cache_file(dir, "glassnode|1h|p", name, {row(0, 10, "a"), row(30, 20, "b")}, false, kSeriesFirstRow,
                   &covered);
  const auto read = read_cache_file(dir + "/" + name, nullptr, CachedRowCheck::Series);
  ASSERT_EQ(read.status, CacheRead::Status::Ok);
  EXPECT_EQ(read.damaged, 0u);
  EXPECT_EQ(read.rows.size(), 1u);
  ASSERT_TRUE(read.covered);
  EXPECT_TRUE(read.covered->windows.empty());
}

TEST_F(CacheFiles, TheCacheFolderIsMadeWithItsParentsOrRefusedByName) {
  ASSERT_TRUE(make_cache_directory(dir + "/a/b"));
  EXPECT_TRUE(fs::is_directory(dir + "/a/b"));
  ASSERT_TRUE(make_cache_directory(dir + "/a/b"));  // there already
  put("file", "x");
  auto refused = make_cache_directory(dir + "/file");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "The cache folder " + dir + "/file cannot be made: Not a directory");
  refused = make_cache_directory(dir + "/file/sub");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "The cache folder " + dir + "/file/sub cannot be made: Not a directory");
  // A folder made that its stat then fails on is told by that stat's error
  // (the first stat, before the make, goes through).
  if (testing_calls::kStandsIn) {
    testing_calls::FailingCall failing(testing_calls::Call::Stat, dir + "/c", EIO, 1);
    refused = make_cache_directory(dir + "/c");
    ASSERT_FALSE(refused);
    EXPECT_GE(failing.failed(), 1);
    EXPECT_EQ(refused.error().to_string(),
              "The cache folder " + dir + "/c cannot be looked at after it was made: Input/output error");
  }
}

// A file that is there but does not read for the system's reasons is no
// missing file: the read says which call failed and why.
TEST_F(CacheFiles, AFileTheSystemDoesNotReadIsAFailureNamingItsCall) {
  if (!testing_calls::kStandsIn) GTEST_SKIP() << "no stand-in for the system calls in this build";
  using testing_calls::Call;
  const std::string path = dir + "/" + kMinuteFile;
  write_cache_file(dir, kMinuteTopic, kMinuteFile, minute_candles(0, 10, "1"), false);
  const std::tuple<Call, int, const char*> cases[] = {
      {Call::Open, EIO, "open"}, {Call::Open, EMFILE, "open"}, {Call::Open, EACCES, "open"},
      {Call::Stat, EIO, "stat"}, {Call::Read, EIO, "read"},
  };
  for (const auto& [call, error, step] : cases) {
    SCOPED_TRACE(step + std::string(" ") + std::strerror(error));
    testing_calls::FailingCall failing(call, path, error);
    const CacheRead read = read_cache_file(path, nullptr, CachedRowCheck::Candle, 60'000);
    EXPECT_EQ(read.status, CacheRead::Status::Failed);
    EXPECT_EQ(read.step, step);
    EXPECT_EQ(read.reason, std::strerror(error));
  }
  EXPECT_EQ(read_cache_file(dir + "/.none.json").status, CacheRead::Status::Missing);
}

// Writing, a file whose lock, read, write or flush fails is left as it was,
// told once, naming the step and the file as it stands on the disk.
TEST_F(CacheFiles, AWriteWhoseCallFailsLeavesTheFileAsItWasNamingTheStep) {
  if (!testing_calls::kStandsIn) GTEST_SKIP() << "no stand-in for the system calls in this build";
  using testing_calls::Call;
  const std::string path = dir + "/" + kMinuteFile;
  struct Case {
    Call call;
    int error;
    std::string said;
  };
  const std::string file = "The cache file " + path + " of " + kMinuteTopic + " ";
  const std::string left = "; it is left as it was, without the rows this run fetched";
  const std::vector<Case> cases = {
      {Call::Lock, EINVAL, file + "cannot be locked (Invalid argument)" + left},
      {Call::Stat, EIO, file + "cannot be looked at (Input/output error)" + left},
      {Call::Read, EIO, file + "cannot be read (its read failed: Input/output error)" + left},
      {Call::Write, ENOSPC,
       "Failed to write cache file " + path + " of " + kMinuteTopic + ": its write failed: No space left on device"},
      {Call::Flush, EIO,
       "Failed to write cache file " + path + " of " + kMinuteTopic + ": its flush failed: Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    fs::remove(path);
    write_cache_file(dir, kMinuteTopic, kMinuteFile, minute_candles(0, 10, "1"), false);
    const std::string before = get(path);
    LogCapture logs;
    {
      testing_calls::FailingCall failing(c.call, path, c.error);
      write_cache_file(dir, kMinuteTopic, kMinuteFile, minute_candles(20, 30, "2"), false);
      EXPECT_GE(failing.failed(), 1);
    }
    std::vector<std::string> told;
    for (const auto& r : logs.records()) {
      if (r.level == lx_core::log::Level::Warn || r.level == lx_core::log::Level::Error) told.push_back(r.message);
    }
    ASSERT_EQ(told.size(), 1u) << (told.empty() ? "" : told[0]);
    EXPECT_EQ(told[0].rfind(c.said, 0), 0u) << told[0];
    EXPECT_EQ(get(path), before);
    EXPECT_EQ(remove_left_temporaries(dir), 0u);
  }
}

}  // namespace
}  // namespace orvane::runtime
