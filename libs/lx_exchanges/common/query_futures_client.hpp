#pragma once
// One futures client for the exchanges whose futures trading interface is the
// query-signed USD-margined one ("/fapi/" paths, order, account, position and
// depth replies): MEXC and Bitmart. Every private operation collects its
// parameters in key order, signs the query with the client's key
// (common::build_uri) and sends it without body; the contract list is held as
// the exchange's records and as unified symbols, both keyed by the symbol the
// exchange names the contract with.
//
// The client is parameterised by an exchange description `X` and by a market
// constant (`QueryFuturesMarket`):
//
//   struct X {
//     using API = ...;             // the exchange's API families
//     using ErrorHandler = ...;    // its reply check
//     using HeadersBuilder = ...;  // its "X-MBX-APIKEY" headers builder
//     using Transport = ExchangeClient<ErrorHandler, HeadersBuilder>;
//     using Symbol = ...;          // one contract of its list
//     using ContractList = ...;    // the parsed list reply (parse, to_cache_text)
//     static constexpr std::string_view kContractsPath;   // fetched unsigned
//     static std::vector<Symbol>& contracts(ContractList&);
//     // How a list reply (open orders, positions) is read: a std::vector<T>
//     // whose unreadable records are skipped (lx_core::serde::SkippingList or
//     // a type derived from it).
//     template <class T> using List = ...;
//     static Res<SymbolInfoMap> into_unified(const ContractList&, Exchange);
//     static Res<std::string> rest_base_url(API, Environment);
//     static Res<std::string> cache_key(API, Environment);
//     static std::string client_id(API);
//     // The exchange's own placement rule: the contract looked up, the
//     // quantity checked, and the amount parameters ("quantity", "price",
//     // "timeInForce", ...) added to `q`.
//     static Res<void> add_amounts(const OrderRequest&, Exchange, const ClientParts&, Query& q);
//   };
//
// A client is filled once and only read afterwards, so any number of
// operations may run at once on one client.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lx_core/client/rest/common.hpp"
#include "lx_core/domain/exchanges/config.hpp"
#include "lx_core/domain/exchanges/traits.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/common/client_parts.hpp"
#include "lx_exchanges/common/query_signer.hpp"
#include "lx_exchanges/common/usd_futures_models.hpp"

namespace lx_exchanges::common {

// Where the balances of a market come from.
enum class BalanceSource : std::uint8_t {
  // The account totals (wallet balance, initial margin, equity, unrealised
  // profit and loss) with each asset's withdrawable amount, margin balance
  // and maintenance margin.
  AccountTotals,
  // Each asset's wallet and available balance alone.
  AssetEntries,
};

// What tells the markets of one exchange apart.
template <class API>
struct QueryFuturesMarket {
  lx_core::domain::exchanges::Exchange exchange;
  API api;
  std::string_view log_target;
  // The answer of get_order_details, which no market offers.
  std::string_view order_details_refusal;
  BalanceSource balances;
  // The level of the raw account reply's log record (Off: none).
  lx_core::log::Level balance_log;
};

template <class X>
using QueryFuturesParts = ClientParts<typename X::Transport, typename X::Symbol>;

// Builds the parts of a client of `market`: the transport, the exchange's
// host or its address override, and the contract list, read from the cache
// entry the futures markets share or, on a miss (or a cached text that does
// not read), fetched unsigned and stored. Environments without a host are
// refused before the cache or the network is touched. `sender` replaces the
// HTTPS client (tests).
template <class X>
Task<lx_core::Res<QueryFuturesParts<X>>> load_query_futures_parts(
    QueryFuturesMarket<typename X::API> market, lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
    std::shared_ptr<lx_core::client::rest::HttpSender> sender, HmacSha256Key& rkey);

template <class X>
class QueryFuturesClient : public lx_core::domain::exchanges::RestClient<QueryFuturesClient<X>> {
 public:
  using Market = QueryFuturesMarket<typename X::API>;
  using Parts = QueryFuturesParts<X>;
  using Exchange = lx_core::domain::exchanges::Exchange;
  using CurrencyPair = lx_core::domain::exchanges::CurrencyPair;
  using ExtraParams = lx_core::domain::exchanges::ExtraParams;
  template <class R>
  using Order = lx_core::domain::exchanges::UnifiedOrder<R>;
  template <class T>
  using TaskRes = Task<lx_core::Res<T>>;

