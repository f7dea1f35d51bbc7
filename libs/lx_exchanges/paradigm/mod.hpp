#pragma once
// Paradigm's future-spread dashboard API: its one family, the REST host of
// each environment and the key under which the strategy list is cached.
// Paradigm has no demo environment: Demo is refused before any cache access
// or request.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/describe/enum_table.hpp"
#include "lx_core/utils/error.hpp"

namespace lx_exchanges::paradigm {

using lx_core::domain::exchanges::entities::Environment;

enum class API : std::uint8_t { FutureSpreadDashboard };

// The exchange name of the address override (ORVANE_PARADIGM_REST_URL).
inline constexpr std::string_view kRestUrlExchange = "paradigm";
inline constexpr std::string_view kDemoRefusal = "not implemented: Demo environment is not supported on Paradigm";

// "paradigm-future_spread_dashboard".
std::string to_string(API api);

// The bare host name (no scheme, no path) of Mainnet or Testnet.
lx_core::Res<std::string> base_url(Environment env);

// The base address requests are built on: the host, or
// ORVANE_PARADIGM_REST_URL when set. Demo is refused first.
lx_core::Res<std::string> rest_base_url(Environment env);

// The base address, "_" and the suffix ("strategies").
lx_core::Res<std::string> get_cache_key(Environment env, std::string_view suffix);

}  // namespace lx_exchanges::paradigm

template <>
struct lx_core::serde::EnumInfo<lx_exchanges::paradigm::API> {
  using API = lx_exchanges::paradigm::API;
  static constexpr std::string_view type_name = "API";
  static constexpr std::array<std::pair<API, std::string_view>, 1> names{{{API::FutureSpreadDashboard,
                                                                           "FutureSpreadDashboard"}}};
  static constexpr std::array<std::pair<API, std::string_view>, 1> texts{{{API::FutureSpreadDashboard,
                                                                           "future_spread_dashboard"}}};
  static constexpr std::array<std::pair<std::string_view, API>, 1> accepted{{{"future_spread_dashboard",
                                                                              API::FutureSpreadDashboard}}};
};
