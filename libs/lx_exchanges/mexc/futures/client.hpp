#pragma once
// The MEXC linear and inverse futures clients: the shared query-signed
// futures client over a market constant, sent to the contract host. Only the
// contract list and the placement rule (quantity, order value and the
// parameters of each order kind) are MEXC's own. Contracts are keyed
// "BTC_USDT".

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lx_core/client/rest/exchange_client.hpp"
#include "lx_exchanges/common/query_futures_client.hpp"
#include "lx_exchanges/mexc/error.hpp"
#include "lx_exchanges/mexc/futures/models.hpp"
#include "lx_exchanges/mexc/headers_builder.hpp"
#include "lx_exchanges/mexc/mod.hpp"

namespace lx_exchanges::mexc::futures {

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
using lx_core::domain::exchanges::UnifiedPosition;
using common::BalanceSource;

using Transport = lx_core::client::rest::ExchangeClient<linear::rest::error::ErrorHandlerMexc, HeadersBuilderMexc>;
using ClientParts = common::ClientParts<Transport, models::SymbolInfoResult>;

// What the shared futures client needs of MEXC.
struct Contracts {
  using API = mexc::API;
  using ErrorHandler = linear::rest::error::ErrorHandlerMexc;
  using HeadersBuilder = HeadersBuilderMexc;
  using Transport = futures::Transport;
  using Symbol = models::SymbolInfoResult;
  using ContractList = models::ContractList;

  static constexpr std::string_view kContractsPath = "/api/v1/contract/detail";
  static std::vector<Symbol>& contracts(ContractList& list) { return list.data; }
  template <class T>
  using List = lx_core::serde::SkippingList<T>;
  static Res<SymbolInfoMap> into_unified(const ContractList& list, Exchange exchange) {
    return models::into_unified(list, exchange);
  }
  static Res<std::string> rest_base_url(API api, Environment env) { return mexc::rest_base_url(api, env); }
  static Res<std::string> cache_key(API api, Environment env) { return get_cache_key(api, env, "symbol_info"); }
  static std::string client_id(API api) { return mexc::to_string(api); }
  // The quantity at least the contract's price unit and the order value at
  // least its smallest volume; market orders send the quantity cut to the
  // places of the price unit, limit and stop-limit orders the quantity as
  // given with their price (and time in force or trigger), stop-market
  // orders close the position at their trigger.
  static Res<void> add_amounts(const OrderRequest& order, Exchange exchange, const ClientParts& parts,
                               common::Query& q);
};

using Market = common::QueryFuturesMarket<API>;
using FuturesClient = common::QueryFuturesClient<Contracts>;

// Both markets give each asset's own balances, the raw reply logged at Debug.
inline constexpr Market kLinear{Exchange::MexcLinear, API::LinearContract, "lx_exchanges::mexc::linear::rest::client",
                                "not yet implemented", BalanceSource::AssetEntries, lx_core::log::Level::Debug};
inline constexpr Market kInverse{Exchange::MexcInverse, API::InverseContract,
                                 "lx_exchanges::mexc::inverse::rest::client", "not yet implemented",
                                 BalanceSource::AssetEntries, lx_core::log::Level::Debug};

}  // namespace lx_exchanges::mexc::futures

extern template class lx_exchanges::common::QueryFuturesClient<lx_exchanges::mexc::futures::Contracts>;

namespace lx_exchanges::mexc::linear::rest::client {
using Client = common::QueryFuturesMarketClient<futures::Contracts, futures::kLinear>;
}  // namespace lx_exchanges::mexc::linear::rest::client

namespace lx_exchanges::mexc::inverse::rest::client {
using Client = common::QueryFuturesMarketClient<futures::Contracts, futures::kInverse>;
}  // namespace lx_exchanges::mexc::inverse::rest::client
