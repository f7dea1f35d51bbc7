// Paradigm's REST replies: every unified operation of its market answered by the input
// (see rest_client.hpp for the input and the oracles).

#include "lx_exchanges/paradigm/future_spread_dashboard/rest/client.hpp"
#include "rest_client.hpp"

namespace {

// The first page of the strategies, as the only one.
std::string one_page() {
  std::string page = fuzz::fixture("paradigm", "strategies_page1.json");
  const std::string next = "\"next\": \"cursor-2\"";
  const auto at = page.find(next);
  fuzz::check(at != std::string::npos, "the strategies' first page names no next one");
  return page.replace(at, next.size(), "\"next\": null");
}

}  // namespace

ORVANE_FUZZ_REST_TARGET(
    fuzz::market<lx_exchanges::paradigm::future_spread_dashboard::rest::client::Client, lx_core::domain::exchanges::entities::CredentialsKind::ParadigmFutureSpreadDashboard>(
        one_page()))
