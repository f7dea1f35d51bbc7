#pragma once
// A loopback WebSocket server for tests that does the upgrade itself and then
// writes hand-made bytes with exact write boundaries, plain or over TLS: the
// peer that shows how the client takes frames however they are cut, and
// what it does with frames no sound server sends. Connections are served one
// after another, each by the next pushed script; everything the client sends
// is recorded per connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// What the peer does on one connection after reading the upgrade request.
struct PeerScript {
  // Extra lines of the upgrade answer, each "Name: value\r\n".
  std::string answer_headers;
  // Written one by one behind the upgrade answer; the first one goes out in
  // the same write as the answer.
  std::vector<std::string> writes;
  // The pause between two writes, so that the client reads them apart.
  std::chrono::microseconds gap{500};
  // After the last write the peer ends its sending side (over TLS with a
  // close_notify first); otherwise it keeps the connection until the client
  // sends a close frame or goes away.
  bool end_after = false;

  static PeerScript whole(std::string bytes);
  // Two writes: the bytes before `at` and the rest.
  static PeerScript cut(const std::string& bytes, std::size_t at);
  // Writes of `piece` bytes each.
  static PeerScript pieces(const std::string& bytes, std::size_t piece);
};

// An unmasked frame as a server writes it: first byte, shortest length form.
std::string server_frame(std::uint8_t first, std::string_view payload);

// Bytes given by their values, for frames made by hand.
std::string bytes_of(std::initializer_list<int> values);

// One frame the client sent, unmasked.
struct ClientFrame {
  int opcode = 0;
  std::string payload;
};

// One connection as the peer saw it, once it has ended.
struct PeerConnection {
  std::string request;   // the client's upgrade request
  std::string received;  // what the client sent after it

  std::vector<ClientFrame> frames() const;
  // The code of the client's close frame; nothing when it sent none (or one
  // without a code).
  std::optional<std::uint16_t> close_code() const;
};

class ScriptedWsPeer {
 public:
  // With TLS the peer presents a certificate for 127.0.0.1 from a CA made
  // once per process, and points SSL_CERT_FILE at that CA (the client reads
  // its trusted certificates at its first TLS connection). SIGPIPE is
  // ignored from then on: a client may leave while the peer writes.
  explicit ScriptedWsPeer(bool tls = false);
  ~ScriptedWsPeer();
  ScriptedWsPeer(const ScriptedWsPeer&) = delete;
  ScriptedWsPeer& operator=(const ScriptedWsPeer&) = delete;

  // "ws://127.0.0.1:<port>/<path>", or "wss://..." with TLS.
  std::string url(std::string_view path = "") const;

  // The script of the next connection without one. A connection without a
  // script gets the upgrade answer and nothing else.
  void push(PeerScript script);

  // Connection `i` (from 0) once it has ended; nothing when it has not
  // ended within `wait`.
  std::optional<PeerConnection> connection(std::size_t i,
                                           std::chrono::milliseconds wait = std::chrono::seconds(10)) const;
  std::size_t connection_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
