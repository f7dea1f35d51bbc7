#include "lx_core/client/ws/websocket.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/detail/utf8_checker.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "lx_core/client/close_on_exec.hpp"
#include "lx_core/client/loopback_guard.hpp"
#include "lx_core/client/ws/frame_header.hpp"
#include "lx_core/fmt/escape.hpp"
#include "lx_core/runtime/runtime.hpp"

namespace lx_core::client::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::string ConnectError::to_string() const {
  switch (kind) {
    case Kind::InvalidAddress:
      return "invalid address: " + detail;
    case Kind::Failed:
      return "connect failed: " + detail;
    case Kind::Rejected: {
      auto phrase = beast::http::obsolete_reason(static_cast<beast::http::status>(status));
      std::string out = "handshake rejected with HTTP " + std::to_string(status);
      if (phrase != "<unknown-status>") {
        out += ' ';
        out += std::string_view(phrase.data(), phrase.size());
      }
      return out;
    }
    case Kind::Elapsed:
      return "deadline has elapsed";
  }
  return {};
}

std::string Outgoing::debug() const {
  auto bytes = [this] {
    std::string out = "[";
    for (std::size_t i = 0; i < payload.size(); ++i) {
      if (i != 0) out += ", ";
      out += std::to_string(static_cast<unsigned char>(payload[i]));
    }
    return out + "]";
  };
  switch (kind) {
    case Kind::Text:
      return "Text(" + lx_core::fmt::debug_str(payload) + ")";
    case Kind::Binary:
      return "Binary(" + bytes() + ")";
    case Kind::Ping:
      return "Ping(" + bytes() + ")";
    case Kind::Pong:
      return "Pong(" + bytes() + ")";
    case Kind::Close:
      return "Close(" + lx_core::fmt::debug_str(payload) + ")";
  }
  return {};
}

Result<Address, std::string> parse_address(std::string_view url) {
  if (auto why = plain_transport_refusal(url)) return Err<std::string>{std::move(*why)};
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Err<std::string>{"not an absolute address"};
  const auto scheme = parsed->scheme();
  Address out;
  out.tls = scheme == "wss";
  // Plain ws:// reaches only this machine (checked above).
  if (!out.tls && scheme != "ws") return Err<std::string>{"unsupported scheme " + std::string(scheme)};
  if (parsed->host_type() == boost::urls::host_type::name) {
    out.host = std::string(parsed->host_name());
  } else {
    out.host = std::string(parsed->host_address());
  }
  if (out.host.empty()) return Err<std::string>{"no host"};
  out.port = parsed->has_port() ? std::string(parsed->port()) : std::string(out.tls ? "443" : "80");
  out.target = std::string(parsed->encoded_resource());
  if (out.target.empty() || out.target.front() != '/') out.target.insert(out.target.begin(), '/');
  return out;
}

// ---------------------------------------------------------------- connection

class WebSocket::Impl {
 public:
  virtual ~Impl() = default;
  virtual asio::awaitable<Frame> read() = 0;
  virtual asio::awaitable<std::optional<std::string>> write(std::shared_ptr<const Outgoing> message) = 0;
  virtual void shutdown() = 0;

  asio::any_io_executor strand;
  std::function<void(Control, std::string_view)> observer;
};

