/*
 * Turns a Bitget reply into an optional error: the body's textual code becomes a number, and the
 * code table's verdict on it picks either the rate limit error shared with Bybit or a table error.
 */
#include "lx_exchanges/bitget/error.hpp"

#include "lx_core/client/rest/request_id.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_exchanges/bybit/error.hpp"
#include "lx_exchanges/common/params.hpp"

namespace lx_exchanges::bitget::error {

std::int64_t table_code(std::string_view code) noexcept {
  if (code == kSuccessCode) return 0;
  // Eighteen digits always fit in 64 signed bits, so the loop cannot overflow; refusing a leading
  // zero keeps "0123" from passing as 123.
  if (code.empty() || code.size() > 18 || code.front() == '0') return -1;
  std::int64_t v = 0;
  for (const char c : code) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Reads the clock here so that check_error_at depends only on its arguments.
std::optional<ExchangeError> ErrorHandlerBitget::check_error(const lx_core::client::rest::RestResponse& response) {
  return check_error_at(response, lx_core::client::rest::system_now_nanos());
}

std::optional<ExchangeError> ErrorHandlerBitget::check_error_at(const lx_core::client::rest::RestResponse& response,
                                                                std::int64_t now_nanos) {
  auto body = lx_core::serde::from_str<Error>(response.content);
  if (!body) return common::unreadable_content(body.error(), response.content);
  const Error& e = body.value();
  const std::int64_t code = table_code(e.code);
  // The table's errors carry our code, the rate limit the exchange's words.
  if (kErrorCodes.verdict(code).action == common::CodeAction::RateLimit)
    return bybit::error::rate_limit_error(response, now_nanos, e.msg, std::nullopt);
  auto error = kErrorCodes.check(code, e.msg, [] { return std::optional<ExchangeError>(); });
  // Replaces the exchange's number with the code reported for the error's kind.
  if (error) error->code = reported_code(error->error_type.kind());
  return error;
}

}  // namespace lx_exchanges::bitget::error
