#pragma once
// The OKX request signer. Every request (public ones included) carries
//   OK-ACCESS-KEY, OK-ACCESS-SIGN, OK-ACCESS-TIMESTAMP, OK-ACCESS-PASSPHRASE,
//   x-simulated-trading ("0" Mainnet, "1" Demo), Content-Type: application/json,
// in this order, where the signature is the Base64 HMAC-SHA256 of
//   timestamp + method + path + payload
// with the timestamp "YYYY-MM-DDTHH:MM:SS.mmmZ" and the payload the JSON body
// for POST, PUT and PATCH, "?" + the query for GET and DELETE when the address
// has one: the exact bytes that are sent. The environment comes from the
// request's "environment" value, else from the client's own. Testnet has no
// OKX host: such a request is refused, nothing sent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url_view.hpp>

#include "lx_core/client/rest/common.hpp"
#include "lx_core/client/rest/headers.hpp"
#include "lx_core/client/rest/request_builder.hpp"
#include "lx_exchanges/common/signing.hpp"
#include "lx_exchanges/okx/mod.hpp"

namespace lx_exchanges::okx::headers_builder {

using lx_core::client::rest::ExtraHeaders;
using lx_core::client::rest::HTTPMethod;
using lx_core::client::rest::RequestBuilder;

class HeadersBuilderOkx : public common::SignsSentBytes<HeadersBuilderOkx> {
 public:
  // Milliseconds since the Unix epoch.
  using Clock = std::uint64_t (*)();

  HeadersBuilderOkx(API api_type, std::string api_key, std::string_view api_secret, std::string api_passphrase,
                    Environment env, Clock clock = nullptr);

  API api_type() const noexcept { return api_type_; }
  const std::string& api_key() const noexcept { return api_key_; }
  Environment environment() const noexcept { return env_; }

  // add_headers with the body already written (absent: no body).
  RequestBuilder add_headers_for(RequestBuilder builder, const boost::urls::url_view& uri, HTTPMethod method,
                                 const std::optional<std::string>& body,
                                 const std::optional<ExtraHeaders>& extra) const;

  // The text that is signed, and its signature.
  std::string prehash(std::string_view timestamp, const boost::urls::url_view& uri, HTTPMethod method,
                      const std::optional<std::string>& body) const;
  std::string sign(std::string_view text) const { return rkey_.sign_base64(text); }

  // HeadersBuilderOkx { api_type: Spot, api_key: "abcd***", env: Mainnet, rkey: HmacSha256Key };
  // neither the secret nor the passphrase appears.
  std::string debug(bool pretty = false) const;

 private:
  API api_type_;
  std::string api_key_;
  std::string api_passphrase_;
  common::HmacSha256Key rkey_;
  Environment env_;
  Clock clock_;
};

// The extra values every OKX request carries: {"environment": "<env>"}.
ExtraHeaders environment_extra(Environment env);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" of milliseconds since the epoch.
std::string timestamp_text(std::uint64_t millis);

}  // namespace lx_exchanges::okx::headers_builder

namespace lx_exchanges::okx {
using headers_builder::HeadersBuilderOkx;
}
