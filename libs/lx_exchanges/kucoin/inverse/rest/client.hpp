#pragma once
// The KuCoin inverse (coin-margined) futures REST client. Its operations are those of the
// shared futures client (lx_exchanges/kucoin/futures/client.hpp); the unified
// interface comes from make_unified_client<Client>.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lx_exchanges/kucoin/futures/client.hpp"

namespace lx_exchanges::kucoin::inverse::rest {

class Client final : public futures::FuturesClient {
 public:
  explicit Client(futures::ClientParts parts) : futures::FuturesClient(futures::kInverse, std::move(parts)) {}

  // A client from the credentials' configuration (futures::load_client_parts).
  static futures::Task<futures::Res<Client>> create(futures::Config config,
                                                    std::optional<std::string> client_id = std::nullopt,
                                                    std::shared_ptr<lx_core::client::rest::HttpSender> sender = nullptr,
                                                    HeadersBuilderKucoin::Clock clock = nullptr);
};

}  // namespace lx_exchanges::kucoin::inverse::rest
