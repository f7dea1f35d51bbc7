/*
 * Plays a WebSocket server over raw sockets, so that a script decides which bytes leave in which
 * write. One thread serves connections strictly one after another: it reads the upgrade request,
 * answers it, sends the scripted writes, then collects what the client sends until a close frame
 * or the end of the stream. A connection takes the next pushed script, or an empty one if none is
 * left, so scripts must be pushed before the client connects. Its result becomes visible to the
 * test only once serving it has ended.
 */
#include "testing/scripted_ws_peer.hpp"
#include "testing/ws_frames.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "testing/test_pki.hpp"

namespace testing_support {
namespace {

// How long one wait of the serving thread lasts before it looks at `stop`.
constexpr int kPollMs = 20;

// Created on first use and shared by the TLS peers of the process, so they all point SSL_CERT_FILE
// at the same CA file.
TestPki& process_pki() {
  static TestPki pki;
  return pki;
}

// A header's value in an HTTP request (name compared case-insensitively).
std::string header_value(const std::string& request, std::string_view name) {
  std::size_t at = 0;
  // The first match is the end of the request line, so the search starts with the first header.
  while ((at = request.find("\r\n", at)) != std::string::npos) {
    at += 2;
    if (request.size() - at < name.size() + 1) break;
    // Asking for the colon right after the name keeps a longer name with the same beginning from
    // matching.
    bool same = request[at + name.size()] == ':';
    for (std::size_t i = 0; same && i < name.size(); ++i)
      same = std::tolower(static_cast<unsigned char>(request[at + i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    if (!same) continue;
    std::size_t from = at + name.size() + 1;
    while (from < request.size() && request[from] == ' ') ++from;
    return request.substr(from, request.find("\r\n", from) - from);
  }
  return {};
}

// One accepted connection, plain or TLS, with blocking writes and reads that
// give up after a short wait.
class Transport {
 public:
  Transport(int fd, SSL_CTX* tls) : fd_(fd) {
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (tls == nullptr) return;
    ssl_ = SSL_new(tls);
    SSL_set_fd(ssl_, fd_);
    if (SSL_accept(ssl_) != 1) failed_ = true;
  }
  ~Transport() {
    // SSL_set_fd() leaves the descriptor with the caller, so SSL_free() does not close it and it
    // is closed separately.
    if (ssl_ != nullptr) SSL_free(ssl_);
    ::close(fd_);
  }
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  bool failed() const { return failed_; }

  bool send_all(std::string_view bytes) {
    // SSL_write() with zero bytes is undefined, and scripts may hold empty writes.
    if (bytes.empty()) return true;
    // No loop is needed here: on a blocking socket SSL_write() by default returns success only
    // after writing everything, while send() may take just a part.
    if (ssl_ != nullptr) return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) > 0;
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Appends what came to `out`: > 0 bytes, 0 at the end, < 0 on a failure;
  // nothing (no change, true) when nothing came within a short wait.
  std::optional<long> receive(std::string& out) {
    // Bytes that OpenSSL has already decrypted are invisible to poll(), so waiting on the socket
    // while some are pending could miss them.
    if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, kPollMs) <= 0) return std::nullopt;
    }
    char buf[16384];
    const long n = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof buf) : ::read(fd_, buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    return n;
  }

  void end_sending() {
    // finish() calls this again after a script with `end_after`, and the shutdown must happen only
    // once.
    if (ended_) return;
    ended_ = true;
    // TLS says goodbye with close_notify before the TCP side ends. Only sending stops; receive()
    // still works afterwards.
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
  }

  // Ends the sending side and waits (a second at most) for the client to
  // end its own, so that the socket closes without a reset.
  void finish() {
    end_sending();
    std::string ignored;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < until) {
      auto n = receive(ignored);
      if (n && *n <= 0) return;
    }
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool failed_ = false;
  bool ended_ = false;
};

// Looks at the last whole frame only, since a client sends nothing after its close frame (opcode
// 8).
bool client_closed(const std::string& received) {
  const auto sent = PeerConnection{{}, received}.frames();
  return !sent.empty() && sent.back().opcode == 0x8;
}

}  // namespace

PeerScript PeerScript::whole(std::string bytes) {
  PeerScript s;
  s.writes.push_back(std::move(bytes));
  return s;
}

// `at` may equal the size, which makes the second write empty, but a larger value makes substr()
// throw.
PeerScript PeerScript::cut(const std::string& bytes, std::size_t at) {
  PeerScript s;
  s.writes = {bytes.substr(0, at), bytes.substr(at)};
  return s;
}

// Ten bytes in pieces of 4 give writes of 4, 4 and 2. `piece` must be above zero or the loop never
// advances; empty input gives no writes, and the peer then sends just the upgrade answer.
PeerScript PeerScript::pieces(const std::string& bytes, std::size_t piece) {
  PeerScript s;
  for (std::size_t at = 0; at < bytes.size(); at += piece) s.writes.push_back(bytes.substr(at, piece));
  return s;
}

std::string server_frame(std::uint8_t first, std::string_view payload) { return unmasked_frame(first, payload); }

std::string bytes_of(std::initializer_list<int> values) {
  std::string out;
  for (int b : values) out += static_cast<char>(b);
  return out;
}

// Decodes the whole frames received so far and stops at the first incomplete one. A masked 5-byte
// text has a 2-byte header, a 4-byte key and the payload, so `at` moves on by 11. The FIN bit is
// dropped and fragments stay separate entries.
std::vector<ClientFrame> PeerConnection::frames() const {
  std::vector<ClientFrame> out;
  const auto byte = [this](std::size_t i) { return static_cast<unsigned char>(received[i]); };
  std::size_t at = 0;
  while (received.size() - at >= 2) {
    std::uint64_t len = byte(at + 1) & 0x7f;
    std::size_t h = 2;
    // 126 and 127 are markers for a big-endian length in the next 2 or 8 bytes: 126 followed by 01
    // 00 means 256.
    if (len == 126) {
      if (received.size() - at < 4) break;
      len = (std::uint64_t{byte(at + 2)} << 8) | byte(at + 3);
      h = 4;
    } else if (len == 127) {
      if (received.size() - at < 10) break;
      len = 0;
      for (std::size_t i = 2; i < 10; ++i) len = (len << 8) | byte(at + i);
      h = 10;
    }
    const bool masked = (byte(at + 1) & 0x80) != 0;
    const std::size_t key = masked ? 4 : 0;
    // The header and key are checked first so that the subtraction cannot wrap, and `len` is
    // compared with what is left because adding to a 64-bit length from the wire could overflow.
    if (received.size() - at < h + key || len > received.size() - at - h - key) break;
    std::string payload = received.substr(at + h + key, static_cast<std::size_t>(len));
    for (std::size_t i = 0; masked && i < payload.size(); ++i)
      payload[i] = static_cast<char>(payload[i] ^ received[at + h + i % 4]);
    out.push_back({byte(at) & 0x0f, std::move(payload)});
    at += h + key + static_cast<std::size_t>(len);
  }
  return out;
}

std::optional<std::uint16_t> PeerConnection::close_code() const {
  for (const auto& f : frames()) {
    // A close frame may carry no code, so a short payload is passed over. With bytes 03 E8 the
    // result is 1000.
    if (f.opcode != 0x8 || f.payload.size() < 2) continue;
    return static_cast<std::uint16_t>((static_cast<unsigned char>(f.payload[0]) << 8) |
                                      static_cast<unsigned char>(f.payload[1]));
  }
  return std::nullopt;
}

struct ScriptedWsPeer::Impl {
  int listener = -1;
  std::uint16_t port = 0;
  SSL_CTX* tls = nullptr;
  std::thread thread;
  std::atomic<bool> stop{false};

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::deque<PeerScript> scripts;
  std::vector<std::optional<PeerConnection>> connections;  // empty while one is being served

