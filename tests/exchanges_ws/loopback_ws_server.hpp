#pragma once
// A small scripted WebSocket server on 127.0.0.1 for the connector's tests:
// answers "ping" with "pong" and logins with OKX-shaped replies, records
// every frame it receives, pushes texts and drops connections on request,
// and can refuse handshakes (403) or never answer them.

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

  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket sock) {
    namespace http = boost::beast::http;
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
        } else {
          session->write(R"({"event":"login","code":"0","msg":"","connId":"c"})");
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
  std::weak_ptr<Session> newest_;
  mutable std::mutex mu_;
  std::vector<Received> received_;
};

}  // namespace exchanges_ws::testing
