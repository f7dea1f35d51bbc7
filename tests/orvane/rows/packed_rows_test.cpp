// Rows held as numbers where they are numbers: every reading of a stored
// row gives what the row's texts give, whichever way it is held.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "orvane/rows/candle_numbers.hpp"
#include "orvane/rows/number_text.hpp"
#include "orvane/rows/row_store.hpp"

namespace orvane::rows {
namespace {

// What a row's texts say, read from the row itself.
void expect_reads_as(const RowView& v, const Row& row, const std::string& what) {
  ASSERT_EQ(v.size(), row.size()) << what;
  std::string text;
  std::vector<std::uint32_t> ends;
  std::size_t k = 0;
  for (const auto& [name, value] : row) {
    ASSERT_EQ(v.name(k), name) << what;
    ASSERT_EQ(v.value(k), value) << what << " " << name;
    ASSERT_EQ(v.find(name), std::optional<std::string_view>(value)) << what;
    text += value;
    ends.push_back(static_cast<std::uint32_t>(text.size()));
    ++k;
  }
  EXPECT_EQ(v.find("no such field"), std::nullopt);
  ASSERT_EQ(v.text(), text) << what;
  if (!ends.empty()) {
    ASSERT_EQ(std::vector<std::uint32_t>(v.ends(), v.ends() + ends.size()), ends) << what;
  }
  const auto field = [&](const char* name) -> std::optional<std::string_view> {
    auto it = row.find(name);
    if (it == row.end()) return std::nullopt;
    return std::string_view(it->second);
  };
  ASSERT_EQ(v.start_time(), field("start_time")) << what;
  ASSERT_EQ(v.end_time(), field("end_time")) << what;
  ASSERT_EQ(v.to_row(), row) << what;
  // The candle numbers are exactly those of the quick readers.
  CandleNumbers want;
  const auto start = field("start_time"), end = field("end_time"), volume = field("volume"), close = field("close");
  const bool quick = start && close &&
                     quick_candle_numbers(*start, end ? &*end : nullptr, volume ? &*volume : nullptr, *close, want);
  const CandleNumbers* got = v.candle_numbers();
  // A row held as numbers whose quick texts are not all cells gives none:
  // the general readers read its texts, to the same numbers.
  const auto cell = [](std::optional<std::string_view> t) { return t && !t->empty() && number_text::encode(*t); };
  if (!v.packed() || (cell(close) && (!volume || cell(volume)))) {
    ASSERT_EQ(got != nullptr, quick) << what;
  }
  if (!quick) {
    ASSERT_EQ(got, nullptr) << what;
  } else if (got != nullptr) {
    ASSERT_EQ(got->close_millis, want.close_millis) << what;
    ASSERT_EQ(got->close, want.close) << what;
    ASSERT_EQ(got->volume, want.volume) << what;
  }
  if (v.packed()) {
    ASSERT_EQ(std::to_string(*v.held_start_ms()), *start) << what;
    ASSERT_EQ(std::to_string(*v.held_end_ms()), *end) << what;
  }
}

std::string describe(const Row& row) {
  std::string out;
  for (const auto& [n, v] : row) out += n + "=\"" + v + "\" ";
  return out;
}

Row candle(std::int64_t start, const std::string& close) {
  return {{"start_time", std::to_string(start)}, {"end_time", std::to_string(start + 60'000)},
          {"open", "42000.10"},                  {"high", "42100"},
          {"low", "41999.5"},                    {"close", close},
          {"volume", "12.345"},                  {"confirm", "true"}};
}

TEST(PackedRows, TheUsualCandlesAndSeriesAreHeldAsNumbersAndReadAsTheirTexts) {
  RowStore store;
  const std::vector<Row> rows = {
      candle(1'700'000'000'000, "42050.25"),
      candle(1'700'000'060'000, "42050.00"),  // trailing zeros
      {{"start_time", "1700000000000"}, {"end_time", "1700086400000"}, {"value", "0.000123"}},
      {{"start_time", "1700000000000"}, {"end_time", "1700086400000"}, {"value", "1.5e-07"}, {"label", "a b"}},
  };
  for (const Row& r : rows) {
    const auto id = store.add(r);
    const RowView v = store.view(id);
    EXPECT_TRUE(v.packed()) << describe(r);
    expect_reads_as(v, r, describe(r));
  }
  const RowView c = store.view(store.add(candle(1'700'000'120'000, "1")));
  ASSERT_NE(c.candle_numbers(), nullptr);
  EXPECT_EQ(c.candle_numbers()->close_millis, 1'700'000'180'000);
  EXPECT_EQ(c.candle_numbers()->volume, 12.345);
}

TEST(PackedRows, RowsWhoseTimesOrFieldsDoNotFitAreHeldAsTextUnchanged) {
  RowStore store;
  const std::vector<Row> rows = {
      {{"start_time", "+1700000000000"}, {"end_time", "1700000060000"}, {"close", "1"}},  // a signed time
      {{"start_time", "01700000000000"}, {"end_time", "1700000060000"}, {"close", "1"}},  // a leading zero
      {{"start_time", "1700000060000"}, {"end_time", "1700000000000"}, {"close", "1"}},   // ends before it starts
      {{"start_time", "0"}, {"end_time", "4294967296"}, {"close", "1"}},                  // 2^32 ms long
      {{"start_time", "17000000/0000"}, {"end_time", "1700000060000"}, {"close", "1"}},  // a byte just below '0'
      {{"start_time", "1700000000000"}, {"end_time", "1700000:60000"}, {"close", "1"}},  // one just above '9'
      {{"start_time", "1700000\xb0" "00000"}, {"end_time", "1700000060000"}, {"close", "1"}},  // '0' with its high bit
      {{"start_time", "1700000000000"}, {"close", "1"}},                                  // no end
      {{"start_time", "x"}, {"end_time", "y"}},
      {},
  };
  for (const Row& r : rows) {
    const RowView v = store.view(store.add(r));
    EXPECT_FALSE(v.packed()) << describe(r);
    expect_reads_as(v, r, describe(r));
  }
  // Times of every length the quick reading takes, and either side of it.
  for (const std::string start : {"100000000", "12345678", "1234567890123456", "12345678901234567"}) {
    const Row r{{"start_time", start}, {"end_time", start}, {"close", "1"}};
    const RowView v = store.view(store.add(r));
    EXPECT_TRUE(v.packed()) << start;
    EXPECT_EQ(v.held_start_ms(), std::stoll(start));
    expect_reads_as(v, r, describe(r));
  }
  // Fields that are not numbers are kept beside the numbers as texts.
  Row odd = candle(1'700'000'000'000, "007.5");
  odd["volume"] = "NaN";
  odd["note"] = std::string(300, 'n');
  odd["empty"] = "";
  const RowView v = store.view(store.add(odd));
  EXPECT_TRUE(v.packed());
  expect_reads_as(v, odd, describe(odd));
}

// A seeded mix of rows: candles and series, numbers written every way a
// service might, odd texts, times of every form, fields coming and going.
TEST(PackedRows, SeededRowsOfEveryKindReadBackAsTheirTexts) {
  std::mt19937_64 rnd(157);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rnd() % n); };
  const std::vector<std::string> odd = {"", "true", "false", "NaN", "inf", "-", ".", "1.", "00", "+.5", "1e005",
                                        "1,5", " 1", "caf\xc3\xa9", std::string(1, '\0'), "99999999999999999999"};
  const auto number = [&]() -> std::string {
    switch (pick(8)) {
      case 0: return std::to_string(pick(100000));
      case 1: return std::to_string(pick(1000000)) + "." + std::to_string(pick(100));
      case 2: return "0.000" + std::to_string(1 + pick(999));
      case 3: return "-" + std::to_string(pick(1000)) + ".5";
      case 4: return std::to_string(1 + pick(9)) + "e-0" + std::to_string(1 + pick(9));
      case 5: return "+" + std::to_string(pick(10));
      case 6: return odd[pick(odd.size())];
      default: return std::to_string(pick(1'000'000'000)) + "." + std::to_string(pick(1000)) + "00";
    }
  };
  const auto time = [&](std::int64_t ms) -> std::string {
    switch (pick(40)) {
      case 0: return "+" + std::to_string(ms);
      case 1: return "0" + std::to_string(ms);
      case 2: return std::to_string(-ms);
      case 3: return odd[pick(odd.size())];
      default: return std::to_string(ms);
    }
  };
  const std::vector<std::string> names = {"open", "high", "low", "close", "volume", "value", "confirm", "turnover"};
  RowStore store;
  std::vector<std::pair<std::uint32_t, Row>> kept;
  std::size_t packed = 0;
  for (int i = 0; i < 20000; ++i) {
    Row r;
    const std::int64_t start = 1'600'000'000'000 + static_cast<std::int64_t>(pick(1'000'000)) * 60'000;
    if (pick(50) != 0) r["start_time"] = time(start);
    if (pick(50) != 0) r["end_time"] = time(start + (pick(10) == 0 ? 86'400'000 : 60'000));
    for (const auto& n : names)
      if (pick(3) != 0) r[n] = n == "confirm" ? std::string(pick(2) ? "true" : "false") : number();
    const auto id = pick(2) ? store.add(r) : [&] {
      for (auto it = r.rbegin(); it != r.rend(); ++it) store.field(it->first, it->second);
      return store.commit();
    }();
    const RowView v = store.view(id);
    packed += v.packed();
    expect_reads_as(v, r, describe(r));
    kept.emplace_back(id, std::move(r));
  }
  // Read again once all are in: no row was disturbed by those after it.
  for (const auto& [id, r] : kept) expect_reads_as(store.view(id), r, describe(r));
  EXPECT_GT(packed, kept.size() / 2);
  EXPECT_EQ(store.size(), kept.size());
}

// A boundary between the rows a reading gave and those added after it
// holds whichever kinds of row come on either side.
TEST(PackedRows, RowsAddedAfterASealAreNumberedAboveEveryRowBeforeIt) {
  const Row candle{{"start_time", "60000"}, {"end_time", "120000"}, {"close", "2.5"}};
  const Row text{{"start_time", "60000"}, {"end_time", "120000"}, {"note", "a text"}};
  RowStore store;
  std::vector<std::uint32_t> before{store.add(candle), store.add(text), store.add(candle)};
  const std::uint32_t sealed = store.seal();
  for (const Row& r : {candle, text, candle, text}) {
    const std::uint32_t id = store.add(r);
    EXPECT_GE(id, sealed);
    for (const std::uint32_t b : before) EXPECT_LT(b, sealed);
    expect_reads_as(store.view(id), r, "after the seal");
  }
  for (std::size_t i = 0; i < before.size(); ++i) expect_reads_as(store.view(before[i]), i == 1 ? text : candle, "before");
}

TEST(PackedRows, TextsOfOneViewStayWhileOthersAreMadeAndWhileARecordKeepsThem) {
  auto store = std::make_shared<RowStore>();
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 300; ++i) ids.push_back(store->add(candle(1'700'000'000'000 + i * 60'000, std::to_string(i))));
  // Views held at once, each read after all were made.
  std::vector<RowView> views;
  std::vector<std::string_view> closes;
  for (const auto id : ids) {
    views.push_back(store->view(id));
    closes.push_back(*views.back().find("close"));
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(*views[i].find("close"), std::to_string(i));
    EXPECT_EQ(closes[i], std::to_string(i));
  }
  // A copy keeps the texts of the view it was copied from.
  std::optional<RowView> first(store->view(ids[7]));
  const std::string_view text = first->text();
  const RowView copy = *first;
  first.reset();
  for (int i = 0; i < 100; ++i) (void)store->view(ids[static_cast<std::size_t>(i)]).text();
  EXPECT_EQ(copy.text(), text);
  EXPECT_EQ(copy.text().data(), text.data());
  // What the texts are given to keeps them, and the names, past the view and
  // the store.
  const auto made = std::static_pointer_cast<const RowText>(store->view(ids[9]).made_text());
  ASSERT_NE(made, nullptr);
  const std::string want(made->text.begin(), made->text.begin() + made->ends.back());
  store.reset();
  views.clear();
  for (int i = 0; i < 200; ++i) {
    RowStore other;
    (void)other.view(other.add(candle(1'600'000'000'000, "5"))).text();
  }
  EXPECT_EQ(std::string(made->text.begin(), made->text.begin() + made->ends.back()), want);
  EXPECT_EQ(made->names->names.size(), 8u);
}

}  // namespace
}  // namespace orvane::rows
