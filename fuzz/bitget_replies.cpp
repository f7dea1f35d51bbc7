// Bitget's REST replies: every unified operation of its market answered by the input
// (see rest_client.hpp for the input and the oracles).

#include "lx_exchanges/bitget/linear/rest/client.hpp"
#include "rest_client.hpp"

using Passphrase = lx_core::domain::exchanges::config::RestConfigCachedWithAPIPassphrase<>;

ORVANE_FUZZ_REST_TARGET(
    fuzz::market<lx_exchanges::bitget::linear::rest::client::Client, lx_core::domain::exchanges::entities::CredentialsKind::BitgetLinear, Passphrase>(
        fuzz::fixture("bitget", "contracts.json")))