namespace {

// The most a socket read takes at once. The WebSocket layer reads by itself
// at most 1,536 bytes per socket read, one small frame each; a burst of
// small frames is read here in pieces of many frames.
constexpr std::size_t kReadChunk = std::size_t{64} << 10;

// Below the WebSocket layer: the socket (or TLS) stream read in large
// pieces, the WebSocket layer's own small reads served from memory. Once the
// connection is open (`frames()`) it never hands out bytes past the end of
// the frame being read, so once a message has been read the next frame
// starts at the front of `pending()`, where `WsImpl::read` can take a plain
// data frame without the WebSocket layer. Before, it hands out nothing past
// the end of the upgrade answer's header, so the first frame starts there.
template <class Next>
class ChunkedReads {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit ChunkedReads(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // The bytes read from the socket and not yet handed out.
  const unsigned char* pending() const { return static_cast<const unsigned char*>(buffer_.data().data()); }
  std::size_t pending_size() const { return buffer_.size(); }
  // The upgrade is done: from here on the bytes are frames.
  void frames() {
    mode_ = Mode::Frames;
    frame_left_ = 0;
  }
  // At a frame's start: the next byte handed out is a header's first.
  bool at_frame_start() const { return mode_ == Mode::Frames && frame_left_ == 0; }
  // Takes `n` bytes, one whole frame, from the front of `pending()`.
  void skip_frame(std::size_t n) { buffer_.consume(n); }

  // The cancellation state of the reader whose read is in progress (none:
  // an empty state). A cancellation reaches an operation only through the
  // handler it has installed at that moment: one that comes while the
  // WebSocket layer is between two reads of this stream (serving bytes
  // posted, answering a ping, a socket read done but not yet resumed) finds
  // no read to end, and the next read would wait for the peer. Every read of
  // this stream looks at the reader's state, which keeps the cancellation,
  // and ends with operation_aborted once the reader has given up.
  void watch(asio::cancellation_state reader) { reader_ = reader; }

  // At a frame's start: one read of the socket into the buffer, for a frame
  // that has not come whole, without the WebSocket layer (and without the
  // hand-over to the pool that serving its small reads from memory takes).
  // A failure is kept for the WebSocket layer's next read, which meets it as
  // it would have met it itself. Whether bytes came.
  asio::awaitable<bool> fill() {
    boost::system::error_code ec;
    const std::size_t n = co_await next_.async_read_some(buffer_.prepare(kReadChunk),
                                                         asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      failure_ = ec;
      co_return false;
    }
    buffer_.commit(n);
    co_return n != 0;
  }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return asio::async_compose<Handler, void(boost::system::error_code, std::size_t)>(
        ReadOp<Buffers>{this, buffers}, handler, next_);
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    while (!servable()) {
      const std::size_t n = next_.read_some(buffer_.prepare(kReadChunk), ec);
      if (ec) return 0;
      buffer_.commit(n);
    }
    return serve(buffers);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return next_.async_write_some(buffers, std::forward<Handler>(handler));
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    return next_.write_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    return next_.write_some(buffers);
  }

 private:
  // True when serve() can hand out at least one byte.
  bool servable() {
    if (buffer_.size() == 0) return false;
    if (mode_ != Mode::Frames || frame_left_ != 0) return true;
    auto h = frames::read_header(pending(), buffer_.size());
    if (!h) return false;
    // A length past what memory can hold is the WebSocket layer's to refuse.
    frame_left_ = frames::frame_size(*h);
    return true;
  }

  // How many of the waiting bytes may be handed out now.
  std::size_t limit() const {
    if (mode_ == Mode::Frames) return frame_left_;
    if (mode_ == Mode::Body) return buffer_.size();
    // Up to the blank line that ends the upgrade answer's header.
    const unsigned char* p = pending();
    std::uint8_t matched = matched_;
    for (std::size_t i = 0; i < buffer_.size(); ++i) {
      matched = next_match(matched, p[i]);
      if (matched == 4) return i + 1;
    }
    return buffer_.size();
  }

  // "\r\n\r\n" matched so far (0 to 4) after one more byte.
  static std::uint8_t next_match(std::uint8_t matched, unsigned char c) {
    if (c == '\r') return matched == 2 ? 3 : 1;
    if (c == '\n') return matched == 1 ? 2 : matched == 3 ? 4 : 0;
    return 0;
  }

  // Copies what the caller has room for, up to the limit.
  template <class Buffers>
  std::size_t serve(const Buffers& buffers) {
    const std::size_t n = asio::buffer_copy(buffers, asio::buffer(buffer_.data(), limit()));
    if (mode_ == Mode::Header) {
      const unsigned char* p = pending();
      for (std::size_t i = 0; i < n; ++i) matched_ = next_match(matched_, p[i]);
      if (matched_ == 4) mode_ = Mode::Body;
    }
    buffer_.consume(n);
    if (mode_ == Mode::Frames) frame_left_ -= n;
    return n;
  }

  bool given_up() const { return reader_.cancelled() != asio::cancellation_type::none; }

  template <class Buffers>
  struct ReadOp {
    ChunkedReads* self;
    Buffers buffers;
    enum class Step : std::uint8_t { Start, Posted, Failed, Aborted, Read } step = Step::Start;

