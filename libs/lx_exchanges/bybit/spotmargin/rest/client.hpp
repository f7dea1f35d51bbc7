#pragma once
// The Bybit spot-margin REST client. Its operations are those of the shared spot
// client (lx_exchanges/bybit/spot/client.hpp); the unified interface comes
// from make_unified_client<Client>.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lx_exchanges/bybit/spot/client.hpp"

namespace lx_exchanges::bybit::spotmargin::rest {

class Client final : public spot::SpotClient {
 public:
  Client(spot::Transport rest_client, std::string base_url, std::string client_id, spot::SpotSymbolMap symbol_info,
         spot::SymbolInfoMap unified_symbol_info)
      : SpotClient(spot::kSpotMargin, std::move(rest_client), std::move(base_url), std::move(client_id),
                   std::move(symbol_info), std::move(unified_symbol_info)) {}
  explicit Client(spot::ClientParts parts) : SpotClient(spot::kSpotMargin, std::move(parts)) {}

  // A client from the credentials' configuration, its instrument list taken
  // from the shared cache or fetched once and cached.
  static spot::Task<spot::Res<Client>> create(lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
                                              std::optional<std::string> client_id = std::nullopt,
                                              std::shared_ptr<lx_core::client::rest::HttpSender> sender = nullptr);
};

}  // namespace lx_exchanges::bybit::spotmargin::rest
