#pragma once
// The KuCoin spot-margin REST client: the shared spot frame
// (lx_exchanges/kucoin/spot/rest/client.hpp) with the margin market's
// placement (automatic borrowing on every order), cancellation, and the
// borrowing information of the margin account joined with the lending market.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lx_exchanges/kucoin/spot/rest/client.hpp"

namespace lx_exchanges::kucoin::spotmargin::rest {

using spot::rest::ClientParts;
using spot::rest::Config;
using spot::rest::Order;
using spot::rest::Res;
using spot::rest::Task;
namespace models = spot::rest::models;

class Client final : public spot::rest::SpotFrame<Client> {
 public:
  static constexpr spot::rest::NativeOps kDoesNotSupport{spot::rest::NativeOp::replace_order};

  explicit Client(ClientParts parts) : SpotFrame(spot::rest::kSpotMargin, std::move(parts)) {}

  static Task<Res<Client>> create(Config config, std::optional<std::string> client_id = std::nullopt,
                                  std::shared_ptr<lx_core::client::rest::HttpSender> sender = nullptr,
                                  HeadersBuilderKucoin::Clock clock = nullptr);

  Task<Res<Order<models::CreateOrderResult>>> place_order(spot::rest::OrderRequest order) const;
  Task<Res<Order<models::MarginCancelOrderResult>>> cancel_order(spot::rest::CancelOrderRequest request) const;
  // One record per asked asset that the margin account lists (in the order
  // asked), with the hourly rate of the lending market.
  Task<Res<std::vector<lx_core::domain::exchanges::UnifiedSpotMarginInfo>>> get_spot_margin_info(
      std::vector<std::string> coins) const;
};

inline void debug_fmt(lx_core::fmt::DebugWriter& w, const Client& c) { c.debug(w); }

}  // namespace lx_exchanges::kucoin::spotmargin::rest
