/*
 * Makes random request identifiers, prints them, and reads the system clock, which can be set
 * back, so its readings suit timestamps better than measured durations.
 */
#include "lx_core/client/rest/request_id.hpp"

#include <chrono>

#include <boost/uuid/uuid_io.hpp>

#include "lx_core/utils/random.hpp"

namespace lx_core::client::rest {

RequestId new_request_id() {
  return lx_core::utils::random::random_uuid();
}

std::string to_string(const RequestId& id) { return boost::uuids::to_string(id); }

std::int64_t system_now_nanos() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace lx_core::client::rest
