#pragma once
// The Zoomex inverse futures REST client on the exchange's v1 interface
// ("/private/v1/", "/public/v1/"). Every private request carries its
// parameters, "api_key", "recv_window" (1500) and "timestamp" in one sorted
// query signed under "sign" (the shared query signer); requests have no body.
// The client loads no symbol list while it is built and sends nothing then;
// without an API key and secret every signed operation fails with an
// Authentication error before anything is sent.
//
// A client is filled once and only read afterwards, so any number of
// operations may run at once on one client.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lx_core/client/rest/common.hpp"
#include "lx_core/client/rest/exchange_client.hpp"
#include "lx_core/domain/exchanges/config.hpp"
#include "lx_core/domain/exchanges/traits.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/common/query_signer.hpp"
#include "lx_exchanges/zoomex/headers_builder.hpp"
#include "lx_exchanges/zoomex/inverse/rest/error.hpp"
#include "lx_exchanges/zoomex/inverse/rest/models.hpp"
#include "lx_exchanges/zoomex/mod.hpp"

namespace lx_exchanges::zoomex::inverse::rest::client {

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
using lx_core::domain::exchanges::UnifiedOrderUpdate;
using lx_core::domain::exchanges::UnifiedPosition;
using lx_exchanges::common::Query;
template <class R>
using Order = lx_core::domain::exchanges::UnifiedOrder<R>;

using Transport = lx_core::client::rest::ExchangeClient<error::ErrorHandlerZoomex, HeadersBuilderZoomex>;

inline constexpr std::string_view kLogTarget = "lx_exchanges::zoomex::inverse::rest::client";
inline constexpr std::uint64_t kRecvWindow = 1500;
inline constexpr std::string_view kNotYetImplemented = "not yet implemented";
// The v1 query signature: "timestamp" among the parameters, "sign" last.
inline constexpr common::QuerySigning kV1Signed{true, true, "sign"};

class Client : public lx_core::domain::exchanges::RestClient<Client> {
 public:
  static constexpr NativeOps kDoesNotSupport{NativeOp::replace_order, NativeOp::get_order_book_snapshot};

  // The client of `environment` (Demo is refused): the host or the
  // ORVANE_ZOOMEX_REST_URL address, the identifier "zoomex-inverse_contract"
  // unless one is given. Nothing is sent. `sender` replaces the HTTPS client
  // and `clock` the system clock (tests).
  static Res<Client> make(lx_core::domain::exchanges::entities::Environment environment,
                          std::optional<std::string> api_key, std::optional<std::string> api_secret,
                          std::optional<std::string> client_id,
                          std::shared_ptr<lx_core::client::rest::HttpSender> sender = nullptr,
                          common::MillisClock clock = nullptr);

  // The factory's construction from the credentials' configuration.
  static Task<Res<Client>> create(lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
                                  std::optional<std::string> client_id = std::nullopt,
                                  std::shared_ptr<lx_core::client::rest::HttpSender> sender = nullptr);

  Exchange exchange() const noexcept { return Exchange::ZoomexInverse; }
  std::string client_id() const { return client_id_; }
  Task<std::string> base_url() const { co_return base_url_; }

  // The request address of `path`: signed, `params` with the three
  // authentication parameters (a caller's own replaced) then "sign"; unsigned,
  // `params` alone. Keys or values that a query cannot carry unencoded are
  // refused.
  Res<std::string> build_uri(std::string_view path, Query params, bool sign) const;

  Task<Res<Order<models::CreateOrderResult>>> place_order(OrderRequest order) const;
  Task<Res<Order<models::CancelOrderResult>>> cancel_order(CancelOrderRequest request) const;
  Task<Res<std::vector<Order<models::GetOrderResultData>>>> get_open_orders(std::optional<CurrencyPair> currency_pair,
                                                                            ExtraParams extra_params) const;
  Task<Res<std::vector<UnifiedBalance>>> get_account_balance(std::optional<std::vector<std::string>> coins,
                                                             ExtraParams extra_params) const;
  Task<Res<SymbolInfoMap>> get_symbol_info(std::optional<CurrencyPair> currency_pair, ExtraParams extra_params) const;
  Task<Res<std::vector<UnifiedPosition>>> get_open_positions(std::optional<CurrencyPair>, ExtraParams) const {
    co_return lx_core::fail("zoomex_inverse API does not support get open positions yet!");
  }
  Task<Res<void>> cancel_all_orders(CancelAllOrdersRequest) const { co_return lx_core::fail(std::string(kNotYetImplemented)); }
  Task<Res<UnifiedOrderUpdate>> get_order_details(CurrencyPair, std::string) const {
    co_return lx_core::fail(std::string(kNotYetImplemented));
  }

  // The parameters of a placement, before signing.
  static Query order_params(const OrderRequest& order);

  // Client { rest_client: .., base_url: "..", client_id: "..", api_key: "abcd***", recv_window: 1500, rkey: HmacSha256Key }
  void debug(lx_core::fmt::DebugWriter& w) const;

 private:
  Client(Transport rest_client, std::string base_url, std::string client_id, std::string api_key,
         common::HmacSha256Key rkey, bool has_secret, common::MillisClock clock);

  // Sends a signed request without body; fails with Authentication, sending
  // nothing, when the client has no credentials.
  Task<Res<lx_core::client::rest::RestResponse>> send_signed(lx_core::client::rest::HTTPMethod method,
                                                             std::string_view path, Query params,
                                                             std::string description,
                                                             std::string_view operation) const;

  Transport rest_client_;
  std::string base_url_;
  std::string client_id_;
  std::string api_key_;
  std::uint64_t recv_window_ = kRecvWindow;
  common::HmacSha256Key rkey_;
  bool has_secret_ = false;
  common::MillisClock clock_ = nullptr;
};

inline void debug_fmt(lx_core::fmt::DebugWriter& w, const Client& c) { c.debug(w); }

}  // namespace lx_exchanges::zoomex::inverse::rest::client

namespace lx_exchanges::zoomex::inverse::rest {
using client::Client;
}
