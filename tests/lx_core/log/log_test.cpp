#include "lx_core/log/log.hpp"

#include <gtest/gtest.h>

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
