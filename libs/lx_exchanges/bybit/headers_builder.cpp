/*
 * Picks a header scheme from the API family the builder was made for and applies it to one
 * outgoing request: the v5 signature, the referer alone, or a form content type. All three paths
 * meet in the same referer step, unless signing has left an error on the builder.
 */
#include "lx_exchanges/bybit/headers_builder.hpp"

#include "lx_core/fmt/debug.hpp"
#include "lx_core/utils/time.hpp"
#include "lx_exchanges/common/v5_signature.hpp"

namespace lx_exchanges::bybit::headers_builder {

namespace {

enum class Scheme { Signed, RefererOnly, FormLegacy };

// V3 is signed like the v5 families, so copy-trading requests take the same path. The switch has
// no default; the return after it covers only values outside the enumerators.
Scheme scheme_of(API api) {
  switch (api) {
    case API::V3:
    case API::V5:
    case API::SpotV5:
    case API::LinearV5:
    case API::InverseV5:
    case API::OptionV5:
      return Scheme::Signed;
    case API::Spot:
      return Scheme::RefererOnly;
    case API::AccountAsset:
    case API::InverseContract:
    case API::LinearContract:
    case API::LinearCopyTrade:
      return Scheme::FormLegacy;
  }
  return Scheme::Signed;
}

}  // namespace

// A null clock, which is the default, selects the system time in milliseconds; passing a fixed
// function makes signatures repeatable.
HeadersBuilderBybit::HeadersBuilderBybit(API api_type, std::string api_key, std::string_view api_secret,
                                         std::uint64_t recv_window, Clock clock)
    : api_type_(api_type),
      api_key_(std::move(api_key)),
      recv_window_(recv_window),
      rkey_(api_secret),
      clock_(clock ? clock : &lx_core::utils::time::get_current_milliseconds) {}

RequestBuilder HeadersBuilderBybit::add_headers_for(RequestBuilder builder, const boost::urls::url_view& uri,
                                                    HTTPMethod method, const std::optional<std::string>& body,
                                                    const std::optional<ExtraHeaders>& extra) const {
  switch (scheme_of(api_type_)) {
    case Scheme::Signed:
      // The signature covers the body text, so the body must not change after this call.
      common::add_v5_signed_headers(builder, rkey_, api_key_, recv_window_, clock_(), method, uri, body);
      // A failed builder goes back at once with its error, without a referer.
      if (builder.has_error()) return builder;
      break;
    case Scheme::RefererOnly:
      break;
    case Scheme::FormLegacy:
      if (method != HTTPMethod::GET) builder.header("Content-Type", "application/x-www-form-urlencoded");
      break;
  }
  common::add_referer_header(builder, extra);
  return builder;
}

std::string HeadersBuilderBybit::debug(bool pretty) const {
  lx_core::fmt::DebugWriter w(pretty);
  w.struct_("HeadersBuilderBybit")
      .field("api_type", api_type_)
      .field("api_key", common::redact_key(api_key_))
      .field("recv_window", recv_window_)
      .field("rkey", rkey_)
      .field("parameter_map", parameter_map_)
      .finish();
  return w.take();
}

}  // namespace lx_exchanges::bybit::headers_builder
