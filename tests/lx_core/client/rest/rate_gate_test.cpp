#include "lx_core/client/rest/rate_gate.hpp"

#include <gtest/gtest.h>

namespace lx_core::client::rest {
namespace {

using namespace std::chrono_literals;
using domain::exchanges::common::ExchangeError;
using domain::exchanges::common::ExchangeErrorType;
using domain::exchanges::common::RetryDuration;

const RateGate::Clock::time_point t0{std::chrono::hours(1)};

ExchangeError answer(std::optional<RetryDuration> wait, std::string words = "Too many requests") {
  return ExchangeError{ExchangeErrorType::rate_limit(wait), std::move(words), -1003};
}

TEST(RateGate, RefusesUntilTheNamedWaitHasPassed) {
  RateGate gate;
  EXPECT_FALSE(gate.refusal("binance_linear", t0));
  gate.pause(answer(RetryDuration::from_secs(2)), 1s, t0);
  auto refused = gate.refusal("binance_linear", t0 + 500ms);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (ExchangeError{ExchangeErrorType::rate_limit(RetryDuration::from_millis(1500)),
                                     "Not sent: binance_linear answered with a rate limit and asked for a pause of 2s "
                                     "(1.5s left); its words: Too many requests",
                                     -1003}));
  EXPECT_EQ(refused->to_string(),
            "Type: RateLimit (retry after 1.5s) Message: Not sent: binance_linear answered with a rate limit and "
            "asked for a pause of 2s (1.5s left); its words: Too many requests (code -1003)");
  EXPECT_TRUE(gate.refusal("binance_linear", t0 + 2s - 1ns));
  EXPECT_FALSE(gate.refusal("binance_linear", t0 + 2s));
  EXPECT_FALSE(gate.refusal("binance_linear", t0 + 1s));  // over is over: the pause is gone
}

TEST(RateGate, PausesBrieflyWhereNoWaitIsNamedAndKeepsTheLongerPause) {
  RateGate gate;
  gate.pause(answer(std::nullopt, ""), 1s, t0);
  auto refused = gate.refusal("bybit_linear", t0);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message,
            "Not sent: bybit_linear answered with a rate limit naming no wait; its requests pause for 1s (1s left)");
  // A shorter pause after a longer one leaves the longer one.
  gate.pause(answer(RetryDuration::from_secs(10)), 1s, t0);
  gate.pause(answer(RetryDuration::from_millis(100)), 1s, t0 + 1s);
  EXPECT_TRUE(gate.refusal("bybit_linear", t0 + 9s));
  EXPECT_FALSE(gate.refusal("bybit_linear", t0 + 10s));
  // A zero wait still holds the requests sent at the same instant; an
  // enormous one is cut to the longest pause.
  gate.pause(answer(RetryDuration{}), 1s, t0 + 20s);
  EXPECT_FALSE(gate.refusal("bybit_linear", t0 + 20s + 1ns));
  gate.pause(answer(RetryDuration::from_secs(UINT64_MAX)), 1s, t0 + 30s);
  EXPECT_TRUE(gate.refusal("bybit_linear", t0 + 30s + RateGate::kLongestPause - 1s));
  EXPECT_FALSE(gate.refusal("bybit_linear", t0 + 30s + RateGate::kLongestPause));
}

}  // namespace
}  // namespace lx_core::client::rest
