#pragma once
// The reply check of every KuCoin market (spot, spot margin, linear and
// inverse futures). A body that reads as {"code": "<integer text>", "msg":
// "..."} (or the array [code, msg]) is an error unless the code is 200000; its
// kind comes from the one code table below, with KuCoin's message and code.
// Any other body (not JSON, a code given as a number, no "msg") is no error
// here: the HTTP status and the operation's own reading decide. The 403 rule
// of the KuCoin markets lives in the shared status mapping.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "lx_core/client/rest/common.hpp"
#include "lx_core/domain/exchanges/common/error.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/serde/deserializer.hpp"
#include "lx_exchanges/common/error_table.hpp"

namespace lx_exchanges::kucoin::error {

using lx_core::domain::exchanges::common::ExchangeError;
using lx_core::domain::exchanges::common::ExchangeErrorKind;

// The error part of a KuCoin body.
struct Err {
  std::int64_t code = 0;
  std::string msg;
};

inline constexpr std::int64_t kSuccessCode = 200000;

inline constexpr auto kErrorCodes = common::error_code_table(
    ExchangeErrorKind::Unknown,  //
    common::success(kSuccessCode),
    common::codes(200001, 200003, ExchangeErrorKind::InvalidOrder),
    common::codes(400001, 400007, ExchangeErrorKind::Authentication));

struct ErrorHandlerKucoin {
  static std::optional<ExchangeError> check_error(const lx_core::client::rest::RestResponse& response);
};

}  // namespace lx_exchanges::kucoin::error

template <>
struct lx_core::serde::Describe<lx_exchanges::kucoin::error::Err> {
  using E = lx_exchanges::kucoin::error::Err;
  static constexpr std::string_view name = "Err";
  static constexpr auto fields = std::make_tuple(
      field<&E::code>("code").read_with<&lx_core::utils::deserializer::de_str<std::int64_t>>(), field<&E::msg>("msg"));
};

namespace lx_exchanges::kucoin {
using error::ErrorHandlerKucoin;
}
