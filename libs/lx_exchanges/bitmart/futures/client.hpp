#pragma once
// The Bitmart linear and inverse futures clients: one client over a market
// constant. Bitmart's futures trading interface follows the Binance
// USD-margined one ("/fapi/" paths, query signature, order, account,
// position and depth replies); only its contract list is its own. Every
// private operation collects its parameters in key order, signs the query
// with the client's key (common::build_uri) and sends it without body; the
// contract list is held as the exchange's records and as unified symbols,
// both keyed as the exchange names the contract ("BTCUSDT").
//
// A client is filled once and only read afterwards, so any number of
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
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/bitmart/error.hpp"
#include "lx_exchanges/bitmart/futures/models.hpp"
#include "lx_exchanges/bitmart/headers_builder.hpp"
#include "lx_exchanges/common/client_parts.hpp"
#include "lx_exchanges/common/query_signer.hpp"

namespace lx_exchanges::bitmart::futures {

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
template <class R>
using Order = lx_core::domain::exchanges::UnifiedOrder<R>;

using Transport = lx_core::client::rest::ExchangeClient<linear::rest::error::ErrorHandlerBitmart, HeadersBuilderBitmart>;
using ClientParts = common::ClientParts<Transport, models::SymbolInfoResult>;

// Where the balances of a market come from.
enum class BalanceSource : std::uint8_t {
  // The account totals (wallet balance, initial margin, equity, unrealised
  // profit and loss) with each asset's withdrawable amount, margin balance
  // and maintenance margin; the raw reply is logged.
  AccountTotals,
  // Each asset's wallet and available balance alone; no raw reply log.
  AssetEntries,
};

// What tells the two markets apart.
struct Market {
  Exchange exchange;
  API api;
  std::string_view log_target;
  std::string_view name;  // the market's name in the texts of operations not offered
  BalanceSource balances;
};

inline constexpr Market kLinear{Exchange::BitmartLinear, API::LinearContract,
                                "lx_exchanges::bitmart::linear::rest::client", "BitmartLinear",
                                BalanceSource::AccountTotals};
inline constexpr Market kInverse{Exchange::BitmartInverse, API::InverseContract,
                                 "lx_exchanges::bitmart::inverse::rest::client", "BitmartInverse",
                                 BalanceSource::AssetEntries};

// Builds the parts of a client of `market`: the signer (receive window 5000
// unless configured), the transport, the Bitmart host or the
// ORVANE_BITMART_REST_URL address, and the contract list, read from the cache
// entry both futures markets share or, on a miss (or a cached text that does
// not read), fetched unsigned from "/contract/public/details" and stored.
// Testnet and Demo are refused before the cache or the network is touched.
// `sender` replaces the HTTPS client (tests).
Task<Res<ClientParts>> load_client_parts(Market market, lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
                                         std::shared_ptr<lx_core::client::rest::HttpSender> sender,
                                         common::HmacSha256Key& rkey);

class FuturesClient : public lx_core::domain::exchanges::RestClient<FuturesClient> {
 public:
  static constexpr NativeOps kDoesNotSupport{NativeOp::replace_order};

  FuturesClient(Market market, ClientParts parts, common::HmacSha256Key rkey, common::MillisClock clock = nullptr);

  Exchange exchange() const noexcept { return market_.exchange; }
  std::string client_id() const { return parts_.client_id; }
  Task<std::string> base_url() const { co_return parts_.base_url; }
  const std::unordered_map<std::string, models::SymbolInfoResult>& symbol_info() const noexcept {
    return parts_.symbol_info;
  }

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
  Task<Res<UnifiedOrderUpdate>> get_order_details(CurrencyPair, std::string) const {
    co_return lx_core::fail(std::string(market_.name) + " has yet to implement get_order_details");
  }

  // The parameters of an order, its quantity checked against its contract.
  Res<common::Query> order_params(const OrderRequest& order) const;

  // Client { rest_client: .., base_url: "..", client_id: "..", rkey: HmacSha256Key, symbol_info: {..}, unified_symbol_info: {..} }
  void debug(lx_core::fmt::DebugWriter& w) const;

 private:
  Task<Res<lx_core::client::rest::RestResponse>> send(lx_core::client::rest::HTTPMethod method, std::string_view path,
                                                      common::Query query, common::QuerySigning signing,
                                                      std::string description, std::string_view operation,
                                                      bool log_reply = true) const;

  Market market_;
  ClientParts parts_;
  common::HmacSha256Key rkey_;
  common::MillisClock clock_;
};

inline void debug_fmt(lx_core::fmt::DebugWriter& w, const FuturesClient& c) { c.debug(w); }

// A client of `market` from the credentials' configuration.
template <class C>
Task<Res<C>> create_client(Market market, lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
                           std::shared_ptr<lx_core::client::rest::HttpSender> sender) {
  common::HmacSha256Key rkey("");
  auto parts = co_await load_client_parts(market, std::move(config), std::move(sender), rkey);
  if (!parts) co_return lx_core::Err<Error>{std::move(parts).error()};
  co_return C(std::move(parts).value(), std::move(rkey));
}

}  // namespace lx_exchanges::bitmart::futures

namespace lx_exchanges::bitmart::linear::rest::client {

class Client final : public futures::FuturesClient {
 public:
  Client(futures::ClientParts parts, common::HmacSha256Key rkey, common::MillisClock clock = nullptr)
      : FuturesClient(futures::kLinear, std::move(parts), std::move(rkey), clock) {}
  static futures::Task<futures::Res<Client>> create(
      lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
      std::shared_ptr<lx_core::client::rest::HttpSender> sender = nullptr) {
    return futures::create_client<Client>(futures::kLinear, std::move(config), std::move(sender));
  }
};

}  // namespace lx_exchanges::bitmart::linear::rest::client

namespace lx_exchanges::bitmart::inverse::rest::client {

class Client final : public futures::FuturesClient {
 public:
  Client(futures::ClientParts parts, common::HmacSha256Key rkey, common::MillisClock clock = nullptr)
      : FuturesClient(futures::kInverse, std::move(parts), std::move(rkey), clock) {}
  static futures::Task<futures::Res<Client>> create(
      lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
      std::shared_ptr<lx_core::client::rest::HttpSender> sender = nullptr) {
    return futures::create_client<Client>(futures::kInverse, std::move(config), std::move(sender));
  }
};

}  // namespace lx_exchanges::bitmart::inverse::rest::client
