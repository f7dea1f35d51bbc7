#pragma once
// Binance API families: the REST host of each in each environment, and the
// key under which a market's exchange information is cached.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/domain/exchanges/entities/order.hpp"
#include "lx_core/describe/enum_table.hpp"
#include "lx_core/utils/error.hpp"

namespace lx_exchanges::binance {

using lx_core::domain::exchanges::entities::Environment;

enum class API : std::uint8_t { InverseContract, LinearContract, Spot, Option };

// The exchange name of the address override (ORVANE_BINANCE_REST_URL).
inline constexpr std::string_view kRestUrlExchange = "binance";
inline constexpr std::string_view kDemoRefusal = "not implemented: Demo environment is not supported on Binance";
// Why BinanceLinear places no stop or take-profit order: USD-M answers its
// conditional types on the order endpoints with -4120 ("Please use the Algo
// Order API endpoints instead"), and the client has no such endpoint.
inline constexpr std::string_view kLinearTriggerRefusal =
    "Binance USD-M takes them only through its algo-order endpoint (/fapi/v1/algoOrder), which this engine does not "
    "have";

// "binance-" + the family word: "binance-spot", "binance-linear_contract", ...
std::string to_string(API api);

// The bare host name (no scheme, no path) of the family in the environment;
// Demo is refused.
lx_core::Res<std::string> base_url(API api, Environment env);

// The base address requests are built on: the host, or ORVANE_BINANCE_REST_URL
// when set. Demo is refused first, override or not.
lx_core::Res<std::string> rest_base_url(API api, Environment env);

// to_string + "_" + host + "_" + suffix, e.g. "binance-spot_api.binance.com_symbol_info";
// with the address override set, the override address stands for the host.
lx_core::Res<std::string> get_cache_key(API api, Environment env, std::string_view suffix);

// Whether a trigger crossed in `direction` moves the price against an order
// of `side` (a buy triggered by a rise, a sell by a fall): Binance's stop-loss
// types (STOP_LOSS_LIMIT on spot, STOP on COIN-M); its take-profit types
// otherwise.
constexpr bool is_stop_loss(lx_core::domain::exchanges::entities::OrderSide side,
                            lx_core::domain::exchanges::entities::Direction direction) noexcept {
  using lx_core::domain::exchanges::entities::Direction;
  using lx_core::domain::exchanges::entities::OrderSide;
  return (side == OrderSide::Buy) == (direction == Direction::Up);
}

}  // namespace lx_exchanges::binance

template <>
struct lx_core::serde::EnumInfo<lx_exchanges::binance::API> {
  using API = lx_exchanges::binance::API;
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
