#pragma once
// The error handler of the Bitmart transports (spot and futures): the shared
// code/msg error replies and their code table (common/code_msg_error.hpp).

#include <optional>

#include "lx_core/client/rest/common.hpp"
#include "lx_exchanges/common/code_msg_error.hpp"

namespace lx_exchanges::bitmart::spot::rest::error {

struct ErrorHandlerBitmart {
  static std::optional<lx_core::domain::exchanges::common::ExchangeError> check_error(
      const lx_core::client::rest::RestResponse& response) {
    return common::code_msg::check_error(response);
  }
};

}  // namespace lx_exchanges::bitmart::spot::rest::error

namespace lx_exchanges::bitmart::linear::rest::error {
using spot::rest::error::ErrorHandlerBitmart;
}
