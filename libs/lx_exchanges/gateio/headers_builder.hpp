#pragma once
// The Gate.io request signer. Every request carries, in this order,
//   KEY, SIGN, Timestamp, content-type: application/json, Accept: application/json
// where SIGN is the hex HMAC-SHA512 under the API secret of five lines
//   METHOD \n path \n query \n hex SHA-512 of the body \n timestamp
// with the query taken from the address as sent (GET, DELETE and PATCH), the
// body the JSON text sent (POST, PUT and PATCH; empty otherwise) and the
// timestamp whole seconds since the epoch.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url_view.hpp>

#include "lx_core/client/rest/common.hpp"
#include "lx_core/client/rest/headers.hpp"
#include "lx_core/client/rest/request_builder.hpp"
#include "lx_exchanges/common/signing.hpp"
#include "lx_exchanges/gateio/mod.hpp"

namespace lx_exchanges::gateio::headers_builder {

using lx_core::client::rest::ExtraHeaders;
using lx_core::client::rest::HTTPMethod;
using lx_core::client::rest::RequestBuilder;

class HeadersBuilderGateIo : public common::SignsSentBytes<HeadersBuilderGateIo> {
 public:
  // Seconds since the Unix epoch.
  using Clock = std::uint64_t (*)();
  static constexpr std::uint64_t kDefaultRecvWindow = 5000;

  HeadersBuilderGateIo(API api_type, std::string api_key, std::string_view api_secret,
                       std::uint64_t recv_window = kDefaultRecvWindow, Clock clock = nullptr);

  API api_type() const noexcept { return api_type_; }
  const std::string& api_key() const noexcept { return api_key_; }
  std::uint64_t recv_window() const noexcept { return recv_window_; }

  RequestBuilder add_headers_for(RequestBuilder builder, const boost::urls::url_view& uri, HTTPMethod method,
                                 const std::optional<std::string>& body,
                                 const std::optional<ExtraHeaders>& extra) const;

  // The five lines that are signed, and their signature.
  static std::string sign_text(HTTPMethod method, const boost::urls::url_view& uri,
                               const std::optional<std::string>& body, std::string_view timestamp);
  std::string sign(std::string_view text) const { return key_.sign_hex(text); }

  // HeadersBuilderGateIo { api_type: Spot, api_key: "abcd***", recv_window: 5000, key: HmacSha512Key };
  // the secret never appears.
  std::string debug(bool pretty = false) const;

 private:
  API api_type_;
  std::string api_key_;
  std::uint64_t recv_window_;
  common::HmacSha512Key key_;
  Clock clock_;
};

}  // namespace lx_exchanges::gateio::headers_builder

namespace lx_exchanges::gateio {
using headers_builder::HeadersBuilderGateIo;
}
