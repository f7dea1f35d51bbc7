#include <gtest/gtest.h>

#include <vector>

#include "lx_core/client/rest/rate_gate.hpp"
#include "lx_exchanges/binance/rate_limits.hpp"
#include "lx_exchanges/bybit/rate_limits.hpp"

namespace lx_exchanges {
namespace {

using namespace std::chrono_literals;
using lx_core::client::rest::Endpoint;
using lx_core::client::rest::HTTPMethod;
using lx_core::client::rest::RateGate;
using lx_core::client::rest::RateLimits;
using lx_core::domain::exchanges::common::ExchangeError;
using lx_core::domain::exchanges::common::ExchangeErrorType;
using lx_core::domain::exchanges::common::RetryDuration;

const RateGate::Clock::time_point t0{std::chrono::hours(1)};

// Each exchange's table: which requests a rate-limit answer to one request
// holds back for its pause.
struct Held {
  const char* name;
  const RateLimits* limits;
  Endpoint answered;
  std::int64_t code;
  std::vector<Endpoint> held;
  std::vector<Endpoint> sent;
};

const Endpoint kBybitCreate{HTTPMethod::POST, "/v5/order/create"};
const Endpoint kBybitBatch{HTTPMethod::POST, "/v5/order/create-batch"};
const Endpoint kBybitCancel{HTTPMethod::POST, "/v5/order/cancel"};
const Endpoint kBybitCancelAll{HTTPMethod::POST, "/v5/order/cancel-all"};
const Endpoint kBybitAmend{HTTPMethod::POST, "/v5/order/amend"};
const Endpoint kBybitOpen{HTTPMethod::GET, "/v5/order/realtime"};
const Endpoint kBybitPositions{HTTPMethod::GET, "/v5/position/list"};
const Endpoint kBybitWallet{HTTPMethod::GET, "/v5/account/wallet-balance"};
const Endpoint kBinancePlace{HTTPMethod::POST, "/fapi/v1/order"};
const Endpoint kBinanceAmend{HTTPMethod::PUT, "/fapi/v1/order"};
const Endpoint kBinanceBatch{HTTPMethod::POST, "/fapi/v1/batchOrders"};
const Endpoint kBinanceSpotPlace{HTTPMethod::POST, "/api/v3/order"};
const Endpoint kBinanceCancel{HTTPMethod::DELETE, "/fapi/v1/order"};
const Endpoint kBinanceQuery{HTTPMethod::GET, "/fapi/v1/order"};
const Endpoint kBinanceOpen{HTTPMethod::GET, "/fapi/v1/openOrders"};
const Endpoint kBinancePositions{HTTPMethod::GET, "/fapi/v2/positionRisk"};

const Held kHeld[] = {
    {"bybit placement limit", &bybit::kRateLimits, kBybitCreate, 10006, {kBybitCreate, kBybitBatch},
     {kBybitCancel, kBybitCancelAll, kBybitAmend, kBybitOpen, kBybitPositions, kBybitWallet}},
    {"bybit cancel limit", &bybit::kRateLimits, kBybitCancel, 10006, {kBybitCancel, kBybitCancelAll},
     {kBybitCreate, kBybitOpen}},
    {"bybit query limit", &bybit::kRateLimits, kBybitOpen, 10006, {kBybitOpen},
     {kBybitCreate, kBybitCancel, kBybitPositions}},
    // Behind a base address with a path of its own.
    {"bybit behind a prefix", &bybit::kRateLimits, {HTTPMethod::POST, "/proxy/v5/order/create"}, 10006,
     {kBybitCreate}, {kBybitCancel}},
    {"bybit ip limit", &bybit::kRateLimits, kBybitCreate, 10018,
     {kBybitCreate, kBybitCancel, kBybitOpen, kBybitWallet}, {}},
    {"binance weight", &binance::kRateLimits, kBinancePlace, -1003,
     {kBinancePlace, kBinanceCancel, kBinanceQuery, kBinanceOpen, kBinancePositions}, {}},
    {"binance 429 without a code", &binance::kRateLimits, kBinanceOpen, 0,
     {kBinancePlace, kBinanceCancel, kBinanceOpen}, {}},
    {"binance order count", &binance::kRateLimits, kBinancePlace, -1015,
     {kBinancePlace, kBinanceAmend, kBinanceBatch, kBinanceSpotPlace},
     {kBinanceCancel, kBinanceQuery, kBinanceOpen, kBinancePositions}},
    {"no table", nullptr, kBybitCreate, 10006, {kBybitCreate, kBybitCancel, kBybitOpen}, {}},
};

TEST(RateLimits, APauseHoldsBackWhatTheExchangesLimitCounts) {
  for (const Held& c : kHeld) {
    SCOPED_TRACE(c.name);
    RateGate gate(c.limits);
    const ExchangeError answer{ExchangeErrorType::rate_limit(RetryDuration::from_secs(5)), "Too many", c.code};
    gate.pause(answer, c.answered, 1s, t0);
    for (const Endpoint& e : c.held) EXPECT_TRUE(gate.refusal("m", e, t0 + 1s)) << e.path;
    for (const Endpoint& e : c.sent) EXPECT_FALSE(gate.refusal("m", e, t0 + 1s)) << e.path;
    for (const Endpoint& e : c.held) EXPECT_FALSE(gate.refusal("m", e, t0 + 5s)) << e.path;
  }
}

}  // namespace
}  // namespace lx_exchanges
