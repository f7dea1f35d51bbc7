/*
 * Reads a reply body as a code and message record and lets a code table decide which error it is,
 * if any. The public functions differ only in the table they hand to one shared template.
 */
#include "lx_exchanges/common/code_msg_error.hpp"

#include "lx_core/serde/read.hpp"

namespace lx_exchanges::common::code_msg {

using lx_core::domain::exchanges::common::ExchangeErrorType;

namespace {

template <class Table>
std::optional<ExchangeError> check_with(const Table& table, const lx_core::client::rest::RestResponse& response) {
  // Only the body is looked at here, not the rest of the response.
  auto body = lx_core::serde::from_str<Error>(response.content);
  if (!body) return std::nullopt;
  // `e` refers into `body` and the lambda captures it by reference, so the lambda must not outlive
  // this call.
  const Error& e = body.value();
  // A rate limit keeps the exchange's code and words; its wait comes from
  // the answer's headers.
  return table.check(e.code, e.msg, [&] { return std::optional(ExchangeError{ExchangeErrorType::rate_limit(), e.msg, e.code}); });
}

}  // namespace

std::optional<ExchangeError> check_error(const lx_core::client::rest::RestResponse& response) {
  return check_with(kErrorCodes, response);
}

std::optional<ExchangeError> check_binance_error(const lx_core::client::rest::RestResponse& response) {
  return check_with(kBinanceErrorCodes, response);
}

std::optional<ExchangeError> check_futures_error(const lx_core::client::rest::RestResponse& response) {
  return check_with(kFuturesErrorCodes, response);
}

std::optional<ExchangeError> check_option_error(const lx_core::client::rest::RestResponse& response) {
  return check_with(kOptionErrorCodes, response);
}

}  // namespace lx_exchanges::common::code_msg
