// Bitmart's REST replies: every unified operation of its markets answered by the input
// (see rest_client.hpp for the input and the oracles).

#include "lx_exchanges/bitmart/futures/client.hpp"
#include "lx_exchanges/bitmart/spot/rest/client.hpp"
#include "rest_client.hpp"

ORVANE_FUZZ_REST_TARGET(
    fuzz::market<lx_exchanges::bitmart::spot::rest::client::Client, lx_core::domain::exchanges::entities::CredentialsKind::BitmartSpot>(
        fuzz::fixture("bitmart", "symbols_details.json")),
    fuzz::market<lx_exchanges::bitmart::linear::rest::client::Client, lx_core::domain::exchanges::entities::CredentialsKind::BitmartLinear>(
        fuzz::fixture("bitmart", "contract_details.json")))
