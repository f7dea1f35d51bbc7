#include "lx_core/client/rest/exchange_error_handler.hpp"

#include <boost/json/parse.hpp>

#include "lx_core/fmt/number.hpp"
#include "lx_core/log/log.hpp"

namespace lx_core::domain::exchanges::common {
namespace {

using client::rest::RestResponse;
using entities::Exchange;

bool is_kucoin(Exchange e) {
  return e == Exchange::KucoinSpot || e == Exchange::KucoinLinear || e == Exchange::KucoinInverse;
}
bool is_zoomex_banning(Exchange e) { return e == Exchange::ZoomexLinear || e == Exchange::ZoomexInverse; }
bool is_binance_banning(Exchange e) {
  return e == Exchange::BinanceSpot || e == Exchange::BinanceLinear || e == Exchange::BinanceInverse;
}

// The longest start of a body that an error message quotes.
constexpr std::size_t kQuotedBodyBytes = 200;

bool reads_as_json(std::string_view text) {
  boost::system::error_code ec;
  (void)boost::json::parse(text, ec);
  return !ec;
}

// Up to kQuotedBodyBytes of the body, cut at a character boundary (the body
// is valid UTF-8), each run of white space made one space, "..." when cut.
std::string body_start(std::string_view body) {
  std::size_t end = body.size();
  if (end > kQuotedBodyBytes) {
    end = kQuotedBodyBytes;
    while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
  }
  std::string out;
  out.reserve(end + 3);
  bool space = false;
  for (const char c : body.substr(0, end)) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  if (end < body.size()) out += "...";
  return out;
}

// What an error answer says when its body is not the exchange's JSON.
ExchangeError status_error(ExchangeErrorType type, const RestResponse& response) {
  return ExchangeError{type, status_text(response.status, response.content), std::nullopt};
}

// The body itself when it is JSON (the exchange's words), otherwise the
// status and the start of the body.
std::string answer_text(const RestResponse& response) {
  return reads_as_json(response.content) ? response.content : status_text(response.status, response.content);
}

// The wait of a "Retry-After" header in whole seconds (the form exchanges
// use); nothing when absent or in another form.
std::optional<RetryDuration> retry_after_header(const RestResponse& response) {
  const auto value = response.header.get("retry-after");
  if (!value || value->empty() || value->size() > 9) return std::nullopt;
  std::uint64_t secs = 0;
  for (const char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    secs = secs * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return RetryDuration::from_secs(secs);
}

// A rate-limit status (429, Binance's 418): the exchange's code and words
// when its body carries them (read by the market's check), after `prefix`
// when one is given; else `prefix`, or without one the status and the start
// of the body. The wait is the one the check read (Bybit's reset time); the
// caller falls back on "Retry-After".
ExchangeError rate_limit_answer(const RestResponse& response, ExchangeErrorHandlerBase::CheckFn check,
                                std::string_view prefix = {}) {
  ExchangeError out{ExchangeErrorType::rate_limit(), std::string(prefix), std::nullopt};
  std::optional<ExchangeError> said = check(response);
  if (said && !said->error_type.is(ExchangeErrorKind::ParsingError) && (said->code || !said->message.empty())) {
    if (!said->message.empty()) out.message = prefix.empty() ? said->message : out.message + ": " + said->message;
    out.code = said->code;
    out.address_wide = said->address_wide;
    if (said->error_type.retry_after()) out.error_type = said->error_type;
  } else if (prefix.empty() && !response.content.empty()) {
    out.message = status_text(response.status, response.content);
  }
  return out;
}

}  // namespace

std::string status_text(std::uint16_t status, std::string_view body) {
  std::string out = "HTTP " + std::to_string(status);
  if (const std::string_view reason = client::rest::reason_phrase(status); !reason.empty()) {
    out += ' ';
    out += reason;
  }
  std::string start = body_start(body);
  if (!start.empty()) out += ": " + start;
  return out;
}

void ExchangeErrorHandlerBase::request_log(std::string_view operation, const client::rest::RequestId& request_id,
                                           std::int64_t start_time, std::string_view body,
                                           std::string_view uri_path) const {
  if (!log::enabled(log::Level::Info, kErrorHandlerLogTarget)) return;
  std::string line;
  line.reserve(96 + operation.size() + exchange_account_id_.size() + body.size() + uri_path.size());
  line += "REQUEST: [";
  line += operation;
  line += "] on ";
  line += exchange_account_id_;
  line += ", with body: ";
  line += body;
  line += ", uri: ";
  line += uri_path;
  line += ", request_id: ";
  line += client::rest::to_string(request_id);
  line += " at ";
  fmt::append_int(line, start_time);
  log::write(log::Level::Info, kErrorHandlerLogTarget, std::move(line));
}

void ExchangeErrorHandlerBase::response_log(std::string_view operation, std::string_view params,
                                            const RestResponse& response, const client::rest::RequestId& request_id,
                                            std::int64_t start_time) const {
  const std::int64_t now = clock_();
  if (!log::enabled(log::Level::Info, kErrorHandlerLogTarget)) return;
  std::string line = "RESPONSE: [";
  line += operation;
  line += "] on ";
  line += exchange_account_id_;
  line += ", ";
  line += response.debug();
  line += ", | params ";
  line += params;
  line += ", request_id: ";
  line += client::rest::to_string(request_id);
  line += " at ";
  fmt::append_int(line, now);
  line += " took ";
  fmt::append_int(line, now - start_time);
  line += "ns";
  log::write(log::Level::Info, kErrorHandlerLogTarget, std::move(line));
}

std::optional<ExchangeError> ExchangeErrorHandlerBase::decide(const RestResponse& response, std::string_view params,
                                                              const client::rest::RequestId& request_id,
                                                              CheckFn check) const {
  std::optional<ExchangeError> found;
  switch (response.status) {
    case 401:
      found = ExchangeError{ExchangeErrorKind::Authentication, answer_text(response), std::nullopt};
      break;
    case 403:
      if (is_kucoin(exchange_))
        found = ExchangeError{ExchangeErrorType::rate_limit(),
                              "The request is forbidden or Access limit breached in kucoin.", std::nullopt};
      else if (is_zoomex_banning(exchange_))
        found = ExchangeError{ExchangeErrorType::rate_limit(RetryDuration::from_secs(1800)),
                              "Your IP has been either temporarily banned by Zoomex.", std::nullopt, false,
                              /*address_wide=*/true};
      break;
    case 418:
      if (is_binance_banning(exchange_)) {
        LX_DEBUG(kErrorHandlerLogTarget, "Binance ip banned response " + response.debug());
        found = rate_limit_answer(response, check, "IP banned by Binance");
      }
      break;
    case 429:
      found = rate_limit_answer(response, check);
      break;
    case 503:
    case 504:
      found = ExchangeError{ExchangeErrorKind::ServiceUnavailable, answer_text(response), std::nullopt};
      break;
    default:
      break;
  }
  const bool error_status = response.status >= 400;
  if (!found) {
    if (response.content.empty() && accept_empty_body_ && !error_status) return std::nullopt;
    found = check(response);
    // An error answer that is not the exchange's JSON (a proxy's page, say)
    // is told by its status.
    const bool unread = found ? found->error_type.is(ExchangeErrorKind::ParsingError)
                              : error_status && !reads_as_json(response.content);
    if (error_status && unread) {
      const auto kind = response.status >= 500 ? ExchangeErrorKind::ServiceUnavailable : ExchangeErrorKind::Unknown;
      found = status_error(kind, response);
    }
    if (!found) return std::nullopt;
  }
  if (found->error_type.is(ExchangeErrorKind::RateLimit) && !found->error_type.retry_after())
    found->error_type = ExchangeErrorType::rate_limit(retry_after_header(response));
  // A 5xx answer, or a success answer that does not read, leaves open
  // whether the exchange acted on the request.
  found->outcome_unknown = response.status >= 500 ||
                           (!error_status && found->error_type.is(ExchangeErrorKind::ParsingError));

  // The error goes back to the caller, which reports it (an exception, or
  // the log record of a task that no caller waits for); the request, the
  // answer and its headers are the detail behind it.
  if (log::enabled(log::Level::Debug, kErrorHandlerLogTarget)) {
    const std::string id = client::rest::to_string(request_id);
    std::string summary;
    summary.reserve(found->message.size() + 512);
    summary += "Response has an error ";
    summary += found->error_type.debug();
    summary += ", on exchange_account_id ";
    summary += exchange_account_id_;
    summary += ", request_id: ";
    summary += id;
    summary += ": ";
    summary += found->debug();
    summary += ", params: ";
    summary += params;
    std::string line = "Request_id: " + id + ". Message: " + summary + ". Response: " + response.debug();
    log::write(log::Level::Debug, kErrorHandlerLogTarget, std::move(line));
  }
  return found;
}

}  // namespace lx_core::domain::exchanges::common
