#pragma once
// WebSocket bytes as a server writes them, for scripted loopback peers that
// put frames on the wire themselves (glued to the upgrade answer, cut
// anywhere, or malformed on purpose).

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/websocket/detail/hybi13.hpp>

namespace testing_support {

// One unmasked frame: `first` is the first byte (FIN and opcode, 0x81 for a
// whole text frame), then the length in its shortest form and the payload.
inline std::string unmasked_frame(std::uint8_t first, std::string_view payload) {
  std::string out(1, static_cast<char>(first));
  const std::size_t n = payload.size();
  if (n < 126) {
    out += static_cast<char>(n);
  } else if (n < 65536) {
    out += static_cast<char>(126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  }
  out += payload;
  return out;
}

// The server's answer (101) to an upgrade request carrying `key` as its
// Sec-WebSocket-Key, with `extra_headers` (each "Name: value\r\n") behind
// the accept header, up to and with the empty line.
inline std::string upgrade_answer(std::string_view key, std::string_view extra_headers = {}) {
  boost::beast::websocket::detail::sec_ws_accept_type accept;
  boost::beast::websocket::detail::make_sec_ws_accept(accept, key);
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         std::string(accept.data(), accept.size()) + "\r\n" + std::string(extra_headers) + "\r\n";
}

}  // namespace testing_support
