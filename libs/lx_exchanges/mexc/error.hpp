#pragma once
// The error handlers of the MEXC transports (spot and futures): the shared
// code/msg error replies and their code table (common/code_msg_error.hpp).

#include <optional>

#include "lx_core/client/rest/common.hpp"
#include "lx_exchanges/common/code_msg_error.hpp"

namespace lx_exchanges::mexc::spot::rest::error {

struct ErrorHandlerMexc {
  static std::optional<lx_core::domain::exchanges::common::ExchangeError> check_error(
      const lx_core::client::rest::RestResponse& response) {
    return common::code_msg::check_error(response);
  }
};

}  // namespace lx_exchanges::mexc::spot::rest::error

namespace lx_exchanges::mexc::linear::rest::error {
using spot::rest::error::ErrorHandlerMexc;
}
