#pragma once
// The Binance spot and spot-margin clients share one implementation: every
// signed operation collects its parameters in key order, signs the query with
// the client's key (common::build_uri), sends it without body through the
// client's transport, logs the raw reply at debug level and reads it. The two
// markets differ in the constants of `Market` and in their order records.
//
// A client is filled once and only read afterwards, so any number of
// operations may run at once on one client.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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
#include "lx_exchanges/binance/error.hpp"
#include "lx_exchanges/binance/headers_builder.hpp"
#include "lx_exchanges/binance/models.hpp"
#include "lx_exchanges/binance/spot/exchange_info.hpp"
#include "lx_exchanges/common/query_signer.hpp"

namespace lx_exchanges::binance::spot_family {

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

using lx_core::domain::exchanges::entities::UnifiedOrderBook;
template <class R>
using Order = lx_core::domain::exchanges::UnifiedOrder<R>;
using common::Query;

// What tells the two markets apart.
struct Market {
  Exchange exchange;
  std::string_view log_target;
  std::string_view order_path;
  std::string_view open_orders_path;
  // The extra parameters an order may carry, copied unchanged.
  std::span<const std::string_view> order_extras;
  // Sent with every order unless an extra parameter replaces it.
  std::string_view side_effect;
  // The open-orders query takes these keys from the caller's parameters.
  std::span<const std::string_view> open_order_extras;
};

inline constexpr std::string_view kSpotOrderExtras[] = {"stopPrice",    "icebergQty",    "strategyId",
                                                        "strategyType", "trailingDelta", "quoteOrderQty",
                                                        "newOrderRespType"};
inline constexpr std::string_view kSpotOpenOrderExtras[] = {"orderId", "startTime", "endTime", "orderLinkId",
                                                            "limit"};
inline constexpr std::string_view kMarginOrderExtras[] = {"stopPrice",        "icebergQty",        "quoteOrderQty",
                                                          "sideEffectType",   "newOrderRespType",  "autoRepayAtCancel",
                                                          "selfTradePreventionMode"};

inline constexpr Market kSpot{Exchange::BinanceSpot, "lx_exchanges::binance::spot::rest::client", "/api/v3/order",
                              "/api/v3/openOrders", kSpotOrderExtras, {}, kSpotOpenOrderExtras};
inline constexpr Market kSpotMargin{Exchange::BinanceSpotMargin, "lx_exchanges::binance::spotmargin::rest::client",
                                    "/sapi/v1/margin/order", "/sapi/v1/margin/openOrders", kMarginOrderExtras,
                                    "MARGIN_BUY", {}};

// Everything a client is made of.
template <class Family>
struct BasicParts {
  typename Family::Transport rest_client;
  std::string base_url;
  std::string client_id;
  common::HmacSha256Key rkey;
  std::unordered_map<std::string, typename Family::SymbolData> symbol_info;
  SymbolInfoMap unified_symbol_info;
};

// What an exchange of the family brings: its transport, its symbol records
// with the order check they imply, and its depth conversion.
//
//   struct Family {
//     using ErrorHandler = ...;
//     using Signer = ...;        // the headers builder
//     using Transport = ...;     // over the two
//     using ExchangeInfo = ...;  // the /api/v3/exchangeInfo reply (parse, to_cache_text, symbols)
//     using SymbolData = ...;
//     static Res<SymbolInfoMap> to_unified(const ExchangeInfo&, Exchange);
//     // The checked quantity, cut to the symbol's step, or the refusal.
//     static Res<double> order_quantity(const SymbolData&, const OrderRequest&);
//     // The book of the requested pair's snapshot (its symbol set).
//     static Res<UnifiedOrderBook> order_book(const models::OrderBookSnapshot&, CurrencyPair,
//                                             const SymbolInfoMap&, Exchange);
//     // Optional: post-only orders (LimitMaker, and a limit with post_only
//     // or a PostOnly time in force) go out as type LIMIT_MAKER with price
//     // and quantity.
//     static constexpr bool kPostOnlyAsLimitMaker = true;
//     // Optional: a stop order goes out as STOP_LOSS[_LIMIT] when its
//     // trigger moves the price against its side, else TAKE_PROFIT[_LIMIT],
//     // with stopPrice (and price and time in force for a stop-limit).
//     static constexpr bool kTriggersBySide = true;
//     // Optional: the reader of the open-order and balance lists, for an
//     // exchange that may wrap them in an envelope; the bare list otherwise.
//     template <class T> using List = ...;
//   };
struct BinanceFamily {
  static constexpr bool kPostOnlyAsLimitMaker = true;
  static constexpr bool kTriggersBySide = true;
  using ErrorHandler = ErrorHandlerBinance;
  using Signer = HeadersBuilderBinance;
  using Transport = lx_core::client::rest::ExchangeClient<ErrorHandler, Signer>;
  using ExchangeInfo = spot::models::SymbolInfoResult;
  using SymbolData = spot::models::SymbolData;
  static Res<SymbolInfoMap> to_unified(const ExchangeInfo& info, Exchange exchange) {
    return spot::models::into_unified(info, exchange);
  }
  static Res<double> order_quantity(const SymbolData& symbol, const OrderRequest& order);
  static Res<UnifiedOrderBook> order_book(const models::OrderBookSnapshot& snapshot, CurrencyPair pair,
                                          const SymbolInfoMap& symbols, Exchange exchange);
};

using Transport = BinanceFamily::Transport;
using SymbolMap = std::unordered_map<std::string, spot::models::SymbolData>;
using ClientParts = BasicParts<BinanceFamily>;

// Builds the parts of a client of `market` (both use the spot family, its
// host and its cache entry): the signer (receive window 5000 unless
// configured), the transport, the host of the environment or the
// ORVANE_BINANCE_REST_URL address, and the exchange information, read from
// the cache under "binance-spot_<host>_symbol_info" or, on a miss (or a
// cached text that does not read), fetched unsigned from
// "/api/v3/exchangeInfo" and stored. Demo is refused before the cache or the
// network is touched. `sender` replaces the HTTPS client (tests).
Task<Res<ClientParts>> load_client_parts(Market market, lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
                                         std::optional<std::string> client_id,
                                         std::shared_ptr<lx_core::client::rest::HttpSender> sender);

// `Records` names the market's order records: Create, Cancel, GetOrder, and
// its exchange's Family.
template <class Records>
class BasicClient : public lx_core::domain::exchanges::RestClient<BasicClient<Records>> {
 public:
  using Family = typename Records::Family;
  using Transport = typename Family::Transport;
  using SymbolMap = std::unordered_map<std::string, typename Family::SymbolData>;
  using ClientParts = BasicParts<Family>;
  using Create = typename Records::Create;
  using Cancel = typename Records::Cancel;
  using GetOrder = typename Records::GetOrder;

