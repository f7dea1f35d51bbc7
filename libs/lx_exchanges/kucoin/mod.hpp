#pragma once
// What every KuCoin market client shares: the API families, the REST host by
// family and environment, and the symbol-information cache key.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/describe/enum_table.hpp"
#include "lx_core/utils/error.hpp"

namespace lx_exchanges::kucoin {

using lx_core::domain::exchanges::entities::Environment;

enum class API : std::uint8_t { InverseContract, LinearContract, Spot };

inline constexpr std::string_view kSpotHost = "api.kucoin.com";
inline constexpr std::string_view kSpotSandboxHost = "openapi-sandbox.kucoin.com";
inline constexpr std::string_view kFuturesHost = "api-futures.kucoin.com";
inline constexpr std::string_view kFuturesSandboxHost = "api-sandbox-futures.kucoin.com";
// The exchange name of the REST address override (ORVANE_KUCOIN_REST_URL),
// which stands in for the spot and the futures hosts alike.
inline constexpr std::string_view kRestUrlExchange = "kucoin";

// "spot", "linear_contract", "inverse_contract".
std::string_view family_text(API api) noexcept;
// "kucoin-" + the family text ("kucoin-spot"): the default client identifier.
std::string to_string(API api);

// The bare host of the family in the environment: the spot host for Spot, the
// futures host for the two contract families; Testnet and Demo both go to the
// sandbox host of the family. No environment is refused.
std::string_view base_url(API api, Environment env) noexcept;

// "<host>_<name>"; with ORVANE_KUCOIN_REST_URL set the override address stands
// in for the host. Each market passes a name of its own, so markets that share
// a host (spot and spot margin, linear and inverse) keep their own unified
// records in a shared cache.
lx_core::Res<std::string> get_cache_key(API api, Environment env, std::string_view name);

}  // namespace lx_exchanges::kucoin

template <>
struct lx_core::serde::EnumInfo<lx_exchanges::kucoin::API> {
  using API = lx_exchanges::kucoin::API;
  static constexpr std::string_view type_name = "API";
  static constexpr std::array<std::pair<API, std::string_view>, 3> names{{
      {API::InverseContract, "InverseContract"},
      {API::LinearContract, "LinearContract"},
      {API::Spot, "Spot"},
  }};
  static constexpr std::array<std::pair<API, std::string_view>, 3> texts{{
      {API::InverseContract, "inverse_contract"},
      {API::LinearContract, "linear_contract"},
      {API::Spot, "spot"},
  }};
  static constexpr std::array<std::pair<std::string_view, API>, 3> accepted{{
      {"inverse_contract", API::InverseContract},
      {"linear_contract", API::LinearContract},
      {"spot", API::Spot},
  }};
};
