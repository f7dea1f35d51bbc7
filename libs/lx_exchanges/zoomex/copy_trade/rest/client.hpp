#pragma once
// The Zoomex copy-trading REST client: the orders, positions and wallet of a
// copy-trading account under "/cloud/contract/v3/private/copytrading/", with
// the linear market's cancel-all and order book. The client reports itself
// as ZoomexCopyTrade; the records it builds name ZoomexLinear. Placing an
// order is not offered on this market.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lx_core/domain/exchanges/config.hpp"
#include "lx_core/domain/exchanges/traits.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/common/client_parts.hpp"
#include "lx_exchanges/common/uri.hpp"
#include "lx_exchanges/zoomex/client_frame.hpp"
#include "lx_exchanges/zoomex/models.hpp"

namespace lx_exchanges::zoomex::copy_trade::rest {

using lx_core::Error;
using lx_core::Res;
using lx_core::domain::exchanges::CancelAllOrdersRequest;
using lx_core::domain::exchanges::CancelOrderRequest;
using lx_core::domain::exchanges::CurrencyPair;
using lx_core::domain::exchanges::Exchange;
using lx_core::domain::exchanges::ExtraParams;
using lx_core::domain::exchanges::SymbolInfoMap;
using lx_core::domain::exchanges::Task;
using lx_core::domain::exchanges::UnifiedBalance;
using lx_core::domain::exchanges::UnifiedOrderBook;
using lx_core::domain::exchanges::UnifiedOrderUpdate;
using lx_core::domain::exchanges::UnifiedPosition;
using lx_exchanges::common::Query;

using SymbolMap = std::unordered_map<std::string, models::GetFuturesCopySymbolData>;
using ClientParts = common::ClientParts<Transport, models::GetFuturesCopySymbolData>;
template <class R>
using Order = lx_core::domain::exchanges::UnifiedOrder<R>;

inline constexpr std::string_view kLogTarget = "lx_exchanges::zoomex::copy_trade::rest::client";
// The cache key's name: the copy-trading list has its own entry.
inline constexpr std::string_view kCacheName = "copy_trade_symbol_info";

class Client : public lx_core::domain::exchanges::RestClient<Client>,
               public ClientFields<models::GetFuturesCopySymbolData> {
 public:
  explicit Client(ClientParts parts) : ClientFields(std::move(parts)) {}
  using ClientFields::get_symbol_info;

  // A client from the credentials' configuration; the symbol list is read
  // from the shared cache or fetched once and stored there.
  static Task<Res<Client>> create(lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
                                  std::optional<std::string> client_id = std::nullopt,
                                  std::shared_ptr<lx_core::client::rest::HttpSender> sender = nullptr);

  Exchange exchange() const noexcept { return Exchange::ZoomexCopyTrade; }

  Task<Res<Order<models::CancelOrderResult>>> cancel_order(CancelOrderRequest request) const;
  Task<Res<void>> cancel_all_orders(CancelAllOrdersRequest request) const;
  Task<Res<std::vector<Order<models::GetCopyOrderData>>>> get_open_orders(
      std::optional<CurrencyPair> currency_pair, ExtraParams extra_params) const;
  Task<Res<UnifiedOrderUpdate>> get_order_details(CurrencyPair currency_pair, std::string client_order_id) const;
  Task<Res<std::vector<UnifiedPosition>>> get_open_positions(std::optional<CurrencyPair> currency_pair,
                                                             ExtraParams extra_params) const;
  Task<Res<bool>> get_current_hedge_mode(ExtraParams extra_params) const;
  Task<Res<std::vector<UnifiedBalance>>> get_account_balance(std::optional<std::vector<std::string>> coins,
                                                             ExtraParams extra_params) const;
  Task<Res<UnifiedOrderBook>> get_order_book_snapshot(CurrencyPair currency_pair, ExtraParams extra_params) const;


};

inline void debug_fmt(lx_core::fmt::DebugWriter& w, const Client& c) { c.debug(w); }

}  // namespace lx_exchanges::zoomex::copy_trade::rest
