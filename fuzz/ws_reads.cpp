// The WebSocket client past the frame headers: the input's bytes written by
// a loopback peer (testing/scripted_ws_peer) behind its upgrade answer, cut
// into writes of the input's size, and read by the client to their end;
// the outcome compared with the frames read in the target from the same
// bytes as RFC 6455 writes them.
//
// The input: its first byte is the size of the peer's writes (0: one
// write); its second says whether whole frames are taken from the read
// buffer (bit 0 clear) or all go through the WebSocket layer, whether the
// message limit is 100 bytes (bit 1) or the default, and how long a header
// line pads the upgrade answer (the rest of the bits, in steps of 61
// bytes); the rest are the frames.
//
// Oracles:
// - the messages delivered are those of the bytes, in order, each the
//   payloads of its frames joined (the answer's header taken up to its
//   blank line and no further: the first frame starts right behind it);
// - the end is the bytes' own: the peer's close frame, its code the two
//   bytes in network order and its reason the rest; a fault of the
//   protocol (a masked frame, reserved bits or opcodes, a control frame
//   fragmented or over 125 bytes, a length not in its shortest form, a
//   continuation out of place, a close frame of one byte, text that is not
//   UTF-8, a close code the protocol reserves or leaves unused, a message
//   over the limit) as an error, the client's close frame carrying the
//   protocol's code for it (1002, 1007, 1009); bytes that end inside a
//   frame as an end or an error; bytes that end between frames as an end;
// - each ping read is answered with a pong that echoes it;
// - what the client sent is judged only where the reading took every byte:
//   a socket closed with bytes unread is reset, and the peer loses what it
//   had not yet read.

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "harness.hpp"
#include "utf8.hpp"
#include "lx_core/client/ws/websocket.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "testing/scripted_ws_peer.hpp"

ORVANE_FUZZ_QUIET_START

namespace {

namespace ws = lx_core::client::ws;
namespace asio = boost::asio;
using K = ws::Frame::Kind;

constexpr std::size_t kSmallLimit = 100;

using fuzz::utf8;

// Well-formed UTF-8 but for its last character, which may stop short: the
// bytes of it that came can still begin one.
bool utf8_so_far(std::string_view s) {
  std::size_t start = s.size() < 3 ? 0 : s.size() - 3;
  // The last character's first byte, among the last four.
  std::size_t lead = s.size();
  for (std::size_t i = s.size(); i > start; --i) {
    if ((static_cast<unsigned char>(s[i - 1]) & 0xC0) != 0x80) {
      lead = i - 1;
      break;
    }
  }
  if (lead == s.size()) return utf8(s);
  const auto c = static_cast<unsigned char>(s[lead]);
  const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  const std::size_t came = s.size() - lead;
  if (len == 0 || came >= len) return utf8(s);
  if (!utf8(s.substr(0, lead))) return false;
  // The bytes that came of a character that would be valid.
  if (c == 0xC0 || c == 0xC1 || c > 0xF4) return false;
  if (came >= 2) {
    const auto c1 = static_cast<unsigned char>(s[lead + 1]);
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F))
      return false;
  }
  return true;
}

// RFC 6455 7.4: codes a close frame may carry (true), those it may not
// (false), and those the protocol leaves to registration (none).
std::optional<bool> close_code_allowed(std::uint16_t code) {
  if (code < 1000 || code == 1004 || code == 1005 || code == 1006 || code == 1015 || (code >= 1016 && code <= 2999))
    return false;
  if (code <= 1003 || (code >= 1007 && code <= 1011) || (code >= 3000 && code <= 4999)) return true;
  return std::nullopt;
}

// What the bytes hold, read as the protocol says.
struct Expected {
  std::vector<std::string> delivered;  // "text:..." or "binary:..."
  std::vector<std::string> pings;
  // How the reading ends: Close, Error or End; `cut` when the bytes end
  // inside a frame (an end or an error), `either` when the peer's close
  // code is one the protocol leaves open (a close or an error).
  K last = K::End;
  bool cut = false;
  bool either = false;
  std::optional<std::uint16_t> close_code;  // the peer's
  std::string reason;
  std::optional<std::uint16_t> sent_close;  // the client's, for a fault
  bool too_large = false;
  // Whether the reading ends with every byte read: what the client sent
  // reaches the peer only then (a socket closed with bytes unread is reset,
  // and what the peer has not yet read of it is lost).
  bool all_read = true;
};

