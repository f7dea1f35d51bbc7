#pragma once
// The reply check of the Zoomex inverse (v1) client. Every v1 reply carries
// "ret_msg", "ret_code" and "rate_limit_reset_ms"; code 0 is success, the
// message "Too many visits!" (exactly, case included) a rate limit until the
// reset instant, and every other code an Unknown error with the reply's
// message and code.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "lx_core/client/rest/common.hpp"
#include "lx_core/domain/exchanges/common/error.hpp"
#include "lx_core/describe/describe.hpp"

namespace lx_exchanges::zoomex::inverse::rest::error {

using lx_core::domain::exchanges::common::ExchangeError;

inline constexpr std::string_view kTooManyVisits = "Too many visits!";

// The three fields the check reads, in the order a missing one is reported.
struct ErrorBody {
  std::string ret_msg;
  std::int64_t ret_code = 0;
  std::int64_t rate_limit_reset_ms = 0;
};

struct ErrorHandlerZoomex {
  static std::optional<ExchangeError> check_error(const lx_core::client::rest::RestResponse& response);
  // check_error with the current time given (nanoseconds since the epoch).
  static std::optional<ExchangeError> check_error_at(const lx_core::client::rest::RestResponse& response,
                                                     std::int64_t now_nanos);
};

}  // namespace lx_exchanges::zoomex::inverse::rest::error

template <>
struct lx_core::serde::Describe<lx_exchanges::zoomex::inverse::rest::error::ErrorBody> {
  using E = lx_exchanges::zoomex::inverse::rest::error::ErrorBody;
  static constexpr std::string_view name = "Error";
  static constexpr auto fields = std::make_tuple(field<&E::ret_msg>("ret_msg"), field<&E::ret_code>("ret_code"),
                                                 field<&E::rate_limit_reset_ms>("rate_limit_reset_ms"));
};
