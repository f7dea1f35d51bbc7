#pragma once
// The KuCoin request signer (version 2 of KuCoin's key scheme), shared by
// every KuCoin market. Every request carries, in this order:
//   KC-API-KEY, KC-API-SIGN, KC-API-TIMESTAMP, KC-API-PASSPHRASE,
//   KC-API-KEY-VERSION ("2"), Content-Type: application/json
// where the signature is the Base64 HMAC-SHA256, under the API secret, of
//   timestamp + METHOD + path + ("?" + query for GET and DELETE, the JSON body
//   for POST, PUT and PATCH)
// taken from the exact bytes that are sent, the timestamp is milliseconds
// since the epoch in decimal digits, read afresh for every attempt, and the
// passphrase travels signed under the same key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url_view.hpp>

#include "lx_core/client/rest/common.hpp"
#include "lx_core/client/rest/headers.hpp"
#include "lx_core/client/rest/request_builder.hpp"
#include "lx_exchanges/common/signing.hpp"
#include "lx_exchanges/kucoin/mod.hpp"

namespace lx_exchanges::kucoin::headers_builder {

using lx_core::client::rest::ExtraHeaders;
using lx_core::client::rest::HTTPMethod;
using lx_core::client::rest::RequestBuilder;

class HeadersBuilderKucoin : public common::SignsSentBytes<HeadersBuilderKucoin> {
 public:
  // Milliseconds since the Unix epoch.
  using Clock = std::uint64_t (*)();

  // The secret's bytes are the key, unchanged; the secret is not kept.
  HeadersBuilderKucoin(API api_type, std::string api_key, std::string_view api_secret, std::string api_passphrase,
                       Clock clock = nullptr);

  API api_type() const noexcept { return api_type_; }
  const std::string& api_key() const noexcept { return api_key_; }

  // add_headers with the body already written (absent: no body).
  RequestBuilder add_headers_for(RequestBuilder builder, const boost::urls::url_view& uri, HTTPMethod method,
                                 const std::optional<std::string>& body,
                                 const std::optional<ExtraHeaders>& extra) const;

  // The Base64 HMAC-SHA256 of `text` under the secret.
  std::string sign(std::string_view text) const { return rkey_.sign_base64(text); }

  // HeadersBuilderKucoin { api_type: Spot, api_key: "abcd***", api_passphrase: "***", rkey: HmacSha256Key }:
  // the key redacted, the passphrase masked, the secret never shown.
  std::string debug(bool pretty = false) const;

 private:
  API api_type_;
  std::string api_key_;
  std::string api_passphrase_;
  common::HmacSha256Key rkey_;
  Clock clock_;
};

}  // namespace lx_exchanges::kucoin::headers_builder

namespace lx_exchanges::kucoin {
using headers_builder::HeadersBuilderKucoin;
}
