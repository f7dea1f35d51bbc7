#pragma once
// Binance reply fixtures (tests/data/binance) and small edits of them.

#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>
#include <string>

#include "lx_exchanges/testing/fixtures.hpp"
#include "testing/log_capture.hpp"

namespace lx_exchanges::binance::testing {

inline std::string load_fixture(const std::string& name) { return test::load_fixture("binance", name); }
using test::edit;

// Each edit of `base` spoils one record of the list `list` of the reply:
// `Reply::parse` still reads, the list keeps its other `kept` records, and
// the one warning logged names the spoilt record's fault (the case's message).
template <class Reply, class List>
void expect_skipped(const std::string& base, List Reply::*list, std::size_t kept,
                    std::initializer_list<test::EditCase> cases) {
  for (const auto& c : cases) {
    testing_support::LogCapture logs(lx_core::log::Level::Warn);
    auto r = Reply::parse(edit(base, c.from, c.to));
    ASSERT_TRUE(r) << c.to << ": " << r.error().message;
    const List& l = r.value().*list;
    EXPECT_EQ(l.size(), kept) << c.to;
    EXPECT_EQ(l.skipped, 1u) << c.to;
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u) << c.to;
    EXPECT_NE(records[0].message.find(c.message), std::string::npos) << c.to << ": " << records[0].message;
  }
}

}  // namespace lx_exchanges::binance::testing
