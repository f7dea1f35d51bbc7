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

std::optional<std::string> plain_transport_refusal(std::string_view url) {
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

}  // namespace lx_core::client
