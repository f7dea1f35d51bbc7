#pragma once
// The Binance spot REST client; its operations are those of the shared spot
// family client, the unified interface comes from make_unified_client<Client>.

#include <memory>
#include <optional>
#include <string>

#include "lx_exchanges/binance/spot/client.hpp"
#include "lx_exchanges/binance/spot/models.hpp"

namespace lx_exchanges::binance::spot::rest::client {

struct Records {
  using Family = spot_family::BinanceFamily;
  using Create = models::CreateOrderResult;
  using Cancel = models::CancelOrderResult;
  using GetOrder = models::GetOrderResult;
};

class Client final : public spot_family::BasicClient<Records> {
 public:
  explicit Client(spot_family::ClientParts parts, common::MillisClock clock = nullptr)
      : BasicClient(spot_family::kSpot, std::move(parts), clock) {}

  // A client from the credentials' configuration, its exchange information
  // taken from the shared cache or fetched once and cached.
  static spot_family::Task<spot_family::Res<Client>> create(
      lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
      std::optional<std::string> client_id = std::nullopt,
      std::shared_ptr<lx_core::client::rest::HttpSender> sender = nullptr);
};

}  // namespace lx_exchanges::binance::spot::rest::client
