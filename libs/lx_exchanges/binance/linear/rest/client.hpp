#pragma once
// The Binance USD-M futures REST client; its operations are those of the
// shared futures client (lx_exchanges/binance/futures/client.hpp), the
// unified interface comes from make_unified_client<Client>.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lx_exchanges/binance/futures/client.hpp"

namespace lx_exchanges::binance::linear::rest::client {

class Client final : public futures::BasicClient<futures::LinearRecords> {
 public:
  explicit Client(Parts parts, common::MillisClock clock = nullptr) : BasicClient(std::move(parts), clock) {}

  // A client from the credentials' configuration, its exchange information
  // taken from the shared cache or fetched once and cached.
  static futures::Task<futures::Res<Client>> create(
      lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
      std::optional<std::string> client_id = std::nullopt,
      std::shared_ptr<lx_core::client::rest::HttpSender> sender = nullptr);
};

}  // namespace lx_exchanges::binance::linear::rest::client
