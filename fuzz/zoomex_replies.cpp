// Zoomex's REST replies: every unified operation of its markets answered by the input
// (see rest_client.hpp for the input and the oracles).

#include "lx_exchanges/zoomex/copy_trade/rest/client.hpp"
#include "lx_exchanges/zoomex/inverse/rest/client.hpp"
#include "lx_exchanges/zoomex/linear/rest/client.hpp"
#include "rest_client.hpp"

ORVANE_FUZZ_REST_TARGET(
    fuzz::market<lx_exchanges::zoomex::linear::rest::Client, lx_core::domain::exchanges::entities::CredentialsKind::ZoomexLinear>(
        fuzz::fixture("zoomex", "instruments_linear.json")),
    fuzz::market<lx_exchanges::zoomex::inverse::rest::Client, lx_core::domain::exchanges::entities::CredentialsKind::ZoomexInverse>(
        fuzz::fixture("zoomex", "v1_symbols.json")),
    fuzz::market<lx_exchanges::zoomex::copy_trade::rest::Client, lx_core::domain::exchanges::entities::CredentialsKind::ZoomexCopyTrade>(
        fuzz::fixture("zoomex", "copytrading_symbols.json")))
