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

Error failure(std::string_view message, std::string reason) {
  return Error(std::move(reason)).context(std::string(message));
}

// Why a key or value cannot go into the query unencoded, or nullptr.
const char* refusal(std::string_view key, std::string_view value) {
  if (key.find('&') != std::string_view::npos) return "the key contains '&'";
  if (key.find('#') != std::string_view::npos) return "the key contains '#'";
  if (key.find('=') != std::string_view::npos) return "the key contains '='";
  if (value.find('&') != std::string_view::npos) return "the value contains '&'";
  if (value.find('#') != std::string_view::npos) return "the value contains '#'";
  return nullptr;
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
  if (a.has_userinfo()) return err(failure(kAuthority, "the authority carries user information"));
  if (a.host_type() == boost::urls::host_type::ipvfuture)
    return err(failure(kAuthority, "unsupported IP literal"));
  HostPort out;
  out.host = std::string(a.encoded_host_address());
  if (out.host.empty()) return err(failure(kAuthority, "the host is empty"));
  if (a.has_port()) {
    std::string_view digits = a.port();
    unsigned long value = 0;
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
  return pq.substr(0, pq.find('?'));
}

std::string_view Uri::query() const noexcept {
  std::string_view pq(path_and_query_);
  auto q = pq.find('?');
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
  b.buffer_.push_back('?');
  b.query_start_ = b.buffer_.size();
  return b;
}

UriBuilder& UriBuilder::refuse(std::string_view key, std::string_view reason) {
  if (!error_) {
    std::string message(kAddParameter);
    message.append(key);
    error_ = failure(message, std::string(reason));
  }
  return *this;
}

UriBuilder& UriBuilder::add_kv(std::string_view key, std::string_view value) {
  if (const char* why = refusal(key, value)) return refuse(key, why);
  if (buffer_.size() > query_start_) buffer_.push_back('&');
  buffer_.append(key);
  buffer_.push_back('=');
  buffer_.append(value);
  return *this;
}

Res<Uri> UriBuilder::build_uri(std::string_view authority, bool with_query) && {
  if (error_) return err(std::move(*error_));

  std::string target = std::move(buffer_);
  if (!with_query || target.size() == query_start_) target.resize(query_start_ - 1);
  // An empty path is the root path, with or without a query.
  if (target.empty() || target.front() == '?') target.insert(0, 1, '/');

  if (auto parsed = boost::urls::parse_origin_form(target); !parsed)
    return err(failure(kPathAndQuery, parsed.error().message()));

  LX_TRY(HostPort hp, parse_host_port(authority));

  Uri uri(std::string(authority), std::move(hp.host), hp.port, std::move(target));
  if (auto joined = boost::urls::parse_absolute_uri(uri.to_string()); !joined)
    return err(failure(kParts, joined.error().message()));
  return uri;
}

}  // namespace lx_core::client
