#pragma once
// The Gate.io BTC-settled futures REST client: the shared futures
// implementation (lx_exchanges/gateio/futures/client.hpp) with the inverse
// market's constants.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lx_exchanges/gateio/futures/client.hpp"

namespace lx_exchanges::gateio::inverse::rest {

class Client final : public futures::FuturesClient<false> {
 public:
  Client(futures::ClientParts parts, std::string cross_margin_base_url)
      : FuturesClient(std::move(parts), std::move(cross_margin_base_url)) {}

  // A client from the credentials' configuration; its unified contracts are
  // cached under a key of their own.
  static futures::Task<futures::Res<Client>> create(
      lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
      std::optional<std::string> client_id = std::nullopt,
      std::shared_ptr<lx_core::client::rest::HttpSender> sender = nullptr, HeadersBuilderGateIo::Clock clock = nullptr) {
    return futures::create_client<Client>(std::move(config), std::move(client_id), std::move(sender), clock);
  }
};

}  // namespace lx_exchanges::gateio::inverse::rest
