// Binance's REST replies: every unified operation of its markets answered by the input
// (see rest_client.hpp for the input and the oracles).

#include "lx_exchanges/binance/inverse/rest/client.hpp"
#include "lx_exchanges/binance/linear/rest/client.hpp"
#include "lx_exchanges/binance/option/rest/client.hpp"
#include "lx_exchanges/binance/spot/rest/client.hpp"
#include "lx_exchanges/binance/spotmargin/rest/client.hpp"
#include "rest_client.hpp"

// Builds the target from five markets, each tying a client type and its credentials kind, fixed at
// compile time, to the text of a recorded instrument list. Spot and spot margin share
// exchange_info.json, so a change to that fixture reaches both; linear, inverse and option each
// have a list of their own. The compiler cannot tell when a file name is paired with the wrong
// client, so keep the two together when adding a market.
ORVANE_FUZZ_REST_TARGET(
    fuzz::market<lx_exchanges::binance::linear::rest::client::Client, lx_core::domain::exchanges::entities::CredentialsKind::BinanceLinear>(
        fuzz::fixture("binance", "fapi_exchange_info.json")),
    fuzz::market<lx_exchanges::binance::inverse::rest::client::Client, lx_core::domain::exchanges::entities::CredentialsKind::BinanceInverse>(
        fuzz::fixture("binance", "dapi_exchange_info.json")),
    fuzz::market<lx_exchanges::binance::spot::rest::client::Client, lx_core::domain::exchanges::entities::CredentialsKind::BinanceSpot>(
        fuzz::fixture("binance", "exchange_info.json")),
    fuzz::market<lx_exchanges::binance::option::rest::client::Client, lx_core::domain::exchanges::entities::CredentialsKind::BinanceOption>(
        fuzz::fixture("binance", "eapi_exchange_info.json")),
    fuzz::market<lx_exchanges::binance::spotmargin::rest::client::Client, lx_core::domain::exchanges::entities::CredentialsKind::BinanceSpotMargin>(
        fuzz::fixture("binance", "exchange_info.json")))
