#pragma once
// The reply check of markets whose replies are judged by the transport's
// status rule alone: no body is an error by itself, and each operation reads
// the rest of the reply.

#include <optional>

#include "lx_core/client/rest/common.hpp"
#include "lx_core/domain/exchanges/common/error.hpp"

namespace lx_exchanges::common {

struct NoBodyCheck {
  static std::optional<lx_core::domain::exchanges::common::ExchangeError> check_error(
      const lx_core::client::rest::RestResponse&) {
    return std::nullopt;
  }
};

}  // namespace lx_exchanges::common
