#pragma once
// The Gate.io spot and spot-margin REST clients share one implementation:
// both trade on the spot order book, the spot market through the spot account
// ("account": "spot"), the margin market through the cross-margin account
// ("account": "cross_margin"). Each native operation checks its input against
// the pairs loaded at construction, sends one signed request through the
// client's transport, logs the raw reply and reads it into the unified
// records. The two markets differ only in the constants of `Market`: the
// margin market borrows automatically on every placement, reads its balances
// from the cross-margin account, offers the borrowing information and has no
// batch operations. A client order id goes out as "t-" + id and comes back
// without the "t-".
//
// A client is filled once and only read afterwards, so any number of
// operations may run at once on one client.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/value.hpp>

#include "lx_core/client/rest/common.hpp"
#include "lx_core/client/rest/exchange_client.hpp"
#include "lx_core/domain/exchanges/config.hpp"
#include "lx_core/domain/exchanges/traits.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/common/client_parts.hpp"
#include "lx_exchanges/gateio/cross_margin.hpp"
#include "lx_exchanges/gateio/error.hpp"
#include "lx_exchanges/gateio/headers_builder.hpp"
#include "lx_exchanges/gateio/spot/rest/models.hpp"

namespace lx_exchanges::gateio::spot::rest {

using lx_core::Error;
using lx_core::Res;
using lx_core::domain::exchanges::CancelAllOrdersRequest;
using lx_core::domain::exchanges::CancelOrderRequest;
using lx_core::domain::exchanges::CurrencyPair;
using lx_core::domain::exchanges::Exchange;
using lx_core::domain::exchanges::ExtraParams;
using lx_core::domain::exchanges::NativeOp;
using lx_core::domain::exchanges::OrderRequest;
using lx_core::domain::exchanges::ReplaceOrderRequest;
using lx_core::domain::exchanges::SymbolInfoMap;
using lx_core::domain::exchanges::Task;
using lx_core::domain::exchanges::UnifiedBalance;
using lx_core::domain::exchanges::UnifiedOrderBook;
using lx_core::domain::exchanges::UnifiedPosition;
using lx_core::domain::exchanges::UnifiedSpotMarginInfo;

// The signed Gate.io transport.
using Transport = lx_core::client::rest::ExchangeClient<ErrorHandlerGateIo, HeadersBuilderGateIo>;
// Gate.io's own pair records by pair id ("BTC_USDT").
using SpotSymbolMap = std::unordered_map<std::string, models::SymbolInfoResult>;
template <class R>
using Order = lx_core::domain::exchanges::UnifiedOrder<R>;
// Query parameters, all texts.
using Params = std::map<std::string, std::string>;
// A JSON order body.
using OrderBody = std::map<std::string, boost::json::value>;

// What tells the two markets apart.
struct Market {
  Exchange exchange;
  std::string_view log_target;  // the client's module path
  std::string_view cache_suffix;
  bool margin;
  std::string_view account;  // the "account" of orders and order queries
};

inline constexpr Market kSpot{Exchange::GateIoSpot, "lx_exchanges::gateio::spot::rest::client", "spot_symbol_info",
                              false, "spot"};
inline constexpr Market kSpotMargin{Exchange::GateIoSpotMargin, "lx_exchanges::gateio::spotmargin::rest::client",
                                    "spot_margin_symbol_info", true, "cross_margin"};

using ClientParts = common::ClientParts<Transport, models::SymbolInfoResult>;

// Builds the parts of a client of `market`: Demo is refused first, then the
// signer and transport, the host of the environment (or the
// ORVANE_GATEIO_REST_URL override, or the configured address), and the pair
// list, fetched on every construction; the unified map comes from the shared
// cache under the market's own key, or is converted and stored there.
// `client_id` defaults to "gateio-spot"; `sender` replaces the HTTPS client
// (tests); `clock` the signer's seconds clock.
Task<Res<ClientParts>> load_client_parts(Market market, lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
                                         std::optional<std::string> client_id = std::nullopt,
                                         std::shared_ptr<lx_core::client::rest::HttpSender> sender = nullptr,
                                         HeadersBuilderGateIo::Clock clock = nullptr);

class SpotClient : public lx_core::domain::exchanges::RestClient<SpotClient> {
 public:
  SpotClient(Market market, ClientParts parts);

