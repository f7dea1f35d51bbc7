// MEXC's REST replies: every unified operation of its markets answered by the input
// (see rest_client.hpp for the input and the oracles).

#include "lx_exchanges/mexc/futures/client.hpp"
#include "lx_exchanges/mexc/spot/rest/client.hpp"
#include "rest_client.hpp"

ORVANE_FUZZ_REST_TARGET(
    fuzz::market<lx_exchanges::mexc::spot::rest::client::Client, lx_core::domain::exchanges::entities::CredentialsKind::MexcSpot>(
        fuzz::fixture("mexc", "exchange_info.json")),
    fuzz::market<lx_exchanges::mexc::linear::rest::client::Client, lx_core::domain::exchanges::entities::CredentialsKind::MexcLinear>(
        fuzz::fixture("mexc", "contract_detail.json")))
