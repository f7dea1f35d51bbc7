// Bybit's REST replies: every unified operation of its markets answered by the input
// (see rest_client.hpp for the input and the oracles).

#include "lx_exchanges/bybit/inverse/rest/client.hpp"
#include "lx_exchanges/bybit/linear/rest/client.hpp"
#include "lx_exchanges/bybit/spot/rest/client.hpp"
#include "lx_exchanges/bybit/copy_trade/rest/client.hpp"
#include "lx_exchanges/bybit/option/rest/client.hpp"
#include "lx_exchanges/bybit/spotmargin/rest/client.hpp"
#include "rest_client.hpp"

namespace {

// The inverse market's list: the linear one's contracts under its category.
std::string inverse_list() {
  // A string of its own, so the edit below leaves the linear market's list as it is.
  std::string list = fuzz::fixture("bybit", "instruments_linear.json");
  const std::string linear = "\"category\": \"linear\"";
  // The match is exact, down to the one space after the colon, and only the first occurrence
  // changes: 20 characters become 21 and the contracts after it keep their text. If the fixture is
  // reformatted and nothing matches, find gives npos and replace throws std::out_of_range, so a
  // list still marked linear is never returned.
  list.replace(list.find(linear), linear.size(), "\"category\": \"inverse\"");
  return list;
}

}  // namespace

// Spot margin reads the same instruments_spot.json as spot, and the inverse list is derived from
// instruments_linear.json, so an edit to either fixture changes two markets at once.
ORVANE_FUZZ_REST_TARGET(
    fuzz::market<lx_exchanges::bybit::linear::rest::Client, lx_core::domain::exchanges::entities::CredentialsKind::BybitLinear>(
        fuzz::fixture("bybit", "instruments_linear.json")),
    fuzz::market<lx_exchanges::bybit::spot::rest::Client, lx_core::domain::exchanges::entities::CredentialsKind::BybitSpot>(
        fuzz::fixture("bybit", "instruments_spot.json")),
    fuzz::market<lx_exchanges::bybit::inverse::rest::Client, lx_core::domain::exchanges::entities::CredentialsKind::BybitInverse>(inverse_list()),
    fuzz::market<lx_exchanges::bybit::option::rest::Client, lx_core::domain::exchanges::entities::CredentialsKind::BybitOption>(fuzz::fixture("bybit", "instruments_option.json")),
    fuzz::market<lx_exchanges::bybit::copy_trade::rest::Client, lx_core::domain::exchanges::entities::CredentialsKind::BybitCopyTrade>(fuzz::fixture("bybit", "copytrading_symbols.json")),
    fuzz::market<lx_exchanges::bybit::spotmargin::rest::Client, lx_core::domain::exchanges::entities::CredentialsKind::BybitSpotMargin>(fuzz::fixture("bybit", "instruments_spot.json")))
