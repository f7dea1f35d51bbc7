#pragma once
// The Binance spot-margin REST client: the shared spot family client on the
// margin paths, plus the margin information (borrowable assets, the margin
// account and the next hourly interest rates).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lx_exchanges/binance/spot/client.hpp"
#include "lx_exchanges/binance/spotmargin/models.hpp"

namespace lx_exchanges::binance::spotmargin::rest::client {

using lx_core::domain::exchanges::UnifiedSpotMarginInfo;

struct Records {
  using Family = spot_family::BinanceFamily;
  using Create = models::CreateOrderResult;
  using Cancel = models::CancelOrderResult;
  using GetOrder = models::GetOrderResult;
};

class Client final : public spot_family::BasicClient<Records> {
 public:
  explicit Client(spot_family::ClientParts parts, common::MillisClock clock = nullptr)
      : BasicClient(spot_family::kSpotMargin, std::move(parts), clock) {}

  static spot_family::Task<spot_family::Res<Client>> create(
      lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
      std::optional<std::string> client_id = std::nullopt,
      std::shared_ptr<lx_core::client::rest::HttpSender> sender = nullptr);

  // One entry per requested asset that the margin asset list knows, in the
  // order asked; the asset list, the account and the rates are asked in that
  // order, a failure stopping the rest. An unknown asset is logged and left out.
  spot_family::Task<spot_family::Res<std::vector<UnifiedSpotMarginInfo>>> get_spot_margin_info(
      std::vector<std::string> assets) const;
};

}  // namespace lx_exchanges::binance::spotmargin::rest::client
