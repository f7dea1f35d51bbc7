/*
 * Builds the signing text for a request, signs it and attaches the authentication headers. A
 * signer comes from create, which turns the Base64 secret into raw key bytes before constructing.
 * For each request add_headers_for reads the clock once, passes that time through message and
 * sign, and sends the same time beside the signature.
 */
#include "lx_exchanges/paradigm/headers_builder.hpp"

#include "lx_core/fmt/debug.hpp"
#include "lx_core/utils/time.hpp"

namespace lx_exchanges::paradigm::headers_builder {

// Takes the key as already decoded bytes, not as Base64 text. A null clock falls back to the
// system time in milliseconds; passing one fixes the timestamp and so makes signatures repeatable.
HeaderBuilderParadigm::HeaderBuilderParadigm(std::string api_key, std::string_view key_bytes,
                                             std::uint64_t recv_window, Clock clock)
    : api_key_(std::move(api_key)),
      recv_window_(recv_window),
      rkey_(key_bytes),
      clock_(clock ? clock : &lx_core::utils::time::get_current_milliseconds) {}

lx_core::Res<HeaderBuilderParadigm> HeaderBuilderParadigm::create(std::string api_key, std::string_view api_secret,
                                                                  std::uint64_t recv_window, Clock clock) {
  auto bytes = common::base64_decode_strict(api_secret);
  // Decoding is checked before construction, so no signer exists with a key from a malformed
  // secret.
  if (!bytes) return lx_core::fail("Paradigm API secret is not valid Base64: " + bytes.error());
  HeaderBuilderParadigm built(std::move(api_key), bytes.value(), recv_window, clock);
  return built;
}

std::string HeaderBuilderParadigm::message(std::string_view timestamp, HTTPMethod method,
                                           const boost::urls::url_view& uri, const std::optional<std::string>& body) {
  std::string text(timestamp);
  text += '\n';
  text += common::method_text(method);
  text += '\n';
  const auto path = uri.encoded_path();
  if (path.empty()) {
    text += '/';
  } else {
    text.append(path.data(), path.size());
  }
  // A bare "?" with nothing after it still counts as a query, so the mark is signed as it is sent.
  if (uri.has_query()) {
    text += '?';
    text += common::raw_query(uri);
  }
  // This newline is added even without a body: time 5, GET and /orders?a=1 give
  // "5\nGET\n/orders?a=1\n".
  text += '\n';
  if (common::signs_body(method) && body) text += *body;
  return text;
}

// The signature is a credential for its receive window: it is never logged.
std::string HeaderBuilderParadigm::sign(std::string_view text) const { return rkey_.sign_base64(text); }

RequestBuilder HeaderBuilderParadigm::add_headers_for(RequestBuilder builder, const boost::urls::url_view& uri,
                                                      HTTPMethod method, const std::optional<std::string>& body,
                                                      const std::optional<ExtraHeaders>&) const {
  // Read once and reused for the header; a second reading could differ from the signed time and
  // invalidate the signature.
  const std::string timestamp = std::to_string(clock_());
  const std::string signature = sign(message(timestamp, method, uri, body));
  // An empty signature marks the builder as failed and returns before any of the four headers is
  // added.
  if (signature.empty()) {
    builder.set_error("Unable to compute the request signature");
    return builder;
  }
  builder.header("Paradigm-API-Timestamp", timestamp)
      .header("Paradigm-API-Signature", signature)
      .header("Authorization", "Bearer " + api_key_)
      .header("content-type", "application/json");
  return builder;
}

std::string HeaderBuilderParadigm::debug(bool pretty) const {
  lx_core::fmt::DebugWriter w(pretty);
  w.struct_("HeaderBuilderParadigm")
      .field("api_type", API::FutureSpreadDashboard)
      .field("api_key", common::redact_key(api_key_))
      .field("recv_window", recv_window_)
      .field("rkey", rkey_)
      .field("parameter_map", parameter_map_)
      .finish();
  return w.take();
}

}  // namespace lx_exchanges::paradigm::headers_builder
