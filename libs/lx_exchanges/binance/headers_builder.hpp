#pragma once
// The Binance signing record. Binance requests are signed in their query
// (common::build_uri with the client's key); the headers are exactly
//   Content-Type: application/json
//   X-MBX-APIKEY: <api key>
// on every request, whatever parameters or extra values the transport hands over.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url_view.hpp>

#include "lx_core/client/rest/common.hpp"
#include "lx_core/client/rest/headers.hpp"
#include "lx_core/client/rest/request_builder.hpp"
#include "lx_exchanges/binance/mod.hpp"
#include "lx_exchanges/common/signing.hpp"

namespace lx_exchanges::binance::headers_builder {

using lx_core::client::rest::ExtraHeaders;
using lx_core::client::rest::HTTPMethod;
using lx_core::client::rest::RequestBuilder;

inline constexpr std::uint64_t kDefaultRecvWindow = 5000;

class HeadersBuilderBinance {
 public:
  HeadersBuilderBinance(API api_type, std::string api_key, std::string_view api_secret, std::uint64_t recv_window)
      : api_type_(api_type), api_key_(std::move(api_key)), recv_window_(recv_window), rkey_(api_secret) {}

  API api_type() const noexcept { return api_type_; }
  const std::string& api_key() const noexcept { return api_key_; }
  std::uint64_t recv_window() const noexcept { return recv_window_; }
  const common::HmacSha256Key& rkey() const noexcept { return rkey_; }

  template <class P>
  RequestBuilder add_headers(RequestBuilder builder, const boost::urls::url_view& /*uri*/, HTTPMethod /*method*/,
                             std::optional<P> /*params*/, std::optional<ExtraHeaders> /*extra*/) const {
    builder.header("Content-Type", "application/json").header("X-MBX-APIKEY", api_key_);
    return builder;
  }

  // HeadersBuilderBinance { api_type: Spot, api_key: "abcd***", recv_window: 5000, rkey: HmacSha256Key }
  std::string debug(bool pretty = false) const;

 private:
  API api_type_;
  std::string api_key_;
  std::uint64_t recv_window_;
  common::HmacSha256Key rkey_;
};

}  // namespace lx_exchanges::binance::headers_builder

namespace lx_exchanges::binance {
using headers_builder::HeadersBuilderBinance;
}
