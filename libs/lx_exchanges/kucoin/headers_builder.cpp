/*
 * Signs KuCoin requests with one HMAC key made from the API secret: add_headers_for signs the
 * request text and then the passphrase with it, and attaches both results to the builder it was
 * given.
 */
#include "lx_exchanges/kucoin/headers_builder.hpp"

#include "lx_core/fmt/debug.hpp"
#include "lx_core/utils/time.hpp"

namespace lx_exchanges::kucoin::headers_builder {

// A null clock is replaced by the system's millisecond clock, so add_headers_for can call clock_
// without a check.
HeadersBuilderKucoin::HeadersBuilderKucoin(API api_type, std::string api_key, std::string_view api_secret,
                                           std::string api_passphrase, Clock clock)
    : api_type_(api_type),
      api_key_(std::move(api_key)),
      api_passphrase_(std::move(api_passphrase)),
      rkey_(api_secret),
      clock_(clock ? clock : &lx_core::utils::time::get_current_milliseconds) {}

RequestBuilder HeadersBuilderKucoin::add_headers_for(RequestBuilder builder, const boost::urls::url_view& uri,
                                                     HTTPMethod method, const std::optional<std::string>& body,
                                                     const std::optional<ExtraHeaders>& /*extra*/) const {
  // The clock is read once, and the same text goes into the signed prehash and into
  // KC-API-TIMESTAMP; two readings could differ, and the signature would then not match the
  // header.
  const std::string timestamp = std::to_string(clock_());
  const std::string signature = sign(common::method_path_prehash(timestamp, method, uri, body));
  const std::string passphrase = sign(api_passphrase_);
  // An empty signature counts as a failure: the builder goes back with an error set and without
  // the headers below.
  if (signature.empty() || passphrase.empty()) {
    builder.set_error("Unable to compute the request signature");
    return builder;
  }
  builder.header("KC-API-KEY", api_key_)
      .header("KC-API-SIGN", signature)
      .header("KC-API-TIMESTAMP", timestamp)
      .header("KC-API-PASSPHRASE", passphrase)
      .header("KC-API-KEY-VERSION", "2")
      .header("Content-Type", "application/json");
  return builder;
}

std::string HeadersBuilderKucoin::debug(bool pretty) const {
  lx_core::fmt::DebugWriter w(pretty);
  w.struct_("HeadersBuilderKucoin")
      .field("api_type", api_type_)
      .field("api_key", common::redact_key(api_key_))
      .field("api_passphrase", std::string("***"))
      .field("rkey", rkey_)
      .finish();
  return w.take();
}

}  // namespace lx_exchanges::kucoin::headers_builder
