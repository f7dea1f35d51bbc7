#pragma once
// Request identity: a random version-4 UUID per request, and the wall clock
// that stamps its start (nanoseconds since the Unix epoch, UTC).

#include <cstdint>
#include <string>

#include <boost/uuid/uuid.hpp>

namespace lx_core::client::rest {

using RequestId = boost::uuids::uuid;

// A fresh random version-4 identifier. Thread-safe.
RequestId new_request_id();

// Hyphenated lower-case form: 8-4-4-4-12 hexadecimal digits.
std::string to_string(const RequestId& id);

// A wall clock reading in nanoseconds since the Unix epoch. Injectable so that
// tests can fix the times printed in the logs.
using WallClock = std::int64_t (*)() noexcept;

std::int64_t system_now_nanos() noexcept;

}  // namespace lx_core::client::rest
