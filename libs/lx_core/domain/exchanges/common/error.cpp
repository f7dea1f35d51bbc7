/*
 * Turns exchange errors into text and answers whether a failed call left its outcome open. One
 * path builds the user's message from the kind, an optional wait, the message and the code; the
 * other writes debug text through the debug_fmt overloads. Both take kind names from kind_name, so
 * a renamed kind changes both texts.
 */
#include "lx_core/domain/exchanges/common/error.hpp"

#include <utility>

#include "lx_core/fmt/debug.hpp"
#include "lx_core/fmt/number.hpp"
#include "lx_core/utils/time.hpp"

namespace lx_core::domain::exchanges::common {
namespace {

// The kind as the user reads it: "RateLimit", "RateLimit (retry after 1800 s)".
void append_kind(std::string& out, const ExchangeErrorType& t) {
  out += kind_name(t.kind());
  // The wait passes through to_chrono, so a huge one is shown capped, while debug text keeps the
  // stored seconds and nanoseconds.
  if (t.retry_after()) {
    out += " (retry after ";
    out += utils::time::seconds_text(t.retry_after()->to_chrono());
    out += ')';
  }
}

}  // namespace

// Saturates at nanoseconds::max() instead of overflowing. With a 64-bit count, 9223372036 s still
// fits but leaves room for only 854775807 ns more, so 9223372036 s plus 900000000 ns gives the
// maximum.
std::chrono::nanoseconds RetryDuration::to_chrono() const noexcept {
  using Rep = std::chrono::nanoseconds::rep;
  constexpr auto kMaxSecs = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max() / kNanosPerSec);
  if (secs_ > kMaxSecs) return std::chrono::nanoseconds::max();
  const Rep whole = static_cast<Rep>(secs_) * kNanosPerSec;
  // Compares by subtraction because the sum itself could overflow, which is undefined for signed
  // integers.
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
  // Reached only by a value outside the listed kinds. Without a default label, compilers can warn
  // when a new kind has no case.
  return "Unknown";
}

std::string ExchangeErrorType::debug() const { return fmt::debug_string(*this); }

ExchangeError ExchangeError::send(lx_core::Error error) {
  return ExchangeError{ExchangeErrorKind::Send, error.diagnostic(), std::nullopt};
}

// An empty message or absent code drops its whole part; with both, the text reads "Type:
// InvalidOrder Message: bad qty (code 12)".
std::string ExchangeError::to_string() const {
  std::string out;
  out.reserve(message.size() + 64);
  out += "Type: ";
  append_kind(out, error_type);
  if (!message.empty()) {
    out += " Message: ";
    out += message;
  }
  if (code) {
    out += " (code ";
    fmt::append_int(out, *code);
    out += ')';
  }
  return out;
}

std::string ExchangeError::debug(bool pretty) const { return fmt::debug_string(*this, pretty); }

bool outcome_unknown(const lx_core::Error& error) noexcept {
  // The downcast gives null for any other error type, which then counts as a known outcome.
  const auto* exchange = error.downcast<ExchangeError>();
  return exchange != nullptr && exchange->outcome_unknown;
}

void debug_fmt(fmt::DebugWriter& w, const RetryDuration& d) {
  std::string text;
  fmt::append_duration_debug(text, d.secs(), d.subsec_nanos());
  w.write(text);
}

// RateLimit keeps its tuple form even when no wait is set.
void debug_fmt(fmt::DebugWriter& w, const ExchangeErrorType& t) {
  if (t.is(ExchangeErrorKind::RateLimit))
    w.tuple("RateLimit").field(t.retry_after()).finish();
  else
    w.unit(kind_name(t.kind()));
}

void debug_fmt(fmt::DebugWriter& w, const ExchangeError& e) {
  w.struct_("ExchangeError")
      .field("error_type", e.error_type)
      .field("message", e.message)
      .field("code", e.code)
      .finish();
}

}  // namespace lx_core::domain::exchanges::common
