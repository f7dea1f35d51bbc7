#include "lx_core/client/rest/rate_gate.hpp"

#include <algorithm>

#include <string_view>

namespace lx_core::client::rest {

namespace {

std::int64_t ticks(RateGate::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::optional<RateGate::ExchangeError> RateGate::refusal(std::string_view market, Clock::time_point now) const {
  std::int64_t until = until_.load(std::memory_order_acquire);
  if (until == 0) return std::nullopt;
  const std::int64_t at = ticks(now);
  if (at >= until) {
    // The pause is over: the next checks are one read again (unless a new
    // pause came in between, which the exchange leaves in place).
    until_.compare_exchange_strong(until, 0, std::memory_order_acq_rel);
    return std::nullopt;
  }
  const auto left = RetryDuration::from_chrono(std::chrono::nanoseconds(until - at));
  std::lock_guard lock(mutex_);
  ExchangeError out;
  out.error_type = domain::exchanges::common::ExchangeErrorType::rate_limit(left);
  out.code = answer_.code;
  out.message = "Not sent: ";
  out.message += market;
  out.message += named_ ? " answered with a rate limit and asked for a pause of "
                : " answered with a rate limit naming no wait; its requests pause for ";
  out.message += RetryDuration::from_chrono(wait_).debug();
  out.message += " (";
  out.message += left.debug();
  out.message += " left)";
  if (!answer_.message.empty()) {
    out.message += "; its words: ";
    out.message += answer_.message;
  }
  return out;
}

void RateGate::pause(const ExchangeError& answer, std::chrono::nanoseconds fallback, Clock::time_point now) {
  const auto& named = answer.error_type.retry_after();
  std::chrono::nanoseconds wait = named ? named->to_chrono() : fallback;
  wait = std::clamp<std::chrono::nanoseconds>(wait, std::chrono::nanoseconds(1), kLongestPause);
  const std::int64_t until = ticks(now) + wait.count();
  std::lock_guard lock(mutex_);
  if (until_.load(std::memory_order_relaxed) > until) return;
  answer_ = answer;
  wait_ = wait;
  named_ = named.has_value();
  until_.store(until, std::memory_order_release);
}

}  // namespace lx_core::client::rest
