#pragma once
// The Gate.io USDT-settled (linear) and BTC-settled (inverse) futures REST
// clients share one implementation. Each native operation checks its input
// against the contracts loaded at construction, sends one signed request
// through the shared Gate.io frame, reads the reply into the futures records
// and converts it. The markets differ in the constants of `Market` (settle
// currency, paths, exchange, cache key) and in the operations the inverse
// market does not offer.
//
// Sizes are whole contracts, sent as JSON integers: a quantity in base units
// divided by the contract's multiplier as decimals and cut toward zero (0.3
// at 0.1 is 3), negative for a sell; a reported size becomes |size| ×
// multiplier. On the inverse market a multiplier of 0 counts as 1 (one
// contract is one USD). Prices are sent as texts, cut toward zero to the
// contract's price step. A client order id goes out as "t-" + id (an id that
// already is Gate.io's "t-" text as it is) and comes back without the "t-". Balances are the market's own futures account.
//
// A client is filled once and only read afterwards, so any number of
// operations may run at once on one client.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "lx_core/client/rest/common.hpp"
#include "lx_core/client/rest/exchange_client.hpp"
#include "lx_core/domain/exchanges/config.hpp"
#include "lx_core/domain/exchanges/traits.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/common/client_parts.hpp"
#include "lx_exchanges/common/uri.hpp"
#include "lx_exchanges/gateio/error.hpp"
#include "lx_exchanges/gateio/futures/models.hpp"
#include "lx_exchanges/gateio/headers_builder.hpp"
#include "lx_exchanges/gateio/spot/rest/models.hpp"

namespace lx_exchanges::gateio::futures {

using lx_core::Error;
using lx_core::Res;
using lx_core::domain::exchanges::CancelAllOrdersRequest;
using lx_core::domain::exchanges::CancelOrderRequest;
using lx_core::domain::exchanges::CurrencyPair;
using lx_core::domain::exchanges::Exchange;
using lx_core::domain::exchanges::ExtraParams;
using lx_core::domain::exchanges::NativeOp;
using lx_core::domain::exchanges::NativeOps;
using lx_core::domain::exchanges::OrderRequest;
using lx_core::domain::exchanges::ReplaceOrderRequest;
using lx_core::domain::exchanges::SymbolInfoMap;
using lx_core::domain::exchanges::Task;
using lx_core::domain::exchanges::UnifiedBalance;
using lx_core::domain::exchanges::UnifiedFundingRate;
using lx_core::domain::exchanges::UnifiedOrderBook;
using lx_core::domain::exchanges::UnifiedOrderUpdate;
using lx_core::domain::exchanges::UnifiedPosition;

// The signed Gate.io futures transport.
using Transport = lx_core::client::rest::ExchangeClient<ErrorHandlerGateIoFutures, HeadersBuilderGateIo>;
// Gate.io's contract records by contract name ("BTC_USDT").
using ContractMap = std::unordered_map<std::string, models::SymbolInfoResult>;
template <class R>
using Order = lx_core::domain::exchanges::UnifiedOrder<R>;
using ClientParts = common::ClientParts<Transport, models::SymbolInfoResult>;
// A JSON order body.
using OrderBody = std::map<std::string, boost::json::value>;
// An entry of a batch placement: the placed order, or Gate.io's refusal.
using CreateBatchOrderResult = std::variant<models::CreateOrderResult, spot::rest::models::BatchOrderRejection>;

// What tells the two markets apart.
struct Market {
  Exchange exchange;
  API api;                      // the signer's and the cache key's family
  std::string_view settle;      // "usdt" / "btc"
  std::string_view log_target;  // the client's module path
  std::string_view cache_suffix;
  std::string_view contracts_path;
};

inline constexpr Market kLinear{Exchange::GateIoLinear,  API::LinearContract,
                                "usdt",                  "lx_exchanges::gateio::linear::rest::client",
                                "linear_symbol_info",    "/api/v4/futures/usdt/contracts"};
inline constexpr Market kInverse{Exchange::GateIoInverse, API::InverseContract,
                                 "btc",                   "lx_exchanges::gateio::inverse::rest::client",
                                 "inverse_symbol_info",   "/api/v4/futures/btc/contracts/"};

// Builds the parts of a client of `market`: Demo is refused first, then the
// signer and transport, the futures host of the environment (or the
// ORVANE_GATEIO_REST_URL override, or the configured address), and the
// contract list, fetched on every construction; the unified map comes from
// the shared cache under the market's own key, or is converted and stored
// there. `sender` replaces the HTTPS client (tests); `clock` the signer's
// seconds clock.
Task<Res<ClientParts>> load_client_parts(Market market,
                                         lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
                                         std::optional<std::string> client_id = std::nullopt,
                                         std::shared_ptr<lx_core::client::rest::HttpSender> sender = nullptr,
                                         HeadersBuilderGateIo::Clock clock = nullptr);

// The records of one market.
template <bool Linear>
struct Records;
template <>
struct Records<true> {
  using Create = models::PlaceOrderResult;
  static constexpr Market kMarket = kLinear;
  static constexpr NativeOps kDoesNotSupport{};
};
template <>
struct Records<false> {
  using Create = models::InverseCreateOrderResult;
  static constexpr Market kMarket = kInverse;
  static constexpr NativeOps kDoesNotSupport{NativeOp::replace_order, NativeOp::get_order_book_snapshot};
};

template <bool Linear>
class FuturesClient : public lx_core::domain::exchanges::RestClient<FuturesClient<Linear>> {
  using Base = lx_core::domain::exchanges::RestClient<FuturesClient<Linear>>;

 public:
  using Create = typename Records<Linear>::Create;
  static constexpr Market kMarket = Records<Linear>::kMarket;
  static constexpr NativeOps kDoesNotSupport = Records<Linear>::kDoesNotSupport;

