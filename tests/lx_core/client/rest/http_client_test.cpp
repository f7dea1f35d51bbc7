#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lx_core/client/rest/http.hpp"
#include "lx_core/client/rest/io_thread.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "testing/fake_http_server.hpp"

namespace lx_core::client::rest {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeHttpServer;
using testing_support::Reply;

struct Received {
  SendOutcome outcome;
  std::optional<Result<std::string, std::string>> body;  // read when a response arrived
};

boost::asio::awaitable<Received> exchange_task(HttpSender* client, HttpRequest req, std::chrono::milliseconds limit,
                                               BodyLimits body_limits) {
  SendOutcome outcome = co_await client->send(std::move(req), std::chrono::steady_clock::now() + limit);
  std::optional<Result<std::string, std::string>> body;
  if (auto* resp = std::get_if<HttpResponse>(&outcome)) {
    auto read = co_await resp->body->read_all(body_limits);
    body.emplace(std::move(read));
  }
  co_return Received{std::move(outcome), std::move(body)};
}

Received exchange(HttpSender& client, HttpRequest req, std::chrono::milliseconds limit = 5s,
                  BodyLimits body_limits = {}) {
  return runtime::block_on(exchange_task(&client, std::move(req), limit, body_limits));
}

HttpRequest get(const std::string& url, std::vector<std::pair<std::string, std::string>> headers = {}) {
  return HttpRequest{HTTPMethod::GET, url, std::move(headers), nullptr};
}

HttpRequest with_body(HTTPMethod m, const std::string& url, std::string body) {
  return HttpRequest{m, url, {{"Content-Type", "application/json"}}, std::make_shared<const std::string>(std::move(body))};
}

TEST(HttpClient, ReadsResponseAndReusesItsOwnConnection) {
  FakeHttpServer server;
  server.push(Reply::respond(201, "{\"a\":1}").with_header("X-Rate", "5").with_header("x-rate", "6"));
  server.push(Reply::respond(200, "second"));
  auto client = create_client();

  auto first = exchange(*client, get(server.base_url() + "/v1/x?b=2", {{"X-Key", "k"}}));
  auto& resp = std::get<HttpResponse>(first.outcome);
  EXPECT_EQ(resp.status, 201);
  EXPECT_EQ(resp.headers.get_all("x-rate"), (std::vector<std::string_view>{"5", "6"}));
  ASSERT_TRUE(first.body->has_value());
  EXPECT_EQ(first.body->value(), "{\"a\":1}");

  auto second = exchange(*client, get(server.base_url() + "/v1/y"));
  EXPECT_EQ(second.body->value(), "second");

  // Another client has a pool of its own.
  auto other = create_client();
  (void)exchange(*other, get(server.base_url() + "/v1/z"));

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/v1/x?b=2");
  EXPECT_EQ(reqs[0].header("x-key"), "k");
  EXPECT_EQ(reqs[0].connection, reqs[1].connection);
  EXPECT_NE(reqs[2].connection, reqs[0].connection);
}

TEST(HttpClient, SendsBodiesWithMethodAndNoExtraHeaders) {
  FakeHttpServer server;
  auto client = create_client();
  for (HTTPMethod m : {HTTPMethod::POST, HTTPMethod::PUT, HTTPMethod::DELETE, HTTPMethod::PATCH})
    (void)exchange(*client, with_body(m, server.base_url() + "/o", std::string(3000, 'x')));
  // A DELETE without a body carries none; a POST without one sends length 0.
  (void)exchange(*client, HttpRequest{HTTPMethod::DELETE, server.base_url() + "/d", {}, nullptr});
  (void)exchange(*client, HttpRequest{HTTPMethod::POST, server.base_url() + "/p", {}, nullptr});

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 6u);
  const char* methods[] = {"POST", "PUT", "DELETE", "PATCH"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(reqs[i].method, methods[i]);
    EXPECT_EQ(reqs[i].body.size(), 3000u);
    EXPECT_EQ(reqs[i].header("content-type"), "application/json");
    EXPECT_FALSE(reqs[i].header("expect"));
  }
  EXPECT_EQ(reqs[4].method, "DELETE");
  EXPECT_TRUE(reqs[4].body.empty());
  EXPECT_FALSE(reqs[4].header("content-type"));
  EXPECT_EQ(reqs[5].header("content-length"), "0");
  EXPECT_FALSE(reqs[5].header("content-type"));  // no form type of the HTTP library's own
}