    template <class Self>
    void operator()(Self& op, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (step == Step::Failed) {
        op.complete(std::exchange(self->failure_, {}), 0);
        return;
      }
      if (step == Step::Read) {
        if (ec) {
          op.complete(ec, 0);
          return;
        }
        self->buffer_.commit(n);
      }
      const bool cancelled = self->given_up() || op.cancelled() != asio::cancellation_type::none;
      if (step == Step::Aborted || (cancelled && step != Step::Start)) {
        op.complete(asio::error::operation_aborted, 0);
        return;
      }
      if (cancelled) {
        // Never from within the call that asked.
        step = Step::Aborted;
        asio::post(self->next_.get_executor(), std::move(op));
        return;
      }
      if (step == Step::Posted || step == Step::Read) {
        if (self->servable()) {
          op.complete(boost::system::error_code{}, self->serve(buffers));
          return;
        }
      } else if (self->servable()) {
        // Served from memory, but never from within the call that asked.
        step = Step::Posted;
        asio::post(self->next_.get_executor(), std::move(op));
        return;
      } else if (self->failure_) {
        // What a read of fill() met, after the bytes read before it.
        step = Step::Failed;
        asio::post(self->next_.get_executor(), std::move(op));
        return;
      }
      step = Step::Read;
      self->next_.async_read_some(self->buffer_.prepare(kReadChunk), std::move(op));
    }
  };

  // The upgrade answer's header, what follows it (a refusal's body), frames.
  enum class Mode : std::uint8_t { Header, Body, Frames };

  Next next_;
  beast::flat_buffer buffer_;
  Mode mode_ = Mode::Header;
  std::uint8_t matched_ = 0;    // Header: the end of the header matched so far
  std::size_t frame_left_ = 0;  // Frames: bytes of the current frame not yet handed out
  boost::system::error_code failure_;  // a failed read of fill(), not yet reported
  asio::cancellation_state reader_;    // see watch()
};

// The WebSocket layer closes a connection through its next layer's
// teardown, and reports a failure of the teardown in place of why the
// connection ended. The connection is over whatever the teardown meets (a
// TLS peer that closes the socket without close_notify, data still on its
// way): its failure is dropped, so that a read reports the peer's close
// frame, or the fault that failed the connection, however the peer leaves.
template <class Next>
void teardown(beast::role_type role, ChunkedReads<Next>& stream, boost::system::error_code& ec) {
  using websocket::teardown;
  teardown(role, stream.next_layer(), ec);
  ec = {};
}

template <class Next>
struct QuietTeardown {
  beast::role_type role;
  Next* next;
  bool started = false;

  template <class Self>
  void operator()(Self& self, boost::system::error_code = {}) {
    if (started) {
      self.complete(boost::system::error_code{});
      return;
    }
    started = true;
    using websocket::async_teardown;
    async_teardown(role, *next, std::move(self));
  }
};

template <class Next, class Handler>
void async_teardown(beast::role_type role, ChunkedReads<Next>& stream, Handler&& handler) {
  asio::async_compose<Handler, void(boost::system::error_code)>(QuietTeardown<Next>{role, &stream.next_layer()},
                                                                 handler, stream);
}

// Without the compression extension: it is never asked for.
using PlainWs = websocket::stream<ChunkedReads<beast::tcp_stream>, false>;
using TlsWs = websocket::stream<ChunkedReads<beast::ssl_stream<beast::tcp_stream>>, false>;

asio::ssl::context& tls_context() {
  // Never destroyed: connections on engine threads may outlive static
  // objects at exit.
  static auto* const ctx = [] {
    auto* c = new asio::ssl::context(asio::ssl::context::tls_client);
    c->set_default_verify_paths();
    if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') {
      boost::system::error_code ignored;
      c->load_verify_file(f, ignored);
    }
    c->set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return *ctx;
}

template <class Ws>
class WsImpl final : public WebSocket::Impl, public std::enable_shared_from_this<WsImpl<Ws>> {
 public:
  WsImpl(std::unique_ptr<Ws> ws, std::size_t max_message, bool in_memory_frames)
      : ws_(std::move(ws)), max_message_(max_message), in_memory_frames_(in_memory_frames) {}

