#pragma once
// The error handler of every Binance market client: the shared code/msg
// error replies and their code table (common/code_msg_error.hpp).

#include <optional>

#include "lx_core/client/rest/common.hpp"
#include "lx_exchanges/binance/rate_limits.hpp"
#include "lx_exchanges/common/code_msg_error.hpp"

namespace lx_exchanges::binance::error {

using lx_core::domain::exchanges::common::ExchangeError;
using lx_core::domain::exchanges::common::ExchangeErrorKind;
using common::code_msg::Error;
inline constexpr const auto& kErrorCodes = common::code_msg::kBinanceErrorCodes;
using common::code_msg::kRateLimitCode;

struct ErrorHandlerBinance {
  static constexpr lx_core::client::rest::RateLimits rate_limits = kRateLimits;
  static std::optional<ExchangeError> check_error(const lx_core::client::rest::RestResponse& response) {
    return common::code_msg::check_binance_error(response);
  }
};

// The USD-M and COIN-M futures markets: the same table, code 200 a success.
struct ErrorHandlerBinanceFutures {
  static constexpr lx_core::client::rest::RateLimits rate_limits = kRateLimits;
  static std::optional<ExchangeError> check_error(const lx_core::client::rest::RestResponse& response) {
    return common::code_msg::check_futures_error(response);
  }
};

// The options market: the same table, code 0 a success.
struct ErrorHandlerBinanceOption {
  static constexpr lx_core::client::rest::RateLimits rate_limits = kRateLimits;
  static std::optional<ExchangeError> check_error(const lx_core::client::rest::RestResponse& response) {
    return common::code_msg::check_option_error(response);
  }
};

}  // namespace lx_exchanges::binance::error

namespace lx_exchanges::binance {
using error::ErrorHandlerBinance;
using error::ErrorHandlerBinanceFutures;
using error::ErrorHandlerBinanceOption;
}
