// Reading an open WebSocket connection from a scripted loopback peer, plain
// and over TLS. The client reads the socket in large pieces and takes whole
// plain data frames from memory, everything else through the WebSocket
// layer: frames that arrive together, cut anywhere, or mixed with control
// frames and fragments come out whole and in order; what a hostile server
// sends (frames the protocol refuses, lengths at and past every edge, bad
// UTF-8, upgrade answers that agree to what was never asked for) gives one
// outcome however the socket cuts it and whichever path takes the frame,
// and nothing crashes or escapes the read.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "lx_core/client/ws/websocket.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "testing/scripted_ws_peer.hpp"

namespace lx_core::client::ws {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::bytes_of;
using testing_support::PeerScript;
using testing_support::ScriptedWsPeer;
using testing_support::server_frame;

std::string text_frame(const std::string& s) { return server_frame(0x81, s); }

// A server's close frame with code 1000.
const std::string kClose = bytes_of({0x88, 0x02, 0x03, 0xe8});

// Everything one connection showed on both sides.
struct Outcome {
  std::vector<std::string> delivered;  // "text:..." or "binary:..."
  Frame::Kind last = Frame::Kind::End;
  std::string last_data;
  bool too_large = false;
  std::optional<std::uint16_t> peer_close;  // the code of the server's close frame, as read
  std::vector<std::string> sent;           // the client's frames: opcode and payload
  std::optional<std::uint16_t> sent_close;  // the code of the client's close frame

  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "{delivered:";
  for (const auto& d : o.delivered) os << " [" << d.substr(0, 40) << (d.size() > 40 ? "..]" : "]");
  os << "; last " << static_cast<int>(o.last) << " '" << o.last_data << "'" << (o.too_large ? " too large" : "");
  if (o.peer_close) os << " peer close " << *o.peer_close;
  os << "; sent:";
  for (const auto& s : o.sent) os << " [" << s.substr(0, 20) << "]";
  if (o.sent_close) os << " close " << *o.sent_close;
  return os << "}";
}

asio::awaitable<std::vector<Frame>> read_all(WebSocket& ws) {
  std::vector<Frame> out;
  for (;;) {
    Frame f = co_await ws.read();
    const bool over = f.kind == Frame::Kind::Close || f.kind == Frame::Kind::Error || f.kind == Frame::Kind::End;
    out.push_back(std::move(f));
    if (over) co_return out;
  }
}

TEST(WebSocketRead, FramesComeOutWholeAndInOrderHoweverTheyArrive) {
  // Right behind the upgrade answer: plain frames, a ping, a fragmented
  // message, a binary frame, lengths of all three sizes (one far larger
  // than a socket read), a run of small frames whose ends fall anywhere in
  // a read, and last a text frame that is not UTF-8.
  std::vector<std::string> expected{"first", "one", "frag", std::string("\0\1\2", 3), std::string(300, 'x'),
                                    std::string(100'000, 'y')};
  std::string script = text_frame("first") + server_frame(0x89, "p") + text_frame("one") + server_frame(0x01, "fr") + server_frame(0x80, "ag") +
                       server_frame(0x82, std::string("\0\1\2", 3)) + text_frame(std::string(300, 'x')) +
                       text_frame(std::string(100'000, 'y'));
  for (int i = 0; i < 3000; ++i) {
    expected.push_back("m" + std::to_string(i));
    script += text_frame(expected.back());
  }
  script += text_frame("\xff\xfe");

  struct Case {
    const char* name;
    std::size_t piece;
  };
  for (const Case& c : {Case{"all in one write", 0}, Case{"in pieces of 7 bytes", 7}, Case{"in pieces of 1000", 1000}}) {
    SCOPED_TRACE(c.name);
    testing_support::ScriptedWsPeer peer;
    auto written = c.piece == 0 ? testing_support::PeerScript::whole(script)
                                : testing_support::PeerScript::pieces(script, c.piece);
    written.gap = 50us;
    peer.push(std::move(written));
    ConnectOptions options;
    options.timeout = 10s;
    auto opened = runtime::block_on(WebSocket::connect(peer.url(), options));
    ASSERT_TRUE(opened) << opened.error().to_string();
    auto& ws = **opened;
    std::atomic<int> pings{0};
    ws.on_control([&](Control kind, std::string_view payload) {
      if (kind == Control::Ping && payload == "p") ++pings;
    });
    auto frames = asio::co_spawn(ws.executor(), read_all(ws), asio::use_future).get();
    ASSERT_EQ(frames.size(), expected.size() + 1);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(frames[i].data, expected[i]) << "frame " << i;
      EXPECT_EQ(frames[i].kind, i == 3 ? Frame::Kind::Binary : Frame::Kind::Text) << "frame " << i;
    }
    EXPECT_EQ(frames.back().kind, Frame::Kind::Error);
    EXPECT_EQ(pings.load(), 1);
    opened->reset();
    // The ping was answered with its payload; the bad text closed the
    // connection with the protocol's code for it (1007).
    auto seen = peer.connection(0);
    ASSERT_TRUE(seen);
    auto sent = seen->frames();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0].opcode, 0xA);
    EXPECT_EQ(sent[0].payload, "p");
    EXPECT_EQ(sent.back().opcode, 0x8);
    EXPECT_EQ(sent.back().payload.substr(0, 2), std::string("\x03\xef", 2));
  }
}

// Serves `script` from `peer` to one new connection and reads it to its end.
Outcome run(ScriptedWsPeer& peer, PeerScript script, ConnectOptions options = {}) {
  const std::size_t index = peer.connection_count();
  peer.push(std::move(script));
  options.timeout = 10s;
  auto opened = runtime::block_on(WebSocket::connect(peer.url(), options));
  EXPECT_TRUE(opened) << opened.error().to_string();
  if (!opened) return {};
  auto& ws = **opened;
  auto frames = asio::co_spawn(ws.executor(), read_all(ws), asio::use_future).get();
  opened->reset();
  Outcome o;
  for (std::size_t i = 0; i + 1 < frames.size(); ++i)
    o.delivered.push_back((frames[i].kind == Frame::Kind::Text ? "text:" : "binary:") + frames[i].data);
  o.last = frames.back().kind;
  o.last_data = frames.back().data;
  o.too_large = frames.back().too_large;
  o.peer_close = frames.back().close_code;
  auto seen = peer.connection(index);
  EXPECT_TRUE(seen) << "the peer's connection did not end";
  if (seen) {
    for (const auto& f : seen->frames()) o.sent.push_back(std::to_string(f.opcode) + ":" + f.payload);
    o.sent_close = seen->close_code();
  }
  return o;
}

// Where a script is cut in two: after every byte of a short one; in a long
// one after every byte of its first frame header and then here and there.
std::vector<std::size_t> cuts(const std::string& script) {
  std::vector<std::size_t> out;
  for (std::size_t at = 1; at < script.size() && (script.size() <= 64 || at <= 16); ++at) out.push_back(at);
  if (script.size() > 64)
    for (std::size_t at : {script.size() / 3, script.size() / 2, script.size() - 5, script.size() - 1})
      out.push_back(at);
  return out;
}

struct HeaderCase {
  const char* name;
  std::string script;
  std::vector<std::string> delivered;  // before the end
  Frame::Kind last;
  std::optional<std::uint16_t> sent_close;
  bool too_large = false;
};

constexpr std::size_t kLimit = 100'000;

std::vector<HeaderCase> header_cases() {
  using K = Frame::Kind;
  const std::string hello = std::string(25, 'h');
  const std::string long_length = bytes_of({0x81, 0x7f, 0, 0, 0, 0, 0, 0, 0, 25});
  const std::string huge = bytes_of({0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xf6});
  const std::string over_limit = bytes_of({0x81, 0x7f, 0, 0, 0, 0, 0, 0x01, 0x86, 0xa1});  // 100,001
  std::string masked = bytes_of({0x81, 0x85, 1, 2, 3, 4});
  for (std::size_t i = 0; i < 5; ++i) masked += static_cast<char>("hello"[i] ^ (i % 4 + 1));
  return {
      {"text", server_frame(0x81, "hello") + kClose, {"text:hello"}, K::Close, 1000},
      {"binary", server_frame(0x82, std::string("\0\1", 2)) + kClose, {std::string("binary:\0\1", 9)}, K::Close, 1000},
      {"empty text", server_frame(0x81, "") + kClose, {"text:"}, K::Close, 1000},
      {"16-bit length", server_frame(0x81, std::string(200, 'a')) + kClose, {"text:" + std::string(200, 'a')}, K::Close,
       1000},
      {"64-bit length at the limit", server_frame(0x82, std::string(kLimit, 'b')) + kClose,
       {"binary:" + std::string(kLimit, 'b')}, K::Close, 1000},
      {"ping, then text", server_frame(0x89, "p") + server_frame(0x81, "x") + kClose, {"text:x"}, K::Close, 1000},
      {"character across fragments", bytes_of({0x01, 0x02, 0xe2, 0x82, 0x80, 0x01, 0xac}) + kClose, {"text:\u20ac"},
       K::Close, 1000},
      {"16-bit length for 25 bytes", bytes_of({0x81, 0x7e, 0x00, 0x19}) + hello, {}, K::Error, 1002},
      {"64-bit length for 25 bytes", long_length + hello, {}, K::Error, 1002},
      {"64-bit length for 300 bytes", bytes_of({0x81, 0x7f, 0, 0, 0, 0, 0, 0, 0x01, 0x2c}) + std::string(300, 'c'), {},
       K::Error, 1002},
      {"text declaring 2^64-10 bytes", bytes_of({0x81}) + huge, {}, K::Error, 1009, true},
      {"binary declaring 2^64-10 bytes", bytes_of({0x82}) + huge, {}, K::Error, 1009, true},
      {"one byte over the limit", over_limit + std::string(100, 'd'), {}, K::Error, 1009, true},
      {"reserved bit 1", bytes_of({0xc1, 0x01, 'a'}), {}, K::Error, 1002},
      {"reserved bit 2", bytes_of({0xa1, 0x01, 'a'}), {}, K::Error, 1002},
      {"reserved bit 3", bytes_of({0x91, 0x01, 'a'}), {}, K::Error, 1002},
      {"reserved data opcode", bytes_of({0x83, 0x01, 'a'}), {}, K::Error, 1002},
      {"reserved control opcode", bytes_of({0x8b, 0x00}), {}, K::Error, 1002},
      {"masked frame from the server", masked, {}, K::Error, 1002},
      {"ping of 126 bytes", bytes_of({0x89, 0x7e, 0x00, 0x7e}) + std::string(126, 'p'), {}, K::Error, 1002},
      {"fragmented ping", bytes_of({0x09, 0x01, 'p'}), {}, K::Error, 1002},
      {"continuation without a message", bytes_of({0x80, 0x01, 'a'}), {}, K::Error, 1002},
      {"new message inside a fragmented one", bytes_of({0x01, 0x01, 'a', 0x81, 0x01, 'b'}), {}, K::Error, 1002},
      {"text that is not UTF-8", bytes_of({0x81, 0x02, 0xff, 0xfe}), {}, K::Error, 1007},
      {"text ending mid-character before an empty last fragment", bytes_of({0x01, 0x02, 0xe2, 0x82, 0x80, 0x00}), {},
       K::Error, 1007},
      {"close frame of one byte", bytes_of({0x88, 0x01, 0x03}), {}, K::Error, 1002},
  };
}

class WebSocketFrames : public ::testing::TestWithParam<bool> {
 protected:
  ScriptedWsPeer peer{GetParam()};
};

TEST_P(WebSocketFrames, EachHeaderGivesOneOutcomeHoweverItIsCut) {
  ConnectOptions options;
  options.max_message_size = kLimit;
  // The peer ends its side behind the script: a frame taken where it should
  // have failed the connection shows as an end, not as a wait.
  const auto ending = [](PeerScript s) {
    s.end_after = true;
    return s;
  };
  for (const auto& c : header_cases()) {
    SCOPED_TRACE(c.name);
    const Outcome whole = run(peer, ending(PeerScript::whole(c.script)), options);
    EXPECT_EQ(whole.delivered, c.delivered);
    EXPECT_EQ(whole.last, c.last) << whole;
    EXPECT_EQ(whole.sent_close, c.sent_close) << whole;
    EXPECT_EQ(whole.too_large, c.too_large) << whole;
    for (std::size_t at : cuts(c.script)) {
      const Outcome split = run(peer, ending(PeerScript::cut(c.script, at)), options);
      ASSERT_EQ(split, whole) << "cut after byte " << at;
    }
  }
}

TEST_P(WebSocketFrames, AnUpgradeAnswerAgreeingToWhatWasNotAskedForFailsTheConnect) {
  struct Case {
    const char* header;
    const char* names;  // in the error, or nullptr: the connection opens
  };
  for (const Case& c : {Case{"Sec-WebSocket-Extensions: permessage-deflate\r\n", "extension \"permessage-deflate\""},
                        Case{"Sec-WebSocket-Protocol: chat\r\n", "subprotocol \"chat\""},
                        Case{"Sec-WebSocket-Extensions: \r\n", nullptr}}) {
    SCOPED_TRACE(c.header);
    const std::size_t index = peer.connection_count();
    PeerScript script = PeerScript::whole(server_frame(0x81, "x"));
    script.answer_headers = c.header;
    peer.push(std::move(script));
    ConnectOptions options;
    options.timeout = 10s;
    auto opened = runtime::block_on(WebSocket::connect(peer.url(), options));
    if (c.names == nullptr) {
      ASSERT_TRUE(opened) << opened.error().to_string();
      EXPECT_EQ(runtime::block_on((*opened)->read()).data, "x");
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().kind, ConnectError::Kind::Failed);
      EXPECT_NE(opened.error().to_string().find(c.names), std::string::npos) << opened.error().to_string();
    }
    if (opened) opened->reset();          // closes the connection
    EXPECT_TRUE(peer.connection(index));  // which ended
  }
}

TEST_P(WebSocketFrames, AnObserverThatThrowsFailsTheConnectionNotTheProcess) {
  peer.push(PeerScript::whole(server_frame(0x89, "p") + server_frame(0x81, "after")));
  ConnectOptions options;
  options.timeout = 10s;
  auto opened = runtime::block_on(WebSocket::connect(peer.url(), options));
  ASSERT_TRUE(opened) << opened.error().to_string();
  (*opened)->on_control([](Control, std::string_view) { throw std::runtime_error("boom"); });
  auto frames = asio::co_spawn((*opened)->executor(), read_all(**opened), asio::use_future).get();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].kind, Frame::Kind::Error);
  EXPECT_EQ(frames[0].data, "the control frame observer failed: boom");
  EXPECT_TRUE(peer.connection(0));  // the client closed its socket
}

