/*
 * Gets a Binance futures listen key over REST, joins it to the stream address and renews it on a
 * timer. One coroutine sends both the POST that asks for a key and the PUT that renews it, each
 * under a single time limit. The renewal is a detached task that shares a state block, holding its
 * timer and stop flag, with the handle returned to the caller. Dropping or reassigning that handle
 * sets the flag and then cancels the timer, which is how the loop learns to end.
 */
#include "exchanges_ws/binance/listen_key.hpp"

#include <atomic>
#include <cstdint>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "lx_core/runtime/labelled.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/runtime/runtime.hpp"
#include "lx_exchanges/common/rest_url.hpp"

namespace exchanges_ws::binance {

namespace asio = boost::asio;
namespace rest = lx_core::client::rest;
using clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kListenKeyPath = "/fapi/v1/listenKey";

lx_core::Result<std::string, Error> with_override(lx_core::Res<std::optional<std::string>> base,
                                                  std::string_view fallback, std::string_view path) {
  if (!base) return lx_core::Err<Error>{Error::http(base.error().to_string())};
  return (*base ? **base : std::string(fallback)) + std::string(path);
}

// One listen-key answer: its status and body.
struct Answer {
  std::uint16_t status = 0;
  std::string body;
};

// One listen-key request: the answer, or why there is none.
asio::awaitable<lx_core::Result<Answer, Error>> call(std::shared_ptr<rest::HttpSender> http,
                                                          rest::HTTPMethod method, std::string api_key, bool testnet,
                                                          std::chrono::nanoseconds limit) {
  auto url = listen_key_url(testnet);
  if (!url) co_return lx_core::Err<Error>{url.error()};
  rest::HttpRequest request;
  request.method = method;
  request.url = std::move(url).value();
  request.headers.emplace_back("X-MBX-APIKEY", std::move(api_key));
  // Fixed once, before sending, so that the send and the reading of the body share one limit: with
  // 10 s in all and an answer after 7 s, the body has 3 s left.
  const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(limit);
  auto outcome = co_await http->send(std::move(request), deadline);
  if (std::holds_alternative<rest::TimedOut>(outcome)) {
    co_return lx_core::Err<Error>{Error::http("the listen-key request timed out")};
  }
  if (const auto* failed = std::get_if<rest::SendFailure>(&outcome)) {
    co_return lx_core::Err<Error>{Error::http(failed->description)};
  }
  auto& response = std::get<rest::HttpResponse>(outcome);
  // An answer without a body still counts as an answer: the caller gets its status with an empty
  // text.
  if (!response.body) co_return Answer{response.status, {}};
  const auto left = deadline - clock::now();
  if (left <= clock::duration::zero()) co_return lx_core::Err<Error>{Error::http("the listen-key request timed out")};
  // The body gets only the time that remains, and at most 1,048,576 bytes (1 << 20).
  auto body = co_await response.body->read_all(rest::BodyLimits{left, std::size_t{1} << 20});
  if (!body) co_return lx_core::Err<Error>{Error::http(body.error())};
  co_return Answer{response.status, std::move(body).value()};
}

// The exchange refusing the account's key: a 4xx answer (but a rate limit
// or a time-out) whose body is its {"code","msg"} record.
std::optional<std::string> key_refusal(std::uint16_t status, const boost::json::object* body) {
  if (status < 400 || status >= 500 || status == 408 || status == 418 || status == 429 || body == nullptr)
    return std::nullopt;
  const auto* code = body->if_contains("code");
  const auto* msg = body->if_contains("msg");
  // Both members must have the expected types; otherwise the caller falls back to its general
  // error. A 401 with {"code":-2015,"msg":"Invalid key"} gives "listen key refused with code
  // -2015: Invalid key".
  if (code == nullptr || !code->is_int64() || msg == nullptr || !msg->is_string()) return std::nullopt;
  return "listen key refused with code " + std::to_string(code->get_int64()) + ": " + std::string(msg->get_string());
}

}  // namespace

lx_core::Result<std::string, Error> listen_key_url(bool testnet) {
  return with_override(lx_exchanges::common::rest_url_override("binance"),
                       testnet ? "https://testnet.binancefuture.com" : "https://fapi.binance.com", kListenKeyPath);
}

lx_core::Result<std::string, Error> stream_base(bool testnet) {
  auto base = lx_exchanges::common::ws_url_override("binance");
  // The same kind of override as for REST, but its failure is told as a WebSocket error, hence no
  // use of the helper above.
  if (!base) return lx_core::Err<Error>{Error::websocket(base.error().to_string())};
  return (*base ? **base : std::string(testnet ? "wss://stream.binancefuture.com" : "wss://fstream.binance.com")) +
         "/ws/";
}

