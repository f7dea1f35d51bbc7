#pragma once
// The pause a market's exchange asked for with a rate-limit answer. Until it
// ends, every request of the market fails at once with a RateLimit error
// that names the time left and the exchange's code and words, and nothing
// is sent: requests sent into a rate limit lengthen it (Binance turns a run
// of 429 answers into an IP ban, 418).
//
// The check of a request is one atomic read while no pause is in force.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "lx_core/domain/exchanges/common/error.hpp"

namespace lx_core::client::rest {

class RateGate {
 public:
  using Clock = std::chrono::steady_clock;
  using ExchangeError = domain::exchanges::common::ExchangeError;
  using RetryDuration = domain::exchanges::common::RetryDuration;

  // The longest pause kept: a longer wait read from an answer is cut to it.
  static constexpr std::chrono::hours kLongestPause{72};

  RateGate() = default;
  RateGate(const RateGate&) = delete;
  RateGate& operator=(const RateGate&) = delete;

  // Nothing while no pause is in force at `now`; else the refusal of a
  // request of `market` (its name as users write it).
  std::optional<ExchangeError> refusal(std::string_view market, Clock::time_point now = Clock::now()) const;

  // A rate-limit answer arrived at `now`: no request before its wait (the
  // one it names, else `fallback`) has passed. A pause in force that ends
  // later is kept.
  void pause(const ExchangeError& answer, std::chrono::nanoseconds fallback, Clock::time_point now = Clock::now());

 private:
  // The end of the pause in steady-clock nanoseconds; 0 while none is in force.
  mutable std::atomic<std::int64_t> until_{0};
  mutable std::mutex mutex_;
  // What the exchange said: its code and words, the wait it named.
  ExchangeError answer_;
  std::chrono::nanoseconds wait_{0};
  bool named_ = false;  // the answer named its wait
};

}  // namespace lx_core::client::rest
