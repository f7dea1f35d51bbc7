#pragma once
// Zoomex API families, REST hosts and the key of a host's symbol list in the
// symbol cache.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/describe/enum_table.hpp"
#include "lx_core/utils/error.hpp"

namespace lx_exchanges::zoomex {

using lx_core::domain::exchanges::entities::Environment;

// The family decides how requests are signed: the linear contracts sign
// every request in headers, the inverse contracts sign their query.
enum class API : std::uint8_t { InverseContract, LinearContract };

inline constexpr std::string_view kMainnetHost = "openapi.zoomex.com";
inline constexpr std::string_view kTestnetHost = "openapi-testnet.zoomex.com";
// The exchange name of the REST address override (ORVANE_ZOOMEX_REST_URL).
inline constexpr std::string_view kRestUrlExchange = "zoomex";
inline constexpr std::string_view kDemoRefusal = "not implemented: Demo environment is not supported on Zoomex";

// "zoomex-inverse_contract" / "zoomex-linear_contract": the default client
// identifier of a client of the family.
std::string to_string(API api);

// The bare host of the environment, shared by both families; Demo has none.
lx_core::Res<std::string> base_url(Environment env);

// "<host>_<name>", the host replaced by the ORVANE_ZOOMEX_REST_URL address
// when that is set, so a test service never shares a key with the exchange.
lx_core::Res<std::string> get_cache_key(Environment env, std::string_view name);

}  // namespace lx_exchanges::zoomex

template <>
struct lx_core::serde::EnumInfo<lx_exchanges::zoomex::API> {
  using API = lx_exchanges::zoomex::API;
  static constexpr std::string_view type_name = "API";
  static constexpr std::array<std::pair<API, std::string_view>, 2> names{{
      {API::InverseContract, "InverseContract"},
      {API::LinearContract, "LinearContract"},
  }};
  static constexpr std::array<std::pair<API, std::string_view>, 2> texts{{
      {API::InverseContract, "inverse_contract"},
      {API::LinearContract, "linear_contract"},
  }};
  static constexpr std::array<std::pair<std::string_view, API>, 2> accepted{{
      {"inverse_contract", API::InverseContract},
      {"linear_contract", API::LinearContract},
  }};
};
