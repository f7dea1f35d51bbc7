#pragma once
// The failure value of every operation that talks to an exchange.

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "lx_core/utils/error.hpp"

namespace lx_core::fmt {
class DebugWriter;
}

namespace lx_core::domain::exchanges::common {

// A non-negative span of whole seconds and nanoseconds: how long an exchange
// asks the caller to wait before trying again.
class RetryDuration {
 public:
  static constexpr std::uint32_t kNanosPerSec = 1'000'000'000;

  constexpr RetryDuration() = default;
  // Nanoseconds of a second or more carry into the seconds (saturating).
  constexpr RetryDuration(std::uint64_t secs, std::uint32_t nanos) {
    const std::uint64_t carry = nanos / kNanosPerSec;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    if (secs > kMax - carry) {
      secs_ = kMax;
      nanos_ = kNanosPerSec - 1;
    } else {
      secs_ = secs + carry;
      nanos_ = nanos % kNanosPerSec;
    }
  }
  static constexpr RetryDuration from_secs(std::uint64_t secs) { return {secs, 0}; }
  static constexpr RetryDuration from_millis(std::uint64_t millis) {
    return {millis / 1000, static_cast<std::uint32_t>(millis % 1000) * 1'000'000u};
  }
  // A negative span counts as zero.
  template <class Rep, class Period>
  static constexpr RetryDuration from_chrono(std::chrono::duration<Rep, Period> d) {
    using std::chrono::duration_cast;
    if (d <= d.zero()) return {};
    const auto secs = duration_cast<std::chrono::seconds>(d);
    const auto nanos = duration_cast<std::chrono::nanoseconds>(d - secs);
    return {static_cast<std::uint64_t>(secs.count()), static_cast<std::uint32_t>(nanos.count())};
  }

  constexpr std::uint64_t secs() const noexcept { return secs_; }
  constexpr std::uint32_t subsec_nanos() const noexcept { return nanos_; }
  // The span in nanoseconds, saturating at the largest count.
  std::chrono::nanoseconds to_chrono() const noexcept;

  // "1800s", "1.5s", "250ms", "0ns".
  std::string debug() const;

  friend constexpr bool operator==(const RetryDuration&, const RetryDuration&) = default;

 private:
  std::uint64_t secs_ = 0;
  std::uint32_t nanos_ = 0;
};

// The kinds of exchange failure, in declaration order.
enum class ExchangeErrorKind : std::uint8_t {
  Unknown,
  Timeout,
  Send,
  RateLimit,
  OrderNotFound,
  OrderCompleted,
  InsufficientFunds,
  InvalidOrder,
  Authentication,
  ParsingError,
  ServiceUnavailable,
  UnviableParameter,
};

// The kind's name: "Unknown", "RateLimit", ...
std::string_view kind_name(ExchangeErrorKind kind) noexcept;

// The kind of an exchange failure; `RateLimit` carries an optional retry
// duration (absent and zero are different values).
class ExchangeErrorType {
 public:
  constexpr ExchangeErrorType() = default;
  // Any kind; `RateLimit` gets no retry duration.
  constexpr ExchangeErrorType(ExchangeErrorKind kind) noexcept : kind_(kind) {}  // NOLINT: implicit by design
  static constexpr ExchangeErrorType rate_limit(std::optional<RetryDuration> retry_after = std::nullopt) noexcept {
    ExchangeErrorType t(ExchangeErrorKind::RateLimit);
    t.retry_after_ = retry_after;
    return t;
  }

  constexpr ExchangeErrorKind kind() const noexcept { return kind_; }
  constexpr bool is(ExchangeErrorKind kind) const noexcept { return kind_ == kind; }
  // The retry duration of `RateLimit`; absent for every other kind.
  constexpr const std::optional<RetryDuration>& retry_after() const noexcept { return retry_after_; }

  // The kind's name; `RateLimit` adds its optional duration:
  // "Authentication", "RateLimit(None)", "RateLimit(Some(1800s))".
  std::string debug() const;

  friend constexpr bool operator==(const ExchangeErrorType&, const ExchangeErrorType&) = default;

 private:
  ExchangeErrorKind kind_ = ExchangeErrorKind::Unknown;
  std::optional<RetryDuration> retry_after_;
};

struct ExchangeError {
  ExchangeErrorType error_type;
  // The exchange's message, the response body or the creator's own text; may be empty.
  std::string message;
  // The exchange's own error code, when its response carried one.
  std::optional<std::int64_t> code;
  // The request may have taken effect on the exchange although no answer
  // said so: it timed out, the connection was lost after it was written, the
  // answer had a 5xx status, or the answer could not be read. A refusal the
  // exchange stated (a 4xx status, an error code in a readable answer) and a
  // request that never left leave it unset. Not part of the text forms.
  bool outcome_unknown = false;
  // A rate limit the exchange counts over the whole address (its host), not
  // over the account: its pause holds back every account's requests there
  // (Bybit's IP limit, Binance's request weight). Not part of the text forms.
  bool address_wide = false;
  // A request held back, unsent, by a pause the exchange had asked for (a
  // rate gate's refusal): its message begins with kHeldBackPrefix, then
  // says which answer asked for the pause and how long is left. Not part of
  // the text forms.
  bool held_back = false;
  static constexpr std::string_view kHeldBackPrefix = "Not sent: ";

  // A request that could not be sent at all: kind `Send`, the general
  // error's diagnostic text (message and causes) as message, no code.
  static ExchangeError send(lx_core::Error error);

  // "Type: InvalidOrder Message: qty too low (code 110017)": the message
  // part only when there is one, the code only when the exchange gave one, a
  // rate limit's retry duration as "RateLimit (retry after 1800 s)".
  std::string to_string() const;
  // ExchangeError { error_type: ..., message: "...", code: ... }
  // (pretty: one field per line, indented by four spaces, trailing commas).
  std::string debug(bool pretty = false) const;

  // The general error whose message is the display text.
  lx_core::Error to_error() const { return lx_core::Error::with_payload(to_string(), *this); }
  explicit operator lx_core::Error() const { return to_error(); }

  friend bool operator==(const ExchangeError&, const ExchangeError&) = default;
};

// Whether a failed request may still have taken effect on the exchange: the
// error carries an ExchangeError (see ExchangeError::to_error) whose outcome
// is unknown. An error without one (a request refused before it was sent)
// has a known outcome.
bool outcome_unknown(const lx_core::Error& error) noexcept;

// Debug forms for lx_core::fmt::DebugWriter (so that the types print inside
// other records, lists and options).
void debug_fmt(fmt::DebugWriter& w, const RetryDuration& d);
void debug_fmt(fmt::DebugWriter& w, const ExchangeErrorType& t);
void debug_fmt(fmt::DebugWriter& w, const ExchangeError& e);

}  // namespace lx_core::domain::exchanges::common
