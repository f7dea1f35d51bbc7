// Gate's REST replies: every unified operation of its markets answered by the input
// (see rest_client.hpp for the input and the oracles).

#include "lx_exchanges/gateio/linear/rest/client.hpp"
#include "lx_exchanges/gateio/inverse/rest/client.hpp"
#include "lx_exchanges/gateio/spot/rest/client.hpp"
#include "lx_exchanges/gateio/option/rest/client.hpp"
#include "lx_exchanges/gateio/spotmargin/rest/client.hpp"
#include "rest_client.hpp"

// Sets up five Gate markets for one fuzz target, each pairing a REST client type with the
// credentials kind of the same market and a contract or pair list loaded from the gateio fixtures.
// Spot and spot margin share currency_pairs.json, so a change to that fixture reaches both. The
// client and the credentials kind are separate template arguments, so keep them matched when
// adding or changing a market.
ORVANE_FUZZ_REST_TARGET(
    fuzz::market<lx_exchanges::gateio::linear::rest::Client, lx_core::domain::exchanges::entities::CredentialsKind::GateIoLinear>(
        fuzz::fixture("gateio", "futures_contracts.json")),
    fuzz::market<lx_exchanges::gateio::spot::rest::Client, lx_core::domain::exchanges::entities::CredentialsKind::GateIoSpot>(
        fuzz::fixture("gateio", "currency_pairs.json")),
    fuzz::market<lx_exchanges::gateio::inverse::rest::Client, lx_core::domain::exchanges::entities::CredentialsKind::GateIoInverse>(
        fuzz::fixture("gateio", "futures_inverse_contracts.json")),
    fuzz::market<lx_exchanges::gateio::option::rest::Client, lx_core::domain::exchanges::entities::CredentialsKind::GateIoOption>(fuzz::fixture("gateio", "option_contracts_btc.json")),
    fuzz::market<lx_exchanges::gateio::spotmargin::rest::Client, lx_core::domain::exchanges::entities::CredentialsKind::GateIoSpotMargin>(fuzz::fixture("gateio", "currency_pairs.json")))
