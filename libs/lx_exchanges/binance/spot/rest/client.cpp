/*
 * Builds the spot client and instantiates the shared family code for its records; create loads the
 * client's parts, then wraps them in a Client or passes their error on.
 */
#include "lx_exchanges/binance/spot/rest/client.hpp"

#include "lx_exchanges/binance/spot/client_impl.hpp"

namespace lx_exchanges::binance::spot_family {
// Relies on client_impl.hpp above, since an explicit instantiation emits only the members whose
// definitions are visible at this point.
template class BasicClient<spot::rest::client::Records>;
}  // namespace lx_exchanges::binance::spot_family

namespace lx_exchanges::binance::spot::rest::client {

spot_family::Task<spot_family::Res<Client>> Client::create(
    lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config, std::optional<std::string> client_id,
    std::shared_ptr<lx_core::client::rest::HttpSender> sender) {
  auto parts =
      co_await spot_family::load_client_parts(spot_family::kSpot, std::move(config), std::move(client_id), std::move(sender));
  if (!parts) co_return lx_core::Err<lx_core::Error>{std::move(parts).error()};
  co_return Client(std::move(parts).value());
}

}  // namespace lx_exchanges::binance::spot::rest::client
