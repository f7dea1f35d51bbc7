#pragma once
// What every Gate.io market client shares: the API families, the REST host by
// family and environment, and the symbol-information cache key.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/describe/enum_table.hpp"
#include "lx_core/utils/error.hpp"

namespace lx_exchanges::gateio {

using lx_core::domain::exchanges::entities::Environment;

enum class API : std::uint8_t { InverseContract, LinearContract, Spot, Option };

inline constexpr std::string_view kSpotHost = "api.gateio.ws";
inline constexpr std::string_view kFuturesHost = "fx-api.gateio.ws";
inline constexpr std::string_view kFuturesTestnetHost = "fx-api-testnet.gateio.ws";
// The exchange name of the REST address override (ORVANE_GATEIO_REST_URL).
inline constexpr std::string_view kRestUrlExchange = "gateio";
inline constexpr std::string_view kDemoRefusal = "not implemented: Demo environment is not supported on GateIO";

// "gateio-spot", "gateio-linear_contract", ...: the default client identifier.
std::string to_string(API api);

// The bare host of the family in the environment: Mainnet the spot host for
// Spot and the futures host for the others, Testnet the futures test host for
// every family; Demo is refused with kDemoRefusal.
lx_core::Res<std::string_view> base_url(API api, Environment env);

// "<host>_<suffix>"; with ORVANE_GATEIO_REST_URL set the override address
// stands in for the host. Demo is refused like base_url.
lx_core::Res<std::string> get_cache_key(API api, Environment env, std::string_view suffix);

}  // namespace lx_exchanges::gateio

template <>
struct lx_core::serde::EnumInfo<lx_exchanges::gateio::API> {
  using API = lx_exchanges::gateio::API;
  static constexpr std::string_view type_name = "API";
  static constexpr std::array<std::pair<API, std::string_view>, 4> names{{
      {API::InverseContract, "InverseContract"},
      {API::LinearContract, "LinearContract"},
      {API::Spot, "Spot"},
      {API::Option, "Option"},
  }};
  static constexpr std::array<std::pair<API, std::string_view>, 4> texts{{
      {API::InverseContract, "inverse_contract"},
      {API::LinearContract, "linear_contract"},
      {API::Spot, "spot"},
      {API::Option, "option"},
  }};
  static constexpr std::array<std::pair<std::string_view, API>, 4> accepted{{
      {"inverse_contract", API::InverseContract},
      {"linear_contract", API::LinearContract},
      {"spot", API::Spot},
      {"option", API::Option},
  }};
};
