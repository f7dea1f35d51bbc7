#pragma once
// The error replies of the exchanges that sign their queries the Binance way
// (Binance, MEXC, Bitmart): {"code": <number>, "msg": "..."} or the array
// [msg, code]. A body that reads as that record is an error whose kind comes
// from the one code table below; any other body is no error here, and the
// operation that reads it decides.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "lx_core/client/rest/common.hpp"
#include "lx_core/domain/exchanges/common/error.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_exchanges/common/error_table.hpp"

namespace lx_exchanges::common::code_msg {

using lx_core::domain::exchanges::common::ExchangeError;
using lx_core::domain::exchanges::common::ExchangeErrorKind;

// The error body.
struct Error {
  std::string msg;
  std::int64_t code = 0;
};

// The code of Binance's request-weight limit.
inline constexpr std::int64_t kRateLimitCode = -1003;

// The rows every market of this error form shares, after the row of the
// request-weight code: Binance counts its weight over the whole address
// (IP), MEXC and Bitmart say nothing of -1003's reach, so theirs stays the
// account's.
#define LX_CODE_MSG_ROWS(weight_row)                                                                              \
  weight_row, common::rate_limit(-1015), common::code(-1014, ExchangeErrorKind::OrderNotFound),                 \
      common::code(-2013, ExchangeErrorKind::OrderNotFound),                                                    \
      common::code(-1000, ExchangeErrorKind::Unknown),                                                          \
      common::codes(-1008, -1004, ExchangeErrorKind::ServiceUnavailable),                                       \
      common::code(-2017, ExchangeErrorKind::Authentication),                                                   \
      common::code(-2015, ExchangeErrorKind::Authentication),                                                   \
      common::code(-2014, ExchangeErrorKind::Authentication),                                                   \
      common::codes(-4057, -4056, ExchangeErrorKind::Authentication),                                           \
      common::codes(-1106, -1101, ExchangeErrorKind::UnviableParameter),                                        \
      common::codes(-1136, -1108, ExchangeErrorKind::InvalidOrder)

// MEXC and Bitmart.
inline constexpr auto kErrorCodes =
    common::error_code_table(ExchangeErrorKind::Unknown, LX_CODE_MSG_ROWS(common::rate_limit(kRateLimitCode)));
// The Binance spot and margin markets.
inline constexpr auto kBinanceErrorCodes = common::error_code_table(
    ExchangeErrorKind::Unknown, LX_CODE_MSG_ROWS(common::address_rate_limit(kRateLimitCode)));
// The Binance futures markets answer a successful cancel-all with {"code": 200, "msg": ...}.
inline constexpr auto kFuturesErrorCodes = common::error_code_table(
    ExchangeErrorKind::Unknown, common::success(200), LX_CODE_MSG_ROWS(common::address_rate_limit(kRateLimitCode)));
// The Binance options market answers a successful cancel-all with {"code": 0, "msg": ...}.
inline constexpr auto kOptionErrorCodes = common::error_code_table(
    ExchangeErrorKind::Unknown, common::success(0), LX_CODE_MSG_ROWS(common::address_rate_limit(kRateLimitCode)));
#undef LX_CODE_MSG_ROWS

// The error of a reply body, or nothing when the body is not an error reply.
std::optional<ExchangeError> check_error(const lx_core::client::rest::RestResponse& response);
// The same with kBinanceErrorCodes.
std::optional<ExchangeError> check_binance_error(const lx_core::client::rest::RestResponse& response);
// The same with kFuturesErrorCodes: code 200 is no error.
std::optional<ExchangeError> check_futures_error(const lx_core::client::rest::RestResponse& response);
// The same with kOptionErrorCodes: code 0 is no error.
std::optional<ExchangeError> check_option_error(const lx_core::client::rest::RestResponse& response);

}  // namespace lx_exchanges::common::code_msg

template <>
struct lx_core::serde::Describe<lx_exchanges::common::code_msg::Error> {
  using E = lx_exchanges::common::code_msg::Error;
  static constexpr std::string_view name = "Error";
  static constexpr auto fields = std::make_tuple(field<&E::msg>("msg"), field<&E::code>("code"));
};
