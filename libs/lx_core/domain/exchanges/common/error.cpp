#include "lx_core/domain/exchanges/common/error.hpp"

#include <utility>

#include "lx_core/fmt/escape.hpp"
#include "lx_core/fmt/number.hpp"

namespace lx_core::domain::exchanges::common {
namespace {

void append_code_debug(std::string& out, const std::optional<std::int64_t>& code) {
  if (!code) {
    out += "None";
    return;
  }
  out += "Some(";
  fmt::append_int(out, *code);
  out += ')';
}

}  // namespace

std::chrono::nanoseconds RetryDuration::to_chrono() const noexcept {
  using Rep = std::chrono::nanoseconds::rep;
  constexpr auto kMaxSecs = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max() / kNanosPerSec);
  if (secs_ > kMaxSecs) return std::chrono::nanoseconds::max();
  const Rep whole = static_cast<Rep>(secs_) * kNanosPerSec;
  if (whole > std::numeric_limits<Rep>::max() - static_cast<Rep>(nanos_)) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(whole + static_cast<Rep>(nanos_));
}

std::string RetryDuration::debug() const { return fmt::duration_debug(secs_, nanos_); }

std::string_view kind_name(ExchangeErrorKind kind) noexcept {
  switch (kind) {
    case ExchangeErrorKind::Unknown: return "Unknown";
    case ExchangeErrorKind::Timeout: return "Timeout";
    case ExchangeErrorKind::Send: return "Send";
    case ExchangeErrorKind::RateLimit: return "RateLimit";
    case ExchangeErrorKind::OrderNotFound: return "OrderNotFound";
    case ExchangeErrorKind::OrderCompleted: return "OrderCompleted";
    case ExchangeErrorKind::InsufficientFunds: return "InsufficientFunds";
    case ExchangeErrorKind::InvalidOrder: return "InvalidOrder";
    case ExchangeErrorKind::Authentication: return "Authentication";
    case ExchangeErrorKind::ParsingError: return "ParsingError";
    case ExchangeErrorKind::ServiceUnavailable: return "ServiceUnavailable";
    case ExchangeErrorKind::UnviableParameter: return "UnviableParameter";
  }
  return "Unknown";
}

std::string ExchangeErrorType::debug() const {
  std::string out(kind_name(kind_));
  if (kind_ == ExchangeErrorKind::RateLimit) {
    if (retry_after_) {
      out += "(Some(";
      fmt::append_duration_debug(out, retry_after_->secs(), retry_after_->subsec_nanos());
      out += "))";
    } else {
      out += "(None)";
    }
  }
  return out;
}

ExchangeError ExchangeError::send(lx_core::Error error) {
  return ExchangeError{ExchangeErrorKind::Send, error.diagnostic(), std::nullopt};
}

std::string ExchangeError::to_string() const {
  std::string out;
  out.reserve(message.size() + 64);
  out += "Type: ";
  out += error_type.debug();
  out += " Message: ";
  out += message;
  out += " Code ";
  append_code_debug(out, code);
  return out;
}

std::string ExchangeError::debug(bool pretty) const {
  std::string out;
  out.reserve(message.size() + 96);
  if (!pretty) {
    out += "ExchangeError { error_type: ";
    out += error_type.debug();
    out += ", message: ";
    fmt::append_debug_str(out, message);
    out += ", code: ";
    append_code_debug(out, code);
    out += " }";
    return out;
  }
  out += "ExchangeError {\n    error_type: ";
  if (error_type.is(ExchangeErrorKind::RateLimit)) {
    out += "RateLimit(\n        ";
    if (error_type.retry_after()) {
      out += "Some(\n            ";
      out += error_type.retry_after()->debug();
      out += ",\n        ),\n    ),\n";
    } else {
      out += "None,\n    ),\n";
    }
  } else {
    out += kind_name(error_type.kind());
    out += ",\n";
  }
  out += "    message: ";
  fmt::append_debug_str(out, message);
  out += ",\n    code: ";
  if (code) {
    out += "Some(\n        ";
    fmt::append_int(out, *code);
    out += ",\n    ),\n}";
  } else {
    out += "None,\n}";
  }
  return out;
}

}  // namespace lx_core::domain::exchanges::common
