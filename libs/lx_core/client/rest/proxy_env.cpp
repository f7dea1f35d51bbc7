/*
 * Works out which proxy the environment gives a URL and puts its address in front of a connection
 * error when the proxy was the peer not reached. One parser splits both the request's URL and the
 * proxy variable's value into scheme, host and port. The scheme picks the variable to read, the
 * host is held against the no_proxy list, and the proxy's host and port are then searched for in
 * libcurl's description. The environment is read afresh on each call, and nothing is kept between
 * calls.
 */
#include "lx_core/client/rest/proxy_env.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace lx_core::client::rest {
namespace {

// The lambda takes unsigned char because std::tolower is undefined for the negative values a plain
// char may hold.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A variable set empty counts as unset, as libcurl reads it.
std::optional<std::string> env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

struct Authority {
  std::string scheme;  // lower case; empty when not written
  std::string host;    // without brackets
  std::string port;    // empty when not written
};

// [scheme://][user[:password]@]host[:port][/...]
Authority authority_of(std::string_view text) {
  Authority a;
  if (const auto sep = text.find("://"); sep != std::string_view::npos) {
    a.scheme = lower(text.substr(0, sep));
    text.remove_prefix(sep + 3);
  }
  text = text.substr(0, std::min(text.find_first_of("/?#"), text.size()));
  // The last '@' ends the user information, so an '@' inside a password does not cut the host
  // short.
  if (const auto at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
  // Brackets are handled before the colon search, since an IPv6 address has colons of its own:
  // "[::1]:8080" gives host "::1" and port "8080".
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    a.host = std::string(text.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    if (close != std::string_view::npos && close + 1 < text.size() && text[close + 1] == ':')
      a.port = std::string(text.substr(close + 2));
    return a;
  }
  const auto colon = text.rfind(':');
  a.host = std::string(colon == std::string_view::npos ? text : text.substr(0, colon));
  if (colon != std::string_view::npos) a.port = std::string(text.substr(colon + 1));
  return a;
}

// Whether a no_proxy list names `host`: "*", the host itself, or a domain
// it is in ("example.com" and ".example.com" both take "api.example.com").
bool bypassed(const std::string& host, std::string_view list) {
  const std::string h = lower(host);
  std::size_t i = 0;
  while (i < list.size()) {
    // Commas, spaces and tabs all separate entries; a run such as ", " yields an empty entry,
    // skipped below.
    const auto end = std::min(list.find_first_of(", \t", i), list.size());
    std::string entry = lower(list.substr(i, end - i));
    i = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
    if (entry.front() == '.') entry.erase(0, 1);
    if (h == entry) return true;
    // A suffix counts only after a dot: for the entry "example.com", "api.example.com" matches,
    // while "notexample.com" has a 't' in that place and does not.
    if (h.size() > entry.size() && h.compare(h.size() - entry.size(), entry.size(), entry) == 0 &&
        h[h.size() - entry.size() - 1] == '.')
      return true;
  }
  return false;
}

}  // namespace

std::string EnvProxy::address() const {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + port;
}

std::optional<EnvProxy> env_proxy_for(std::string_view url) {
  const Authority target = authority_of(url);
  // The scheme names the variable to read, so a URL written without one has no proxy here.
  if (target.scheme.empty()) return std::nullopt;
  const auto skip = env("no_proxy") ? env("no_proxy") : env("NO_PROXY");
  if (skip && bypassed(target.host, *skip)) return std::nullopt;
  std::string variable = target.scheme + "_proxy";
  std::optional<std::string> value = env(variable);
  // HTTP_PROXY is left out, as in libcurl: a CGI server fills that name from a request's Proxy
  // header.
  if (!value && variable != "http_proxy") {
    std::transform(variable.begin(), variable.end(), variable.begin(), [](unsigned char c) { return std::toupper(c); });
    value = env(variable);
  }
  // `variable` follows each name tried, so at the end it holds the one whose value was used.
  for (const char* fallback : {"all_proxy", "ALL_PROXY"}) {
    if (value) break;
    variable = fallback;
    value = env(variable);
  }
  if (!value) return std::nullopt;
  Authority proxy = authority_of(*value);
  if (proxy.host.empty()) return std::nullopt;
  if (proxy.port.empty()) proxy.port = proxy.scheme == "https" ? "443" : "1080";  // libcurl's defaults
  return EnvProxy{std::move(variable), std::move(proxy.host), std::move(proxy.port)};
}

// CURLE_COULDNT_CONNECT is shared by proxy and target, so the text decides: it must hold "to
// <host> port <port> ". The closing space keeps port 80 from matching "port 8080 ".
std::string with_proxy_named(std::string_view url, int curl_code, std::string description) {
  const auto proxy = env_proxy_for(url);
  if (!proxy) return description;
  // libcurl names the peer it failed to connect to: the proxy, when it was one.
  const bool to_proxy =
      curl_code == CURLE_COULDNT_RESOLVE_PROXY ||
      (curl_code == CURLE_COULDNT_CONNECT &&
       description.find("to " + proxy->host + " port " + proxy->port + " ") != std::string::npos);
  if (!to_proxy) return description;
  return std::string(kProxyUnreachable) + proxy->address() + " (" + proxy->variable + "): " + description;
}

}  // namespace lx_core::client::rest
