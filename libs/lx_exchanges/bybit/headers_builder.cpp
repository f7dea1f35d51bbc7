#include "lx_exchanges/bybit/headers_builder.hpp"

#include "lx_core/fmt/debug.hpp"
#include "lx_core/utils/time.hpp"

namespace lx_exchanges::bybit::headers_builder {

namespace {

enum class Scheme { Signed, RefererOnly, FormLegacy };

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

// The broker code handed over in the extra values; an empty one is not sent
// (an empty Referer header would be sent as such by some HTTP layers).
void add_referer(RequestBuilder& builder, const std::optional<ExtraHeaders>& extra) {
  if (!extra) return;
  const auto it = extra->find("Referer");
  if (it == extra->end()) return;
  if (!it->second.is_string()) {
    builder.set_error("the Referer value must be a JSON string");
    return;
  }
  const auto& s = it->second.get_string();
  if (!s.empty()) builder.header("Referer", std::string_view(s.data(), s.size()));
}

}  // namespace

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
    case Scheme::Signed: {
      const std::string timestamp = std::to_string(clock_());
      const std::string window = std::to_string(recv_window_);
      std::string prehash = timestamp;
      prehash += api_key_;
      prehash += window;
      if (common::signs_body(method)) {
        if (body) prehash += *body;
      } else {
        prehash += common::raw_query(uri);
      }
      const std::string signature = sign(prehash);
      if (signature.empty()) {
        builder.set_error("Unable to compute the request signature");
        return builder;
      }
      builder.header("X-BAPI-SIGN", signature)
          .header("X-BAPI-API-KEY", api_key_)
          .header("X-BAPI-TIMESTAMP", timestamp)
          .header("X-BAPI-RECV-WINDOW", window)
          .header("Content-Type", "application/json");
      break;
    }
    case Scheme::RefererOnly:
      break;
    case Scheme::FormLegacy:
      if (method != HTTPMethod::GET) builder.header("Content-Type", "application/x-www-form-urlencoded");
      break;
  }
  add_referer(builder, extra);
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
