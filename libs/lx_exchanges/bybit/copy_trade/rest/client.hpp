#pragma once
// The Bybit copy-trading REST client: linear orders of a copy-trading account
// on the shared futures client (lx_exchanges/bybit/futures/client.hpp), with
// its quantity limits from the copy-trading symbol list.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lx_exchanges/bybit/futures/client.hpp"

namespace lx_exchanges::bybit::copy_trade::rest {

class Client final : public futures::CopyTradeClient {
 public:
  Client(futures::Transport rest_client, std::string base_url, std::string client_id,
         futures::CopyTradeSymbolMap symbol_info, futures::SymbolInfoMap unified_symbol_info)
      : futures::CopyTradeClient(futures::kCopyTrade, std::move(rest_client), std::move(base_url),
                                 std::move(client_id), std::move(symbol_info), std::move(unified_symbol_info)) {}
  explicit Client(futures::CopyTradeClientParts parts) : futures::CopyTradeClient(futures::kCopyTrade, std::move(parts)) {}
  // A client from the credentials' configuration, its symbol list taken from
  // the shared cache or fetched once and cached (load_copy_trade_parts).
  static futures::Task<futures::Res<Client>> create(
      lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
      std::optional<std::string> client_id = std::nullopt,
      std::shared_ptr<lx_core::client::rest::HttpSender> sender = nullptr);
};

}  // namespace lx_exchanges::bybit::copy_trade::rest