  // The observer runs inside the WebSocket layer's read: what it throws
  // must not reach the pool's threads. It fails the connection instead,
  // and the read in progress reports it.
  void install_control_callback() {
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (!observer || !observer_failure_.empty()) return;
      const std::string_view p(payload.data(), payload.size());
      try {
        if (kind == websocket::frame_type::ping) observer(Control::Ping, p);
        if (kind == websocket::frame_type::pong) observer(Control::Pong, p);
      } catch (const std::exception& e) {
        observer_failure_ = std::string("the control frame observer failed: ") + e.what();
      } catch (...) {
        observer_failure_ = "the control frame observer failed";
      }
      if (!observer_failure_.empty()) close_socket();
    });
  }

  // A plain data frame waiting whole in memory, taken without the WebSocket
  // layer (and without a hand-over to the pool). Anything else (control
  // frames, fragments, masked, reserved bits, a length not in its shortest
  // form, text that is not UTF-8, a message over the limit) is left to the
  // WebSocket layer, which answers it as the protocol says: the same bytes
  // give the same outcome however they arrive.
  std::optional<Frame> take_waiting() {
    auto& layer = ws_->next_layer();
    if (!in_memory_frames_ || !layer.at_frame_start()) return std::nullopt;
    const unsigned char* p = layer.pending();
    const std::size_t n = layer.pending_size();
    auto h = frames::read_header(p, n);
    if (!h || !frames::plain_data(*h) || h->payload > max_message_ || !frames::whole(*h, n)) return std::nullopt;
    const char* payload = reinterpret_cast<const char*>(p + h->size);
    const auto size = static_cast<std::size_t>(h->payload);
    const bool text = h->opcode == 1;
    if (text && !websocket::detail::check_utf8(payload, size)) return std::nullopt;
    Frame f;
    f.kind = text ? Frame::Kind::Text : Frame::Kind::Binary;
    f.data.assign(payload, size);
    layer.skip_frame(frames::frame_size(*h));
    return f;
  }

  // Never throws: whatever fails in a read (the peer's bytes, memory, an
  // observer) ends the connection with an Error frame.
  asio::awaitable<Frame> read() override {
    auto keep = this->shared_from_this();
    std::optional<Frame> out;
    std::string failure;
    try {
      out = co_await read_frame();
    } catch (const std::exception& e) {
      failure = std::string("the read failed: ") + e.what();
    } catch (...) {
      failure = "the read failed";
    }
    if (!observer_failure_.empty()) failure = observer_failure_;
    if (failure.empty()) co_return std::move(*out);
    close_socket();
    Frame f;
    f.kind = Frame::Kind::Error;
    f.data = std::move(failure);
    co_return f;
  }

  // Whether a frame that could be taken whole has not come whole yet: the
  // socket is then read here, not by the WebSocket layer.
  bool worth_filling() {
    auto& layer = ws_->next_layer();
    if (!in_memory_frames_ || !layer.at_frame_start()) return false;
    auto h = frames::read_header(layer.pending(), layer.pending_size());
    return !h || (frames::plain_data(*h) && h->payload <= max_message_ && !frames::whole(*h, layer.pending_size()));
  }

  asio::awaitable<Frame> read_frame() {
    if (auto waiting = take_waiting()) co_return std::move(*waiting);
    if (worth_filling() && co_await ws_->next_layer().fill()) {
      if (auto waiting = take_waiting()) co_return std::move(*waiting);
    }
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    auto& layer = ws_->next_layer();
    layer.watch(co_await asio::this_coro::cancellation_state);
    struct Unwatch {
      decltype(layer) watching;
      ~Unwatch() { watching.watch({}); }
    } unwatch{layer};
    co_await ws_->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    Frame f;
    if (ec == websocket::error::closed) {
      f.kind = Frame::Kind::Close;
      const auto& reason = ws_->reason();
      if (reason.code != websocket::close_code::none) f.close_code = static_cast<std::uint16_t>(reason.code);
      f.data = std::string(reason.reason.data(), reason.reason.size());
      co_return f;
    }
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) {
      f.kind = Frame::Kind::End;
      co_return f;
    }
    if (ec) {
      f.kind = Frame::Kind::Error;
      f.too_large = ec == websocket::error::message_too_big;
      f.data = ec.message();
      co_return f;
    }
    f.data = beast::buffers_to_string(buffer.data());
    // The WebSocket layer checks a text's UTF-8 frame by frame, and misses
    // a message that stops inside a character when its last frame is
    // empty: failed here as that layer fails bad UTF-8.
    if (ws_->got_text() && frames::ends_mid_character(f.data)) co_return co_await fail(websocket::error::bad_frame_payload,
                                                                                   websocket::close_code::bad_payload);
    f.kind = ws_->got_text() ? Frame::Kind::Text : Frame::Kind::Binary;
    co_return f;
  }

  // (No co_await inside a switch: GCC 12 miscompiles case-local objects there.)
  asio::awaitable<std::optional<std::string>> write(std::shared_ptr<const Outgoing> msg) override {
    auto keep = this->shared_from_this();
    const Outgoing& m = *msg;
    boost::system::error_code ec;
    using K = Outgoing::Kind;
    if (m.kind == K::Text || m.kind == K::Binary) {
      ws_->text(m.kind == K::Text);
      co_await ws_->async_write(asio::buffer(m.payload), asio::redirect_error(asio::use_awaitable, ec));
    } else if (m.kind == K::Ping || m.kind == K::Pong) {
      if (m.payload.size() > websocket::ping_data::static_capacity) co_return std::string("control payload too long");
      const websocket::ping_data data(m.payload.data(), m.payload.size());
      if (m.kind == K::Ping) {
        co_await ws_->async_ping(data, asio::redirect_error(asio::use_awaitable, ec));
      } else {
        co_await ws_->async_pong(data, asio::redirect_error(asio::use_awaitable, ec));
      }
    } else if (closing_) {
      co_return std::string("the connection is already closing");
    } else {
      closing_ = true;
      websocket::close_reason reason(websocket::close_code::normal);
      reason.reason = m.payload;
      co_await ws_->async_close(reason, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) co_return ec.message();
    co_return std::nullopt;
  }

  void shutdown() override {
    asio::post(strand, [self = this->shared_from_this()] { self->close_socket(); });
  }

  Ws& ws() { return *ws_; }

 private:
  // On the strand: pending reads and writes fail.
  void close_socket() {
    boost::system::error_code ignored;
    auto& sock = beast::get_lowest_layer(*ws_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

  // Fails the connection as the WebSocket layer does on a fault it finds
  // itself: a close frame with `code`, the peer's answer awaited, the
  // socket closed; the read reports `why`.
  asio::awaitable<Frame> fail(websocket::error why, websocket::close_code code) {
    if (!closing_) {
      closing_ = true;
      boost::system::error_code ignored;
      co_await ws_->async_close(websocket::close_reason(code), asio::redirect_error(asio::use_awaitable, ignored));
    }
    close_socket();
    Frame f;
    f.kind = Frame::Kind::Error;
    f.data = boost::system::error_code(why).message();
    co_return f;
  }

  std::unique_ptr<Ws> ws_;
  std::uint64_t max_message_;
  bool in_memory_frames_;
  bool closing_ = false;          // a close frame was sent or is being sent
  std::string observer_failure_;  // why the control observer failed, if it did
};

using ConnectResult = Result<std::unique_ptr<WebSocket>, ConnectError>;

ConnectError failed(std::string text) { return ConnectError{ConnectError::Kind::Failed, std::move(text), 0, {}}; }
ConnectError elapsed() { return ConnectError{ConnectError::Kind::Elapsed, {}, 0, {}}; }

// One open attempt on its strand: the resolver, the socket being opened and
// the deadline of the whole attempt (name resolution, TCP, TLS and the
// upgrade). Whatever step is pending when the deadline passes or the caller
// gives up fails at once.
class Attempt : public std::enable_shared_from_this<Attempt> {
 public:
  enum class Stop : std::uint8_t { None, Elapsed, Cancelled };

  explicit Attempt(asio::any_io_executor strand) : strand_(strand), deadline_(strand), resolver(strand_) {}

  asio::any_io_executor strand() const { return strand_; }

  // On the strand: arms the deadline.
  void start(std::chrono::steady_clock::time_point deadline) {
    deadline_.expires_at(deadline);
    deadline_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->halt(Stop::Elapsed);
    });
  }

  // Callable from any thread: the caller no longer waits for the attempt.
  void cancel() {
    asio::post(strand_, [self = shared_from_this()] { self->halt(Stop::Cancelled); });
  }

  // On the strand, after each step: why the attempt must end, if it must.
  Stop stopped() const { return stop_; }

  // On the strand: the socket the next steps use, closed when the attempt
  // is halted; nothing once the attempt ends.
  void watch(tcp::socket* socket) { socket_ = socket; }

  // On the strand: the attempt is over (the socket belongs to its caller).
  void finish() {
    finished_ = true;
    socket_ = nullptr;
    deadline_.cancel();
  }

 private:
  void halt(Stop why) {
    if (finished_ || stop_ != Stop::None) return;
    stop_ = why;
    resolver.cancel();
    if (socket_ != nullptr) {
      boost::system::error_code ignored;
      socket_->close(ignored);
    }
  }

  asio::any_io_executor strand_;
  asio::steady_timer deadline_;
  tcp::socket* socket_ = nullptr;
  Stop stop_ = Stop::None;
  bool finished_ = false;

 public:
  tcp::resolver resolver;
};

