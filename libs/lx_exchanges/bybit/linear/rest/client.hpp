#pragma once
// The Bybit linear (USDT-settled) futures REST client. Its operations are those of
// the shared futures client (lx_exchanges/bybit/futures/client.hpp); the
// unified interface comes from make_unified_client<Client>.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lx_exchanges/bybit/futures/client.hpp"

namespace lx_exchanges::bybit::linear::rest {

class Client final : public futures::FuturesClient {
 public:
  Client(futures::Transport rest_client, std::string base_url, std::string client_id,
         futures::FuturesSymbolMap symbol_info, futures::SymbolInfoMap unified_symbol_info)
      : futures::FuturesClient(futures::kLinear, std::move(rest_client), std::move(base_url), std::move(client_id),
                      std::move(symbol_info), std::move(unified_symbol_info)) {}
  explicit Client(futures::ClientParts parts) : futures::FuturesClient(futures::kLinear, std::move(parts)) {}

  // A client from the credentials' configuration, its instrument list taken
  // from the shared cache or fetched once and cached (load_client_parts).
  static futures::Task<futures::Res<Client>> create(
      lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
      std::optional<std::string> client_id = std::nullopt,
      std::shared_ptr<lx_core::client::rest::HttpSender> sender = nullptr);
};

}  // namespace lx_exchanges::bybit::linear::rest
