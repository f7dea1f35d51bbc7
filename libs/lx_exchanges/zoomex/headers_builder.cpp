/*
 * Adds authentication and broker headers to outgoing requests, choosing between signed headers and
 * a plain content type by the API family fixed at construction.
 */
#include "lx_exchanges/zoomex/headers_builder.hpp"

#include "lx_core/fmt/debug.hpp"
#include "lx_core/utils/time.hpp"
#include "lx_exchanges/common/v5_signature.hpp"

namespace lx_exchanges::zoomex::headers_builder {

// A null clock falls back to the system time in milliseconds; passing a function makes the signing
// timestamp controllable.
HeadersBuilderZoomex::HeadersBuilderZoomex(API api_type, std::string api_key, std::string_view api_secret,
                                           std::uint64_t recv_window, Clock clock)
    : api_type_(api_type),
      api_key_(std::move(api_key)),
      recv_window_(recv_window),
      rkey_(api_secret),
      clock_(clock ? clock : &lx_core::utils::time::get_current_milliseconds) {}

RequestBuilder HeadersBuilderZoomex::add_headers_for(RequestBuilder builder, const boost::urls::url_view& uri,
                                                     HTTPMethod method, const std::optional<std::string>& body,
                                                     const std::optional<ExtraHeaders>& extra) const {
  if (api_type_ == API::LinearContract) {
    // The clock is read on each call, so a builder reused for many requests stamps each with its
    // own time.
    common::add_v5_signed_headers(builder, rkey_, api_key_, recv_window_, clock_(), method, uri, body);
    // A signing failure travels inside the returned builder, so callers must check has_error();
    // Referer is not added then.
    if (builder.has_error()) return builder;
  } else {
    builder.header("Content-Type", "application/x-www-form-urlencoded");
  }
  // Applies to both families and comes after signing, which is not given `extra`.
  common::add_referer_header(builder, extra);
  return builder;
}

std::string HeadersBuilderZoomex::debug(bool pretty) const {
  lx_core::fmt::DebugWriter w(pretty);
  // The key is shown only through redact_key, and the clock is left out.
  w.struct_("HeadersBuilderZoomex")
      .field("api_type", api_type_)
      .field("api_key", common::redact_key(api_key_))
      .field("recv_window", recv_window_)
      .field("rkey", rkey_)
      .field("parameter_map", parameter_map_)
      .finish();
  return w.take();
}

}  // namespace lx_exchanges::zoomex::headers_builder
