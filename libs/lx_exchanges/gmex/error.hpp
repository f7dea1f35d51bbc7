#pragma once
// The GMEX reply check: the transport judges the status alone; each
// operation reads the reply's "code" itself.

#include "lx_exchanges/common/no_body_check.hpp"

namespace lx_exchanges::gmex::error {
using ErrorHandlerGmex = common::NoBodyCheck;
}  // namespace lx_exchanges::gmex::error

namespace lx_exchanges::gmex {
using error::ErrorHandlerGmex;
}