// The failure of a step, or nothing when it succeeded and the attempt goes on.
std::optional<ConnectError> step_failure(const Attempt& attempt, const boost::system::error_code& ec) {
  if (attempt.stopped() == Attempt::Stop::Elapsed) return elapsed();
  if (attempt.stopped() == Attempt::Stop::Cancelled) return failed("the connection attempt was cancelled");
  if (ec) return failed(ec.message());
  return std::nullopt;
}

// The client asks for no extension and no subprotocol: an upgrade answer
// that names one agrees to something never offered, and the connection
// fails (RFC 6455 4.1).
std::optional<std::string> unrequested_agreement(const websocket::response_type& response) {
  const std::pair<beast::http::field, const char*> offers[] = {
      {beast::http::field::sec_websocket_extensions, "extension"},
      {beast::http::field::sec_websocket_protocol, "subprotocol"},
  };
  for (const auto& [field, what] : offers) {
    const auto [first, last] = response.equal_range(field);
    for (auto header = first; header != last; ++header) {
      const std::string_view value(header->value().data(), header->value().size());
      if (value.find_first_not_of(" \t") == std::string_view::npos) continue;
      return "the upgrade answer agrees to the " + std::string(what) + " \"" + std::string(value) +
             "\", which was not asked for";
    }
  }
  return std::nullopt;
}

