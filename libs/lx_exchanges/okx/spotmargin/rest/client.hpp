#pragma once
// The OKX spot-margin REST client: the shared spot implementation
// (lx_exchanges/okx/spot/rest/client.hpp) with the margin market's constants.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lx_exchanges/okx/spot/rest/client.hpp"

namespace lx_exchanges::okx::spotmargin::rest {

class Client final : public spot::rest::SpotClient {
 public:
  Client(Environment env, spot::rest::ClientParts parts)
      : SpotClient(spot::rest::kSpotMargin, env, std::move(parts)) {}

  // A client from the credentials' configuration; it reads the SPOT
  // instrument list under the same cache key as the spot client.
  static spot::rest::Task<spot::rest::Res<Client>> create(
      lx_core::domain::exchanges::config::RestConfigCachedWithAPIPassphrase<> config,
      std::optional<std::string> client_id = std::nullopt,
      std::shared_ptr<lx_core::client::rest::HttpSender> sender = nullptr,
      HeadersBuilderOkx::Clock clock = nullptr);
};

}  // namespace lx_exchanges::okx::spotmargin::rest
