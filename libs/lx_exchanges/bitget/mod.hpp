#pragma once
// The Bitget API family (USDT-margined futures only), its REST host, and the
// key under which its contract list is cached. Only the main network has a
// Bitget host: Testnet and Demo are refused with "not yet implemented"
// before any cache access or request, whatever address override is set.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/describe/enum_table.hpp"
#include "lx_core/utils/error.hpp"

namespace lx_exchanges::bitget {

using lx_core::domain::exchanges::entities::Environment;

enum class API : std::uint8_t { Linear };

// The exchange name of the address override (ORVANE_BITGET_REST_URL).
inline constexpr std::string_view kRestUrlExchange = "bitget";
inline constexpr std::string_view kNoHostRefusal = "not yet implemented";

// "bitget-linear".
std::string to_string(API api);

// The bare host name of the main network; Testnet and Demo are refused.
lx_core::Res<std::string> base_url(API api, Environment env);

// The base address requests are built on: the host, or ORVANE_BITGET_REST_URL
// when set. Testnet and Demo are refused first, override or not.
lx_core::Res<std::string> rest_base_url(API api, Environment env);

// "bitget-linear-rest_" + the base address + "_" + the suffix.
lx_core::Res<std::string> get_cache_key(Environment env, std::string_view suffix);

}  // namespace lx_exchanges::bitget

template <>
struct lx_core::serde::EnumInfo<lx_exchanges::bitget::API> {
  using API = lx_exchanges::bitget::API;
  static constexpr std::string_view type_name = "API";
  static constexpr std::array<std::pair<API, std::string_view>, 1> names{{{API::Linear, "Linear"}}};
  static constexpr std::array<std::pair<API, std::string_view>, 1> texts{{{API::Linear, "linear"}}};
  static constexpr std::array<std::pair<std::string_view, API>, 1> accepted{{{"linear", API::Linear}}};
};