  // `cross_margin_base_url`: the spot host of the environment, kept as part
  // of the client's identity.
  FuturesClient(ClientParts parts, std::string cross_margin_base_url);

  // ---- identity
  Exchange exchange() const noexcept { return kMarket.exchange; }
  std::string client_id() const { return client_id_; }
  Task<std::string> base_url() const;
  const std::string& cross_margin_base_url() const noexcept { return cross_margin_base_url_; }
  const Transport& rest_client() const noexcept { return rest_client_; }
  const ContractMap& symbol_info() const noexcept { return symbol_info_; }
  const SymbolInfoMap& unified_symbol_info() const noexcept { return unified_symbol_info_; }

  // ---- native operations
  Task<Res<Order<Create>>> place_order(OrderRequest order) const;
  Task<Res<std::vector<Order<CreateBatchOrderResult>>>> place_batch_order(std::vector<OrderRequest> orders) const;
  Task<Res<Order<models::ReplaceOrderResult>>> replace_order(ReplaceOrderRequest request) const;
  Task<Res<Order<models::CancelOrderResult>>> cancel_order(CancelOrderRequest request) const;
  Task<Res<void>> cancel_all_orders(CancelAllOrdersRequest request) const;
  Task<Res<std::vector<Order<models::GetOrderResult>>>> get_open_orders(std::optional<CurrencyPair> currency_pair,
                                                                        ExtraParams extra_params) const;
  Task<Res<UnifiedOrderUpdate>> get_order_details(CurrencyPair currency_pair, std::string client_order_id) const;
  // The account's positions, or those of one pair, asked for by its contract
  // ("/positions/BTC_USDT"); positions of contracts the client does not hold
  // are skipped (a debug record each).
  Task<Res<std::vector<UnifiedPosition>>> get_open_positions(std::optional<CurrencyPair> currency_pair,
                                                             ExtraParams extra_params) const;
  Task<Res<std::vector<UnifiedBalance>>> get_account_balance(std::optional<std::vector<std::string>> coins,
                                                             ExtraParams extra_params) const;
  Task<Res<SymbolInfoMap>> get_symbol_info(std::optional<CurrencyPair> currency_pair, ExtraParams extra_params) const;
  Task<Res<UnifiedOrderBook>> get_order_book_snapshot(CurrencyPair currency_pair, ExtraParams extra_params) const;
  Task<Res<UnifiedFundingRate>> get_funding_rate(CurrencyPair currency_pair) const;

  // The ordinary body of one order (market and limit orders); every check
  // comes first.
  Res<OrderBody> order_body(const OrderRequest& order) const;
  // `price` to the contract's price step, down for a buy and up for a sell
  // (never past the order's limit); refused when it is not finite or falls
  // below one step.
  Res<double> cut_price(const CurrencyPair& pair, double price, lx_core::domain::exchanges::entities::OrderSide side) const;

  // Client { rest_client: .., base_url: "..", get_cross_margin_base_url: "..",
  // client_id: "..", symbol_info: {..}, unified_symbol_info: {..} }
  void debug(lx_core::fmt::DebugWriter& w) const;

 private:
  // The whole contracts of `quantity` on the contract (signed by side), after
  // the contract lookup and the market's quantity and size checks.
  Res<double> contracts(const CurrencyPair& pair, double quantity,
                        lx_core::domain::exchanges::entities::OrderSide side) const;
  Res<OrderBody> price_triggered_body(const OrderRequest& order) const;
  // The unified order of a price-triggered placement: Gate.io's id, the rest
  // as the body sent it.
  Res<Order<models::PriceOrderResult>> price_triggered_order(const OrderRequest& order,
                                                             models::PriceOrderResult placed) const;

  template <class Body = lx_core::client::rest::NoParams>
  Task<Res<lx_core::client::rest::RestResponse>> send(lx_core::client::rest::HTTPMethod method, std::string_view path,
                                                      const common::Query* query, std::optional<Body> body,
                                                      std::string label, std::string_view operation) const;

  std::string path(std::string_view tail) const;

  Transport rest_client_;
  std::string base_url_;
  std::string cross_margin_base_url_;
  std::string client_id_;
  ContractMap symbol_info_;
  SymbolInfoMap unified_symbol_info_;
};

template <bool Linear>
void debug_fmt(lx_core::fmt::DebugWriter& w, const FuturesClient<Linear>& c) {
  c.debug(w);
}

extern template class FuturesClient<true>;
extern template class FuturesClient<false>;

// The cross-margin host of the environment: the spot host on the main
// network, the futures test host on the test network; the override and the
// configured address stand for it as for every host.
Res<std::string> cross_margin_base_url(Environment env, const std::optional<std::string>& configured);

// A client of `C` (a FuturesClient) from the credentials' configuration.
template <class C>
Task<Res<C>> create_client(lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
                           std::optional<std::string> client_id,
                           std::shared_ptr<lx_core::client::rest::HttpSender> sender,
                           HeadersBuilderGateIo::Clock clock) {
  auto cross = cross_margin_base_url(config.environment, config.base_url);
  auto parts = co_await load_client_parts(C::kMarket, std::move(config), std::move(client_id), std::move(sender),
                                          clock);
  if (!parts) co_return lx_core::Err<Error>{std::move(parts).error()};
  if (!cross) co_return lx_core::Err<Error>{std::move(cross).error()};
  co_return C(std::move(parts).value(), std::move(cross).value());
}

}  // namespace lx_exchanges::gateio::futures

template <>
struct lx_core::serde::Describe<lx_exchanges::gateio::futures::CreateBatchOrderResult> {
  static constexpr std::string_view name = "CreateBatchOrderResult";
  static constexpr auto choice = untagged();
};
