#pragma once
// ExchangeClient: the signed REST transport that every exchange market client
// owns. One request operation per HTTP method; each gives the request a start
// time and a fresh identifier, writes the parameters once as the JSON body
// (methods with a body), and then, within one overall time limit (10 s), makes
// up to 5 send attempts 20 ms apart, each signed afresh by the exchange's
// headers builder and logged. Only failures to send are retried, and a
// request other than GET only while none of it can have reached the server.
// The response head ends the attempts; its body is read afterwards under its
// own limits, logged, and judged by the market's error handler.
//
// Operations resolve to the RestResponse or an ExchangeError; nothing throws
// for bad input, lost connections or time-outs. An error after which the
// server may have acted on the request (time-out, connection lost after the
// request was written, 5xx, an answer that does not read) has its
// `outcome_unknown` set. After a rate-limit answer the client sends nothing
// the exchange's limit counts until the wait it named (or a short pause) has
// passed: those requests fail at once meanwhile (see RateGate; the error
// handler's `rate_limits`, where it has one, says what each limit counts).
// A limit counted over the whole address holds back every client of the
// process that sends to the same exchange's host and port (AddressRateGates);
// any other, this client (its account) alone.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "lx_core/client/rest/error_handler.hpp"
#include "lx_core/client/rest/common.hpp"
#include "lx_core/client/rest/headers.hpp"
#include "lx_core/client/rest/http.hpp"
#include "lx_core/client/rest/json_body.hpp"
#include "lx_core/client/rest/rate_gate.hpp"
#include "lx_core/client/rest/request_builder.hpp"
#include "lx_core/client/rest/request_id.hpp"
#include "lx_core/domain/exchanges/common/error.hpp"
#include "lx_core/client/rest/exchange_error_handler.hpp"

namespace lx_core::client::rest {

using domain::exchanges::common::ExchangeError;
using RestResult = Result<RestResponse, ExchangeError>;

// The constants of the request frame; tests shorten them.
struct ExchangeClientOptions {
  std::chrono::nanoseconds time_limit = std::chrono::seconds(10);     // sending, up to the response head
  std::chrono::nanoseconds retry_pause = std::chrono::milliseconds(20);
  std::uint8_t max_attempts = 5;
  BodyLimits body{};  // reading the body: 10 s, 64 MiB
  // The pause after a rate-limit answer that names no wait.
  std::chrono::nanoseconds rate_limit_pause = std::chrono::seconds(1);

  // The defaults, with both time limits (sending, reading the body) taken
  // from ORVANE_REST_TIMEOUT_MS when it holds a whole number of milliseconds
  // from 1 to 600000; any other value is ignored with a warning.
  static ExchangeClientOptions from_environment();
};

inline constexpr std::string_view kRestTimeoutVariable = "ORVANE_REST_TIMEOUT_MS";

inline constexpr std::string_view kExchangeClientLogTarget = "lx_core::client::rest::exchange_client";

// "Error during creation of http <METHOD> request <request id>"
std::string format_request_error(HTTPMethod method, const RequestId& request_id);

namespace detail {

// A non-owning reference to the signing step of one request.
class SignFn {
 public:
  template <class F>
  explicit SignFn(const F& f) noexcept
      : ctx_(&f), call_([](const void* ctx, RequestBuilder b) { return (*static_cast<const F*>(ctx))(std::move(b)); }) {}
  RequestBuilder operator()(RequestBuilder b) const { return call_(ctx_, std::move(b)); }

