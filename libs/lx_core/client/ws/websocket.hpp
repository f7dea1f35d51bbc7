#pragma once
// The one WebSocket client of the engine (ws:// and wss://), used by the data
// service's stream and by every exchange's private stream.
//
// A connection lives on its own strand. Reads and writes must be awaited from
// coroutines that run on `executor()`; one read and one write may be in
// flight at the same time. Ping frames are answered by the client itself (a
// pong echoing the payload); ping and pong frames that arrive are reported to
// the control observer, data frames come out of `read()`.
//
// TLS verifies the peer against the system's roots (plus $SSL_CERT_FILE when
// set), sends the host name (SNI) and checks it against the certificate.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lx_core/utils/result.hpp"

namespace lx_core::client::ws {

// Why a connection could not be opened.
struct ConnectError {
  enum class Kind : std::uint8_t {
    InvalidAddress,  // not a ws:// or wss:// address with a host
    Failed,          // name resolution, TCP, TLS or protocol failure
    Rejected,        // the server answered the handshake with another status than 101
    Elapsed,         // the time limit passed before the handshake answer
  };
  Kind kind = Kind::Failed;
  std::string detail;        // the underlying failure's text
  std::uint16_t status = 0;  // Rejected: the answer's status
  std::string body;          // Rejected: the answer's body

  // "invalid address: ..", "connect failed: ..", "handshake rejected with
  // HTTP 403 Forbidden", "deadline has elapsed"
  std::string to_string() const;
};

// The message limit of a connection that names none.
inline constexpr std::size_t kDefaultMaxMessage = std::size_t{4} << 20;

struct ConnectOptions {
  // From the start of the connect to the handshake answer.
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
  // Larger incoming messages fail the connection (close code 1009;
  // Frame::Kind::Error with `too_large` set). There is always a limit: 0
  // stands for kDefaultMaxMessage.
  std::size_t max_message_size = kDefaultMaxMessage;
  // Whole unfragmented data frames already read from the socket are taken
  // from the read buffer without the WebSocket layer's frame reader, which
  // every other frame goes through. Both give the same frames and the same
  // failures; off only to compare the two.
  bool in_memory_frames = true;
};

// One event of the reading side.
struct Frame {
  enum class Kind : std::uint8_t {
    Text,
    Binary,
    Close,  // the peer's close frame: `data` holds the reason, `close_code` the code if any
    Error,  // a read error: `data` holds its text
    End,    // the connection ended without a close frame
  };
  Kind kind = Kind::End;
  std::string data;
  std::optional<std::uint16_t> close_code;
  bool too_large = false;
};

enum class Control : std::uint8_t { Ping, Pong };

// One message to write.
struct Outgoing {
  enum class Kind : std::uint8_t { Text, Binary, Ping, Pong, Close };
  Kind kind = Kind::Text;
  std::string payload;

  static Outgoing text(std::string s) { return {Kind::Text, std::move(s)}; }
  // "Text(\"..\")", "Ping([])": the kind and the payload, for debug records.
  std::string debug() const;
};

// A parsed stream address.
struct Address {
  bool tls = false;
  std::string host;    // without brackets for IPv6 literals
  std::string port;    // the default of the scheme when none is given
  std::string target;  // path and query, "/" at least
};

// Parses a ws:// or wss:// address. This is the one place where plain ws://
// addresses are admitted.
Result<Address, std::string> parse_address(std::string_view url);

class WebSocket {
 public:
  class Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Opens a connection on a new strand of the process-wide pool.
  static boost::asio::awaitable<Result<std::unique_ptr<WebSocket>, ConnectError>> connect(std::string url,
                                                                                           ConnectOptions options);

  // The connection's strand.
  boost::asio::any_io_executor executor() const;

  // Called (on the strand) for each ping and pong frame received; set it
  // before the first read. If it throws, the connection fails and the read
  // reports the failure (Frame::Kind::Error).
  void on_control(std::function<void(Control, std::string_view)> observer);

  // The next data frame, close frame, error or end. After Close, Error or End
  // the connection is over and must not be read again. Never throws: any
  // failure of the read ends the connection with an Error frame.
  boost::asio::awaitable<Frame> read();

  // Writes one message and flushes it; the failure's text, or nothing.
  // (By reference: GCC 12 destroys by-value temporaries of a co_await
  // expression twice; callers pass a named object.)
  boost::asio::awaitable<std::optional<std::string>> write(const Outgoing& message);

  // Closes the socket without a close frame; pending reads and writes fail.
  // Callable from any thread.
  void shutdown();

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace lx_core::client::ws
