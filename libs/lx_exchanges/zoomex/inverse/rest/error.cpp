/*
 * Decides whether a reply means success, a rate limit or another exchange error, by parsing its
 * body into ErrorBody. check_error supplies the system time and check_error_at does the work, so
 * the outcome depends only on its two arguments.
 */
#include "lx_exchanges/zoomex/inverse/rest/error.hpp"

#include "lx_core/client/rest/request_id.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_exchanges/common/params.hpp"
#include "lx_exchanges/common/rate_limit.hpp"

namespace lx_exchanges::zoomex::inverse::rest::error {

using lx_core::domain::exchanges::common::ExchangeErrorKind;
using lx_core::domain::exchanges::common::ExchangeErrorType;

std::optional<ExchangeError> ErrorHandlerZoomex::check_error(const lx_core::client::rest::RestResponse& response) {
  return check_error_at(response, lx_core::client::rest::system_now_nanos());
}

std::optional<ExchangeError> ErrorHandlerZoomex::check_error_at(const lx_core::client::rest::RestResponse& response,
                                                                std::int64_t now_nanos) {
  auto body = lx_core::serde::from_str<ErrorBody>(response.content);
  // A body that does not parse counts as an error, never as success.
  if (!body) return common::unreadable_content(body.error(), response.content);
  const ErrorBody& e = body.value();
  // Tested before the message, so code 0 is a success whatever ret_msg says.
  if (e.ret_code == 0) return std::nullopt;
  if (e.ret_msg == kTooManyVisits) {
    // A reset instant outside the supported date range carries no wait.
    auto wait = common::wait_until_epoch_millis(std::to_string(e.rate_limit_reset_ms), now_nanos);
    // The rate limit error leaves message and code empty; only the kind and the optional wait are
    // passed on.
    return ExchangeError{ExchangeErrorType::rate_limit(wait ? std::optional(wait.value()) : std::nullopt), {},
                         std::nullopt};
  }
  return ExchangeError{ExchangeErrorType(ExchangeErrorKind::Unknown), e.ret_msg, e.ret_code};
}

}  // namespace lx_exchanges::zoomex::inverse::rest::error