 private:
  const void* ctx_;
  RequestBuilder (*call_)(const void*, RequestBuilder);
};

struct Transport {
  HttpSender* sender;
  const domain::exchanges::common::ExchangeErrorHandlerBase* error_handler;
  domain::exchanges::common::ExchangeErrorHandlerBase::CheckFn check;
  const ExchangeClientOptions* options;
  // The account's API key, masked in every answer before it is logged or
  // judged; empty when the headers builder has none.
  std::string_view api_key;
  // The market's rate-limit pause: a rate-limit answer starts it.
  RateGate* gate = nullptr;
  // The path of the request answered (what its rate limit counts) and the
  // host and port it went to (where an address-wide limit holds); set by
  // run_request.
  std::string_view path;
  std::string_view address;
};

// The table of what the market's rate limits count: the error handler's
// `static constexpr RateLimits rate_limits` where it has one.
template <class EH>
constexpr const RateLimits* rate_limits_of() noexcept {
  if constexpr (requires { EH::rate_limits; })
    return &EH::rate_limits;
  else
    return nullptr;
}

// The request could not be assembled; the text starts with format_request_error.
struct BuildFailure {
  std::string description;
};

using AttemptsOutcome = std::variant<HttpResponse, SendFailure, TimedOut, BuildFailure>;

// The attempts of one request under its time limit.
boost::asio::awaitable<AttemptsOutcome> send_with_retry(Transport transport, HTTPMethod method,
                                                        const boost::urls::url_view* uri,
                                                        std::shared_ptr<const std::string> body, SignFn sign,
                                                        std::string_view label, RequestId request_id,
                                                        std::int64_t start_time);

boost::asio::awaitable<RestResult> handle_response(Transport transport, std::variant<HttpResponse, SendFailure> response,
                                                   RequestId request_id, std::int64_t start_time, HTTPMethod method,
                                                   std::string_view label, std::string params);

// The frame: the refusal of a request while the market's rate-limit pause is
// in force (nothing sent), else the attempts, then the time-out error or the
// response handling.
boost::asio::awaitable<RestResult> run_request(Transport transport, HTTPMethod method, const boost::urls::url_view* uri,
                                               std::shared_ptr<const std::string> body, SignFn sign,
                                               std::string description, std::string_view label,
                                               RequestId request_id, std::int64_t start_time);

ExchangeError body_write_error(std::string writer_message);

}  // namespace detail

template <ErrorHandler EH, class HB>
class ExchangeClient {
 public:
  using ErrorHandlerType = domain::exchanges::common::ExchangeErrorHandler<EH>;
  using HeadersBuilderType = HB;

  // A client with its own new HTTPS client (and so its own connection pool),
  // its time limits from the environment (ExchangeClientOptions::from_environment).
  ExchangeClient(ErrorHandlerType error_handler, HB headers_builder)
      : ExchangeClient(std::move(error_handler), std::move(headers_builder), create_client(),
                       ExchangeClientOptions::from_environment()) {}

  // A client over the given sender (a scripted one in tests).
  ExchangeClient(ErrorHandlerType error_handler, HB headers_builder, std::shared_ptr<HttpSender> client,
                 ExchangeClientOptions options = {})
      : client_(std::move(client)),
        error_handler_(std::move(error_handler)),
        headers_builder_(std::move(headers_builder)),
        options_(options) {}

  const std::shared_ptr<HttpSender>& client() const noexcept { return client_; }
  const ErrorHandlerType& error_handler() const noexcept { return error_handler_; }
  const HB& headers_builder() const noexcept { return headers_builder_; }
  const ExchangeClientOptions& options() const noexcept { return options_; }

  // Arguments of every request operation:
  //   uri          the complete URI (scheme, host, path, query), sent unchanged on every attempt
  //   params       request parameters: the JSON body of the methods with one (absent: no body),
  //                and a fresh copy for the signer on every attempt
  //   extra        extra values for the signer, a fresh copy on every attempt
  //   description  a short text describing the call, printed by the response and error log lines
  //   label        the calling operation's name, printed in brackets in every log line; it must
  //                outlive the call (a literal, typically)
  template <class P = NoParams>
  boost::asio::awaitable<RestResult> get(boost::urls::url uri, std::optional<P> params,
                                         std::optional<ExtraHeaders> extra, std::string description,
                                         std::string_view label) const {
    return request<P>(HTTPMethod::GET, std::move(uri), std::move(params), std::move(extra), std::move(description),
                      label);
  }
  template <class P = NoParams>
  boost::asio::awaitable<RestResult> post(boost::urls::url uri, std::optional<P> params,
                                          std::optional<ExtraHeaders> extra, std::string description,
                                          std::string_view label) const {
    return request<P>(HTTPMethod::POST, std::move(uri), std::move(params), std::move(extra), std::move(description),
                      label);
  }
  template <class P = NoParams>
  boost::asio::awaitable<RestResult> put(boost::urls::url uri, std::optional<P> params,
                                         std::optional<ExtraHeaders> extra, std::string description,
                                         std::string_view label) const {
    return request<P>(HTTPMethod::PUT, std::move(uri), std::move(params), std::move(extra), std::move(description),
                      label);
  }
  // DELETE (the name is a C++ keyword).
  template <class P = NoParams>
  boost::asio::awaitable<RestResult> delete_(boost::urls::url uri, std::optional<P> params,
                                             std::optional<ExtraHeaders> extra, std::string description,
                                             std::string_view label) const {
    return request<P>(HTTPMethod::DELETE, std::move(uri), std::move(params), std::move(extra),
                      std::move(description), label);
  }
  template <class P = NoParams>
  boost::asio::awaitable<RestResult> patch(boost::urls::url uri, std::optional<P> params,
                                           std::optional<ExtraHeaders> extra, std::string description,
                                           std::string_view label) const {
    return request<P>(HTTPMethod::PATCH, std::move(uri), std::move(params), std::move(extra), std::move(description),
                      label);
  }

