/*
 * Builds the inverse client by awaiting the shared contract loader with the inverse market's
 * settings, then wraps the loaded parts or passes the loader's error on.
 */
#include "lx_exchanges/okx/inverse/rest/client.hpp"

namespace lx_exchanges::okx::inverse::rest {

lx_core::domain::exchanges::Task<lx_core::Res<Client>> Client::create(
    lx_core::domain::exchanges::config::RestConfigCachedWithAPIPassphrase<> config,
    std::optional<std::string> client_id, std::shared_ptr<lx_core::client::rest::HttpSender> sender,
    HeadersBuilderOkx::Clock clock) {
  // Copied first, because config is moved into the loader below.
  const Environment env = config.environment;
  auto parts = co_await contract::rest::load_client_parts(contract::rest::kInverse, std::move(config),
                                                          std::move(client_id), std::move(sender), clock);
  if (!parts) co_return lx_core::Err<lx_core::Error>{std::move(parts).error()};
  co_return Client(env, std::move(parts).value());
}

}  // namespace lx_exchanges::okx::inverse::rest
