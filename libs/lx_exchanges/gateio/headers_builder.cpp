/*
 * Signs Gate.io requests. The clock reading, method, address and body are joined into one text,
 * which is signed with the key built at construction, and the result is put on the request builder
 * as headers. Signing changes nothing in the object, so one instance serves many requests.
 */
#include "lx_exchanges/gateio/headers_builder.hpp"

#include "lx_core/fmt/debug.hpp"
#include "lx_core/utils/time.hpp"

namespace lx_exchanges::gateio::headers_builder {

namespace {

// Integer division drops the milliseconds: 1999 ms gives 1.
std::uint64_t system_seconds() { return lx_core::utils::time::get_current_milliseconds() / 1000; }

}  // namespace

// A null clock falls back to system time; a fixed one makes the signature repeatable for the same
// request.
HeadersBuilderGateIo::HeadersBuilderGateIo(API api_type, std::string api_key, std::string_view api_secret,
                                           std::uint64_t recv_window, Clock clock)
    : api_type_(api_type),
      api_key_(std::move(api_key)),
      recv_window_(recv_window),
      key_(api_secret),
      clock_(clock ? clock : &system_seconds) {}

std::string HeadersBuilderGateIo::sign_text(HTTPMethod method, const boost::urls::url_view& uri,
                                            const std::optional<std::string>& body, std::string_view timestamp) {
  std::string text(lx_core::client::rest::to_string(method));
  text += '\n';
  const auto path = uri.encoded_path();
  // An address without a path is signed as "/", so the path line is not left blank.
  if (path.empty()) {
    text += '/';
  } else {
    text.append(path.data(), path.size());
  }
  text += '\n';
  // POST and PUT carry no query; the others sign the address's query as sent.
  if (method != HTTPMethod::POST && method != HTTPMethod::PUT) text += common::raw_query(uri);
  text += '\n';
  // A missing body is hashed as empty text, so this line is there for every method.
  text += common::sha512_hex(body ? std::string_view(*body) : std::string_view());
  text += '\n';
  text += timestamp;
  return text;
}

RequestBuilder HeadersBuilderGateIo::add_headers_for(RequestBuilder builder, const boost::urls::url_view& uri,
                                                     HTTPMethod method, const std::optional<std::string>& body,
                                                     const std::optional<ExtraHeaders>& /*extra*/) const {
  // The clock is read once, because the signed text and the Timestamp header must carry the same
  // second for the signature to match.
  const std::string timestamp = std::to_string(clock_());
  const std::string signature = sign(sign_text(method, uri, body, timestamp));
  // An empty signature means failure: the builder goes back with the error set and without the
  // headers below.
  if (signature.empty()) {
    builder.set_error("Unable to compute the request signature");
    return builder;
  }
  builder.header("KEY", api_key_)
      .header("SIGN", signature)
      .header("Timestamp", timestamp)
      .header("content-type", "application/json")
      .header("Accept", "application/json");
  return builder;
}

std::string HeadersBuilderGateIo::debug(bool pretty) const {
  lx_core::fmt::DebugWriter w(pretty);
  w.struct_("HeadersBuilderGateIo")
      .field("api_type", api_type_)
      .field("api_key", common::redact_key(api_key_))
      .field("recv_window", recv_window_)
      .field("key", key_)
      .finish();
  return w.take();
}

}  // namespace lx_exchanges::gateio::headers_builder
