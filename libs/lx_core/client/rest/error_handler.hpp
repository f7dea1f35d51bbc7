#pragma once
// The per-market check of a decoded response. An implementation is a type
// without data whose static check_error looks at the response alone and says
// whether it is the exchange's error reply:
//
//   struct ErrorHandlerAcme {
//     static std::optional<ExchangeError> check_error(const rest::RestResponse& response);
//   };
//
// No result: the response is not an error. The check sees success statuses
// too, so it must recognise an error reply inside a 2xx body, and it must
// report error statuses such as 400, 404 or 500 itself: a response it does not
// report reaches the market client as a RestResponse whatever its status.

#include <concepts>
#include <optional>

#include "lx_core/client/rest/common.hpp"
#include "lx_core/domain/exchanges/common/error.hpp"

namespace lx_core::client {

template <class EH>
concept ErrorHandler = requires(const rest::RestResponse& response) {
  { EH::check_error(response) } -> std::same_as<std::optional<domain::exchanges::common::ExchangeError>>;
};

}  // namespace lx_core::client