  void serve() {
    while (!stop) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, kPollMs) <= 0) continue;
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      PeerScript script;
      std::size_t index = 0;
      {
        std::lock_guard lock(mu);
        if (!scripts.empty()) {
          script = std::move(scripts.front());
          scripts.pop_front();
        }
        // The slot is reserved before serving, so connection_count() includes the connection in
        // progress while connection() still waits for it.
        index = connections.size();
        connections.emplace_back();
      }
      // Runs without the lock, so a test can push scripts and query the peer while a connection is
      // open.
      PeerConnection seen = serve_one(fd, script);
      {
        std::lock_guard lock(mu);
        connections[index] = std::move(seen);
      }
      cv.notify_all();
    }
  }

  PeerConnection serve_one(int fd, const PeerScript& script) {
    PeerConnection seen;
    Transport conn(fd, tls);
    if (conn.failed()) return seen;
    std::string& request = seen.request;
    while (request.find("\r\n\r\n") == std::string::npos && !stop) {
      auto n = conn.receive(request);
      if (n && *n <= 0) return seen;
    }
    // Whatever followed the blank line already belongs to the frames: a 200-byte head read
    // together with 6 more bytes leaves 200 in `request` and 6 in `received`.
    seen.received = request.substr(request.find("\r\n\r\n") + 4);
    request.resize(request.size() - seen.received.size());
    const std::string answer = upgrade_answer(header_value(request, "Sec-WebSocket-Key"), script.answer_headers);
    bool open = true;
    for (std::size_t i = 0; open && i < script.writes.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(script.gap);
      // The first scripted write goes out joined to the upgrade answer, so a client can find
      // frames in the same read as the handshake.
      open = conn.send_all(i == 0 ? answer + script.writes[0] : script.writes[i]);
    }
    if (script.writes.empty()) open = conn.send_all(answer);
    if (script.end_after) conn.end_sending();
    // As a server does: the connection ends once the client's close frame
    // has come, or when the client goes away.
    while (open && !stop) {
      // Checked before receiving, because the close frame may have come along with earlier bytes.
      if (client_closed(seen.received)) {
        conn.finish();
        break;
      }
      auto n = conn.receive(seen.received);
      if (n && *n <= 0) break;
    }
    return seen;
  }
};

