#pragma once
// The Bybit spot and spot-margin clients share one implementation over the
// spot category of the v5 interface: every native operation builds its
// parameters (sorted by key), sends one signed request through the client's
// transport, logs the raw reply, reads the Bybit envelope and converts it.
// The spot-margin market marks every order as leveraged, reads borrowing
// information and takes no order-book snapshots (`Market::margin`).
//
// A client is filled once and only read afterwards, so any number of
// operations may run at once on one client.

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
#include "lx_exchanges/bybit/error.hpp"
#include "lx_exchanges/common/v5_frame.hpp"
#include "lx_exchanges/bybit/headers_builder.hpp"
#include "lx_exchanges/bybit/models/instrument_spot.hpp"
#include "lx_exchanges/bybit/models/order.hpp"
#include "lx_exchanges/common/client_parts.hpp"

namespace lx_exchanges::bybit::spot {

using lx_core::Error;
using lx_core::Res;
using lx_core::domain::exchanges::CancelAllOrdersRequest;
using lx_core::domain::exchanges::CancelOrderRequest;
using lx_core::domain::exchanges::CurrencyPair;
using lx_core::domain::exchanges::Exchange;
using lx_core::domain::exchanges::ExtraParams;
using lx_core::domain::exchanges::OrderRequest;
using lx_core::domain::exchanges::ReplaceOrderRequest;
using lx_core::domain::exchanges::SymbolInfoMap;
using lx_core::domain::exchanges::Task;
using lx_core::domain::exchanges::UnifiedBalance;
using lx_core::domain::exchanges::UnifiedOrderBook;
using lx_core::domain::exchanges::UnifiedOrderUpdate;
using lx_core::domain::exchanges::UnifiedPosition;
using lx_core::domain::exchanges::UnifiedSpotMarginInfo;
namespace frame = common::v5;
using frame::Body;
using common::Query;

// The signed transport of both markets; any non-zero code is an Unknown error.
using Transport = lx_core::client::rest::ExchangeClient<SpotErrorHandlerBybit, HeadersBuilderBybit>;
// Bybit's spot instruments by base and quote coin run together.
using SpotSymbolMap = std::unordered_map<std::string, models::GetSpotSymbolData>;
template <class R>
using Order = lx_core::domain::exchanges::UnifiedOrder<R>;

// The receive window of the spot markets unless one is configured.
inline constexpr std::uint64_t kSpotRecvWindow = 5000;

struct Market {
  Exchange exchange;
  std::string_view log_target;  // the client's module path
  bool margin;
};

inline constexpr Market kSpot{Exchange::BybitSpot, "lx_exchanges::bybit::spot::rest::client", false};
inline constexpr Market kSpotMargin{Exchange::BybitSpotMargin, "lx_exchanges::bybit::spotmargin::rest::client", true};

using ClientParts = common::ClientParts<Transport, models::GetSpotSymbolData>;

// The parts of a client of `market`: signer (receive window 5000 ms unless
// configured), transport, the REST host of the environment (or the
// ORVANE_BYBIT_REST_URL override, or the configured base address) and the
// spot instrument list, read from the cache under the "spot_v5" key shared by
// both markets or fetched from "/v5/market/instruments-info?category=spot"
// (following "nextPageCursor") and stored there. `client_id` defaults to
// "bybit-spot_v5". Demo is refused before anything is sent.
Task<Res<ClientParts>> load_client_parts(Market market,
                                         lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
                                         std::optional<std::string> client_id,
                                         std::shared_ptr<lx_core::client::rest::HttpSender> sender);

class SpotClient : public lx_core::domain::exchanges::RestClient<SpotClient> {
 public:
  SpotClient(Market market, Transport rest_client, std::string base_url, std::string client_id,
             SpotSymbolMap symbol_info, SymbolInfoMap unified_symbol_info);
  SpotClient(Market market, ClientParts parts);

  Exchange exchange() const noexcept { return market_.exchange; }
  std::string client_id() const { return client_id_; }
  Task<std::string> base_url() const;
  const Transport& rest_client() const noexcept { return rest_client_; }
  const SpotSymbolMap& symbol_info() const noexcept { return symbol_info_; }
  const SymbolInfoMap& unified_symbol_info() const noexcept { return unified_symbol_info_; }

  Task<Res<Order<models::CreateOrderResult>>> place_order(OrderRequest order) const;
  // Every local check of the new order runs before the old one is cancelled.
  Task<Res<Order<models::CreateOrderResult>>> replace_order(ReplaceOrderRequest request) const;
  Task<Res<Order<models::CancelOrderResult>>> cancel_order(CancelOrderRequest request) const;
  Task<Res<void>> cancel_all_orders(CancelAllOrdersRequest request) const;
  // One page; the caller passes "cursor" for the next.
  Task<Res<std::vector<Order<models::GetOrderData>>>> get_open_orders(std::optional<CurrencyPair> currency_pair,
                                                                      ExtraParams extra_params) const;
  Task<Res<UnifiedOrderUpdate>> get_order_details(CurrencyPair currency_pair, std::string client_order_id) const;
  Task<Res<std::vector<UnifiedBalance>>> get_account_balance(std::optional<std::vector<std::string>> coins,
                                                             ExtraParams extra_params) const;
  Task<Res<UnifiedOrderBook>> get_order_book_snapshot(CurrencyPair currency_pair, ExtraParams extra_params) const;
  Task<Res<SymbolInfoMap>> get_symbol_info(std::optional<CurrencyPair> currency_pair, ExtraParams extra_params) const;
  Task<Res<std::vector<UnifiedPosition>>> get_open_positions(std::optional<CurrencyPair> currency_pair,
                                                             ExtraParams extra_params) const;
  Task<Res<std::vector<UnifiedSpotMarginInfo>>> get_spot_margin_info(std::vector<std::string> coins) const;

  // Client { rest_client: .., base_url: "..", client_id: "..", symbol_info: {..}, unified_symbol_info: {..} }
  void debug(lx_core::fmt::DebugWriter& w) const;

 private:
  common::RawLog log_spec() const { return {market_.log_target, lx_core::log::Level::Debug}; }
  // The create-order body of `order` with every local check made, and the
  // Referer header of the spot market.
  Res<Body> order_body(const OrderRequest& order, std::optional<std::string>* referer) const;
  Res<std::string> order_quantity(const OrderRequest& order) const;
  Task<Res<Order<models::CreateOrderResult>>> post_order(const OrderRequest& order, Body body,
                                                         std::optional<std::string> referer) const;

  Market market_;
  Transport rest_client_;
  std::string base_url_;
  std::string client_id_;
  SpotSymbolMap symbol_info_;
  SymbolInfoMap unified_symbol_info_;
};

inline void debug_fmt(lx_core::fmt::DebugWriter& w, const SpotClient& c) { c.debug(w); }

}  // namespace lx_exchanges::bybit::spot
