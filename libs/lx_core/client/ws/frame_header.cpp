/*
 * Decodes the front of a byte buffer into a Header, which the size and acceptance checks then
 * judge without going back to the bytes. Those checks rely on the fields as read_header fills
 * them. ends_mid_character stands apart and looks only at the tail of a text.
 */
#include "lx_core/client/ws/frame_header.hpp"

#include <limits>

namespace lx_core::client::ws::frames {

std::optional<Header> read_header(const unsigned char* p, std::size_t n) {
  if (n < 2) return std::nullopt;
  Header h;
  h.fin = (p[0] & 0x80) != 0;
  h.rsv1 = (p[0] & 0x40) != 0;
  h.rsv2 = (p[0] & 0x20) != 0;
  h.rsv3 = (p[0] & 0x10) != 0;
  h.opcode = p[0] & 0x0f;
  h.masked = (p[1] & 0x80) != 0;
  h.length_code = p[1] & 0x7f;
  std::size_t at = 2;
  if (h.length_code == 126) {
    if (n < 4) return std::nullopt;
    // The length is in network byte order: bytes 0x01 0x00 here give 256.
    h.payload = (std::uint64_t{p[2]} << 8) | p[3];
    at = 4;
  } else if (h.length_code == 127) {
    if (n < 10) return std::nullopt;
    for (std::size_t i = 2; i < 10; ++i) h.payload = (h.payload << 8) | p[i];
    at = 10;
  } else {
    h.payload = h.length_code;
  }
  h.size = at + (h.masked ? 4 : 0);
  if (n < h.size) return std::nullopt;
  return h;
}

std::size_t frame_size(const Header& h) {
  constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
  // Compared by subtraction, since adding size to a payload near the 64-bit maximum would wrap to
  // a small number.
  if (h.payload > most - h.size) return most;
  return h.size + static_cast<std::size_t>(h.payload);
}

bool minimal_length(const Header& h) {
  if (h.length_code == 126) return h.payload >= 126;
  if (h.length_code == 127) return h.payload >= 65536;
  return true;
}

bool plain_data(const Header& h) {
  return h.fin && !h.rsv1 && !h.rsv2 && !h.rsv3 && !h.masked && (h.opcode == 1 || h.opcode == 2) &&
         minimal_length(h);
}

bool ends_mid_character(std::string_view text) {
  // Back over the continuation bytes (10xxxxxx) of the last character.
  std::size_t at = text.size();
  std::size_t continuations = 0;
  while (at > 0 && continuations < 4 && (static_cast<unsigned char>(text[at - 1]) & 0xc0) == 0x80) {
    --at;
    ++continuations;
  }
  if (at == 0) return continuations > 0;
  const auto lead = static_cast<unsigned char>(text[at - 1]);
  std::size_t length = 1;
  if (lead >= 0xf0) {
    length = 4;
  } else if (lead >= 0xe0) {
    length = 3;
  } else if (lead >= 0xc0) {
    length = 2;
  }
  // For a tail of E2 82, one continuation is counted and the lead announces 3 bytes, so 2 < 3
  // reports a cut character.
  return continuations + 1 < length;
}

}  // namespace lx_core::client::ws::frames