// Tries the addresses in turn, as asio::async_connect does, each on a socket
// made close-on-exec as it is made (asio's own are not): `ec` is the last
// address's failure, or not_found when there was none.
asio::awaitable<void> connect_close_on_exec(const Attempt& attempt, tcp::socket& socket,
                                            const tcp::resolver::results_type& endpoints,
                                            boost::system::error_code& ec) {
  ec = asio::error::not_found;
  for (const auto& entry : endpoints) {
    if (attempt.stopped() != Attempt::Stop::None) co_return;
    boost::system::error_code ignored;
    socket.close(ignored);
    const tcp::endpoint endpoint = entry.endpoint();
    const int fd = open_socket_close_on_exec(endpoint.protocol().family(), endpoint.protocol().type(),
                                             endpoint.protocol().protocol());
    if (fd < 0) {
      ec.assign(errno, boost::system::system_category());
      continue;
    }
    socket.assign(endpoint.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return;
  }
}

template <class Ws>
asio::awaitable<ConnectResult> open(std::shared_ptr<Attempt> attempt, std::unique_ptr<Ws> ws, Address addr,
                                    ConnectOptions options) {
  auto& lowest = beast::get_lowest_layer(*ws);
  attempt->watch(&lowest.socket());
  // The socket goes with `ws` when the attempt fails: unwatched before.
  struct Unwatch {
    Attempt* attempt;
    ~Unwatch() { attempt->watch(nullptr); }
  } unwatch{attempt.get()};
  boost::system::error_code ec;
  if (auto e = step_failure(*attempt, ec)) co_return Err<ConnectError>{std::move(*e)};
  auto endpoints = co_await attempt->resolver.async_resolve(addr.host, addr.port,
                                                             asio::redirect_error(asio::use_awaitable, ec));
  if (auto e = step_failure(*attempt, ec)) co_return Err<ConnectError>{std::move(*e)};
  co_await connect_close_on_exec(*attempt, lowest.socket(), endpoints, ec);
  if (auto e = step_failure(*attempt, ec)) co_return Err<ConnectError>{std::move(*e)};
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    auto& ssl = ws->next_layer().next_layer();
    if (!SSL_set_tlsext_host_name(ssl.native_handle(), addr.host.c_str()))
      co_return Err<ConnectError>{failed("cannot set the TLS server name")};
    ssl.set_verify_callback(asio::ssl::host_name_verification(addr.host));
    co_await ssl.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (auto e = step_failure(*attempt, ec)) co_return Err<ConnectError>{std::move(*e)};
  }
  // The attempt's deadline bounds the upgrade; the stream keeps no time limit
  // of its own.
  websocket::stream_base::timeout opt{};
  opt.handshake_timeout = websocket::stream_base::none();
  opt.idle_timeout = websocket::stream_base::none();
  opt.keep_alive_pings = false;
  ws->set_option(opt);
  const std::size_t max_message = options.max_message_size != 0 ? options.max_message_size : kDefaultMaxMessage;
  ws->read_message_max(max_message);
  websocket::response_type response;
  const bool default_port = addr.port == (addr.tls ? "443" : "80");
  std::string host_header = addr.host.find(':') != std::string::npos ? "[" + addr.host + "]" : addr.host;
  if (!default_port) host_header += ":" + addr.port;
  co_await ws->async_handshake(response, host_header, addr.target, asio::redirect_error(asio::use_awaitable, ec));
  if (attempt->stopped() == Attempt::Stop::None && ec && response.result_int() != 0 &&
      response.result_int() != 101) {
    co_return Err<ConnectError>{ConnectError{ConnectError::Kind::Rejected, ec.message(),
                                             static_cast<std::uint16_t>(response.result_int()), response.body()}};
  }
  if (auto e = step_failure(*attempt, ec)) co_return Err<ConnectError>{std::move(*e)};
  if (auto why = unrequested_agreement(response)) co_return Err<ConnectError>{failed(std::move(*why))};
  attempt->finish();
  ws->next_layer().frames();

  auto impl = std::make_shared<WsImpl<Ws>>(std::move(ws), max_message, options.in_memory_frames);
  impl->strand = attempt->strand();
  impl->install_control_callback();
  co_return std::make_unique<WebSocket>(std::move(impl));
}

