#pragma once
// The error handler of every Binance market client. Binance answers a failed
// request with {"code": <negative number>, "msg": "..."}; a body that reads as
// that object (or as the array [msg, code]) is an error whose kind comes from
// the code table; any other body is no error here, and the operation that
// reads it decides.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "lx_core/client/rest/common.hpp"
#include "lx_core/domain/exchanges/common/error.hpp"
#include "lx_core/serde/describe.hpp"
#include "lx_exchanges/common/error_table.hpp"

namespace lx_exchanges::binance::error {

using lx_core::domain::exchanges::common::ExchangeError;
using lx_core::domain::exchanges::common::ExchangeErrorKind;

// The error body.
struct Error {
  std::string msg;
  std::int64_t code = 0;
};

inline constexpr std::int64_t kRateLimitCode = -1003;
// Binance's message of a rate-limit code is replaced by this text.
inline constexpr std::string_view kRateLimitMessage = "TOO_MANY_REQUETS";

// The rows every Binance market shares.
#define LX_BINANCE_ERROR_ROWS                                                                            \
  common::rate_limit(-1003), common::rate_limit(-1015), common::code(-1014, ExchangeErrorKind::OrderNotFound), \
      common::code(-1000, ExchangeErrorKind::Unknown),                                                 \
      common::codes(-1008, -1004, ExchangeErrorKind::ServiceUnavailable),                              \
      common::code(-2017, ExchangeErrorKind::Authentication),                                          \
      common::code(-2015, ExchangeErrorKind::Authentication),                                          \
      common::code(-2014, ExchangeErrorKind::Authentication),                                          \
      common::codes(-4057, -4056, ExchangeErrorKind::Authentication),                                  \
      common::codes(-1106, -1101, ExchangeErrorKind::UnviableParameter),                               \
      common::codes(-1136, -1108, ExchangeErrorKind::InvalidOrder)

inline constexpr auto kErrorCodes = common::error_code_table(ExchangeErrorKind::Unknown, LX_BINANCE_ERROR_ROWS);
// The futures markets answer a successful cancel-all with {"code": 200, "msg": ...}.
inline constexpr auto kFuturesErrorCodes =
    common::error_code_table(ExchangeErrorKind::Unknown, common::success(200), LX_BINANCE_ERROR_ROWS);
#undef LX_BINANCE_ERROR_ROWS

struct ErrorHandlerBinance {
  static std::optional<ExchangeError> check_error(const lx_core::client::rest::RestResponse& response);
};

// The USD-M and COIN-M futures markets: the same table, code 200 a success.
struct ErrorHandlerBinanceFutures {
  static std::optional<ExchangeError> check_error(const lx_core::client::rest::RestResponse& response);
};

}  // namespace lx_exchanges::binance::error

template <>
struct lx_core::serde::Describe<lx_exchanges::binance::error::Error> {
  using E = lx_exchanges::binance::error::Error;
  static constexpr std::string_view name = "Error";
  static constexpr auto fields = std::make_tuple(field<&E::msg>("msg"), field<&E::code>("code"));
};

namespace lx_exchanges::binance {
using error::ErrorHandlerBinance;
using error::ErrorHandlerBinanceFutures;
}
