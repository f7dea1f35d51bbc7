// GCC 12 reports the coroutine frames of these constructions as freed by a
// mismatched operator delete; Asio's awaitable frames allocate and free
// through their own class operators, so the report is spurious.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "lx_exchanges/factory/build.hpp"

#include "lx_exchanges/bitmart/futures/client.hpp"
#include "lx_exchanges/bitmart/spot/rest/client.hpp"

namespace lx_exchanges::client::factory {

Task<Res<ClientBox>> bitmart_spot(ExchangeCredentials credentials, SharedCache cache) {
  return build_cached<bitmart::spot::rest::client::Client>(std::move(credentials), std::move(cache));
}

Task<Res<ClientBox>> bitmart_linear(ExchangeCredentials credentials, SharedCache cache) {
  return build_cached<bitmart::linear::rest::client::Client>(std::move(credentials), std::move(cache));
}

Task<Res<ClientBox>> bitmart_inverse(ExchangeCredentials credentials, SharedCache cache) {
  return build_cached<bitmart::inverse::rest::client::Client>(std::move(credentials), std::move(cache));
}

}  // namespace lx_exchanges::client::factory
