#pragma once
// The signed-request recipe of the v5-style interfaces (Bybit v5 and the
// exchanges that speak it on other paths):
//   prehash = timestamp + api key + recv window + payload
//   X-BAPI-SIGN        hex HMAC-SHA256 of the prehash
//   X-BAPI-API-KEY, X-BAPI-TIMESTAMP (ms since the epoch), X-BAPI-RECV-WINDOW,
//   Content-Type: application/json
// where the payload is the body text for POST, PUT and PATCH and the raw query
// text for GET and DELETE: the exact bytes that are sent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url_view.hpp>

#include "lx_core/client/rest/headers.hpp"
#include "lx_core/client/rest/request_builder.hpp"
#include "lx_exchanges/common/signing.hpp"

namespace lx_exchanges::common {

// Adds the five headers above to `builder`; a signature that cannot be made
// leaves the builder with an error instead.
void add_v5_signed_headers(lx_core::client::rest::RequestBuilder& builder, const HmacSha256Key& key,
                           std::string_view api_key, std::uint64_t recv_window, std::uint64_t timestamp_ms,
                           HTTPMethod method, const boost::urls::url_view& uri, const std::optional<std::string>& body);

// The "Referer" extra value (a broker code) as a header, when given and not
// empty; a value that is not a JSON string leaves the builder with an error.
void add_referer_header(lx_core::client::rest::RequestBuilder& builder,
                        const std::optional<lx_core::client::rest::ExtraHeaders>& extra);

}  // namespace lx_exchanges::common
