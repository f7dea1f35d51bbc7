/*
 * Renders an Error in two forms, a short text for operators and a variant-style text that exposes
 * the payload, each chosen by a switch over kind.
 */
#include "exchanges_ws/common/error.hpp"

#include "lx_core/fmt/escape.hpp"

namespace exchanges_ws::error {

std::string Error::to_string() const {
  switch (kind) {
    case Kind::WebSocketClientError:
      // A nonzero status marks a handshake answered with something other than 101, such as 403;
      // other connection failures keep their detail for debug().
      return status != 0 ? "WebSocket client failed: " + detail : std::string("WebSocket client failed");
    case Kind::ExchangeResponseError:
      return "Failed to parse and handle message from exchange";
    case Kind::QueueSendError:
      return "Failed to forward message";
    case Kind::HttpClientError:
      return "HTTP client failed";
    case Kind::ElapsedError:
      return "Elapsed Error";
    case Kind::Unsupported:
    case Kind::LoginRefused:
      return detail;
  }
  // Reached only if kind holds a value outside the enumerators, since each case returns.
  return {};
}

std::string Error::debug() const {
  switch (kind) {
    case Kind::WebSocketClientError:
      return "WebSocketClientError(" + detail + ")";
    case Kind::ExchangeResponseError:
      // Text payloads go through debug_str, while the WebSocket and HTTP details are inserted as
      // they are.
      return "ExchangeResponseError(" + lx_core::fmt::debug_str(detail) + ")";
    case Kind::QueueSendError:
      // Fixed text: the stored detail "channel closed" is not printed.
      return "QueueSendError(SendError { .. })";
    case Kind::HttpClientError:
      return "HttpClientError(" + detail + ")";
    case Kind::ElapsedError:
      return "ElapsedError(Elapsed(()))";
    case Kind::Unsupported:
      return "Unsupported(" + lx_core::fmt::debug_str(detail) + ")";
    case Kind::LoginRefused:
      return "LoginRefused(" + lx_core::fmt::debug_str(detail) + ")";
  }
  return {};
}

}  // namespace exchanges_ws::error
