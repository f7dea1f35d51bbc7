/*
 * Builds the spot-margin client by awaiting the shared spot loader with the margin market's
 * constants, then wrapping the loaded parts. A failed load is handed back as its own error and no
 * client is constructed.
 */
#include "lx_exchanges/gateio/spotmargin/rest/client.hpp"

namespace lx_exchanges::gateio::spotmargin::rest {

spot::rest::Task<spot::rest::Res<Client>> Client::create(
    lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config, std::optional<std::string> client_id,
    std::shared_ptr<lx_core::client::rest::HttpSender> sender, HeadersBuilderGateIo::Clock clock) {
  auto parts = co_await spot::rest::load_client_parts(spot::rest::kSpotMargin, std::move(config),
                                                      std::move(client_id), std::move(sender), clock);
  if (!parts) co_return lx_core::Err<lx_core::Error>{std::move(parts).error()};
  co_return Client(std::move(parts).value());
}

}  // namespace lx_exchanges::gateio::spotmargin::rest
