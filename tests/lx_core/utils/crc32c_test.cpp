/*
 * Checks crc32c against fixed checksums, then against itself when a text is fed in two pieces, the
 * first checksum seeding the second.
 */
#include "lx_core/utils/crc32c.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace lx_core::utils {
namespace {

TEST(Crc32c, KnownValuesAndAnySplitContinuesTheSame) {
  EXPECT_EQ(crc32c(""), 0u);
  EXPECT_EQ(crc32c("123456789"), 0xE3069283u);
  EXPECT_EQ(crc32c(std::string(32, '\0')), 0x8A9136AAu);
  EXPECT_EQ(crc32c(std::string(32, '\xff')), 0x62A8AB43u);
  std::mt19937 rng(32);
  for (int round = 0; round < 200; ++round) {
    std::string text(rng() % 300, '\0');
    for (auto& c : text) c = static_cast<char>(rng());
    // Empty text takes cut 0, because a remainder by its size would divide by zero.
    const std::size_t cut = text.empty() ? 0 : rng() % text.size();
    EXPECT_EQ(crc32c(std::string_view(text).substr(cut), crc32c(std::string_view(text).substr(0, cut))), crc32c(text));
  }
}

}  // namespace
}  // namespace lx_core::utils
