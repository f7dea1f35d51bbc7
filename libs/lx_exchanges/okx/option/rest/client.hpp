#pragma once
// The OKX options REST client: the options of the BTC-USD and ETH-USD
// families, loaded once at construction. An option is named from the
// request's pair and its extra parameters "option_price",
// "option_delivery_date" (ms since the epoch) and "option_type" (call or put):
// BTC-USD-250328-90000-C.

#include "lx_exchanges/okx/contract/rest/client.hpp"
#include "lx_exchanges/okx/option/rest/models.hpp"

namespace lx_exchanges::okx::option::rest {

using contract::rest::ContractClient;
using contract::rest::Exchange;
using contract::rest::SymbolInfoMap;
using contract::rest::CurrencyPair;
using contract::rest::ExtraParams;
using lx_core::Res;
using lx_core::domain::exchanges::Task;

// base-quote-yymmdd-price-C|P. Absent parameters leave their part empty (the
// dashes stay); a price text that could change a query is refused, as is a
// delivery date that is no time.
Res<std::string> option_inst_id(const CurrencyPair& pair, const ExtraParams& extra_params);

inline constexpr contract::rest::Market kOption{Exchange::OkxOption,
                                                "lx_exchanges::okx::option::rest::client",
                                                lx_core::log::Level::Debug,
                                                API::Option,
                                                "OPTION",
                                                &option_inst_id,
                                                contract::rest::ContractRule::Option,
                                                nullptr,
                                                false,
                                                false,
                                                false};

// The option instruments of one family (the pair "BTC/USD" is "BTC-USD").
Task<Res<models::SymbolInfoResponse>> get_symbol_info(std::optional<CurrencyPair> currency_pair,
                                                      frame::RequestFrame frame);

class Client final : public ContractClient {
 public:
  Client(Environment env, contract::rest::ClientParts parts) : ContractClient(kOption, env, std::move(parts)) {}

  // Testnet is refused before the cache or the network; the BTC-USD and then
  // the ETH-USD options are read from the shared cache under the option key,
  // or fetched and stored together (nothing is stored when either request
  // fails). `client_id` defaults to "okx-option"; `sender` replaces the HTTPS
  // client (tests).
  static Task<Res<Client>> create(lx_core::domain::exchanges::config::RestConfigCachedWithAPIPassphrase<> config,
                                  std::optional<std::string> client_id = std::nullopt,
                                  std::shared_ptr<lx_core::client::rest::HttpSender> sender = nullptr,
                                  HeadersBuilderOkx::Clock clock = nullptr);

  // Pending option orders, in the option order record.
  Task<Res<std::vector<contract::rest::Order<models::GetOrderResult>>>> get_open_orders(
      std::optional<CurrencyPair> currency_pair, ExtraParams extra_params) const {
    return open_orders_as<models::GetOrderResult>(std::move(currency_pair), std::move(extra_params));
  }
};

}  // namespace lx_exchanges::okx::option::rest
