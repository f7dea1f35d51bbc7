#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lx_core/client/rest/exchange_client.hpp"
#include "lx_core/client/rest/rate_gate.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "lx_exchanges/binance/error.hpp"
#include "lx_exchanges/binance/rate_limits.hpp"
#include "lx_exchanges/bybit/error.hpp"
#include "lx_exchanges/bybit/rate_limits.hpp"
#include "lx_exchanges/mexc/error.hpp"
#include "testing/scripted_sender.hpp"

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

// ---- whose calls a pause holds back ------------------------------------------

using lx_core::client::rest::AddressRateGates;
using lx_core::client::rest::ExchangeClient;
using lx_core::client::rest::ExchangeClientOptions;
using lx_core::client::rest::ExtraHeaders;
using lx_core::client::rest::RequestBuilder;
using lx_core::client::rest::RestResult;
using lx_core::domain::exchanges::common::ExchangeErrorHandler;
using lx_core::domain::exchanges::common::ExchangeErrorKind;
using lx_core::domain::exchanges::entities::Exchange;
using testing_support::ScriptedReply;
using testing_support::ScriptedSender;

struct PlainSigner {
  template <class P>
  RequestBuilder add_headers(RequestBuilder b, const boost::urls::url_view&, HTTPMethod, std::optional<P>,
                             std::optional<ExtraHeaders>) const {
    return b;
  }
};

// One account's market client, posting an order to its host.
struct Account {
  std::shared_ptr<ScriptedSender> sender;
  std::function<RestResult()> post;
};

template <class EH>
Account account_of(Exchange market, const std::string& host, std::string_view path) {
  auto sender = std::make_shared<ScriptedSender>();
  sender->set_default(ScriptedReply::respond(200, "{}"));
  ExchangeClientOptions options;
  options.rate_limit_pause = 60s;  // an answer naming no wait holds for the whole test
  ExchangeClient<EH, PlainSigner> client(ExchangeErrorHandler<EH>("acct", false, market), PlainSigner{}, sender,
                                         options);
  const boost::urls::url uri("https://" + host + std::string(path));
  return {sender, [client, uri] {
            return lx_core::runtime::block_on(client.post(uri, std::optional<lx_core::client::rest::NoParams>{},
                                                          std::nullopt, "d", "op"));
          }};
}

enum class Venue { Bybit, Binance, Mexc };

// A new account of the venue's usual market, or of another of its markets.
Account account(Venue venue, bool other_market, const std::string& host) {
  switch (venue) {
    case Venue::Bybit:
      return other_market ? account_of<bybit::SpotErrorHandlerBybit>(Exchange::BybitSpot, host, "/v5/order/create")
                          : account_of<bybit::ErrorHandlerBybit>(Exchange::BybitLinear, host, "/v5/order/create");
    case Venue::Binance:
      return other_market ? account_of<binance::ErrorHandlerBinance>(Exchange::BinanceSpot, host, "/api/v3/order")
                          : account_of<binance::ErrorHandlerBinanceFutures>(Exchange::BinanceLinear, host,
                                                                            "/fapi/v1/order");
    case Venue::Mexc:
      return account_of<mexc::spot::rest::error::ErrorHandlerMexc>(other_market ? Exchange::MexcLinear
                                                                                : Exchange::MexcSpot,
                                                                   host, "/api/v3/order");
  }
  return {};
}

struct Whose {
  const char* name;
  Venue venue;
  ScriptedReply answer;
  // Held back besides the account that met the limit: another account of
  // the market at the same address, and an account of another market of
  // the exchange there. The exchange's other addresses and another exchange
  // at the same address are never held.
  bool other_account;
  bool other_market;
};

constexpr const char* kBybitIp = R"({"retCode":10018,"retMsg":"Your IP exceeded the rate limit.","result":{}})";
constexpr const char* kBybitUid = R"({"retCode":10006,"retMsg":"Too many visits!","result":{}})";
constexpr const char* kWeight = R"({"code":-1003,"msg":"Too many requests; current limit of IP(127.0.0.1) is 2400."})";
constexpr const char* kOrderCount = R"({"code":-1015,"msg":"Too many new orders."})";

