#pragma once
// The REST host of a market that serves the main and the test network and
// has no demo environment.

#include <string>
#include <string_view>

#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/utils/error.hpp"

namespace lx_exchanges::common {

inline lx_core::Res<std::string> main_or_test_host(lx_core::domain::exchanges::entities::Environment env,
                                                   std::string_view mainnet, std::string_view testnet,
                                                   std::string_view demo_refusal) {
  using lx_core::domain::exchanges::entities::Environment;
  if (env == Environment::Mainnet) return std::string(mainnet);
  if (env == Environment::Testnet) return std::string(testnet);
  return lx_core::fail(std::string(demo_refusal));
}

}  // namespace lx_exchanges::common
