#pragma once
// The KuCoin spot and spot-margin REST clients. Both trade the spot order
// book through the KuCoin spot host and share one frame (`SpotFrame`): the
// client record, the symbol lookup, cancel-all, open orders, balances and the
// order book. The spot client places spot orders (or hands an order that asks
// to borrow or repay to its margin placement), batches of spot orders, and
// cancels by either identifier; the spot-margin client is in
// lx_exchanges/kucoin/spotmargin/rest/client.hpp.
//
// Every check of an order (pair, quantity, extra parameters, stop types)
// comes before anything is sent. Identifiers that end a path and caller texts
// that go into a query are refused when they could change the request.
//
// A client is filled once at construction and only read afterwards, so any
// number of operations may run at once on one client.

#include <map>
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
#include "lx_exchanges/common/client_parts.hpp"
#include "lx_exchanges/common/uri.hpp"
#include "lx_exchanges/kucoin/client_frame.hpp"
#include "lx_exchanges/kucoin/spot/rest/models.hpp"

namespace lx_exchanges::kucoin::spot::rest {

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
using lx_core::domain::exchanges::ReplaceOrderRequest;
using lx_core::domain::exchanges::SymbolInfoMap;
using lx_core::domain::exchanges::Task;
using lx_core::domain::exchanges::UnifiedBalance;
using lx_core::domain::exchanges::UnifiedOrderBook;
using lx_core::domain::exchanges::UnifiedOrderUpdate;
using lx_core::domain::exchanges::UnifiedPosition;

// The signed KuCoin transport.
// KuCoin's own symbol records by their "symbol" text.
using SpotSymbolMap = std::unordered_map<std::string, models::SymbolInfoResult>;
template <class R>
using Order = lx_core::domain::exchanges::UnifiedOrder<R>;
// Query and body parameters, all texts.
using Params = common::Query;

// What tells the two markets apart.
struct Market {
  Exchange exchange;
  std::string_view log_target;  // the client's module path
  std::string_view cache_name;  // the market's part of its cache key
};

inline constexpr Market kSpot{Exchange::KucoinSpot, "lx_exchanges::kucoin::spot::rest::client", "spot_symbol_info"};
inline constexpr Market kSpotMargin{Exchange::KucoinSpotMargin, "lx_exchanges::kucoin::spotmargin::rest::client",
                                    "spot_margin_symbol_info"};

using kucoin::Config;
using kucoin::Transport;
using ClientParts = common::ClientParts<Transport, models::SymbolInfoResult>;

// Builds the parts of a client of `market`: the signer and transport, the
// spot host of the environment (or the ORVANE_KUCOIN_REST_URL override, or
// the configured address), and the symbol list, fetched on every
// construction; the unified map comes from the shared cache under the
// market's own key, or is converted and stored there. `client_id` defaults
// to "kucoin-spot"; `sender` replaces the HTTPS client (tests); `clock` the
// signer's milliseconds clock.
Task<Res<ClientParts>> load_client_parts(Market market, Config config, std::optional<std::string> client_id = std::nullopt,
                                         std::shared_ptr<lx_core::client::rest::HttpSender> sender = nullptr,
                                         HeadersBuilderKucoin::Clock clock = nullptr);

// How an order is placed: a spot order, a margin order (spot client's margin
// placement, or the spot-margin client's own with "autoBorrow" always on), or
// one order of a spot batch (no "symbol").
enum class Placement { Spot, SpotMargin, Margin, Batch };

// The parameters of one order, every check first: stop types refused, the
// pair looked up in `symbols` ("<base>-<quote>"), the quantity within the
// pair's sizes and cut to the places of the minimum, the extra parameters of
// the placement checked.
Res<Params> order_params(const OrderRequest& order, const SpotSymbolMap& symbols, Placement placement,
                         Exchange exchange);

// "/api/v1/orders/<id>" or "/api/v1/order/client-order/<id>", refused when
// the identifier could name another resource.
Res<std::string> cancel_path(const lx_core::domain::exchanges::entities::OrderId& id);

// What a cancellation reply names. KuCoin answers a cancellation by its own
// identifier with {"cancelledOrderIds": [...]} and one by the client
// identifier with {"cancelledOrderId": "...", "clientOid": "..."}; a reply
// naming no cancelled order is refused as unreadable.
struct Cancellation {
  std::vector<std::string> order_ids;  // never empty
  std::string client_order_id;         // by the client identifier only
};
Res<Cancellation> read_cancellation(const lx_core::client::rest::RestResponse& reply, bool by_client);

template <class Self>
class SpotFrame : public lx_core::domain::exchanges::RestClient<Self> {
 public:
  SpotFrame(Market market, ClientParts parts);

