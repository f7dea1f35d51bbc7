#pragma once
// GMEX's spot API: the REST host of each environment, the key under which the
// market list is cached, the key-only request headers and the reply check.
// GMEX authenticates requests by the API key alone: nothing is signed and the
// API secret plays no part. There is no demo environment: Demo is refused
// before any cache access or request.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/describe/enum_table.hpp"
#include "lx_core/utils/error.hpp"

namespace lx_exchanges::gmex {

using lx_core::domain::exchanges::entities::Environment;

enum class API : std::uint8_t { Spot };

// The exchange name of the address override (ORVANE_GMEX_REST_URL).
inline constexpr std::string_view kRestUrlExchange = "gmex";
inline constexpr std::string_view kDemoRefusal = "not yet implemented";
// The "code" of a GMEX reply that reports success.
inline constexpr std::uint64_t kSuccessCode = 0;

// "gmex-spot".
std::string to_string(API api);

// The bare host name (no scheme, no path) of Mainnet or Testnet.
lx_core::Res<std::string> base_url(Environment env);

// The base address requests are built on: the host, or ORVANE_GMEX_REST_URL
// when set. Demo is refused first.
lx_core::Res<std::string> rest_base_url(Environment env);

// "gmex-spot-rest_" + the base address + "_" + the name ("symbol_info").
lx_core::Res<std::string> get_cache_key(API api, Environment env, std::string_view name);

}  // namespace lx_exchanges::gmex

template <>
struct lx_core::serde::EnumInfo<lx_exchanges::gmex::API> {
  using API = lx_exchanges::gmex::API;
  static constexpr std::string_view type_name = "API";
  static constexpr std::array<std::pair<API, std::string_view>, 1> names{{{API::Spot, "Spot"}}};
  static constexpr std::array<std::pair<API, std::string_view>, 1> texts{{{API::Spot, "spot"}}};
  static constexpr std::array<std::pair<std::string_view, API>, 1> accepted{{{"spot", API::Spot}}};
};
