// A list whose unreadable records are skipped with one warning per list.

#include <gtest/gtest.h>

#include <string>

#include "lx_core/serde/skipping_list.hpp"
#include "testing/log_capture.hpp"

namespace skipping_records {
// Reads lists in which some records do not fit and checks three results together: the records
// kept, the skipped count and the log. Each test that looks at the log creates its LogCapture
// before reading, then passes it to warnings(), which keeps only the Warn messages. Records of the
// wrong shape are dropped, while malformed JSON or a value that is no list still fails the whole
// read.
struct Item {
  std::string id;
  std::uint64_t qty = 0;
};
// The next field follows the list, so reading it shows that the reader resumes at the right place
// after skipped records.
struct Page {
  lx_core::serde::SkippingList<Item> list;
  int next = 0;
};
}  // namespace skipping_records

template <>
struct lx_core::serde::Describe<skipping_records::Item> {
  static constexpr std::string_view name = "Item";
  static constexpr auto fields = std::make_tuple(field<&skipping_records::Item::id>("id"),
                                                 field<&skipping_records::Item::qty>("qty"));
};
template <>
struct lx_core::serde::Describe<skipping_records::Page> {
  static constexpr std::string_view name = "Page";
  static constexpr auto fields = std::make_tuple(field<&skipping_records::Page::list>("list"),
                                                 field<&skipping_records::Page::next>("next"));
};

namespace {
using lx_core::serde::from_str;
using skipping_records::Page;
using testing_support::LogCapture;

std::vector<std::string> warnings(const LogCapture& cap) {
  std::vector<std::string> out;
  for (const auto& r : cap.records())
    if (r.level == lx_core::log::Level::Warn) out.push_back(r.message);
  return out;
}

TEST(SkippingList, BadRecordsAreSkippedAndNamedInOneWarning) {
  LogCapture cap;
  // Records are numbered from 0. Record 1 has a negative qty for an unsigned field and record 3
  // lacks its id, so three of five remain, in their original order.
  auto page = from_str<Page>(
      R"({"list":[{"id":"a","qty":1},{"id":"b","qty":-1},{"id":"c","qty":3},{"qty":4},{"id":"e","qty":5}],"next":7})");
  ASSERT_TRUE(page) << page.error().to_string();
  ASSERT_EQ(page->list.size(), 3u);
  EXPECT_EQ(page->list[0].id, "a");
  EXPECT_EQ(page->list[1].id, "c");
  EXPECT_EQ(page->list[2].id, "e");
  EXPECT_EQ(page->list.skipped, 2u);
  EXPECT_EQ(page->next, 7);  // the read goes on after the list
  const auto w = warnings(cap);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].find("skipped 2 of 5 records"), std::string::npos) << w[0];
  EXPECT_NE(w[0].find(R"(record 1: invalid value: integer `-1`)"), std::string::npos) << w[0];
  EXPECT_NE(w[0].find(R"({"id":"b","qty":-1})"), std::string::npos) << w[0];
  EXPECT_NE(w[0].find("record 3: missing field `id`"), std::string::npos) << w[0];
}

TEST(SkippingList, ThousandsOfBadRecordsCostOneLine) {
  std::string text = "[";
  // An integer id does not fit a string, so each of these 5000 records is skipped; the good one
  // comes last and closes the list without a trailing comma.
  for (int i = 0; i < 5000; ++i) text += R"({"id":1},)";
  text += R"({"id":"ok","qty":2}])";
  LogCapture cap;
  auto list = from_str<lx_core::serde::SkippingList<skipping_records::Item>>(text);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->skipped, 5000u);
  const auto w = warnings(cap);
  ASSERT_EQ(w.size(), 1u);
  // 5000 less 4997 leaves three records spelled out. The size check below guards that the line
  // does not grow with the number of skipped records.
  EXPECT_NE(w[0].find("and 4997 more"), std::string::npos) << w[0];
  EXPECT_LT(w[0].size(), 1000u);
}

TEST(SkippingList, CleanListsLogNothingAndBrokenJsonStillFails) {
  LogCapture cap;
  auto ok = from_str<Page>(R"({"list":[],"next":1})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->list.skipped, 0u);
  EXPECT_TRUE(warnings(cap).empty());

  // The stray comma inside the second record breaks the syntax itself, so there is no record
  // boundary to skip to.
  EXPECT_FALSE(from_str<Page>(R"({"list":[{"id":"a","qty":1},{"id":"b",],"next":1})"));
  EXPECT_FALSE(from_str<Page>(R"({"list":{"id":"a"},"next":1})"));
  EXPECT_FALSE(from_str<Page>(R"({"list":null,"next":1})"));
}

TEST(SkippingList, WritesAsAPlainList) {
  // The skipped count is bookkeeping of the read and does not appear in the output.
  lx_core::serde::SkippingList<skipping_records::Item> l{{"x", 1}};
  EXPECT_EQ(lx_core::serde::to_json(l), R"([{"id":"x","qty":1}])");
}

}  // namespace
