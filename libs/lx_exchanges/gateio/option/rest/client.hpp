#pragma once
// The Gate.io options REST client: the option contracts of the underlyings
// BTC_USDT and ETH_USDT, loaded once at construction and kept by contract
// name. An option is named from the request's pair and its extra parameters
// "option_price" (the strike text, unchanged), "option_delivery_date" (ms
// since the epoch, as text) and "option_type" (call or put):
// BTC_USDT-20240628-50000-C.
//
// Orders, positions, contracts and the options account go to the options
// host. A client order id goes out as "t-" + id and comes back without the
// "t-". A client is filled once and only read afterwards, so any number of
// operations may run at once on one client.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lx_core/client/rest/common.hpp"
#include "lx_core/client/rest/exchange_client.hpp"
#include "lx_core/domain/exchanges/config.hpp"
#include "lx_core/domain/exchanges/traits.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/serde/skipping_list.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/common/client_parts.hpp"
#include "lx_exchanges/gateio/headers_builder.hpp"
#include "lx_exchanges/gateio/option/rest/error.hpp"
#include "lx_exchanges/gateio/option/rest/models.hpp"

namespace lx_exchanges::gateio::option::rest {

using lx_core::Res;
using lx_core::domain::exchanges::CancelAllOrdersRequest;
using lx_core::domain::exchanges::CancelOrderRequest;
using lx_core::domain::exchanges::CurrencyPair;
using lx_core::domain::exchanges::Exchange;
using lx_core::domain::exchanges::ExtraParams;
using lx_core::domain::exchanges::NativeOp;
using lx_core::domain::exchanges::NativeOps;
using lx_core::domain::exchanges::OrderRequest;
using lx_core::domain::exchanges::SymbolInfoMap;
using lx_core::domain::exchanges::Task;
using lx_core::domain::exchanges::UnifiedBalance;
using lx_core::domain::exchanges::UnifiedPosition;

// The signed Gate.io transport of the options market.
using Transport = lx_core::client::rest::ExchangeClient<error::ErrorHandlerGateIo, HeadersBuilderGateIo>;
// Gate.io's own contract records by contract name.
using OptionSymbolMap = std::unordered_map<std::string, models::SymbolInfoResult>;
template <class R>
using Order = lx_core::domain::exchanges::UnifiedOrder<R>;
using ClientParts = common::ClientParts<Transport, models::SymbolInfoResult>;

inline constexpr std::string_view kLogTarget = "lx_exchanges::gateio::option::rest::client";

// <BASE>_<QUOTE>-<yyyymmdd>-<price>-<C|P>. An absent parameter leaves its
// part empty (BTC_USDT--- without any). Refused: an "option_type" other than
// c, call, p or put in any case ("Invalid option_type: <text>"), a delivery
// date that is no whole number of milliseconds, and a name that could change
// a query (& = + # % ? or a control character).
Res<std::string> option_contract_name(const CurrencyPair& pair, const ExtraParams& extra_params);

// The option contracts Gate.io lists, of one underlying ("underlying=BTC_USDT")
// or of all; a contract that does not read is skipped with a warning.
Task<Res<lx_core::serde::SkippingList<models::SymbolInfoResult>>> get_symbol_info(
    const std::string& base_url, std::optional<CurrencyPair> underlying, const Transport& rest_client);

class Client : public lx_core::domain::exchanges::RestClient<Client> {
 public:
  static constexpr NativeOps kDoesNotSupport{NativeOp::replace_order, NativeOp::get_order_book_snapshot};

  // `cross_margin_base_url`: the spot host of the environment, kept as part
  // of the client's identity.
  Client(ClientParts parts, std::string cross_margin_base_url);

  // Demo is refused before the cache or the network; the contracts of
  // BTC_USDT and then ETH_USDT are fetched on every construction (a failed
  // request ends it), and the unified map comes from the shared cache under
  // the options key, or is converted and stored there. `client_id` defaults
  // to "gateio-option"; `sender` replaces the HTTPS client (tests); `clock`
  // the signer's seconds clock.
  static Task<Res<Client>> create(lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
                                  std::optional<std::string> client_id = std::nullopt,
                                  std::shared_ptr<lx_core::client::rest::HttpSender> sender = nullptr,
                                  HeadersBuilderGateIo::Clock clock = nullptr);

  // ---- identity
  Exchange exchange() const noexcept { return Exchange::GateIoOption; }
  std::string client_id() const { return client_id_; }
  Task<std::string> base_url() const;
  const std::string& cross_margin_base_url() const noexcept { return cross_margin_base_url_; }
  const Transport& rest_client() const noexcept { return rest_client_; }
  const OptionSymbolMap& symbol_info() const noexcept { return symbol_info_; }
  const SymbolInfoMap& unified_symbol_info() const noexcept { return unified_symbol_info_; }

  // ---- native operations
  // Market and limit orders only; the quantity in whole contracts of the
  // contract's multiplier, within its size bounds; nothing is sent when a
  // check fails.
  Task<Res<Order<models::CreateOrderResult>>> place_order(OrderRequest order) const;
  Task<Res<Order<models::CancelOrderResult>>> cancel_order(CancelOrderRequest request) const;
  // Every order of the named contract; "side" and "underlying" of the extra
  // parameters narrow it.
  Task<Res<void>> cancel_all_orders(CancelAllOrdersRequest request) const;
  Task<Res<std::vector<Order<models::GetOrderResult>>>> get_open_orders(std::optional<CurrencyPair> currency_pair,
                                                                        ExtraParams extra_params) const;
  Task<Res<std::vector<UnifiedPosition>>> get_open_positions(std::optional<CurrencyPair> currency_pair,
                                                             ExtraParams extra_params) const;
  Task<Res<std::vector<UnifiedBalance>>> get_account_balance(std::optional<std::vector<std::string>> coins,
                                                             ExtraParams extra_params) const;
  // Without a pair every contract; with one the single contract it names.
  Task<Res<SymbolInfoMap>> get_symbol_info(std::optional<CurrencyPair> currency_pair, ExtraParams extra_params) const;

  // Client { rest_client: .., base_url: "..", get_cross_margin_base_url: "..", client_id: "..",
  // symbol_info: {..}, unified_symbol_info: {..} }
  void debug(lx_core::fmt::DebugWriter& w) const;

 private:
  Transport rest_client_;
  std::string base_url_;
  std::string cross_margin_base_url_;
  std::string client_id_;
  OptionSymbolMap symbol_info_;
  SymbolInfoMap unified_symbol_info_;
};

inline void debug_fmt(lx_core::fmt::DebugWriter& w, const Client& c) { c.debug(w); }

}  // namespace lx_exchanges::gateio::option::rest
