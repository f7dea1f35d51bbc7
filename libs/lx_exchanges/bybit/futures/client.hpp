#pragma once
// The Bybit linear, inverse, options and copy-trading clients share one
// implementation:
// every native operation builds its parameters (sorted by key), sends one
// signed request through the client's transport, logs the raw reply, reads
// the Bybit envelope and converts it into the unified records. The two
// markets differ in the constants of `Market`, in the operations whose
// behaviour the market decides (`Market::linear`, `Market::copy_trade`,
// `Market::option`) and in
// the instrument record their quantity limits come from (`Symbol`).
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
#include <vector>

#include <boost/json/value.hpp>

#include "lx_core/client/rest/common.hpp"
#include "lx_core/client/rest/exchange_client.hpp"
#include "lx_core/client/rest/headers.hpp"
#include "lx_core/domain/exchanges/config.hpp"
#include "lx_core/domain/exchanges/traits.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/bybit/models/copy_trade.hpp"
#include "lx_exchanges/bybit/error.hpp"
#include "lx_exchanges/common/client_parts.hpp"
#include "lx_exchanges/bybit/headers_builder.hpp"
#include "lx_exchanges/bybit/models/batch.hpp"
#include "lx_exchanges/bybit/models/instrument_futures.hpp"
#include "lx_exchanges/bybit/models/instrument_option.hpp"
#include "lx_exchanges/bybit/models/order.hpp"
#include "lx_exchanges/bybit/models/position.hpp"
#include "lx_exchanges/common/uri.hpp"
#include "lx_exchanges/common/v5_frame.hpp"

