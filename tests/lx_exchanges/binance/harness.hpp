/*
 * Builds a spot or margin client whose requests go to a scripted sender, so a test can queue
 * replies and then inspect what was sent. A test calls reply() before the client operation that
 * consumes it, runs that operation, and reads requests() afterwards. The sender is shared between
 * the harness and the client's transport, which lets the test see the traffic. signed_url() uses
 * the same clock, host and secret as the client, so an expected address can match down to its
 * signature.
 */
#pragma once
// The Binance spot and spot-margin clients over a scripted sender with a
// fixed clock: every request is recorded and answered from the script.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lx_core/runtime/block_on.hpp"
#include "lx_exchanges/binance/fixtures.hpp"
#include "lx_exchanges/binance/spot/rest/client.hpp"
#include "lx_exchanges/binance/spotmargin/rest/client.hpp"
#include "testing/scripted_sender.hpp"

namespace lx_exchanges::binance::testing {

using lx_core::client::rest::ExchangeClientOptions;
using lx_core::client::rest::HttpRequest;
using lx_core::domain::exchanges::entities::Exchange;
using testing_support::ScriptedReply;
using testing_support::ScriptedSender;

inline constexpr std::uint64_t kNow = 1499827319559;
inline std::uint64_t fixed_clock() { return kNow; }

template <class C>
struct Harness {
  static constexpr bool kMargin = std::is_same_v<C, spotmargin::rest::client::Client>;
  // A type other than the margin client is treated as plain spot.
  static constexpr Exchange kExchange = kMargin ? Exchange::BinanceSpotMargin : Exchange::BinanceSpot;

  std::shared_ptr<ScriptedSender> sender = std::make_shared<ScriptedSender>();
  // Declared after sender because members initialise in declaration order and parts() needs the
  // sender already made.
  C client{parts(sender), &fixed_clock};

  static spot_family::ClientParts parts(std::shared_ptr<ScriptedSender> s,
                                       const std::string& info_text = load_fixture("exchange_info.json")) {
    ExchangeClientOptions options;
    options.retry_pause = std::chrono::milliseconds(1);
    // One attempt per call, so a failing reply is not retried and uses up just one scripted entry.
    options.max_attempts = 1;
    spot_family::Transport transport(
        lx_core::domain::exchanges::common::ExchangeErrorHandler<ErrorHandlerBinance>("test", false, kExchange),
        HeadersBuilderBinance(API::Spot, "test-key-0001", "test-secret", 5000), std::move(s), options);
    auto info = spot::models::SymbolInfoResult::parse(info_text).value();
    auto unified = spot::models::into_unified(info, kExchange).value();
    spot_family::SymbolMap symbols;
    for (auto& sd : info.symbols) symbols.emplace(sd.symbol, sd);
    return spot_family::ClientParts{std::move(transport), "api.binance.com", "binance-spot",
                                    common::HmacSha256Key("test-secret"), std::move(symbols), std::move(unified)};
  }

  void reply(const std::string& body, std::uint16_t status = 200) {
    sender->push(ScriptedReply::respond(status, body));
  }
  std::vector<HttpRequest> requests() const { return sender->requests(); }
};

using lx_exchanges::test::error_text;
using lx_exchanges::test::run;

// The signed address of `query` (sorted, timestamp included) on the test host.
inline std::string signed_url(const std::string& path, common::Query query) {
  return common::build_uri("api.binance.com", path, std::move(query), common::HmacSha256Key("test-secret"),
                           common::kSigned, &fixed_clock)
      .value();
}

}  // namespace lx_exchanges::binance::testing
