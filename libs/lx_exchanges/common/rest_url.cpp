/*
 * Settles which base address an exchange client talks to, from the exchange's own host, two
 * environment variables and a configured setting. REST and stream overrides share one checker,
 * parse_base_address, and differ only in variable suffix and permitted schemes. Three outcomes
 * stay apart throughout: an error for an unusable value, an empty optional for no override, and a
 * trimmed address. Nothing is cached here, so each call reads the environment again.
 */
#include "lx_exchanges/common/rest_url.hpp"

#include <cstdlib>

#include <boost/url/parse.hpp>

#include "lx_core/client/loopback_guard.hpp"

namespace lx_exchanges::common {

namespace {

// Shifts only ASCII a to z and copies every other byte, so the result does not depend on the
// locale: "okx" with "_WS_URL" gives ORVANE_OKX_WS_URL.
std::string variable_name(std::string_view exchange, std::string_view suffix) {
  std::string out = "ORVANE_";
  for (const char c : exchange) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  out += suffix;
  return out;
}

// An absolute address of one of the two schemes, with a host and without
// user information, query or fragment, of this machine when plain; trailing
// slashes removed.
lx_core::Res<std::optional<std::string>> parse_base_address(std::string_view variable, std::string_view value,
                                                            std::string_view plain, std::string_view secure) {
  if (value.empty()) return std::optional<std::string>{};
  auto refuse = [&](std::string_view why) {
    std::string m(variable);
    m += " is not a usable base address (";
    m += why;
    m += "): \"";
    m += value;
    m += '"';
    return lx_core::fail(std::move(m));
  };
  auto parsed = boost::urls::parse_uri(value);
  if (!parsed) {
    return refuse("expected an address with scheme, such as " + std::string(plain) + "://127.0.0.1:8080");
  }
  const auto& u = *parsed;
  // The comparison is exact, so a scheme in capitals such as "HTTP" is refused as well.
  if (u.scheme() != plain && u.scheme() != secure) {
    return refuse("the scheme must be " + std::string(plain) + " or " + std::string(secure));
  }
  // An authority can be present with nothing in it, as when three slashes follow the scheme, so
  // the host is tested separately.
  if (!u.has_authority() || u.encoded_host().empty()) return refuse("no host");
  if (u.has_userinfo()) return refuse("user information is not allowed");
  if (u.has_query() || u.has_fragment()) return refuse("a query or fragment is not allowed");
  std::string out(value);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (auto why = lx_core::client::plain_transport_refusal(out)) return refuse(*why);
  return std::optional<std::string>(std::move(out));
}

}  // namespace

std::string rest_url_variable(std::string_view exchange) { return variable_name(exchange, "_REST_URL"); }
std::string ws_url_variable(std::string_view exchange) { return variable_name(exchange, "_WS_URL"); }

lx_core::Res<std::optional<std::string>> parse_rest_url_override(std::string_view variable, std::string_view value) {
  return parse_base_address(variable, value, "http", "https");
}

lx_core::Res<std::optional<std::string>> parse_ws_url_override(std::string_view variable, std::string_view value) {
  return parse_base_address(variable, value, "ws", "wss");
}

lx_core::Res<std::optional<std::string>> rest_url_override(std::string_view exchange) {
  const std::string variable = rest_url_variable(exchange);
  const char* value = std::getenv(variable.c_str());
  // An unset variable arrives as null, which must not reach a string_view; a variable set to empty
  // text goes on to the parser and ends as no override too.
  if (value == nullptr) return std::optional<std::string>{};
  return parse_rest_url_override(variable, value);
}

lx_core::Res<std::string> client_base_url(std::string_view exchange, lx_core::Res<std::string> host,
                                          const std::optional<std::string>& configured) {
  // The order of the checks decides which error the caller sees: the host's refusal, then the REST
  // variable, then the stream's.
  if (!host) return host;
  auto over = rest_url_override(exchange);
  if (!over) return lx_core::Err<lx_core::Error>{std::move(over).error()};
  // The stream's address is read when its connection opens; an unusable one
  // is refused here, with the REST one, as the market's client is made.
  if (auto stream = ws_url_override(exchange); !stream) return lx_core::Err<lx_core::Error>{std::move(stream).error()};
  // Both variables have been checked by now, so a bad one fails the call even when a configured
  // address would take its place.
  if (configured) return *configured;
  if (over.value()) return std::move(*over.value());
  return host;
}

lx_core::Res<std::optional<std::string>> ws_url_override(std::string_view exchange) {
  const std::string variable = ws_url_variable(exchange);
  const char* value = std::getenv(variable.c_str());
  if (value == nullptr) return std::optional<std::string>{};
  return parse_ws_url_override(variable, value);
}

}  // namespace lx_exchanges::common
