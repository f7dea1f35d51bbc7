#include "lx_core/domain/exchanges/common/error_handler.hpp"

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

log::Level level_of(const ExchangeErrorType& type) {
  switch (type.kind()) {
    case ExchangeErrorKind::RateLimit:
    case ExchangeErrorKind::InsufficientFunds:
    case ExchangeErrorKind::InvalidOrder:
    case ExchangeErrorKind::Authentication:
      return log::Level::Error;
    default:
      return log::Level::Warn;
  }
}

}  // namespace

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
      found = ExchangeError{ExchangeErrorKind::Authentication, response.content, std::nullopt};
      break;
    case 403:
      if (is_kucoin(exchange_))
        found = ExchangeError{ExchangeErrorType::rate_limit(),
                              "The request is forbidden or Access limit breached in kucoin.", std::nullopt};
      else if (is_zoomex_banning(exchange_))
        found = ExchangeError{ExchangeErrorType::rate_limit(RetryDuration::from_secs(1800)),
                              "Your IP has been either temporarily banned by Zoomex.", std::nullopt};
      break;
    case 418:
      if (is_binance_banning(exchange_)) {
        LX_ERROR(kErrorHandlerLogTarget, "Binance ip banned response " + response.debug());
        found = ExchangeError{ExchangeErrorType::rate_limit(), "IP banned by Binance", std::nullopt};
      }
      break;
    case 429:
      found = ExchangeError{ExchangeErrorType::rate_limit(), std::string(), std::nullopt};
      break;
    case 503:
    case 504:
      found = ExchangeError{ExchangeErrorKind::ServiceUnavailable, response.content, std::nullopt};
      break;
    default:
      break;
  }
  if (!found) {
    if (response.content.empty() && accept_empty_body_) return std::nullopt;
    found = check(response);
    if (!found) return std::nullopt;
  }

  const log::Level level = level_of(found->error_type);
  if (log::enabled(level, kErrorHandlerLogTarget)) {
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
    log::write(level, kErrorHandlerLogTarget, std::move(line));
  }
  return found;
}

}  // namespace lx_core::domain::exchanges::common