// A read given up by its reader ends at once, aborted, whichever step it is
// in when the cancellation comes: waiting on the socket, serving bytes read
// before, or inside the answer to a ping or a pong (between two reads of the
// socket, where no read is pending to be ended). The peer sends nothing more,
// so a read that missed the cancellation would wait for ever.
TEST_P(WebSocketFrames, AReadGivenUpInAnyOfItsStepsEndsAtOnceAborted) {
  enum class When : std::uint8_t { Later, BeforeTheRead, OnControl };
  struct Case {
    const char* name;
    std::string script;
    std::size_t reads_before;  // frames read before the read given up
    When when;
  };
  const Case cases[] = {
      {"waiting on the socket", "", 0, When::Later},
      // The first read takes "a" and leaves the ping in memory.
      {"serving buffered bytes", text_frame("a") + server_frame(0x89, "p"), 1, When::BeforeTheRead},
      {"inside a ping", server_frame(0x89, "p"), 0, When::OnControl},
      {"inside a pong", server_frame(0x8a, "p"), 0, When::OnControl},
  };
  const std::string aborted = boost::system::error_code(asio::error::operation_aborted).message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::cancellation_signal give_up;  // emitted on the connection's strand only
    const std::function<void()> emit = [&give_up] { give_up.emit(asio::cancellation_type::terminal); };
    peer.push(PeerScript::whole(c.script));
    auto opened = runtime::block_on(WebSocket::connect(peer.url(), ConnectOptions{}));
    ASSERT_TRUE(opened) << opened.error().to_string();
    WebSocket& ws = **opened;
    if (c.when == When::OnControl) ws.on_control([&emit](Control, std::string_view) { emit(); });
    auto reading = asio::co_spawn(
        ws.executor(),
        [](WebSocket& w, std::size_t before, bool post_first, std::function<void()> cancel) -> asio::awaitable<Frame> {
          for (std::size_t i = 0; i < before; ++i) (void)co_await w.read();
          // Runs right after the read has gone as far as it can at once.
          if (post_first) asio::post(w.executor(), std::move(cancel));
          co_return co_await w.read();
        }(ws, c.reads_before, c.when == When::BeforeTheRead, emit),
        asio::bind_cancellation_slot(give_up.slot(), asio::use_future));
    if (c.when == When::Later) {
      std::this_thread::sleep_for(100ms);
      asio::post(ws.executor(), emit);
    }
    const bool ended = reading.wait_for(5s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the read missed its cancellation";
    opened->reset();  // ends a read still waiting
    const Frame f = reading.get();
    if (!ended) continue;
    EXPECT_EQ(f.kind, Frame::Kind::Error);
    EXPECT_NE(f.data.find(aborted), std::string::npos) << f.data;
  }
}

