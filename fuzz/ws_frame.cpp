// The WebSocket frame layer's reading of a server's frame headers from raw
// bytes: the payload length and the header size are those computed here
// from the bytes (RFC 6455 5.2: a 7-bit length, or 126 and a 16-bit
// length, or 127 and a 64-bit length, in network byte order; a mask key
// of 4 bytes where the mask bit is set); a header is read once all of it has come and the same however many
// bytes follow it; its size and its frame's are within bounds and computed
// without overflow; a frame taken as plain data is one the protocol accepts
// as it stands; a cut text is told apart from a whole one.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "harness.hpp"
#include "utf8.hpp"
#include "lx_core/client/ws/frame_header.hpp"

namespace {

using fuzz::utf8;

// The header's size and payload length as RFC 6455 writes them; none until
// all of the header has come.
struct Lengths {
  std::size_t size;
  std::uint64_t payload;
};
std::optional<Lengths> lengths_of(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return std::nullopt;
  const unsigned code = data[1] & 0x7Fu;
  const std::size_t extended = code == 126 ? 2 : code == 127 ? 8 : 0;
  const std::size_t header = 2 + extended + ((data[1] & 0x80u) != 0 ? 4 : 0);
  if (size < header) return std::nullopt;
  std::uint64_t payload = code;
  if (extended > 0) {
    payload = 0;
    for (std::size_t i = 0; i < extended; ++i) payload += std::uint64_t{data[2 + i]} << (8 * (extended - 1 - i));
  }
  return Lengths{header, payload};
}

}  // namespace

ORVANE_FUZZ_QUIET_START

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace frames = lx_core::client::ws::frames;
  const auto header = frames::read_header(data, size);
  const auto bytes_say = lengths_of(data, size);
  fuzz::check(header.has_value() == bytes_say.has_value(), "a header read before all of it came, or not once it did");
  if (header) {
    const auto& h = *header;
    if (h.size != bytes_say->size || h.payload != bytes_say->payload)
      fuzz::fail("a header's lengths read otherwise than its bytes say",
                 "read: size " + std::to_string(h.size) + ", payload " + std::to_string(h.payload) +
                     "\nbytes: size " + std::to_string(bytes_say->size) + ", payload " +
                     std::to_string(bytes_say->payload));
    fuzz::check(h.size >= 2 && h.size <= 14 && h.size <= size, "a header size out of bounds");
    fuzz::check(h.opcode == (data[0] & 0x0F) && h.fin == ((data[0] & 0x80) != 0) && h.masked == ((data[1] & 0x80) != 0),
                "a header's bits read otherwise than written");
    fuzz::check(h.length_code == (data[1] & 0x7F), "a length code read otherwise than written");
    for (std::size_t n = 0; n < size; ++n) {
      const auto again = frames::read_header(data, n);
      if (n < h.size) {
        fuzz::check(!again, "a header read before all of it came");
      } else {
        fuzz::check(again && again->size == h.size && again->payload == h.payload, "a header read otherwise later");
      }
    }
    const std::size_t whole = frames::frame_size(h);
    if (whole != std::numeric_limits<std::size_t>::max()) {
      fuzz::check(whole >= h.size && whole - h.size == h.payload, "a frame size that is not header and payload");
      fuzz::check(frames::whole(h, size) == (size >= whole), "a frame taken as whole otherwise than by its size");
    } else {
      fuzz::check(!frames::whole(h, size), "a frame beyond memory taken as whole");
    }
    if (frames::plain_data(h))
      fuzz::check(h.fin && !h.rsv1 && !h.rsv2 && !h.rsv3 && !h.masked && (h.opcode == 1 || h.opcode == 2) &&
                      frames::minimal_length(h),
                  "a frame taken as plain data that the protocol does not accept as it stands");
  } else {
    fuzz::check(size < 14, "no header read from 14 bytes");
  }
  // Of a text that is UTF-8, every cut: inside a character exactly where no
  // character starts next.
  const std::string_view text = fuzz::text_of(data, size);
  if (utf8(text))
    for (std::size_t n = 0; n <= text.size(); ++n)
      fuzz::check(frames::ends_mid_character(text.substr(0, n)) ==
                      (n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80),
                  "a cut text told as whole, or a whole one as cut");
  return 0;
}
