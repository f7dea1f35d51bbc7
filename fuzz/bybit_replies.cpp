// Bybit's REST replies: every unified operation of its markets answered by the input
// (see rest_client.hpp for the input and the oracles).

#include "lx_exchanges/bybit/linear/rest/client.hpp"
#include "lx_exchanges/bybit/spot/rest/client.hpp"
#include "rest_client.hpp"

ORVANE_FUZZ_REST_TARGET(
    fuzz::market<lx_exchanges::bybit::linear::rest::Client, lx_core::domain::exchanges::entities::CredentialsKind::BybitLinear>(
        fuzz::fixture("bybit", "instruments_linear.json")),
    fuzz::market<lx_exchanges::bybit::spot::rest::Client, lx_core::domain::exchanges::entities::CredentialsKind::BybitSpot>(
        fuzz::fixture("bybit", "instruments_spot.json")))