namespace lx_exchanges::bybit::futures {

using lx_core::Error;
using lx_core::Res;
using lx_core::domain::exchanges::CancelAllOrdersRequest;
using lx_core::domain::exchanges::CancelOrderRequest;
using lx_core::domain::exchanges::CurrencyPair;
using lx_core::domain::exchanges::Exchange;
using lx_core::domain::exchanges::ExtraParams;
using lx_core::domain::exchanges::entities::ParamMap;
using lx_core::domain::exchanges::OrderRequest;
using lx_core::domain::exchanges::ReplaceOrderRequest;
using lx_core::domain::exchanges::SymbolInfoMap;
using lx_core::domain::exchanges::Task;
using lx_core::domain::exchanges::UnifiedBalance;
using lx_core::domain::exchanges::UnifiedFundingRate;
using lx_core::domain::exchanges::UnifiedOrderBook;
using lx_core::domain::exchanges::UnifiedOrderUpdate;
using lx_core::domain::exchanges::UnifiedPosition;
using lx_core::domain::exchanges::UnifiedSpotMarginInfo;

// The signed Bybit transport of a futures client.
using Transport = lx_core::client::rest::ExchangeClient<ErrorHandlerBybit, HeadersBuilderBybit>;
// Bybit's own instrument records by symbol text.
template <class Symbol>
using SymbolMap = std::unordered_map<std::string, Symbol>;
using FuturesSymbolMap = SymbolMap<models::GetFuturesSymbolData>;
using CopyTradeSymbolMap = SymbolMap<copy_trade::models::GetFuturesSymbolData>;
using OptionSymbolMap = SymbolMap<models::GetOptionSymbolData>;
template <class R>
using Order = lx_core::domain::exchanges::UnifiedOrder<R>;
// GET query parameters, written in key order.
using lx_exchanges::common::Query;
namespace frame = common::v5;
using frame::Body;

// What tells the futures markets apart.
struct Market {
  Exchange exchange;
  std::string_view category;     // "linear" / "inverse"
  std::string_view log_target;   // the client's module path
  lx_core::log::Level raw_level; // level of the "Raw response from [..]" records
  bool linear;
  API api;  // the signer's and the cache key's API family
  // Copy trading: linear orders of a copy-trading account. Its placed,
  // cancelled and listed orders are stamped `order_exchange`; positions and
  // balances carry `exchange`.
  bool copy_trade = false;
  Exchange order_exchange = exchange;
  // Options: instruments named by the option symbol of a pair's base and the
  // extra parameters "option_delivery_date", "option_price" and
  // "option_type" (models::option_symbol); the order type goes by its own
  // text and "Referer" stays a body key.
  bool option = false;
};

inline constexpr Market kLinear{Exchange::BybitLinear, "linear", "lx_exchanges::bybit::linear::rest::client",
                                lx_core::log::Level::Debug, true, API::LinearV5};
inline constexpr Market kInverse{Exchange::BybitInverse, "inverse", "lx_exchanges::bybit::inverse::rest::client",
                                 lx_core::log::Level::Debug, false, API::InverseV5};
inline constexpr Market kCopyTrade{Exchange::BybitCopyTrade, "linear", "lx_exchanges::bybit::copy_trade::rest::client",
                                   lx_core::log::Level::Debug, true, API::V3, true, Exchange::BybitLinear};
inline constexpr Market kOption{Exchange::BybitOption, "option", "lx_exchanges::bybit::option::rest::client",
                                lx_core::log::Level::Debug, true, API::OptionV5, false, Exchange::BybitOption, true};

using lx_exchanges::common::build_uri;

// The extra parameter "mmp": exactly "true" or "false"; otherwise
// "Unable to parse mmp value: \"<value>\", error: ParseBoolError".
Res<bool> parse_mmp_value(std::string_view value);

// Everything a futures client is made of.
template <class Symbol>
using BasicClientParts = common::ClientParts<Transport, Symbol>;
using ClientParts = BasicClientParts<models::GetFuturesSymbolData>;
using CopyTradeClientParts = BasicClientParts<copy_trade::models::GetFuturesSymbolData>;
using OptionClientParts = BasicClientParts<models::GetOptionSymbolData>;

// Builds the parts of a client of `market` from a configuration: the signer
// (receive window 15000 ms unless configured) and transport, the REST host of
// the environment (or the ORVANE_BYBIT_REST_URL override, or the configured
// base address), and the instrument list, read from the shared cache under
// the market's "symbol_info" key or, on a miss, fetched from
// "/v5/market/instruments-info" (1000 a page, following "nextPageCursor" until
// it is empty or repeats; more than 100 pages is an error) and stored there. `client_id` defaults to the
// API family's text ("bybit-linear_v5"); `sender` replaces the HTTPS client
// (tests). Demo has no Bybit host and is refused before anything is sent.
Task<Res<ClientParts>> load_client_parts(Market market, lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
                                         std::optional<std::string> client_id,
                                         std::shared_ptr<lx_core::client::rest::HttpSender> sender);

// The copy-trading list's parts: the cache under the "v3" family's
// "symbol_info" key, or one GET "/contract/v3/public/copytrading/symbol/list"
// without query, stored there; otherwise as load_client_parts.
Task<Res<CopyTradeClientParts>> load_copy_trade_parts(
    lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config, std::optional<std::string> client_id,
    std::shared_ptr<lx_core::client::rest::HttpSender> sender);

// The options list's parts: the cache under the "option_v5" family's
// "symbol_info" key, or "/v5/market/instruments-info?category=option"
// followed page by page through "nextPageCursor"; otherwise as
// load_client_parts.
Task<Res<OptionClientParts>> load_option_parts(lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
                                               std::optional<std::string> client_id,
                                               std::shared_ptr<lx_core::client::rest::HttpSender> sender);

template <class Symbol>
class BasicFuturesClient : public lx_core::domain::exchanges::RestClient<BasicFuturesClient<Symbol>> {
 public:
  using Symbols = SymbolMap<Symbol>;
  BasicFuturesClient(Market market, Transport rest_client, std::string base_url, std::string client_id,
                     Symbols symbol_info, SymbolInfoMap unified_symbol_info);
  BasicFuturesClient(Market market, BasicClientParts<Symbol> parts);

  // ---- identity
  Exchange exchange() const noexcept { return market_.exchange; }
  std::string client_id() const { return client_id_; }
  Task<std::string> base_url() const;
  const Market& market() const noexcept { return market_; }
  const Transport& rest_client() const noexcept { return rest_client_; }
  const Symbols& symbol_info() const noexcept { return symbol_info_; }
  const SymbolInfoMap& unified_symbol_info() const noexcept { return unified_symbol_info_; }

  // ---- native operations
  Task<Res<Order<models::CreateOrderResult>>> place_order(OrderRequest order) const;
  Task<Res<Order<models::ReplaceOrderResult>>> replace_order(ReplaceOrderRequest request) const;
  Task<Res<Order<models::CancelOrderResult>>> cancel_order(CancelOrderRequest request) const;
  Task<Res<void>> cancel_all_orders(CancelAllOrdersRequest request) const;
  Task<Res<std::vector<Order<models::GetOrderData>>>> get_open_orders(std::optional<CurrencyPair> currency_pair,
                                                                      ExtraParams extra_params) const;
  Task<Res<UnifiedOrderUpdate>> get_order_details(CurrencyPair currency_pair, std::string client_order_id) const;
  Task<Res<std::vector<Order<models::CreateBatchOrderResult>>>> place_batch_order(
      std::vector<OrderRequest> orders) const;
  Task<Res<std::vector<Order<models::CancelBatchOrderResult>>>> cancel_batch_order(
      std::vector<CancelOrderRequest> requests) const;
  Task<Res<std::vector<Order<models::ReplaceBatchOrderResult>>>> replace_batch_order(
      std::vector<ReplaceOrderRequest> requests) const;
  Task<Res<SymbolInfoMap>> get_symbol_info(std::optional<CurrencyPair> currency_pair, ExtraParams extra_params) const;
  Task<Res<std::vector<UnifiedSpotMarginInfo>>> get_spot_margin_info(std::vector<std::string> coins) const;

