/*
 * Carries one exchange request from the rate-limit check to a judged answer. run_request records
 * the request's path and address, refuses it while a pause holds, then hands it to send_with_retry
 * and turns the outcome into an error or passes it to handle_response, which reads, masks, logs
 * and judges the body. A rate-limit verdict there starts the pause that gate_refusal sees on later
 * requests. The coroutines hold raw pointers and views (the URI, the label, the signer, the fields
 * of Transport), so the caller must keep those alive until the result is delivered.
 */
#include "lx_core/client/rest/exchange_client.hpp"

#include <charconv>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lx_core/fmt/number.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/utils/text.hpp"

namespace lx_core::client::rest {

using domain::exchanges::common::ExchangeErrorKind;

ExchangeClientOptions ExchangeClientOptions::from_environment() {
  ExchangeClientOptions options;
  // getenv needs a null-terminated string, which a string_view does not promise, hence the copy.
  const std::string name(kRestTimeoutVariable);
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return options;
  const std::string_view text(value);
  std::uint64_t millis = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), millis);
  // Comparing end with the end of the text rejects trailing characters: "500ms" parses as 500 but
  // stops at the 'm'. An empty value or a number too large for 64 bits shows up in ec instead.
  if (ec != std::errc() || end != text.data() + text.size() || millis < 1 || millis > 600'000) {
    LX_WARN(kExchangeClientLogTarget, name + " must be a whole number of milliseconds from 1 to 600000; ignoring \"" +
                                          std::string(text) + "\"");
    return options;
  }
  // The two phases are limited separately: 3000 gives 3 s up to the response head and then another
  // 3 s for the body.
  options.time_limit = std::chrono::milliseconds(millis);
  options.body.time_limit = options.time_limit;
  return options;
}

std::string format_request_error(HTTPMethod method, const RequestId& request_id) {
  std::string out = "Error during creation of http ";
  out += to_string(method);
  out += " request ";
  out += to_string(request_id);
  return out;
}

namespace detail {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Bodies longer than this are cut in the text of a decoding error.
constexpr std::size_t kMaxBytesInMessage = 64 * 1024;

// Sleeps until `until`.
asio::awaitable<void> sleep_until(Clock::time_point until) {
  asio::steady_timer timer(co_await asio::this_coro::executor, until);
  // as_tuple delivers a cancelled wait as a value instead of an exception, and the value is
  // dropped, so a caller has to look at the clock itself after waking.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The result points into the URI's own buffer, so it is valid only as long as that URI is neither
// changed nor destroyed.
std::string_view uri_path(const boost::urls::url_view& uri) {
  std::string_view path = uri.encoded_path();
  return path.empty() ? std::string_view("/") : path;
}

void log_failed_send(log::Level level, std::string_view label, const SendFailure& failure) {
  if (log::enabled(level, kExchangeClientLogTarget))
    log::write(level, kExchangeClientLogTarget,
               "REQUEST: [" + std::string(label) + "] Failed to send request: " + failure.description, __FILE__,
               __LINE__);
}

// Strict UTF-8 check: the length of the valid prefix, and the length of the
// bad sequence (absent when the input ends inside a sequence).
struct Utf8Check {
  bool ok = true;
  // Stays 0 on success as well, so it means something only when ok is false.
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;
};

// Walks one sequence at a time; the lead byte fixes the length n and the range of the second byte.
// For 'a' E2 82 the lead at 1 needs three bytes and the input ends, giving valid_up_to 1 and no
// error_len. For 'a' E2 28 the second byte is out of range, giving valid_up_to 1 and error_len 1.
Utf8Check check_utf8(std::string_view s) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = byte(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = 0;
    // Only the second byte has a narrowed range: after E0 and F0 it shuts out overlong forms,
    // after ED the surrogates, after F4 values above U+10FFFF. C0, C1, F5 and up, and stray
    // continuation bytes cannot start a sequence and fail with length 1.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c == 0xE0) { n = 3; lo = 0xA0; }
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) n = 3;
    else if (c == 0xED) { n = 3; hi = 0x9F; }
    else if (c == 0xF0) { n = 4; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) n = 4;
    else if (c == 0xF4) { n = 4; hi = 0x8F; }
    else return {false, i, 1};
    for (std::size_t k = 1; k < n; ++k) {
      if (i + k >= s.size()) return {false, i, std::nullopt};
      const unsigned char cc = byte(i + k);
      const unsigned char klo = k == 1 ? lo : 0x80, khi = k == 1 ? hi : 0xBF;
      if (cc < klo || cc > khi) return {false, i, k};
    }
    i += n;
  }
  return {};
}

