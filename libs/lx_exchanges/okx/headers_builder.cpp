/*
 * Turns an unsent request into a signed one. The environment is settled first, then the clock is
 * read once, the text to sign is built from that stamp with the method, address and body, and the
 * signature is sent beside the key, the passphrase and the same stamp. A step that fails records
 * an error on the builder and returns before a header is added. The body must already be in its
 * final written form, since the signature covers those bytes.
 */
#include "lx_exchanges/okx/headers_builder.hpp"

#include <boost/json/value.hpp>

#include "lx_core/fmt/debug.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/utils/time.hpp"

namespace lx_exchanges::okx::headers_builder {

namespace {

// The environment a request names, when it names one readably.
std::optional<Environment> requested_environment(const std::optional<ExtraHeaders>& extra) {
  if (!extra) return std::nullopt;
  const auto it = extra->find("environment");
  // A missing or non-string value is no error: the caller then falls back to the client's own
  // environment.
  if (it == extra->end() || !it->second.is_string()) return std::nullopt;
  const auto& s = it->second.get_string();
  // The reader expects JSON text, so the bare word is quoted and escaped before it is parsed.
  auto env = lx_core::serde::from_str<Environment>(lx_core::fmt::debug_string(std::string(s.data(), s.size())));
  if (!env) return std::nullopt;
  return env.value();
}

}  // namespace

HeadersBuilderOkx::HeadersBuilderOkx(API api_type, std::string api_key, std::string_view api_secret,
                                     std::string api_passphrase, Environment env, Clock clock)
    : api_type_(api_type),
      api_key_(std::move(api_key)),
      api_passphrase_(std::move(api_passphrase)),
      rkey_(api_secret),
      env_(env),
      clock_(clock ? clock : &lx_core::utils::time::get_current_milliseconds) {}

std::string timestamp_text(std::uint64_t millis) {
  auto t = lx_core::utils::time::get_datetime_from_millis(static_cast<std::int64_t>(millis));
  // Empty text means the time could not be converted; add_headers_for tests for it.
  if (!t) return {};
  return lx_core::utils::time::format_rfc3339_millis(t.value());
}

ExtraHeaders environment_extra(Environment env) {
  ExtraHeaders extra;
  extra.emplace("environment", boost::json::string(lx_core::domain::exchanges::entities::to_string(env)));
  return extra;
}

std::string HeadersBuilderOkx::prehash(std::string_view timestamp, const boost::urls::url_view& uri,
                                       HTTPMethod method, const std::optional<std::string>& body) const {
  return common::method_path_prehash(timestamp, method, uri, body);
}

RequestBuilder HeadersBuilderOkx::add_headers_for(RequestBuilder builder, const boost::urls::url_view& uri,
                                                  HTTPMethod method, const std::optional<std::string>& body,
                                                  const std::optional<ExtraHeaders>& extra) const {
  const Environment env = requested_environment(extra).value_or(env_);
  if (env == Environment::Testnet) {
    builder.set_error(std::string(kTestnetRefusal));
    return builder;
  }
  // Kept in one variable because the stamp that is signed and the stamp in the header must match;
  // a second clock reading could differ by a millisecond.
  const std::string timestamp = timestamp_text(clock_());
  if (timestamp.empty()) {
    builder.set_error("Unable to read the clock for the request time stamp");
    return builder;
  }
  const std::string signature = sign(prehash(timestamp, uri, method, body));
  if (signature.empty()) {
    builder.set_error("Unable to compute the request signature");
    return builder;
  }
  builder.header("OK-ACCESS-KEY", api_key_)
      .header("OK-ACCESS-SIGN", signature)
      .header("OK-ACCESS-TIMESTAMP", timestamp)
      .header("OK-ACCESS-PASSPHRASE", api_passphrase_)
      .header("x-simulated-trading", env == Environment::Mainnet ? "0" : "1")
      .header("Content-Type", "application/json");
  return builder;
}

std::string HeadersBuilderOkx::debug(bool pretty) const {
  lx_core::fmt::DebugWriter w(pretty);
  w.struct_("HeadersBuilderOkx")
      .field("api_type", api_type_)
      .field("api_key", common::redact_key(api_key_))
      .field("env", env_)
      .field("rkey", rkey_)
      .finish();
  return w.take();
}

}  // namespace lx_exchanges::okx::headers_builder
