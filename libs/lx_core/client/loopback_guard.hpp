#pragma once
// The one rule for unencrypted transports: http:// and ws:// may only reach
// this machine. Addresses are read by libcurl's own URL parser, the one that
// connects, so the host checked is the host dialled.

#include <optional>
#include <string>
#include <string_view>

namespace lx_core::client {

// Why `url` may not be used, or nothing. https:// and wss:// pass; http:// and
// ws:// pass only when the host is an IP literal in 127.0.0.0/8, [::1], or
// the name localhost; any other scheme, or an address that does not parse,
// is refused.
std::optional<std::string> plain_transport_refusal(std::string_view url);

// True for a numeric address (as libcurl reports a connected peer) in
// 127.0.0.0/8 or ::1.
bool is_loopback_ip(std::string_view ip);

}  // namespace lx_core::client
