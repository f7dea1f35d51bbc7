#pragma once
// The Bybit error handler of the linear, inverse, option and copy-trading
// clients: reads retCode / retMsg (or the older code / msg, ret_code /
// ret_msg) from every body and maps the code through a table; a rate-limit
// code waits until the instant of the X-Bapi-Limit-Reset-Timestamp header.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "lx_core/client/rest/common.hpp"
#include "lx_core/domain/exchanges/common/error.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_exchanges/bybit/rate_limits.hpp"
#include "lx_exchanges/common/error_table.hpp"

namespace lx_exchanges::bybit::error {

using lx_core::domain::exchanges::common::ExchangeError;
using lx_core::domain::exchanges::common::ExchangeErrorKind;

// The error part of a Bybit body.
struct Error {
  std::string msg;
  std::int64_t code = 0;
};

inline constexpr std::string_view kResetHeader = "X-Bapi-Limit-Reset-Timestamp";

inline constexpr auto kErrorCodes = common::error_code_table(
    ExchangeErrorKind::Unknown,  //
    common::success(0),
    common::code(10003, ExchangeErrorKind::Authentication),
    common::code(10005, ExchangeErrorKind::Authentication),
    common::code(10007, ExchangeErrorKind::Authentication),
    common::code(100028, ExchangeErrorKind::Authentication),
    common::rate_limit(10006),
    common::address_rate_limit(10018),  // the IP's limit
    common::code(110007, ExchangeErrorKind::InsufficientFunds),
    common::code(110001, ExchangeErrorKind::InvalidOrder),
    common::code(110003, ExchangeErrorKind::InvalidOrder),
    common::code(110008, ExchangeErrorKind::InvalidOrder),
    common::code(110019, ExchangeErrorKind::InvalidOrder),
    common::code(110032, ExchangeErrorKind::InvalidOrder),
    common::code(111010, ExchangeErrorKind::InvalidOrder));

// The rate-limit rule: RateLimit with the exchange's words and code, and
// the wait until the reset header's instant (zero once it has passed); no
// wait of its own when the header is absent or does not read.
ExchangeError rate_limit_error(const lx_core::client::rest::RestResponse& response, std::int64_t now_nanos,
                               std::string message, std::optional<std::int64_t> code);

// The spot and spot-margin markets: code 0 is success, every other code an
// Unknown error with its message; no rate-limit rule, no header read.
inline constexpr auto kSpotErrorCodes = common::error_code_table(ExchangeErrorKind::Unknown, common::success(0));

// The body of a reply as an `Error`, or the ParsingError
// "Unable to parse response.content: <reader error>\n<content>".
lx_core::Result<Error, ExchangeError> read_error_body(const lx_core::client::rest::RestResponse& response);

struct ErrorHandlerBybit {
  static constexpr lx_core::client::rest::RateLimits rate_limits = kRateLimits;
  static std::optional<ExchangeError> check_error(const lx_core::client::rest::RestResponse& response);
  // check_error with the current time given (nanoseconds since the epoch).
  static std::optional<ExchangeError> check_error_at(const lx_core::client::rest::RestResponse& response,
                                                     std::int64_t now_nanos);
};

// The reply check of the spot and spot-margin transports.
struct SpotErrorHandlerBybit {
  static constexpr lx_core::client::rest::RateLimits rate_limits = kRateLimits;
  static std::optional<ExchangeError> check_error(const lx_core::client::rest::RestResponse& response);
};

}  // namespace lx_exchanges::bybit::error

template <>
struct lx_core::serde::Describe<lx_exchanges::bybit::error::Error> {
  using E = lx_exchanges::bybit::error::Error;
  static constexpr std::string_view name = "Error";
  static constexpr auto fields = std::make_tuple(field<&E::msg>("msg").alias("retMsg").alias("ret_msg"),
                                                 field<&E::code>("code").alias("retCode").alias("ret_code"));
};

namespace lx_exchanges::bybit {
using error::ErrorHandlerBybit;
using error::SpotErrorHandlerBybit;
}