  // Reads the body of a response (or takes the send failure), logs it and
  // lets the error handler judge it.
  boost::asio::awaitable<RestResult> handle_response(std::variant<HttpResponse, SendFailure> response,
                                                     RequestId request_id, std::int64_t start_time, HTTPMethod method,
                                                     std::string_view label, std::string params) const {
    return detail::handle_response(transport(), std::move(response), request_id, start_time, method, label,
                                   std::move(params));
  }

  // ExchangeClient { client: ..., error_handler: ExchangeErrorHandler, headers_builder: ... }
  std::string debug() const {
    std::string out = "ExchangeClient { client: ";
    out += client_ ? client_->debug() : std::string("None");
    out += ", error_handler: ";
    out += error_handler_.debug();
    out += ", headers_builder: ";
    if constexpr (requires(const HB& hb) { { hb.debug() } -> std::convertible_to<std::string>; })
      out += headers_builder_.debug();
    else
      out += "HeadersBuilder";
    out += " }";
    return out;
  }

 private:
  detail::Transport transport() const {
    std::string_view key;
    if constexpr (requires(const HB& hb) { { hb.api_key() } -> std::convertible_to<std::string_view>; })
      key = headers_builder_.api_key();
    return detail::Transport{client_.get(), &error_handler_, &ErrorHandlerType::check, &options_, key, gate_.get()};
  }

  template <class P>
  boost::asio::awaitable<RestResult> request(HTTPMethod method, boost::urls::url uri, std::optional<P> params,
                                             std::optional<ExtraHeaders> extra, std::string description,
                                             std::string_view label) const {
    static_assert(HeadersBuilder<HB, P>, "the headers builder does not accept these parameters");
    const std::int64_t start_time = error_handler_.now();
    const RequestId request_id = new_request_id();
    std::shared_ptr<const std::string> body;
    if (method != HTTPMethod::GET && params) {
      auto text = write_json(*params);
      if (!text) co_return Err<ExchangeError>{detail::body_write_error(std::move(text).error())};
      body = std::make_shared<const std::string>(std::move(text).value());
    }
    const boost::urls::url_view view = uri;
    const auto sign = [&](RequestBuilder builder) {
      std::optional<P> params_copy = params;
      std::optional<ExtraHeaders> extra_copy = extra;
      return headers_builder_.add_headers(std::move(builder), view, method, std::move(params_copy),
                                          std::move(extra_copy));
    };
    RestResult result = co_await detail::run_request(transport(), method, &view, std::move(body),
                                                     detail::SignFn(sign), std::move(description), label,
                                                     request_id, start_time);
    co_return result;
  }

  std::shared_ptr<HttpSender> client_;
  ErrorHandlerType error_handler_;
  HB headers_builder_;
  ExchangeClientOptions options_;
  // One per market client, shared by its copies.
  std::shared_ptr<RateGate> gate_ = std::make_shared<RateGate>(detail::rate_limits_of<EH>());
};

}  // namespace lx_core::client::rest
