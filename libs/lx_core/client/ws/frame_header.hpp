#pragma once
// Frames as a server sends them, read from raw bytes (RFC 6455 5.2). The
// WebSocket client takes whole plain data frames straight from its read
// buffer with these; every other frame goes to the WebSocket layer, which
// applies the protocol's checks and fails the connection as they say. So a
// frame is taken here only when that layer would deliver it unchanged, and
// the same bytes give the same outcome however the socket splits them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace lx_core::client::ws::frames {

struct Header {
  bool fin = false;
  bool rsv1 = false;
  bool rsv2 = false;
  bool rsv3 = false;
  bool masked = false;
  std::uint8_t opcode = 0;
  std::uint8_t length_code = 0;  // the 7-bit length field as written: 0..125, 126 or 127
  std::uint64_t payload = 0;     // the payload's declared length
  std::size_t size = 0;          // the header's bytes, mask key included (2 to 14)
};

// The header at the front of `bytes`; nothing until all of it has come.
std::optional<Header> read_header(const unsigned char* bytes, std::size_t n);

// The frame's bytes, header included; SIZE_MAX when more than that.
std::size_t frame_size(const Header& h);

// The whole frame is within the first `n` bytes (compared without overflow).
inline bool whole(const Header& h, std::size_t n) { return n >= h.size && h.payload <= n - h.size; }

// The declared length uses the shortest form that holds it.
bool minimal_length(const Header& h);

// An unfragmented text or binary frame the protocol accepts as it stands
// from a server outside a fragmented message: final, no reserved bits (no
// extension is ever agreed), not masked, its length in the shortest form.
// Whether the payload fits the message limit, and a text's UTF-8, are the
// caller's to check.
bool plain_data(const Header& h);

// For a text that is valid UTF-8 as far as it goes: true when it stops
// inside a character (its last character has fewer bytes than its first
// byte announces).
bool ends_mid_character(std::string_view text);

}  // namespace lx_core::client::ws::frames
