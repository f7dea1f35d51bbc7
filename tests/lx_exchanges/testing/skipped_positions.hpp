#pragma once
// The lines a position list writes for the records it skips, those of symbols
// the client does not hold (common::holds_position_symbol).

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "testing/log_capture.hpp"

namespace lx_exchanges::test {

// The "Skipping the position of ..." messages captured, in order; each must
// be a debug line under `target`.
inline std::vector<std::string> skipped_positions(const testing_support::LogCapture& logs, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& r : logs.records()) {
    if (r.message.rfind("Skipping the position of ", 0) != 0) continue;
    EXPECT_EQ(r.level, lx_core::log::Level::Debug) << r.message;
    EXPECT_EQ(r.target, target) << r.message;
    out.push_back(r.message);
  }
  return out;
}

}  // namespace lx_exchanges::test
