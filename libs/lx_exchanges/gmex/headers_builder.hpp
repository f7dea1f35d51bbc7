#pragma once
// The GMEX request headers: Content-Type: application/json and "api-key",
// in this order, on every request; nothing is signed.

#include <map>
#include <optional>
#include <string>

#include <boost/url/url_view.hpp>

#include "lx_core/client/rest/common.hpp"
#include "lx_core/client/rest/headers.hpp"
#include "lx_core/client/rest/request_builder.hpp"
#include "lx_exchanges/gmex/mod.hpp"

namespace lx_exchanges::gmex::headers_builder {

class HeadersBuilderGmex {
 public:
  explicit HeadersBuilderGmex(std::string api_key) : api_key_(std::move(api_key)) {}

  API api_type() const noexcept { return API::Spot; }
  const std::string& api_key() const noexcept { return api_key_; }

  template <class P>
  lx_core::client::rest::RequestBuilder add_headers(lx_core::client::rest::RequestBuilder builder,
                                                    const boost::urls::url_view&, lx_core::client::rest::HTTPMethod,
                                                    std::optional<P>,
                                                    std::optional<lx_core::client::rest::ExtraHeaders>) const {
    return add(std::move(builder));
  }

  // HeadersBuilderGmex { api_type: Spot, api_key: "***", parameter_map: {} }:
  // the key is the account's only credential and never shown.
  std::string debug(bool pretty = false) const;

 private:
  lx_core::client::rest::RequestBuilder add(lx_core::client::rest::RequestBuilder builder) const;

  std::string api_key_;
  std::map<std::string, std::string> parameter_map_;
};

}  // namespace lx_exchanges::gmex::headers_builder

namespace lx_exchanges::gmex {
using headers_builder::HeadersBuilderGmex;
}
