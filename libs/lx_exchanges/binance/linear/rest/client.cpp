/*
 * Builds the USD-M client by awaiting the shared loader under the LinearRecords types and moving
 * the parts it returns into a Client; a load error goes back to the caller unchanged.
 */
#include "lx_exchanges/binance/linear/rest/client.hpp"

namespace lx_exchanges::binance::linear::rest::client {

futures::Task<futures::Res<Client>> Client::create(lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
                                                   std::optional<std::string> client_id,
                                                   std::shared_ptr<lx_core::client::rest::HttpSender> sender) {
  auto parts = co_await futures::load_client_parts<futures::LinearRecords>(std::move(config), std::move(client_id),
                                                                     std::move(sender));
  if (!parts) co_return lx_core::Err<lx_core::Error>{std::move(parts).error()};
  // Passes no clock, so the client keeps the constructor's null default.
  co_return Client(std::move(parts).value());
}

}  // namespace lx_exchanges::binance::linear::rest::client
