/*
 * Builds https URIs from a path, query parameters and an authority, checking the pieces and then
 * the whole. The builder keeps one buffer that opens with the path and a '?', and each add_kv()
 * appends an encoded pair to it. A refused pair does not stop the chain: the first error is stored
 * and comes out of build_uri(), which uses up the builder. The resulting Uri keeps path and query
 * as one string, which path() and query() split on demand.
 */
#include "lx_core/client/uri_builder.hpp"

#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <utility>

namespace lx_core::client {

namespace {

constexpr std::string_view kAddParameter = "unable add parameter to query with key ";
constexpr std::string_view kPathAndQuery = "Unable create PathAndQuery from UriQueryBuilder";
constexpr std::string_view kAuthority = "Unable build authority for url";
constexpr std::string_view kParts = "Unable build url from parts";

// The reason becomes the error itself and the message its context, so a caller gets both the
// failed step and its cause.
Error failure(std::string_view message, std::string reason) {
  return Error(std::move(reason)).context(std::string(message));
}

// Why a key or value cannot go into the query unencoded, or nullptr.
const char* refusal(std::string_view key, std::string_view value) {
  // This has to run before encoding, because plain() lets '&' and '=' through: a key "a&b" would
  // otherwise turn into two parameters. A '=' in a value is accepted and written as it is.
  if (key.find('&') != std::string_view::npos) return "the key contains '&'";
  if (key.find('#') != std::string_view::npos) return "the key contains '#'";
  if (key.find('=') != std::string_view::npos) return "the key contains '='";
  if (value.find('&') != std::string_view::npos) return "the value contains '&'";
  if (value.find('#') != std::string_view::npos) return "the value contains '#'";
  return nullptr;
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Whether the byte at `i` stands in a query as it is: the characters RFC
// 3986 lets a query hold, '%' where it begins an escape (a value the
// exchange gave encoded, such as a page cursor, goes back as it came). '+'
// stands as it is (the signers that must not send it refuse it themselves).
bool plain(std::string_view text, std::size_t i) {
  const char c = text[i];
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  // Two hexadecimal digits must follow: "%2C" stays whole, while the '%' of "50%" is written as
  // "%25".
  if (c == '%') return i + 2 < text.size() && hex_digit(text[i + 1]) && hex_digit(text[i + 2]);
  return std::string_view("-._~!$&'()*+,;=:@/?").find(c) != std::string_view::npos;
}

// `text` with every other byte written as "%XX" (upper-case hexadecimal).
void append_encoded(std::string& out, std::string_view text) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    // The shift below needs an unsigned byte; a negative char would give an index outside kHex. A
    // space, 0x20, becomes "%20".
    const auto c = static_cast<unsigned char>(ch);
    if (plain(text, i)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
}

struct HostPort {
  std::string host;
  std::optional<std::uint16_t> port;
};

Res<HostPort> parse_host_port(std::string_view authority) {
  if (authority.empty()) return err(failure(kAuthority, "the authority is empty"));
  auto parsed = boost::urls::parse_authority(authority);
  if (!parsed) return err(failure(kAuthority, parsed.error().message()));
  const auto& a = *parsed;
  // User information is refused, since the authority is copied into the URI as given.
  if (a.has_userinfo()) return err(failure(kAuthority, "the authority carries user information"));
  if (a.host_type() == boost::urls::host_type::ipvfuture)
    return err(failure(kAuthority, "unsupported IP literal"));
  HostPort out;
  // For an IPv6 literal this is the address without its brackets.
  out.host = std::string(a.encoded_host_address());
  if (out.host.empty()) return err(failure(kAuthority, "the host is empty"));
  if (a.has_port()) {
    std::string_view digits = a.port();
    unsigned long value = 0;
    // At most five digits keep the sum at 99999 or less, so it cannot overflow before the range
    // check; 65536 is then refused. A colon with no digits after it is an error, not a default
    // port.
    if (digits.empty() || digits.size() > 5) return err(failure(kAuthority, "invalid port"));
    for (char c : digits) value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return err(failure(kAuthority, "invalid port"));
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

}  // namespace

std::string_view Uri::path() const noexcept {
  std::string_view pq(path_and_query_);
  // Without a '?', find gives npos and substr returns the whole string. The view points into this
  // Uri and must not outlive it.
  return pq.substr(0, pq.find('?'));
}

std::string_view Uri::query() const noexcept {
  std::string_view pq(path_and_query_);
  auto q = pq.find('?');
  // A missing query and an empty one after '?' both give an empty view.
  return q == std::string_view::npos ? std::string_view() : pq.substr(q + 1);
}

std::string Uri::to_string() const {
  std::string out;
  out.reserve(8 + authority_.size() + path_and_query_.size());
  out += "https://";
  out += authority_;
  out += path_and_query_;
  return out;
}

UriBuilder UriBuilder::from_path(std::string_view path) {
  UriBuilder b;
  b.buffer_.reserve(std::max(kInitialCapacity, path.size() + 1));
  b.buffer_.append(path);
  // The '?' is written at once, so query_start_ is at least 1 and build_uri() can step back over
  // it.
  b.buffer_.push_back('?');
  b.query_start_ = b.buffer_.size();
  return b;
}

UriBuilder& UriBuilder::refuse(std::string_view key, std::string_view reason) {
  // Only the first refusal is kept; later ones leave it as it is.
  if (!error_) {
    std::string message(kAddParameter);
    message.append(key);
    error_ = failure(message, std::string(reason));
  }
  return *this;
}

UriBuilder& UriBuilder::add_kv(std::string_view key, std::string_view value) {
  if (const char* why = refusal(key, value)) return refuse(key, why);
  // Anything past query_start_ is an earlier pair, so the separator goes in front of every pair
  // but the first.
  if (buffer_.size() > query_start_) buffer_.push_back('&');
  append_encoded(buffer_, key);
  buffer_.push_back('=');
  append_encoded(buffer_, value);
  return *this;
}

Res<Uri> UriBuilder::build_uri(std::string_view authority, bool with_query) && {
  // A stored refusal comes before all other checks, so the query of a builder in error is never
  // used.
  if (error_) return err(std::move(*error_));

  std::string target = std::move(buffer_);
  // Cutting to query_start_ - 1 removes the '?' as well: "/v5/order?" with no pairs becomes
  // "/v5/order". With with_query false, pairs already added are dropped the same way.
  if (!with_query || target.size() == query_start_) target.resize(query_start_ - 1);
  // An empty path is the root path, with or without a query.
  if (target.empty() || target.front() == '?') target.insert(0, 1, '/');

  if (auto parsed = boost::urls::parse_origin_form(target); !parsed)
    return err(failure(kPathAndQuery, parsed.error().message()));

  LX_TRY(HostPort hp, parse_host_port(authority));

  Uri uri(std::string(authority), std::move(hp.host), hp.port, std::move(target));
  // The parts passed one by one; the joined text is parsed once more, so a Uri is returned only if
  // it also parses as a whole.
  if (auto joined = boost::urls::parse_absolute_uri(uri.to_string()); !joined)
    return err(failure(kParts, joined.error().message()));
  return uri;
}

}  // namespace lx_core::client
