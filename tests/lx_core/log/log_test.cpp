#include "lx_core/log/log.hpp"
#include "lx_core/log/lent_run.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/log_capture.hpp"

namespace lx_core::log {
namespace {

TEST(Log, FilterPicksLongestPrefixAtModuleBoundary) {
  testing_support::LogCapture cap;
  set_filter({Level::Off, {{"lx_core", Level::Info}, {"lx_core::client", Level::Error}, {"orv", Level::Trace}}});
  int evaluated = 0;
  auto msg = [&] { ++evaluated; return std::string("m"); };
  LX_INFO("lx_core::domain", msg());
  LX_INFO("lx_core::client::rest", msg());   // below the longer rule's level
  LX_ERROR("lx_core::client::rest", msg());
  LX_TRACE("orvane", msg());                  // "orv" is not a module prefix of "orvane"
  LX_DEBUG("lx_core", msg());
  EXPECT_EQ(evaluated, 2);
  auto recs = cap.records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].target, "lx_core::domain");
  EXPECT_EQ(recs[1].level, Level::Error);
}

// Records written while a thread holds a lock wait until it has let go:
// the outermost scope writes them, in order; other threads are not held.
TEST(Log, HeldRecordsAreWrittenInOrderWhenTheOutermostScopeEnds) {
  testing_support::LogCapture cap;
  {
    HoldRecords outer;
    LX_INFO("t", "first");
    {
      HoldRecords inner;
      LX_WARN("t", "second");
    }
    EXPECT_TRUE(cap.records().empty());
    std::thread([] { LX_ERROR("other", "not held"); }).join();
    ASSERT_EQ(cap.records().size(), 1u);
    LX_DEBUG("t", "third");
  }
  std::vector<std::string> got;
  for (const auto& r : cap.records()) got.push_back(r.message);
  EXPECT_EQ(got, (std::vector<std::string>{"not held", "first", "second", "third"}));
  EXPECT_EQ(cap.records()[2].level, Level::Warn);
  LX_INFO("t", "after");
  EXPECT_EQ(cap.records().size(), 5u);
}

// Every record is one line whatever its text: a reply body's or a
// traceback's line breaks are written as backslash-n and backslash-r, held
// records alike; other text is left as it is.
TEST(Log, LineBreaksInAMessageAreWrittenEscaped) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"plain \\n text", "plain \\n text"},
      {"ParsingError: body\n<html>\r\n</html>\n", "ParsingError: body\\n<html>\\r\\n</html>\\n"},
      {"\n\n", "\\n\\n"},
      {"tab\tand \xc3\xa9", "tab\tand \xc3\xa9"},
  };
  testing_support::LogCapture cap;
  for (const auto& [given, _] : cases) LX_WARN("t", given);
  {
    HoldRecords held;
    LX_WARN("t", cases[1].first);
  }
  const auto recs = cap.records();
  ASSERT_EQ(recs.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(recs[i].message, cases[i].second) << i;
  EXPECT_EQ(recs.back().message, cases[1].second);
}

// A lent label is the thread's for the scope, scopes inside it end back on
// it, and it goes back to its holder as it ends, the label before it current
// again and no owner added or left behind.
TEST(Log, ALentLabelIsCurrentForItsScopeAndGoesBackToItsHolder) {
  const RunScope outer(std::make_shared<const std::string>("outer"));
  auto lent = std::make_shared<const std::string>("lent");
  const std::string* const label = lent.get();
  {
    const LentRunScope scope(lent);
    EXPECT_EQ(current_run().get(), label);
    {
      const RunScope inner(std::make_shared<const std::string>("inner"));
      EXPECT_EQ(*current_run(), "inner");
    }
    EXPECT_EQ(current_run().get(), label);
    EXPECT_EQ(current_run().use_count(), 1);
  }
  EXPECT_EQ(*current_run(), "outer");
  ASSERT_EQ(lent.get(), label);
  EXPECT_EQ(lent.use_count(), 1);
}

TEST(Log, NothingIsFormattedWithoutSink) {
  set_sink(nullptr);
  set_filter({Level::Trace, {}});
  bool evaluated = false;
  LX_ERROR("x", (evaluated = true, std::string("m")));
  EXPECT_FALSE(evaluated);
  set_filter({});
}

}  // namespace
}  // namespace lx_core::log
