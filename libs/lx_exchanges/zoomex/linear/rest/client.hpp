#pragma once
// The Zoomex linear futures REST client: Bybit v5's request frame on the
// exchange's "/cloud/trade/v3/" paths, category "linear". Orders are placed
// on "<BASE><QUOTE>-Perp" and cancelled on "<BASE><QUOTE>_Perp".
//
// A client is filled once and only read afterwards, so any number of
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
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/common/client_parts.hpp"
#include "lx_exchanges/common/params.hpp"
#include "lx_exchanges/common/uri.hpp"
#include "lx_exchanges/zoomex/client_frame.hpp"
#include "lx_exchanges/zoomex/models.hpp"

namespace lx_exchanges::zoomex::linear::rest {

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
using lx_core::domain::exchanges::UnifiedFundingRate;
using lx_core::domain::exchanges::UnifiedOrderBook;
using lx_core::domain::exchanges::UnifiedOrderUpdate;
using lx_core::domain::exchanges::UnifiedPosition;
using lx_exchanges::common::Query;

using zoomex::Transport;
using SymbolMap = std::unordered_map<std::string, models::GetFuturesSymbolData>;
using ClientParts = common::ClientParts<Transport, models::GetFuturesSymbolData>;
template <class R>
using Order = lx_core::domain::exchanges::UnifiedOrder<R>;

inline constexpr std::string_view kLogTarget = "lx_exchanges::zoomex::linear::rest::client";
inline constexpr std::string_view kCategory = "linear";
// The instrument suffixes of placement and of cancellation.
inline constexpr std::string_view kPlaceSuffix = "-Perp";
inline constexpr std::string_view kCancelSuffix = "_Perp";
inline constexpr std::string_view kNotYetImplemented = "not yet implemented";

class Client : public lx_core::domain::exchanges::RestClient<Client>,
               public ClientFields<models::GetFuturesSymbolData> {
 public:
  explicit Client(ClientParts parts) : ClientFields(std::move(parts)) {}
  using ClientFields::get_symbol_info;

  // A client from the credentials' configuration; its instrument list is
  // read from the shared cache or fetched (following "nextPageCursor") and
  // stored there. `sender` replaces the HTTPS client (tests).
  static Task<Res<Client>> create(lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
                                  std::optional<std::string> client_id = std::nullopt,
                                  std::shared_ptr<lx_core::client::rest::HttpSender> sender = nullptr);

  Exchange exchange() const noexcept { return Exchange::ZoomexLinear; }

  Task<Res<Order<models::CreateOrderResult>>> place_order(OrderRequest order) const;
  Task<Res<Order<models::CancelOrderResult>>> cancel_order(CancelOrderRequest request) const;
  Task<Res<void>> cancel_all_orders(CancelAllOrdersRequest request) const;
  Task<Res<std::vector<Order<models::GetOrderData>>>> get_open_orders(std::optional<CurrencyPair> currency_pair,
                                                                      ExtraParams extra_params) const;
  Task<Res<UnifiedOrderUpdate>> get_order_details(CurrencyPair currency_pair, std::string client_order_id) const;
  Task<Res<std::vector<UnifiedPosition>>> get_open_positions(std::optional<CurrencyPair> currency_pair,
                                                             ExtraParams extra_params) const;
  Task<Res<bool>> get_current_hedge_mode(ExtraParams extra_params) const;
  Task<Res<std::vector<UnifiedBalance>>> get_account_balance(std::optional<std::vector<std::string>> coins,
                                                             ExtraParams extra_params) const;
  Task<Res<UnifiedOrderBook>> get_order_book_snapshot(CurrencyPair currency_pair, ExtraParams extra_params) const;

  // Not offered on this market: "not yet implemented", nothing sent.
  Task<Res<Order<lx_core::domain::exchanges::NoRecord>>> replace_order(ReplaceOrderRequest) const;
  Task<Res<UnifiedFundingRate>> get_funding_rate(CurrencyPair) const;
  Task<Res<std::vector<Order<lx_core::domain::exchanges::NoRecord>>>> place_batch_order(
      std::vector<OrderRequest>) const;
  Task<Res<std::vector<Order<lx_core::domain::exchanges::NoRecord>>>> cancel_batch_order(
      std::vector<CancelOrderRequest>) const;
  Task<Res<std::vector<Order<lx_core::domain::exchanges::NoRecord>>>> replace_batch_order(
      std::vector<ReplaceOrderRequest>) const;


 private:
  Res<Query> open_orders_query(const std::optional<CurrencyPair>& currency_pair, const ExtraParams& extra_params) const;

};

inline void debug_fmt(lx_core::fmt::DebugWriter& w, const Client& c) { c.debug(w); }

}  // namespace lx_exchanges::zoomex::linear::rest