TEST(HttpClient, RefusedConnectionIsAFailureBeforeWriting) {
  auto client = create_client();
  auto r = exchange(*client, get("http://127.0.0.1:" + std::to_string(FakeHttpServer::refused_port()) + "/x?signature=s"));
  auto& f = std::get<SendFailure>(r.outcome);
  EXPECT_FALSE(f.request_written);
  EXPECT_NE(f.description.find("connect"), std::string::npos) << f.description;
  EXPECT_NE(f.description.find("Couldn't connect to server (curl error 7)"), std::string::npos) << f.description;
  EXPECT_EQ(f.description.find("signature"), std::string::npos);
}

// The proxy variables of the environment, set for one test and restored.
class ProxyVariables {
 public:
  ProxyVariables() {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
  }
  ~ProxyVariables() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name, value->c_str(), 1);
      else ::unsetenv(name);
    }
  }
  void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

 private:
  static constexpr const char* kNames[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "HTTP_PROXY",
                                           "all_proxy",  "ALL_PROXY",   "no_proxy",    "NO_PROXY"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(HttpClient, AFailureToReachTheProxyNamesItsAddressNeverItsCredentials) {
  const std::string proxy_port = std::to_string(FakeHttpServer::refused_port());
  // Every target is on this machine, and refuses too, so that a request the
  // proxy would not carry fails as well, naming the target.
  const std::string target_port = std::to_string(FakeHttpServer::refused_port());
  const std::string https_url = "https://127.0.0.2:" + target_port + "/v5/order?signature=s";
  const std::string http_url = "http://127.0.0.2:" + target_port + "/x";
  const std::string through = "could not connect to the proxy 127.0.0.1:" + proxy_port;
  struct Case {
    std::vector<std::pair<const char*, std::string>> variables;
    std::string url;
    std::string begins;  // empty: the description names no proxy
  };
  const std::vector<Case> cases = {
      {{{"HTTPS_PROXY", "http://trader:s3cret@127.0.0.1:" + proxy_port}}, https_url, through + " (HTTPS_PROXY): "},
      {{{"https_proxy", "127.0.0.1:" + proxy_port}}, https_url, through + " (https_proxy): "},
      // An empty variable counts as unset: the next one is read.
      {{{"https_proxy", ""}, {"HTTPS_PROXY", "127.0.0.1:" + proxy_port}}, https_url, through + " (HTTPS_PROXY): "},
      {{{"ALL_PROXY", "socks5h://127.0.0.1:" + proxy_port}}, https_url, through + " (ALL_PROXY): "},
      {{{"http_proxy", "http://127.0.0.1:" + proxy_port}}, http_url, through + " (http_proxy): "},
      // libcurl takes no HTTP_PROXY, and no proxy for a host of NO_PROXY.
      {{{"HTTP_PROXY", "http://127.0.0.1:" + proxy_port}}, http_url, ""},
      {{{"HTTPS_PROXY", "http://127.0.0.1:" + proxy_port}, {"NO_PROXY", "localhost, 127.0.0.2"}}, https_url, ""},
      {{}, https_url, ""},
  };
  auto client = create_client();
  for (const auto& c : cases) {
    ProxyVariables env;
    for (const auto& [name, value] : c.variables) env.set(name, value);
    auto r = exchange(*client, get(c.url));
    auto* f = std::get_if<SendFailure>(&r.outcome);
    ASSERT_NE(f, nullptr) << c.url;
    const std::string& d = f->description;
    EXPECT_FALSE(f->request_written) << d;
    if (c.begins.empty()) {
      EXPECT_EQ(d.find("proxy"), std::string::npos) << d;
      EXPECT_NE(d.find("Failed to connect to 127.0.0.2 port " + target_port + " "), std::string::npos) << d;
    } else {
      EXPECT_EQ(d.rfind(c.begins, 0), 0u) << d;
      // libcurl's own sentence follows, unchanged.
      EXPECT_NE(d.find(": Failed to connect to 127.0.0.1 port " + proxy_port + " "), std::string::npos) << d;
    }
    for (const char* hidden : {"trader", "s3cret", "signature"}) EXPECT_EQ(d.find(hidden), std::string::npos) << d;
  }
}

TEST(HttpClient, RefusesSchemesAndPlainHttpBeyondLoopback) {
  auto client = create_client();
  for (const char* url : {"http://203.0.113.9/x", "ftp://127.0.0.1/x", "file:///etc/passwd", "not a url"}) {
    auto r = exchange(*client, get(url));
    auto* f = std::get_if<SendFailure>(&r.outcome);
    ASSERT_NE(f, nullptr) << url;
    EXPECT_FALSE(f->request_written);
  }
}

TEST(HttpClient, DeadlineEndsAHungRequest) {
  FakeHttpServer server;
  server.push(Reply::hang());
  auto client = create_client();
  auto r = exchange(*client, get(server.base_url() + "/hang"), 150ms);
  EXPECT_TRUE(std::holds_alternative<TimedOut>(r.outcome));
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpClient, ConnectionClosedAfterTheRequest) {
  // Fresh connection: the failure says the request may have been written.
  {
    FakeHttpServer server;
    server.push(Reply::close_after_request());
    auto client = create_client();
    auto r = exchange(*client, with_body(HTTPMethod::POST, server.base_url() + "/o", "{}"));
    auto& f = std::get<SendFailure>(r.outcome);
    EXPECT_TRUE(f.request_written);
  }
  // Reused connection that dies after the request: the HTTP library would
  // send again on a new connection. A POST must not go out twice; a GET may.
  {
    FakeHttpServer server;
    server.push(Reply::respond(200, "warm"));
    server.push(Reply::close_after_request());
    auto client = create_client();
    (void)exchange(*client, get(server.base_url() + "/warm"));
    auto r = exchange(*client, with_body(HTTPMethod::POST, server.base_url() + "/order", "{}"));
    auto& f = std::get<SendFailure>(r.outcome);
    EXPECT_TRUE(f.request_written);
    EXPECT_EQ(server.request_count(), 2u);
  }
  {
    FakeHttpServer server;
    server.push(Reply::respond(200, "warm"));
    server.push(Reply::close_after_request());
    server.push(Reply::respond(200, "again"));
    auto client = create_client();
    (void)exchange(*client, get(server.base_url() + "/warm"));
    auto r = exchange(*client, get(server.base_url() + "/read"));
    ASSERT_TRUE(std::holds_alternative<HttpResponse>(r.outcome));
    EXPECT_EQ(r.body->value(), "again");
    EXPECT_EQ(server.request_count(), 3u);
  }
}

TEST(HttpClient, BodyIsReadAfterTheHeadWithItsOwnLimits) {
  FakeHttpServer server;
  server.push(Reply::respond(200, "slow body").slow_body(300ms));
  server.push(Reply::respond(200, "never").slow_body(2000ms));
  server.push(Reply::truncated("abc", 10));
  server.push(Reply::respond(200, std::string(2048, 'y')));
  auto client = create_client();

  // The send deadline covers the head only.
  auto slow = exchange(*client, get(server.base_url() + "/a"), 150ms);
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(slow.outcome));
  EXPECT_EQ(slow.body->value(), "slow body");

  auto late = exchange(*client, get(server.base_url() + "/b"), 1s, BodyLimits{100ms, 1 << 20});
  ASSERT_FALSE(late.body->has_value());
  EXPECT_EQ(late.body->error(), "response body not received within 100ms");

  auto cut = exchange(*client, get(server.base_url() + "/c"));
  ASSERT_FALSE(cut.body->has_value());
  // libcurl's sentence and code, not a debug form.
  EXPECT_NE(cut.body->error().find("(curl error "), std::string::npos) << cut.body->error();
  EXPECT_EQ(cut.body->error().find("SendError"), std::string::npos) << cut.body->error();

  auto big = exchange(*client, get(server.base_url() + "/d"), 1s, BodyLimits{1s, 1024});
  ASSERT_FALSE(big.body->has_value());
  EXPECT_EQ(big.body->error(), "response body exceeds the limit of 1024 bytes");
}

