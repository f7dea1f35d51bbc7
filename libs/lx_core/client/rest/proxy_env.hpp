#pragma once
// The proxy libcurl takes from the environment for a request, read as
// libcurl reads it, so that a failure to reach that proxy can name it.

#include <optional>
#include <string>
#include <string_view>

namespace lx_core::client::rest {

struct EnvProxy {
  std::string variable;  // the variable it came from: "HTTPS_PROXY", "all_proxy", ...
  std::string host;      // without brackets for an IPv6 address
  std::string port;      // the proxy's port, or its scheme's default
  // "host:port" ("[::1]:8080"); never the user or password of the variable.
  std::string address() const;
};

// The proxy of `url` by the environment: `<scheme>_proxy` (and, but for
// http, its upper-case form), else `all_proxy` or `ALL_PROXY`, a variable
// set empty counting as unset; none when `no_proxy` (or `NO_PROXY`) names
// the URL's host.
std::optional<EnvProxy> env_proxy_for(std::string_view url);

// libcurl's description of a failed connection (`description`, its error
// code `curl_code`), with the proxy named in front when the connection that
// failed was the one to the proxy of `url`; otherwise `description` itself.
std::string with_proxy_named(std::string_view url, int curl_code, std::string description);

// The words that begin a failure to connect to a proxy.
inline constexpr std::string_view kProxyUnreachable = "could not connect to the proxy ";

}  // namespace lx_core::client::rest
