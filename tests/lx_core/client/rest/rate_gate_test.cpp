#include "lx_core/client/rest/rate_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace lx_core::client::rest {
namespace {

using namespace std::chrono_literals;
using domain::exchanges::common::ExchangeError;
using domain::exchanges::common::ExchangeErrorType;
using domain::exchanges::common::RetryDuration;

const RateGate::Clock::time_point t0{std::chrono::hours(1)};
const Endpoint kAny{HTTPMethod::GET, "/fapi/v1/openOrders"};

ExchangeError answer(std::optional<RetryDuration> wait, std::string words = "Too many requests",
                     std::int64_t code = -1003) {
  return ExchangeError{ExchangeErrorType::rate_limit(wait), std::move(words), code};
}

TEST(RateGate, RefusesUntilTheNamedWaitHasPassed) {
  RateGate gate;
  EXPECT_FALSE(gate.refusal("binance_linear", kAny, t0));
  gate.pause(answer(RetryDuration::from_secs(2)), kAny, 1s, t0);
  auto refused = gate.refusal("binance_linear", kAny, t0 + 500ms);
  ASSERT_TRUE(refused);
  ExchangeError held{ExchangeErrorType::rate_limit(RetryDuration::from_millis(1500)),
                     "Not sent: binance_linear answered with a rate limit and asked for a pause of 2 s "
                     "(1.5 s left); its words: Too many requests",
                     -1003};
  held.held_back = true;  // told apart by its flag, not its words
  EXPECT_EQ(*refused, held);
  EXPECT_EQ(refused->to_string(),
            "Type: RateLimit (retry after 1.5 s) Message: Not sent: binance_linear answered with a rate limit and "
            "asked for a pause of 2 s (1.5 s left); its words: Too many requests (code -1003)");
  EXPECT_TRUE(gate.refusal("binance_linear", kAny, t0 + 2s - 1ns));
  EXPECT_FALSE(gate.refusal("binance_linear", kAny, t0 + 2s));
  EXPECT_FALSE(gate.refusal("binance_linear", kAny, t0 + 1s));  // over is over: the pause is gone
}

TEST(RateGate, PausesBrieflyWhereNoWaitIsNamedAndKeepsTheLongerPause) {
  RateGate gate;
  gate.pause(answer(std::nullopt, ""), kAny, 1s, t0);
  auto refused = gate.refusal("bybit_linear", kAny, t0);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message,
            "Not sent: bybit_linear answered with a rate limit naming no wait; its requests pause for 1 s (1 s left)");
  // A shorter pause after a longer one leaves the longer one.
  gate.pause(answer(RetryDuration::from_secs(10)), kAny, 1s, t0);
  gate.pause(answer(RetryDuration::from_millis(100)), kAny, 1s, t0 + 1s);
  EXPECT_TRUE(gate.refusal("bybit_linear", kAny, t0 + 9s));
  EXPECT_FALSE(gate.refusal("bybit_linear", kAny, t0 + 10s));
  // A zero wait still holds the requests sent at the same instant; an
  // enormous one is cut to the longest pause.
  gate.pause(answer(RetryDuration{}), kAny, 1s, t0 + 20s);
  EXPECT_FALSE(gate.refusal("bybit_linear", kAny, t0 + 20s + 1ns));
  gate.pause(answer(RetryDuration::from_secs(UINT64_MAX)), kAny, 1s, t0 + 30s);
  EXPECT_TRUE(gate.refusal("bybit_linear", kAny, t0 + 30s + RateGate::kLongestPause - 1s));
  EXPECT_FALSE(gate.refusal("bybit_linear", kAny, t0 + 30s + RateGate::kLongestPause));
}

// Orders apart from the rest; an answer with code 1 pauses its own group,
// any other the whole market.
std::size_t test_group(const Endpoint& e) noexcept { return e.path == "/order" ? 1 : 0; }
RateGroups test_pauses(const ExchangeError& a, std::size_t group) noexcept {
  return a.code == 1 ? rate_group(group) : kAllRateGroups;
}
constexpr RateLimits kTestLimits{{"requests", "order placements"}, &test_group, &test_pauses};
const Endpoint kPlace{HTTPMethod::POST, "/order"};
const Endpoint kQuery{HTTPMethod::GET, "/open"};

TEST(RateGate, AGroupsPauseNamesItsGroupAndLastsApartFromTheOthers) {
  RateGate gate(&kTestLimits);
  gate.pause(answer(RetryDuration::from_secs(2), "Too many visits!", 1), kPlace, 1s, t0);
  EXPECT_FALSE(gate.refusal("bybit_linear", kQuery, t0));
  auto refused = gate.refusal("bybit_linear", kPlace, t0 + 500ms);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message,
            "Not sent: bybit_linear answered with a rate limit on its order placements and asked for a pause of 2 s "
            "(1.5 s left); its words: Too many visits!");
  EXPECT_EQ(refused->code, 1);
  // A later, shorter pause of the other group ends on its own; the
  // placements' pause goes on, and a pause over all is told without a group.
  gate.pause(answer(RetryDuration::from_millis(500), "Too many visits!", 1), kQuery, 1s, t0 + 1s);
  EXPECT_TRUE(gate.refusal("bybit_linear", kQuery, t0 + 1400ms));
  EXPECT_FALSE(gate.refusal("bybit_linear", kQuery, t0 + 1500ms));
  EXPECT_TRUE(gate.refusal("bybit_linear", kPlace, t0 + 1500ms));
  gate.pause(answer(RetryDuration::from_secs(3), "ip limit", 2), kQuery, 1s, t0 + 1500ms);
  refused = gate.refusal("bybit_linear", kPlace, t0 + 4s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message,
            "Not sent: bybit_linear answered with a rate limit and asked for a pause of 3 s (0.5 s left); its words: "
            "ip limit");
  EXPECT_FALSE(gate.refusal("bybit_linear", kQuery, t0 + 4500ms));
  // An answer to a request not known pauses the whole market.
  gate.pause(answer(RetryDuration::from_secs(1), "Too many visits!", 1), Endpoint{HTTPMethod::POST, ""}, 1s, t0 + 5s);
  EXPECT_TRUE(gate.refusal("bybit_linear", kQuery, t0 + 5s));
}

// Pauses of one group while other threads check: a request of another group
// is never held back, and once a pause is in, its group's checks see it.
TEST(RateGate, PausesAndChecksFromManyThreads) {
  RateGate gate(&kTestLimits);
  std::atomic<bool> paused{false};
  std::atomic<int> held_queries{0};
  std::atomic<int> missed_placements{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        const bool in = paused.load(std::memory_order_acquire);
        held_queries += gate.refusal("m", kQuery, t0 + 1s).has_value();
        missed_placements += in && !gate.refusal("m", kPlace, t0 + 1s);
      }
    });
  }
  for (int i = 0; i < 1000; ++i) {
    gate.pause(answer(RetryDuration::from_secs(10 + i), "Too many", 1), kPlace, 1s, t0);
    paused.store(true, std::memory_order_release);
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(held_queries.load(), 0);
  EXPECT_EQ(missed_placements.load(), 0);
}

}  // namespace
}  // namespace lx_core::client::rest
