#pragma once
// The signing record of the exchanges whose requests are signed in their
// query (common::build_uri with the client's key): Binance, MEXC, Bitmart.
// The headers are exactly
//   Content-Type: application/json
//   <the exchange's key header>: <api key>
// on every request, whatever parameters or extra values the transport hands
// over. Each exchange names the record and its key header; the debug form
// shows the key only redacted.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url_view.hpp>

#include "lx_core/client/rest/common.hpp"
#include "lx_core/client/rest/headers.hpp"
#include "lx_core/client/rest/request_builder.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_exchanges/common/signing.hpp"

namespace lx_exchanges::common {

inline constexpr std::uint64_t kDefaultRecvWindow = 5000;

// `Api` is the exchange's API family enumeration.
template <class Api>
class QueryHeadersBuilder {
 public:
  QueryHeadersBuilder(std::string_view name, std::string_view key_header, Api api_type, std::string api_key,
                      std::string_view api_secret, std::uint64_t recv_window)
      : name_(name),
        key_header_(key_header),
        api_type_(api_type),
        api_key_(std::move(api_key)),
        recv_window_(recv_window),
        rkey_(api_secret) {}

  Api api_type() const noexcept { return api_type_; }
  const std::string& api_key() const noexcept { return api_key_; }
  std::uint64_t recv_window() const noexcept { return recv_window_; }
  const HmacSha256Key& rkey() const noexcept { return rkey_; }
  std::string_view key_header() const noexcept { return key_header_; }

  template <class P>
  lx_core::client::rest::RequestBuilder add_headers(lx_core::client::rest::RequestBuilder builder,
                                                    const boost::urls::url_view& /*uri*/,
                                                    lx_core::client::rest::HTTPMethod /*method*/,
                                                    std::optional<P> /*params*/,
                                                    std::optional<lx_core::client::rest::ExtraHeaders> /*extra*/) const {
    builder.header("Content-Type", "application/json").header(key_header_, api_key_);
    return builder;
  }

  // <Name> { api_type: Spot, api_key: "abcd***", recv_window: 5000, rkey: HmacSha256Key }
  std::string debug(bool pretty = false) const {
    lx_core::fmt::DebugWriter w(pretty);
    w.struct_(name_)
        .field("api_type", api_type_)
        .field("api_key", redact_key(api_key_))
        .field("recv_window", recv_window_)
        .field("rkey", rkey_)
        .finish();
    return w.take();
  }

 private:
  std::string_view name_;
  std::string_view key_header_;
  Api api_type_;
  std::string api_key_;
  std::uint64_t recv_window_;
  HmacSha256Key rkey_;
};

}  // namespace lx_exchanges::common