std::string transport(const ::testing::TestParamInfo<bool>& p) { return p.param ? "Tls" : "Plain"; }
INSTANTIATE_TEST_SUITE_P(Transport, WebSocketFrames, ::testing::Values(false, true), transport);

// --- Mutated streams: from the read buffer and through the WebSocket layer alike

// A stream of frames a sound server could send, close to the message limit
// at times, with control frames and fragments.
std::string sound_stream(std::mt19937_64& rng, std::size_t limit) {
  auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  auto payload = [&](std::size_t n) {
    std::string out;
    static const char* const pieces[] = {"a", "z", "{", "\"", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
    while (out.size() < n) out += pieces[pick(7)];
    return out;
  };
  auto length = [&]() -> std::size_t {
    switch (pick(5)) {
      case 0: return pick(6);
      case 1: return 120 + pick(10);
      case 2: return limit - 4 + pick(8);
      default: return pick(200);
    }
  };
  std::string out;
  const std::size_t count = 1 + pick(5);
  for (std::size_t i = 0; i < count; ++i) {
    switch (pick(6)) {
      case 0: out += server_frame(0x89, payload(pick(8))); break;
      case 1: out += server_frame(0x8a, payload(pick(8))); break;
      case 2: {  // fragments, a ping between them at times
        const std::string text = payload(length());
        const std::size_t at = pick(text.size() + 1);
        out += server_frame(0x01, text.substr(0, at));
        if (pick(2) == 0) out += server_frame(0x89, "");
        out += server_frame(0x80, text.substr(at));
        break;
      }
      case 3: out += server_frame(0x82, payload(length())); break;
      default: out += server_frame(0x81, payload(length())); break;
    }
  }
  if (pick(3) == 0) out += kClose;
  return out;
}

// One to three changes of the kinds a broken or hostile server makes.
void mutate(std::mt19937_64& rng, std::string& s) {
  auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::size_t changes = 1 + pick(3);
  for (std::size_t i = 0; i < changes && !s.empty(); ++i) {
    const std::size_t at = pick(s.size());
    switch (pick(6)) {
      case 0: s[at] = static_cast<char>(s[at] ^ (1 << pick(8))); break;
      case 1: s[at] = static_cast<char>(rng()); break;
      case 2: s.insert(at, 1, static_cast<char>(rng())); break;
      case 3: s.resize(at); break;
      case 4: s.insert(at, bytes_of({0x81, 0x7e, 0x00, static_cast<int>(pick(126))})); break;  // a longer length form
      default: s.erase(at, 1 + pick(4)); break;
    }
  }
}

TEST(WebSocketFramesFuzz, MutatedStreamsGiveTheSameMessagesAndCloseCodeEitherWay) {
  const std::uint64_t seed = 0x0a7e'5eedULL;
  std::mt19937_64 rng(seed);
  ScriptedWsPeer peer;
  ConnectOptions in_memory;
  in_memory.max_message_size = 300;
  ConnectOptions layer_only = in_memory;
  layer_only.in_memory_frames = false;
  int failed_connections = 0;
  for (int round = 0; round < 2000; ++round) {
    std::string script = sound_stream(rng, in_memory.max_message_size);
    mutate(rng, script);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
    PeerScript s = PeerScript::whole(script);
    s.end_after = true;
    const Outcome a = run(peer, s, in_memory);
    const Outcome b = run(peer, s, layer_only);
    ASSERT_EQ(a, b);
    failed_connections += a.last == Frame::Kind::Error;
  }
  // The mutations reach the protocol's checks, not only the payloads.
  EXPECT_GT(failed_connections, 400);
}

}  // namespace
}  // namespace lx_core::client::ws
