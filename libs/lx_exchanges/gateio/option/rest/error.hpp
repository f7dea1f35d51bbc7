#pragma once
// The error handler of the Gate.io options market: Gate.io reports errors on
// this market with the same {"label", "message"} body and the same labels as
// on the spot markets, so the one Gate.io handler serves it.

#include "lx_exchanges/gateio/error.hpp"

namespace lx_exchanges::gateio::option::rest::error {

using gateio::error::ErrorHandlerGateIo;

}  // namespace lx_exchanges::gateio::option::rest::error
