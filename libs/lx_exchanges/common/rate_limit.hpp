#pragma once
// Rate-limit waits announced by exchanges as a reset instant in a response
// header ("retry when the clock reaches T"), and the endpoint tables that
// say what an exchange's limits count (see RateLimits).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "lx_core/client/rest/rate_gate.hpp"
#include "lx_core/domain/exchanges/common/error.hpp"
#include "lx_core/utils/result.hpp"

namespace lx_exchanges::common {

using lx_core::domain::exchanges::common::RetryDuration;

enum class ResetHeaderFault : std::uint8_t {
  NotText,     // a byte outside visible ASCII
  NotInteger,  // not [+-]digits, or outside the supported date range
};

// The wait from `now_nanos` (nanoseconds since the Unix epoch) until the
// instant `value` names in milliseconds since the epoch, to the nanosecond.
// An instant already passed gives a zero wait.
lx_core::Result<RetryDuration, ResetHeaderFault> wait_until_epoch_millis(std::string_view value,
                                                                          std::int64_t now_nanos);

// ---------------------------------------------------------------- what a limit counts

// A set of request methods: bit m for HTTPMethod m.
using Methods = std::uint8_t;
constexpr Methods method_bit(lx_core::client::rest::HTTPMethod m) noexcept {
  return static_cast<Methods>(1u << static_cast<unsigned>(m));
}
inline constexpr Methods kAnyMethod = 0xff;

// One row of an exchange's endpoint table: a request of `methods` whose
// path ends with `path_end` (whole segments: "/order/create") counts in
// `group`.
struct EndpointGroup {
  std::string_view path_end;
  std::size_t group = 0;
  Methods methods = kAnyMethod;
};

// The group of the first row that matches the endpoint; `otherwise` when none does.
std::size_t endpoint_group(std::span<const EndpointGroup> rows, const lx_core::client::rest::Endpoint& endpoint,
                           std::size_t otherwise = 0) noexcept;

}  // namespace lx_exchanges::common
