#pragma once
// Assembles the HTTPS address of one exchange REST request: a path, query
// parameters in the order they were added, and the exchange's host.
//
// Keys and values enter the query as given but for the bytes a query cannot hold (a space, a
// non-ASCII byte, a '%' that begins no escape...), percent-encoded: the text signatures sign. To
// keep caller-supplied texts (client order ids, extra parameters) from
// smuggling extra parameters into a signed query, a key or value containing
// '&' or '#', or a key containing '=', is refused; the refusal is kept by the
// builder and returned by `build_uri`, so a request with a refused parameter is
// never sent.

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "lx_core/utils/error.hpp"

namespace lx_core::client {

// A finished request address: scheme, authority and the request target.
class Uri {
 public:
  Uri() = default;
  Uri(std::string authority, std::string host, std::optional<std::uint16_t> port,
      std::string path_and_query)
      : authority_(std::move(authority)),
        host_(std::move(host)),
        port_(port),
        path_and_query_(std::move(path_and_query)) {}

  // Always "https".
  std::string_view scheme() const noexcept { return "https"; }
  // host[:port] exactly as it was given.
  const std::string& authority() const noexcept { return authority_; }
  // The host alone (an IPv6 address without its brackets).
  const std::string& host() const noexcept { return host_; }
  // The port named in the authority, if any.
  std::optional<std::uint16_t> port() const noexcept { return port_; }
  // The named port, or 443.
  std::uint16_t port_or_default() const noexcept { return port_.value_or(443); }
  // The request target: the path, then "?" and the query when there is one.
  const std::string& path_and_query() const noexcept { return path_and_query_; }
  std::string_view path() const noexcept;
  // The query text without its "?"; empty when there is none.
  std::string_view query() const noexcept;
  // "https://" + authority + path and query.
  std::string to_string() const;

  friend bool operator==(const Uri&, const Uri&) = default;

 private:
  std::string authority_;
  std::string host_;
  std::optional<std::uint16_t> port_;
  std::string path_and_query_;
};

class UriBuilder {
 public:
  static constexpr std::size_t kInitialCapacity = 1024;

  // Starts a builder for the request path `path`, taken unchanged.
  static UriBuilder from_path(std::string_view path);

  // Appends one query parameter "key=value" ("&" before every parameter but
  // the first). A refused key or value is not written; the first refusal is
  // remembered and returned by `build_uri`.
  UriBuilder& add_kv(std::string_view key, std::string_view value);
  UriBuilder& add_kv(std::string_view key, const char* value) {
    return add_kv(key, std::string_view(value));
  }
  UriBuilder& add_kv(std::string_view key, const std::string& value) {
    return add_kv(key, std::string_view(value));
  }
  UriBuilder& add_kv(std::string_view key, bool value) {
    return add_kv(key, std::string_view(value ? "true" : "false"));
  }
  // A lone character is not a text: say which text is meant.
  UriBuilder& add_kv(std::string_view key, char value) = delete;
  // Numbers in their plain decimal form: integers as digits, floating-point
  // values in their shortest round-trip form without exponent.
  template <class N>
    requires(std::is_arithmetic_v<N> && !std::is_same_v<N, bool> &&
             !std::is_same_v<N, char> && !std::is_same_v<N, signed char> &&
             !std::is_same_v<N, unsigned char> && !std::is_same_v<N, char8_t> &&
             !std::is_same_v<N, char16_t> && !std::is_same_v<N, char32_t> &&
             !std::is_same_v<N, wchar_t>)
  UriBuilder& add_kv(std::string_view key, N value) {
    auto text = number_text(value);
    if (!text) return refuse(key, "the value's text form could not be written");
    return add_kv(key, std::string_view(*text));
  }

  // The whole buffer: the path, "?", then the query text built so far.
  const std::string& buffer() const noexcept { return buffer_; }
  // Index just past the "?" that follows the path.
  std::size_t query_start() const noexcept { return query_start_; }
  // The path as given to `from_path`.
  std::string_view path() const noexcept {
    return std::string_view(buffer_).substr(0, query_start_ - 1);
  }
  // The query text built so far (what the signers sign).
  std::string_view query() const noexcept {
    return std::string_view(buffer_).substr(query_start_);
  }
  // The first refused parameter, if any.
  const std::optional<Error>& error() const noexcept { return error_; }

  // Consumes the builder and returns the request address for the host
  // `authority` (host[:port], no scheme, no path). The query goes into the
  // address only when `with_query` is true and it is not empty.
  Res<Uri> build_uri(std::string_view authority, bool with_query) &&;

 private:
  UriBuilder() = default;
  UriBuilder& refuse(std::string_view key, std::string_view reason);

  template <class N>
  static std::optional<std::string> number_text(N value) {
    // Room for the longest fixed form of any floating-point type.
    char buf[5000];
    std::to_chars_result r;
    if constexpr (std::is_floating_point_v<N>) {
      if (value != value) return "NaN";
      r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    } else {
      r = std::to_chars(buf, buf + sizeof buf, value);
    }
    if (r.ec != std::errc{}) return std::nullopt;
    return std::string(buf, r.ptr);
  }

  std::string buffer_;
  std::size_t query_start_ = 1;
  std::optional<Error> error_;
};

}  // namespace lx_core::client
