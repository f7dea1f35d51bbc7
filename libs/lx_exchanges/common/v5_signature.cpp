/*
 * Signs v5 requests and adds their headers to a request builder. Failures are not returned but
 * recorded on the builder through set_error, so the caller has to look there. The signature covers
 * exact bytes, so the URI and body passed in must be the ones sent.
 */
#include "lx_exchanges/common/v5_signature.hpp"

namespace lx_exchanges::common {

void add_v5_signed_headers(lx_core::client::rest::RequestBuilder& builder, const HmacSha256Key& key,
                           std::string_view api_key, std::uint64_t recv_window, std::uint64_t timestamp_ms,
                           HTTPMethod method, const boost::urls::url_view& uri, const std::optional<std::string>& body) {
  // Each number is turned into text once and used in both prehash and header, so the two cannot
  // differ. With time 1700000000000, window 5000 and query "category=linear", the prehash is
  // "1700000000000", the API key, then "5000category=linear".
  const std::string timestamp = std::to_string(timestamp_ms);
  const std::string window = std::to_string(recv_window);
  std::string prehash = timestamp;
  prehash += api_key;
  prehash += window;
  if (signs_body(method)) {
    // An absent body adds nothing, the same as an empty one.
    if (body) prehash += *body;
  } else {
    prehash += raw_query(uri);
  }
  const std::string signature = key.sign_hex(prehash);
  // An empty result marks a failed signing; returning here keeps all five headers off.
  if (signature.empty()) {
    builder.set_error("Unable to compute the request signature");
    return;
  }
  builder.header("X-BAPI-SIGN", signature)
      .header("X-BAPI-API-KEY", api_key)
      .header("X-BAPI-TIMESTAMP", timestamp)
      .header("X-BAPI-RECV-WINDOW", window)
      .header("Content-Type", "application/json");
}

void add_referer_header(lx_core::client::rest::RequestBuilder& builder,
                        const std::optional<lx_core::client::rest::ExtraHeaders>& extra) {
  if (!extra) return;
  const auto it = extra->find("Referer");
  if (it == extra->end()) return;
  if (!it->second.is_string()) {
    builder.set_error("the Referer value must be a JSON string");
    return;
  }
  const auto& s = it->second.get_string();
  // An empty Referer header would be sent as such by some HTTP layers.
  if (!s.empty()) builder.header("Referer", std::string_view(s.data(), s.size()));
}

}  // namespace lx_exchanges::common