  // ---- identity
  Exchange exchange() const noexcept { return market_.exchange; }
  std::string client_id() const { return client_id_; }
  Task<std::string> base_url() const;
  const Transport& rest_client() const noexcept { return rest_client_; }
  const SpotSymbolMap& symbol_info() const noexcept { return symbol_info_; }
  const SymbolInfoMap& unified_symbol_info() const noexcept { return unified_symbol_info_; }

  // ---- native operations both markets share
  Task<Res<void>> cancel_all_orders(CancelAllOrdersRequest request) const;
  Task<Res<std::vector<Order<models::GetOrderResult>>>> get_open_orders(std::optional<CurrencyPair> currency_pair,
                                                                        ExtraParams extra_params) const;
  Task<Res<std::vector<UnifiedPosition>>> get_open_positions(std::optional<CurrencyPair> currency_pair,
                                                             ExtraParams extra_params) const;
  Task<Res<std::vector<UnifiedBalance>>> get_account_balance(std::optional<std::vector<std::string>> coins,
                                                             ExtraParams extra_params) const;
  Task<Res<SymbolInfoMap>> get_symbol_info(std::optional<CurrencyPair> currency_pair, ExtraParams extra_params) const;
  Task<Res<UnifiedOrderBook>> get_order_book_snapshot(CurrencyPair currency_pair, ExtraParams extra_params) const;
  // Not offered: "not yet implemented".
  Task<Res<UnifiedOrderUpdate>> get_order_details(CurrencyPair currency_pair, std::string order_id) const;

  // Client { rest_client: .., base_url: "..", client_id: "..", symbol_info: {..}, unified_symbol_info: {..} }
  void debug(lx_core::fmt::DebugWriter& w) const;

 protected:
  template <class Body = lx_core::client::rest::NoParams>
  Task<Res<lx_core::client::rest::RestResponse>> send(lx_core::client::rest::HTTPMethod method, std::string path,
                                                      std::optional<Params> query, std::optional<Body> body,
                                                      std::string description, std::string_view operation) const;
  // One placement of `placement` on `path`, read as a placed order.
  Task<Res<Order<models::CreateOrderResult>>> place(OrderRequest order, Placement placement, std::string_view path,
                                                    std::string description, std::string_view operation,
                                                    std::string_view parse_prefix) const;

  Market market_;
  Transport rest_client_;
  std::string base_url_;
  std::string client_id_;
  SpotSymbolMap symbol_info_;
  SymbolInfoMap unified_symbol_info_;
};

// The KuCoin spot client.
class Client final : public SpotFrame<Client> {
 public:
  static constexpr NativeOps kDoesNotSupport{NativeOp::replace_order};

  explicit Client(ClientParts parts) : SpotFrame(kSpot, std::move(parts)) {}

  static Task<Res<Client>> create(Config config, std::optional<std::string> client_id = std::nullopt,
                                  std::shared_ptr<lx_core::client::rest::HttpSender> sender = nullptr,
                                  HeadersBuilderKucoin::Clock clock = nullptr);

  // A spot order; one whose extra parameters hold "auto_borrow" or
  // "auto_repay" goes to place_margin_order.
  Task<Res<Order<models::CreateOrderResult>>> place_order(OrderRequest order) const;
  // The order on the margin account ("autoBorrow", "autoRepay" from the extras).
  Task<Res<Order<models::CreateOrderResult>>> place_margin_order(OrderRequest order) const;
  // Orders of one pair in one request; an empty batch and orders on more than
  // one pair are refused before sending.
  Task<Res<std::vector<Order<models::CreateBatchOrderResult>>>> place_batch_order(
      std::vector<OrderRequest> orders) const;
  Task<Res<Order<models::CancelOrderResult>>> cancel_order(CancelOrderRequest request) const;
};

inline void debug_fmt(lx_core::fmt::DebugWriter& w, const Client& c) { c.debug(w); }

}  // namespace lx_exchanges::kucoin::spot::rest