// b"..." with printable ASCII as is (backslash and quote escaped), \n \r \t
// \0, and \xNN for every other byte.
std::string byte_string_literal(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The cut counts input bytes, not output characters; since one byte can become four characters
  // (\xNN), the text may grow to about four times the limit. The suffix then gives the full input
  // size.
  const std::string_view shown = bytes.substr(0, kMaxBytesInMessage);
  std::string out;
  out.reserve(shown.size() + 16);
  out += "b\"";
  for (unsigned char c : shown) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out += static_cast<char>(c);
        } else {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        }
    }
  }
  out += '"';
  if (shown.size() < bytes.size()) out += "... (" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

ExchangeError transport_error(ExchangeErrorKind kind, std::string message, bool outcome_unknown = false) {
  return ExchangeError{kind, std::move(message), std::nullopt, outcome_unknown};
}

// A 4xx answer is the server's refusal, whatever its body holds.
bool refusal_status(std::uint16_t status) noexcept { return status >= 400 && status < 500; }

// The exchange an address-wide pause belongs to: the market's name up to
// its first '_' ("bybit" for bybit_linear and bybit_spot). An address
// serves one exchange; the name keeps apart exchanges that one test server
// stands for on one port.
std::string_view exchange_name(const Transport& transport) noexcept {
  // A name without '_' is used whole, because find returns npos and substr then runs to the end.
  const std::string_view market = domain::exchanges::entities::to_string(transport.error_handler->exchange());
  return market.substr(0, market.find('_'));
}

}  // namespace

// Reached from the ExchangeClient template before anything is sent, so outcome_unknown keeps its
// default of false.
ExchangeError body_write_error(std::string writer_message) {
  return transport_error(ExchangeErrorKind::ParsingError, std::move(writer_message));
}

asio::awaitable<AttemptsOutcome> send_with_retry(Transport transport, HTTPMethod method,
                                                 const boost::urls::url_view* uri,
                                                 std::shared_ptr<const std::string> body, SignFn sign,
                                                 std::string_view label, RequestId request_id,
                                                 std::int64_t start_time) {
  const ExchangeClientOptions& opt = *transport.options;
  // Fixed once, before the loop: attempts and the pauses between them share this one deadline
  // instead of starting a new limit on each retry.
  const auto deadline = Clock::now() + opt.time_limit;
  const std::string_view body_text = body ? std::string_view(*body) : std::string_view();
  const std::string_view path = uri_path(*uri);
  const bool has_host = uri->has_authority() && !uri->encoded_host().empty();
  // A setting of 0 still makes one attempt; without this the unsigned decrement below would wrap
  // round to a huge count.
  unsigned attempts_left = opt.max_attempts == 0 ? 1 : opt.max_attempts;

  for (;;) {
    // Counted down before sending, so after a failure it holds the retries still allowed: with 5
    // attempts, the first failure leaves 4.
    --attempts_left;

    RequestBuilder builder = sign(RequestBuilder(method));
    if (!has_host) builder.set_error("InvalidUri(MissingAuthority)");
    builder.header("connection", "keep-alive");
    // A request that cannot be built ends here, before it is logged or sent, and is not retried.
    if (builder.has_error())
      co_return AttemptsOutcome{BuildFailure{format_request_error(method, request_id) + ": " + *builder.error()}};

    transport.error_handler->request_log(label, request_id, start_time, body_text, path);

    // The URI text is copied and the body pointer shared rather than moved, because a later
    // attempt needs both again. The headers belong to this attempt's builder and can be moved out.
    HttpRequest request{method, std::string(uri->buffer()), std::move(builder).take_headers(), body};
    SendOutcome outcome = co_await transport.sender->send(std::move(request), deadline);
    // A response head of whatever status ends the loop, so a 500 is not retried here; judging it
    // is left to handle_response.
    if (auto* response = std::get_if<HttpResponse>(&outcome)) co_return AttemptsOutcome{std::move(*response)};
    if (std::holds_alternative<TimedOut>(outcome)) co_return AttemptsOutcome{TimedOut{}};

    SendFailure failure = std::get<SendFailure>(std::move(outcome));
    if (attempts_left == 0) co_return AttemptsOutcome{std::move(failure)};
    // A GET goes on to the retry even after it was written, as repeating a read places no second
    // order.
    if (failure.request_written && method != HTTPMethod::GET) {
      // The exchange may have received it: sending an order again could
      // duplicate it, so the failure goes back to the caller, which reports
      // it.
      log_failed_send(log::Level::Debug, label, failure);
      LX_DEBUG(kExchangeClientLogTarget,
               "REQUEST: [" + std::string(label) + "] not retried: the request may have reached the exchange");
      co_return AttemptsOutcome{std::move(failure)};
    }
    // A step of the request: the caller reports the failure that ends the
    // retries, and a retry that succeeds leaves nothing to report.
    log_failed_send(log::Level::Debug, label, failure);
    LX_DEBUG(kExchangeClientLogTarget,
             "REQUEST: [" + std::string(label) + "] " + std::to_string(attempts_left) + " retries remaining");

    // The pause is cut at the deadline: with 5 ms left and a 20 ms pause it sleeps 5 ms, and the
    // check after it then reports TimedOut in place of the last send failure.
    const auto resume = std::min(Clock::now() + opt.retry_pause, deadline);
    co_await sleep_until(resume);
    if (Clock::now() >= deadline) co_return AttemptsOutcome{TimedOut{}};
  }
}

