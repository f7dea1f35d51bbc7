#pragma once
// What every OKX market client shares: the API families, the REST host by
// environment, the symbol-information cache key, the checks of outside query
// text and of client order identifiers.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/domain/exchanges/entities/order_request.hpp"
#include "lx_core/describe/enum_table.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/common/params.hpp"

namespace lx_exchanges::okx {

using lx_core::domain::exchanges::entities::Environment;

enum class API : std::uint8_t { InverseContract, LinearContract, Spot, Option };

inline constexpr std::string_view kAwsHost = "aws.okx.com";
inline constexpr std::string_view kHost = "www.okx.com";
// The exchange name of the REST address override (ORVANE_OKX_REST_URL).
inline constexpr std::string_view kRestUrlExchange = "okx";
inline constexpr std::string_view kTestnetRefusal = "Testnet is not supported on OKX";
// Why no OKX market places a stop or take-profit order: the order endpoint
// (/api/v5/trade/order) takes none, and the clients have no other.
inline constexpr std::string_view kTriggerRefusal =
    "OKX takes trigger orders only through its algo-order endpoint (/api/v5/trade/order-algo), which this engine "
    "does not have";

// "spot", "linear_contract", ...
std::string_view family_text(API api) noexcept;
// "okx-" + the family text: "okx-spot".
std::string to_string(API api);

// The bare host of the environment: Mainnet the AWS host, Demo the main host
// (simulated trading); Testnet is refused ("Testnet is not supported on OKX").
lx_core::Res<std::string> base_url(Environment env);

// "<to_string>-rest_<host>_<name>", e.g. "okx-spot-rest_aws.okx.com_symbol_info":
// markets that read the same list share a key. With ORVANE_OKX_REST_URL set the
// override address stands in for the host.
lx_core::Res<std::string> get_cache_key(API api, Environment env, std::string_view name);

// Outside text that goes into a query unencoded (common::check_query_text).
using common::check_query_text;

// The query of an open-orders request (every market): "instType", "instId"
// when a pair is named, "limit" (1 to 100, sent as digits: a "+" in a query
// reads as a space) and the pass-through filters, each checked as outside
// query text; other extras are left out.
lx_core::Res<std::map<std::string, std::string>> open_orders_query(
    std::string_view inst_type, std::optional<std::string> inst_id,
    const lx_core::domain::exchanges::entities::ExtraParams& extra_params);

// One to 32 ASCII letters or digits; otherwise the fixed OKX refusal. Every
// OKX market checks a placed order's client identifier with it before sending.
lx_core::Res<void> validate_client_order_id(std::string_view id);

// The "ordType" of a placed order: "post_only" for a post-only order and for a
// LimitMaker (OKX has no other maker-only type); "ioc" and "fok" for a limit
// order of that time in force (both carry their price); otherwise the type's
// OKX text.
std::string order_type_text(const lx_core::domain::exchanges::entities::OrderRequest& order,
                            lx_core::domain::exchanges::entities::Exchange exchange);

// Whether a placed order carries its price ("px"): limit orders, and LimitMaker
// orders, which OKX places as post-only limit orders.
bool sends_price(const lx_core::domain::exchanges::entities::OrderType& type) noexcept;

}  // namespace lx_exchanges::okx

template <>
struct lx_core::serde::EnumInfo<lx_exchanges::okx::API> {
  using API = lx_exchanges::okx::API;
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
