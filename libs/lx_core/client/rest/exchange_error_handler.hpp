#pragma once
// The error policy that every ExchangeClient holds: the request and response
// log lines, and the decision whether a response is an error (first by HTTP
// status, with a few rules for particular markets, then by the market's own
// check of the body).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lx_core/client/rest/error_handler.hpp"
#include "lx_core/client/rest/common.hpp"
#include "lx_core/client/rest/request_id.hpp"
#include "lx_core/domain/exchanges/common/error.hpp"
#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/log/log.hpp"

namespace lx_core::domain::exchanges::common {

inline constexpr std::string_view kErrorHandlerLogTarget = "lx_core::domain::exchanges::common";

// A request's description ("Place order for OrderRequest { ... }"), which
// only the RESPONSE line (INFO) and the detail behind a refusal (DEBUG)
// print: made by `make` when such records are written, empty otherwise, so
// a placement does not pay for a text nobody reads.
template <class Make>
std::string request_description(Make&& make) {
  if (!log::enabled(log::Level::Info, kErrorHandlerLogTarget)) return {};
  return std::forward<Make>(make)();
}

// "HTTP 502 Bad Gateway: <html> <head>...": how an error answer whose body
// is not the exchange's JSON is told. The start of the body (200 bytes at
// most, white space runs made one space) follows the status and its reason.
std::string status_text(std::uint16_t status, std::string_view body);

// The part that does not depend on the market's check.
class ExchangeErrorHandlerBase {
 public:
  using CheckFn = std::optional<ExchangeError> (*)(const client::rest::RestResponse&);

  ExchangeErrorHandlerBase(std::string exchange_account_id, bool accept_empty_body, entities::Exchange exchange,
                           client::rest::WallClock clock = &client::rest::system_now_nanos)
      : exchange_account_id_(std::move(exchange_account_id)),
        accept_empty_body_(accept_empty_body),
        exchange_(exchange),
        clock_(clock ? clock : &client::rest::system_now_nanos) {}

  // The client identifier of the market client, printed in every log line.
  const std::string& exchange_account_id() const noexcept { return exchange_account_id_; }
  // When set, an empty body that no status rule claims passes unchecked.
  bool accept_empty_body() const noexcept { return accept_empty_body_; }
  entities::Exchange exchange() const noexcept { return exchange_; }
  // The wall clock of the log lines and request start times.
  std::int64_t now() const noexcept { return clock_(); }

  // Info: "REQUEST: [<operation>] on <account>, with body: <body>, uri: <path>,
  // request_id: <id> at <start_time>".
  void request_log(std::string_view operation, const client::rest::RequestId& request_id, std::int64_t start_time,
                   std::string_view body, std::string_view uri_path) const;

  // Reads the clock, then at info: "RESPONSE: [<operation>] on <account>,
  // <response debug>, | params <params>, request_id: <id> at <now> took <now -
  // start_time>ns".
  void response_log(std::string_view operation, std::string_view params, const client::rest::RestResponse& response,
                    const client::rest::RequestId& request_id, std::int64_t start_time) const;

  // The status rules, then `check` for every response they do not claim; a
  // rate-limit status (429, Binance's 418) carries the exchange's code and
  // words as `check` reads them from its body, and a rate limit without a
  // wait of its own takes the one of a "Retry-After" header (seconds); a
  // found error is logged (error level for RateLimit, InsufficientFunds,
  // InvalidOrder and Authentication, warn otherwise) and returned. An error
  // status (4xx, 5xx) whose body is not the exchange's JSON (the check
  // cannot read it, or finds nothing in a body that is no JSON) is told by
  // status_text: ServiceUnavailable for 5xx, Unknown for 4xx; the 401, 503
  // and 504 rules quote the body itself only when it is JSON. An empty body
  // passes unchecked only with a success status. The error's outcome is
  // unknown for every 5xx answer and for an unreadable success answer.
  std::optional<ExchangeError> decide(const client::rest::RestResponse& response, std::string_view params,
                                      const client::rest::RequestId& request_id, CheckFn check) const;

  // "ExchangeErrorHandler"
  std::string debug() const { return "ExchangeErrorHandler"; }

 private:
  std::string exchange_account_id_;
  bool accept_empty_body_;
  entities::Exchange exchange_;
  client::rest::WallClock clock_;
};

template <client::ErrorHandler EH>
class ExchangeErrorHandler : public ExchangeErrorHandlerBase {
 public:
  using Check = EH;
  using ExchangeErrorHandlerBase::ExchangeErrorHandlerBase;

  // Absent: the response is not an error.
  std::optional<ExchangeError> get_rest_error(const client::rest::RestResponse& response, std::string_view params,
                                              const client::rest::RequestId& request_id) const {
    return decide(response, params, request_id, &check);
  }

  static std::optional<ExchangeError> check(const client::rest::RestResponse& response) {
    return EH::check_error(response);
  }
};

}  // namespace lx_core::domain::exchanges::common
