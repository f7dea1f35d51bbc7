#pragma once
// The Bitget request signer. Every request carries, in this order,
//   ACCESS-SIGN        Base64 HMAC-SHA256 of timestamp + METHOD + path + payload
//   ACCESS-KEY, ACCESS-TIMESTAMP (ms since the epoch), ACCESS-PASSPHRASE,
//   Content-Type: application/json,
//   X-CHANNEL-API-CODE only when a channel code was given (none by default),
// where the payload is the JSON body for POST, PUT and PATCH and "?" + the
// query for GET and DELETE when the address has one: the exact bytes that are
// sent. The transport calls add_headers on every send attempt, so each
// attempt carries a fresh time stamp.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url_view.hpp>

#include "lx_core/client/rest/common.hpp"
#include "lx_core/client/rest/headers.hpp"
#include "lx_core/client/rest/request_builder.hpp"
#include "lx_exchanges/bitget/mod.hpp"
#include "lx_exchanges/common/signing.hpp"

namespace lx_exchanges::bitget::headers_builder {

using lx_core::client::rest::ExtraHeaders;
using lx_core::client::rest::HTTPMethod;
using lx_core::client::rest::RequestBuilder;

class HeadersBuilderBitget : public common::SignsSentBytes<HeadersBuilderBitget> {
 public:
  // Milliseconds since the Unix epoch.
  using Clock = std::uint64_t (*)();

  HeadersBuilderBitget(std::string api_key, std::string_view api_secret, std::string passphrase,
                       std::string channel_code = {}, Clock clock = nullptr);

  API api_type() const noexcept { return API::Linear; }
  const std::string& api_key() const noexcept { return api_key_; }

  // Standard Base64 of the HMAC-SHA256 tag of `text` (44 characters).
  std::string sign(std::string_view text) const { return rkey_.sign_base64(text); }

  // add_headers with the body already written (absent: no body); the extra
  // header parameters are not sent.
  RequestBuilder add_headers_for(RequestBuilder builder, const boost::urls::url_view& uri, HTTPMethod method,
                                 const std::optional<std::string>& body,
                                 const std::optional<ExtraHeaders>& extra) const;

  // HeadersBuilderBitget { api_type: Linear, api_key: "abcd***", passphrase: "***",
  // rkey: HmacSha256Key, parameter_map: {} }; neither the secret nor the
  // passphrase appears.
  std::string debug(bool pretty = false) const;

 private:
  std::string api_key_;
  std::string passphrase_;
  std::string channel_code_;
  common::HmacSha256Key rkey_;
  std::map<std::string, std::string> parameter_map_;
  Clock clock_;
};

}  // namespace lx_exchanges::bitget::headers_builder

namespace lx_exchanges::bitget {
using headers_builder::HeadersBuilderBitget;
}
