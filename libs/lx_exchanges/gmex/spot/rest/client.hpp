#pragma once
// The GMEX spot client: market and limit orders, cancellation by GMEX order
// number or client order identifier, the open orders, and the symbol
// information of the markets loaded at construction (keyed "BTC/USDT"). A
// reply whose "code" is not the success code is the exchange's refusal,
// {Unknown, message, code}. Everything else is not offered.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lx_core/client/rest/exchange_client.hpp"
#include "lx_core/domain/exchanges/config.hpp"
#include "lx_core/domain/exchanges/traits.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/common/client_parts.hpp"
#include "lx_exchanges/gmex/error.hpp"
#include "lx_exchanges/gmex/headers_builder.hpp"
#include "lx_exchanges/gmex/spot/rest/models.hpp"

namespace lx_exchanges::gmex::spot::rest::client {

using lx_core::Error;
using lx_core::Res;
using lx_core::domain::exchanges::CancelAllOrdersRequest;
using lx_core::domain::exchanges::CancelOrderRequest;
using lx_core::domain::exchanges::CurrencyPair;
using lx_core::domain::exchanges::Exchange;
using lx_core::domain::exchanges::ExtraParams;
using lx_core::domain::exchanges::OrderRequest;
using lx_core::domain::exchanges::SymbolInfoMap;
using lx_core::domain::exchanges::Task;
using lx_core::domain::exchanges::UnifiedOrderUpdate;

using Transport = lx_core::client::rest::ExchangeClient<ErrorHandlerGmex, HeadersBuilderGmex>;
using ClientParts = common::ClientParts<Transport, models::SymbolInfoResult>;
template <class R>
using Order = lx_core::domain::exchanges::UnifiedOrder<R>;

inline constexpr std::string_view kLogTarget = "lx_exchanges::gmex::spot::rest::client";

// The markets of the first group of "/api/open/exchange/getMarketList"; a
// reply without any group is "Unable to parse symbol info: data holds no
// market group".
Task<Res<models::MarketList>> get_symbol_info(const Transport& transport, const std::string& base_url);

class Client : public lx_core::domain::exchanges::RestClient<Client> {
 public:
  explicit Client(ClientParts parts)
      : rest_client_(std::move(parts.rest_client)),
        base_url_(std::move(parts.base_url)),
        client_id_(std::move(parts.client_id)),
        symbol_info_(std::move(parts.symbol_info)),
        unified_symbol_info_(std::move(parts.unified_symbol_info)) {}

  // A client from the credentials' configuration (the key alone is used):
  // Demo is refused before the cache or the network; the market list is
  // taken from the shared cache or fetched once and stored there.
  static Task<Res<Client>> create(lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
                                  std::optional<std::string> client_id = std::nullopt,
                                  std::shared_ptr<lx_core::client::rest::HttpSender> sender = nullptr);

  Exchange exchange() const noexcept { return Exchange::GmexSpot; }
  std::string client_id() const { return client_id_; }
  Task<std::string> base_url() const { co_return base_url_; }
  const std::unordered_map<std::string, models::SymbolInfoResult>& symbol_info() const noexcept {
    return symbol_info_;
  }

  Task<Res<Order<models::CreateOrderResult>>> place_order(OrderRequest order) const;
  Task<Res<Order<models::CancelOrderResult>>> cancel_order(CancelOrderRequest request) const;
  Task<Res<std::vector<Order<models::OpenOrderDataResult>>>> get_open_orders(
      std::optional<CurrencyPair> currency_pair, ExtraParams extra_params) const;
  // Every market without a pair; with one, its "BASE/QUOTE" entry or
  // "Unable to find symbol info for BASE/QUOTE".
  Task<Res<SymbolInfoMap>> get_symbol_info(std::optional<CurrencyPair> currency_pair, ExtraParams extra_params) const;
  Task<Res<UnifiedOrderUpdate>> get_order_details(CurrencyPair, std::string) const {
    co_return lx_core::fail("not yet implemented");
  }

  // Client { rest_client: .., base_url: "..", client_id: "..", symbol_info: {..}, unified_symbol_info: {..} }
  void debug(lx_core::fmt::DebugWriter& w) const;

 private:
  Transport rest_client_;
  std::string base_url_;
  std::string client_id_;
  std::unordered_map<std::string, models::SymbolInfoResult> symbol_info_;
  SymbolInfoMap unified_symbol_info_;
};

inline void debug_fmt(lx_core::fmt::DebugWriter& w, const Client& c) { c.debug(w); }

}  // namespace lx_exchanges::gmex::spot::rest::client