TEST(RateLimits, AnAddressWideLimitHoldsBackEveryAccountAtTheAddressAndNoOther) {
  const Whose cases[] = {
      {"bybit ip limit", Venue::Bybit, ScriptedReply::respond(200, kBybitIp), true, true},
      {"bybit ip limit in a 429", Venue::Bybit, ScriptedReply::respond(429, kBybitIp), true, true},
      {"bybit account limit", Venue::Bybit, ScriptedReply::respond(200, kBybitUid), false, false},
      {"bybit 429 without a code", Venue::Bybit, ScriptedReply::respond(429, ""), false, false},
      {"binance weight", Venue::Binance, ScriptedReply::respond(429, kWeight), true, true},
      {"binance 429 without a code", Venue::Binance, ScriptedReply::respond(429, ""), true, true},
      {"binance ip ban", Venue::Binance, ScriptedReply::respond(418, ""), true, true},
      {"binance order count", Venue::Binance, ScriptedReply::respond(429, kOrderCount), false, false},
      // MEXC says nothing of the reach of its -1003: the account's.
      {"mexc -1003", Venue::Mexc, ScriptedReply::respond(429, kWeight), false, false},
  };
  int n = 0;
  for (const Whose& c : cases) {
    SCOPED_TRACE(c.name);
    // Addresses of this case alone: the address pauses are the process's.
    const std::string host = "ex" + std::to_string(++n) + ".test";
    const std::string other_host = "ex" + std::to_string(n) + "-b.test";
    Account met = account(c.venue, false, host);
    met.sender->push(c.answer);
    auto first = met.post();
    ASSERT_FALSE(first.has_value());
    ASSERT_TRUE(first.error().error_type.is(ExchangeErrorKind::RateLimit)) << first.error().debug();

    const Venue another = c.venue == Venue::Bybit ? Venue::Binance : Venue::Bybit;
    struct Probe {
      const char* who;
      Account account;
      bool held;
    } probes[] = {
        {"the account that met it", met, true},
        {"another account", account(c.venue, false, host), c.other_account},
        {"another market", account(c.venue, true, host), c.other_market},
        {"another address", account(c.venue, false, other_host), false},
        {"another exchange", account(another, false, host), false},
    };
    for (Probe& p : probes) {
      SCOPED_TRACE(p.who);
      const std::size_t before = p.account.sender->request_count();
      auto result = p.account.post();
      const bool refused = !result.has_value() && result.error().held_back;
      EXPECT_EQ(refused, p.held) << (result ? std::string("sent") : result.error().message);
      EXPECT_EQ(p.account.sender->request_count(), before + (p.held ? 0 : 1));
      if (refused && c.other_account) {
        EXPECT_NE(result.error().message.find(" on the whole address " + host + " "), std::string::npos)
            << result.error().message;
      }
    }
  }
  AddressRateGates::process().clear();
}

// A refusal reads its address gate once it has let the gates' lock go,
// while clear() (between tests) drops every gate: each clear here comes as
// a refusal has just begun (or after 20 us, where the reader is not
// running), so one that kept a bare pointer reads a freed gate (which
// AddressSanitizer and ThreadSanitizer report, and which can garble the
// refusal's text without them).
TEST(RateLimits, ARefusalRacingTheGatesClearNeverReadsAFreedGate) {
  AddressRateGates gates;
  const std::string words(200, 'w');  // a long text: the refusal reads the gate a while
  const ExchangeError answer{ExchangeErrorType::rate_limit(RetryDuration::from_secs(60)), words, 10018};
  constexpr int kRounds = 5000;
  std::atomic<int> begun{0};
  std::atomic<bool> done{false};
  std::atomic<int> refused{0};
  int garbled = 0;
  std::thread reader([&] {
    while (!done.load()) {
      begun.fetch_add(1);
      auto refusal = gates.refusal("bybit", "ex.test:443", "BybitLinear");
      if (!refusal) continue;
      ++refused;
      garbled += refusal->message.find(" on the whole address ex.test:443 ") == std::string::npos ||
                 !refusal->message.ends_with("; its words: " + words);
    }
  });
  // Until the reader has met a pause at least once, however loaded the machine.
  for (int i = 0; i < kRounds || refused.load() == 0; ++i) {
    gates.pause("bybit", "ex.test:443", answer, 1s);
    const int seen = begun.load();
    const auto until = std::chrono::steady_clock::now() + 20us;
    while (begun.load() == seen && std::chrono::steady_clock::now() < until) {
    }
    gates.clear();
  }
  done = true;
  reader.join();
  EXPECT_EQ(garbled, 0);
}

}  // namespace
}  // namespace lx_exchanges
