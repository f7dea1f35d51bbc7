#pragma once
// Random words and identifiers from the operating system's secure generator,
// drawn in blocks per thread so that one value costs no system call on
// average.

#include <cstdint>

#include <boost/uuid/uuid.hpp>

namespace lx_core::utils::random {

std::uint32_t secure_word();
// A version 4 (random) UUID.
boost::uuids::uuid random_uuid();

}  // namespace lx_core::utils::random
