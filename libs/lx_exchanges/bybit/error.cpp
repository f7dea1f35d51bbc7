/*
 * Reads the code and message out of a Bybit reply body and turns them into an optional exchange
 * error, where an empty optional means the reply passed. Both handlers start from read_error_body
 * and then differ in the table they consult and in what a rate limit does. Only the first handler
 * uses the clock and the reset header.
 */
#include "lx_exchanges/bybit/error.hpp"

#include "lx_core/client/rest/request_id.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_exchanges/common/params.hpp"
#include "lx_exchanges/common/rate_limit.hpp"

namespace lx_exchanges::bybit::error {

using lx_core::domain::exchanges::common::ExchangeErrorType;

ExchangeError rate_limit_error(const lx_core::client::rest::RestResponse& response, std::int64_t now_nanos,
                               std::string message, std::optional<std::int64_t> code) {
  ExchangeError out{ExchangeErrorType::rate_limit(), std::move(message), code};
  if (const auto value = response.header.get(kResetHeader)) {
    // The header counts milliseconds while now_nanos counts nanoseconds. A reset at 2,000 ms with
    // the clock at 500,000,000 ns leaves a wait of 1,500 ms. Text that does not read leaves the
    // error without a wait.
    if (auto wait = common::wait_until_epoch_millis(*value, now_nanos))
      out.error_type = ExchangeErrorType::rate_limit(wait.value());
  }
  return out;
}

std::optional<ExchangeError> ErrorHandlerBybit::check_error(const lx_core::client::rest::RestResponse& response) {
  return check_error_at(response, lx_core::client::rest::system_now_nanos());
}

lx_core::Result<Error, ExchangeError> read_error_body(const lx_core::client::rest::RestResponse& response) {
  auto body = lx_core::serde::from_str<Error>(response.content);
  if (!body) return lx_core::Err<ExchangeError>{common::unreadable_content(body.error(), response.content)};
  return std::move(body).value();
}

std::optional<ExchangeError> ErrorHandlerBybit::check_error_at(const lx_core::client::rest::RestResponse& response,
                                                               std::int64_t now_nanos) {
  auto body = read_error_body(response);
  // A body that cannot be read is an error in itself, so it does not pass as success.
  if (!body) return std::move(body).error();
  const Error& e = body.value();
  return kErrorCodes.check(e.code, e.msg,
                           [&] { return std::optional(rate_limit_error(response, now_nanos, e.msg, e.code)); });
}

std::optional<ExchangeError> SpotErrorHandlerBybit::check_error(const lx_core::client::rest::RestResponse& response) {
  auto body = read_error_body(response);
  if (!body) return std::move(body).error();
  const Error& e = body.value();
  // This table holds no rate-limit code, so the callback only fills the parameter.
  return kSpotErrorCodes.check(e.code, e.msg, [] { return std::optional<ExchangeError>(); });
}

}  // namespace lx_exchanges::bybit::error
