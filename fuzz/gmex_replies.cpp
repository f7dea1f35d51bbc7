// GMEX's REST replies: every unified operation of its market answered by the input
// (see rest_client.hpp for the input and the oracles).

#include "lx_exchanges/gmex/spot/rest/client.hpp"
#include "rest_client.hpp"

ORVANE_FUZZ_REST_TARGET(
    fuzz::market<lx_exchanges::gmex::spot::rest::client::Client, lx_core::domain::exchanges::entities::CredentialsKind::GmexSpot>(
        fuzz::fixture("gmex", "market_list.json")))