  Task<Res<std::vector<UnifiedPosition>>> get_open_positions(std::optional<CurrencyPair> currency_pair,
                                                             ExtraParams extra_params) const;
  Task<Res<bool>> get_current_hedge_mode(ExtraParams extra_params) const;
  // The position list asked by the hedge-mode query; extra parameters, when
  // given, must name the "symbol".
  Task<Res<std::vector<models::PositionInfo>>> get_position_info(ExtraParams extra_params) const;

  Task<Res<std::vector<UnifiedBalance>>> get_account_balance(std::optional<std::vector<std::string>> coins,
                                                             ExtraParams extra_params) const;
  Task<Res<UnifiedOrderBook>> get_order_book_snapshot(CurrencyPair currency_pair, ExtraParams extra_params) const;
  Task<Res<UnifiedFundingRate>> get_funding_rate(CurrencyPair currency_pair) const;

  // Client { rest_client: .., base_url: "..", client_id: "..", symbol_info: {..}, unified_symbol_info: {..} }
  void debug(lx_core::fmt::DebugWriter& w) const;

 protected:
  // One GET of the request frame: the address, the transport (its failure
  // unchanged), then the raw-reply log unless `log_reply` is false.
  Task<Res<lx_core::client::rest::RestResponse>> send_get(std::string_view path, const Query& query,
                                                          std::string label, std::string_view operation,
                                                          bool log_reply = true) const;
  // One POST of the request frame; `extra` goes to the signer as it is.
  Task<Res<lx_core::client::rest::RestResponse>> send_post(std::string_view path, Body body,
                                                           std::optional<lx_core::client::rest::ExtraHeaders> extra,
                                                           std::string label, std::string_view operation) const;
  common::RawLog log_spec() const;
  // The parameters of one order as placed on this market, the extra
  // parameters last (replacing computed keys); the linear "Referer" goes to
  // `referer` when that is given, otherwise it stays a body key.
  Res<Body> order_params(const OrderRequest& order, bool with_category, std::optional<std::string>* referer) const;
  // The keys of one linear amendment, "category" left out.
  Res<Body> amend_params(const ReplaceOrderRequest& request) const;
  // The instrument named by a pair (and, on the option market, the option
  // parameters): its symbol text and the pair shown in messages.
  Res<models::OptionSymbol> instrument_name(const CurrencyPair& pair, const ExtraParams& extra_params) const;
  // The quantity checked against the instrument under `symbol` and cut to its
  // precision; an unknown symbol is "This currency pair is invalid: <shown>".
  Res<std::string> checked_quantity(const std::string& symbol, const CurrencyPair& shown, double quantity) const;
  Res<Query> open_orders_query(const std::optional<CurrencyPair>& currency_pair, const ExtraParams& extra_params) const;
  // A warning per entry that Bybit reports as failed in "retExtInfo".
  void warn_failed_entries(std::string_view operation, const std::map<std::string, boost::json::value>& ext) const;

 private:
  Market market_;
  Transport rest_client_;
  std::string base_url_;
  std::string client_id_;
  Symbols symbol_info_;
  SymbolInfoMap unified_symbol_info_;
};

using FuturesClient = BasicFuturesClient<models::GetFuturesSymbolData>;
using CopyTradeClient = BasicFuturesClient<copy_trade::models::GetFuturesSymbolData>;
using OptionClient = BasicFuturesClient<models::GetOptionSymbolData>;
extern template class BasicFuturesClient<models::GetFuturesSymbolData>;
extern template class BasicFuturesClient<copy_trade::models::GetFuturesSymbolData>;
extern template class BasicFuturesClient<models::GetOptionSymbolData>;

template <class Symbol>
void debug_fmt(lx_core::fmt::DebugWriter& w, const BasicFuturesClient<Symbol>& c) {
  c.debug(w);
}

}  // namespace lx_exchanges::bybit::futures
