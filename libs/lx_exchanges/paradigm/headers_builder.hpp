#pragma once
// The Paradigm request signer. Every request carries, in this order,
//   Paradigm-API-Timestamp, Paradigm-API-Signature, Authorization: Bearer <key>,
//   content-type: application/json
// where the signature is the Base64 HMAC-SHA256, keyed by the Base64-decoded
// API secret, of
//   timestamp "\n" METHOD "\n" path ["?" query] "\n" body
// with the millisecond timestamp, the path as sent ("/" when empty), the
// query exactly as it stands in the address (whenever the address has one)
// and the JSON body of POST, PUT and PATCH (empty otherwise): the bytes sent.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url_view.hpp>

#include "lx_core/client/rest/common.hpp"
#include "lx_core/client/rest/headers.hpp"
#include "lx_core/client/rest/request_builder.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/common/signing.hpp"
#include "lx_exchanges/paradigm/mod.hpp"

namespace lx_exchanges::paradigm::headers_builder {

using lx_core::client::rest::ExtraHeaders;
using lx_core::client::rest::HTTPMethod;
using lx_core::client::rest::RequestBuilder;

inline constexpr std::uint64_t kDefaultRecvWindow = 15000;

class HeaderBuilderParadigm : public common::SignsSentBytes<HeaderBuilderParadigm> {
 public:
  // Milliseconds since the Unix epoch.
  using Clock = std::uint64_t (*)();

  // A signer keyed by the decoded secret; a secret that is not strict
  // standard Base64 is refused with
  // "Paradigm API secret is not valid Base64: <fault>".
  static lx_core::Res<HeaderBuilderParadigm> create(std::string api_key, std::string_view api_secret,
                                                    std::uint64_t recv_window = kDefaultRecvWindow,
                                                    Clock clock = nullptr);

  API api_type() const noexcept { return API::FutureSpreadDashboard; }
  const std::string& api_key() const noexcept { return api_key_; }
  std::uint64_t recv_window() const noexcept { return recv_window_; }

  // The text that is signed.
  static std::string message(std::string_view timestamp, HTTPMethod method, const boost::urls::url_view& uri,
                             const std::optional<std::string>& body);
  // Base64 HMAC-SHA256 of `text` (44 characters), logged at info level.
  std::string sign(std::string_view text) const;

  RequestBuilder add_headers_for(RequestBuilder builder, const boost::urls::url_view& uri, HTTPMethod method,
                                 const std::optional<std::string>& body,
                                 const std::optional<ExtraHeaders>& extra) const;

  // HeaderBuilderParadigm { api_type: FutureSpreadDashboard, api_key: "abcd***",
  // recv_window: 15000, rkey: HmacSha256Key, parameter_map: {} }; the key redacted,
  // the secret never shown.
  std::string debug(bool pretty = false) const;

 private:
  HeaderBuilderParadigm(std::string api_key, std::string_view key_bytes, std::uint64_t recv_window, Clock clock);

  std::string api_key_;
  std::uint64_t recv_window_;
  common::HmacSha256Key rkey_;
  std::map<std::string, std::string> parameter_map_;
  Clock clock_;
};

}  // namespace lx_exchanges::paradigm::headers_builder

namespace lx_exchanges::paradigm {
using headers_builder::HeaderBuilderParadigm;
}
