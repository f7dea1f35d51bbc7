#pragma once
// Binance reply fixtures (tests/data/binance) and small edits of them.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace lx_exchanges::binance::testing {

inline std::string load_fixture(const std::string& name) {
  std::ifstream in(std::string(ORVANE_TEST_DATA_DIR) + "/binance/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// `text` with the single occurrence of `from` replaced by `to`.
inline std::string edit(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "not in fixture: " << from;
  if (at == std::string::npos) return text;
  EXPECT_EQ(text.find(from, at + 1), std::string::npos) << "more than once in fixture: " << from;
  return text.replace(at, from.size(), to);
}

}  // namespace lx_exchanges::binance::testing
