#pragma once
// The OKX spot and spot-margin REST clients share one implementation: each
// native operation checks its input against the instruments loaded at
// construction, sends one signed request through the client's transport, logs
// the raw reply, reads the OKX envelope and converts it into the unified
// records. The two markets differ only in the constants of `Market`: the spot
// market places in cash, the margin market in cross margin with the currency
// by side and automatic borrowing, and sizes market buys in the quote currency.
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

#include "lx_core/client/rest/common.hpp"
#include "lx_core/client/rest/exchange_client.hpp"
#include "lx_core/client/rest/headers.hpp"
#include "lx_core/domain/exchanges/config.hpp"
#include "lx_core/domain/exchanges/traits.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/common/client_parts.hpp"
#include "lx_exchanges/okx/error.hpp"
#include "lx_exchanges/okx/headers_builder.hpp"
#include "lx_exchanges/okx/models.hpp"
#include "lx_exchanges/okx/rest_frame.hpp"

namespace lx_exchanges::okx::spot::rest {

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
using lx_core::domain::exchanges::SymbolInfoMap;
using lx_core::domain::exchanges::Task;
using lx_core::domain::exchanges::UnifiedBalance;
using lx_core::domain::exchanges::UnifiedOrderBook;
using lx_core::domain::exchanges::UnifiedPosition;

// The signed OKX transport.
using Transport = lx_core::client::rest::ExchangeClient<ErrorHandlerOkx, HeadersBuilderOkx>;
// OKX's own instrument records by instrument id ("BTC-USDT").
using SpotSymbolMap = std::unordered_map<std::string, models::SymbolInfoResult>;
template <class R>
using Order = lx_core::domain::exchanges::UnifiedOrder<R>;
// Request parameters (query or body), all texts.
using Params = std::map<std::string, std::string>;

// What tells the two markets apart.
struct Market {
  Exchange exchange;
  std::string_view log_target;  // the client's module path
  bool margin;
  // "tdMode" of a placement: spot orders trade the account's own coins
  // ("cash"; an account in spot mode takes no other), margin orders borrow.
  std::string_view trade_mode;
};

inline constexpr Market kSpot{Exchange::OkxSpot, "lx_exchanges::okx::spot::rest::client", false, "cash"};
inline constexpr Market kSpotMargin{Exchange::OkxSpotMargin, "lx_exchanges::okx::spotmargin::rest::client", true,
                                    "cross"};

using ClientParts = common::ClientParts<Transport, models::SymbolInfoResult>;

// Builds the parts of a client of `market`: Testnet is refused first, then the
// signer and transport, the host of the environment (or the ORVANE_OKX_REST_URL
// override, or the configured address), and the SPOT instrument list: read
// from the shared cache, or fetched and stored there, then fetched once more
// for the exchange's own records. `client_id` defaults to "okx-spot";
// `sender` replaces the HTTPS client (tests).
Task<Res<ClientParts>> load_client_parts(
    Market market, lx_core::domain::exchanges::config::RestConfigCachedWithAPIPassphrase<> config,
    std::optional<std::string> client_id = std::nullopt,
    std::shared_ptr<lx_core::client::rest::HttpSender> sender = nullptr,
    HeadersBuilderOkx::Clock clock = nullptr);

class SpotClient : public lx_core::domain::exchanges::RestClient<SpotClient> {
 public:
  SpotClient(Market market, Environment env, ClientParts parts);

  // Operations OKX has no counterpart for on these markets.
  static constexpr NativeOps kDoesNotSupport{NativeOp::replace_order};

  // ---- identity
  Exchange exchange() const noexcept { return market_.exchange; }
  std::string client_id() const { return client_id_; }
  Task<std::string> base_url() const;
  Environment environment() const noexcept { return env_; }
  const Transport& rest_client() const noexcept { return rest_client_; }
  const SpotSymbolMap& symbol_info() const noexcept { return symbol_info_; }
  const SymbolInfoMap& unified_symbol_info() const noexcept { return unified_symbol_info_; }

  // ---- native operations
  Task<Res<Order<models::CreateOrderResult>>> place_order(OrderRequest order) const;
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
  Task<Res<std::vector<Order<models::CreateBatchOrderResult>>>> place_batch_order(
      std::vector<OrderRequest> orders) const;
  Task<Res<std::vector<Order<models::CancelBatchOrderResult>>>> cancel_batch_order(
      std::vector<CancelOrderRequest> requests) const;
  // Margin market: the basic loan quota and hourly rate of the named
  // currencies (exact spelling), in the reply's order.
  Task<Res<std::vector<lx_core::domain::exchanges::UnifiedSpotMarginInfo>>> get_spot_margin_info(
      std::vector<std::string> coins) const;
  Task<Res<lx_core::domain::exchanges::UnifiedOrderUpdate>> get_order_details(CurrencyPair currency_pair,
                                                                             std::string client_order_id) const;

  // The body of one order as placed on this market; every check comes first.
  Res<Params> order_params(const OrderRequest& order) const;

  // Client { rest_client: .., base_url: "..", client_id: "..", env: Mainnet, symbol_info: {..}, unified_symbol_info: {..} }
  void debug(lx_core::fmt::DebugWriter& w) const;

 private:
  Task<Res<lx_core::client::rest::RestResponse>> send_get(std::string_view path, const Params& query,
                                                          std::string label, std::string_view operation) const;
  template <class Body>
  Task<Res<lx_core::client::rest::RestResponse>> send_post(std::string_view path, Body body, std::string label,
                                                           std::string_view operation) const;

  Market market_;
  Transport rest_client_;
  std::string base_url_;
  std::string client_id_;
  Environment env_;
  SpotSymbolMap symbol_info_;
  SymbolInfoMap unified_symbol_info_;
};

inline void debug_fmt(lx_core::fmt::DebugWriter& w, const SpotClient& c) { c.debug(w); }

// The OKX spot client.
class Client final : public SpotClient {
 public:
  Client(Environment env, ClientParts parts) : SpotClient(kSpot, env, std::move(parts)) {}

  static Task<Res<Client>> create(lx_core::domain::exchanges::config::RestConfigCachedWithAPIPassphrase<> config,
                                  std::optional<std::string> client_id = std::nullopt,
                                  std::shared_ptr<lx_core::client::rest::HttpSender> sender = nullptr,
                                  HeadersBuilderOkx::Clock clock = nullptr);
};

}  // namespace lx_exchanges::okx::spot::rest
