#pragma once
// The KuCoin linear (USDT-margined) and inverse (coin-margined) futures
// clients share one implementation: every native operation checks its input
// against the contracts loaded at construction, sends one signed request
// through the client's transport, logs the raw reply and reads it into the
// unified records. The two markets differ in the constants of `Market`: the
// linear market takes order quantities in base units and sends whole lots
// (quantity / multiplier), the inverse market takes and sends contracts; only
// the linear market offers the order-book snapshot.
//
// Contracts are named, in requests and in lookups, by KuCoin's own symbol,
// found for a pair in the market's contract list (BTC/USDT is XBTUSDTM,
// ETH/USDC is ETHUSDCM); a pair without a listed contract is named by
// `CurrencyPair::symbol_by_exchange`. The unified symbol map is keyed by the
// same symbols.
//
// KuCoin lists the open orders of both markets together; each client keeps
// the orders of its own contracts (and of contracts no longer listed that
// settle in one of its market's settle currencies).
//
// A client is filled once and only read afterwards, so any number of
// operations may run at once on one client.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/value.hpp>

#include "lx_core/client/rest/common.hpp"
#include "lx_core/client/rest/exchange_client.hpp"
#include "lx_core/domain/exchanges/config.hpp"
#include "lx_core/domain/exchanges/traits.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/common/client_parts.hpp"
#include "lx_exchanges/common/uri.hpp"
#include "lx_exchanges/kucoin/client_frame.hpp"
#include "lx_exchanges/kucoin/futures/models.hpp"

namespace lx_exchanges::kucoin::futures {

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
using lx_core::domain::exchanges::UnifiedFundingRate;
using lx_core::domain::exchanges::UnifiedOrderBook;
using lx_core::domain::exchanges::UnifiedOrderUpdate;
using lx_core::domain::exchanges::UnifiedPosition;
using lx_exchanges::common::Query;
using kucoin::Config;
using kucoin::Transport;

// KuCoin's own contract records by contract symbol ("XBTUSDTM").
using ContractMap = std::unordered_map<std::string, models::SymbolInfoResult>;
template <class R>
using Order = lx_core::domain::exchanges::UnifiedOrder<R>;
// A JSON order body.
using Body = std::map<std::string, boost::json::value>;
using ClientParts = common::ClientParts<Transport, models::SymbolInfoResult>;

// What tells the two markets apart.
struct Market {
  Exchange exchange;
  API api;
  std::string_view log_target;  // the client's module path
  std::string_view cache_name;  // the market's own cache key suffix
  bool linear;
};

inline constexpr Market kLinear{Exchange::KucoinLinear, API::LinearContract,
                                "lx_exchanges::kucoin::linear::rest::client", "linear_symbol_info", true};
inline constexpr Market kInverse{Exchange::KucoinInverse, API::InverseContract,
                                 "lx_exchanges::kucoin::inverse::rest::client", "inverse_symbol_info", false};

// Builds the parts of a client of `market`: the signer and transport, the
// futures host of the environment (Testnet and Demo the sandbox; the
// ORVANE_KUCOIN_REST_URL override, or the configured address, over both), and
// the active-contract list "/api/v1/contracts/active", fetched on every
// construction. The unified map comes from the shared cache under the
// market's own key, or is converted and stored there. `client_id` defaults to
// "kucoin-linear_contract" / "kucoin-inverse_contract"; `sender` replaces the
// HTTPS client and `clock` the signer's millisecond clock (tests).
Task<Res<ClientParts>> load_client_parts(Market market, Config config, std::optional<std::string> client_id = std::nullopt,
                                         std::shared_ptr<lx_core::client::rest::HttpSender> sender = nullptr,
                                         HeadersBuilderKucoin::Clock clock = nullptr);

class FuturesClient : public lx_core::domain::exchanges::RestClient<FuturesClient> {
 public:
  static constexpr NativeOps kDoesNotSupport{NativeOp::replace_order, NativeOp::get_order_book_snapshot};

  FuturesClient(Market market, ClientParts parts);

  // ---- identity
  Exchange exchange() const noexcept { return market_.exchange; }
  std::string client_id() const { return client_id_; }
  Task<std::string> base_url() const;
  const Market& market() const noexcept { return market_; }
  const Transport& rest_client() const noexcept { return rest_client_; }
  const ContractMap& symbol_info() const noexcept { return symbol_info_; }
  const SymbolInfoMap& unified_symbol_info() const noexcept { return unified_symbol_info_; }

  // ---- native operations
  Task<Res<Order<models::CreateOrderResult>>> place_order(OrderRequest order) const;
  Task<Res<Order<models::CancelOrderResult>>> cancel_order(CancelOrderRequest request) const;
  Task<Res<void>> cancel_all_orders(CancelAllOrdersRequest request) const;
  Task<Res<std::vector<Order<models::GetOrderResult>>>> get_open_orders(std::optional<CurrencyPair> currency_pair,
                                                                        ExtraParams extra_params) const;
  Task<Res<std::vector<UnifiedPosition>>> get_open_positions(std::optional<CurrencyPair> currency_pair,
                                                             ExtraParams extra_params) const;
  Task<Res<SymbolInfoMap>> get_symbol_info(std::optional<CurrencyPair> currency_pair, ExtraParams extra_params) const;
  Task<Res<std::vector<UnifiedBalance>>> get_account_balance(std::optional<std::vector<std::string>> coins,
                                                             ExtraParams extra_params) const;
  // Linear market only.
  Task<Res<UnifiedOrderBook>> get_order_book_snapshot(CurrencyPair currency_pair, ExtraParams extra_params) const;
  Task<Res<UnifiedFundingRate>> get_funding_rate(CurrencyPair currency_pair) const;
  Task<Res<UnifiedOrderUpdate>> get_order_details(CurrencyPair currency_pair, std::string client_order_id) const;

  // The body of one order as placed on this market; every check comes first.
  Res<Body> order_body(const OrderRequest& order) const;

  // KuCoin's symbol of the pair's contract on this market (see above).
  std::string contract_symbol(const CurrencyPair& pair) const;

  // Client { rest_client: .., base_url: "..", client_id: "..", symbol_info: {..}, unified_symbol_info: {..} }
  void debug(lx_core::fmt::DebugWriter& w) const;

 private:
  template <class B = lx_core::client::rest::NoParams>
  Task<Res<lx_core::client::rest::RestResponse>> send(lx_core::client::rest::HTTPMethod method, std::string_view path,
                                                      const Query* query, std::optional<B> body, std::string label,
                                                      std::string_view operation) const;

  Market market_;
  Transport rest_client_;
  std::string base_url_;
  std::string client_id_;
  ContractMap symbol_info_;
  SymbolInfoMap unified_symbol_info_;
  // Derived from symbol_info_ at construction.
  std::unordered_map<CurrencyPair, std::string> contract_of_pair_;
  std::set<std::string> settle_currencies_;
};

inline void debug_fmt(lx_core::fmt::DebugWriter& w, const FuturesClient& c) { c.debug(w); }

}  // namespace lx_exchanges::kucoin::futures