  // ---- identity
  Exchange exchange() const noexcept { return market_.exchange; }
  std::string client_id() const { return client_id_; }
  Task<std::string> base_url() const;
  const Transport& rest_client() const noexcept { return rest_client_; }
  const SpotSymbolMap& symbol_info() const noexcept { return symbol_info_; }
  const SymbolInfoMap& unified_symbol_info() const noexcept { return unified_symbol_info_; }

  // ---- native operations
  Task<Res<Order<models::CreateOrderResult>>> place_order(OrderRequest order) const;
  Task<Res<Order<models::CreateOrderResult>>> replace_order(ReplaceOrderRequest request) const;
  Task<Res<Order<models::CancelOrderResult>>> cancel_order(CancelOrderRequest request) const;
  Task<Res<void>> cancel_all_orders(CancelAllOrdersRequest request) const;
  Task<Res<std::vector<Order<models::GetOrderResult>>>> get_open_orders(std::optional<CurrencyPair> currency_pair,
                                                                        ExtraParams extra_params) const;
  Task<Res<std::vector<UnifiedPosition>>> get_open_positions(std::optional<CurrencyPair> currency_pair,
                                                             ExtraParams extra_params) const;
  Task<Res<std::vector<UnifiedBalance>>> get_account_balance(std::optional<std::vector<std::string>> coins,
                                                             ExtraParams extra_params) const;
  Task<Res<SymbolInfoMap>> get_symbol_info(std::optional<CurrencyPair> currency_pair, ExtraParams extra_params) const;
  Task<Res<UnifiedOrderBook>> get_order_book_snapshot(CurrencyPair currency_pair, ExtraParams extra_params) const;
  // Spot market only.
  Task<Res<std::vector<Order<models::CreateBatchOrderResult>>>> place_batch_order(
      std::vector<OrderRequest> orders) const;
  Task<Res<std::vector<Order<models::CancelBatchOrderResult>>>> cancel_batch_order(
      std::vector<CancelOrderRequest> requests) const;
  // Margin market only: the borrowing terms of the named currencies (exact
  // spelling) joined with what the account holds of them.
  Task<Res<std::vector<UnifiedSpotMarginInfo>>> get_spot_margin_info(std::vector<std::string> coins) const;
  Task<Res<cross_margin::CrossMarginAccountInfo>> get_margin_account_detail() const;

  // The body of one order as placed on this market (with or without
  // "account"); every check comes first.
  Res<OrderBody> order_body(const OrderRequest& order, bool with_account) const;

  // Client { rest_client: .., base_url: "..", client_id: "..", symbol_info: {..}, unified_symbol_info: {..} }
  void debug(lx_core::fmt::DebugWriter& w) const;

 private:
  template <class Body = lx_core::client::rest::NoParams>
  Task<Res<lx_core::client::rest::RestResponse>> send(lx_core::client::rest::HTTPMethod method, std::string_view path,
                                                      const Params* query, std::optional<Body> body,
                                                      std::string label, std::string_view operation) const;

  Market market_;
  Transport rest_client_;
  std::string base_url_;
  std::string client_id_;
  SpotSymbolMap symbol_info_;
  SymbolInfoMap unified_symbol_info_;
};

inline void debug_fmt(lx_core::fmt::DebugWriter& w, const SpotClient& c) { c.debug(w); }

// The Gate.io spot client.
class Client final : public SpotClient {
 public:
  explicit Client(ClientParts parts) : SpotClient(kSpot, std::move(parts)) {}

  static Task<Res<Client>> create(lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
                                  std::optional<std::string> client_id = std::nullopt,
                                  std::shared_ptr<lx_core::client::rest::HttpSender> sender = nullptr,
                                  HeadersBuilderGateIo::Clock clock = nullptr);
};

}  // namespace lx_exchanges::gateio::spot::rest
