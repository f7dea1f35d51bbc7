#include "lx_exchanges/bitget/headers_builder.hpp"

#include "lx_core/fmt/debug.hpp"
#include "lx_core/utils/time.hpp"

namespace lx_exchanges::bitget::headers_builder {

HeadersBuilderBitget::HeadersBuilderBitget(std::string api_key, std::string_view api_secret, std::string passphrase,
                                           std::string channel_code, Clock clock)
    : api_key_(std::move(api_key)),
      passphrase_(std::move(passphrase)),
      channel_code_(std::move(channel_code)),
      rkey_(api_secret),
      clock_(clock ? clock : &lx_core::utils::time::get_current_milliseconds) {}

RequestBuilder HeadersBuilderBitget::add_headers_for(RequestBuilder builder, const boost::urls::url_view& uri,
                                                     HTTPMethod method, const std::optional<std::string>& body,
                                                     const std::optional<ExtraHeaders>& /*extra*/) const {
  const std::string timestamp = std::to_string(clock_());
  // The payload and its signature are never logged: with the timestamp
  // they make a request valid for its receive window.
  const std::string payload = common::method_path_prehash(timestamp, method, uri, body);
  builder.header("ACCESS-SIGN", sign(payload))
      .header("ACCESS-KEY", api_key_)
      .header("ACCESS-TIMESTAMP", timestamp)
      .header("ACCESS-PASSPHRASE", passphrase_)
      .header("Content-Type", "application/json");
  if (!channel_code_.empty()) builder.header("X-CHANNEL-API-CODE", channel_code_);
  return builder;
}

std::string HeadersBuilderBitget::debug(bool pretty) const {
  lx_core::fmt::DebugWriter w(pretty);
  w.struct_("HeadersBuilderBitget")
      .field("api_type", API::Linear)
      .field("api_key", common::redact_key(api_key_))
      .field("passphrase", std::string_view("***"))
      .field("rkey", rkey_)
      .field("parameter_map", parameter_map_)
      .finish();
  return w.take();
}

}  // namespace lx_exchanges::bitget::headers_builder