Expected expected_of(const std::uint8_t* p, std::size_t n, std::size_t limit) {
  Expected e;
  // A fault found with the bytes up to `upto` read.
  const auto fault = [&](std::uint16_t code, std::size_t upto) {
    e.last = K::Error;
    e.sent_close = code;
    e.all_read = upto == n;
    return e;
  };
  bool in_message = false;
  bool text = false;
  std::string message;
  std::size_t at = 0;
  for (;;) {
    if (at == n) return e;  // K::End
    const auto cut = [&] {
      e.cut = true;
      return e;
    };
    if (n - at < 2) return cut();
    const std::uint8_t b0 = p[at];
    const std::uint8_t b1 = p[at + 1];
    const bool fin = (b0 & 0x80) != 0;
    const bool rsv = (b0 & 0x70) != 0;
    const unsigned op = b0 & 0x0F;
    const bool masked = (b1 & 0x80) != 0;
    const unsigned code = b1 & 0x7F;
    const std::size_t extended = code == 126 ? 2 : code == 127 ? 8 : 0;
    const bool control = op >= 8;
    // A header is judged once all of it has come.
    if (n - at < 2 + extended + (masked ? 4 : 0)) return cut();
    const std::size_t head_end = at + 2 + extended + (masked ? 4 : 0);
    if (op != 0 && op != 1 && op != 2 && op != 8 && op != 9 && op != 10) return fault(1002, head_end);
    if (control && (!fin || code > 125)) return fault(1002, head_end);
    if (rsv) return fault(1002, head_end);
    if (masked) return fault(1002, head_end);
    if (op == 0 && !in_message) return fault(1002, head_end);
    if ((op == 1 || op == 2) && in_message) return fault(1002, head_end);
    std::uint64_t len = code;
    if (extended > 0) {
      len = 0;
      for (std::size_t i = 0; i < extended; ++i) len = (len << 8) | p[at + 2 + i];
      if ((extended == 2 && len < 126) || (extended == 8 && len < 65536)) return fault(1002, head_end);
    }
    const std::size_t head = 2 + extended;
    if (!control && message.size() + len > limit) {
      e.too_large = true;
      return fault(1009, head_end);
    }
    if (n - at - head < len) return cut();
    const std::string payload(reinterpret_cast<const char*>(p + at + head), static_cast<std::size_t>(len));
    at += head + static_cast<std::size_t>(len);
    if (op == 9) {
      e.pings.push_back(payload);
      continue;
    }
    if (op == 10) continue;
    if (op == 8) {
      if (payload.size() == 1) return fault(1002, at);
      e.last = K::Close;
      e.all_read = at == n;
      if (payload.size() >= 2) {
        const auto c = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                  static_cast<unsigned char>(payload[1]));
        const auto allowed = close_code_allowed(c);
        if (allowed == false) return fault(1002, at);
        e.either = !allowed.has_value();
        e.close_code = c;
        e.reason = payload.substr(2);
        if (!utf8(e.reason)) {
          e.last = K::Error;
          e.either = false;
          e.close_code.reset();
        }
      }
      return e;
    }
    if (op != 0) {
      in_message = true;
      text = op == 1;
      message.clear();
    }
    message += payload;
    // A text's UTF-8 is judged fragment by fragment, and within a fragment
    // as its bytes come: the reading may stop short of the fragment's end
    // (`n` stands for bytes left unread).
    if (text && !utf8_so_far(message)) return fault(1007, n + 1);
    if (!fin) continue;
    in_message = false;
    // Only the last character cut short is found at the message's end.
    if (text && !utf8(message)) return fault(1007, at);
    e.delivered.push_back((text ? "text:" : "binary:") + message);
  }
}

