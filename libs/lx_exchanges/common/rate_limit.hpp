#pragma once
// Rate-limit waits announced by exchanges as a reset instant in a response
// header ("retry when the clock reaches T").

#include <cstdint>
#include <string_view>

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

}  // namespace lx_exchanges::common
