#pragma once
// The HTTP layer beneath ExchangeClient: a sender that puts one request on the
// wire and resolves when the response head has arrived, and the pooled HTTPS
// client that implements it. The sender is an interface so that tests and
// connector tests can script replies while running the real signing, logging
// and response handling above it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lx_core/client/rest/common.hpp"
#include "lx_core/utils/result.hpp"

namespace lx_core::client::rest {

using SteadyTime = std::chrono::steady_clock::time_point;

struct HttpRequest {
  HTTPMethod method = HTTPMethod::GET;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::shared_ptr<const std::string> body;                   // null: no body bytes
};

// No response could be obtained.
struct SendFailure {
  std::string description;       // the HTTP layer's description; never holds the URL
  bool request_written = false;  // some bytes of the request may have reached the server
};

// The deadline passed before the response head arrived.
struct TimedOut {};

struct BodyLimits {
  std::chrono::nanoseconds time_limit = std::chrono::seconds(10);
  std::size_t max_bytes = std::size_t{64} << 20;
};

// The unread body of a received response.
class ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  // Reads the whole body, or says why it could not be read (connection lost,
  // limit exceeded).
  virtual boost::asio::awaitable<Result<std::string, std::string>> read_all(BodyLimits limits) = 0;
};

struct HttpResponse {
  std::uint16_t status = 0;
  HeaderMap headers;
  std::unique_ptr<ResponseBody> body;
};

using SendOutcome = std::variant<HttpResponse, SendFailure, TimedOut>;

class HttpSender {
 public:
  virtual ~HttpSender() = default;

  // Sends one request and resolves when its response head has arrived, with a
  // send failure, or with TimedOut once `deadline` has passed (the transfer is
  // then abandoned). Safe to call from many tasks at once.
  virtual boost::asio::awaitable<SendOutcome> send(HttpRequest request, SteadyTime deadline) = 0;

  // Debug text of the client.
  virtual std::string debug() const = 0;
};

// A body already in memory (used by scripted senders).
std::unique_ptr<ResponseBody> make_memory_body(std::string bytes);

struct HttpClientOptions {
  // Trusted roots in one PEM file; empty means $SSL_CERT_FILE when set, else
  // the platform's store.
  std::string ca_file;
  // Idle pooled connections are closed after this long.
  std::chrono::seconds max_idle = std::chrono::seconds(90);
};

// A new pooled HTTPS client with its own connection pool: HTTP/1.1, TLS 1.2 or
// 1.3 verified against the trusted roots (chain and host name), no redirects.
// Plain http:// is refused except to loopback hosts (127.0.0.0/8, ::1,
// localhost); such a request fails before anything is sent.
std::shared_ptr<HttpSender> create_client(HttpClientOptions options = {});

}  // namespace lx_core::client::rest
