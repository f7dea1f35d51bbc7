#pragma once
// The Bitget USDT-margined futures REST client. Every native operation
// collects its parameters in key order, sends one signed request (GET with
// the query in the address, POST with a JSON body) through the client's
// transport, logs the raw reply at debug level, reads the Bitget envelope over
// the operation's record and converts it into the unified records. Batch
// operations, amendments, funding rates and spot-margin information are not
// offered ("BitgetLinear has yet to implement <operation>"). The unified
// interface comes from make_unified_client<Client>.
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
#include "lx_core/client/rest/headers.hpp"
#include "lx_core/domain/exchanges/config.hpp"
#include "lx_core/domain/exchanges/traits.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/bitget/error.hpp"
#include "lx_exchanges/bitget/headers_builder.hpp"
#include "lx_exchanges/bitget/models.hpp"
#include "lx_exchanges/common/client_parts.hpp"

namespace lx_exchanges::bitget::linear::rest::client {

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
using lx_core::domain::exchanges::UnifiedBalance;
using lx_core::domain::exchanges::UnifiedOrderBook;
using lx_core::domain::exchanges::UnifiedOrderUpdate;
using lx_core::domain::exchanges::UnifiedPosition;
template <class R>
using Order = lx_core::domain::exchanges::UnifiedOrder<R>;

using Transport = lx_core::client::rest::ExchangeClient<ErrorHandlerBitget, HeadersBuilderBitget>;
using ClientParts = common::ClientParts<Transport, models::FuturesSymbolInfo>;
using PassphraseConfig = lx_core::domain::exchanges::config::RestConfigCachedWithAPIPassphrase<>;
// JSON body parameters, written (and signed) in key order.
using Body = std::map<std::string, boost::json::value>;

inline constexpr std::string_view kLogTarget = "lx_exchanges::bitget::linear::rest::client";

// Builds the parts of a client: the host (Testnet and Demo refused before
// the cache or the network is touched; ORVANE_BITGET_REST_URL replaces it),
// the signer from key, secret and passphrase (no channel code), the
// transport, and the contract list, read from the cache under
// "bitget-linear-rest_<host>_symbol_info" or, on a miss (or a cached text
// that does not read), fetched from "/api/v2/mix/market/contracts" and
// stored. `sender` replaces the HTTPS client (tests).
Task<Res<ClientParts>> load_client_parts(PassphraseConfig config, std::optional<std::string> client_id,
                                         std::shared_ptr<lx_core::client::rest::HttpSender> sender);

class Client final : public lx_core::domain::exchanges::RestClient<Client> {
 public:
  explicit Client(ClientParts parts) : parts_(std::move(parts)) {}

  static Task<Res<Client>> create(PassphraseConfig config, std::optional<std::string> client_id = std::nullopt,
                                  std::shared_ptr<lx_core::client::rest::HttpSender> sender = nullptr);

  Exchange exchange() const noexcept { return Exchange::BitgetLinear; }
  std::string client_id() const { return parts_.client_id; }
  Task<std::string> base_url() const { co_return parts_.base_url; }
  const std::unordered_map<std::string, models::FuturesSymbolInfo>& symbol_info() const noexcept {
    return parts_.symbol_info;
  }
  const SymbolInfoMap& unified_symbol_info() const noexcept { return parts_.unified_symbol_info; }

  Task<Res<Order<models::CreateOrderResult>>> place_order(OrderRequest order) const;
  Task<Res<Order<models::CreateOrderResult>>> cancel_order(CancelOrderRequest request) const;
  Task<Res<void>> cancel_all_orders(CancelAllOrdersRequest request) const;
  // Each order carries its own record. An order that does not read, or whose
  // side, order type or reduce-only text is unknown, is skipped with a warning.
  Task<Res<std::vector<Order<models::GetOrderData>>>> get_open_orders(std::optional<CurrencyPair> currency_pair,
                                                                      ExtraParams extra_params) const;
  Task<Res<UnifiedOrderUpdate>> get_order_details(CurrencyPair currency_pair, std::string client_order_id) const;
  // The account of margin coin USDT as one balance; an account of another
  // margin coin gives none.
  Task<Res<std::vector<UnifiedBalance>>> get_account_balance(std::optional<std::vector<std::string>> coins,
                                                             ExtraParams extra_params) const;
  Task<Res<UnifiedOrderBook>> get_order_book_snapshot(CurrencyPair currency_pair, ExtraParams extra_params) const;
  // A position that does not read or convert is skipped with a warning.
  Task<Res<std::vector<UnifiedPosition>>> get_open_positions(std::optional<CurrencyPair> currency_pair,
                                                             ExtraParams extra_params) const;
  // The account's position mode from the account query: "marginCoin" from the
  // extra parameters (default "USDT"), "symbol" from them or else the first
  // symbol of the client's list (Bitget requires one); true for "hedge_mode".
  Task<Res<bool>> get_current_hedge_mode(ExtraParams extra_params) const;
  Task<Res<SymbolInfoMap>> get_symbol_info(std::optional<CurrencyPair> currency_pair, ExtraParams extra_params) const;

  // The body of an order and the extra header values ("Referer"), checked
  // against the contract list; nothing is sent.
  Res<Body> order_body(const OrderRequest& order, lx_core::client::rest::ExtraHeaders& headers) const;

  // Client { rest_client: .., base_url: "..", client_id: "..", symbol_info: {..}, unified_symbol_info: {..} }
  void debug(lx_core::fmt::DebugWriter& w) const;

 private:
  ClientParts parts_;
};

inline void debug_fmt(lx_core::fmt::DebugWriter& w, const Client& c) { c.debug(w); }

}  // namespace lx_exchanges::bitget::linear::rest::client
