/*
 * Checks that split cuts at each separator and drops nothing between them.
 */
#include "lx_core/utils/text.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace lx_core::utils::text {
namespace {

TEST(TextSplit, KeepsEveryPieceEmptyOnesIncluded) {
  using V = std::vector<std::string_view>;
  // Two separators give three pieces, and none gives one, so empty input yields one empty piece.
  const struct {
    std::string_view in;
    V out;
  } cases[] = {
      {"a|b|c", {"a", "b", "c"}},
      {"a||b", {"a", "", "b"}},
      {"|a|", {"", "a", ""}},
      {"", {""}},
      {"abc", {"abc"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.in, '|'), c.out) << c.in;
}

}  // namespace
}  // namespace lx_core::utils::text