ScriptedWsPeer::ScriptedWsPeer(bool tls) : impl_(std::make_unique<Impl>()) {
  // Process-wide, and needed for TLS: OpenSSL writes to the socket without MSG_NOSIGNAL, so a
  // vanished client would otherwise kill the test process.
  std::signal(SIGPIPE, SIG_IGN);
  // The environment variable has to be set before the client loads its default CA file, so create
  // the peer first. It stays set after the peer is gone.
  if (tls) {
    impl_->tls = SSL_CTX_new(TLS_server_method());
    process_pki().serve_with(impl_->tls);
    ::setenv("SSL_CERT_FILE", process_pki().ca_file().c_str(), 1);
  }
  impl_->listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in `addr` is zero, so bind() picks a free one and getsockname() writes it back.
  if (::bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listener, 16) != 0 ||
      ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("scripted peer: cannot listen on loopback");
  impl_->port = ntohs(addr.sin_port);
  // Started last, since serve() reads the listener and the TLS context without a lock.
  impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

ScriptedWsPeer::~ScriptedWsPeer() {
  // The thread uses the listener and the TLS context, so it is stopped and joined before either is
  // released.
  impl_->stop = true;
  impl_->thread.join();
  ::close(impl_->listener);
  if (impl_->tls != nullptr) SSL_CTX_free(impl_->tls);
}

std::string ScriptedWsPeer::url(std::string_view path) const {
  return std::string(impl_->tls != nullptr ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(impl_->port) + "/" +
         std::string(path);
}

void ScriptedWsPeer::push(PeerScript script) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.push_back(std::move(script));
}

std::optional<PeerConnection> ScriptedWsPeer::connection(std::size_t i, std::chrono::milliseconds wait) const {
  std::unique_lock lock(impl_->mu);
  // `i` counts from 0 in order of acceptance. A time-out looks the same whether the connection
  // never came or is still open, so let the client close before asking.
  const bool ended = impl_->cv.wait_for(lock, wait, [&] {
    return impl_->connections.size() > i && impl_->connections[i].has_value();
  });
  if (!ended) return std::nullopt;
  return impl_->connections[i];
}

std::size_t ScriptedWsPeer::connection_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections.size();
}

}  // namespace testing_support
