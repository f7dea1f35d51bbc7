#pragma once
// The Paradigm reply check: no body is an error by itself. Replies are judged
// by the transport's status rule alone, and the operations read the rest.

#include "lx_exchanges/common/no_body_check.hpp"

namespace lx_exchanges::paradigm::future_spread_dashboard::rest::error {
using ErrorHandlerParadigm = common::NoBodyCheck;
}  // namespace lx_exchanges::paradigm::future_spread_dashboard::rest::error
