/*
 * Runs a loopback HTTP/1.1 server in which one background thread drives an accept loop and a
 * coroutine per connection. Each session reads a request, records it, wakes any waiter, and only
 * then takes a reply from the script or the default. Replies are written as raw text rather than
 * through Beast's serializer, so a head can announce a body that never comes in full. The test's
 * threads and the server thread share the script, the default, the records and the connection
 * count under one mutex. Push a reply before sending the request meant for it, because an empty
 * script falls through to the default at once.
 */
#include "testing/fake_http_server.hpp"

#include "testing/test_pki.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace testing_support {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
// Completions hand back their error code in a tuple instead of throwing, so a client that goes
// away ends a coroutine by a plain co_return.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter: std::tolower is undefined for a negative char other than EOF.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string reason(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 418: return "I'm a teapot";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

Reply Reply::respond(unsigned status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}
Reply Reply::hang() {
  Reply r;
  r.kind = Kind::Hang;
  return r;
}
Reply Reply::close_after_request() {
  Reply r;
  r.kind = Kind::CloseAfterRequest;
  return r;
}
// With truncated("abc", 10) the head announces 10 bytes, 3 follow, and the connection closes, so
// the client meets the end of the stream 7 bytes early.
Reply Reply::truncated(std::string partial_body, std::size_t declared_length) {
  Reply r;
  r.kind = Kind::Truncated;
  r.body = std::move(partial_body);
  r.declared_length = declared_length;
  return r;
}

