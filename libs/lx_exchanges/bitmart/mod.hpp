#pragma once
// Bitmart API families: the one REST host they share, the key under which a
// market's symbol list is cached, and the Bitmart signing record and error
// handlers. Bitmart's trading interface follows the Binance conventions
// (query signature, "X-MBX-APIKEY", Binance error codes); only its symbol
// and contract lists are in its own format. Bitmart offers no test or demo
// environment: both are refused before any cache access or request.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/describe/enum_table.hpp"
#include "lx_core/utils/error.hpp"

namespace lx_exchanges::bitmart {

using lx_core::domain::exchanges::entities::Environment;

enum class API : std::uint8_t { InverseContract, LinearContract, Spot };

// The exchange name of the address override (ORVANE_BITMART_REST_URL).
inline constexpr std::string_view kRestUrlExchange = "bitmart";
inline constexpr std::string_view kTestnetRefusal = "not implemented: Testnet environment is not supported on Bitmart";
inline constexpr std::string_view kDemoRefusal = "not implemented: Demo environment is not supported on Bitmart";

// "bitmart-" + the family word: "bitmart-spot", "bitmart-linear_contract", "bitmart-inverse_contract".
std::string to_string(API api);

// The bare host name (no scheme, no path), one for every family; only
// Mainnet has it.
lx_core::Res<std::string> base_url(API api, Environment env);

// The base address requests are built on: the host, or ORVANE_BITMART_REST_URL
// when set. Testnet and Demo are refused first, override or not.
lx_core::Res<std::string> rest_base_url(API api, Environment env);

// "bitmart-spot_" or "bitmart-contract_", the base address, "_" and the
// suffix: the spot list and the contract list never share an entry, while
// the linear and inverse markets share the one contract list.
lx_core::Res<std::string> get_cache_key(API api, Environment env, std::string_view suffix);

}  // namespace lx_exchanges::bitmart

template <>
struct lx_core::serde::EnumInfo<lx_exchanges::bitmart::API> {
  using API = lx_exchanges::bitmart::API;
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
