#pragma once
// The OKX error handler shared by every OKX market client: reads "code"
// (an integer or integer text) and "msg" from every body and maps the code.
// Code 2 (a batch of which some entries succeeded) is a success: the entries,
// with their own codes, reach the caller. Code 1 ("All operations failed")
// on a single order carries the reason in its entry's "sCode" and "sMsg":
// that code and message are the error's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lx_core/client/rest/common.hpp"
#include "lx_core/domain/exchanges/common/error.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/serde/deserializer.hpp"
#include "lx_exchanges/common/error_table.hpp"

namespace lx_exchanges::okx::error {

using lx_core::domain::exchanges::common::ExchangeError;
using lx_core::domain::exchanges::common::ExchangeErrorKind;
using lx_core::domain::exchanges::common::ExchangeErrorType;

// The error part of an OKX body.
struct Error {
  std::string msg;
  std::int64_t code = 0;
};

// One entry of a failed operation's "data": why OKX refused it.
struct FailedEntry {
  std::optional<std::string> s_code;
  std::optional<std::string> s_msg;
};

// The entries of a body whose "code" is 1.
struct FailedEntries {
  std::vector<FailedEntry> data;
};

inline constexpr std::int64_t kAllFailedCode = 1;
inline constexpr std::int64_t kRateLimitCode = 50011;

inline constexpr auto kErrorCodes = common::error_code_table(
    ExchangeErrorKind::Unknown,  //
    common::success(0),
    common::success(2),
    common::rate_limit(kRateLimitCode),
    common::code(52916, ExchangeErrorKind::InsufficientFunds),
    common::code(51603, ExchangeErrorKind::OrderNotFound),
    common::codes(50100, 50120, ExchangeErrorKind::Authentication),
    common::codes(51000, 51326, ExchangeErrorKind::InvalidOrder));

struct ErrorHandlerOkx {
  static std::optional<ExchangeError> check_error(const lx_core::client::rest::RestResponse& response);
};

}  // namespace lx_exchanges::okx::error

template <>
struct lx_core::serde::Describe<lx_exchanges::okx::error::Error> {
  using E = lx_exchanges::okx::error::Error;
  static constexpr std::string_view name = "Error";
  static constexpr auto fields = std::make_tuple(
      field<&E::msg>("msg"), field<&E::code>("code").read_with<lx_core::utils::deserializer::string_or_i64>());
};

template <>
struct lx_core::serde::Describe<lx_exchanges::okx::error::FailedEntry> {
  using E = lx_exchanges::okx::error::FailedEntry;
  static constexpr std::string_view name = "FailedEntry";
  static constexpr auto fields =
      std::make_tuple(field<&E::s_code>("s_code").alias("sCode"), field<&E::s_msg>("s_msg").alias("sMsg"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::okx::error::FailedEntries> {
  using E = lx_exchanges::okx::error::FailedEntries;
  static constexpr std::string_view name = "FailedEntries";
  static constexpr auto fields = std::make_tuple(field<&E::data>("data"));
};

namespace lx_exchanges::okx {
using error::ErrorHandlerOkx;
}