// Optional: a coroutine spawned with a result needs a default-constructible one.
asio::awaitable<std::optional<ConnectResult>> connect_on_strand(std::shared_ptr<Attempt> attempt, Address addr,
                                                                ConnectOptions options) {
  using clock = std::chrono::steady_clock;
  attempt->start(clock::now() + std::chrono::duration_cast<clock::duration>(options.timeout));
  std::optional<ConnectResult> out;
  if (addr.tls) {
    auto ws = std::make_unique<TlsWs>(attempt->strand(), tls_context());
    out = co_await open(attempt, std::move(ws), std::move(addr), options);
  } else {
    auto ws = std::make_unique<PlainWs>(attempt->strand());
    out = co_await open(attempt, std::move(ws), std::move(addr), options);
  }
  attempt->finish();
  co_return out;
}

}  // namespace

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() {
  if (impl_) impl_->shutdown();
}

asio::awaitable<ConnectResult> WebSocket::connect(std::string url, ConnectOptions options) {
  auto addr = parse_address(url);
  if (!addr) co_return Err<ConnectError>{ConnectError{ConnectError::Kind::InvalidAddress, addr.error(), 0, {}}};
  auto attempt = std::make_shared<Attempt>(asio::make_strand(lx_core::runtime::stream_executor()));
  // The attempt runs on its own strand and is not tied to the caller's
  // cancellation through the spawn: a caller that gives up (a race it lost)
  // ends the attempt through the attempt itself, which outlives both sides.
  auto cancellation = co_await asio::this_coro::cancellation_state;
  auto slot = cancellation.slot();
  if (slot.is_connected()) slot.assign([attempt](asio::cancellation_type) { attempt->cancel(); });
  auto task = connect_on_strand(attempt, std::move(addr).value(), options);
  auto spawned = asio::co_spawn(attempt->strand(), std::move(task),
                                asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  auto opened = co_await std::move(spawned);
  co_return std::move(*opened);
}

asio::any_io_executor WebSocket::executor() const { return impl_->strand; }

void WebSocket::on_control(std::function<void(Control, std::string_view)> observer) {
  impl_->observer = std::move(observer);
}

asio::awaitable<Frame> WebSocket::read() { return impl_->read(); }

asio::awaitable<std::optional<std::string>> WebSocket::write(const Outgoing& message) {
  return impl_->write(std::make_shared<const Outgoing>(message));
}

void WebSocket::shutdown() { impl_->shutdown(); }

}  // namespace lx_core::client::ws
