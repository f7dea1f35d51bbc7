#pragma once
// The Paradigm future-spread dashboard client. Orders rest on strategies
// (spread instruments made of legs) named by the caller: a placement names
// its strategy with the extra parameter "strategy_name" (looked up in the
// strategy list loaded at construction), the order book with "strategy_id".
// Positions, balances, order details, funding rates, batches and margin
// information are not offered.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lx_core/client/rest/exchange_client.hpp"
#include "lx_core/domain/exchanges/config.hpp"
#include "lx_core/domain/exchanges/traits.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/paradigm/future_spread_dashboard/rest/error.hpp"
#include "lx_exchanges/paradigm/headers_builder.hpp"
#include "lx_exchanges/paradigm/models.hpp"

namespace lx_exchanges::paradigm::future_spread_dashboard::rest::client {

using lx_core::Error;
using lx_core::Res;
using lx_core::domain::exchanges::CancelAllOrdersRequest;
using lx_core::domain::exchanges::CancelOrderRequest;
using lx_core::domain::exchanges::CurrencyPair;
using lx_core::domain::exchanges::Exchange;
using lx_core::domain::exchanges::ExtraParams;
using lx_core::domain::exchanges::OrderRequest;
using lx_core::domain::exchanges::ReplaceOrderRequest;
using lx_core::domain::exchanges::SymbolInfoMap;
using lx_core::domain::exchanges::Task;
using lx_core::domain::exchanges::UnifiedOrderBook;
using error::ErrorHandlerParadigm;

using Transport = lx_core::client::rest::ExchangeClient<ErrorHandlerParadigm, HeaderBuilderParadigm>;
template <class R>
using Order = lx_core::domain::exchanges::UnifiedOrder<R>;

inline constexpr std::string_view kLogTarget = "lx_exchanges::paradigm::future_spread_dashboard::rest::client";
// Pages of one listing (strategies, open orders) before it is refused as endless.
inline constexpr std::size_t kMaxPages = 1000;

// Every strategy of the dashboard, page after page following "next"; the
// result holds the last page's "prev" and no "next". A repeated cursor or
// more than kMaxPages pages is an error.
Task<Res<models::Strategies>> get_strategies(const std::string& base_url, const Transport& transport);

class Client : public lx_core::domain::exchanges::RestClient<Client> {
 public:
  Client(Transport rest_client, std::string base_url, std::string client_id, models::Strategies strategies)
      : rest_client_(std::move(rest_client)),
        base_url_(std::move(base_url)),
        client_id_(std::move(client_id)),
        strategies_(std::move(strategies)) {}

  // A client from the credentials' configuration: the secret must be strict
  // Base64, Demo is refused (both before the cache or the network), and the
  // strategy list is taken from the shared cache or gathered once and stored
  // there. `sender` replaces the HTTPS client (tests).
  static Task<Res<Client>> create(lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
                                  std::optional<std::string> client_id = std::nullopt,
                                  std::shared_ptr<lx_core::client::rest::HttpSender> sender = nullptr);

  Exchange exchange() const noexcept { return Exchange::ParadigmFutureSpreadDashboard; }
  std::string client_id() const { return client_id_; }
  Task<std::string> base_url() const { co_return base_url_; }
  const Transport& rest_client() const noexcept { return rest_client_; }
  const models::Strategies& strategies() const noexcept { return strategies_; }

  Task<Res<Order<models::CreateOrderResult>>> place_order(OrderRequest order) const;
  Task<Res<Order<models::CancelRecord>>> cancel_order(CancelOrderRequest request) const;
  Task<Res<void>> cancel_all_orders(CancelAllOrdersRequest request) const;
  Task<Res<std::vector<Order<models::OrderResult>>>> get_open_orders(std::optional<CurrencyPair> currency_pair,
                                                                     ExtraParams extra_params) const;
  Task<Res<Order<models::ReplaceOrderResult>>> replace_order(ReplaceOrderRequest request) const;
  Task<Res<UnifiedOrderBook>> get_order_book_snapshot(CurrencyPair currency_pair, ExtraParams extra_params) const;
  // Every strategy with legs by name; the pair and parameters are not read.
  Task<Res<SymbolInfoMap>> get_symbol_info(std::optional<CurrencyPair> currency_pair, ExtraParams extra_params) const;

  // Client { rest_client: .., base_url: "..", client_id: "..", strategies: Strategies { .. } }
  void debug(lx_core::fmt::DebugWriter& w) const;

 private:
  Transport rest_client_;
  std::string base_url_;
  std::string client_id_;
  models::Strategies strategies_;
};

inline void debug_fmt(lx_core::fmt::DebugWriter& w, const Client& c) { c.debug(w); }

}  // namespace lx_exchanges::paradigm::future_spread_dashboard::rest::client