asio::awaitable<RestResult> handle_response(Transport transport, std::variant<HttpResponse, SendFailure> response,
                                            RequestId request_id, std::int64_t start_time, HTTPMethod method,
                                            std::string_view label, std::string params) {
  const std::string id = to_string(request_id);
  if (auto* failure = std::get_if<SendFailure>(&response)) {
    std::string text = "Unable to send ";
    text += to_string(method);
    text += " request, request_id: ";
    text += id;
    text += ": ";
    text += failure->description;
    ExchangeError error = ExchangeError::send(lx_core::Error(std::move(text)));
    // Keeps the sender's knowledge of whether the request went out, so a caller can tell a failed
    // connection from an order that may have been placed.
    error.outcome_unknown = failure->request_written;
    co_return Err<ExchangeError>{std::move(error)};
  }

  HttpResponse& head = std::get<HttpResponse>(response);
  const std::uint16_t status = head.status;
  HeaderMap headers = std::move(head.headers);
  // Starts as an error so that a response without a body reader takes the same failure path as a
  // read that broke off.
  Result<std::string, std::string> read = Err<std::string>{std::string("no response body")};
  if (head.body) read = co_await head.body->read_all(transport.options->body);
  head.body.reset();
  if (!read) {
    // An unreadable body leaves the outcome open unless the status was 4xx: a 200 or 502 sets
    // outcome_unknown, a 404 does not.
    co_return Err<ExchangeError>{transport_error(
        ExchangeErrorKind::ParsingError,
        "Unable to convert response body to bytes, request_id: " + id + ": " + std::move(read).error(),
        !refusal_status(status))};
  }
  std::string bytes = std::move(read).value();
  // Must come before the UTF-8 check and the logging, since the error text below quotes these
  // bytes and response_log receives them.
  lx_core::utils::text::mask_key(bytes, transport.api_key);

  const Utf8Check utf8 = check_utf8(bytes);
  if (!utf8.ok) {
    std::string message = "Unable to convert response content from utf8: ";
    message += byte_string_literal(bytes);
    message += ", request_id: ";
    message += id;
    message += utf8.error_len ? ": invalid UTF-8 at byte " : ": UTF-8 cut short at byte ";
    message += std::to_string(utf8.valid_up_to);
    co_return Err<ExchangeError>{
        transport_error(ExchangeErrorKind::ParsingError, std::move(message), !refusal_status(status))};
  }

  RestResponse rest{status, std::move(bytes), std::move(headers)};
  // Logged before it is judged, so an answer that turns out to be an error is in the log as well.
  transport.error_handler->response_log(label, params, rest, request_id, start_time);
  if (auto error = transport.error_handler->decide(rest, params, request_id, transport.check)) {
    // An address-wide limit pauses the shared gates, other limits this client's gate. When
    // handle_response is called directly through ExchangeClient, the address is empty and the
    // client's own gate takes the pause in both cases.
    if (transport.gate != nullptr && error->error_type.is(ExchangeErrorKind::RateLimit)) {
      if (address_wide(transport.gate->limits(), *error) && !transport.address.empty())
        AddressRateGates::process().pause(exchange_name(transport), transport.address, *error,
                                          transport.options->rate_limit_pause);
      else
        transport.gate->pause(*error, Endpoint{method, transport.path}, transport.options->rate_limit_pause);
    }
    co_return Err<ExchangeError>{std::move(*error)};
  }
  co_return rest;
}