  static constexpr NativeOps kDoesNotSupport{NativeOp::replace_order};

  BasicClient(Market market, ClientParts parts, common::MillisClock clock = nullptr)
      : market_(market), parts_(std::move(parts)), clock_(clock) {}

  Exchange exchange() const noexcept { return market_.exchange; }
  std::string client_id() const { return parts_.client_id; }
  Task<std::string> base_url() const { co_return parts_.base_url; }
  const Market& market() const noexcept { return market_; }
  const Transport& rest_client() const noexcept { return parts_.rest_client; }
  const SymbolMap& symbol_info() const noexcept { return parts_.symbol_info; }
  const SymbolInfoMap& unified_symbol_info() const noexcept { return parts_.unified_symbol_info; }

  Task<Res<Order<Create>>> place_order(OrderRequest order) const;
  Task<Res<Order<Cancel>>> cancel_order(CancelOrderRequest request) const;
  Task<Res<void>> cancel_all_orders(CancelAllOrdersRequest request) const;
  Task<Res<std::vector<Order<GetOrder>>>> get_open_orders(std::optional<CurrencyPair> currency_pair,
                                                          ExtraParams extra_params) const;
  Task<Res<std::vector<UnifiedPosition>>> get_open_positions(std::optional<CurrencyPair>, ExtraParams) const;
  Task<Res<std::vector<UnifiedBalance>>> get_account_balance(std::optional<std::vector<std::string>> coins,
                                                             ExtraParams extra_params) const;
  Task<Res<SymbolInfoMap>> get_symbol_info(std::optional<CurrencyPair> currency_pair, ExtraParams extra_params) const;
  Task<Res<UnifiedOrderBook>> get_order_book_snapshot(CurrencyPair currency_pair, ExtraParams extra_params) const;

  // Client { rest_client: .., base_url: "..", client_id: "..", rkey: HmacSha256Key, symbol_info: {..}, unified_symbol_info: {..} }
  void debug(lx_core::fmt::DebugWriter& w) const;

 protected:
  // One request of the frame: the address (signed or not), the transport
  // (its failure unchanged), then the raw-reply log.
  Task<Res<lx_core::client::rest::RestResponse>> send(lx_core::client::rest::HTTPMethod method, std::string_view path,
                                                      Query query, common::QuerySigning signing,
                                                      std::string description, std::string_view operation) const;
  // The parameters of an order, checked against the symbol's filters.
  Res<Query> order_params(const OrderRequest& order) const;

 private:
  Market market_;
  ClientParts parts_;
  common::MillisClock clock_;
};

template <class Records>
void debug_fmt(lx_core::fmt::DebugWriter& w, const BasicClient<Records>& c) {
  c.debug(w);
}

}  // namespace lx_exchanges::binance::spot_family
