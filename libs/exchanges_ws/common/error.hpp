#pragma once
// The failure of a stream operation: opening a connection, queueing a
// connection-time message, requesting a listen key, or turning an exchange's
// order record into an update.

#include <cstdint>
#include <string>

namespace exchanges_ws::error {

struct Error {
  enum class Kind : std::uint8_t {
    WebSocketClientError,   // connect, TLS, handshake (status other than 101), protocol or I/O
    ExchangeResponseError,  // an exchange record that cannot become an update
    QueueSendError,         // the connection's outbound queue is gone
    HttpClientError,        // the listen-key request
    ElapsedError,           // the connection was not up in time
    Unsupported,            // the exchange has no stream for this account (its text says why)
    LoginRefused,           // the exchange refused the account's keys (its words in the text)
  };
  Kind kind = Kind::WebSocketClientError;
  std::string detail;  // the underlying failure; shown by to_string() only for a refused handshake
  std::uint16_t status = 0;  // a refused handshake's HTTP status; 0 otherwise

  static Error websocket(std::string detail) { return {Kind::WebSocketClientError, std::move(detail)}; }
  // The server answered the handshake with `status` instead of 101; `detail`
  // names it ("handshake rejected with HTTP 403 Forbidden").
  static Error refused(std::string detail, std::uint16_t status) {
    return {Kind::WebSocketClientError, std::move(detail), status};
  }
  static Error exchange_response(std::string message) { return {Kind::ExchangeResponseError, std::move(message)}; }
  static Error queue_send() { return {Kind::QueueSendError, "channel closed"}; }
  static Error http(std::string detail) { return {Kind::HttpClientError, std::move(detail)}; }
  static Error elapsed() { return {Kind::ElapsedError, {}}; }
  static Error unsupported(std::string why) { return {Kind::Unsupported, std::move(why)}; }
  // The exchange answered that it does not take the account's keys (a
  // listen key refused): `words` are its code and message.
  static Error login_refused(std::string words) { return {Kind::LoginRefused, std::move(words)}; }

  // The variant's fixed text, e.g. "Elapsed Error" (Unsupported and
  // LoginRefused: their reason; a refused handshake: "WebSocket client
  // failed: handshake rejected with HTTP 403 Forbidden").
  std::string to_string() const;
  // The variant's name and its payload: ExchangeResponseError("..").
  std::string debug() const;

  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace exchanges_ws::error
