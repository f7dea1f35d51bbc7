#pragma once
// The OKX inverse (coin-margined perpetual swap) REST client.

#include "lx_exchanges/okx/contract/rest/client.hpp"

namespace lx_exchanges::okx::inverse::rest {

using contract::rest::ContractClient;
using contract::rest::CurrencyPair;
using contract::rest::ExtraParams;

class Client final : public ContractClient {
 public:
  Client(Environment env, contract::rest::ClientParts parts)
      : ContractClient(contract::rest::kInverse, env, std::move(parts)) {}

  // Testnet is refused before the cache or the network; the SWAP list is read
  // from the shared cache under the inverse key, or fetched once and stored.
  // `client_id` defaults to "okx-inverse_contract"; `sender` replaces the HTTPS
  // client (tests).
  static lx_core::domain::exchanges::Task<lx_core::Res<Client>> create(
      lx_core::domain::exchanges::config::RestConfigCachedWithAPIPassphrase<> config,
      std::optional<std::string> client_id = std::nullopt,
      std::shared_ptr<lx_core::client::rest::HttpSender> sender = nullptr, HeadersBuilderOkx::Clock clock = nullptr);

  // The inverse market lists its pending orders in the spot order record.
  lx_core::domain::exchanges::Task<lx_core::Res<std::vector<contract::rest::Order<models::GetOrderResult>>>>
  get_open_orders(std::optional<CurrencyPair> currency_pair, ExtraParams extra_params) const {
    return open_orders_as<models::GetOrderResult>(std::move(currency_pair), std::move(extra_params));
  }
};

}  // namespace lx_exchanges::okx::inverse::rest
