#pragma once
// The error handler of every Binance market client: the shared code/msg
// error replies and their code table (common/code_msg_error.hpp).

#include <optional>

#include "lx_core/client/rest/common.hpp"
#include "lx_exchanges/common/code_msg_error.hpp"

namespace lx_exchanges::binance::error {

using lx_core::domain::exchanges::common::ExchangeError;
using lx_core::domain::exchanges::common::ExchangeErrorKind;
using common::code_msg::Error;
using common::code_msg::kErrorCodes;
using common::code_msg::kRateLimitCode;
using common::code_msg::kRateLimitMessage;

struct ErrorHandlerBinance {
  static std::optional<ExchangeError> check_error(const lx_core::client::rest::RestResponse& response) {
    return common::code_msg::check_error(response);
  }
};

}  // namespace lx_exchanges::binance::error

namespace lx_exchanges::binance {
using error::ErrorHandlerBinance;
}
