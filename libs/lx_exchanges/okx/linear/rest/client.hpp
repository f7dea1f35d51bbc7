#pragma once
// The OKX linear (USDT-margined perpetual swap) REST client.

#include "lx_exchanges/okx/contract/rest/client.hpp"

namespace lx_exchanges::okx::linear::rest {

using contract::rest::ContractClient;

class Client final : public ContractClient {
 public:
  Client(Environment env, contract::rest::ClientParts parts)
      : ContractClient(contract::rest::kLinear, env, std::move(parts)) {}

  // Testnet is refused before the cache or the network; the SWAP list is read
  // from the shared cache under the linear key, or fetched once and stored.
  // `client_id` defaults to "okx-linear_contract"; `sender` replaces the HTTPS
  // client (tests).
  static lx_core::domain::exchanges::Task<lx_core::Res<Client>> create(
      lx_core::domain::exchanges::config::RestConfigCachedWithAPIPassphrase<> config,
      std::optional<std::string> client_id = std::nullopt,
      std::shared_ptr<lx_core::client::rest::HttpSender> sender = nullptr, HeadersBuilderOkx::Clock clock = nullptr);
};

}  // namespace lx_exchanges::okx::linear::rest
