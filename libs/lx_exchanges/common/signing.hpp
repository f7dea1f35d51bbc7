#pragma once
// Building blocks of request signers: the keyed hash, the payload texts that
// exchanges sign (taken from the exact bytes that are sent), and the redacted
// form of an API key for debug texts.
//
// A signer is a small recipe over these pieces, for example
//   prehash = timestamp + api_key + recv_window + signed_payload(method, uri, body)
//   signature = key.sign_hex(prehash)

#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url_view.hpp>

#include "lx_core/client/rest/common.hpp"
#include "lx_core/client/rest/headers.hpp"
#include "lx_core/client/rest/request_builder.hpp"
#include "lx_core/client/rest/json_body.hpp"
#include "lx_core/utils/result.hpp"
#include "lx_core/utils/text.hpp"

namespace lx_core::fmt {
class DebugWriter;
}

namespace lx_exchanges::common {

using lx_core::client::rest::HTTPMethod;

// An HMAC-SHA256 key made from an API secret. It never prints its bytes.
class HmacSha256Key {
 public:
  HmacSha256Key() = default;
  explicit HmacSha256Key(std::string_view secret) : key_(secret) {}

  // The tag of `message`, as 64 lower-case hexadecimal digits.
  std::string sign_hex(std::string_view message) const;
  // The tag as 32 raw bytes.
  std::string sign_raw(std::string_view message) const;
  // The tag in standard Base64 (44 characters, padded).
  std::string sign_base64(std::string_view message) const;

  bool empty() const noexcept { return key_.empty(); }
  // "HmacSha256Key"
  std::string debug() const { return "HmacSha256Key"; }

 private:
  std::string key_;
};

// An HMAC-SHA512 key made from an API secret. It never prints its bytes.
class HmacSha512Key {
 public:
  HmacSha512Key() = default;
  explicit HmacSha512Key(std::string_view secret) : key_(secret) {}

  // The tag of `message`, as 128 lower-case hexadecimal digits.
  std::string sign_hex(std::string_view message) const;

  bool empty() const noexcept { return key_.empty(); }
  // "HmacSha512Key"
  std::string debug() const { return "HmacSha512Key"; }

 private:
  std::string key_;
};

// The SHA-512 digest of `bytes`, as 128 lower-case hexadecimal digits.
std::string sha512_hex(std::string_view bytes);

// Standard Base64 (RFC 4648 alphabet, '=' padding, no line breaks).
std::string base64_encode(std::string_view bytes);

// The bytes of a strict standard Base64 text: the RFC 4648 alphabet only (no
// white space, no line breaks), canonical '=' padding to a multiple of four
// characters, and zero bits after the last whole byte. A refused text names
// its fault: "Invalid symbol <code>, offset <n>.", "Invalid input length.",
// "Invalid last symbol <code>, offset <n>." or "Invalid padding".
lx_core::Result<std::string, std::string> base64_decode_strict(std::string_view text);

// Prints "HmacSha256Key" / "HmacSha512Key".
void debug_fmt(lx_core::fmt::DebugWriter& w, const HmacSha256Key& key);
void debug_fmt(lx_core::fmt::DebugWriter& w, const HmacSha512Key& key);

// The first four characters of a key followed by "***"; keys shorter than
// eight characters show only "***".
using lx_core::utils::text::redact_key;

// The query text of the address: everything after the first '?', exactly as
// it will be sent (already encoded); empty when there is none.
std::string_view raw_query(const boost::urls::url_view& uri) noexcept;

// Whether the method sends its parameters as the body (POST, PUT, PATCH).
constexpr bool signs_body(HTTPMethod method) noexcept {
  return method == HTTPMethod::POST || method == HTTPMethod::PUT || method == HTTPMethod::PATCH;
}

// The text signed by exchanges that sign "time, method, path, payload":
//   timestamp + METHOD + path + ("?" + query for GET and DELETE when the
//   address has one, else the body of POST, PUT and PATCH)
// taken from the exact bytes that are sent; an empty path signs as "/".
std::string method_path_prehash(std::string_view timestamp, HTTPMethod method, const boost::urls::url_view& uri,
                                const std::optional<std::string>& body);

// "GET", "POST", "PUT", "DELETE" or "PATCH".
std::string_view method_text(HTTPMethod method) noexcept;

// The body text of a request, byte for byte what the transport sends:
// absent parameters give no text.
template <class P>
lx_core::Result<std::optional<std::string>, std::string> body_text(const std::optional<P>& params) {
  if (!params) return std::optional<std::string>{};
  auto text = lx_core::client::rest::write_json(*params);
  if (!text) return lx_core::Err<std::string>{std::move(text).error()};
  return std::optional<std::string>(std::move(text).value());
}

// The transport's entry point of a signer that signs the bytes sent: the body
// of POST, PUT and PATCH is written once, as the transport will send it, and
// handed with the address to `Self::add_headers_for(builder, uri, method,
// body, extra)`; GET and DELETE pass no body (their query is in the address).
template <class Self>
class SignsSentBytes {
 public:
  template <class P>
  lx_core::client::rest::RequestBuilder add_headers(lx_core::client::rest::RequestBuilder builder,
                                                    const boost::urls::url_view& uri, HTTPMethod method,
                                                    std::optional<P> params,
                                                    std::optional<lx_core::client::rest::ExtraHeaders> extra) const {
    std::optional<std::string> body;
    if (signs_body(method)) {
      auto text = body_text(params);
      if (!text) {
        builder.set_error("Unable to write the request body for signing: " + std::move(text).error());
        return builder;
      }
      body = std::move(text).value();
    }
    return static_cast<const Self&>(*this).add_headers_for(std::move(builder), uri, method, body, extra);
  }
};

}  // namespace lx_exchanges::common
