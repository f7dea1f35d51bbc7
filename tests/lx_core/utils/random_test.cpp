/*
 * Draws 1000 random UUIDs and checks their version, their variant and that none repeats.
 */
#include <gtest/gtest.h>

#include <set>

#include <boost/uuid/uuid_io.hpp>

#include "lx_core/utils/random.hpp"

namespace lx_core::utils::random {
namespace {

TEST(RandomUuid, IsVersionFourAndDoesNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {  // spans many refills of the per-thread block
    const auto id = random_uuid();
    EXPECT_EQ(id.version(), boost::uuids::uuid::version_random_number_based);
    EXPECT_EQ(id.variant(), boost::uuids::uuid::variant_rfc_4122);
    seen.insert(boost::uuids::to_string(id));
  }
  // The set drops a repeated id, so its size falls short of 1000 if two match.
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace lx_core::utils::random
