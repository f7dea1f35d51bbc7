#pragma once
// A loopback HTTP(S) server for tests. Replies are scripted per request (FIFO,
// then a default); every request is recorded with its headers, body and the
// connection that carried it. With TLS on, the server presents a certificate
// for "localhost" and 127.0.0.1 signed by a CA generated for this server; the
// CA is written to a PEM file (ca_file()) for the client to trust.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::uint64_t connection = 0;  // 1-based number of the accepted connection

  // First value of a header (name compared case-insensitively).
  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  enum class Kind {
    Respond,            // status line, headers, body
    Hang,               // read the request, never answer, keep the connection open
    CloseAfterRequest,  // read the request, then close without answering
    Truncated,          // head announcing `declared_length` bytes, part of the body, close
  };

  Kind kind = Kind::Respond;
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds head_delay{0};  // wait before the head is written
  std::chrono::milliseconds body_delay{0};  // wait between head and body
  std::size_t declared_length = 0;          // Truncated only
  bool close_after = false;                 // close the connection after this reply

  static Reply respond(unsigned status, std::string body = {});
  static Reply hang();
  static Reply close_after_request();
  static Reply truncated(std::string partial_body, std::size_t declared_length);

  Reply& with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Reply& delayed(std::chrono::milliseconds d) {
    head_delay = d;
    return *this;
  }
  Reply& slow_body(std::chrono::milliseconds d) {
    body_delay = d;
    return *this;
  }
  Reply& closing() {
    close_after = true;
    return *this;
  }
};

class FakeHttpServer {
 public:
  struct Options {
    bool tls = false;
  };

  FakeHttpServer();
  explicit FakeHttpServer(Options options);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" or, with TLS, "https://localhost:<port>".
  std::string base_url() const;
  // PEM file of the CA that signed the server certificate (TLS only).
  const std::string& ca_file() const;

  void push(Reply reply);         // the reply to the next unanswered request
  void set_default(Reply reply);  // used when the script is empty (default: 200, "{}")

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  std::uint64_t connection_count() const;
  // Waits until at least `n` requests were recorded; false on time-out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

  // A loopback port on which nothing listens (connections are refused).
  static std::uint16_t refused_port();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
