#pragma once
// The Binance European-options REST client ("/eapi"). An option is named by
// a unified request's base currency and its extra parameters
// "option_delivery_date", "option_price" and "option_type"
// (common/option_symbol.hpp): "BTC-240628-60000-C".
//
// Every operation collects its parameters in key order, signs the query with
// the client's key (common::build_uri), sends it without body through the
// client's transport, logs the raw reply ("Raw response from [<operation>]: ")
// at debug level (the account balance at info) and reads it. The symbols and
// their trading rules are loaded once at construction, from the shared cache
// or with one unsigned request, and only read afterwards, so any number of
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
#include "lx_core/log/log.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/binance/error.hpp"
#include "lx_exchanges/binance/headers_builder.hpp"
#include "lx_exchanges/binance/option/rest/models.hpp"
#include "lx_exchanges/common/query_request.hpp"
#include "lx_exchanges/common/query_signer.hpp"

namespace lx_exchanges::binance::option::rest::client {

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
using lx_core::domain::exchanges::UnifiedPosition;
template <class R>
using Order = lx_core::domain::exchanges::UnifiedOrder<R>;
using common::Query;

using Transport = lx_core::client::rest::ExchangeClient<ErrorHandlerBinanceOption, HeadersBuilderBinance>;
using SymbolMap = std::unordered_map<std::string, models::SymbolData>;

inline constexpr std::string_view kLogTarget = "lx_exchanges::binance::option::rest::client";
inline constexpr std::string_view kTestnetRefusal =
    "not implemented: Testnet environment is not supported on Binance options";

// Everything a client is made of.
struct ClientParts {
  Transport rest_client;
  std::string base_url;
  std::string client_id;
  common::HmacSha256Key rkey;
  SymbolMap symbol_info;
  SymbolInfoMap unified_symbol_info;
};

// The options exchange information: one unsigned GET of
// "/eapi/v1/exchangeInfo" ("Unable to parse symbol info: " when the reply
// does not read).
Task<Res<models::SymbolInfoResult>> get_symbol_info(const Transport& rest_client, const std::string& base_url,
                                                    const common::HmacSha256Key& rkey);

class Client final : public lx_core::domain::exchanges::RestClient<Client> {
 public:
  static constexpr NativeOps kDoesNotSupport{NativeOp::replace_order, NativeOp::get_order_book_snapshot};

  explicit Client(ClientParts parts, common::MillisClock clock = nullptr) : parts_(std::move(parts)), clock_(clock) {}

  // A client from the credentials' configuration: the signer (receive window
  // 5000 unless configured), the transport, the options host or the
  // ORVANE_BINANCE_REST_URL address, and the exchange information, read from
  // the cache under "binance-option_<host>_symbol_info" or, on a miss (or a
  // cached text that does not read), fetched and stored. Testnet and Demo are
  // refused before the cache or the network is touched. `sender` replaces
  // the HTTPS client (tests).
  static Task<Res<Client>> create(lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
                                  std::optional<std::string> client_id = std::nullopt,
                                  std::shared_ptr<lx_core::client::rest::HttpSender> sender = nullptr);

  Exchange exchange() const noexcept { return Exchange::BinanceOption; }
  std::string client_id() const { return parts_.client_id; }
  Task<std::string> base_url() const { co_return parts_.base_url; }
  const Transport& rest_client() const noexcept { return parts_.rest_client; }
  const SymbolMap& symbol_info() const noexcept { return parts_.symbol_info; }
  const SymbolInfoMap& unified_symbol_info() const noexcept { return parts_.unified_symbol_info; }

  Task<Res<Order<models::CreateOrderResult>>> place_order(OrderRequest order) const;
  Task<Res<Order<models::CancelOrderResult>>> cancel_order(CancelOrderRequest request) const;
  Task<Res<void>> cancel_all_orders(CancelAllOrdersRequest request) const;
  Task<Res<std::vector<Order<models::GetOrderResult>>>> get_open_orders(std::optional<CurrencyPair> currency_pair,
                                                                        ExtraParams extra_params) const;
  // The positions of one option symbol, or of every option without one.
  Task<Res<std::vector<models::PositionRisk>>> position_information(std::optional<std::string> symbol) const;
  Task<Res<std::vector<UnifiedPosition>>> get_open_positions(std::optional<CurrencyPair> currency_pair,
                                                             ExtraParams extra_params) const;
  Task<Res<std::vector<UnifiedBalance>>> get_account_balance(std::optional<std::vector<std::string>> coins,
                                                             ExtraParams extra_params) const;
  // Every loaded option without a pair; with one, the option its extra
  // parameters name ("Unable to find symbol info for <symbol>" otherwise).
  Task<Res<SymbolInfoMap>> get_symbol_info(std::optional<CurrencyPair> currency_pair, ExtraParams extra_params) const;

  // Client { rest_client: .., base_url: "..", client_id: "..", rkey: HmacSha256Key, symbol_info: {..}, unified_symbol_info: {..} }
  void debug(lx_core::fmt::DebugWriter& w) const;

 private:
  Task<Res<lx_core::client::rest::RestResponse>> send(lx_core::client::rest::HTTPMethod method, std::string_view path,
                                                      Query query, std::string description,
                                                      std::string_view operation,
                                                      lx_core::log::Level level = lx_core::log::Level::Debug) const;
  Res<Query> order_params(const OrderRequest& order) const;

  ClientParts parts_;
  common::MillisClock clock_;
};

inline void debug_fmt(lx_core::fmt::DebugWriter& w, const Client& c) { c.debug(w); }

}  // namespace lx_exchanges::binance::option::rest::client
