#include "lx_exchanges/okx/error.hpp"

#include "lx_core/serde/read.hpp"
#include "lx_exchanges/common/params.hpp"

namespace lx_exchanges::okx::error {

std::optional<ExchangeError> ErrorHandlerOkx::check_error(const lx_core::client::rest::RestResponse& response) {
  auto body = lx_core::serde::from_str<Error>(response.content);
  if (!body) return common::unreadable_content(body.error(), response.content);
  const Error& e = body.value();
  // The rate limit carries OKX's words and code; OKX names no retry time.
  return kErrorCodes.check(e.code, e.msg, [&] {
    return std::optional(ExchangeError{ExchangeErrorType(ExchangeErrorKind::RateLimit), e.msg, e.code});
  });
}

}  // namespace lx_exchanges::okx::error
