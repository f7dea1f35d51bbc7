// A child made by fork() after the engine's threads ran: the pool and the
// REST client's I/O thread are made anew there on first use, the parent's
// go on as before.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lx_core/client/rest/http.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "lx_core/runtime/runtime.hpp"
#include "testing/fake_http_server.hpp"

namespace lx_core::client::rest {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeHttpServer;
using testing_support::Reply;

boost::asio::awaitable<int> hop_through_the_pool() {
  auto ex = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(ex, boost::asio::use_awaitable);
  co_return 7;
}

boost::asio::awaitable<std::string> body_of(HttpSender* client, std::string url) {
  // Built apart from the co_await: GCC 12 mishandles temporaries inside a
  // co_await expression.
  HttpRequest request{HTTPMethod::GET, std::move(url), {}, nullptr};
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  SendOutcome outcome = co_await client->send(std::move(request), deadline);
  auto* response = std::get_if<HttpResponse>(&outcome);
  if (response == nullptr) co_return std::string("no response");
  const BodyLimits limits;
  auto read = co_await response->body->read_all(limits);
  if (!read) co_return std::string("no body");
  std::string body = std::move(read).value();
  co_return body;
}

// The pool and a request, as a run uses them.
bool pool_and_request_work(const std::string& url) {
  if (runtime::block_on(hop_through_the_pool()) != 7) return false;
  auto client = create_client({});
  return runtime::block_on(body_of(client.get(), url)) == "ok";
}

TEST(Fork, AChildMakesItsOwnPoolAndIoThreadAndTheParentKeepsItsOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not follow a child that starts threads after a multi-threaded fork";
#endif
  FakeHttpServer server;
  for (int i = 0; i < 3; ++i) server.push(Reply::respond(200, "ok"));
  ASSERT_TRUE(pool_and_request_work(server.base_url() + "/before"));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);  // a child that hangs is ended by the alarm
    ::_exit(pool_and_request_work(server.base_url() + "/child") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_TRUE(pool_and_request_work(server.base_url() + "/after"));
}

}  // namespace
}  // namespace lx_core::client::rest
