#include "lx_exchanges/okx/error.hpp"

#include "lx_core/serde/read.hpp"
#include "lx_exchanges/common/params.hpp"

namespace lx_exchanges::okx::error {

std::optional<ExchangeError> ErrorHandlerOkx::check_error(const lx_core::client::rest::RestResponse& response) {
  auto body = lx_core::serde::from_str<Error>(response.content);
  if (!body) return common::unreadable_content(body.error(), response.content);
  const Error& e = body.value();
  // The rate limit carries neither OKX's message nor a retry time.
  return kErrorCodes.check(e.code, e.msg, [] {
    return std::optional(ExchangeError{ExchangeErrorType(ExchangeErrorKind::RateLimit), std::string(), std::nullopt});
  });
}

}  // namespace lx_exchanges::okx::error
