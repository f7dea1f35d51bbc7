#pragma once
// The Bitget reply check: every body carries a text "code" ("00000" on
// success) and a "msg" (also accepted as "ret_msg"). Codes are compared as
// whole texts and mapped through the table below; the errors carry Bitget's
// message with a code of the connector's own (100 authentication, 200
// invalid order, 300 insufficient funds, 400 any other code). The
// rate-limit codes wait until the instant of the X-Bapi-Limit-Reset-Timestamp
// header, as the Bybit markets do.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "lx_core/client/rest/common.hpp"
#include "lx_core/domain/exchanges/common/error.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_exchanges/common/error_table.hpp"

namespace lx_exchanges::bitget::error {

using lx_core::domain::exchanges::common::ExchangeError;
using lx_core::domain::exchanges::common::ExchangeErrorKind;

// The error part of a Bitget body.
struct Error {
  std::string code;
  std::string msg;
};

inline constexpr std::string_view kSuccessCode = "00000";

// The number a code text stands for in the table: 0 for "00000", the value
// of a plain decimal text without leading zeros, and -1 (no row) for any
// other text, so "0000" or "01000" never match a listed code.
std::int64_t table_code(std::string_view code) noexcept;

inline constexpr auto kErrorCodes = common::error_code_table(
    ExchangeErrorKind::Unknown,  //
    common::success(0),
    common::code(10003, ExchangeErrorKind::Authentication),
    common::code(10005, ExchangeErrorKind::Authentication),
    common::code(10007, ExchangeErrorKind::Authentication),
    common::code(100028, ExchangeErrorKind::Authentication),
    common::rate_limit(10006),
    common::rate_limit(10018),
    common::code(110001, ExchangeErrorKind::InvalidOrder),
    common::code(110003, ExchangeErrorKind::InvalidOrder),
    common::code(110008, ExchangeErrorKind::InvalidOrder),
    common::code(110019, ExchangeErrorKind::InvalidOrder),
    common::code(110032, ExchangeErrorKind::InvalidOrder),
    common::code(111010, ExchangeErrorKind::InvalidOrder),
    common::code(110007, ExchangeErrorKind::InsufficientFunds),
    common::code(40109, ExchangeErrorKind::OrderNotFound));

// The code an error of the table carries in place of Bitget's: 100
// authentication, 200 invalid order, 300 insufficient funds, 400 any other.
constexpr std::int64_t reported_code(ExchangeErrorKind kind) noexcept {
  switch (kind) {
    case ExchangeErrorKind::Authentication:
      return 100;
    case ExchangeErrorKind::InvalidOrder:
      return 200;
    case ExchangeErrorKind::InsufficientFunds:
      return 300;
    default:
      return 400;
  }
}

struct ErrorHandlerBitget {
  static std::optional<ExchangeError> check_error(const lx_core::client::rest::RestResponse& response);
  // check_error with the current time given (nanoseconds since the epoch).
  static std::optional<ExchangeError> check_error_at(const lx_core::client::rest::RestResponse& response,
                                                     std::int64_t now_nanos);
};

}  // namespace lx_exchanges::bitget::error

template <>
struct lx_core::serde::Describe<lx_exchanges::bitget::error::Error> {
  using E = lx_exchanges::bitget::error::Error;
  static constexpr std::string_view name = "Error";
  static constexpr auto fields =
      std::make_tuple(field<&E::code>("code"), field<&E::msg>("msg").alias("ret_msg"));
};

namespace lx_exchanges::bitget {
using error::ErrorHandlerBitget;
}
