// GCC 12 reports the coroutine frames of these constructions as freed by a
// mismatched operator delete; Asio's awaitable frames allocate and free
// through their own class operators, so the report is spurious.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "lx_exchanges/factory/build.hpp"

#include "lx_exchanges/bitget/linear/rest/client.hpp"

namespace lx_exchanges::client::factory {

Task<Res<ClientBox>> bitget_linear(ExchangeCredentials credentials, SharedCache cache) {
  return build_cached<bitget::linear::rest::client::Client, PassphraseConfig>(std::move(credentials), std::move(cache));
}

}  // namespace lx_exchanges::client::factory