namespace {

// The refusal of a request while the market's rate-limit pause is in force
// (logged at debug), or nothing.
std::optional<ExchangeError> gate_refusal(const Transport& transport, HTTPMethod method, std::string_view label) {
  // Without a gate the address-wide pauses are not consulted either.
  if (transport.gate == nullptr) return std::nullopt;
  // The usual case: no pause anywhere, two reads.
  if (!AddressRateGates::process().maybe_paused() && !transport.gate->maybe_paused()) return std::nullopt;
  const std::string_view market = domain::exchanges::entities::to_string(transport.error_handler->exchange());
  // The address-wide pause is asked first; the client's own gate is consulted only if that one
  // lets the request through.
  auto refused = AddressRateGates::process().refusal(exchange_name(transport), transport.address, market);
  if (!refused) refused = transport.gate->refusal(market, Endpoint{method, transport.path});
  if (refused && log::enabled(log::Level::Debug, kExchangeClientLogTarget))
    log::write(log::Level::Debug, kExchangeClientLogTarget,
               "REQUEST: [" + std::string(label) + "] not sent: " + refused->to_string());
  return refused;
}

}  // namespace

asio::awaitable<RestResult> run_request(Transport transport, HTTPMethod method, const boost::urls::url_view* uri,
                                        std::shared_ptr<const std::string> body, SignFn sign,
                                        std::string description, std::string_view label, RequestId request_id,
                                        std::int64_t start_time) {
  // Both must be set before gate_refusal, which looks up pauses by them, and handle_response later
  // files a new pause under the same values. They are views into *uri.
  transport.path = uri_path(*uri);
  transport.address = uri->encoded_host_and_port();
  // Checked once per request, ahead of the first attempt; the retries inside send_with_retry do
  // not ask again.
  if (auto refused = gate_refusal(transport, method, label)) co_return Err<ExchangeError>{std::move(*refused)};
  AttemptsOutcome outcome =
      co_await send_with_retry(transport, method, uri, std::move(body), sign, label, request_id, start_time);

  if (std::holds_alternative<TimedOut>(outcome)) {
    std::string message = method == HTTPMethod::GET ? "Request timed out in " : "request timed out in ";
    message += fmt::duration_debug(std::chrono::duration_cast<std::chrono::nanoseconds>(transport.options->time_limit));
    // The request may have been written and acted on before the time ran out.
    co_return Err<ExchangeError>{transport_error(ExchangeErrorKind::Timeout, std::move(message), true)};
  }
  // Reported with outcome_unknown false, since the request that failed to build was not sent.
  if (auto* build = std::get_if<BuildFailure>(&outcome))
    co_return Err<ExchangeError>{transport_error(ExchangeErrorKind::UnviableParameter, std::move(build->description))};

  // Narrows the four outcomes to the two handle_response accepts. Time-outs and build failures
  // have returned above, so what is not a response must be a SendFailure and std::get cannot
  // throw.
  std::variant<HttpResponse, SendFailure> handed;
  if (auto* response = std::get_if<HttpResponse>(&outcome)) handed = std::move(*response);
  else handed = std::get<SendFailure>(std::move(outcome));
  RestResult result =
      co_await handle_response(transport, std::move(handed), request_id, start_time, method, label,
                               std::move(description));
  co_return result;
}

}  // namespace detail
}  // namespace lx_core::client::rest