  static constexpr lx_core::domain::exchanges::NativeOps kDoesNotSupport{
      lx_core::domain::exchanges::NativeOp::replace_order};

  QueryFuturesClient(Market market, Parts parts, HmacSha256Key rkey, MillisClock clock = nullptr)
      : market_(market), parts_(std::move(parts)), rkey_(std::move(rkey)), clock_(clock) {}

  Exchange exchange() const noexcept { return market_.exchange; }
  std::string client_id() const { return parts_.client_id; }
  Task<std::string> base_url() const { co_return parts_.base_url; }
  const std::unordered_map<std::string, typename X::Symbol>& symbol_info() const noexcept {
    return parts_.symbol_info;
  }

  TaskRes<Order<usd_futures::CreateOrderResult>> place_order(lx_core::domain::exchanges::OrderRequest order) const;
  TaskRes<Order<usd_futures::CancelOrderResult>> cancel_order(
      lx_core::domain::exchanges::CancelOrderRequest request) const;
  TaskRes<void> cancel_all_orders(lx_core::domain::exchanges::CancelAllOrdersRequest request) const;
  TaskRes<std::vector<Order<usd_futures::GetOrderResult>>> get_open_orders(std::optional<CurrencyPair> currency_pair,
                                                                           ExtraParams extra_params) const;
  TaskRes<std::vector<lx_core::domain::exchanges::UnifiedPosition>> get_open_positions(
      std::optional<CurrencyPair> currency_pair, ExtraParams extra_params) const;
  TaskRes<std::vector<lx_core::domain::exchanges::UnifiedBalance>> get_account_balance(
      std::optional<std::vector<std::string>> coins, ExtraParams extra_params) const;
  TaskRes<SymbolInfoMap> get_symbol_info(std::optional<CurrencyPair> currency_pair, ExtraParams extra_params) const;
  TaskRes<lx_core::domain::exchanges::UnifiedOrderBook> get_order_book_snapshot(CurrencyPair currency_pair,
                                                                                ExtraParams extra_params) const;
  TaskRes<lx_core::domain::exchanges::UnifiedOrderUpdate> get_order_details(CurrencyPair, std::string) const {
    co_return lx_core::fail(std::string(market_.order_details_refusal));
  }

  // The parameters of an order, checked against its contract.
  lx_core::Res<Query> order_params(const lx_core::domain::exchanges::OrderRequest& order) const;

  // Client { rest_client: .., base_url: "..", client_id: "..", rkey: HmacSha256Key, symbol_info: {..}, unified_symbol_info: {..} }
  void debug(lx_core::fmt::DebugWriter& w) const;

 private:
  TaskRes<lx_core::client::rest::RestResponse> send(lx_core::client::rest::HTTPMethod method, std::string_view path,
                                                     Query query, QuerySigning signing, std::string description,
                                                     std::string_view operation,
                                                     lx_core::log::Level level = lx_core::log::Level::Debug) const;

  Market market_;
  Parts parts_;
  HmacSha256Key rkey_;
  MillisClock clock_;
};

template <class X>
void debug_fmt(lx_core::fmt::DebugWriter& w, const QueryFuturesClient<X>& c) {
  c.debug(w);
}

// The client of one market, built from the credentials' configuration by
// `create`.
template <class X, const QueryFuturesMarket<typename X::API>& M>
class QueryFuturesMarketClient final : public QueryFuturesClient<X> {
 public:
  QueryFuturesMarketClient(QueryFuturesParts<X> parts, HmacSha256Key rkey, MillisClock clock = nullptr)
      : QueryFuturesClient<X>(M, std::move(parts), std::move(rkey), clock) {}

  static Task<lx_core::Res<QueryFuturesMarketClient>> create(
      lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
      std::shared_ptr<lx_core::client::rest::HttpSender> sender = nullptr) {
    HmacSha256Key rkey("");
    auto parts = co_await load_query_futures_parts<X>(M, std::move(config), std::move(sender), rkey);
    if (!parts) co_return lx_core::Err<lx_core::Error>{std::move(parts).error()};
    co_return QueryFuturesMarketClient(std::move(parts).value(), std::move(rkey));
  }
};

}  // namespace lx_exchanges::common
