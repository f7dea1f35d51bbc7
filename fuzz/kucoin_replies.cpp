// KuCoin's REST replies: every unified operation of its markets answered by the input
// (see rest_client.hpp for the input and the oracles).

#include "lx_exchanges/kucoin/linear/rest/client.hpp"
#include "lx_exchanges/kucoin/inverse/rest/client.hpp"
#include "lx_exchanges/kucoin/spot/rest/client.hpp"
#include "lx_exchanges/kucoin/spotmargin/rest/client.hpp"
#include "rest_client.hpp"

using Passphrase = lx_core::domain::exchanges::config::RestConfigCachedWithAPIPassphrase<>;

// Each client is paired by hand with the credentials kind of its own market, so the two must
// change together. All four name Passphrase as the config type; left out, the template's default
// would be taken, as the MEXC markets do. Two recorded fixtures serve the four markets: linear and
// inverse share the futures contract list, spot and spot margin the spot symbols, so changing one
// fixture changes two markets.
ORVANE_FUZZ_REST_TARGET(
    fuzz::market<lx_exchanges::kucoin::linear::rest::Client, lx_core::domain::exchanges::entities::CredentialsKind::KucoinLinear, Passphrase>(
        fuzz::fixture("kucoin", "futures_contracts_active.json")),
    fuzz::market<lx_exchanges::kucoin::spot::rest::Client, lx_core::domain::exchanges::entities::CredentialsKind::KucoinSpot, Passphrase>(
        fuzz::fixture("kucoin", "spot_symbols.json")),
    fuzz::market<lx_exchanges::kucoin::inverse::rest::Client, lx_core::domain::exchanges::entities::CredentialsKind::KucoinInverse, Passphrase>(
        fuzz::fixture("kucoin", "futures_contracts_active.json")),
    fuzz::market<lx_exchanges::kucoin::spotmargin::rest::Client, lx_core::domain::exchanges::entities::CredentialsKind::KucoinSpotMargin, Passphrase>(fuzz::fixture("kucoin", "spot_symbols.json")))
