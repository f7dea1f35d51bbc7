#include "lx_core/client/loopback_guard.hpp"

#include <curl/curl.h>

#include <arpa/inet.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <strings.h>

namespace lx_core::client {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct TextDeleter {
  void operator()(char* p) const { curl_free(p); }
};
using Text = std::unique_ptr<char, TextDeleter>;

Text part(CURLU* u, CURLUPart which) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, 0) != CURLUE_OK) return Text{};
  return Text{out};
}

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.size() == 9 && strncasecmp(host.data(), "localhost", 9) == 0) return true;
  return is_loopback_ip(host);
}

}  // namespace

bool is_loopback_ip(std::string_view ip) {
  const std::string text(ip);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  return false;
}

namespace {

// The scheme and authority of `url` ("http://127.0.0.1:8080"), when a '/'
// follows them; empty otherwise. What the check decides rests on that part
// alone, so a URL that starts with a part the check passed before passes
// without being parsed again.
std::string_view origin_of(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  const auto end = url.find_first_of("/?#\\", sep + 3);
  if (end == std::string_view::npos || url[end] != '/') return {};
  return url.substr(0, end);
}

std::optional<std::string> refusal_of(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::string("out of memory");
  const std::string text(url);
  // Any scheme parses (ws:// among them); numeric IPv4 spellings come back
  // as the dotted quad libcurl dials.
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::string("invalid URL");
  Text scheme = part(u.get(), CURLUPART_SCHEME);
  if (!scheme) return std::string("invalid URL");
  std::string s(scheme.get());
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (s == "https" || s == "wss") return std::nullopt;
  if (s != "http" && s != "ws") return "URL scheme not allowed: " + s;
  Text host = part(u.get(), CURLUPART_HOST);
  if (host && is_loopback_host(host.get())) return std::nullopt;
  return "URL scheme not allowed: plain " + s + " is only used for loopback hosts";
}

}  // namespace

std::optional<std::string> plain_transport_refusal(std::string_view url) {
  // The last origin passed on this thread: a client's requests share theirs.
  thread_local std::string passed;
  const std::string_view origin = origin_of(url);
  if (!origin.empty() && origin == passed) return std::nullopt;
  auto why = refusal_of(url);
  if (!why && !origin.empty()) passed.assign(origin);
  return why;
}

}  // namespace lx_core::client
