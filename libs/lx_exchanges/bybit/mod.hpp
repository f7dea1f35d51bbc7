#pragma once
// Bybit API families: which REST host a client talks to, how its requests
// are signed, and where its symbol information is cached.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/describe/enum_table.hpp"
#include "lx_core/utils/error.hpp"

namespace lx_exchanges::bybit {

using lx_core::domain::exchanges::entities::Environment;

enum class API : std::uint8_t {
  AccountAsset,
  InverseContract,
  LinearContract,
  Spot,
  V3,
  LinearCopyTrade,
  V5,
  SpotV5,
  LinearV5,
  InverseV5,
  OptionV5,
};

inline constexpr std::string_view kMainnetHost = "api.bybit.com";
inline constexpr std::string_view kTestnetHost = "api-testnet.bybit.com";
// The exchange name of the REST address override (ORVANE_BYBIT_REST_URL).
inline constexpr std::string_view kRestUrlExchange = "bybit";

// "linear_v5", "v3", "account_asset", ...
std::string_view family_text(API api) noexcept;
// "bybit-" + the family text.
std::string to_string(API api);
// Whether the family has a REST host at all.
bool has_host(API api) noexcept;

// The bare host name (no scheme, no path) of the family in the environment.
// Demo is refused ("not implemented: Demo environment is not supported on
// Bybit"), then families without a host ("not yet implemented").
lx_core::Res<std::string> base_url(API api, Environment env);

// The base address requests are built on: ORVANE_BYBIT_REST_URL when set
// (for every environment, Demo included), otherwise "https://" + base_url.
lx_core::Res<std::string> rest_base_url(API api, Environment env);

// "<to_string>-rest_<host>_<name>", e.g.
// "bybit-spot_v5-rest_api.bybit.com_symbol_info". With the address override
// set, the override address stands in for the host, so data of a test
// service never shares a key with the exchange's.
lx_core::Res<std::string> get_cache_key(API api, Environment env, std::string_view name);

}  // namespace lx_exchanges::bybit

template <>
struct lx_core::serde::EnumInfo<lx_exchanges::bybit::API> {
  using API = lx_exchanges::bybit::API;
  static constexpr std::string_view type_name = "API";
  static constexpr std::array<std::pair<API, std::string_view>, 11> names{{
      {API::AccountAsset, "AccountAsset"},
      {API::InverseContract, "InverseContract"},
      {API::LinearContract, "LinearContract"},
      {API::Spot, "Spot"},
      {API::V3, "V3"},
      {API::LinearCopyTrade, "LinearCopyTrade"},
      {API::V5, "V5"},
      {API::SpotV5, "SpotV5"},
      {API::LinearV5, "LinearV5"},
      {API::InverseV5, "InverseV5"},
      {API::OptionV5, "OptionV5"},
  }};
  static constexpr std::array<std::pair<API, std::string_view>, 11> texts{{
      {API::AccountAsset, "account_asset"},
      {API::InverseContract, "inverse_contract"},
      {API::LinearContract, "linear_contract"},
      {API::Spot, "spot"},
      {API::V3, "v3"},
      {API::LinearCopyTrade, "linear_copy_trade"},
      {API::V5, "v5"},
      {API::SpotV5, "spot_v5"},
      {API::LinearV5, "linear_v5"},
      {API::InverseV5, "inverse_v5"},
      {API::OptionV5, "option_v5"},
  }};
  static constexpr std::array<std::pair<std::string_view, API>, 11> accepted{{
      {"account_asset", API::AccountAsset},
      {"inverse_contract", API::InverseContract},
      {"linear_contract", API::LinearContract},
      {"spot", API::Spot},
      {"v3", API::V3},
      {"linear_copy_trade", API::LinearCopyTrade},
      {"v5", API::V5},
      {"spot_v5", API::SpotV5},
      {"linear_v5", API::LinearV5},
      {"inverse_v5", API::InverseV5},
      {"option_v5", API::OptionV5},
  }};
};
