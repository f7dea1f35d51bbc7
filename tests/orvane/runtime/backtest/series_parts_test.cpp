#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "orvane/runtime/backtest/cache_files.hpp"

namespace orvane::runtime {
namespace {

namespace fs = std::filesystem;
using Spans = std::vector<std::pair<std::int64_t, std::int64_t>>;

constexpr std::int64_t kMin = 60'000;
constexpr const char* kTopic = "coinglass|1m|oi?interval=1m";
const std::string kName = ".coinglass|1m|oi?interval=1m@0123456789abcdef.json";

// Rows of minutes [from, to) of a one-minute series, valued their minute.
RowList minutes(std::int64_t from, std::int64_t to) {
  RowList rows;
  for (std::int64_t m = from; m < to; ++m) {
    rows.push_back(datasource::Row{{"start_time", std::to_string(m * kMin)},
                                   {"end_time", std::to_string((m + 1) * kMin)},
                                   {"value", std::to_string(m)}});
  }
  return rows;
}

// Spans as a text, to be compared and shown.
std::string text_of(const std::optional<Coverage>& c) {
  if (!c) return "none";
  std::string out;
  const auto add = [&](const char* name, const Spans& spans) {
    out += name;
    for (const auto& [a, b] : spans) out += " [" + std::to_string(a) + "," + std::to_string(b) + "]";
    out += "; ";
  };
  add("windows", c->windows);
  add("closed", c->closed);
  add("asked windows", c->asked.windows);
  add("asked latest", c->asked.latest);
  return out;
}

std::vector<std::string> starts_of(const RowList& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows.to_rows()) out.push_back(r.at("start_time") + ":" + r.at("value"));
  return out;
}

class SeriesParts : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-series-parts-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/" + kName;
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string part(int n) const { return dir + "/" + kName.substr(0, kName.size() - 5) + "." + std::to_string(n) + ".json"; }
  static std::string get(const std::string& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  void write(const RowList& rows, const Coverage& spans) {
    write_cache_file(dir, kTopic, kName, rows, false, kSeriesFirstRow, &spans);
  }
  CacheRead read() const { return read_cache_file(path, nullptr, CachedRowCheck::Series); }
  std::string dir;
  std::string path;
};

// A window that carries the series on past what its file holds writes its
// rows and the spans it adds as the next part: the file's bytes stay, and a
// reading joins both as one write of the file whole would have. Any other
// change writes the file whole, without parts.
TEST_F(SeriesParts, AWindowThatMovedOnWritesAPartAndAnyOtherChangeTheFileWhole) {
  struct Case {
    const char* name;
    RowList rows;
    Coverage spans;
    bool part;
  };
  // Minutes from T, where the file's rows and window begin.
  constexpr std::int64_t T = 100;
  const auto at = [](std::int64_t m) { return (T + m) * kMin; };
  const auto with = [&](RowList rows, std::int64_t start, std::int64_t end, const char* value) {
    rows.push_back(datasource::Row{{"start_time", std::to_string(start)}, {"end_time", std::to_string(end)},
                                   {"value", value}});
    return rows;
  };
  const std::vector<Case> cases = {
      // Its history reaches back into the file's window, its window on.
      {"moved on", minutes(T + 10, T + 20), Coverage{{{at(5), at(20)}}, {}}, true},
      {"extended at its end", minutes(T, T + 20), Coverage{{{at(0), at(20)}}, {}}, true},
      {"a window apart after", minutes(T + 30, T + 40), Coverage{{{at(30), at(40)}}, {}}, true},
      {"closed spans and questions after", minutes(T + 10, T + 20),
       Coverage{{}, {{at(8), at(20)}}, {{{at(12), at(25)}}, {{kSeriesFirstRow, at(20)}}}}, true},
      {"rows after, the spans as they were", minutes(T + 10, T + 20), Coverage{{{at(0), at(10)}}, {}}, true},
      {"a question inside what it holds", minutes(T + 10, T + 20),
       Coverage{{{at(5), at(20)}}, {}, {{}, {{kSeriesFirstRow, at(3)}}}}, false},
      {"rows before", minutes(T - 5, T + 20), Coverage{{{at(-5), at(20)}}, {}}, false},
      {"a changed row among those held", with(minutes(T, T + 20), at(0), at(0) + 30'000, "0"),
       Coverage{{{at(0), at(20)}}, {}}, false},
      // Rows of one end time are all the series' own, but a part's first
      // row must end after the file's last.
      {"a row that ends with the last held", with(minutes(T + 10, T + 20), at(9) + 30'000, at(10), "9"),
       Coverage{{{at(0), at(20)}}, {}}, false},
  };
  const Coverage first{{{at(0), at(10)}}, {}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    write(minutes(T, T + 10), first);
    const CacheRead before = read();
    ASSERT_EQ(before.status, CacheRead::Status::Ok);
    const std::string file = get(path);
    struct stat was {};
    ASSERT_EQ(::stat(path.c_str(), &was), 0);
    const CacheContent expected =
        merge_cache_content(CacheContent{c.rows, false, kSeriesFirstRow, c.spans},
                            CacheContent{before.rows, false, kSeriesFirstRow, before.covered});

    write(c.rows, c.spans);
    struct stat now {};
    ASSERT_EQ(::stat(path.c_str(), &now), 0);
    EXPECT_EQ(fs::exists(part(1)), c.part);
    EXPECT_EQ(now.st_ino == was.st_ino && get(path) == file, c.part);
    const CacheRead after = read();
    ASSERT_EQ(after.status, CacheRead::Status::Ok);
    EXPECT_EQ(after.damaged, 0u);
    EXPECT_TRUE(after.part_fault.empty()) << after.part_fault;
    EXPECT_EQ(after.parts, c.part ? 1u : 0u);
    EXPECT_EQ(starts_of(after.rows), starts_of(expected.rows));
    EXPECT_EQ(text_of(after.covered), text_of(expected.covered));
  }
}

// A walk of windows one after another: the file and each part are written
// once, and the spans read are those of every window; the write after 64
// parts writes the file whole.
TEST_F(SeriesParts, AWalkWritesEachPartOnceAndTheWriteAfterTheLastPartTheFileWhole) {
  const auto window = [](std::int64_t i) { return Coverage{{{(10 * i - 3) * kMin, (10 * i + 10) * kMin}}, {}}; };
  write(minutes(0, 10), window(0));
  const std::string file = get(path);
  for (std::int64_t i = 1; i <= 64; ++i) {
    write(minutes(10 * i - 3, 10 * i + 10), window(i));
    ASSERT_EQ(get(path), file) << i;
  }
  ASSERT_TRUE(fs::exists(part(64)));
  const std::string last = get(part(64));
  auto read_now = read();
  ASSERT_EQ(read_now.status, CacheRead::Status::Ok);
  EXPECT_EQ(read_now.parts, 64u);
  EXPECT_EQ(read_now.rows.size(), 650u);
  ASSERT_TRUE(read_now.covered);
  Spans windows;
  for (std::int64_t i = 0; i <= 64; ++i) windows.push_back(window(i).windows[0]);
  EXPECT_EQ(read_now.covered->windows, windows);
  EXPECT_EQ(starts_of(read_now.rows), starts_of(minutes(0, 650)));
  // Read only near the end, as candles are, a file with spans is read whole.
  const auto near = read_cache_file(path, nullptr, CachedRowCheck::Series, 0, EndRange{640 * kMin, 650 * kMin});
  ASSERT_TRUE(near.covered);
  EXPECT_EQ(near.covered->windows, windows);

  write(minutes(650, 660), window(65));
  EXPECT_NE(get(path), file);
  EXPECT_FALSE(fs::exists(part(1)));
  read_now = read();
  EXPECT_EQ(read_now.parts, 0u);
  EXPECT_EQ(read_now.rows.size(), 660u);
  windows.push_back(window(65).windows[0]);
  EXPECT_EQ(read_now.covered->windows, windows);
}

// A part's spans are its checksummed text: a changed byte among them is
// damage, and the file's spans no longer tell what it holds. A part with
// spans after a file without them (candles), or after a part passed over,
// is passed over itself, as an earlier reader passes over every part with
// spans: its rows are asked again.
TEST_F(SeriesParts, APartsSpansAreCheckedAndTakenOnlyAfterAFileWithSpans) {
  write(minutes(0, 10), Coverage{{{0, 10 * kMin}}, {}});
  write(minutes(10, 20), Coverage{{{5 * kMin, 20 * kMin}}, {}});
  const std::string sound = get(part(1));
  ASSERT_NE(sound.find("\"windows\":[[300000,1200000]]"), std::string::npos) << sound;
  std::string changed = sound;
  changed.replace(changed.find("300000"), 6, "200000");
  std::ofstream(part(1), std::ios::trunc) << changed;
  auto now = read();
  ASSERT_EQ(now.status, CacheRead::Status::Ok);
  EXPECT_EQ(now.damaged, 10u);
  EXPECT_EQ(now.first_damage, "rows 11 to 20 of the file do not match their checksum");
  EXPECT_FALSE(now.covered);

  // The same part after the same rows without spans.
  std::ofstream(part(1), std::ios::trunc) << sound;
  const std::string candles = dir + "/.candles-1m-BTC_USDT-bybit@0123456789abcdef.json";
  ASSERT_TRUE(write_rows_file(candles, minutes(0, 10), false));
  fs::copy_file(part(1), candles.substr(0, candles.size() - 5) + ".1.json");
  const auto other = read_cache_file(candles, nullptr, CachedRowCheck::Any);
  ASSERT_EQ(other.status, CacheRead::Status::Ok);
  EXPECT_EQ(other.rows.size(), 10u);
  EXPECT_NE(other.part_fault.find("is passed over (it is not a part of rows alone with their checksums)"),
            std::string::npos)
      << other.part_fault;

  // After a part cut short, a sound part's spans are not taken.
  write(minutes(20, 30), Coverage{{{15 * kMin, 30 * kMin}}, {}});
  ASSERT_TRUE(fs::exists(part(2)));
  std::ofstream(part(1), std::ios::trunc) << sound.substr(0, sound.size() / 2);
  now = read();
  ASSERT_EQ(now.status, CacheRead::Status::Ok);
  EXPECT_EQ(now.rows.size(), 10u);
  ASSERT_TRUE(now.covered);
  EXPECT_EQ(now.covered->windows, (Spans{{0, 10 * kMin}}));
  // The next write writes the file whole, with what every part could tell.
  write(minutes(0, 30), Coverage{{{15 * kMin, 30 * kMin}}, {}});
  EXPECT_FALSE(fs::exists(part(1)));
  now = read();
  EXPECT_EQ(now.rows.size(), 30u);
  EXPECT_EQ(now.covered->windows, (Spans{{0, 10 * kMin}, {15 * kMin, 30 * kMin}}));
}

}  // namespace
}  // namespace orvane::runtime
