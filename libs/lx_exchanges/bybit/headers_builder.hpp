#pragma once
// The Bybit request signer. For the v5 families every request carries
//   X-BAPI-SIGN        hex HMAC-SHA256 of timestamp + api key + recv window + payload
//   X-BAPI-API-KEY, X-BAPI-TIMESTAMP (ms since the epoch), X-BAPI-RECV-WINDOW,
//   Content-Type: application/json, and Referer when a broker code is given,
// where the payload is the JSON body text for POST, PUT and PATCH and the raw
// query text for GET and DELETE: the exact bytes that are sent. The transport
// calls add_headers on every send attempt, so each attempt carries a fresh
// time stamp.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/url/url_view.hpp>

#include "lx_core/client/rest/common.hpp"
#include "lx_core/client/rest/headers.hpp"
#include "lx_core/client/rest/request_builder.hpp"
#include "lx_exchanges/bybit/mod.hpp"
#include "lx_exchanges/common/signing.hpp"

namespace lx_exchanges::bybit::headers_builder {

using lx_core::client::rest::ExtraHeaders;
using lx_core::client::rest::HTTPMethod;
using lx_core::client::rest::RequestBuilder;

// Receive windows the market clients use unless they are given one.
inline constexpr std::uint64_t kSpotRecvWindow = 5000;
inline constexpr std::uint64_t kDefaultRecvWindow = 15000;

class HeadersBuilderBybit : public common::SignsSentBytes<HeadersBuilderBybit> {
 public:
  // Milliseconds since the Unix epoch.
  using Clock = std::uint64_t (*)();

  HeadersBuilderBybit(API api_type, std::string api_key, std::string_view api_secret, std::uint64_t recv_window,
                      Clock clock = nullptr);

  API api_type() const noexcept { return api_type_; }
  const std::string& api_key() const noexcept { return api_key_; }
  std::uint64_t recv_window() const noexcept { return recv_window_; }
  const std::map<std::string, std::string>& parameter_map() const noexcept { return parameter_map_; }

  // Hex HMAC-SHA256 of `text` under the secret.
  std::string sign(std::string_view text) const { return rkey_.sign_hex(text); }

  // add_headers with the body already written (absent: no body).
  RequestBuilder add_headers_for(RequestBuilder builder, const boost::urls::url_view& uri, HTTPMethod method,
                                 const std::optional<std::string>& body,
                                 const std::optional<ExtraHeaders>& extra) const;

  // HeadersBuilderBybit { api_type: LinearV5, api_key: "abcd***", recv_window: 15000,
  // rkey: HmacSha256Key, parameter_map: {} }; the secret never appears.
  std::string debug(bool pretty = false) const;

 private:
  API api_type_;
  std::string api_key_;
  std::uint64_t recv_window_;
  common::HmacSha256Key rkey_;
  std::map<std::string, std::string> parameter_map_;
  Clock clock_;
};

}  // namespace lx_exchanges::bybit::headers_builder

namespace lx_exchanges::bybit {
using headers_builder::HeadersBuilderBybit;
}
