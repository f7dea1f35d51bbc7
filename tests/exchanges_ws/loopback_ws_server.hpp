#pragma once
// A small scripted WebSocket server on 127.0.0.1 for the connector's tests:
// answers "ping" with "pong" and logins and subscriptions with OKX-shaped
// replies, records every frame it receives, pushes texts and drops
// connections on request, can refuse handshakes (403) or never answer them,
// and can end connections at once after writing frames in the same write as
// the handshake's answer.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "support.hpp"
#include "testing/ws_frames.hpp"

namespace exchanges_ws::testing {

class LoopbackWsServer {
 public:
  enum class Mode { Normal, Refuse403, Silent };
  struct Received {
    std::chrono::steady_clock::time_point at;
    int connection;
    std::string text;
  };

  LoopbackWsServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopbackWsServer() {
    io_.stop();
    thread_.join();
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

  std::atomic<Mode> mode{Mode::Normal};
  std::atomic<int> refuse_logins{0};
  std::atomic<bool> answer_pings{true};
  std::atomic<bool> answer_logins{true};
  std::atomic<bool> answer_subscriptions{true};
  // While above zero, each new connection takes one: its handshake is
  // answered in one write together with the frames `glued_frames` gives for
  // the connection's number (0, 1, ..), and the connection then ends (a
  // close frame first on odd numbers). Set both before the connections come.
  std::atomic<int> glued_connections{0};
  std::function<std::vector<std::string>(int)> glued_frames;

  int connections() const { return next_id_.load(); }
  // Every TCP connection accepted, upgraded or not.
  int accepted() const { return accepted_.load(); }
  std::vector<Received> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Texts received that start with `prefix`.
  std::vector<Received> received_starting(const std::string& prefix) const {
    std::vector<Received> out;
    for (auto& r : received())
      if (r.text.rfind(prefix, 0) == 0) out.push_back(r);
    return out;
  }

  // Sends a text on the newest connection; false when it is gone.
  bool push(std::string text) { return run_on_newest([text](Session& s) { s.write(text); }); }
  // Ends the newest connection with a close frame, or abruptly.
  bool drop(bool close_frame) {
    return run_on_newest([close_frame](Session& s) {
      if (close_frame) {
        s.close();
      } else {
        boost::system::error_code ec;
        boost::beast::get_lowest_layer(s.ws).socket().close(ec);
      }
    });
  }
  static bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return testing::eventually(pred, limit);
  }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    explicit Session(boost::asio::ip::tcp::socket s) : ws(std::move(s)) {}
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws;
    std::vector<std::string> outbox;
    bool writing = false;
    bool open = true;
    void write(std::string text) {
      if (!open) return;
      outbox.push_back(std::move(text));
      if (!writing) flush();
    }
    void flush() {
      if (outbox.empty() || !open) {
        writing = false;
        return;
      }
      writing = true;
      auto text = std::make_shared<std::string>(std::move(outbox.front()));
      outbox.erase(outbox.begin());
      ws.text(true);
      ws.async_write(boost::asio::buffer(*text), [self = shared_from_this(), text](boost::system::error_code ec, std::size_t) {
        if (ec) self->open = false;
        self->flush();
      });
    }
    void close() {
      open = false;
      ws.async_close(boost::beast::websocket::close_code::normal, [self = shared_from_this()](boost::system::error_code) {});
    }
  };

  bool run_on_newest(std::function<void(Session&)> f) {
    std::promise<bool> done;
    boost::asio::post(io_, [&] {
      auto s = newest_.lock();
      if (!s || !s->open) return done.set_value(false);
      f(*s);
      done.set_value(true);
    });
    return done.get_future().get();
  }

  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto sock = co_await acceptor_.async_accept(boost::asio::use_awaitable);
      ++accepted_;
      boost::asio::co_spawn(io_, serve(std::move(sock)), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serve_glued(boost::asio::ip::tcp::socket sock, int number) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buf;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    co_await http::async_read(sock, buf, req, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return;
    std::string out = testing_support::upgrade_answer(req["Sec-WebSocket-Key"]);
    for (const auto& text : glued_frames(number)) out += testing_support::unmasked_frame(0x81, text);
    if (number % 2 == 1) out += testing_support::unmasked_frame(0x88, std::string("\x03\xe8", 2));  // close, 1000
    co_await boost::asio::async_write(sock, boost::asio::buffer(out),
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // The end right behind the frames; what the client sends is read and
    // dropped until it closes, so that its data never turns the end into a
    // reset that could take the frames with it.
    sock.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    char sink[4096];
    while (!ec) co_await sock.async_read_some(boost::asio::buffer(sink), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }

  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket sock) {
    namespace http = boost::beast::http;
    if (glued_connections.load() > 0) {
      --glued_connections;
      co_await serve_glued(std::move(sock), glued_served_++);
      co_return;
    }
    const Mode m = mode.load();
    if (m == Mode::Silent) {
      boost::asio::steady_timer t(io_, std::chrono::hours(1));
      boost::system::error_code ec;
      co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      co_return;
    }
    if (m == Mode::Refuse403) {
      boost::beast::flat_buffer buf;
      http::request<http::string_body> req;
      boost::system::error_code ec;
      co_await http::async_read(sock, buf, req, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      http::response<http::string_body> res{http::status::forbidden, 11};
      res.body() = "forbidden";
      res.prepare_payload();
      co_await http::async_write(sock, res, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      co_return;
    }
    auto session = std::make_shared<Session>(std::move(sock));
    boost::system::error_code ec;
    co_await session->ws.async_accept(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return;
    const int id = next_id_++;
    newest_ = session;
    for (;;) {
      boost::beast::flat_buffer buf;
      co_await session->ws.async_read(buf, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) break;
      std::string text = boost::beast::buffers_to_string(buf.data());
      {
        std::lock_guard lock(mu_);
        received_.push_back({std::chrono::steady_clock::now(), id, text});
      }
      if (text == "ping") {
        if (answer_pings) session->write("pong");
      } else if (text.find(R"("op":"login")") != std::string::npos) {
        if (refuse_logins > 0) {
          --refuse_logins;
          session->write(R"({"event":"error","code":"60009","msg":"Login failed.","connId":"c"})");
        } else if (answer_logins) {
          session->write(R"({"event":"login","code":"0","msg":"","connId":"c"})");
        }
      } else if (text.find(R"("op":"subscribe")") != std::string::npos) {
        if (answer_subscriptions) {
          session->write(R"({"event":"subscribe","arg":{"channel":"orders","instType":"SWAP"},"connId":"c"})");
        }
      }
    }
    session->open = false;
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> next_id_{0};
  std::atomic<int> accepted_{0};
  int glued_served_ = 0;  // on the server's thread
  std::weak_ptr<Session> newest_;
  mutable std::mutex mu_;
  std::vector<Received> received_;
};

}  // namespace exchanges_ws::testing
