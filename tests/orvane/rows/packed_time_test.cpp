// Row times held as numbers: a time written as a decimal integer is written
// comes back; any other text is refused.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "orvane/rows/packed_row.hpp"

namespace orvane::rows::packed_time {
namespace {

std::string text_of(std::int64_t ms) {
  char out[kLongestText];
  return std::string(out, write(ms, out));
}

TEST(PackedTime, TakesDecimalIntegersAsWrittenAndNothingElse) {
  const std::vector<std::pair<std::string, std::int64_t>> taken = {
      {"0", 0}, {"1", 1}, {"-1", -1}, {"1700000000000", 1'700'000'000'000},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()}};
  for (const auto& [t, v] : taken) {
    EXPECT_EQ(read(t), v) << t;
    EXPECT_EQ(text_of(v), t);
  }
  for (const std::string t : {"", "-", "+1", "-0", "01", "00", "1.0", "1e3", " 1", "1 ", "9223372036854775808",
                              "-9223372036854775809", "99999999999999999999", "12345678901234567890"})
    EXPECT_FALSE(read(t).has_value()) << t;
}

TEST(PackedTime, SeededTimesComeBackExactly) {
  std::mt19937_64 rnd(11);
  for (int i = 0; i < 100000; ++i) {
    const std::int64_t v = static_cast<std::int64_t>(rnd() >> (rnd() % 64));
    const std::int64_t ms = (rnd() & 1) ? v : -v;
    const std::string t = text_of(ms);
    ASSERT_EQ(read(t), ms) << t;
    ASSERT_FALSE(read("0" + t).has_value()) << t;
  }
}

}  // namespace
}  // namespace orvane::rows::packed_time
