/*
 * Gives the two Gate.io handlers their check_error: both pass the response body to check_labels
 * and differ only in the label table.
 */
#include "lx_exchanges/gateio/error.hpp"

namespace lx_exchanges::gateio::error {

std::optional<ExchangeError> ErrorHandlerGateIo::check_error(const lx_core::client::rest::RestResponse& response) {
  // Only the body is examined; the rest of the response plays no part in the decision.
  return check_labels(kSpotLabels, response.content);
}

std::optional<ExchangeError> ErrorHandlerGateIoFutures::check_error(const lx_core::client::rest::RestResponse& response) {
  return check_labels(kFuturesLabels, response.content);
}

}  // namespace lx_exchanges::gateio::error
