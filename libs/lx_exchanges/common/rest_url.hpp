#pragma once
// The REST base address override shared by every exchange connector.
//
// Setting ORVANE_<EXCHANGE>_REST_URL (for example ORVANE_BYBIT_REST_URL) to a
// base address with scheme ("http://127.0.0.1:8080", "https://proxy/bybit")
// sends every market and environment of that exchange there instead of the
// exchange's own hosts; unset or empty means the exchange's hosts. Tests and
// the local data service use it; so can a proxy.

#include <optional>
#include <string>
#include <string_view>

#include "lx_core/utils/error.hpp"

namespace lx_exchanges::common {

// "ORVANE_" + the exchange name in upper case + "_REST_URL".
std::string rest_url_variable(std::string_view exchange);

// Checks an override value: an absolute http or https address with a host,
// without query, fragment or user information, on this machine when plain
// http. The address is returned without trailing slashes. An empty value
// means no override.
lx_core::Res<std::optional<std::string>> parse_rest_url_override(std::string_view variable, std::string_view value);

// Reads the exchange's variable from the environment; an unusable value is
// an error naming the variable, never silently ignored.
lx_core::Res<std::optional<std::string>> rest_url_override(std::string_view exchange);

// The base address of a client: the exchange's host for the environment (its
// refusal first), replaced by the exchange's override when that is set, and by
// a configured address over both. An unusable stream address
// (ORVANE_<EXCHANGE>_WS_URL) is refused here too.
lx_core::Res<std::string> client_base_url(std::string_view exchange, lx_core::Res<std::string> host,
                                          const std::optional<std::string>& configured);

// The stream address override: ORVANE_<EXCHANGE>_WS_URL, a ws:// or wss://
// base address checked like the REST one; the stream's own path and query
// are appended to it.
std::string ws_url_variable(std::string_view exchange);
lx_core::Res<std::optional<std::string>> parse_ws_url_override(std::string_view variable, std::string_view value);
lx_core::Res<std::optional<std::string>> ws_url_override(std::string_view exchange);

}  // namespace lx_exchanges::common
