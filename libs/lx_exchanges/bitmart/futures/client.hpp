#pragma once
// The Bitmart linear and inverse futures clients: the shared query-signed
// futures client over a market constant. Bitmart's futures trading interface
// follows the Binance USD-margined one ("/fapi/" paths, query signature,
// order, account, position and depth replies); only its contract list and
// its placement quantity rule are its own. Contracts are keyed as the
// exchange names them ("BTCUSDT").

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lx_core/client/rest/exchange_client.hpp"
#include "lx_exchanges/bitmart/error.hpp"
#include "lx_exchanges/bitmart/futures/models.hpp"
#include "lx_exchanges/bitmart/headers_builder.hpp"
#include "lx_exchanges/bitmart/mod.hpp"
#include "lx_exchanges/common/query_futures_client.hpp"

namespace lx_exchanges::bitmart::futures {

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

using Transport = lx_core::client::rest::ExchangeClient<linear::rest::error::ErrorHandlerBitmart, HeadersBuilderBitmart>;
using ClientParts = common::ClientParts<Transport, models::SymbolInfoResult>;

// What the shared futures client needs of Bitmart.
struct Contracts {
  using API = bitmart::API;
  using ErrorHandler = linear::rest::error::ErrorHandlerBitmart;
  using HeadersBuilder = HeadersBuilderBitmart;
  using Transport = futures::Transport;
  using Symbol = models::SymbolInfoResult;
  using ContractList = models::ContractList;

  static constexpr std::string_view kContractsPath = "/contract/public/details";
  static std::vector<Symbol>& contracts(ContractList& list) { return list.data.symbols; }
  // A list comes bare or in Bitmart's envelope.
  template <class T>
  using List = bitmart::models::DataList<T>;
  static Res<SymbolInfoMap> into_unified(const ContractList& list, Exchange exchange) {
    return models::into_unified(list, exchange);
  }
  static Res<std::string> rest_base_url(API api, Environment env) { return bitmart::rest_base_url(api, env); }
  static Res<std::string> cache_key(API api, Environment env) { return get_cache_key(api, env, "symbol_info"); }
  static std::string client_id(API api) { return bitmart::to_string(api); }
  // The quantity within the contract's bounds, cut to the places of its
  // smallest quantity; limit orders add their price and time in force, or
  // for a post-only order (the flag or the time in force) Bitmart's "mode" 4,
  // maker only.
  static Res<void> add_amounts(const OrderRequest& order, Exchange exchange, const ClientParts& parts,
                               common::Query& q);
};

using Market = common::QueryFuturesMarket<API>;
using FuturesClient = common::QueryFuturesClient<Contracts>;

// The linear market gives the account totals with its raw reply logged; the
// inverse market each asset's own balances, unlogged.
inline constexpr Market kLinear{Exchange::BitmartLinear, API::LinearContract,
                                "lx_exchanges::bitmart::linear::rest::client",
                                "BitmartLinear has yet to implement get_order_details", BalanceSource::AccountTotals,
                                lx_core::log::Level::Debug};
inline constexpr Market kInverse{Exchange::BitmartInverse, API::InverseContract,
                                 "lx_exchanges::bitmart::inverse::rest::client",
                                 "BitmartInverse has yet to implement get_order_details", BalanceSource::AssetEntries,
                                 lx_core::log::Level::Off};

}  // namespace lx_exchanges::bitmart::futures

extern template class lx_exchanges::common::QueryFuturesClient<lx_exchanges::bitmart::futures::Contracts>;

namespace lx_exchanges::bitmart::linear::rest::client {
using Client = common::QueryFuturesMarketClient<futures::Contracts, futures::kLinear>;
}  // namespace lx_exchanges::bitmart::linear::rest::client

namespace lx_exchanges::bitmart::inverse::rest::client {
using Client = common::QueryFuturesMarketClient<futures::Contracts, futures::kInverse>;
}  // namespace lx_exchanges::bitmart::inverse::rest::client
