/*
 * Reads a reply body as KuCoin's code and message and lets the shared code table decide; a body
 * that does not read so gives no error.
 */
#include "lx_exchanges/kucoin/error.hpp"

#include "lx_core/serde/read.hpp"

namespace lx_exchanges::kucoin::error {

std::optional<ExchangeError> ErrorHandlerKucoin::check_error(const lx_core::client::rest::RestResponse& response) {
  auto body = lx_core::serde::from_str<Err>(response.content);
  if (!body) return std::nullopt;
  // The table has no rate-limit row.
  return kErrorCodes.check(body->code, body->msg, [] { return std::optional<ExchangeError>{}; });
}

}  // namespace lx_exchanges::kucoin::error
