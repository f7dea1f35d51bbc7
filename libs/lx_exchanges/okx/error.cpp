#include "lx_exchanges/okx/error.hpp"

#include "lx_core/serde/read.hpp"

namespace lx_exchanges::okx::error {

std::optional<ExchangeError> ErrorHandlerOkx::check_error(const lx_core::client::rest::RestResponse& response) {
  auto body = lx_core::serde::from_str<Error>(response.content);
  if (!body) {
    std::string m = "Unable to parse response.content: ";
    m += body.error().to_string();
    m += '\n';
    m += response.content;
    return ExchangeError{ExchangeErrorType(ExchangeErrorKind::ParsingError), std::move(m), std::nullopt};
  }
  const Error& e = body.value();
  // The rate limit carries neither OKX's message nor a retry time.
  return kErrorCodes.check(e.code, e.msg, [] {
    return std::optional(ExchangeError{ExchangeErrorType(ExchangeErrorKind::RateLimit), std::string(), std::nullopt});
  });
}

}  // namespace lx_exchanges::okx::error