TEST(HttpClient, VerifiesTlsAgainstTrustedRoots) {
  FakeHttpServer server(FakeHttpServer::Options{true});
  server.set_default(Reply::respond(200, "secure"));

  // Trusted through SSL_CERT_FILE, as a deployment with its own CA would.
  ::setenv("SSL_CERT_FILE", server.ca_file().c_str(), 1);
  auto trusting = create_client();
  ::unsetenv("SSL_CERT_FILE");
  auto ok = exchange(*trusting, get(server.base_url() + "/t"));
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(ok.outcome)) << std::get<SendFailure>(ok.outcome).description;
  EXPECT_EQ(ok.body->value(), "secure");
  auto by_ip = exchange(*trusting, get("https://127.0.0.1:" + std::to_string(server.port()) + "/t"));
  EXPECT_TRUE(std::holds_alternative<HttpResponse>(by_ip.outcome));

  // The platform roots do not know the test CA.
  auto strict = create_client();
  auto refused = exchange(*strict, get(server.base_url() + "/t"));
  auto& f = std::get<SendFailure>(refused.outcome);
  EXPECT_FALSE(f.request_written);
  EXPECT_NE(f.description.find("certificate"), std::string::npos) << f.description;
  EXPECT_EQ(server.request_count(), 2u);
}

