// Opening a WebSocket connection against loopback peers that never finish
// the opening: each attempt ends within its deadline, and a caller that
// gives up ends the attempt at once, closing what it had opened.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lx_core/client/ws/websocket.hpp"
#include "lx_core/runtime/block_on.hpp"

namespace lx_core::client::ws {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// A listening socket on 127.0.0.1 that never answers an upgrade. With
// `accepting`, a thread accepts every connection and reads what comes until
// the peer closes (counting the closes); otherwise nothing is accepted and
// the listen queue is filled up, so that further connections stay pending.
class MutePeer {
 public:
  explicit MutePeer(bool accepting) : accepting_(accepting) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, accepting ? 16 : 0), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (accepting) {
      thread_ = std::thread([this] { serve(); });
    } else {
      fill_queue();
    }
  }
  ~MutePeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int f : fillers_) ::close(f);
    ::close(fd_);
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/stream"; }
  int accepted() const { return accepted_.load(); }
  int closed_by_client() const { return closed_.load(); }

 private:
  void serve() {
    std::vector<pollfd> fds{{fd_, POLLIN, 0}};
    while (!stop_) {
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        if (i == 0) {
          const int c = ::accept(fd_, nullptr, nullptr);
          if (c >= 0) {
            ++accepted_;
            fds.push_back({c, POLLIN, 0});
          }
          continue;
        }
        char buf[4096];
        if (::read(fds[i].fd, buf, sizeof buf) <= 0) {
          ::close(fds[i].fd);
          fds[i].fd = -1;  // poll ignores it from now on
          ++closed_;
        }
      }
    }
    for (std::size_t i = 1; i < fds.size(); ++i)
      if (fds[i].fd >= 0) ::close(fds[i].fd);
  }

  // Connects until a connection no longer completes: the listen queue is full.
  void fill_queue() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    for (int i = 0; i < 64; ++i) {
      const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      fillers_.push_back(f);
      (void)::connect(f, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      pollfd p{f, POLLOUT, 0};
      if (::poll(&p, 1, 300) == 0) return;  // pending: the queue is full
    }
    ADD_FAILURE() << "the listen queue never filled up";
  }

  bool accepting_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_{0};
  std::vector<int> fillers_;
};

Result<std::unique_ptr<WebSocket>, ConnectError> connect_now(const std::string& url, std::chrono::milliseconds limit) {
  ConnectOptions options;
  options.timeout = limit;
  return runtime::block_on(WebSocket::connect(url, options));
}

TEST(WebSocketOpen, APeerThatNeverFinishesTheOpeningMakesTheAttemptElapse) {
  struct Case {
    const char* name;
    bool accepting;  // false: the TCP connection itself never completes
  };
  for (const Case& c : {Case{"upgrade never answered", true}, Case{"connection never accepted", false}}) {
    SCOPED_TRACE(c.name);
    MutePeer peer(c.accepting);
    const auto started = clock::now();
    auto r = connect_now(peer.url(), 300ms);
    const auto took = clock::now() - started;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ConnectError::Kind::Elapsed);
    EXPECT_EQ(r.error().to_string(), "deadline has elapsed");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);  // bounded by the deadline, not by the peer
    if (c.accepting) {
      EXPECT_EQ(peer.accepted(), 1);
      // The elapsed attempt closed its socket.
      const auto until = clock::now() + 5s;
      while (peer.closed_by_client() < 1 && clock::now() < until) std::this_thread::sleep_for(5ms);
      EXPECT_EQ(peer.closed_by_client(), 1);
    }
  }
}

// The caller racing the attempt against a short wait, as a stream does
// against its removal.
asio::awaitable<bool> give_up_after(std::string url, std::chrono::microseconds wait) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(wait);
  ConnectOptions options;
  options.timeout = 30s;
  auto attempt = WebSocket::connect(std::move(url), options);
  auto waited = timer.async_wait(asio::use_awaitable);
  auto race = std::move(attempt) || std::move(waited);
  auto r = co_await std::move(race);
  co_return r.index() == 1;
}

TEST(WebSocketOpen, GivingUpOnAPendingAttemptEndsItAtOnce) {
  MutePeer peer(true);
  const int rounds = 40;
  int given_up = 0;
  const auto started = clock::now();
  for (int i = 0; i < rounds; ++i) {
    // From before the resolution to well into the upgrade.
    given_up += runtime::block_on(give_up_after(peer.url(), std::chrono::microseconds(i * 250))) ? 1 : 0;
  }
  EXPECT_EQ(given_up, rounds);
  EXPECT_LT(clock::now() - started, 20s);  // no round waited for its 30 s deadline
  // Every connection that reached the peer was closed by the client.
  const auto until = clock::now() + 5s;
  while (peer.closed_by_client() < peer.accepted() && clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(peer.closed_by_client(), peer.accepted());
}

}  // namespace
}  // namespace lx_core::client::ws