asio::awaitable<lx_core::Result<std::string, Error>> request_listen_key(std::shared_ptr<rest::HttpSender> http,
                                                                        std::string api_key, bool testnet,
                                                                        ListenKeyTimings timings) {
  // An answer without a listen key, or with an error status whatever it
  // holds, fails; the exchange's refusal of the key is told as such, with
  // its words.
  auto answer = co_await call(std::move(http), rest::HTTPMethod::POST, std::move(api_key), testnet,
                              timings.request_limit);
  if (!answer) co_return lx_core::Err<Error>{answer.error()};
  boost::system::error_code ec;
  // With an error code given, text that is not JSON, an empty body included, sets it instead of
  // throwing. The pointers taken below point into this value, so it has to outlive them.
  const auto value = boost::json::parse(answer->body, ec);
  const auto* object = !ec ? value.if_object() : nullptr;
  const auto* key = object != nullptr && answer->status < 400 ? object->if_contains("listenKey") : nullptr;
  if (key == nullptr || !key->is_string() || key->get_string().empty()) {
    // The refusal is tried before the general error, so that a caller can tell a rejected account
    // key from a failed request.
    if (auto refused = key_refusal(answer->status, object)) co_return lx_core::Err<Error>{Error::login_refused(*refused)};
    co_return lx_core::Err<Error>{Error::http("the answer holds no listen key")};
  }
  co_return std::string(key->get_string());
}

asio::awaitable<lx_core::Result<std::string, Error>> make_private_url(std::shared_ptr<rest::HttpSender> http,
                                                                      std::string api_key, bool testnet,
                                                                      ListenKeyTimings timings) {
  // Built before the request, so a bad stream override fails without asking the exchange for a
  // key.
  auto base = stream_base(testnet);
  if (!base) co_return lx_core::Err<Error>{base.error()};
  auto key = co_await request_listen_key(std::move(http), std::move(api_key), testnet, timings);
  if (!key) co_return lx_core::Err<Error>{key.error()};
  co_return *base + *key;
}

// ---------------------------------------------------------------- refresh

struct ListenKeyRefresh::State {
  // The timer is constructed from the strand, so the strand must stay declared before it.
  explicit State(asio::any_io_executor ex) : strand(asio::make_strand(ex)), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  // Atomic because the handle's owner sets it from its own thread while the loop reads it.
  std::atomic<bool> stopped{false};
};

namespace {

// Holds its own reference to the state, so the timer and flag outlive the handle until the loop
// returns. By the same token, merely dropping the handle's pointer would not end it.
asio::awaitable<void> refresh_loop(std::shared_ptr<ListenKeyRefresh::State> s, std::shared_ptr<rest::HttpSender> http,
                                   std::string api_key, bool testnet, ListenKeyTimings timings) {
  const auto period = std::chrono::duration_cast<clock::duration>(timings.refresh_period);
  // The first renewal comes one full period after the start, not at once.
  auto next = clock::now() + period;
  while (!s->stopped) {
    s->timer.expires_at(next);
    boost::system::error_code ec;
    // A cancelled wait puts its error in `ec` instead of throwing out of the coroutine; the flag
    // checked next, not `ec`, decides whether to go on.
    co_await s->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (s->stopped) break;
    // Counted from the last due time, not from now, so slow requests do not shift the schedule:
    // with 3300 s, renewals are due at 3300 and 6600 even if the first takes 10 s.
    next += period;
    // The sender and the key are copied, not moved, as later rounds need them again.
    auto renewed = co_await call(http, rest::HTTPMethod::PUT, api_key, testnet, timings.request_limit);
    // A failed renewal is only logged; the loop tries again at the next due time.
    if (!renewed) {
      LX_WARN(kTarget, "Failed to keep the listen key alive: " + renewed.error().detail);
    } else {
      LX_DEBUG(kTarget, "Listen key kept alive");
    }
  }
  LX_DEBUG(kTarget, "Listen key refresh stopped");
}

}  // namespace

ListenKeyRefresh ListenKeyRefresh::start(std::shared_ptr<rest::HttpSender> http, std::string api_key, bool testnet,
                                         ListenKeyTimings timings) {
  auto s = std::make_shared<State>(lx_core::runtime::executor());
  asio::co_spawn(lx_core::runtime::carrying_run(s->strand), refresh_loop(s, std::move(http), std::move(api_key), testnet, timings), asio::detached);
  return ListenKeyRefresh(std::move(s));
}

// Does nothing on a handle that was moved from or already stopped. A renewal already being sent is
// not interrupted; the loop sees the flag when it comes back.
void ListenKeyRefresh::stop() {
  if (!s_) return;
  // Set before the cancel is posted: a loop woken with the flag still clear would send one more
  // renewal and wait again.
  s_->stopped = true;
  // A timer must not be used from two threads at once, so the cancel goes through the strand. The
  // lambda's own copy of the pointer keeps the state alive past the reset below.
  asio::post(s_->strand, [s = s_] { s->timer.cancel(); });
  s_.reset();
}

// Stops the task this handle had before taking over the other's; a plain member move would leave
// the old loop renewing with nobody able to stop it. Moving a handle onto itself must not stop its
// task, hence the check.
ListenKeyRefresh& ListenKeyRefresh::operator=(ListenKeyRefresh&& o) noexcept {
  if (this != &o) {
    stop();
    s_ = std::move(o.s_);
  }
  return *this;
}

ListenKeyRefresh::~ListenKeyRefresh() { stop(); }

}  // namespace exchanges_ws::binance
