#pragma once
// The Bybit options REST client: the shared futures client
// (lx_exchanges/bybit/futures/client.hpp) on the option market, its
// instruments named by the option symbol of a pair's base and the extra
// parameters "option_delivery_date", "option_price" and "option_type".
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lx_exchanges/bybit/futures/client.hpp"

namespace lx_exchanges::bybit::option::rest {

class Client final : public futures::OptionClient {
 public:
  Client(futures::Transport rest_client, std::string base_url, std::string client_id,
         futures::OptionSymbolMap symbol_info, futures::SymbolInfoMap unified_symbol_info)
      : futures::OptionClient(futures::kOption, std::move(rest_client), std::move(base_url), std::move(client_id),
                              std::move(symbol_info), std::move(unified_symbol_info)) {}
  explicit Client(futures::OptionClientParts parts) : futures::OptionClient(futures::kOption, std::move(parts)) {}
  // A client from the credentials' configuration, its instrument list taken
  // from the shared cache or fetched page by page and cached
  // (load_option_parts).
  static futures::Task<futures::Res<Client>> create(
      lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
      std::optional<std::string> client_id = std::nullopt,
      std::shared_ptr<lx_core::client::rest::HttpSender> sender = nullptr);
};

}  // namespace lx_exchanges::bybit::option::rest
