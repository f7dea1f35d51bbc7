/*
 * Answers each send from a FIFO script, then from the default, and fails the send when there is
 * neither. send() records the request and picks its reply in one critical section, so records and
 * replies pair up in the same order even with concurrent senders. The outcome is built after the
 * lock is released, so a hanging send blocks neither other senders nor a test reading the
 * requests.
 */
#include "testing/scripted_sender.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace testing_support {

namespace rest = lx_core::client::rest;

ScriptedReply ScriptedReply::respond(std::uint16_t status, std::string body,
                                     std::vector<std::pair<std::string, std::string>> headers) {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

ScriptedReply ScriptedReply::fail(std::string description, bool request_written) {
  ScriptedReply r;
  r.kind = Kind::Fail;
  r.body = std::move(description);
  r.request_written = request_written;
  return r;
}

ScriptedReply ScriptedReply::hang() {
  ScriptedReply r;
  r.kind = Kind::Hang;
  return r;
}

ScriptedReply ScriptedReply::body_error(std::uint16_t status, std::string description) {
  ScriptedReply r;
  r.kind = Kind::BodyError;
  r.status = status;
  r.body = std::move(description);
  return r;
}

void ScriptedSender::push(ScriptedReply reply) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(reply));
}

void ScriptedSender::set_default(ScriptedReply reply) {
  std::lock_guard lock(mu_);
  // The vector holds at most one reply, and being empty means that no default was set; assign()
  // replaces an earlier one.
  fallback_.assign(1, std::move(reply));
}

std::vector<rest::HttpRequest> ScriptedSender::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t ScriptedSender::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

namespace {

// Stands in for a body whose head arrived but whose content cannot be read. The text is copied
// out, so a repeated read fails the same way.
class ErrorBody final : public rest::ResponseBody {
 public:
  explicit ErrorBody(std::string why) : why_(std::move(why)) {}
  boost::asio::awaitable<lx_core::Result<std::string, std::string>> read_all(rest::BodyLimits) override {
    co_return lx_core::Err<std::string>{why_};
  }

 private:
  std::string why_;
};

}  // namespace

boost::asio::awaitable<rest::SendOutcome> ScriptedSender::send(rest::HttpRequest request, rest::SteadyTime deadline) {
  ScriptedReply reply;
  bool have = false;
  {
    std::lock_guard lock(mu_);
    // Recorded before a reply is looked for, so a send that fails for want of a script still shows
    // up in requests().
    requests_.push_back(std::move(request));
    if (!script_.empty()) {
      reply = std::move(script_.front());
      script_.pop_front();
      have = true;
    } else if (!fallback_.empty()) {
      // Copied, not moved: the default has to serve later sends as well.
      reply = fallback_.front();
      have = true;
    }
  }
  if (!have) co_return rest::SendOutcome{rest::SendFailure{"ScriptedSender: no reply scripted", false}};
  switch (reply.kind) {
    case ScriptedReply::Kind::Fail:
      co_return rest::SendOutcome{rest::SendFailure{std::move(reply.body), reply.request_written}};
    case ScriptedReply::Kind::Hang: {
      // A deadline already past fires at once. The tuple form keeps an aborted wait from throwing,
      // so it too resolves as TimedOut.
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
      co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      co_return rest::SendOutcome{rest::TimedOut{}};
    }
    case ScriptedReply::Kind::BodyError: {
      rest::HttpResponse r;
      r.status = reply.status;
      r.body = std::make_unique<ErrorBody>(std::move(reply.body));
      co_return rest::SendOutcome{std::move(r)};
    }
    case ScriptedReply::Kind::Respond:
      break;
  }
  rest::HttpResponse r;
  r.status = reply.status;
  for (auto& [n, v] : reply.headers) r.headers.append(n, std::move(v));
  r.body = rest::make_memory_body(std::move(reply.body));
  co_return rest::SendOutcome{std::move(r)};
}

}  // namespace testing_support
