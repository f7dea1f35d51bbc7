// OKX's REST replies: every unified operation of its markets answered by the input
// (see rest_client.hpp for the input and the oracles).

#include "lx_exchanges/okx/linear/rest/client.hpp"
#include "lx_exchanges/okx/inverse/rest/client.hpp"
#include "lx_exchanges/okx/spot/rest/client.hpp"
#include "lx_exchanges/okx/option/rest/client.hpp"
#include "lx_exchanges/okx/spotmargin/rest/client.hpp"
#include "rest_client.hpp"

using Passphrase = lx_core::domain::exchanges::config::RestConfigCachedWithAPIPassphrase<>;

// Builds one fuzz entry point over five markets, the first input byte modulo five choosing among
// them in the order listed here: a first byte of 7 gives 2, the inverse market. Reordering or
// inserting entries therefore sends a saved input to another market. The list is a function-local
// static, so the fixtures are loaded once, on the first input, while clients are built anew for
// each. Spot and spot margin start from the same fixture.
ORVANE_FUZZ_REST_TARGET(
    fuzz::market<lx_exchanges::okx::linear::rest::Client, lx_core::domain::exchanges::entities::CredentialsKind::OkxLinear, Passphrase>(
        fuzz::fixture("okx", "instruments_swap.json")),
    fuzz::market<lx_exchanges::okx::spot::rest::Client, lx_core::domain::exchanges::entities::CredentialsKind::OkxSpot, Passphrase>(
        fuzz::fixture("okx", "instruments_spot.json")),
    fuzz::market<lx_exchanges::okx::inverse::rest::Client, lx_core::domain::exchanges::entities::CredentialsKind::OkxInverse, Passphrase>(
        fuzz::fixture("okx", "instruments_swap_inverse.json")),
    fuzz::market<lx_exchanges::okx::option::rest::Client, lx_core::domain::exchanges::entities::CredentialsKind::OkxOption, Passphrase>(fuzz::fixture("okx", "instruments_option_btc.json")),
    fuzz::market<lx_exchanges::okx::spotmargin::rest::Client, lx_core::domain::exchanges::entities::CredentialsKind::OkxSpotMargin, Passphrase>(fuzz::fixture("okx", "instruments_spot.json")))
