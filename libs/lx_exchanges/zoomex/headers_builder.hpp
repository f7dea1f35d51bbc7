#pragma once
// The Zoomex request signer. The linear-contract family signs every request
// with the v5-style recipe (lx_exchanges/common/v5_signature.hpp); the
// inverse-contract family signs its query itself, so its requests carry only
// Content-Type: application/x-www-form-urlencoded. Both send Referer when a
// broker code is given.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url_view.hpp>

#include "lx_core/client/rest/common.hpp"
#include "lx_core/client/rest/headers.hpp"
#include "lx_core/client/rest/request_builder.hpp"
#include "lx_exchanges/common/signing.hpp"
#include "lx_exchanges/zoomex/mod.hpp"

namespace lx_exchanges::zoomex::headers_builder {

using lx_core::client::rest::ExtraHeaders;
using lx_core::client::rest::HTTPMethod;
using lx_core::client::rest::RequestBuilder;

inline constexpr std::uint64_t kDefaultRecvWindow = 15000;

class HeadersBuilderZoomex : public common::SignsSentBytes<HeadersBuilderZoomex> {
 public:
  // Milliseconds since the Unix epoch.
  using Clock = std::uint64_t (*)();

  HeadersBuilderZoomex(API api_type, std::string api_key, std::string_view api_secret, std::uint64_t recv_window,
                       Clock clock = nullptr);

  API api_type() const noexcept { return api_type_; }
  const std::string& api_key() const noexcept { return api_key_; }
  std::uint64_t recv_window() const noexcept { return recv_window_; }

  // Hex HMAC-SHA256 of `text` under the secret.
  std::string sign(std::string_view text) const { return rkey_.sign_hex(text); }

  RequestBuilder add_headers_for(RequestBuilder builder, const boost::urls::url_view& uri, HTTPMethod method,
                                 const std::optional<std::string>& body,
                                 const std::optional<ExtraHeaders>& extra) const;

  // HeadersBuilderZoomex { api_type: LinearContract, api_key: "abcd***", recv_window: 15000,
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

}  // namespace lx_exchanges::zoomex::headers_builder

namespace lx_exchanges::zoomex {
using headers_builder::HeadersBuilderZoomex;
}
