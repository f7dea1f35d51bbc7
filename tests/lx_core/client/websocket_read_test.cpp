// Reading an open WebSocket connection from a scripted loopback peer: the
// client reads the socket in large pieces and takes plain data frames from
// memory, so frames that arrive together, split anywhere, or mixed with
// control frames and fragments must still come out whole and in order, and
// what the protocol refuses must still be refused as before.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "lx_core/client/ws/websocket.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "testing/ws_frames.hpp"

namespace lx_core::client::ws {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// One unmasked frame as a server writes it.
std::string frame(std::uint8_t first, const std::string& payload) { return testing_support::unmasked_frame(first, payload); }
std::string text(const std::string& s) { return frame(0x81, s); }

// A client frame (masked): its opcode and unmasked payload.
struct ClientFrame {
  int opcode;
  std::string payload;
};

std::vector<ClientFrame> client_frames(const std::string& bytes) {
  std::vector<ClientFrame> out;
  std::size_t at = 0;
  while (at + 2 <= bytes.size()) {
    const auto b1 = static_cast<unsigned char>(bytes[at + 1]);
    std::size_t len = b1 & 0x7f;
    std::size_t h = 2;
    if (len == 126) {
      len = (static_cast<unsigned char>(bytes[at + 2]) << 8) | static_cast<unsigned char>(bytes[at + 3]);
      h = 4;
    }
    if (at + h + 4 + len > bytes.size()) break;
    const char* mask = bytes.data() + at + h;
    std::string payload = bytes.substr(at + h + 4, len);
    for (std::size_t i = 0; i < len; ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    out.push_back({bytes[at] & 0x0f, payload});
    at += h + 4 + len;
  }
  return out;
}

// Accepts one connection, answers its upgrade and writes `script` right
// behind the answer, in pieces of `piece` bytes (0: all in one write); then
// keeps what the client sends until its close frame.
class ScriptedPeer {
 public:
  ScriptedPeer(std::string script, std::size_t piece) : script_(std::move(script)), piece_(piece) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedPeer() {
    thread_.join();
    ::close(fd_);
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }
  // After the client closed: what it sent after its upgrade request.
  std::string received() {
    thread_.join();
    thread_ = std::thread([] {});
    return received_;
  }

 private:
  void serve() {
    const int c = ::accept(fd_, nullptr, nullptr);
    ASSERT_GE(c, 0);
    const int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const auto n = ::read(c, buf, sizeof buf);
      if (n <= 0) {
        ::close(c);
        return;
      }
      request.append(buf, static_cast<std::size_t>(n));
    }
    const auto key_at = request.find("Sec-WebSocket-Key: ") + 19;
    const std::string key = request.substr(key_at, request.find("\r\n", key_at) - key_at);
    const std::string all = testing_support::upgrade_answer(key) + script_;
    const std::size_t step = piece_ == 0 ? all.size() : piece_;
    for (std::size_t at = 0; at < all.size(); at += step) {
      const std::string part = all.substr(at, step);
      EXPECT_EQ(::write(c, part.data(), part.size()), static_cast<ssize_t>(part.size()));
      if (piece_ != 0) std::this_thread::sleep_for(50us);
    }
    request.erase(0, request.find("\r\n\r\n") + 4);
    received_ = request;
    // As a server does: the connection ends once the client's close frame
    // has come (or the client went away).
    for (;;) {
      const auto sent = client_frames(received_);
      if (!sent.empty() && sent.back().opcode == 0x8) break;
      const auto n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      received_.append(buf, static_cast<std::size_t>(n));
    }
    ::close(c);
  }

  std::string script_;
  std::size_t piece_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::string received_;
};

// Reads until the connection is over.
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
  std::string script = text("first") + frame(0x89, "p") + text("one") + frame(0x01, "fr") + frame(0x80, "ag") +
                       frame(0x82, std::string("\0\1\2", 3)) + text(std::string(300, 'x')) +
                       text(std::string(100'000, 'y'));
  for (int i = 0; i < 3000; ++i) {
    expected.push_back("m" + std::to_string(i));
    script += text(expected.back());
  }
  script += text("\xff\xfe");

  struct Case {
    const char* name;
    std::size_t piece;
  };
  for (const Case& c : {Case{"all in one write", 0}, Case{"in pieces of 7 bytes", 7}, Case{"in pieces of 1000", 1000}}) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(script, c.piece);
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
    auto sent = client_frames(peer.received());
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0].opcode, 0xA);
    EXPECT_EQ(sent[0].payload, "p");
    EXPECT_EQ(sent.back().opcode, 0x8);
    EXPECT_EQ(sent.back().payload.substr(0, 2), std::string("\x03\xef", 2));
  }
}

}  // namespace
}  // namespace lx_core::client::ws