asio::awaitable<std::vector<ws::Frame>> read_all(ws::WebSocket& socket) {
  std::vector<ws::Frame> out;
  for (;;) {
    ws::Frame f = co_await socket.read();
    const bool over = f.kind == K::Close || f.kind == K::Error || f.kind == K::End;
    out.push_back(std::move(f));
    if (over) co_return out;
  }
}

const char* name_of(K k) {
  switch (k) {
    case K::Text: return "text";
    case K::Binary: return "binary";
    case K::Close: return "close";
    case K::Error: return "error";
    case K::End: return "end";
  }
  return "?";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static testing_support::ScriptedWsPeer peer;
  const std::size_t piece = data[0];
  const bool in_memory = (data[1] & 1) == 0;
  const std::size_t limit = (data[1] & 2) != 0 ? kSmallLimit : ws::kDefaultMaxMessage;
  const std::size_t pad = static_cast<std::size_t>(data[1] >> 2) * 61;
  const std::string bytes(fuzz::text_of(data + 2, size - 2));

  testing_support::PeerScript script =
      piece == 0 ? testing_support::PeerScript::whole(bytes) : testing_support::PeerScript::pieces(bytes, piece);
  if (script.writes.empty()) script.writes.emplace_back();
  script.gap = std::chrono::microseconds(0);
  script.end_after = true;
  if (pad > 0) script.answer_headers = "X-Pad: " + std::string(pad, 'a') + "\r\n";
  const std::size_t index = peer.connection_count();
  peer.push(std::move(script));

  ws::ConnectOptions options;
  options.timeout = std::chrono::seconds(10);
  options.max_message_size = limit;
  options.in_memory_frames = in_memory;
  auto opened = lx_core::runtime::block_on(ws::WebSocket::connect(peer.url(), options));
  fuzz::check(opened.has_value(), "the upgrade answer is refused", opened ? std::string() : opened.error().to_string());
  auto& socket = **opened;
  const auto frames = asio::co_spawn(socket.executor(), read_all(socket), asio::use_future).get();
  opened->reset();
  const auto seen = peer.connection(index);
  fuzz::check(seen.has_value(), "the connection does not end");

  const Expected want = expected_of(data + 2, size - 2, limit);
  std::vector<std::string> delivered;
  for (std::size_t i = 0; i + 1 < frames.size(); ++i)
    delivered.push_back((frames[i].kind == K::Text ? "text:" : "binary:") + frames[i].data);
  const ws::Frame& last = frames.back();
  const std::string ending = std::string(name_of(last.kind)) + " (" + last.data + "), expected " +
                             name_of(want.last) + (want.cut ? " (cut)" : "");
  fuzz::check(delivered == want.delivered, "the messages read are not the bytes' messages", ending);
  if (want.cut) {
    fuzz::check(last.kind == K::End || last.kind == K::Error, "bytes that end inside a frame end otherwise", ending);
    return 0;
  }
  if (want.either) {
    fuzz::check(last.kind == K::Close || last.kind == K::Error, "a close frame ends otherwise", ending);
  } else {
    fuzz::check(last.kind == want.last, "the reading ends otherwise than the bytes say", ending);
  }
  if (last.kind == K::Close) {
    fuzz::check(last.close_code == want.close_code && last.data == want.reason,
                "a close frame's code or reason read otherwise than its bytes say", ending);
  }
  if (last.kind == K::Error && want.last == K::Error) {
    fuzz::check(last.too_large == want.too_large, "a message over the limit told otherwise", ending);
    if (want.sent_close && want.all_read)
      fuzz::check(seen->close_code() == want.sent_close, "the client's close code is not the protocol's for the fault",
                  ending + ", sent " + (seen->close_code() ? std::to_string(*seen->close_code()) : "none"));
  }
  if (!want.all_read) return 0;
  std::vector<std::string> pongs;
  for (const auto& f : seen->frames())
    if (f.opcode == 0xA) pongs.push_back(f.payload);
  fuzz::check(pongs == want.pings, "the pings read are not answered each with its payload", ending);
  return 0;
}
