/*
 * Checks that unencrypted URLs are let through only for loopback hosts, whatever the spelling. The
 * first test asks plain_transport_refusal and then sends the same URL through a real client to a
 * fake server, so the predicate and the sender must agree. The second asks the predicate alone
 * about WebSocket, IPv6 and TLS URLs, and is_loopback_ip about bare address text. A refusal is an
 * optional that holds a value, so an allowed URL gives an empty one.
 */
#include "lx_core/client/loopback_guard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lx_core/client/rest/http.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "testing/fake_http_server.hpp"

namespace lx_core::client {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeHttpServer;

rest::SendOutcome send_get(rest::HttpSender& client, const std::string& url) {
  rest::HttpRequest req{rest::HTTPMethod::GET, url, {{"x-orvane-api-secret", "S"}}, nullptr};
  // The deadline is absolute and counted from this call, so a slow case takes no time from the
  // next one.
  return runtime::block_on(client.send(std::move(req), std::chrono::steady_clock::now() + 5s));
}

// Each spelling is read the way libcurl reads it: an allowed one is sent to
// the loopback fake server, a refused one fails before any connection.
TEST(LoopbackGuard, PlainHttpReachesOnlyLoopbackHostsAsLibcurlReadsThem) {
  FakeHttpServer server;
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string url;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + port + "/x", true},
      {"http://127.1:" + port + "/x", true},
      {"http://0x7f000001:" + port + "/x", true},
      {"http://2130706433:" + port + "/x", true},
      {"http://localhost:" + port + "/x", true},
      {"http://LOCALHOST:" + port + "/x", true},
      {"HTTP://127.0.0.1:" + port + "/x", true},
      {"http://user:pw@127.0.0.1:" + port + "/x", true},
      {"http://127.0.0.1:" + port + "/x#@evil.example", true},
      {"http://127.0.0.1.localhost:" + port + "/x", false},
      {"http://127.0.0.1.evil.example:" + port + "/x", false},
      {"http://localhost.:" + port + "/x", false},
      {"http://[::ffff:127.0.0.1]:" + port + "/x", false},
      {"http://127.0.0.1@evil.example:" + port + "/x", false},
      {"http://127.0.0.1:" + port + "@evil.example/x", false},
      {"http://evil.example:" + port + "#@127.0.0.1/x", false},
      {"http://evil.example:" + port + "?@127.0.0.1/x", false},
      {"http://0.0.0.0:" + port + "/x", false},
      {"http://128.0.0.1:" + port + "/x", false},
      {"ftp://127.0.0.1:" + port + "/x", false},
  };
  auto client = rest::create_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // One server serves all the cases, so its counts are compared with those taken just before
    // each send.
    const auto requests = server.request_count();
    const auto connections = server.connection_count();
    EXPECT_EQ(!plain_transport_refusal(c.url).has_value(), c.allowed);
    auto outcome = send_get(*client, c.url);
    if (c.allowed) {
      ASSERT_TRUE(std::holds_alternative<rest::HttpResponse>(outcome));
      EXPECT_EQ(server.request_count(), requests + 1);
    } else {
      auto* f = std::get_if<rest::SendFailure>(&outcome);
      ASSERT_NE(f, nullptr);
      EXPECT_FALSE(f->request_written);
      EXPECT_NE(f->description.find("not allowed"), std::string::npos) << f->description;
      EXPECT_EQ(server.request_count(), requests);
      // This is the stronger check: a connection opened and dropped without a request would leave
      // request_count unchanged.
      EXPECT_EQ(server.connection_count(), connections);
    }
  }
}

TEST(LoopbackGuard, WebSocketAndIpv6SpellingsAndConnectedPeers) {
  struct Case {
    const char* url;
    bool allowed;
  };
  // Twice: the second time each origin has been seen (a passed one is
  // remembered), and the answers are the same.
  for (int pass = 0; pass < 2; ++pass)
  for (const Case& c : std::vector<Case>{
           {"http://127.0.0.1:9/x", true},
           {"http://127.0.0.1:9@evil.example/x", false},
           {"http://127.0.0.1:9.evil.example/x", false},
           {"http://127.0.0.1:9/x", true},
           {"http://127.0.0.1:9#@evil.example/x", true},
           {"ws://127.0.0.1:9/ws", true},
           {"ws://[::1]:9/ws", true},
           {"http://[::1]:9/x", true},
           {"wss://stream.example/ws", true},
           {"https://api.example/x", true},
           {"ws://127.0.0.1.evil.example/ws", false},
           {"ws://stream.example/ws", false},
           {"ws://[::2]/ws", false},
           {"ws://[::ffff:7f00:1]/ws", false},
       }) {
    EXPECT_EQ(!plain_transport_refusal(c.url).has_value(), c.allowed) << c.url << " (pass " << pass << ")";
  }
  for (const char* ip : {"127.0.0.1", "127.255.0.9", "::1"}) EXPECT_TRUE(is_loopback_ip(ip)) << ip;
  // 127.1 and localhost pass as URL hosts in the first test but are refused here, where the text
  // must be a full address.
  for (const char* ip : {"", "10.0.0.1", "128.0.0.1", "::ffff:127.0.0.1", "::", "localhost", "127.1"})
    EXPECT_FALSE(is_loopback_ip(ip)) << ip;
}

}  // namespace
}  // namespace lx_core::client