// The trusted roots are read once, as the client is made, and never opened
// by a handshake (OpenSSL would open the file without close-on-exec, on the
// I/O thread): a client whose file is gone by its first connection still
// verifies. A file that does not read fails each HTTPS call, naming it.
TEST(HttpClient, ReadsItsTrustedRootsOnceIntoMemory) {
  FakeHttpServer server(FakeHttpServer::Options{true});
  server.set_default(Reply::respond(200, "secure"));
  const auto copy = std::filesystem::temp_directory_path() / ("roots-" + std::to_string(::getpid()) + ".pem");
  std::filesystem::copy_file(server.ca_file(), copy, std::filesystem::copy_options::overwrite_existing);
  HttpClientOptions options;
  options.ca_file = copy.string();
  auto trusting = create_client(options);
  std::filesystem::remove(copy);
  auto ok = exchange(*trusting, get(server.base_url() + "/t"));
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(ok.outcome)) << std::get<SendFailure>(ok.outcome).description;

  options.ca_file = copy.string() + ".missing";
  auto lacking = create_client(options);
  for (int i = 0; i < 2; ++i) {
    auto refused = exchange(*lacking, get(server.base_url() + "/t"));
    ASSERT_TRUE(std::holds_alternative<SendFailure>(refused.outcome));
    EXPECT_EQ(std::get<SendFailure>(refused.outcome).description,
              "the CA file " + options.ca_file + " could not be read (No such file or directory)");
  }
  EXPECT_EQ(server.request_count(), 1u);
}

// A coroutine on the I/O thread's executor: where it runs after each wait.
boost::asio::awaitable<std::vector<bool>> on_io_thread(HttpSender* client, std::string url) {
  std::vector<bool> here{io_thread::here()};
  SendOutcome outcome = co_await client->send(get(url), std::chrono::steady_clock::now() + 5s);
  here.push_back(io_thread::here());
  if (auto* resp = std::get_if<HttpResponse>(&outcome)) {
    auto body = co_await resp->body->read_all({});
    here.push_back(io_thread::here() && body.has_value() && body.value() == "io");
  }
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 10ms);
  co_await timer.async_wait(boost::asio::use_awaitable);
  here.push_back(io_thread::here());
  co_return here;
}

TEST(IoThread, ItsCoroutinesResumeThereAfterTransfersAndTimers) {
  FakeHttpServer server;
  server.set_default(Reply::respond(200, "io"));
  auto client = create_client();
  std::promise<std::vector<bool>> done;
  boost::asio::co_spawn(io_thread::executor(), on_io_thread(client.get(), server.base_url() + "/x"),
                        [&](std::exception_ptr, std::vector<bool> here) { done.set_value(std::move(here)); });
  auto got = done.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(got.get(), (std::vector<bool>{true, true, true, true}));
  EXPECT_FALSE(io_thread::here());
}

TEST(IoThread, DeadlineCallsFromAnyThreadRunThereOnTimeUnlessCancelled) {
  create_client();  // the thread runs, waiting up to a second at a time
  std::promise<std::pair<bool, std::chrono::steady_clock::duration>> fired;
  std::atomic<bool> cancelled_ran{false};
  const auto start = std::chrono::steady_clock::now();
  const auto cancelled = io_thread::call_at(start + 20ms, [&] { cancelled_ran = true; });
  io_thread::call_at(start + 30ms, [&] {
    fired.set_value({io_thread::here(), std::chrono::steady_clock::now() - start});
  });
  io_thread::cancel(cancelled);
  auto got = fired.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  const auto [here, after] = got.get();
  EXPECT_TRUE(here);
  EXPECT_GE(after, 30ms);
  EXPECT_LT(after, 900ms);  // not at the end of a long wait
  EXPECT_FALSE(cancelled_ran);
}

}  // namespace
}  // namespace lx_core::client::rest