// `ioc` is declared first so that it is destroyed last, after the acceptor that refers to it.
// Sessions still suspended at that point are destroyed with it, which closes their sockets.
struct FakeHttpServer::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::unique_ptr<TestPki> pki;
  std::unique_ptr<asio::ssl::context> ssl;
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::deque<Reply> script;
  Reply fallback = Reply::respond(200, "{}");
  std::vector<RecordedRequest> records;
  std::uint64_t connections = 0;

  explicit Impl(Options options) {
    // Must come before the thread starts: the accept loop reads `ssl` without a lock to choose
    // between plain and TLS sessions.
    if (options.tls) setup_tls();
    // Port 0 lets the kernel pick a free port; port() reads the choice back from the acceptor.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    // Listening begins inside the constructor, so a client that connects right after it is queued
    // even if the accept loop has not run yet.
    acceptor.listen();
    // Spawned before run() is called, since run() returns at once when the context has no work.
    asio::co_spawn(ioc, accept_loop(), asio::detached);
    thread = std::thread([this] { ioc.run(); });
  }

  ~Impl() {
    // stop() abandons pending operations instead of waiting for them, so a hanging reply does not
    // hold up the join.
    ioc.stop();
    if (thread.joinable()) thread.join();
  }

  void setup_tls() {
    pki = std::make_unique<TestPki>();
    ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    pki->serve_with(ssl->native_handle());
  }

  // A scripted reply is moved out and used once; the default is copied and stays for later
  // requests.
  Reply next_reply() {
    std::lock_guard lock(mu);
    if (script.empty()) return fallback;
    Reply r = std::move(script.front());
    script.pop_front();
    return r;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      // Without this, Nagle's algorithm could hold back a body written separately from its head
      // and blur the scripted delays.
      sock.set_option(tcp::no_delay(true));
      std::uint64_t id;
      {
        std::lock_guard lock(mu);
        // Numbering starts at 1 and happens at accept, so a connection whose TLS handshake fails
        // is counted too.
        id = ++connections;
      }
      if (ssl) asio::co_spawn(ioc, tls_session(std::move(sock), id), asio::detached);
      else asio::co_spawn(ioc, plain_session(std::move(sock), id), asio::detached);
    }
  }

  // The coroutine frame owns the socket; session() only borrows it and is awaited here, so the
  // reference stays valid throughout.
  asio::awaitable<void> plain_session(tcp::socket sock, std::uint64_t id) { co_await session(sock, id); }

  asio::awaitable<void> tls_session(tcp::socket sock, std::uint64_t id) {
    asio::ssl::stream<tcp::socket> stream(std::move(sock), *ssl);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (ec) co_return;
    co_await session(stream, id);
  }

  static asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    if (d.count() <= 0) co_return;
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(kTuple);
  }

  template <class Stream>
  asio::awaitable<void> session(Stream& stream, std::uint64_t id) {
    // Lives across requests: bytes read beyond the end of one request are the start of the next
    // and would be lost with a buffer per request.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(stream, buffer, req, kTuple);
      if (ec) co_return;
      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      for (const auto& f : req) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      rec.body = req.body();
      rec.connection = id;
      {
        // Recording precedes the choice of reply, so wait_for_requests() also sees requests that
        // are never answered. The lock's scope has to end before next_reply(), which takes the
        // same non-recursive mutex.
        std::lock_guard lock(mu);
        records.push_back(std::move(rec));
      }
      cv.notify_all();

      Reply r = next_reply();
      if (r.kind == Reply::Kind::Hang) {
        // The long wait keeps this frame, and with it the open connection, alive until the client
        // has long given up or the server is destroyed.
        asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
        co_await forever.async_wait(kTuple);
        co_return;
      }
      if (r.kind == Reply::Kind::CloseAfterRequest) co_return;  // closes on destruction

      co_await sleep(r.head_delay);
      const std::size_t length = r.kind == Reply::Kind::Truncated ? r.declared_length : r.body.size();
      std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
      bool has_length = false;
      for (const auto& [name, value] : r.headers) {
        // A scripted Content-Length replaces the computed one: body "abc" with a header value of 5
        // announces 5 bytes and sends 3.
        has_length = has_length || iequals(name, "content-length");
        head += name + ": " + value + "\r\n";
      }
      if (!has_length) head += "Content-Length: " + std::to_string(length) + "\r\n";
      if (r.close_after) head += "Connection: close\r\n";
      head += "\r\n";
      // A delayed or truncated body needs a write of its own after the head; otherwise both go out
      // in one write.
      if (r.body_delay.count() > 0 || r.kind == Reply::Kind::Truncated) {
        auto [e1, w1] = co_await asio::async_write(stream, asio::buffer(head), kTuple);
        if (e1) co_return;
        co_await sleep(r.body_delay);
        auto [e2, w2] = co_await asio::async_write(stream, asio::buffer(r.body), kTuple);
        // Returning destroys the stream and closes the connection with the announced bytes still
        // owed.
        if (e2 || r.kind == Reply::Kind::Truncated) co_return;
      } else {
        head += r.body;
        auto [e1, w1] = co_await asio::async_write(stream, asio::buffer(head), kTuple);
        if (e1) co_return;
      }
      if (r.close_after || !req.keep_alive()) co_return;
    }
  }
};

FakeHttpServer::FakeHttpServer() : FakeHttpServer(Options{}) {}
FakeHttpServer::FakeHttpServer(Options options) : impl_(std::make_unique<Impl>(options)) {}
FakeHttpServer::~FakeHttpServer() = default;

std::uint16_t FakeHttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeHttpServer::base_url() const {
  return (impl_->ssl ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port());
}

const std::string& FakeHttpServer::ca_file() const {
  // Static, so that the returned reference stays valid when there is no CA.
  static const std::string none;
  return impl_->pki ? impl_->pki->ca_file() : none;
}

void FakeHttpServer::push(Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->script.push_back(std::move(reply));
}

void FakeHttpServer::set_default(Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(reply);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->records;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->records.size();
}

std::uint64_t FakeHttpServer::connection_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

bool FakeHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Counts the records since the server started, not new arrivals, so it returns at once if enough
  // have already come.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->records.size() >= n; });
}

std::uint16_t FakeHttpServer::refused_port() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Read before close(), because a closed acceptor has no local endpoint to ask.
  const auto port = a.local_endpoint().port();
  a.close();  // nothing listens there any more
  return port;
}

}  // namespace testing_support
