#pragma once
// The Gate.io spot-margin REST client: the shared spot implementation
// (lx_exchanges/gateio/spot/rest/client.hpp) with the margin market's
// constants.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lx_exchanges/gateio/spot/rest/client.hpp"

namespace lx_exchanges::gateio::spotmargin::rest {

class Client final : public spot::rest::SpotClient {
 public:
  explicit Client(spot::rest::ClientParts parts) : SpotClient(spot::rest::kSpotMargin, std::move(parts)) {}

  // A client from the credentials' configuration; its unified pairs are
  // cached under a key of their own.
  static spot::rest::Task<spot::rest::Res<Client>> create(
      lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
      std::optional<std::string> client_id = std::nullopt,
      std::shared_ptr<lx_core::client::rest::HttpSender> sender = nullptr,
      HeadersBuilderGateIo::Clock clock = nullptr);
};

}  // namespace lx_exchanges::gateio::spotmargin::rest
