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
  };
  Kind kind = Kind::WebSocketClientError;
  std::string detail;  // the underlying failure; never shown by to_string()

  static Error websocket(std::string detail) { return {Kind::WebSocketClientError, std::move(detail)}; }
  static Error exchange_response(std::string message) { return {Kind::ExchangeResponseError, std::move(message)}; }
  static Error queue_send() { return {Kind::QueueSendError, "channel closed"}; }
  static Error http(std::string detail) { return {Kind::HttpClientError, std::move(detail)}; }
  static Error elapsed() { return {Kind::ElapsedError, {}}; }
  static Error unsupported(std::string why) { return {Kind::Unsupported, std::move(why)}; }

  // The variant's fixed text, e.g. "Elapsed Error" (Unsupported: its reason).
  std::string to_string() const;
  // The variant's name and its payload: ExchangeResponseError("..").
  std::string debug() const;

  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace exchanges_ws::error
