/*
 * Checks that rows put into a row store come back as given, whether added whole, field by field or
 * by a layout, and that cache files and backtest texts read back as written. Broken input is
 * judged against the general JSON reader: the test parses the same text with lx_core::serde and
 * expects the same error text, so the wording of the readers has to stay in step. The file tests
 * share a fixture that gives each of them its own temporary directory.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "lx_core/serde/read.hpp"
#include "orvane/runtime/backtest_data.hpp"
#include "orvane/runtime/backtest/cache_files.hpp"

namespace orvane::runtime {
namespace {

namespace fs = std::filesystem;

TEST(RowStore, RowsOfAnyShapeComeBackAsTheyWereGiven) {
  const datasource::Rows rows = {
      {{"start_time", "1"}, {"end_time", "2"}, {"close", "10.5"}},
      {{"start_time", "2"}, {"end_time", "3"}, {"close", "11"}},  // same fields
      {{"start_time", "3"}},                                      // fewer
      {},                                                         // none
      {{"a", ""}, {"b", "caf\xc3\xa9 \"q\" \\"}, {"z", std::string(70000, 'x')}},  // empty, escaped, long
      {{"start_time", "4"}, {"end_time", "5"}, {"close", "12"}},  // back to the first fields
  };
  RowList list(rows);
  ASSERT_EQ(list.size(), rows.size());
  EXPECT_EQ(list.to_rows(), rows);
  EXPECT_EQ(list.view(0).find("close"), "10.5");
  // A field the row lacks is nullopt, which keeps it apart from a field holding an empty text.
  EXPECT_EQ(list.view(2).find("close"), std::nullopt);
  // The second list is built separately from the same rows, so equality is about content and not
  // about being the same list.
  EXPECT_EQ(list, RowList(rows));
  EXPECT_FALSE(list == RowList(datasource::Rows(rows.begin(), rows.end() - 1)));

  // Filling one row object in place follows every change of fields.
  datasource::Row into;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    list.store()->fill(list.ids()[i], into);
    EXPECT_EQ(into, rows[i]) << i;
  }
}

TEST(RowStore, FieldsGivenOneByOneAreOrderedAndTheLastOfARepeatedNameWins) {
  rows::RowStore store;
  store.field("z", "1");
  store.field("a", "2");
  store.field("z", "3");
  const auto id = store.commit();
  // Fields pile up until commit or discard. If discard left any behind, the commit that follows
  // would give a row with "dropped" in it instead of an empty one.
  store.field("dropped", "x");
  store.discard();
  const auto empty = store.commit();
  EXPECT_EQ(store.row(id), (datasource::Row{{"a", "2"}, {"z", "3"}}));
  EXPECT_EQ(store.row(empty), datasource::Row{});
}

// A row given as texts in the order of a layout's names is the row given
// field by field, held as numbers or as text; a layout of another store is
// refused rather than misread.
TEST(RowStore, ARowGivenByItsLayoutIsTheRowGivenFieldByField) {
  rows::RowStore store;
  store.field("close", "10.50");
  store.field("end_time", "120");
  store.field("start_time", "60");
  const auto first = store.commit();
  // This reference is used across all the adds below, so the layout must stay at its address while
  // the store grows; the loop compares that address each time.
  const rows::RowLayout& layout = store.layout(first);
  // Values follow the layout's names: close, end_time, start_time. The first case is therefore
  // close 11, end 180 and start 120.
  const std::vector<std::vector<std::string_view>> cases = {
      {"11", "180", "120"},        // numbers and times: held as numbers
      {"1e400x", "240", "180"},    // a text no cell gives back
      {"12", "2x", "240"},         // an end that is not a time: held as text
      {"", "0", "-5"},
  };
  for (const auto& values : cases) {
    const auto id = store.add(layout, values);
    // The same values go field by field into a separate store, which gives the expected row
    // without using the layout path.
    rows::RowStore other;
    for (std::size_t k = 0; k < values.size(); ++k) other.field(layout.names[k], values[k]);
    EXPECT_EQ(store.row(id), other.row(other.commit())) << values[0];
    EXPECT_EQ(&store.layout(id), &layout);
    // Times can be had as numbers exactly when the row is packed; a caller must be ready for no
    // value from a row held as text.
    EXPECT_EQ(store.held_times(id).has_value(), store.view(id).packed());
  }
  // The pair is start, then end, the reverse of their order in the layout.
  EXPECT_EQ(store.held_times(first), (std::pair<std::int64_t, std::int64_t>{60, 120}));
  rows::RowStore other;
  const std::vector<std::string_view> values = {"1", "2", "3"};
  EXPECT_THROW(other.add(layout, values), std::invalid_argument);
  // One value for three names: a wrong count is refused, even with the store's own layout.
  EXPECT_THROW(store.add(layout, std::vector<std::string_view>{"1"}), std::invalid_argument);
}

// The JSON reader's own texts for a list of rows.
std::string plain_error(const std::string& text) {
  auto r = lx_core::serde::from_str<datasource::Rows>(text);
  // A text that parses has no error to ask for, so it yields a fixed text instead.
  return r ? std::string("no error") : r.error().to_string();
}

class StoredFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/orvane-rows-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string put(const std::string& text) {
    const std::string path = dir + "/f" + std::to_string(n++) + ".json";
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before its path is returned. Binary mode keeps the bytes as given.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string dir;
  int n = 0;
};

TEST_F(StoredFiles, BrokenFilesAreJudgedWithTheJsonReadersTexts) {
  const std::string whole = R"([{"start_time":"1","end_time":"2"},{"start_time":"2","end_time":"3"}])";
  std::vector<std::string> texts = {
      "",
      "[1]",
      R"([{"start_time":1}])",
      R"([{"start_time":"1",}])",
      R"([{"start_time":"1"}] x)",
      R"([{"a":"\u12"}])",
      "[[]]",
  };
  // The whole text has 69 characters, so each cut is incomplete: 1 leaves just the bracket, 20
  // ends as the second key opens, and 40 and 60 end inside the second row.
  for (std::size_t cut : {1, 5, 20, 40, 60}) texts.push_back(whole.substr(0, cut));  // cut short
  for (const auto& text : texts) {
    auto read = read_cache_file(put(text));
    EXPECT_EQ(read.status, CacheRead::Status::Unusable) << text;
    EXPECT_EQ(read.reason, plain_error(text)) << text;
  }
  // An object is the form of a file with spans: it needs its rows.
  auto object = read_cache_file(put("{}"));
  EXPECT_EQ(object.status, CacheRead::Status::Unusable);
  // Valid JSON, so there is no parse error to compare with; the reason names the field that is
  // absent.
  EXPECT_EQ(object.reason, "missing field `rows`");
}

TEST_F(StoredFiles, ALargeFileReadsBackAsWritten) {
  // Large enough that the reader gives back pages of the file as it goes.
  RowList rows;
  for (int i = 0; i < 150'000; ++i) {
    rows.push_back(datasource::Row{{"start_time", std::to_string(i * 60)},
                       {"end_time", std::to_string(i * 60 + 60)},
                       {"close", std::to_string(40'000 + i % 977) + ".25"},
                       {"volume", std::to_string(i % 31) + ".125"}});
  }
  const std::string path = dir + "/big.json";
  ASSERT_TRUE(write_rows_file(path, rows, true));
  // Holds the test to its premise: should the rows ever get fewer or shorter, it fails here
  // instead of quietly testing a file of under 8 MiB.
  ASSERT_GT(fs::file_size(path), std::uintmax_t{8} << 20);
  auto back = read_cache_file(path);
  ASSERT_EQ(back.status, CacheRead::Status::Ok);
  EXPECT_TRUE(back.earliest);
  EXPECT_EQ(back.rows, rows);
}

TEST(BacktestTexts, WrittenTextsReadBackAndBrokenOnesFailWithTheReadersTexts) {
  BacktestData data;
  data.datacount["candles-1m-BTC/USDT-bybit"] = {datasource::Row{{"start_time", "0"}, {"end_time", "60"}}};
  // A topic with no rows must survive as a key with an empty list, since the whole map is compared
  // below.
  data.datacount["glassnode|1h|a"] = {};
  data.rows = {{"candles-1m-BTC/USDT-bybit", datasource::Row{{"start_time", "60"}, {"end_time", "120"}, {"close", "1"}}},
               {"glassnode|1h|a", datasource::Row{{"value", "\"x\""}}}};
  data.symbol_info = "[]";
  const auto texts = write_backtest_texts(data);
  auto back = read_backtest_texts(texts.datacount, texts.backtest, texts.symbol_info);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->datacount, data.datacount);
  EXPECT_EQ(back->rows, data.rows);

  using Pairs = std::vector<std::pair<std::string, datasource::Row>>;
  // In turn: a pair with one part, a pair with three, a field value that is a number, and an
  // object where a pair belongs. The other two texts stay valid, so the error can only come from
  // this one.
  for (const std::string bad : {R"([["t"]])", R"([["t",{"a":"1"},3]])", R"([["t",{"a":2}]])", R"([{"t":{}}])"}) {
    auto r = read_backtest_texts(texts.datacount, bad, texts.symbol_info);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().to_string(), lx_core::serde::from_str<Pairs>(bad).error().to_string()) << bad;
  }
  // The first topic is sound and the second holds an object instead of a list, so the error arises
  // after part of the map has been read.
  const std::string bad_map = R"({"t":[{"a":"1"}],"u":{}})";
  auto r = read_backtest_texts(bad_map, texts.backtest, texts.symbol_info);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), lx_core::serde::from_str<datasource::TopicMap>(bad_map).error().to_string());
}

}  // namespace
}  // namespace orvane::runtime
